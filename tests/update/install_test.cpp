#include "update/install.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/build_version.hpp"
#include "base/sha256.hpp"
#include "support/package_archive.hpp"
#include "support/scoped_env.hpp"
#include "support/signed_bundle.hpp"
#include "support/temp_dir.hpp"
#include "tun_service/codesign.hpp"
#include "update/installation.hpp"
#include "update/transaction.hpp"
#include "update/update_receipt.hpp"

namespace quorvine::app_update {
namespace {

class Install : public ::testing::Test, public Installation {};

TEST_F(Install, ASuccessfulInstallPutsTheNewBundleInPlaceAndRestarts) {
  const auto installed = run();
  ASSERT_TRUE(installed.ok()) << installed.error().display();
  EXPECT_EQ(steps_, (std::vector<std::string>{"services.preflight", "local_routing", "stability",
                                              "system_proxy", "kernel", "screening", "traffic",
                                              "services.prepare", "restart"}));
  EXPECT_TRUE(tun_service::codesign::validate_bundle(bundle_.bundle(), "0.7.55"));
  // What the page polls until the process is gone.
  ASSERT_TRUE(at_restart_);
  EXPECT_EQ(at_restart_->phase, "installing");
  EXPECT_EQ(at_restart_->stage, "restarting");
  EXPECT_EQ(receipt()->stage, "restarting");
  ASSERT_EQ(test::staging_folders(apps_.path()).size(), 1U);
  const fs::path staging = test::staging_folders(apps_.path()).front();
  EXPECT_EQ(receipt()->backup, staging.string());
  std::set<std::string> kept;
  for (const auto& entry : fs::directory_iterator(staging)) {
    kept.insert(entry.path().filename().string());
  }
  EXPECT_EQ(kept, (std::set<std::string>{"backup.json", "previous.app"}));
  EXPECT_TRUE(storage::AppStorage::from_root(data_.path())->state()->clean_shutdown);
  // The process restarts with the phase still "updating".
  EXPECT_EQ(word_.current().phase, lifecycle::Phase::Updating);
}

// Each failure is told once, under one prefix, with what really happened: nothing was undone
// where nothing had changed.
TEST(InstallStages, EachStageThatFailsLeavesTheOldBundleAndSaysSo) {
  struct Case {
    const char* name;
    std::function<void(Installation&)> arrange;
    std::string stage;
    bool retry;
    std::string begins;  // the display text
    std::string ends;
    bool staging_kept;
    bool recovered;
  };
  const std::string recovered_ending =
      "。升级状态恢复步骤已完成；代理保持停止，请重新打开应用后核对状态。";
  // Nothing changed and no service to bind again: the background work goes on, the proxy can be
  // started again at once, and the user is not sent to reopen the application.
  const std::string stopped_ending = "；当前应用未改动。代理已停止，可直接重新开启。";
  const Case cases[] = {
      {"too little space", [](Installation& t) { t.free_space_ = 0; }, "preflight", true,
       "应用更新失败: 安装预留空间不足；请清理磁盘后重试，尚未停止代理", "", false, false},
      {"a service preflight refusal",
       [](Installation& t) { t.failing_.insert("services.preflight"); }, "preflight", true,
       "Mihomo 运行失败: services.preflight failed", "", false, false},
      {"the kernel cannot be stopped", [](Installation& t) { t.failing_.insert("kernel"); },
       "stopping", false, "应用更新失败: Mihomo 运行失败: kernel failed；",
       std::string(kStoppedText), true, false},
      {"the service preparation fails",
       [](Installation& t) { t.failing_.insert("services.prepare"); }, "services", false,
       "应用更新失败: 辅助服务升级准备未完成，已停止安装：Mihomo 运行失败: services.prepare failed",
       recovered_ending, true, true},
      {"the preparation and the recovery fail",
       [](Installation& t) {
         t.failing_ = {"services.prepare", "services.recover"};
       },
       "services", false, "应用更新失败: 辅助服务升级准备未完成，已停止安装：",
       "；辅助服务恢复尚未完成：Mihomo 运行失败: services.recover failed。请重新打开应用，"
       "按提示重新关联辅助服务。",
       true, true},
      // The unpacked bundle changed on disk between its check and the replacement: the check
      // made again before the rename refuses it, the helper is bound again.
      {"the unpacked bundle was changed after its check",
       [](Installation& t) {
         t.app_.stop_kernel = [&t] {
           for (const fs::path& staging : test::staging_folders(t.apps_.path())) {
             std::ofstream(staging / "package" / "Quorvine.app" / "Contents" / "MacOS" / "extra")
                 << "x";
           }
           return t.step("kernel");
         };
       },
       "replacing", false,
       "应用更新失败: 安装启动失败：应用包完整性检查未通过：应用包内的文件被修改、缺失或多出"
       "（OSStatus -67054）；当前应用未改动",
       recovered_ending, true, true},
      {"the same with no service to bind again",
       [](Installation& t) {
         t.services_detached_ = false;
         t.app_.stop_kernel = [&t] {
           for (const fs::path& staging : test::staging_folders(t.apps_.path())) {
             fs::remove(staging / "package" / "Quorvine.app" / "Contents" / "Info.plist");
           }
           return t.step("kernel");
         };
       },
       "replacing", false, "应用更新失败: 安装启动失败：", stopped_ending, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation t;
    c.arrange(t);
    const auto installed = t.run();
    ASSERT_FALSE(installed.ok());
    const std::string text = installed.error().display();
    EXPECT_TRUE(text.starts_with(c.begins)) << text;
    EXPECT_TRUE(text.ends_with(c.ends)) << text;
    // One prefix, and no rollback where nothing had been replaced.
    EXPECT_EQ(text.find("应用更新失败: ", 1), std::string::npos) << text;
    EXPECT_EQ(text.find("已回退旧应用"), std::string::npos) << text;
    EXPECT_TRUE(tun_service::codesign::validate_bundle(t.bundle_.bundle(), "0.7.54"));
    const AppUpdateStatus status = t.manager_.status_copy();
    EXPECT_EQ(status.phase, "failed");
    EXPECT_EQ(status.stage, c.stage);
    EXPECT_EQ(status.retry_install, c.retry);
    EXPECT_EQ(status.error, app_log::sanitize(text));
    const auto receipt = t.receipt();
    ASSERT_TRUE(receipt && receipt->failure);
    EXPECT_EQ(receipt->stage, "failed");
    EXPECT_EQ(receipt->failure->stage, c.stage);
    EXPECT_EQ(receipt->failure->disruption_started, c.stage != "preflight");
    EXPECT_EQ(test::staging_folders(t.apps_.path()).size(), c.staging_kept ? 1U : 0U);
    EXPECT_EQ(receipt->backup.has_value(), c.staging_kept);
    if (c.stage == "replacing") {
      // The bundle was never touched: neither a failed bundle nor a copy of the old one stays.
      const fs::path staging = test::staging_folders(t.apps_.path()).front();
      EXPECT_FALSE(fs::exists(staging / "failed.app"));
      EXPECT_FALSE(fs::exists(staging / "previous.app"));
      EXPECT_TRUE(fs::is_regular_file(staging / "backup.json"));
    }
    EXPECT_EQ(std::count(t.steps_.begin(), t.steps_.end(), "services.recover"),
              c.recovered ? 1 : 0);
    EXPECT_EQ(std::count(t.steps_.begin(), t.steps_.end(), "restart"), 0);
    EXPECT_EQ(std::count(t.steps_.begin(), t.steps_.end(), "resume"),
              c.ends == stopped_ending ? 1 : 0);
    if (c.ends == stopped_ending) {
      EXPECT_EQ(text.find("请重新打开"), std::string::npos) << text;
    }
    // The pause is over: the page may act again.
    EXPECT_EQ(t.word_.current().phase, lifecycle::Phase::Open);
    const bool package_kept =
        t.manager_.with_session([](Session& s) { return s.package.has_value(); });
    EXPECT_EQ(package_kept, c.retry);
  }
}

// Installs refused at the replacement, one after another: only the newest failure stays beside
// the bundle.
TEST_F(Install, RefusedInstallsLeaveOnlyTheNewestFailure) {
  app_.stop_kernel = [this] {
    for (const fs::path& staging : test::staging_folders(apps_.path())) {
      std::ofstream(staging / "package" / "Quorvine.app" / "Contents" / "MacOS" / "extra") << "x";
    }
    return step("kernel");
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    use_package(package_);
    ASSERT_FALSE(run().ok());
    EXPECT_EQ(manager_.status_copy().stage, "replacing");
    const auto folders = test::staging_folders(apps_.path());
    ASSERT_EQ(folders.size(), 1U);
    EXPECT_EQ(receipt()->backup, folders.front().string());
  }
  EXPECT_TRUE(tun_service::codesign::validate_bundle(bundle_.bundle(), "0.7.54"));
}

// A package the install would refuse is refused whole before anything stops: every hostile
// shape, and a bundle changed after it was signed. The proxy, the system proxy and the rest stay
// as they were, nothing is left beside the bundle, and the package is gone (installing it again
// would be refused again).
TEST(InstallPreflight, ARefusedPackageStopsNothing) {
  using Kind = test::ArchiveEntry::Kind;
  const std::string unsafe = "应用更新失败: 更新包含有不安全或不支持的条目：";
  const test::ArchiveEntry top{Kind::Folder, "Quorvine.app", ""};
  struct Case {
    const char* name;
    std::function<std::string(Installation&)> package;
    std::string begins;
  };
  const Case cases[] = {
      {"not a package", [](Installation&) { return std::string("not a package"); },
       "应用更新失败: 更新包已损坏或不是受支持的格式"},
      {"a name with ..",
       [&](Installation&) {
         return test::gzip_tar({top, {Kind::File, "../x", "x"}});
       },
       unsafe + "../x"},
      {"an absolute name",
       [&](Installation& t) {
         return test::gzip_tar({top, {Kind::File, (t.apps_.path() / "x").string(), "x"}});
       },
       unsafe},
      {"a link out, then a file through it",
       [&](Installation&) {
         return test::gzip_tar({top,
                                {Kind::Symlink, "Quorvine.app/out", "../../outside"},
                                {Kind::File, "Quorvine.app/out/x", "x"}});
       },
       unsafe + "Quorvine.app/out"},
      {"links that leave together",
       [&](Installation&) {
         return test::gzip_tar({top,
                                {Kind::Symlink, "Quorvine.app/up", ".."},
                                {Kind::Symlink, "Quorvine.app/far", "up/.."}});
       },
       unsafe},
      {"links that lead round in a loop",
       [&](Installation&) {
         return test::gzip_tar(
             {top, {Kind::Symlink, "Quorvine.app/a", "b"}, {Kind::Symlink, "Quorvine.app/b", "a"}});
       },
       unsafe + "Quorvine.app/"},
      {"a hard link out",
       [&](Installation&) {
         return test::gzip_tar({top, {Kind::Hardlink, "Quorvine.app/h", "../outside/x"}});
       },
       unsafe},
      {"a device node",
       [&](Installation&) {
         return test::gzip_tar({top, {Kind::CharacterDevice, "Quorvine.app/null", ""}});
       },
       unsafe + "Quorvine.app/null"},
      {"a file that unpacks to 256 MiB",
       [&](Installation&) {
         return test::gzip_tar({top, {Kind::File, "Quorvine.app/filler", "", 256ULL << 20}});
       },
       "应用更新失败: 更新包超出大小或文件数量限制"},
      {"two bundles",
       [&](Installation&) {
         return test::gzip_tar({top, {Kind::Folder, "Other.app", ""}});
       },
       "应用更新失败: 更新包应只包含一个应用包"},
      {"a bundle changed after it was signed",
       [](Installation& t) {
         std::ofstream(t.release_.path() / "Quorvine.app" / "Contents" / "MacOS" / "extra") << "x";
         return test::gzip_tar_of(t.release_.path(), "Quorvine.app");
       },
       "应用更新失败: 应用包完整性检查未通过：应用包内的文件被修改、缺失或多出（OSStatus -67054）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation t;
    t.use_package(c.package(t));
    const auto installed = t.run();
    ASSERT_FALSE(installed.ok());
    const std::string text = installed.error().display();
    EXPECT_TRUE(text.starts_with(c.begins)) << text;
    EXPECT_TRUE(text.ends_with("；安装前已拒绝此更新包，尚未停止代理")) << text;
    EXPECT_EQ(text.find("应用更新失败: ", 1), std::string::npos) << text;
    // Nothing was stopped, handed over or resumed.
    EXPECT_EQ(t.steps_, std::vector<std::string>{"services.preflight"});
    EXPECT_TRUE(tun_service::codesign::validate_bundle(t.bundle_.bundle(), "0.7.54"));
    EXPECT_TRUE(test::staging_folders(t.apps_.path()).empty());
    const AppUpdateStatus status = t.manager_.status_copy();
    EXPECT_EQ(status.phase, "failed");
    EXPECT_EQ(status.stage, "preflight");
    EXPECT_FALSE(status.retry_install);
    EXPECT_FALSE(t.manager_.with_session([](Session& s) { return s.package.has_value(); }));
    const auto receipt = t.receipt();
    ASSERT_TRUE(receipt && receipt->failure);
    EXPECT_FALSE(receipt->failure->disruption_started);
    EXPECT_FALSE(receipt->backup.has_value());
    EXPECT_EQ(t.word_.current().phase, lifecycle::Phase::Open);
  }
}

TEST_F(Install, AFailedStopStopsWhereItFailed) {
  failing_.insert("system_proxy");
  ASSERT_FALSE(run().ok());
  EXPECT_EQ(steps_, (std::vector<std::string>{"services.preflight", "local_routing", "stability",
                                              "system_proxy"}));
  const fs::path staging = test::staging_folders(apps_.path()).front();
  EXPECT_TRUE(fs::is_directory(staging / "previous.app"));
  EXPECT_TRUE(fs::is_regular_file(staging / "backup.json"));
}

TEST_F(Install, AdmissionRefusesBeforeAnythingChanges) {
  // Not confirmed: nothing happens, no lifecycle change.
  auto refused = run("v0.7.55", false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "应用更新失败: 安装需要用户确认；安装期间代理会暂时停止");
  EXPECT_EQ(g_lifecycle_events, 0);

  // Another update operation holds the slot.
  {
    auto operation = manager_.begin();
    ASSERT_TRUE(operation.ok());
    refused = run();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), "STATE_CONFLICT");
    EXPECT_EQ(refused.error().text(), "已有更新操作正在进行");
  }

  // A configuration change holds the permit.
  configuration_busy_ = true;
  refused = run();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "配置正在保存或切换，请完成后重试");
  configuration_busy_ = false;

