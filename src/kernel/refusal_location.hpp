#pragma once
// Where Mihomo's refusal of a configuration built from the user's profile lies in that profile.
//
// The kernel names lines and list positions of the configuration it was given, which the
// application generated from the profile (its own keys added, lists merged, every node rewritten
// one entry per line): those places are the generated text's, never the user's. This finds the
// refused value in the generated configuration and the same value in the profile, and puts the
// refusal in the application's words with the profile's line.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvine::refusal_location {

struct Refusal {
  // The profile's line (from 1) holding the refused value, when it can be told for sure.
  std::optional<std::size_t> line;
  // Otherwise the node or proxy group the refused value belongs to, when the kernel's places lead
  // to one.
  std::optional<std::string> proxy;
  std::optional<std::string> group;
  // The kernel's reason with the generated configuration's places taken out, on one line.
  std::string reason;
};

// `diagnostic` is the kernel's reason for refusing `generated`, which was built from `profile`.
Refusal locate(std::string_view diagnostic, std::string_view generated, std::string_view profile);

// The refusal as the user reads it: the application's sentence naming the line (or the node, or
// neither) with the kernel's reason after it.
std::string sentence(const Refusal& refusal);

}  // namespace quorvine::refusal_location
