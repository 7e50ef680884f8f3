/*
 * Keeps the gate as a count of live openers, so overlapping openers work and the gate closes again
 * only when the last of them is destroyed.
 */
#include "programs/capabilities.hpp"

#include <atomic>
#include <string>

namespace quorvine::capabilities {
namespace {

std::atomic<int>& opened_for_test() {
  static std::atomic<int> opened{0};
  return opened;
}

}  // namespace

Status require_program_proxy() {
  if (opened_for_test().load() > 0) {
    return {};
  }
  return fail(AppError::conflict(std::string(kProgramProxyPausedText)));
}

ProgramProxyOpenForTest::ProgramProxyOpenForTest() {
  opened_for_test().fetch_add(1);
}

ProgramProxyOpenForTest::~ProgramProxyOpenForTest() {
  opened_for_test().fetch_sub(1);
}

}  // namespace quorvine::capabilities
