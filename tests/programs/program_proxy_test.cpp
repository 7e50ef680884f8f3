/*
 * Exercises the stored list of proxy programs: the rules for one entry, the conversion of user
 * input, the reading and rewriting of proxy-programs.json, and the variables, arguments and
 * process lookup used around a launch. The document tests share a fixture with a temporary store,
 * a runnable script as tool_ and Services built from resolvers the test may set. They write a
 * document by hand or through save_proxy_program and read it back. A save or delete passes the
 * revision it is based on, and success raises it by one, so the order of calls decides which
 * number the next call needs.
 */
#include "programs/program_proxy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::program_proxy {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFirstId = "6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f";

// Binary mode keeps the bytes as stored, which the comparisons of whole documents rely on. A file
// that cannot be opened reads as an empty string.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Opening truncates, so old content is replaced. The temporary stream closes at the end of the
// statement, and a read right after it sees all the bytes.
void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The piece may be longer than a byte: 128 times 字 is 384 bytes in UTF-8, which lets the name
// cases show that the limit counts characters.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) {
    text += piece;
  }
  return text;
}

// The entry check alone: a program that passes it, changed by one field per case.
ProxyProgram plain(std::string executable = "/usr/bin/env") {
  ProxyProgram program;
  program.id = base::Uuid::parse(kFirstId).value();
  program.name = "工具";
  program.executable = std::move(executable);
  return program;
}

app_binding::AppBinding macos_binding() {
  return {app_binding::DesktopBinding{
      app_binding::MacosBinding{"macos", "com.example.tool", "/Applications/Tool.app", {}}}};
}

// This identity passes the field check. The invalid case below differs in having Ab instead of Abc
// before the underscore.
app_binding::AppBinding windows_binding() {
  return {app_binding::WindowsBinding{"Abc_0123456789abc", "App"}};
}

// Turns success into "ok", so that accepted and refused cases go through one comparison.
std::string error_text(const Status& status) {
  return status.ok() ? std::string("ok") : status.error().text();
}

