#pragma once
// Who chooses the outlet node (the proxy mode), and the fixed outbound left by an earlier release,
// as the settings hold them.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/uuid.hpp"
#include "store/error.hpp"
#include "store/record.hpp"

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

}  // namespace quorvine::manual_outbound
