#pragma once
// What node selection writes into the OpenAI failover group, as the page and the policy task see
// it.

#include <cstdint>

#include "store/record.hpp"

namespace quorvine::node_selection {

// The state of the outlet written into the failover group.
enum class AutoOutlet : std::uint8_t { Confirmed, Manual, Saved, Waiting, Unverified };

inline auto record_enum(record::Tag<AutoOutlet>) {
  return record::enumeration<AutoOutlet>("AutoOutlet", {{AutoOutlet::Confirmed, "confirmed"},
                                                        {AutoOutlet::Manual, "manual"},
                                                        {AutoOutlet::Saved, "saved"},
                                                        {AutoOutlet::Waiting, "waiting"},
                                                        {AutoOutlet::Unverified, "unverified"}});
}

}  // namespace quorvine::node_selection