  // Another version than the one downloaded: the phase goes to updating and back.
  refused = run("v0.7.56");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "请先下载并验证当前选定的新版本");
  EXPECT_EQ(g_lifecycle_events, 2);
  EXPECT_EQ(word_.current(), (lifecycle::Snapshot{2, lifecycle::Phase::Open}));
  EXPECT_EQ(manager_.status_copy().phase, "ready");

  // The exit began: refused, and slot and permit are free again.
  ASSERT_TRUE(word_.begin_closing());
  refused = run();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), "IO_ERROR");
  EXPECT_EQ(refused.error().text(), "应用正在结束会话或会话状态已变化，请稍后重试");
  EXPECT_TRUE(manager_.begin().ok());
  EXPECT_TRUE(steps_.empty());
}

TEST_F(Install, AFailedRetryableInstallCanBeRunAgain) {
  free_space_ = 0;
  ASSERT_FALSE(run().ok());
  EXPECT_TRUE(manager_.status_copy().retry_install);
  free_space_ = kPlenty;
  const auto again = run();
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_TRUE(tun_service::codesign::validate_bundle(bundle_.bundle(), "0.7.55"));
}

TEST_F(Install, AFinishedInstallHoldsNeitherTheSlotNorThePermitOnceItAnswers) {
  std::weak_ptr<const void> last_permit;
  app_.acquire_configuration = [&last_permit]() -> Result<std::shared_ptr<const void>> {
    std::shared_ptr<const void> permit = std::make_shared<int>(0);
    last_permit = permit;
    return permit;
  };
  free_space_ = 0;
  // The release races the answer: a few rounds make a late one show.
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    ASSERT_FALSE(run().ok());
    EXPECT_TRUE(last_permit.expired());
    auto next = manager_.begin();
    ASSERT_TRUE(next.ok()) << next.error().display();
  }
}