TEST(ProgramEntryCheckTest, EachRuleAndItsText) {
  struct Case {
    std::string label;
    std::function<void(ProxyProgram&)> change;
    std::string text;  // "ok" when accepted
  };
  const std::string name_rule = "程序名称不能为空，且不能超过 128 字";
  const std::string path_rule = "程序路径无效";
  const std::string argument_rule = "启动参数最多 64 项、总长 8192 字节，不能包含换行或空字符";
  const std::string chromium_rule =
      "Chromium 模式会管理代理参数，请移除自定义参数中的代理或 QUIC 开关";
  const std::string relative_rule = "包内工作目录应为相对目录，且仅用于已关联应用";
  const std::vector<Case> cases = {
      {"128 Chinese characters", [](auto& p) { p.name = repeated("字", 128); }, "ok"},
      {"129 Chinese characters", [](auto& p) { p.name = repeated("字", 129); }, name_rule},
      {"spaces only", [](auto& p) { p.name = " \u3000 "; }, name_rule},
      {"tab inside", [](auto& p) { p.name = "a\tb"; }, "ok"},
      {"line feed inside", [](auto& p) { p.name = "a\nb"; }, name_rule},
      {"relative path", [](auto& p) { p.executable = "tools/run"; }, path_rule},
      {"network path", [](auto& p) { p.executable = "//server/share/run"; }, path_rule},
      {"drive path with exe", [](auto& p) { p.executable = "C:\\Tools\\run.EXE"; }, "ok"},
      {"drive path without exe", [](auto& p) { p.executable = "C:\\Tools\\run.bat"; }, path_rule},
      {"extended drive path", [](auto& p) { p.executable = "\\\\?\\C:\\a.exe"; }, "ok"},
      {"bound to an invalid binding",
       [](auto& p) {
         p.binding = app_binding::AppBinding{app_binding::WindowsBinding{"Ab_0123456789abc", "A"}};
       },
       "应用身份无效，请重新选择已安装应用"},
      {"bound entry's executable is not looked at",
       [](auto& p) {
         // An empty path would break the path rule in an unbound entry. With a binding the
         // application supplies the executable, so the field is ignored.
         p.binding = macos_binding();
         p.executable = "";
       },
       "ok"},
      {"package folder with a Windows binding",
       [](auto& p) {
         p.binding = windows_binding();
         p.working_directory_relative = ".";
       },
       "ok"},
      {"package folder without a binding", [](auto& p) { p.working_directory_relative = "bin"; },
       relative_rule},
      {"package folder beside a working directory",
       [](auto& p) {
         // The binding permits a package folder; the absolute working directory beside it is what
         // gets the entry refused, as the two exclude each other.
         p.binding = windows_binding();
         p.working_directory_relative = "bin";
         p.working_directory = "/tmp";
       },
       relative_rule},
      {"64 arguments of 128 bytes", [](auto& p) { p.arguments.assign(64, std::string(128, 'a')); },
       "ok"},
      {"65 arguments", [](auto& p) { p.arguments.assign(65, "a"); }, argument_rule},
      {"8193 bytes of arguments",
       [](auto& p) {
         // 64 arguments of 128 bytes make exactly 8192. One more byte gives 8193 while the count
         // stays at 64, so only the length rule can refuse it.
         p.arguments.assign(64, std::string(128, 'a'));
         p.arguments.back() += "a";
       },
       argument_rule},
      {"argument with a NUL", [](auto& p) { p.arguments = {std::string("a\0b", 3)}; },
       argument_rule},
      {"relative working directory", [](auto& p) { p.working_directory = "work"; }, "工作目录无效"},
      {"Chromium proxy switch in any case",
       [](auto& p) {
         // Neither the leading space nor the capitals hide the switch, and the value after the
         // equals sign does not matter.
         p.mode = ProgramProxyMode::Chromium;
         p.arguments = {" --Proxy-Server=x"};
       },
       chromium_rule},
      {"Chromium QUIC switch",
       [](auto& p) {
         // proxy_arguments adds this switch itself in Chromium mode, so the user's own copy is
         // refused.
         p.mode = ProgramProxyMode::Chromium;
         p.arguments = {"--disable-quic"};
       },
       chromium_rule},
      {"Chromium --proxy alone",
       [](auto& p) {
         // Although --proxy is the beginning of --proxy-server, it is a different switch and stays
         // allowed.
         p.mode = ProgramProxyMode::Chromium;
         p.arguments = {"--proxy"};
       },
       "ok"},
      {"environment mode keeps proxy switches", [](auto& p) { p.arguments = {"--proxy-server=x"}; },
       "ok"},
  };
  for (const Case& one : cases) {
    // A fresh program per case keeps one case's change from reaching the next.
    ProxyProgram program = plain();
    one.change(program);
    EXPECT_EQ(error_text(validate_fields(program)), one.text) << one.label;
  }
}

class ProgramDocumentTest : public ::testing::Test {
 protected:
  ProgramDocumentTest() {
    fs::create_directories(root());
    // Built in the constructor body, since the root folder has to be created first; the optional
    // allows that delay.
    store_.emplace(storage::AppStorage::from_root(root()).value());
    tool_ = dir_.path() / "bin" / "tool";
    fs::create_directories(tool_.parent_path());
    write_bytes(tool_, "#!/bin/sh\n");
    // Without the execute bit, tool_ would be refused as input and its row would not be Ready.
    fs::permissions(tool_, fs::perms::owner_all);
  }

  fs::path root() const { return dir_.path() / "store"; }
  fs::path document() const { return root() / "proxy-programs.json"; }
  const storage::AppStorage& store() const { return *store_; }
  // Put together anew for each call, so a resolver assigned halfway through a test is used from
  // the next call on.
  Services services() {
    return Services{manager_, [] { return false; }, resolve_, display_};
  }

  // Leaves the id unset, which asks for a new entry. A test that sets the id asks to replace the
  // entry that has it.
  ProgramInput input(std::string executable) const {
    ProgramInput in;
    in.name = "工具";
    in.executable = std::move(executable);
    return in;
  }

