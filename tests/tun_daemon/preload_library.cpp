// A library that LD_PRELOAD puts into a program: it only says that it was loaded, and into which
// program, so that a test knows the program ran with it.
#include <unistd.h>

#include "announce.hpp"

namespace {

__attribute__((constructor)) void announce() {
  quorvine::test::announce("quorvine test library preloaded");
}

}  // namespace
