#pragma once
// The version of this build, the one the application, its bundle and its helper all carry.

#include <string_view>

namespace quorvine::base {

// Fixed when the build is configured. Defined alone in its file, so that a program may link its
// own definition instead (the test fixtures of the next release do).
std::string_view build_version();

}  // namespace quorvine::base