  // A document of `count` plain programs at `tool_`.
  std::string document_text(std::uint32_t version, std::uint64_t revision, std::size_t count) {
    // The ids are random, so two calls with equal arguments give different texts. A test that
    // compares bytes later must keep the string it wrote.
    nlohmann::ordered_json programs = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < count; ++i) {
      programs.push_back({{"id", base::Uuid::v4().to_string()},
                          {"name", "p" + std::to_string(i)},
                          {"executable", tool_.string()},
                          {"arguments", nlohmann::ordered_json::array()},
                          {"mode", "environment"}});
    }
    // Version and count are written unchecked, so tests can also build documents the reader
    // refuses, such as version 4 or 101 entries.
    return nlohmann::ordered_json{
        {"schemaVersion", version}, {"revision", revision}, {"programs", programs}}
        .dump(2);
  }

  // Declared first and therefore destroyed last, so the folder outlives the store opened inside
  // it.
  test::TempDir dir_;
  std::optional<storage::AppStorage> store_;
  ProgramProxyManager manager_;
  // Both resolvers keep their default value except in the test about bindings; the other documents
  // hold no bound entries.
  BindingResolver resolve_;
  DisplayResolver display_;
  fs::path tool_;
};

TEST_F(ProgramDocumentTest, InputConversionChecksTheFileSystem) {
  const fs::path link = dir_.path() / "bin" / "link";
  fs::create_symlink(tool_, link);
  const fs::path desktop_file = dir_.path() / "bin" / "a.desktop";
  write_bytes(desktop_file, "[Desktop Entry]\n");
  // With the execute bit set, the refusal below is due to the kind of file and not to its
  // permissions.
  fs::permissions(desktop_file, fs::perms::owner_all);
  const fs::path plain_file = dir_.path() / "bin" / "data";
  write_bytes(plain_file, "x");

  struct Case {
    std::string label;
    std::function<void(ProgramInput&)> change;
    std::string text;  // empty: accepted
  };
  const std::string not_local = "请选择本机磁盘上的程序，不支持相对路径、网络共享或设备路径";
  const std::string not_executable =
      "请选择本机可执行文件；.app 或 .desktop 请通过应用选择入口关联。";
  // Conversion is stricter than validate_fields: C:\Tools\run.exe passes there as a well-formed
  // path, but is refused here because it is not on a local disk of this system.
  const std::vector<Case> cases = {
      {"drive path", [](auto& in) { in.executable = "C:\\Tools\\run.exe"; }, not_local},
      {"desktop file", [&](auto& in) { in.executable = desktop_file.string(); }, not_executable},
      {"no execute bit", [&](auto& in) { in.executable = plain_file.string(); }, not_executable},
      {"missing file", [&](auto& in) { in.executable = (dir_.path() / "gone").string(); },
       not_executable},
      {"drive working directory", [](auto& in) { in.working_directory = "C:\\work"; },
       "工作目录必须位于本机磁盘，不支持网络共享或相对路径"},
      {"missing working directory",
       [&](auto& in) { in.working_directory = (dir_.path() / "nowhere").string(); },
       "工作目录必须是存在的绝对路径"},
      {"macOS binding with a working directory",
       [&](auto& in) {
         // The folder exists and the binding alone is accepted further down, so it is the
         // combination that is refused.
         in.binding = macos_binding();
         in.working_directory = dir_.path().string();
       },
       "macOS 应用使用系统原生工作目录；请清空自定义工作目录后保存，原配置尚未改变。"},
      {"Windows binding", [](auto& in) { in.binding = windows_binding(); },
       "请选择当前平台的应用。"},
  };
  for (const Case& one : cases) {
    // Starts from an input that is valid until the case changes it.
    ProgramInput in = input(tool_.string());
    one.change(in);
    auto converted = normalize_input(in);
    ASSERT_FALSE(converted.ok()) << one.label;
    EXPECT_EQ(converted.error().code(), "INVALID_INPUT") << one.label;
    EXPECT_EQ(converted.error().text(), one.text) << one.label;
  }

  // The blanks around the path are trimmed and the link is followed, so the entry stores the real
  // file. Comparing with canonical also covers a temporary folder that itself lies behind a link.
  // A working directory of blanks becomes none.
  ProgramInput through_link = input("  " + link.string() + " ");
  through_link.working_directory = "   ";
  auto saved = normalize_input(through_link);
  ASSERT_TRUE(saved.ok()) << saved.error().display();
  EXPECT_EQ(saved.value().executable, fs::canonical(tool_).string());
  EXPECT_FALSE(saved.value().working_directory.has_value());
  EXPECT_NE(saved.value().id, base::Uuid::nil());

  ProgramInput bound = input("/bin/ls");
  bound.binding = macos_binding();
  auto bound_entry = normalize_input(bound);
  ASSERT_TRUE(bound_entry.ok()) << bound_entry.error().display();
  // The path typed beside a binding is dropped, not stored: "/bin/ls" becomes an empty executable.
  EXPECT_EQ(bound_entry.value().executable, "");
}