TEST(InstallVerification, ThePackageIsVerifiedAgainBeforeInstalling) {
  struct Case {
    const char* name;
    std::function<void(Session&)> change;
    std::string text;
  };
  const Case cases[] = {
      {"not newer",
       [](Session& s) {
         s.package->first.version = Version{0, 7, 54};
       },
       "此安装包不是更新版本，请重新检查更新；未执行安装"},
      {"another digest", [](Session& s) { s.package->first.sha256 = std::string(64, '0'); },
       "待安装版本或平台信息已变化，请重新检查更新；未执行安装"},
      {"other bytes",
       [](Session& s) {
         s.package->second =
             KeptPackage::in_memory(std::string((*s.package->second.bytes())->view()) + "x");
       },
       "更新包大小与清单不符，请重新下载；未执行安装"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation t;
    const Candidate selected = t.manager_.with_session([](Session& s) { return s.package->first; });
    Session changed;
    changed.package.emplace(selected, KeptPackage::in_memory(t.package_));
    c.change(changed);
    const auto verified = Candidate::verify_for_install(
        changed.package->first, selected, (*changed.package->second.bytes())->view(),
        base::build_version(), *UpdatePlatform::native());
    ASSERT_FALSE(verified.ok());
    EXPECT_EQ(verified.error().text(), c.text);
  }
}

// A package kept in a file is read back once, checked, and installed from the very bytes checked:
// a file changed or cut short before the check is refused before anything stops, and one
// overwritten after the check does not reach the replacement.
TEST(InstallFromFile, TheBytesCheckedAreTheBytesInstalled) {
  struct Case {
    const char* name;
    std::function<void(int file, std::uint64_t size)> change;
    bool after_check;
    std::string error;  // none: installed
  };
  const auto flip_middle = [](int file, std::uint64_t size) {
    char byte = 0;
    ASSERT_EQ(::pread(file, &byte, 1, static_cast<off_t>(size / 2)), 1);
    byte = static_cast<char>(byte ^ 0x5a);
    ASSERT_EQ(::pwrite(file, &byte, 1, static_cast<off_t>(size / 2)), 1);
  };
  const Case cases[] = {
      {"as downloaded", [](int, std::uint64_t) {}, false, ""},
      {"a byte changed before the check", flip_middle, false,
       "更新包 SHA-256 校验失败，请重新下载；未执行安装"},
      {"cut short before the check",
       [](int file, std::uint64_t size) {
         ASSERT_EQ(::ftruncate(file, static_cast<off_t>(size - 1)), 0);
       },
       false, std::string(kVerificationGoneText)},
      {"overwritten after the check",
       [](int file, std::uint64_t size) {
         const std::string zeros(size, '\0');
         ASSERT_EQ(::pwrite(file, zeros.data(), zeros.size(), 0), static_cast<ssize_t>(size));
       },
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation t;
    auto file = unnamed_file_in(t.data_.path());
    ASSERT_TRUE(file.ok()) << file.error().message();
    ASSERT_EQ(::write(file->get(), t.package_.data(), t.package_.size()),
              static_cast<ssize_t>(t.package_.size()));
    auto other = file->duplicate();  // what the change goes through
    ASSERT_TRUE(other.ok());
    const std::uint64_t size = t.package_.size();
    t.manager_.with_session([&](Session& session) {
      session.package->second = KeptPackage(std::move(*file), size);
      EXPECT_TRUE(session.package->second.in_file());
    });
    const int through = other->get();
    if (c.after_check) {
      // The kernel stops after the check, before the replacement.
      t.app_.stop_kernel = [&t, &c, through, size] {
        c.change(through, size);
        return t.step("kernel");
      };
    } else {
      c.change(through, size);
    }
    const auto installed = t.run();
    if (c.error.empty()) {
      ASSERT_TRUE(installed.ok()) << installed.error().display();
      EXPECT_TRUE(tun_service::codesign::validate_bundle(t.bundle_.bundle(), "0.7.55"));
      continue;
    }
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().text(), c.error);
    EXPECT_EQ(t.steps_, std::vector<std::string>{});  // nothing stopped
    EXPECT_TRUE(tun_service::codesign::validate_bundle(t.bundle_.bundle(), "0.7.54"));
    EXPECT_FALSE(t.manager_.with_session([](Session& s) { return s.package.has_value(); }));
  }
}

TEST(BundleSize, CountsFilesUpToTheEntryLimit) {
  const test::TempDir folder;
  const fs::path root = folder.path() / "B.app";
  fs::create_directories(root / "Contents");
  std::ofstream(root / "Contents" / "a") << "12345";
  std::ofstream(root / "b") << "123";
  fs::create_symlink("/etc/hostname", root / "link");
  // Five entries: the root, Contents, a, b and the link (not followed).
  const auto measured = bundle_size(root, 5);
  ASSERT_TRUE(measured.ok()) << measured.error().display();
  EXPECT_EQ(*measured, 8U);
  const auto over = bundle_size(root, 4);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "应用文件数量异常，请使用完整安装包升级");
}

