#pragma once
// The cost budget of the OpenAI failover as the effective configuration reads it: per node, whether
// the budget allows it and its multiplier. Reading and resolving the stored preferences belongs to
// the OpenAI subsystem, whose resolver the builder's OpenAI step receives
// (`effective::openai_failover_step`); without one, every node is allowed.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "store/error.hpp"

namespace quorvine::openai_cost {

// `Quality` never excludes a node; `Value` holds nodes to the budget.
enum class CostMode : std::uint8_t { Quality, Value };

// Cost preferences applied to one profile text.
struct ResolvedCosts {
  CostMode mode = CostMode::Quality;
  std::optional<double> max_multiplier;
  bool allow_unknown = false;
  std::uint64_t revision = 0;
  // One entry per candidate node of the profile text: its effective multiplier, if known.
  std::map<std::string, std::optional<double>, std::less<>> multipliers;

  // The node's known multiplier; none for an unknown name and for a node without a known rate.
  std::optional<double> multiplier(std::string_view name) const {
    const auto entry = multipliers.find(name);
    return entry == multipliers.end() ? std::nullopt : entry->second;
  }

  // The budget test.
  bool allowed(std::string_view name) const {
    if (mode == CostMode::Quality) {
      return true;
    }
    const std::optional<double> known = multiplier(name);
    if (!known) {
      return allow_unknown;
    }
    return !max_multiplier || *known <= *max_multiplier;
  }
};

// Resolves a profile's cost preferences (as the policy carries them) against the profile text.
using PreferencesResolver = std::function<Result<ResolvedCosts>(std::string_view cost_preferences,
                                                                std::string_view profile_text)>;

// The default preferences (mode `quality`) whatever is stored: every node is allowed.
inline Result<ResolvedCosts> resolve_default_preferences(std::string_view /*cost_preferences*/,
                                                         std::string_view /*profile_text*/) {
  return ResolvedCosts{};
}

}  // namespace quorvine::openai_cost
