// The `mihomo` executable of the stand-in kernel.
#include "standin_main.hpp"

int main(int argc, char** argv) {
  return quorvine::kernel_standin::standin_main(argc, argv);
}
