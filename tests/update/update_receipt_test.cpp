/*
 * Tests the install receipt, a small JSON file in the data folder that records how far an install
 * got, so that a later start can report or confirm it. write() sets the target and stage,
 * set_backup() and failed() build on the receipt already there, and read() and summary() turn it
 * into a record or a sentence. Receipts works in a bare folder; Confirmation adds a signed bundle
 * and a kept backup, which summary() checks before it removes the backup and marks the receipt
 * confirmed. A receipt that cannot be read blocks the writers and stays in place until reset().
 */
#include "update/update_receipt.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "store/storage.hpp"
#include "support/signed_bundle.hpp"
#include "support/temp_dir.hpp"
#include "support/text_file.hpp"
#include "update/macos_update_install.hpp"

namespace quorvine::update_receipt {
namespace {

namespace fs = std::filesystem;

// Counts pieces, not bytes: 400 times a three-byte Chinese character is 1200 bytes.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

class Receipts : public ::testing::Test {
 protected:
  fs::path data() const { return dir_.path() / "data"; }
  fs::path file() const { return path(data()); }

  test::TempDir dir_;
};

TEST_F(Receipts, RefusedFilesAreReportedAndLeftInPlace) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    std::string text;
  };
  // The three messages tell apart a file of the wrong size or kind, JSON that does not fit the
  // record, and a record with an unknown schema or stage. The oversized case is 4097 bytes, one
  // over the limit.
  const Case cases[] = {
      {"oversized", [](const fs::path& f) { test::put_file(f, std::string(4097, ' ')); },
       "更新记录格式异常，请保留记录并查看诊断"},
      {"link",
       [](const fs::path& f) {
         test::put_file(f.parent_path() / "elsewhere.json",
                        R"({"schema":2,"target":"0.7.53","stage":"failed"})");
         fs::create_symlink("elsewhere.json", f);
       },
       "更新记录格式异常，请保留记录并查看诊断"},
      {"folder", [](const fs::path& f) { fs::create_directories(f); },
       "更新记录格式异常，请保留记录并查看诊断"},
      {"extra key",
       [](const fs::path& f) {
         test::put_file(f, R"({"schema":2,"target":"0.7.53","stage":"preflight","note":"x"})");
       },
       "更新记录读取失败"},
      {"repeated key",
       [](const fs::path& f) {
         test::put_file(f,
                        R"({"schema":2,"target":"0.7.53","target":"0.7.53","stage":"preflight"})");
       },
       "更新记录读取失败"},
      {"array form", [](const fs::path& f) { test::put_file(f, R"([2,"0.7.53","preflight"])"); },
       "更新记录读取失败"},
      {"schema 3",
       [](const fs::path& f) {
         test::put_file(f, R"({"schema":3,"target":"0.7.53","stage":"preflight"})");
       },
       "更新记录版本或状态异常"},
      {"unknown stage",
       [](const fs::path& f) {
         test::put_file(f, R"({"schema":2,"target":"0.7.53","stage":"done"})");
       },
       "更新记录版本或状态异常"},
      {"failure stage failed",
       [](const fs::path& f) {
         test::put_file(f, R"({"schema":2,"target":"0.7.53","stage":"failed","failure":)"
                           R"({"stage":"failed","reason":"x","disruptionStarted":false}})");
       },
       "更新记录版本或状态异常"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    fs::create_directories(data());
    c.arrange(file());
    // symlink_status looks at the link itself, so the comparison at the end would notice a link
    // that had been replaced by a regular file.
    const auto before = fs::symlink_status(file()).type();
    const auto read_back = read(file());
    ASSERT_FALSE(read_back.ok());
    EXPECT_EQ(read_back.error().display(), "应用更新失败: " + c.text);
    // The writers look at the old receipt first and must refuse with the same text, instead of
    // putting a new one over a record they cannot read.
    for (const Status& outcome :
         {write(data(), "0.7.55", "preflight"), set_backup(data(), data() / "b"),
          failed(data(), "0.7.55", "preflight", "x", false)}) {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().display(), "应用更新失败: " + c.text);
    }
    auto summarised = summary(data());
    ASSERT_FALSE(summarised.ok());
    EXPECT_EQ(summarised.error().dto().code, "UPDATE_ERROR");
    EXPECT_EQ(fs::symlink_status(file()).type(), before);
  }
}