TEST_F(Install, ThePreflightNeedsTheReserveOnEveryCheckedVolume) {
  const std::uint64_t bundle = *bundle_size(bundle_.bundle());
  const std::uint64_t reserve = 8 * 1000 + 2 * bundle + kReserveAllowance;
  EXPECT_TRUE(installation_preflight(data_.path(), 1000, {{"/", reserve}}).ok());
  const auto short_by_one = installation_preflight(data_.path(), 1000, {{"/", reserve - 1}});
  ASSERT_FALSE(short_by_one.ok());
  EXPECT_EQ(short_by_one.error().text(), "安装预留空间不足；请清理磁盘后重试，尚未停止代理");
  // The longest mount point decides; a path on no listed volume is not checked.
  EXPECT_FALSE(
      installation_preflight(data_.path(), 1000, {{"/", kPlenty}, {data_.path(), 0}}).ok());
  EXPECT_TRUE(installation_preflight(data_.path(), 1000, {{"/nowhere", 0}}).ok());
}

TEST_F(Install, ThePreflightAsksTheSpaceOnlyOfTheVolumesItsPathsLieOn) {
  // Neither the stale mount nor the one below the data folder holds a checked path: asking them
  // could block the install.
  const std::vector<Volume> listed = {{"/", std::nullopt},
                                      {"/net/stale", std::nullopt},
                                      {data_.path(), std::nullopt},
                                      {data_.path() / "below", std::nullopt}};
  std::map<fs::path, std::optional<std::uint64_t>> answers;
  std::vector<fs::path> asked;
  const SpaceReader reader = [&](const fs::path& point) {
    asked.push_back(point);
    return answers.contains(point) ? answers[point] : std::optional<std::uint64_t>(kPlenty);
  };
  EXPECT_TRUE(installation_preflight(data_.path(), 1000, listed, reader).ok());
  // The data folder's volume, then the root for the executable and the temporary folder.
  EXPECT_EQ(asked, (std::vector<fs::path>{data_.path(), "/"}));

  answers[data_.path()] = 0;
  EXPECT_FALSE(installation_preflight(data_.path(), 1000, listed, reader).ok());
  // A volume whose space cannot be read is not checked.
  answers[data_.path()] = std::nullopt;
  EXPECT_TRUE(installation_preflight(data_.path(), 1000, listed, reader).ok());

  // This machine's own mount list, asked for real.
  EXPECT_TRUE(installation_preflight(data_.path(), 1000, mounted_volumes()).ok());
}

TEST(InstallPreflight, RefusesABundleStartedFromADiskImage) {
  const test::TempDir root;
  const test::ScopedEnvironment platform_root("QUORVINE_PLATFORM_ROOT", root.path().string());
  const test::TempDir data;
  test::SignedBundle bundle(root.path() / "Volumes" / "Quorvine");
  bundle.sign_all();
  const auto refused = installation_preflight(data.path(), 1000, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "请先把 Quorvine 完整应用移到应用程序目录，再启动并更新；尚未停止代理");
  EXPECT_TRUE(test::staging_folders(root.path() / "Volumes" / "Quorvine").empty());
}

}  // namespace
}  // namespace quorvine::app_update
