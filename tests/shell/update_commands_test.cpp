#include "shell/update_commands.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scoped_env.hpp"

namespace quorvine::shell {
namespace {

// The test mapping of the release hosts takes loopback only; a name, even one that looks like a
// loopback address, could resolve anywhere.
TEST(ReleaseNetworkForTest, OnlyLoopbackAddressesAreTaken) {
  struct Case {
    std::optional<std::string> hosts;
    bool mapped;
  };
  const Case cases[] = {
      {"127.0.0.1:4443", true},  {"127.8.9.10:4443", true},
      {"[::1]:4443", true},      {"127.evil.example:4443", false},
      {"192.0.2.7:4443", false}, {"localhost:4443", false},
      {"127.0.0.1", false},      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    const test::ScopedEnvironment hosts("QUORVINE_RELEASE_HOSTS_FOR_TEST", c.hosts);
    const test::ScopedEnvironment ca("QUORVINE_RELEASE_CA_FOR_TEST", "/tmp/ca.pem");
    app_update::UpdateEnvironment environment;
    apply_release_network_for_test(environment);
    const auto& network = environment.network.lookup;
    EXPECT_EQ(!network.connect_to.empty(), c.mapped) << c.hosts.value_or("(none)");
    // The CA is trusted only together with a loopback mapping.
    EXPECT_EQ(!network.ca_bundle_path.empty(), c.mapped) << c.hosts.value_or("(none)");
    if (c.mapped) {
      EXPECT_EQ(network.connect_to.front(), "api.github.com:443:" + *c.hosts);
    }
  }
}

}  // namespace
}  // namespace quorvine::shell
