// A 50 MiB update package downloaded from a loopback HTTPS release host through the update client
// (attempt bookkeeping, progress, size, SHA-256 and the minisign signature) against a bare libcurl
// transfer of the same body into memory, measured side by side in one run.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "base/sha256.hpp"
#include "store/storage.hpp"
#include "support/scripted_servers.hpp"
#include "support/temp_dir.hpp"
#include "update/app_update.hpp"
#include "update/download.hpp"
#include "update/minisign.hpp"

namespace {

using namespace quorvine;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPackageBytes = 50 * 1024 * 1024;
constexpr const char* kPackagePath =
    "/nolbrek/quorvine/releases/download/v0.7.55/Quorvine_0.7.55_x64.app.tar.gz";

// The same GET with a bare handle: the release host mapped to the server and its CA trusted.
double bare_transfer(const std::string& url, const std::string& connect_to, const std::string& ca) {
  auto collect = +[](char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  };
  CURL* handle = curl_easy_init();
  curl_slist* mapping = curl_slist_append(nullptr, connect_to.c_str());
  std::string body;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_CONNECT_TO, mapping);
  curl_easy_setopt(handle, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  const auto start = Clock::now();
  const CURLcode code = curl_easy_perform(handle);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  curl_easy_cleanup(handle);
  curl_slist_free_all(mapping);
  benchmark::DoNotOptimize(body.data());
  return code == CURLE_OK && body.size() == kPackageBytes ? seconds : -1;
}

void BM_UpdatePackageThroughTheUpdateClientVsBareCurl(benchmark::State& state) {
  test::TempDir dir;
  test::ThrowawayCa ca(dir.path());
  test::ScriptedServer server(&ca, "DNS:api.github.com,DNS:github.com");
  std::string package(kPackageBytes, '\0');
  for (std::size_t i = 0; i < package.size(); ++i) {
    package[i] = static_cast<char>((i * 2654435761U) >> 13);
  }
  const auto keys = minisign::KeyPair::generate();
  const std::string package_url = std::string("https://github.com") + kPackagePath;
  const std::string manifest = nlohmann::ordered_json{
      {"version", "0.7.55"},
      {"platforms",
       {{"darwin-x86_64",
         {{"signature", minisign::base64_encode(keys.sign(package, "bench"))},
          {"url", package_url},
          {"sha256", base::sha256_hex(package)},
          {"size",
           package.size()}}}}}}.dump();
  const auto serve = [&server](const std::string& path, std::string body) {
    test::ScriptedResponse response;
    response.body = std::move(body);
    server.script(path, response);
  };
  serve(
      "/repos/nolbrek/quorvine/releases/latest",
      R"({"tag_name":"v0.7.55","draft":false,"prerelease":false,"assets":[{"name":"latest-quorvine.json"}]})");
  serve("/nolbrek/quorvine/releases/download/v0.7.55/latest-quorvine.json", manifest);
  serve(kPackagePath, package);

  const std::string port = std::to_string(server.port());
  app_update::UpdateEnvironment environment;
  environment.open_store = [&dir] { return storage::AppStorage::from_root(dir.path() / "data"); };
  environment.runtime_phase = [] { return models::RuntimePhase::Stopped; };
  environment.public_key = keys.public_key_setting();
  environment.network.lookup.ca_bundle_path = ca.ca_file().string();
  environment.network.lookup.connect_to = {"api.github.com:443:127.0.0.1:" + port,
                                           "github.com:443:127.0.0.1:" + port};
  app_update::AppUpdateManager manager;
  if (!app_update::check_update(environment, manager, app_update::CheckTrigger::Manual).ok()) {
    state.SkipWithError("the check failed");
    return;
  }

  double bare_total = 0;
  double update_total = 0;
  for (auto _ : state) {
    const double bare =
        bare_transfer(package_url, "github.com:443:127.0.0.1:" + port, ca.ca_file().string());
    const auto start = Clock::now();
    const auto ready = app_update::download_app_update(environment, manager, "v0.7.55");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (bare < 0 || !ready.ok()) {
      state.SkipWithError("a transfer failed");
      break;
    }
    bare_total += bare;
    update_total += seconds;
    state.SetIterationTime(seconds);
  }
  state.counters["bare_ms"] = 1000 * bare_total / static_cast<double>(state.iterations());
  state.counters["ratio"] = bare_total > 0 ? update_total / bare_total : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}
BENCHMARK(BM_UpdatePackageThroughTheUpdateClientVsBareCurl)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);

}  // namespace
