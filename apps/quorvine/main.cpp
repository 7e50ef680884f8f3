// The desktop application.
#include "shell/app.hpp"

#ifdef QUORVINE_WITH_DESKTOP
#include "desktop/gtk_desktop.hpp"
#endif

int main(int argc, char** argv) {
#ifdef QUORVINE_WITH_DESKTOP
  return quorvine::shell::run(argc, argv, &quorvine::desktop::open_gtk_desktop);
#else
  return quorvine::shell::run(argc, argv);
#endif
}