TEST_F(ProgramDocumentTest, OnlyAMissingFileReadsAsTheEmptyDocument) {
  // Reading a missing file yields version 3 at revision 0 and creates nothing on disk.
  auto empty = programs(store());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().schema_version, 3U);
  EXPECT_EQ(empty.value().revision, 0U);
  EXPECT_FALSE(fs::exists(document()));

  struct Case {
    std::string label;
    std::function<void()> prepare;
    std::string code;
    std::string text;  // empty: any text
  };
  const std::string shape = "程序代理清单版本或条目数量无效";
  // Content that cannot be read as a document gives IO_ERROR; one that parses but breaks a rule on
  // version, count or ids gives INVALID_INPUT. The size case writes 4194305 bytes, one over the
  // limit.
  const std::vector<Case> cases = {
      {"a folder in its place", [&] { fs::create_directories(document()); }, "IO_ERROR", ""},
      {"over 4 MiB", [&] { write_bytes(document(), std::string(4 * 1024 * 1024 + 1, ' ')); },
       "IO_ERROR", "程序代理清单超过大小限制"},
      {"cut off", [&] { write_bytes(document(), R"({"schemaVersion":3,)"); }, "IO_ERROR", ""},
      {"unknown top-level key",
       [&] { write_bytes(document(), R"({"schemaVersion":3,"revision":0,"programs":[],"x":1})"); },
       "IO_ERROR", ""},
      {"unknown entry key",
       [&] {
         // An unknown key stops the read. Were it skipped, the next save would write the entry
         // without it.
         auto text = nlohmann::json::parse(document_text(3, 0, 1));
         text["programs"][0]["extra"] = true;
         write_bytes(document(), text.dump());
       },
       "IO_ERROR", ""},
      {"schema version 4", [&] { write_bytes(document(), document_text(4, 0, 0)); },
       "INVALID_INPUT", shape},
      {"schema version 0", [&] { write_bytes(document(), document_text(0, 0, 0)); },
       "INVALID_INPUT", shape},
      {"101 entries", [&] { write_bytes(document(), document_text(3, 0, 101)); }, "INVALID_INPUT",
       shape},
      {"two equal ids",
       [&] {
         auto text = nlohmann::json::parse(document_text(3, 0, 2));
         text["programs"][1]["id"] = text["programs"][0]["id"];
         write_bytes(document(), text.dump());
       },
       "INVALID_INPUT", "程序清单包含重复 ID"},
  };
  for (const Case& one : cases) {
    // Also clears the folder that the first case leaves in place of the file.
    fs::remove_all(document());
    one.prepare();
    // A folder has no bytes to compare, so the later check is limited to regular files.
    const std::string before = fs::is_regular_file(document()) ? read_bytes(document()) : "";
    auto read = programs(store());
    ASSERT_FALSE(read.ok()) << one.label;
    EXPECT_EQ(read.error().code(), one.code) << one.label;
    if (!one.text.empty()) {
      EXPECT_EQ(read.error().text(), one.text) << one.label;
    }
    // A save after a failed read never replaces what the user has.
    auto listed = list_proxy_programs(store(), services(), false);
    EXPECT_FALSE(listed.ok()) << one.label;
    // Revision 0 matches the documents here that parse, so the refusal comes from the failed read
    // and not from a stale number.
    auto saved = save_proxy_program(store(), services(), input(tool_.string()), 0);
    EXPECT_FALSE(saved.ok()) << one.label;
    if (fs::is_regular_file(document())) {
      EXPECT_EQ(read_bytes(document()), before) << one.label;
    }
  }
}

