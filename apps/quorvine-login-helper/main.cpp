// The login-item launcher, started by the system at login; it takes no arguments.

#include "login_launcher/login_launcher.hpp"

int main() {
  return quorvine::login_launcher::run();
}