TEST_F(Receipts, TargetsThatCannotBeSaved) {
  // In turn: a leading v, two numbers, four numbers, an empty part, a letter, and a number far
  // beyond 64 bits.
  for (const char* target :
       {"v0.7.55", "0.7", "0.7.55.1", "0..55", "0.7.a", "0.7.123456789012345678901234567890"}) {
    SCOPED_TRACE(target);
    const auto saved = write(data(), target, "preflight");
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().display(), "应用更新失败: 更新记录参数异常");
  }
  EXPECT_FALSE(fs::exists(file()));
  // Leading zeros are a valid target.
  EXPECT_TRUE(write(data(), "00.07.055", "preflight").ok());
}

TEST_F(Receipts, StagesCarryTheBackupOnlyWithinOneInstall) {
  // Without a receipt there is nothing to attach a backup to, so this fails until write() has made
  // one.
  ASSERT_FALSE(set_backup(data(), "/Applications/.quorvine-update-aB3dE9").ok());
  ASSERT_TRUE(write(data(), "0.7.55", "preflight").ok());
  ASSERT_TRUE(set_backup(data(), "/Applications/.quorvine-update-aB3dE9").ok());
  ASSERT_TRUE(write(data(), "0.7.55", "stopping").ok());
  // Pins the exact text: optional keys that are unset are left out, and in the next check
  // `failure` comes before `backup`.
  EXPECT_EQ(test::file_text(file()), R"({"schema":2,"target":"0.7.55","stage":"stopping",)"
                                     R"("backup":"/Applications/.quorvine-update-aB3dE9"})");
  ASSERT_TRUE(failed(data(), "0.7.55", "replacing", "boom", true).ok());
  EXPECT_EQ(test::file_text(file()),
            R"({"schema":2,"target":"0.7.55","stage":"failed","failure":{"stage":"replacing",)"
            R"("reason":"boom","disruptionStarted":true},)"
            R"("backup":"/Applications/.quorvine-update-aB3dE9"})");
  // A new install of the same target starts without one; another target drops it too.
  ASSERT_TRUE(write(data(), "0.7.55", "preflight").ok());
  EXPECT_EQ((*read(file()))->backup, std::nullopt);
  ASSERT_TRUE(set_backup(data(), "/Applications/.quorvine-update-aB3dE9").ok());
  // The stage is not preflight here, so it is the changed target alone that drops the backup;
  // failed() follows the same rule below.
  ASSERT_TRUE(write(data(), "0.7.56", "stopping").ok());
  EXPECT_EQ((*read(file()))->backup, std::nullopt);
  ASSERT_TRUE(set_backup(data(), "/Applications/.quorvine-update-aB3dE9").ok());
  ASSERT_TRUE(failed(data(), "0.7.57", "services", "x", true).ok());
  EXPECT_EQ((*read(file()))->backup, std::nullopt);
  // The target matches the stored receipt, so the refusal is about `confirmed`, which is not a
  // stage an install can fail in.
  EXPECT_FALSE(failed(data(), "0.7.57", "confirmed", "x", true).ok());
}

