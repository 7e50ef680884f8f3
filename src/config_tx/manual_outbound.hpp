#pragma once
// Who chooses the outlet node (the proxy mode), and the fixed outbound left by an earlier release.

#include <string>

#include "base/uuid.hpp"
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

}  // namespace quorvine::manual_outbound
