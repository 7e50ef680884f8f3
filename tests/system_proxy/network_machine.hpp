#pragma once
// A test's own Mac: a temporary HOME and platform root with the `networksetup` and `route`
// stand-ins at their macOS paths, a network configuration, and the application handle over them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/sync.hpp"
#include "platform/network_state.hpp"
#include "standin_control.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "system_proxy/app.hpp"
#include "system_proxy/records.hpp"

namespace quorvine {

// The simulated network configuration, as the tests spell it.
namespace net = platform::network_state;

}  // namespace quorvine

namespace quorvine::test {

namespace fs = std::filesystem;

// One protocol as stored in a "Proxies" dictionary.
struct StoredProxy {
  bool enabled = false;
  std::string server;
  std::uint16_t port = 0;
};

// A "Proxies" dictionary with every key present.
base::json::Value proxies(StoredProxy http, StoredProxy https, StoredProxy socks,
                          std::vector<std::string> exceptions, std::string pac_url = "",
                          bool pac = false, bool discovery = false);

net::Service service(std::string id, std::string name, std::string device, std::string ipv4,
                     base::json::Value proxy_dictionary);

// Two active services (no default route, both addressed) with settings of their own: servers on
// every protocol, some on and some off, bypass lists, PAC and discovery.
net::State two_configured_services();

// Status reads and takeovers judge their result within a budget of tool runs; on a loaded
// machine the stand-in tools can take longer than that, so a test that expects success widens
// every budget by this factor for its lifetime.
inline constexpr double kLoadedMachinePatience = 10.0;

// What a user does to a service's proxy dictionary while the application or its kernel is down:
// switching its proxies off, or only SOCKS, pointing them at another proxy, turning PAC on.
// `still_pointing`: afterwards the service's proxies still lead to the port they were taken over
// for.
struct UserProxyChange {
  const char* name;
  std::function<void(base::json::Value&)> edit;
  bool still_pointing;
};
std::vector<UserProxyChange> user_proxy_changes();

// A bypass list that already holds every entry a takeover adds: switching the proxies off then
// leaves a service exactly as a takeover cut off before its switches does.
std::vector<std::string> complete_bypass();

// What a user does to the second service while the application or its kernel is down: removing
// it, or renaming it. `renamed`: its new name, none when it is gone.
struct ServiceChange {
  const char* name;
  std::function<void(net::State&)> edit;
  std::optional<std::string> renamed;
};
std::vector<ServiceChange> service_changes();

// The document a finished takeover for `port` leaves for `capture`: each service also holds the
// PAC and discovery state the takeover found on it, in service order.
system_proxy::SystemProxySnapshot as_taken_over(
    system_proxy::SystemProxySnapshot capture,
    const std::vector<system_proxy::AutoProxyState>& found, std::uint16_t port);

// `state` with every protocol that points at 127.0.0.1 and `port` switched off, its server and
// port left: what a takeover saves of it as the user's.
net::State own_endpoint_switched_off(net::State state, std::uint16_t port);

// Rewrites the snapshot document at `path` as a build before the takeover's completion record
// wrote it: without the `takenOver` and `endpoints` keys, everything else as it was.
void as_older_document(const fs::path& path);

class NetworkMachine {
 public:
  NetworkMachine();

  const fs::path& root() const { return root_; }
  fs::path data_dir() const;
  system_proxy::App app(system_proxy::DeviceRuntime* runtime = nullptr) const;
  fs::path snapshot_path() const;

  void set_state(const net::State& state) const;
  net::State state() const;
  // The state file's bytes.
  std::string state_text() const;

  void set_faults(const std::vector<platform_tools::Fault>& faults) const;
  std::vector<platform_tools::Call> calls() const;
  void clear_calls() const;

  // Stores settings whose mixed port is `port`.
  void save_mixed_port(std::uint16_t port) const;

 private:
  TempDir dir_;
  fs::path root_;
  fs::path home_;
  ScopedEnvironment home_variable_;
  ScopedEnvironment root_variable_;
};

// The kernel runtime on a helper-opened TUN device; the helper's part is played through the
// SystemConfiguration preferences of the primary service, as its lease would.
class FakeDeviceRuntime final : public system_proxy::DeviceRuntime {
 public:
  explicit FakeDeviceRuntime(fs::path root) : root_(std::move(root)) {}

  bool device_config = true;
  bool proxy_set = false;
  std::optional<AppError> failure;  // the helper's failure reply
  std::vector<std::pair<std::uint16_t, std::optional<std::string>>> requests;

  bool has_device_config() override { return device_config; }
  bool device_proxy_set() override { return proxy_set; }
  Status set_device_proxy(std::uint16_t port, const std::optional<std::string>& service) override;

 private:
  fs::path root_;
  std::optional<std::pair<std::string, base::json::Value>> held_;  // service id, its proxies
};

}  // namespace quorvine::test
