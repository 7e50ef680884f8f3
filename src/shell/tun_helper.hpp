#pragma once
// The real TUN helper as the lower layers see it: the kernel supervisor's helper requests, the
// session's helper client, and the system-proxy code's view of a delegated device.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel_app/runtime.hpp"
#include "session/neighbours.hpp"
#include "system_proxy/app.hpp"

namespace quorvine::tun_helper {

// The supervisor's requests, each one bounded request of the helper client.
class HelperRequests final : public runtime::TunHelperHook {
 public:
  base::Status<std::string> require_ready() override;
  base::Result<runtime::HelperStart, std::string> start(std::string_view config,
                                                        std::string_view lease) override;
  base::Result<base::process::Fd, std::string> open_device(std::string_view lease,
                                                           bool ipv6) override;
  base::Status<std::string> heartbeat(std::string_view lease) override;
  base::Status<std::string> set_device_route(std::string_view lease, std::uint32_t pid,
                                             bool running) override;
  base::Status<std::string> set_device_proxy(
      std::string_view lease, const std::optional<runtime::DeviceProxy>& proxy) override;
  base::Status<std::string> stop_lease(std::string_view lease) override;
  base::Status<std::string> reload(std::string_view lease, std::string_view config) override;
  base::Status<std::string> set_mode(std::string_view lease, std::string_view mode) override;
  base::Result<std::vector<runtime::TunRuntimeLog>, std::string> logs(std::size_t limit) override;
};

// The session's helper client over the helper administration and the supervisor's TUN starts.
class SessionHelper final : public session::TunHelperClient {
 public:
  // `prepare` runs the TUN preflight of the active profile for a caller holding the permit.
  // `registered` runs after the helper was registered.
  SessionHelper(std::function<Status()> prepare, std::function<void()> registered)
      : prepare_(std::move(prepare)), registered_(std::move(registered)) {}

  base::Result<session::TunHelperStatus, std::string> status() override;
  Result<runtime::RuntimeStatus> start_with_device(const runtime::AppHandle& app,
                                                   runtime::MihomoRuntime& runtime,
                                                   std::string_view config_text) override;
  Result<runtime::RuntimeStatus> start_tun(const runtime::AppHandle& app,
                                           runtime::MihomoRuntime& runtime,
                                           std::string_view config_text) override;
  base::Result<session::TunHelperStatus, std::string> install() override;
  Status open_approval_settings() override;
  Status prepare_tun() override;

 private:
  std::function<Status()> prepare_;
  std::function<void()> registered_;
};

// The supervisor's delegated device as the system-proxy code asks for it.
class DeviceRuntime final : public system_proxy::DeviceRuntime {
 public:
  explicit DeviceRuntime(runtime::MihomoRuntime& runtime) : runtime_(runtime) {}
  bool has_device_config() override;
  bool device_proxy_set() override;
  Status set_device_proxy(std::uint16_t port, const std::optional<std::string>& service) override;

 private:
  runtime::MihomoRuntime& runtime_;
};

}  // namespace quorvine::tun_helper
