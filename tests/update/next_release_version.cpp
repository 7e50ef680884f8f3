// The version of the application's next release, linked instead of the build's own.
#include "update/version.hpp"

namespace quorvine::app_update {

std::string_view current_version() {
  return "0.7.55";
}

}  // namespace quorvine::app_update
