#pragma once
// Who chooses the outlet node (the proxy mode), and the fixed outbound left by an earlier release.

#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "store/proxy_mode.hpp"
#include "store/record.hpp"
#include "store/storage.hpp"

namespace quorvine::manual_outbound {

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
