// A program as large as the application that does nothing: the floor of a process start with
// the same libraries loaded.
#include "shell/app.hpp"

int main(int argc, char** argv) {
  if (argc > 1000) {
    return quorvine::shell::run(argc, argv);  // never: only keeps the libraries linked in
  }
  return 0;
}
