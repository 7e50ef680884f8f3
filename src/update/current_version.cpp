// Alone in its file, so that a program may link its own definition instead (the test fixture of
// the next release does).
#include "update/version.hpp"

namespace quorvine::app_update {

std::string_view current_version() {
  return QUORVINE_VERSION;
}

}  // namespace quorvine::app_update
