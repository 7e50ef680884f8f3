#pragma once
// What the system-proxy code needs of the application: its data folder (the snapshot document and
// the settings) and the kernel runtime's view of a TUN device the helper opened for the kernel.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "store/error.hpp"
#include "store/models.hpp"

namespace quorvine::system_proxy {

// The kernel runtime as the system-proxy code sees it; the shell wires it to the supervisor.
class DeviceRuntime {
 public:
  virtual ~DeviceRuntime() = default;

  // The kernel runs on a helper-opened TUN device (the runtime holds its device configuration).
  virtual bool has_device_config() = 0;
  // The helper holds the system proxy for that device.
  virtual bool device_proxy_set() = 0;
  // Asks the helper to point the service's proxy at `port`, or (no service, port 0) to release it.
  virtual Status set_device_proxy(std::uint16_t port,
                                  const std::optional<std::string>& service) = 0;
};

struct App {
  // The application-data folder, or the resolver's error text.
  base::Result<std::filesystem::path, std::string> data_dir;
  // None: no delegated device and no helper-held proxy.
  DeviceRuntime* runtime = nullptr;

  // The current user's application-data folder.
  static App current(DeviceRuntime* runtime = nullptr);

  // The stored settings (the defaults before the first save).
  Result<models::AppSettings> settings() const;
};

}  // namespace quorvine::system_proxy
