#pragma once
// The probe mode of the main executable: the identity of the bundle it runs from, as one JSON
// line, once the bundle is found complete and validly signed.

#include <string_view>

namespace quorvine::update_probe {

inline constexpr std::string_view kProbeArgument = "--quorvine-update-probe";

// False when the command line is not exactly the probe's. Otherwise prints the identity line and
// returns true, or prints the failure on standard error and ends the process with status 1.
bool update_probe(int argc, const char* const* argv);

}  // namespace quorvine::update_probe
