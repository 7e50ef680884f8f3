#pragma once
// The application's own kernel services: finding the kernel executable (MIHOMO_BIN, the bundle,
// PATH), the page's kernel check, the runtime folder, the candidate test and the netstat
// snapshot under the application's platform root.
//
// Built into quorvine_kernel_app, which the privileged helper does not link: the helper takes the
// kernel from its bundle only and never from its environment, so calling these there fails to
// link.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "kernel/runtime_process.hpp"
#include "store/error.hpp"

namespace quorvine::runtime {

inline constexpr std::string_view kKernelFileName = "mihomo";
inline constexpr std::string_view kKernelVariable = "MIHOMO_BIN";
inline constexpr std::string_view kRuntimeFolderName = "runtime";

// What the shell tells the kernel services about the application.
struct AppHandle {
  // The bundle's resource folder; none when it cannot be determined.
  std::optional<std::filesystem::path> resource_dir;
  // The application-data folder, or the shell's error text.
  base::Result<std::filesystem::path, std::string> app_data_dir;

  // The running application's: Contents/Resources beside the executable's folder, and the
  // per-user application-data folder.
  static AppHandle current();
};

// The kernel executable: MIHOMO_BIN when it names a regular file, else `mihomo` in the resource
// folder (with a handle), beside the running executable, then in each PATH folder in order.
std::optional<std::filesystem::path> resolve_binary(const AppHandle* handle);

// The page's kernel check. Never fails.
BinaryInfo probe_binary(const AppHandle& handle);

// The command `probe_mihomo`: `probe_binary` as a guarded read.
base::Result<BinaryInfo, AppErrorDto> probe_mihomo(const AppHandle& handle);

// The folder `runtime` in the application-data folder, created and set to mode 0700.
Result<std::filesystem::path> runtime_directory(const AppHandle& handle);

// Tests the text through `candidate.yaml` in the runtime folder, removed afterwards.
Status validate_source(const AppHandle& handle, std::string_view config_text);

// `/usr/sbin/netstat -an -p tcp` under the application's platform root.
Result<std::string> tcp_socket_snapshot(std::chrono::steady_clock::time_point deadline);

}  // namespace quorvine::runtime
