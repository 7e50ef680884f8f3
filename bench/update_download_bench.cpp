// A 50 MiB update package downloaded from a loopback HTTPS release host through the update client
// (attempt bookkeeping, progress, size, SHA-256 and the minisign signature) against the fastest
// plain way to do the same work: a bare libcurl transfer in this process that hashes each part as
// it arrives, as the download hashes it (`hashing_bare_ms`). `ratio` is the download's time over
// it (goal: at most 1.3).
//
// The host runs in a child process and serves every body from memory with large TLS writes, so
// the transfer measures the client and not the server. Beside the ratio: `bare_ms`, the same
// transfer without the hash, into a buffer written before; `sha256_ms`, the package's hash alone;
// `curl_ms`, the transfer time the `curl` command reports into /dev/null; and `pipeline_ms`, the
// wall time of `curl URL | sha256sum` (its two processes' start-up included), with
// `ratio_to_pipeline` the download's time over it.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sha256.hpp"
#include "store/storage.hpp"
#include "support/scripted_servers.hpp"
#include "support/temp_dir.hpp"
#include "update/app_update.hpp"
#include "update/download.hpp"
#include "update/minisign.hpp"

extern char** environ;

namespace {

using namespace quorvine;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPackageBytes = 50 * 1024 * 1024;
constexpr const char* kPackagePath =
    "/nolbrek/quorvine/releases/download/v0.7.55/Quorvine_0.7.55_x64.app.tar.gz";
// Bytes per TLS write: OpenSSL cuts them into records itself.
constexpr std::size_t kWriteBytes = 4 * 1024 * 1024;

// An HTTPS host on 127.0.0.1 that answers GETs from memory, one thread per connection, and closes
// each connection after its answer. It runs in a child process of its own: a server thread beside
// the client would share OpenSSL's process-wide state with it and slow both down.
class BulkHost {
 public:
  BulkHost(const test::ThrowawayCa& ca, const std::string& names,
           std::map<std::string, std::shared_ptr<const std::string>> bodies)
      : bodies_(std::move(bodies)) {
    context_ = SSL_CTX_new(TLS_server_method());
    const auto [certificate, key] = ca.issue(names);
    const bool ready = context_ != nullptr && SSL_CTX_use_certificate(context_, certificate) == 1 &&
                       SSL_CTX_use_PrivateKey(context_, key) == 1;
    X509_free(certificate);
    EVP_PKEY_free(key);
    if (!ready) {
      throw std::runtime_error("the release host could not load its certificate");
    }
    const int listener = test::listen_loopback(port_);
    child_ = ::fork();
    if (child_ == 0) {
      for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          std::thread([this, client] { serve(client); }).detach();
        }
      }
    }
    ::close(listener);
    if (child_ < 0) {
      throw std::runtime_error("the release host could not start");
    }
  }
  ~BulkHost() {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
    SSL_CTX_free(context_);
  }
  BulkHost(const BulkHost&) = delete;
  BulkHost& operator=(const BulkHost&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  void serve(int client) {
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) == 1) {
      answer(ssl);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(client);
  }

  void answer(SSL* ssl) {
    std::string head;
    std::array<char, 4096> buffer{};
    while (head.find("\r\n\r\n") == std::string::npos) {
      const int got = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
      if (got <= 0) {
        return;
      }
      head.append(buffer.data(), static_cast<std::size_t>(got));
    }
    // "GET <path> HTTP/1.1"
    const std::size_t from = head.find(' ') + 1;
    const std::string path = head.substr(from, head.find(' ', from) - from);
    const auto found = bodies_.find(path);
    const std::string empty;
    const std::string& body = found == bodies_.end() ? empty : *found->second;
    const std::string status = found == bodies_.end() ? "404 Not Found" : "200 OK";
    const std::string response_head = "HTTP/1.1 " + status +
                                      "\r\nContent-Length: " + std::to_string(body.size()) +
                                      "\r\nConnection: close\r\n\r\n";
    if (SSL_write(ssl, response_head.data(), static_cast<int>(response_head.size())) <= 0) {
      return;
    }
    for (std::size_t done = 0; done < body.size();) {
      const int length = static_cast<int>(std::min(kWriteBytes, body.size() - done));
      const int wrote = SSL_write(ssl, body.data() + done, length);
      if (wrote <= 0) {
        return;
      }
      done += static_cast<std::size_t>(wrote);
    }
  }

  std::map<std::string, std::shared_ptr<const std::string>> bodies_;
  SSL_CTX* context_ = nullptr;
  std::uint16_t port_ = 0;
  pid_t child_ = -1;
};

