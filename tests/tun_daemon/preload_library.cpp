// A library that LD_PRELOAD puts into a program: it only says that it was loaded, so that a test
// knows the program ran with it.
#include <unistd.h>

namespace {

__attribute__((constructor)) void announce() {
  constexpr char kText[] = "quorvine test library preloaded\n";
  [[maybe_unused]] const ssize_t written = ::write(2, kText, sizeof kText - 1);
}

}  // namespace
