// The desktop application.
#include "shell/app.hpp"

int main(int argc, char** argv) {
  return quorvine::shell::run(argc, argv);
}