// The same GET with a bare handle into `into`, a buffer of the package's size written before, so
// that like the `curl` command writing to /dev/null it pays for no fresh memory: the release host
// mapped to the server and its CA trusted.
// With `hash`, each part is hashed as it arrives, as the download hashes it.
double bare_transfer(const std::string& url, const std::string& connect_to, const std::string& ca,
                     std::string& into, base::Sha256* hash = nullptr) {
  struct Sink {
    std::string* buffer;
    base::Sha256* hash;
    std::size_t written = 0;
  } sink{&into, hash};
  auto collect = +[](char* data, std::size_t size, std::size_t count, void* user) {
    auto* to = static_cast<Sink*>(user);
    const std::size_t length = size * count;
    if (length > to->buffer->size() - to->written) {
      return std::size_t{0};
    }
    if (to->hash != nullptr) {
      to->hash->update(std::string_view(data, length));
    }
    std::memcpy(to->buffer->data() + to->written, data, length);
    to->written += length;
    return length;
  };
  CURL* handle = curl_easy_init();
  curl_slist* mapping = curl_slist_append(nullptr, connect_to.c_str());
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_CONNECT_TO, mapping);
  curl_easy_setopt(handle, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  const auto start = Clock::now();
  const CURLcode code = curl_easy_perform(handle);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  curl_easy_cleanup(handle);
  curl_slist_free_all(mapping);
  benchmark::DoNotOptimize(into.data());
  return code == CURLE_OK && sink.written == kPackageBytes ? seconds : -1;
}