TEST_F(Receipts, LongReasonsAndPathsStayReadable) {
  // A 1000-character reason keeps its first 400 characters, written unescaped.
  ASSERT_TRUE(write(data(), "0.7.55", "preflight").ok());
  ASSERT_TRUE(failed(data(), "0.7.55", "preflight", repeated("失", 1000), false).ok());
  EXPECT_EQ((*read(file()))->failure->reason, repeated("失", 400));
  EXPECT_NE(test::file_text(file()).find(repeated("失", 400) + "\""), std::string::npos);

  // The longest backup path with the longest stored reason still reads back.
  const std::string backup = "/" + repeated("路", 341);
  // One byte for the slash and 341 characters of three bytes make 1024. With a reason of 1200
  // bytes the receipt still stays below 4096.
  ASSERT_EQ(backup.size(), 1024U);
  ASSERT_TRUE(write(data(), "0.7.55", "preflight").ok());
  ASSERT_TRUE(set_backup(data(), backup).ok());
  ASSERT_TRUE(failed(data(), "0.7.55", "replacing", repeated("因", 400), true).ok());
  auto stored = read(file());
  ASSERT_TRUE(stored.ok()) << stored.error().display();
  EXPECT_EQ((*stored)->backup, backup);
  EXPECT_EQ((*stored)->failure->reason, repeated("因", 400));

  // Escapes that would pass the reader's size limit shorten the reason instead.
  Receipt escaped{2, "0.7.55", "failed", Failure{"replacing", repeated("\"", 2048), true},
                  repeated("\\", 1024)};
  // Calls save() directly, past the cut to 400 characters in failed(). Escaping doubles both
  // texts, 2048 quotes to 4096 bytes and 1024 backslashes to 2048, so they cannot fit together.
  // The reason gives way and the backup stays whole, since a shortened path would name another
  // folder.
  ASSERT_TRUE(save(file(), escaped).ok());
  EXPECT_LE(fs::file_size(file()), 4096U);
  stored = read(file());
  ASSERT_TRUE(stored.ok()) << stored.error().display();
  EXPECT_EQ((*stored)->backup, escaped.backup);
  EXPECT_LT((*stored)->failure->reason.size(), 2048U);
}

TEST_F(Receipts, SummariesOfAnotherVersionsInstall) {
  // No receipt is not an error: there is no sentence to show and nothing to confirm.
  EXPECT_EQ(*summary(data()), std::nullopt);
  EXPECT_EQ(*confirm_at(file()), false);
  struct Case {
    std::string receipt;
    std::string sentence;
  };
  const std::string head = "历史安装目标 v0.7.53 的记录：";
  const std::string tail = "。当前运行 v0.7.54；此记录不代表本次下载结果。";
  // The running version is 0.7.54, so a 0.7.53 receipt is told as history. Schema 1 is still read,
  // and a known backup adds its location. A failed receipt is labelled with the stage it failed
  // in, disruptionStarted picks the middle phrase, and a null backup counts as none.
  const Case cases[] = {
      {R"({"schema":2,"target":"0.7.53","stage":"restarting"})", head + "等待重启" + tail},
      {R"({"schema":1,"target":"0.7.53","stage":"restarting","backup":"/A/.quorvine-update-x"})",
       head + "等待重启" + tail + " 备份位置：/A/.quorvine-update-x。"},
      {R"({"schema":2,"target":"0.7.53","stage":"failed","failure":{"stage":"preflight",)"
       R"("reason":"坏了","disruptionStarted":false}})",
       head + "安装预检；未停止代理；坏了" + tail},
      {R"({"schema":2,"target":"0.7.53","stage":"failed","failure":{"stage":"replacing",)"
       R"("reason":"坏了","disruptionStarted":true},"backup":null})",
       head + "替换应用；已进入停止/替换阶段，请核对代理与恢复结果；坏了" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.receipt);
    test::put_file(file(), c.receipt);
    auto text = summary(data());
    ASSERT_TRUE(text.ok()) << text.error().display();
    EXPECT_EQ(*text, c.sentence);
    // Another version's receipt is only described: even the schema 1 text stays byte for byte.
    EXPECT_EQ(test::file_text(file()), c.receipt);
  }
  EXPECT_EQ(stage_label("anything"), "尚未开始");
}

// A receipt for the running version, with the bundle of this process and a retained backup.
class Confirmation : public Receipts {
 protected:
  // The receipt, the marker in the staging folder and the bundle all agree on 0.7.54 and on the
  // bundle's path. Each test below breaks one of these or none.
  Confirmation() {
    bundle_.sign_all();
    fs::create_directories(staging_ / "previous.app");
    test::put_file(
        staging_ / "backup.json",
        R"({"root":")" + fs::canonical(bundle_.bundle()).string() + R"(","target":"0.7.54"})");
    test::put_file(file(), R"({"schema":2,"target":"0.7.54","stage":"restarting","backup":")" +
                               staging_.string() + R"("})");
  }

  // The bundle and staging paths below are built from this folder, so it has to be declared first.
  test::TempDir apps_;
  test::SignedBundle bundle_{apps_.path()};
  fs::path staging_ = apps_.path() / ".quorvine-update-Ab12Cd";
};

