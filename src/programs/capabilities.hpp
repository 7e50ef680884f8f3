#pragma once
// Feature availability guards: each guarded command calls its guard first.

#include <string_view>

#include "store/error.hpp"

namespace quorvine::capabilities {

inline constexpr std::string_view kProgramProxyPausedText =
    "程序代理暂时停用；已保存的应用条目保持不变";

// The program proxy is closed in this build: every call is refused with a conflict, so none of
// the seven program commands reads, writes, scans or starts anything.
Status require_program_proxy();

// Opens the capability while it lives, so that tests reach the work behind the gate through the
// commands. Nothing in the application makes one.
class ProgramProxyOpenForTest {
 public:
  ProgramProxyOpenForTest();
  ~ProgramProxyOpenForTest();
  ProgramProxyOpenForTest(const ProgramProxyOpenForTest&) = delete;
  ProgramProxyOpenForTest& operator=(const ProgramProxyOpenForTest&) = delete;
};

}  // namespace quorvine::capabilities
