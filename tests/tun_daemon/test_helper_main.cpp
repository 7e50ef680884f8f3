// The helper daemon as the tests run it: the product's daemon, trusting only the tests' key and
// team, so that the clients the tests sign with it reach this helper and no other.

#include "platform/code_signature.hpp"
#include "tun_daemon/daemon.hpp"

int main() {
  static quorvine::platform::code_signature::TrustedKeyForTest test_key(QUORVINE_TEST_TRUSTED_KEY);
  static quorvine::platform::code_signature::TrustedTeamForTest test_team(
      QUORVINE_TEST_TRUSTED_TEAM);
  quorvine::tun_service::daemon::run();
}
