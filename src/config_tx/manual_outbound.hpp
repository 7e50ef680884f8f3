#pragma once
// Who chooses the outlet node (the proxy mode), and the fixed outbound left by an earlier release.

#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.hpp"
#include "store/error.hpp"
#include "store/record.hpp"

// The settings record includes this header, so these are only declared here.
namespace quorvine::models {
struct AppSettings;
}  // namespace quorvine::models
namespace quorvine::storage {
class AppStorage;
}  // namespace quorvine::storage

namespace quorvine::manual_outbound {

enum class ProxyMode : std::uint8_t { Manual, Ai };

inline auto record_enum(record::Tag<ProxyMode>) {
  return record::enumeration<ProxyMode>("ProxyMode",
                                        {{ProxyMode::Manual, "manual"}, {ProxyMode::Ai, "ai"}});
}

// The legacy fixed outbound. While settings hold one, configuration builds are refused until the
// user confirms the migration.
struct ManualOutbound {
  base::Uuid profile_id;
  std::string node_name;
  std::string identity;

  friend bool operator==(const ManualOutbound&, const ManualOutbound&) = default;
};

inline auto record_table(record::Tag<ManualOutbound>) {
  return record::table<ManualOutbound>("ManualOutbound",
                                       record::required("profileId", &ManualOutbound::profile_id),
                                       record::required("nodeName", &ManualOutbound::node_name),
                                       record::required("identity", &ManualOutbound::identity));
}

inline constexpr std::string_view kLegacyOutboundMessage =
    "检测到旧版固定出口设置，请在自选节点页确认迁移为订阅策略组选点；当前没有自动更换出口。";

// Refuses every build of the effective configuration while the settings still hold a legacy fixed
// outbound. A template over the settings record only because that record's header includes this
// one.
template <typename Settings>
Status require_profile(const Settings& settings) {
  if (settings.manual_outbound.has_value()) {
    return fail(AppError::conflict(std::string(kLegacyOutboundMessage)));
  }
  return {};
}

inline constexpr std::string_view kManualModeActiveMessage =
    "自选节点正在生效；请先在 AI 代理页确认切换，再生成或调整 AI 策略。";
inline constexpr std::string_view kAiModeActiveMessage =
    "AI 代理正在生效；请先在自选节点页确认切换。";
inline constexpr std::string_view kRevisionChangedMessage = "选点方式已变化，请刷新后重试。";

// The AI-policy guard: the legacy record first, then the mode must be `ai`.
Status require_proxy_mode(const models::AppSettings& settings);
// The manual-choice guard: the legacy record first, then the mode must be `manual`.
Status require_manual_mode(const models::AppSettings& settings);
// Passes when the settings' `proxyModeRevision` is `expected`.
Status require_revision(const models::AppSettings& settings, const base::Uuid& expected);

// The commit step of a mode switch while a profile is active: saves `next`, then commits the
// revision as the active selection with `effective_yaml`; on failure puts `previous` back.
Status commit_selection(const storage::AppStorage& storage, const models::AppSettings& previous,
                        const models::AppSettings& next, const base::Uuid& profile_id,
                        const base::Uuid& revision_id, std::string_view effective_yaml);

// The proxy mode as the page sees it.
struct Snapshot {
  ProxyMode mode = ProxyMode::Manual;
  base::Uuid revision;
  std::optional<base::Uuid> active_profile_id;
  bool legacy_selection = false;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

inline auto record_table(record::Tag<Snapshot>) {
  return record::table<Snapshot>("Snapshot", record::required("mode", &Snapshot::mode),
                                 record::required("revision", &Snapshot::revision),
                                 record::required("activeProfileId", &Snapshot::active_profile_id),
                                 record::required("legacySelection", &Snapshot::legacy_selection));
}

// Reads the settings, then the state; writes nothing.
Result<Snapshot> snapshot(const storage::AppStorage& storage);

}  // namespace quorvine::manual_outbound
