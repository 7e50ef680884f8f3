#include "kernel_standin/standin_fixture.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "kernel_standin/loopback_servers.hpp"

namespace quorvine::test {

namespace {

// start() waits for these two texts and then cuts the port out after them, so they must match the
// program's output to the letter.
constexpr std::string_view kControllerLine = "RESTful API listening at: 127.0.0.1:";
constexpr std::string_view kMixedLine = "Mixed(http+socks) proxy listening at: ";
constexpr time_t kClientTimeoutSeconds = 20;

std::uint16_t port_after(const std::string& line, std::string_view marker) {
  const auto at = line.find(marker);
  const std::string rest = line.substr(at + marker.size());
  return static_cast<std::uint16_t>(std::stoi(rest.substr(rest.rfind(':') + 1)));
}

}  // namespace

RunningStandin::RunningStandin(std::unique_ptr<ChildProcess> process, std::uint16_t controller_port,
                               std::uint16_t mixed_port, std::string secret)
    : process_(std::move(process)),
      controller_port_(controller_port),
      mixed_port_(mixed_port),
      secret_(std::move(secret)) {}

std::unique_ptr<httplib::Client> RunningStandin::client() const {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", controller_port_);
  client->set_bearer_token_auth(secret_);
  client->set_read_timeout(kClientTimeoutSeconds, 0);
  // A large body waits for the kernel to read it, on a loaded machine for a while.
  client->set_write_timeout(kClientTimeoutSeconds, 0);
  return client;
}

httplib::Result RunningStandin::get(const std::string& path) const {
  // The temporary client lives until the end of this statement, so each call opens its own
  // connection and drops it afterwards.
  return client()->Get(path);
}

httplib::Result RunningStandin::put(const std::string& path, const nlohmann::json& body) const {
  return client()->Put(path, body.dump(), "application/json");
}

httplib::Result RunningStandin::patch(const std::string& path, const nlohmann::json& body) const {
  return client()->Patch(path, body.dump(), "application/json");
}

httplib::Result RunningStandin::del(const std::string& path) const {
  return client()->Delete(path);
}

nlohmann::json RunningStandin::get_json(const std::string& path) const {
  auto response = get(path);
  // The result is empty when no response came at all, so it is tested before the status is read.
  // ADD_FAILURE marks the test as failed but lets it run on, and the caller then receives a JSON
  // null.
  if (!response || response->status != 200) {
    ADD_FAILURE() << "GET " << path << " failed: "
                  << (response ? std::to_string(response->status) + " " + response->body
                               : httplib::to_string(response.error()));
    return nullptr;
  }
  return nlohmann::json::parse(response->body);
}

std::filesystem::path StandinTest::write_file(const std::string& name,
                                              std::string_view content) const {
  const std::filesystem::path path = home() / name;
  // Allows names with folders in them, such as "rules/a.yaml".
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
  // The stream is flushed and closed as the function returns, so the caller can hand the path to
  // another process at once.
  return path;
}

std::unique_ptr<RunningStandin> StandinTest::start(std::string_view yaml, const Env& env) {
  // A port found free may be handed to the controller's own ephemeral bind before the kernel
  // binds it as its mixed port; a start that lost that race is tried again on another port.
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    // Each attempt picks a new port and rewrites the configuration with it. The given yaml must
    // not set mixed-port itself, as the key would then appear twice.
    const std::uint16_t mixed_port = free_loopback_port();
    write_file("config.yaml",
               "mixed-port: " + std::to_string(mixed_port) + "\n" + std::string(yaml));
    ChildOptions options;
    options.program = std::string(kStandinPath);
    // Port 0 lets the system choose the controller's port, which is why it has to be read from the
    // output.
    options.args = {"-d",       home().string(), "-f",      (home() / "config.yaml").string(),
                    "-ext-ctl", "127.0.0.1:0",   "-secret", std::string(kSecret)};
    options.env = env;
    auto process = std::make_unique<ChildProcess>(options);
    const auto controller = process->wait_for_line(kControllerLine, kStartupLimit);
    // Either the mixed port listens or its bind fails; the failure need not wait out the limit.
    std::optional<std::string> mixed;
    const auto give_up = std::chrono::steady_clock::now() + kStartupLimit;
    // Waiting in slices of 20 ms lets the loop look for a failed bind in between. Without a
    // controller line the loop is skipped and mixed stays empty.
    while (controller && !mixed && std::chrono::steady_clock::now() < give_up) {
      mixed = process->wait_for_line(kMixedLine, std::chrono::milliseconds(20));
      if (!mixed && process->output().find("address already in use") != std::string::npos) {
        break;
      }
    }
    if (controller && mixed) {
      return std::make_unique<RunningStandin>(std::move(process),
                                              port_after(*controller, kControllerLine),
                                              port_after(*mixed, kMixedLine), std::string(kSecret));
    }
    const std::string output = process->output();
    // Only a port already in use is worth another try. Any other failure, or the fifth attempt,
    // throws with the collected output so that the test log shows the cause.
    if (attempt == kAttempts || output.find("address already in use") == std::string::npos) {
      throw std::runtime_error("stand-in did not start; output:\n" + output);
    }
  }
}

Completed StandinTest::run(const std::vector<std::string>& args, const Env& env,
                           const std::string& stdin_text) const {
  ChildOptions options;
  options.program = std::string(kStandinPath);
  options.args = args;
  options.env = env;
  options.stdin_text = stdin_text;
  return run_to_exit(options);
}

std::string path_segment(std::string_view name) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  for (const char c : name) {
    // Bytes from 0x80 up are negative where char is signed, which std::isalnum does not accept and
    // which would break the table index below.
    const auto byte = static_cast<unsigned char>(c);
    // Letters, digits and these four marks may stand unescaped in a URL. The rest becomes % and
    // two hex digits: "/" (0x2F) gives %2F, and a two-byte UTF-8 character gives two such groups.
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0f]);
    }
  }
  return out;
}

std::size_t open_descriptor_count(int pid) {
  std::size_t count = 0;
  // Relies on Linux's /proc. The iterator throws when the directory cannot be opened, for instance
  // because the process has gone.
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++count;
  }
  return count;
}

}  // namespace quorvine::test
