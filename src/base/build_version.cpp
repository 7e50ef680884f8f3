/*
 * Returns the version text that the build supplies as a macro.
 */
#include "base/build_version.hpp"

namespace quorvine::base {

std::string_view build_version() {
  return QUORVINE_VERSION;
}

}  // namespace quorvine::base
