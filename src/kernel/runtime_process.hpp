#pragma once
// Kernel processes: the one creation path through the admission gate, the bounded wait, the
// configuration test with its diagnostic, the version query, private working files, and the page
// records that report the kernel's executable and run state.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/process.hpp"
#include "base/time.hpp"
#include "lifecycle/lifecycle.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "store/record.hpp"

namespace quorvine::runtime {

// ---- page records ----

// Reply of `probe_mihomo`.
struct BinaryInfo {
  bool available = false;
  std::optional<std::string> path;
  std::optional<std::string> version;
  std::string message;

  friend bool operator==(const BinaryInfo&, const BinaryInfo&) = default;
};

inline auto record_table(record::Tag<BinaryInfo>) {
  return record::table<BinaryInfo>("BinaryInfo",
                                   record::required("available", &BinaryInfo::available),
                                   record::required("path", &BinaryInfo::path),
                                   record::required("version", &BinaryInfo::version),
                                   record::required("message", &BinaryInfo::message));
}

// The supervisor's phase is the shared record of the store.
using models::RuntimePhase;

// Reply of `runtime_status`, `start_active_profile` and `stop_mihomo`.
struct RuntimeStatus {
  std::string state;  // "running" in the running phase, else "stopped"
  RuntimePhase phase = RuntimePhase::Uninitialized;
  bool binary_available = false;
  std::optional<std::string> binary_path;
  std::optional<std::string> version;
  std::optional<std::string> config_path;
  std::string message;
  std::optional<std::uint32_t> pid;
  std::optional<base::Timestamp> started_at;
  std::optional<std::string> last_error;

  friend bool operator==(const RuntimeStatus&, const RuntimeStatus&) = default;
};

inline auto record_table(record::Tag<RuntimeStatus>) {
  return record::table<RuntimeStatus>(
      "RuntimeStatus", record::required("state", &RuntimeStatus::state),
      record::required("phase", &RuntimeStatus::phase),
      record::required("binaryAvailable", &RuntimeStatus::binary_available),
      record::required("binaryPath", &RuntimeStatus::binary_path),
      record::required("version", &RuntimeStatus::version),
      record::required("configPath", &RuntimeStatus::config_path),
      record::required("message", &RuntimeStatus::message),
      record::required("pid", &RuntimeStatus::pid),
      record::required("startedAt", &RuntimeStatus::started_at),
      record::required("lastError", &RuntimeStatus::last_error));
}

// ---- texts and limits ----

inline constexpr std::string_view kNoKernelText = "未找到 Mihomo sidecar";
inline constexpr std::string_view kKernelFoundText = "已找到 Mihomo 内核";
inline constexpr std::string_view kLifecycleStopText = "会话正在结束或安装更新，已停止核心检查";
inline constexpr std::string_view kCancelledText = "订阅任务已取消";
inline constexpr std::string_view kOutputCapText = "Mihomo 校验日志超过 2 MiB，已终止校验进程";
inline constexpr std::string_view kGeodataText = "校验所需地理规则资源未就绪";
inline constexpr std::string_view kNoVersionText = "Mihomo 未返回版本信息";
inline constexpr std::string_view kDiagnosticFallback = "配置校验失败";
inline constexpr std::string_view kCandidateFileName = "candidate.yaml";

inline constexpr std::chrono::seconds kValidationLimit{30};
inline constexpr std::chrono::seconds kVersionLimit{5};
inline constexpr std::chrono::milliseconds kValidationPoll{20};
inline constexpr std::uint64_t kMaxOutputBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kOutputTailBytes = 32768;
inline constexpr std::size_t kMaxDiagnosticBytes = 2048;

// "Mihomo 配置校验超时（{seconds} 秒），已终止校验进程".
std::string validation_timeout_text(std::chrono::seconds limit);
// "Mihomo 版本检查超时（{seconds} 秒），已终止检查进程".
std::string version_timeout_text(std::chrono::seconds limit);

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// ---- process creation ----

// The only way a kernel process is created: under the admission gate for `purpose`. A refusal
// or start failure is AppError::Io carrying the gate's or the system's text.
Result<base::process::Child> spawn_core_command(base::process::Command command,
                                                lifecycle::Purpose purpose);
Result<base::process::Child> spawn_core_command(base::process::Command command,
                                                lifecycle::Purpose purpose,
                                                lifecycle::Lifecycle& lifecycle);

// ---- bounded wait ----

// Polls every 20 ms until the child exits, killing and reaping it on the lifecycle leaving the
// quiet state, a set cancel flag, a poll error, the time limit (in design seconds, scaled) or
// output beyond 2 MiB in `output`.
Result<base::process::ExitStatus> wait_for_validation(base::process::Child& child,
                                                      const base::process::Fd& output,
                                                      std::chrono::seconds limit,
                                                      const CancelFlag& cancel);
Result<base::process::ExitStatus> wait_for_validation(base::process::Child& child,
                                                      const base::process::Fd& output,
                                                      std::chrono::seconds limit,
                                                      const CancelFlag& cancel,
                                                      const lifecycle::Lifecycle& lifecycle);

// ---- configuration test ----

// Removes the output file when the run ends, on every path.
class ValidationLogCleanup {
 public:
  explicit ValidationLogCleanup(std::filesystem::path path) : path_(std::move(path)) {}
  ~ValidationLogCleanup();
  ValidationLogCleanup(const ValidationLogCleanup&) = delete;
  ValidationLogCleanup& operator=(const ValidationLogCleanup&) = delete;

 private:
  std::filesystem::path path_;
};

Status run_validation_command_cancellable(base::process::Command command,
                                          const std::filesystem::path& output_folder,
                                          std::chrono::seconds limit, const CancelFlag& cancel);
Status run_validation_command_cancellable(base::process::Command command,
                                          const std::filesystem::path& output_folder,
                                          std::chrono::seconds limit, const CancelFlag& cancel,
                                          lifecycle::Lifecycle& lifecycle);

// `<kernel> -t -d <folder> -f <file>` with the 30 s limit.
Status validate_file_cancellable(const std::filesystem::path& kernel,
                                 const std::filesystem::path& folder,
                                 const std::filesystem::path& file, const CancelFlag& cancel);

// The one redacted line, at most 2048 bytes, that explains a refused configuration: a line of
// the kernel's logger gives its message alone.
std::string validation_diagnostic(std::string_view output);
// The message of one line of the kernel's logger (`time="…" level=… msg="…"`), unquoted, its line
// breaks and their indentation made one space; any other line as it is.
std::string kernel_message(std::string_view line);
// The first line that is not blank, trimmed.
std::optional<std::string> first_non_empty_line(std::string_view output);

// ---- version query ----

// `<kernel> -v` with the 5 s limit: the first non-blank output line.
Result<std::string> binary_version_uncached(const std::filesystem::path& kernel);

// ---- private working files ----

// Refused in place of a kernel working file that is not a regular file (a FIFO, a device).
inline constexpr std::string_view kNotRegularFileText = "核心工作文件不是普通文件，已拒绝写入";

// Writes the whole file (created, or truncated in place) with mode 0600, set before the first
// byte. Never blocks: a symbolic link or anything but a regular file in its place is refused.
Status write_private_file(const std::filesystem::path& path, std::string_view bytes);
// Sets mode 0700.
Status set_private_directory_permissions(const std::filesystem::path& folder);

}  // namespace quorvine::runtime
