// The desktop application; its window, when a display is present, runs in a child process.
#include "shell/app.hpp"
#include "shell/window_process.hpp"

int main(int argc, char** argv) {
  return quorvine::shell::run(argc, argv, &quorvine::window_process::open_window_process);
}
