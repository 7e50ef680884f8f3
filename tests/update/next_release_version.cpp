// The version of the next release, linked instead of the build's own.
#include "base/build_version.hpp"

namespace quorvine::base {

std::string_view build_version() {
  return "0.7.55";
}

}  // namespace quorvine::base
