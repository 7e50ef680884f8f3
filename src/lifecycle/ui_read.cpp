#include "lifecycle/ui_read.hpp"

#include <string>

namespace quorvine::ui_read {

base::Semaphore& reads() {
  // Never destroyed: an abandoned read may still return its permit while the process exits.
  static base::Semaphore* const READS = new base::Semaphore(kReadPermits);
  return *READS;
}

AppErrorDto conflict_error() {
  return AppError::conflict(std::string(lifecycle::kChangedText)).dto();
}

AppErrorDto busy_error() {
  return AppError::runtime(std::string(kBusyText)).dto();
}

AppErrorDto timeout_error() {
  return AppError::runtime(std::string(kTimeoutText)).dto();
}

AppErrorDto interrupted_error() {
  return AppError::runtime(std::string(kInterruptedText)).dto();
}

}  // namespace quorvine::ui_read
