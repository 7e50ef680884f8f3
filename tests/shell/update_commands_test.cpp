/*
 * Checks two update features without contacting a release host. The first reads a host mapping and
 * a CA path from the environment and must apply both or neither. The second clears a stored update
 * receipt, using a temporary directory as the store and a manager whose session holds the status
 * and admits one operation at a time.
 */
#include "shell/update_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "store/storage.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "update/update_receipt.hpp"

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
    // Set in every case, so an empty CA path in the result can only come from the mapping being
    // refused.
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

// A receipt the reader refuses would stop every install; the user may clear it, once confirmed.
TEST(ResetUpdateReceipt, OnlyAConfirmedResetOutsideAnOperationRemovesIt) {
  test::TempDir dir;
  const auto receipt = update_receipt::path(dir.path());
  std::filesystem::create_directories(dir.path());
  { std::ofstream(receipt) << std::string(5000, 'x'); }
  app_update::AppUpdateManager manager;
  auto environment = std::make_shared<app_update::UpdateEnvironment>();
  environment->open_store = [&] { return storage::AppStorage::from_root(dir.path()); };
  // Seeds the failure text so that its disappearance after the reset can be seen.
  manager.with_session([](app_update::Session& session) {
    session.status.last_install = "应用更新失败: 更新记录格式异常，请保留记录并查看诊断";
  });
  const UpdateCommandContext context{manager, environment};

  const auto unconfirmed = reset_update_receipt(context, false);
  ASSERT_FALSE(unconfirmed.ok());
  EXPECT_EQ(unconfirmed.error().dto().code, "INVALID_INPUT");
  {
    // Holds the operation open until the block ends; it must be released before the confirmed
    // reset below can succeed.
    auto held = manager.begin();
    ASSERT_TRUE(held.ok());
    const auto busy = reset_update_receipt(context, true);
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().display(), "状态冲突: 已有更新操作正在进行");
  }
  // Neither refusal may have touched the file.
  EXPECT_TRUE(std::filesystem::exists(receipt));

  ASSERT_TRUE(reset_update_receipt(context, true).ok());
  EXPECT_FALSE(std::filesystem::exists(receipt));
  EXPECT_FALSE(manager.status_copy().last_install);
  // A new receipt can be written afterwards, so the next install is no longer blocked.
  EXPECT_TRUE(update_receipt::write(dir.path(), "0.7.55", "preflight").ok());
}

}  // namespace
}  // namespace quorvine::shell
