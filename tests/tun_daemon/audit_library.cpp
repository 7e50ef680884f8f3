// A library that LD_AUDIT puts into a program: the loader runs it before the program's own code
// and hands it every library it maps. It only says that it was loaded.
#include <link.h>

#include "announce.hpp"

extern "C" unsigned int la_version(unsigned int version) {
  quorvine::test::announce("quorvine test audit library loaded");
  return version;
}