TEST_F(ProgramDocumentTest, SaveListAndDeleteKeepTheRevision) {
  auto listed = list_proxy_programs(store(), services(), false);
  ASSERT_TRUE(listed.ok()) << listed.error().display();
  EXPECT_EQ(listed.value().revision, 0U);
  EXPECT_TRUE(listed.value().programs.empty());
  EXPECT_EQ(listed.value().proxy_endpoint, "http://127.0.0.1:7890");
  EXPECT_FALSE(fs::exists(document()));

  // Based on revision 0, as just listed; this first save creates the file with revision 1.
  auto saved = save_proxy_program(store(), services(), input(tool_.string()), 0);
  ASSERT_TRUE(saved.ok()) << saved.error().display();
  EXPECT_EQ(saved.value().revision, 1U);
  const std::string text = read_bytes(document());
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 3,\n  \"revision\": 1,")) << text;
  // Exactly 0600: the owner may read and write, and nobody else has access.
  EXPECT_EQ((fs::status(document()).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  // Refers into saved, which must stay untouched until the id is copied below.
  const ProgramEntry& row = saved.value().programs.at(0);
  EXPECT_EQ(row.resolution.availability, app_binding::AppAvailability::Ready);
  EXPECT_TRUE(row.available);
  // Missing values are expected as written nulls. One search looks for the pair of nulls, the
  // other for the first binding key, and both should land on the same place.
  EXPECT_EQ(record::write_compact(row).find(R"(,"binding":null,"workingDirectoryRelative":null,)"),
            record::write_compact(row).find(",\"binding\""));

  // The same call again, still based on revision 0 while the document is at 1, so another save has
  // come in between.
  auto stale = save_proxy_program(store(), services(), input(tool_.string()), 0);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().code(), "STATE_CONFLICT");
  EXPECT_EQ(stale.error().text(), kRevisionMovedText);

  // Here the revision is right, which leaves the unknown id as the reason. An unknown id is not
  // turned into a new entry.
  ProgramInput gone = input(tool_.string());
  gone.id = base::Uuid::v4();
  auto replaced_missing = save_proxy_program(store(), services(), gone, 1);
  ASSERT_FALSE(replaced_missing.ok());
  EXPECT_EQ(replaced_missing.error().code(), "NOT_FOUND");
  EXPECT_EQ(replaced_missing.error().text(), "程序条目已被删除");

  // The refused saves did not raise the revision, so 1 is still current.
  auto no_such = delete_proxy_program(store(), services(), base::Uuid::v4(), 1);
  ASSERT_FALSE(no_such.ok());
  EXPECT_EQ(no_such.error().code(), "NOT_FOUND");
  EXPECT_EQ(no_such.error().text(), "程序条目不存在");

  // Deleting forgets the tracked program and leaves it alone.
  const base::Uuid id = row.id;
  {
    // The table is guarded by this mutex. The block releases it before the services work with the
    // same manager.
    const std::lock_guard lock(manager_.table_mutex());
    manager_.table()[id] = RunningProgram{};
  }
  auto pending = list_proxy_programs(store(), services(), false);
  ASSERT_TRUE(pending.ok());
  // A tracked program without a pid shows as a pending launch, not as running.
  EXPECT_FALSE(pending.value().programs.at(0).running_pid.has_value());
  EXPECT_TRUE(pending.value().programs.at(0).launch_pending);
  auto deleted = delete_proxy_program(store(), services(), id, 1);
  ASSERT_TRUE(deleted.ok()) << deleted.error().display();
  EXPECT_EQ(deleted.value().revision, 2U);
  EXPECT_TRUE(deleted.value().programs.empty());
  EXPECT_TRUE(manager_.table().empty());
}

TEST_F(ProgramDocumentTest, AnOldVersionIsRewrittenOnceAndItsFirstCopyKept) {
  // The rewrite counts as a change of its own: revision 7 under version 2 becomes 8 under version
  // 3.
  const std::string old_text = document_text(2, 7, 1);
  write_bytes(document(), old_text);
  auto listed = list_proxy_programs(store(), services(), false);
  ASSERT_TRUE(listed.ok()) << listed.error().display();
  EXPECT_EQ(listed.value().revision, 8U);
  // The backup holds the old bytes unchanged and carries the old version in its name.
  EXPECT_EQ(read_bytes(root() / "proxy-programs.v2.backup.json"), old_text);
  const std::string rewritten = read_bytes(document());
  EXPECT_NE(rewritten.find("\"schemaVersion\": 3"), std::string::npos);

  // The file is at version 3 now, so a second listing neither rewrites it nor raises the revision.
  auto again = list_proxy_programs(store(), services(), false);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().revision, 8U);
  EXPECT_EQ(read_bytes(document()), rewritten);
  std::size_t files = 0;
  // Counts the document and its backup. A temporary file left behind under the same prefix would
  // make it three.
  for (const auto& entry : fs::directory_iterator(root())) {
    files += entry.path().filename().string().starts_with("proxy-programs") ? 1 : 0;
  }
  EXPECT_EQ(files, 2U);
}