TEST_F(Confirmation, TheRunningTargetIsConfirmedAndItsBackupRemoved) {
  auto text = summary(data());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "已确认启动 v0.7.54；辅助服务状态单独显示。");
  EXPECT_FALSE(fs::exists(staging_));
  // The backup key goes together with the folder, so the confirmed receipt names no path that is
  // gone.
  EXPECT_EQ(test::file_text(file()), R"({"schema":2,"target":"0.7.54","stage":"confirmed"})");
}

TEST_F(Confirmation, ABackupRemovedByHandIsNoObstacle) {
  // The receipt still names the folder; a missing one counts as already cleaned up.
  fs::remove_all(staging_);
  EXPECT_EQ(*summary(data()), "已确认启动 v0.7.54；辅助服务状态单独显示。");
}

TEST_F(Confirmation, AMarkerOfAnotherBundleKeepsEverything) {
  test::put_file(staging_ / "backup.json",
                 R"({"root":"/Applications/Other.app","target":"0.7.54"})");
  const std::string before = test::file_text(file());
  // Asked twice because a failed confirmation changes nothing: the receipt keeps its stage, so the
  // next call tries again and gives the same sentence.
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(*summary(data()),
              "已启动 v0.7.54；安装验证或备份清理未完成，资料仍保留：应用更新失败: "
              "更新备份身份不匹配，已保留");
  }
  EXPECT_TRUE(fs::exists(staging_ / "previous.app"));
  EXPECT_EQ(test::file_text(file()), before);
}

TEST_F(Confirmation, AnUntouchedLegacyReceiptIsConfirmedUnderTheNewName) {
  // Leaves the receipt under the old name as the only one. Confirming it writes a schema 2 receipt
  // under the new name and does not touch the old file.
  fs::remove(file());
  const std::string legacy = R"({"schema":1,"target":"0.7.54","stage":"restarting"})";
  test::put_file(data() / kLegacyFileName, legacy);
  EXPECT_EQ(*summary(data()), "已确认启动 v0.7.54；辅助服务状态单独显示。");
  EXPECT_EQ(test::file_text(file()), R"({"schema":2,"target":"0.7.54","stage":"confirmed"})");
  EXPECT_EQ(test::file_text(data() / kLegacyFileName), legacy);
}

TEST_F(Confirmation, ABundleOfAnotherVersionIsNotConfirmed) {
  // Signed again after the change, so the signature holds and only the version on disk, 0.7.53,
  // disagrees with the receipt's 0.7.54. The backup is then kept.
  test::write_info_plist(bundle_.bundle() / "Contents" / "Info.plist", "com.nolbrek.pallidon",
                         "quorvine", "0.7.53");
  bundle_.sign_all();
  const std::string before = test::file_text(file());
  EXPECT_EQ(*summary(data()),
            "已启动 v0.7.54；安装验证或备份清理未完成，资料仍保留：应用更新失败: "
            "应用包身份、入口或版本与本次更新不匹配");
  EXPECT_EQ(test::file_text(file()), before);
  EXPECT_TRUE(fs::exists(staging_));
}

TEST_F(Receipts, AResetClearsABrokenReceiptOnly) {
  test::put_file(file(), std::string(5000, 'x'));
  // The unreadable receipt blocks a new install's first write; reset() is what clears the way, as
  // the second write shows.
  ASSERT_FALSE(write(data(), "0.7.55", "preflight").ok());
  ASSERT_TRUE(reset(data()).ok());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(write(data(), "0.7.55", "preflight").ok());
  // A link goes, never what it points to.
  fs::remove(file());
  test::put_file(data() / "target.json", "kept");
  fs::create_symlink(data() / "target.json", file());
  ASSERT_TRUE(reset(data()).ok());
  // Asks about the link itself; a plain exists() would follow it to its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(file())));
  EXPECT_EQ(test::file_text(data() / "target.json"), "kept");
  // With nothing left to remove, a reset still succeeds.
  EXPECT_TRUE(reset(data()).ok());
}

}  // namespace
}  // namespace quorvine::update_receipt
