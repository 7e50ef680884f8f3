#pragma once
// The progress record of a subscription task (import, refresh or quota check) and its phases, as
// observations store them and the page receives them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.hpp"
#include "store/record.hpp"

namespace quorvine::subscription_task {

// In declaration order; the first eight are live, the last three final.
enum class Phase : std::uint8_t {
  Preparing,
  Connecting,
  Downloading,
  Retrying,
  Checking,
  Waiting,
  Validating,
  Committing,
  Completed,
  Failed,
  Cancelled,
};

inline auto record_enum(record::Tag<Phase>) {
  return record::enumeration<Phase>("Phase", {{Phase::Preparing, "preparing"},
                                              {Phase::Connecting, "connecting"},
                                              {Phase::Downloading, "downloading"},
                                              {Phase::Retrying, "retrying"},
                                              {Phase::Checking, "checking"},
                                              {Phase::Waiting, "waiting"},
                                              {Phase::Validating, "validating"},
                                              {Phase::Committing, "committing"},
                                              {Phase::Completed, "completed"},
                                              {Phase::Failed, "failed"},
                                              {Phase::Cancelled, "cancelled"}});
}

namespace detail {

struct PhaseTexts {
  std::string_view log_name;
  std::string_view message;
};

inline constexpr std::array<PhaseTexts, 11> kPhaseTexts = {{
    {"Preparing", "正在准备订阅任务"},
    {"Connecting", "正在连接订阅服务"},
    {"Downloading", "正在下载订阅"},
    {"Retrying", "订阅请求暂未完成，正在有限重试"},
    {"Checking", "订阅已下载，正在检查内容"},
    {"Waiting", "正在等待当前配置操作完成，订阅内容已暂存"},
    {"Validating", "正在执行 Mihomo 配置校验，首次可能需要准备规则资源"},
    {"Committing", "正在保存配置，请等待完成"},
    {"Completed", "订阅任务已完成"},
    {"Failed", "订阅任务未完成"},
    {"Cancelled", "已取消订阅任务，原有配置未改变"},
}};

}  // namespace detail

// The capitalised name used in log lines and stored as an observation's `failurePhase`.
constexpr std::string_view log_name(Phase phase) {
  return detail::kPhaseTexts[static_cast<std::size_t>(phase)].log_name;
}

// The text a change to this phase writes into the snapshot's `message`.
constexpr std::string_view message(Phase phase) {
  return detail::kPhaseTexts[static_cast<std::size_t>(phase)].message;
}

constexpr bool is_final(Phase phase) {
  return phase == Phase::Completed || phase == Phase::Failed || phase == Phase::Cancelled;
}

// The visible state of a task, sent to the page; a default record is a task as it starts.
struct Snapshot {
  base::Uuid id;
  std::string operation;  // "import", "refresh" or "quota"
  std::optional<base::Uuid> profile_id;
  Phase phase = Phase::Preparing;
  std::optional<Phase> failure_phase;
  std::optional<std::string> error_kind;
  std::string path = "pending";  // "pending", "direct", "quorvine" or "local_proxy"
  std::uint64_t sequence = 0;
  std::uint64_t elapsed_ms = 0;
  std::uint8_t attempt = 0;
  std::optional<std::uint16_t> http_status;
  std::optional<std::uint64_t> retry_after_seconds;
  std::uint64_t bytes = 0;
  bool can_cancel = true;
  std::string message = std::string(subscription_task::message(Phase::Preparing));
  std::optional<std::string> error_code;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

inline auto record_table(record::Tag<Snapshot>) {
  using S = Snapshot;
  return record::table<S>(
      "Snapshot", record::required("id", &S::id), record::required("operation", &S::operation),
      record::required("profileId", &S::profile_id), record::required("phase", &S::phase),
      record::required("failurePhase", &S::failure_phase),
      record::required("errorKind", &S::error_kind), record::required("path", &S::path),
      record::required("sequence", &S::sequence), record::required("elapsedMs", &S::elapsed_ms),
      record::required("attempt", &S::attempt), record::required("httpStatus", &S::http_status),
      record::required("retryAfterSeconds", &S::retry_after_seconds),
      record::required("bytes", &S::bytes), record::required("canCancel", &S::can_cancel),
      record::required("message", &S::message), record::required("errorCode", &S::error_code));
}

}  // namespace quorvine::subscription_task