TEST_F(ProgramDocumentTest, TheHundredthEntryAndTheLastRevisionAreLimits) {
  // The list is full with 100 entries, so adding one would make 101, which the reader itself would
  // refuse.
  write_bytes(document(), document_text(3, 5, 100));
  auto full = save_proxy_program(store(), services(), input(tool_.string()), 5);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().text(), kDocumentShapeText);
  ProgramInput replace = input(tool_.string());
  // Replacing keeps the count at 100 and the entry's position at 50. The refused save left the
  // revision at 5.
  replace.id = programs(store()).value().programs.at(50).id;
  auto replaced = save_proxy_program(store(), services(), replace, 5);
  ASSERT_TRUE(replaced.ok()) << replaced.error().display();
  EXPECT_EQ(replaced.value().programs.size(), 100U);
  EXPECT_EQ(replaced.value().programs.at(50).name, "工具");

  // One more step would pass the largest revision, so both a save and a delete are refused, and
  // the text is kept to show that the file did not change.
  const std::string last = document_text(3, kMaxRevision, 1);
  write_bytes(document(), last);
  const base::Uuid id = programs(store()).value().programs.at(0).id;
  auto saved = save_proxy_program(store(), services(), input(tool_.string()), kMaxRevision);
  auto deleted = delete_proxy_program(store(), services(), id, kMaxRevision);
  for (const auto* refused : {&saved, &deleted}) {
    ASSERT_FALSE(refused->ok());
    EXPECT_EQ(refused->error().text(), kRevisionOverflowText);
  }
  EXPECT_EQ(read_bytes(document()), last);
}

TEST_F(ProgramDocumentTest, RowsTellAMissingFileFromAMovedPackage) {
  const fs::path gone = dir_.path() / "gone";
  // Neither this file nor gone exists. The folder names in the path are what turn the answer from
  // MissingFile into NeedsRelink.
  const fs::path package = dir_.path() / "Program Files" / "WindowsApps" / "app" / "run";
  // This json type sorts keys when dumped, so the test also relies on the reader accepting keys in
  // another order.
  auto text = nlohmann::json::parse(document_text(3, 0, 3));
  text["programs"][0]["executable"] = gone.string();
  text["programs"][1]["executable"] = package.string();
  write_bytes(document(), text.dump());
  auto listed = list_proxy_programs(store(), services(), true);
  ASSERT_TRUE(listed.ok()) << listed.error().display();
  const auto& rows = listed.value().programs;
  EXPECT_EQ(rows[0].resolution.availability, app_binding::AppAvailability::MissingFile);
  EXPECT_EQ(rows[0].resolution.detail, "程序文件不存在或暂不可执行，请检查位置和文件权限。");
  EXPECT_FALSE(rows[0].available);
  EXPECT_EQ(rows[1].resolution.availability, app_binding::AppAvailability::NeedsRelink);
  EXPECT_EQ(rows[2].resolution.availability, app_binding::AppAvailability::Ready);
  EXPECT_EQ(rows[2].resolution.detail, "普通文件关联；移动文件后需重新选择。");
}