// Runs `words` (looked up in PATH) and returns what it printed, or none when it could not run or
// did not exit with 0. Spawned, not forked: a fork would leave every page of this process
// copy-on-write and charge the next transfer for it.
std::optional<std::string> printed_by(std::vector<std::string> words) {
  std::array<int, 2> out{};
  if (::pipe2(out.data(), O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  pid_t child = -1;
  const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string printed;
  std::array<char, 128> buffer{};
  for (ssize_t got = 0; spawned == 0 && (got = ::read(out[0], buffer.data(), buffer.size())) > 0;) {
    printed.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  if (spawned != 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return printed;
}

// The `curl` command fetching the same package into /dev/null: the transfer time it reports
// itself, without its start-up; -1 when it cannot run.
double curl_command(const std::string& url, const std::string& connect_to, const std::string& ca) {
  const auto reported =
      printed_by({"curl", "--silent", "--fail", "--output", "/dev/null", "--write-out",
                  "%{time_total}", "--cacert", ca, "--connect-to", connect_to, url});
  return reported && !reported->empty() ? std::stod(*reported) : -1;
}

// `curl URL | sha256sum`: the wall time of the whole pipeline, or -1 when it failed or its hash is
// not `expected` (a failed transfer hashes what little arrived). The values travel as the
// script's arguments, never inside its text.
double curl_sha256_pipeline(const std::string& url, const std::string& connect_to,
                            const std::string& ca, const std::string& expected) {
  const auto start = Clock::now();
  const auto printed = printed_by(
      {"sh", "-c", R"(curl --silent --fail --cacert "$1" --connect-to "$2" "$3" | sha256sum)", "sh",
       ca, connect_to, url});
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return printed && printed->starts_with(expected) ? seconds : -1;
}

void BM_UpdatePackageThroughTheUpdateClientVsCurlSha256(benchmark::State& state) {
  test::TempDir dir;
  test::ThrowawayCa ca(dir.path());
  auto package = std::make_shared<std::string>(kPackageBytes, '\0');
  for (std::size_t i = 0; i < package->size(); ++i) {
    (*package)[i] = static_cast<char>((i * 2654435761U) >> 13);
  }
  const auto keys = minisign::KeyPair::generate();
  const std::string package_url = std::string("https://github.com") + kPackagePath;
  const std::string manifest = nlohmann::ordered_json{
      {"version", "0.7.55"},
      {"platforms",
       {{"darwin-x86_64",
         {{"signature", minisign::base64_encode(keys.sign(*package, "bench"))},
          {"url", package_url},
          {"sha256", base::sha256_hex(*package)},
          {"size",
           package->size()}}}}}}.dump();
  const auto text = [](std::string body) {
    return std::make_shared<const std::string>(std::move(body));
  };
  BulkHost host(
      ca, "DNS:api.github.com,DNS:github.com",
      {{"/repos/nolbrek/quorvine/releases/latest",
        text(
            R"({"tag_name":"v0.7.55","draft":false,"prerelease":false,"assets":[{"name":"latest-quorvine.json"}]})")},
       {"/nolbrek/quorvine/releases/download/v0.7.55/latest-quorvine.json", text(manifest)},
       {kPackagePath, package}});

  const std::string port = std::to_string(host.port());
  const std::string github = "github.com:443:127.0.0.1:" + port;
  app_update::UpdateEnvironment environment;
  environment.open_store = [&dir] { return storage::AppStorage::from_root(dir.path() / "data"); };
  environment.runtime_phase = [] { return models::RuntimePhase::Stopped; };
  environment.public_key = keys.public_key_setting();
  environment.network.lookup.ca_bundle_path = ca.ca_file().string();
  environment.network.lookup.connect_to = {"api.github.com:443:127.0.0.1:" + port, github};
  app_update::AppUpdateManager manager;
  if (!app_update::check_update(environment, manager, app_update::CheckTrigger::Manual).ok()) {
    state.SkipWithError("the check failed");
    return;
  }

  // One transfer before the runs warms the host and the buffer the bare transfer writes into.
  std::string received(kPackageBytes, '\0');
  if (bare_transfer(package_url, github, ca.ca_file().string(), received) < 0) {
    state.SkipWithError("the bare transfer failed");
    return;
  }
  const std::string expected = base::sha256_hex(*package);
  double pipeline_total = 0;
  double bare_total = 0;
  double hashing_total = 0;
  double hash_total = 0;
  double curl_total = 0;
  double update_total = 0;
  for (auto _ : state) {
    const double pipeline =
        curl_sha256_pipeline(package_url, github, ca.ca_file().string(), expected);
    const double bare = bare_transfer(package_url, github, ca.ca_file().string(), received);
    base::Sha256 alongside;
    const double hashing =
        bare_transfer(package_url, github, ca.ca_file().string(), received, &alongside);
    const bool hashed = alongside.finish_hex() == expected;
    const auto hash_start = Clock::now();
    benchmark::DoNotOptimize(base::sha256_hex(*package));
    const double hash = std::chrono::duration<double>(Clock::now() - hash_start).count();
    const double command = curl_command(package_url, github, ca.ca_file().string());
    const auto start = Clock::now();
    const auto ready = app_update::download_app_update(environment, manager, "v0.7.55");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (pipeline < 0 || bare < 0 || hashing < 0 || !hashed || !ready.ok()) {
      state.SkipWithError("a transfer failed");
      break;
    }
    pipeline_total += pipeline;
    bare_total += bare;
    hashing_total += hashing;
    hash_total += hash;
    curl_total += command < 0 ? 0 : command;
    update_total += seconds;
    state.SetIterationTime(seconds);
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["pipeline_ms"] = 1000 * pipeline_total / iterations;
  state.counters["bare_ms"] = 1000 * bare_total / iterations;
  state.counters["hashing_bare_ms"] = 1000 * hashing_total / iterations;
  state.counters["ratio"] = hashing_total > 0 ? update_total / hashing_total : 0;
  state.counters["sha256_ms"] = 1000 * hash_total / iterations;
  state.counters["curl_ms"] = 1000 * curl_total / iterations;
  state.counters["ratio_to_pipeline"] = pipeline_total > 0 ? update_total / pipeline_total : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}
BENCHMARK(BM_UpdatePackageThroughTheUpdateClientVsCurlSha256)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);

}  // namespace
