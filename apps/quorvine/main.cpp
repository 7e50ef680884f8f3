// The desktop application; its window, when a display is present, runs in a child process.
#include "shell/app.hpp"
#include "shell/window_process.hpp"

#ifdef QUORVINE_TEST_TRUSTED_KEY
#include "platform/code_signature.hpp"
#include "update/download.hpp"
#endif

int main(int argc, char** argv) {
#ifdef QUORVINE_TEST_TRUSTED_KEY
  // The tests' build of the application: it trusts what the tests sign, and nothing the build
  // signs, so that a release a test makes never passes for one of the build's.
  static quorvine::platform::code_signature::TrustedKeyForTest test_key(QUORVINE_TEST_TRUSTED_KEY);
  static quorvine::platform::code_signature::TrustedTeamForTest test_team(
      QUORVINE_TEST_TRUSTED_TEAM);
  static quorvine::app_update::UpdateKeyForTest test_update_key(QUORVINE_TEST_UPDATE_KEY);
#endif
  return quorvine::shell::run(argc, argv, &quorvine::window_process::open_window_process);
}
