#pragma once
// Saving the domain-routing draft and the domain-routing part of a route apply: the document's
// revision step, the rebuilt kernel configuration through the configuration transaction, the
// commit that writes domains.json and runtime/active.yaml together, and the operation trace.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.hpp"
#include "routing/domain_routing.hpp"
#include "routing_app/route_status.hpp"
#include "store/error.hpp"
#include "store/record.hpp"
#include "store/storage.hpp"

namespace quorvine::domain_routing {

inline constexpr std::string_view kNotConfirmedText = "应用域名路由需要确认";
inline constexpr std::string_view kProfileChangedText = "活动配置已变化，请刷新后再应用路由";
inline constexpr std::string_view kNotReadyText = "请添加域名并明确选择当前配置中的出口策略组";
inline constexpr std::string_view kRuleModeText = "请先切换为规则模式，再启用域名路由";
// A save whose draft is stored but whose status cannot be read: the read's error, told so.
inline constexpr std::string_view kSavedUnreadTitle = "路由草稿已保存";
inline constexpr std::string_view kSavedUnreadDescription =
    "路由状态暂时无法读取，请刷新后核对；网络未改变。";
// After a commit and its write-back both failed; the next kernel start rebuilds the file.
inline constexpr std::string_view kDoubleFailureLine =
    "domain_route persist=write_back_failed; runtime/active.yaml is rebuilt from the stored "
    "document at the next start";

// Phase words of an apply, in order.
inline constexpr std::string_view kPrepare = "prepare";
inline constexpr std::string_view kTransaction = "validate_load_verify_commit";
inline constexpr std::string_view kReadback = "readback";
inline constexpr std::string_view kComplete = "complete";
inline constexpr std::string_view kSave = "save";

struct SaveArgs {
  Selection policy;
  std::uint64_t expected_revision = 0;
};

inline auto record_table(record::Tag<SaveArgs>) {
  return record::table<SaveArgs>(
      "SaveArgs", record::required("policy", &SaveArgs::policy),
      record::required("expectedRevision", &SaveArgs::expected_revision));
}

// The request to switch routing on or off, as the page or the status menu last saw the state.
struct Intent {
  bool enabled = false;
  std::uint64_t expected_revision = 0;
  std::optional<base::Uuid> profile_id;
  std::optional<base::Uuid> profile_revision;
  bool confirmed = false;
};

// One save or apply, for its trace lines.
struct Operation {
  base::Uuid id;
  std::string action;  // "save", "enable" or "disable"
  std::string phase;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// "domain_route operation={} action={} phase={} elapsed_ms={} result={}" in the local-routing
// category: info for OK, error with the code otherwise.
void record_operation(const Operation& operation, const AppError* error);

// The commit: writes `next` and the new active configuration; on failure writes `previous` and
// the previous active configuration back and fails with the first error, or with the write-back's
// error when that fails too.
Status persist(const storage::AppStorage& storage, const Document& next, const Document& previous,
               std::string_view active_text, const std::optional<std::string>& previous_active);

// The command `save_domain_route`; its failure is converted (and logged) once. A draft stored
// whose status cannot be built answers that read's error, its message telling the page that the
// draft is saved and the status must be read again.
base::Result<Snapshot, AppErrorDto> save_domain_route(const Environment& env, const SaveArgs& args);

// The domain-routing part of an apply; `operation.phase` follows the work.
Result<Snapshot> apply_confirmed(const Environment& env, const Intent& intent,
                                 Operation& operation);

}  // namespace quorvine::domain_routing
