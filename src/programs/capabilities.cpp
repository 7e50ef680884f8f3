#include "programs/capabilities.hpp"

#include <string>

namespace quorvine::capabilities {

Status require_program_proxy() {
  return fail(AppError::conflict(std::string(kProgramProxyPausedText)));
}

}  // namespace quorvine::capabilities