TEST_F(ProgramDocumentTest, ABindingIsResolvedOnlyWhenItChanges) {
  int resolved = 0;
  // Answers that the application is not installed, so a save that asks it fails, and the counter
  // tells whether it was asked.
  resolve_ = [&](const app_binding::AppBinding&) -> Result<ApplicationResolution> {
    ++resolved;
    return ApplicationResolution{app_binding::AppAvailability::NotInstalled, "找不到应用", {}};
  };
  ProgramInput bound = input("");
  bound.binding = macos_binding();
  auto refused = save_proxy_program(store(), services(), bound, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), "INVALID_INPUT");
  EXPECT_EQ(refused.error().text(), "找不到应用");
  EXPECT_EQ(resolved, 1);
  // The refusal comes before anything is written.
  EXPECT_FALSE(fs::exists(document()));

  // The same binding already saved under this id is not resolved again.
  ProxyProgram saved = plain("");
  saved.binding = macos_binding();
  ProgramDocument document;
  document.programs.push_back(saved);
  // The local variable hides the method of the same name, hence this->.
  write_bytes(this->document(), record::write_pretty(document));
  bound.id = saved.id;
  bound.name = "改名";
  // Rows get their details from this second resolver. resolve_ still answers NotInstalled, so the
  // rename can succeed only if the save leaves it alone.
  display_ = [](const app_binding::AppBinding& binding, bool) -> Result<ApplicationResolution> {
    app_binding::InstalledApplication found;
    found.binding = binding;
    found.executable = "/Applications/Tool.app/Contents/MacOS/tool";
    return ApplicationResolution{app_binding::AppAvailability::Ready, "已找到", found};
  };
  auto renamed = save_proxy_program(store(), services(), bound, 0);
  ASSERT_TRUE(renamed.ok()) << renamed.error().display();
  EXPECT_EQ(resolved, 1);
  // The row shows the application's executable; the saved entry keeps its empty one.
  EXPECT_EQ(renamed.value().programs.at(0).executable,
            "/Applications/Tool.app/Contents/MacOS/tool");
  EXPECT_TRUE(renamed.value().programs.at(0).available);
  EXPECT_EQ(programs(store()).value().programs.at(0).name, "改名");
  EXPECT_EQ(programs(store()).value().programs.at(0).executable, "");

  // A different binding is resolved again.
  bound.binding = app_binding::AppBinding{app_binding::DesktopBinding{
      app_binding::MacosBinding{"macos", "com.example.other", "/Applications/Other.app", {}}}};
  // The rename raised the revision to 1. The new bundle differs from the saved one, so resolve_ is
  // asked a second time and its answer refuses the save.
  auto changed = save_proxy_program(store(), services(), bound, 1);
  EXPECT_FALSE(changed.ok());
  EXPECT_EQ(resolved, 2);
}

TEST(ProgramLaunchTest, TheProxyReachesTheProgramThroughTwelveVariables) {
  const std::string url = "http://127.0.0.1:17890";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"HTTP_PROXY", url},
      {"HTTPS_PROXY", url},
      {"ALL_PROXY", url},
      {"WS_PROXY", url},
      {"WSS_PROXY", url},
      {"http_proxy", url},
      {"https_proxy", url},
      {"all_proxy", url},
      {"ws_proxy", url},
      {"wss_proxy", url},
      {"NO_PROXY", "localhost,127.0.0.1,::1"},
      {"no_proxy", "localhost,127.0.0.1,::1"}};
  // The comparison covers order as well. Each name comes in upper and lower case, since programs
  // differ in which one they read, and loopback hosts bypass the proxy.
  EXPECT_EQ(proxy_environment(17890), expected);

  ProxyProgram program = plain();
  program.arguments = {"--new-window", "a b"};
  // In environment mode the arguments pass through unchanged; the proxy arrives through the
  // variables alone.
  EXPECT_EQ(proxy_arguments(program, 17890), program.arguments);
  program.mode = ProgramProxyMode::Chromium;
  // Chromium mode puts its two switches in front of the user's arguments, which keep their order,
  // and "a b" stays one argument.
  EXPECT_EQ(proxy_arguments(program, 17890),
            (std::vector<std::string>{"--proxy-server=http://127.0.0.1:17890", "--disable-quic",
                                      "--new-window", "a b"}));
}

TEST(ProgramLaunchTest, ARunningExecutableIsFoundByItsExactPath) {
  test::TempDir dir;
  // A private copy gives the process a path of its own, so another sleep running on the machine
  // cannot match.
  const fs::path copy = dir.path() / "sleeper";
  fs::copy_file("/bin/sleep", copy);
  fs::permissions(copy, fs::perms::owner_all);
  EXPECT_FALSE(running_program(copy).has_value());
  base::process::Command command;
  command.program = copy;
  // Thirty seconds keep the child alive while the lookups below run.
  command.args = {"30"};
  auto child = base::process::spawn(std::move(command));
  ASSERT_TRUE(child.ok());
  const auto found = running_program(copy);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, static_cast<std::uint32_t>(child.value().pid()));
  EXPECT_FALSE(running_program(copy.string() + "x").has_value());
  // This path leads to the same file, but it is compared as written: the extra "." is enough to
  // miss.
  EXPECT_FALSE(running_program(dir.path() / "." / "sleeper").has_value());
}

}  // namespace
}  // namespace quorvine::program_proxy
