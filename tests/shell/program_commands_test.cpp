#include "shell/program_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "platform/open_panel.hpp"
#include "platform/platform_root.hpp"
#include "programs/capabilities.hpp"
#include "store/app_log.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::shell {
namespace {

namespace fs = std::filesystem;

// A document an earlier build wrote: schema version 1, one plain program.
constexpr std::string_view kVersionOneDocument = R"({
  "schemaVersion": 1,
  "revision": 4,
  "programs": [
    {
      "id": "6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f",
      "name": "浏览器",
      "executable": "/usr/bin/env",
      "arguments": ["--flag"],
      "mode": "chromium"
    }
  ]
}
)";

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class ProgramCommandsTest : public ::testing::Test {
 protected:
  ProgramCommandsTest() : main_thread_([this] { main_.run(); }) {
    fs::create_directories(store_root());
    wire_program_commands(table_, {.manager = manager_,
                                   .open_store = [this]() -> Result<storage::AppStorage> {
                                     ++store_opened_;
                                     return storage::AppStorage::from_root(store_root());
                                   },
                                   .core_running = [] { return true; },
                                   .guard = guard_,
                                   .main = main_});
  }
  ~ProgramCommandsTest() override {
    main_.quit();
    main_thread_.join();
  }

  fs::path store_root() const { return home_.path() / "store"; }
  fs::path document() const { return store_root() / "proxy-programs.json"; }

  test::TempDir home_;
  MainLoop main_;
  lifecycle::Lifecycle lifecycle_;
  CommandTable table_{main_, lifecycle_};
  program_proxy::ProgramProxyManager manager_;
  user_rules::ConfigurationMutationGuard guard_;
  std::atomic<int> store_opened_{0};
  std::thread main_thread_;
};

const std::vector<std::pair<std::string_view, std::string>>& well_formed_calls() {
  static const std::vector<std::pair<std::string_view, std::string>> calls = {
      {"list_installed_proxy_applications", R"({"refresh":true})"},
      {"inspect_proxy_application", R"({"path":"/Applications/Nowhere.app"})"},
      {"choose_proxy_program", "{}"},
      {"launch_proxy_program",
       R"({"programId":"6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f","expectedRevision":4})"},
      {"delete_proxy_program",
       R"({"programId":"6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f","expectedRevision":4})"},
      {"save_proxy_program",
       R"({"input":{"name":"工具","executable":"/usr/bin/env","arguments":[],"mode":"environment"},"expectedRevision":4})"},
      {"list_proxy_programs", R"({"refresh":true})"},
      {"list_proxy_programs", "{}"},
  };
  return calls;
}

TEST_F(ProgramCommandsTest, EveryCommandIsRefusedAndTheSavedListStaysByteForByte) {
  app_log::ScopedJournalForTest journal((home_.path() / "app-log-v1.json").string(), 3,
                                        base::Clock::system());
  std::atomic<int> panels{0};
  platform::open_panel::install_presenter([&](const platform::open_panel::OpenPanel&) {
    ++panels;
    return platform::open_panel::Outcome{};
  });
  std::ofstream(document(), std::ios::binary) << kVersionOneDocument;

  for (const auto& [name, args] : well_formed_calls()) {
    const Reply reply = table_.dispatch(name, args);
    ASSERT_EQ(reply.kind, Reply::Kind::Failed) << name << ": " << reply.body;
    const auto dto = nlohmann::json::parse(reply.body);
    EXPECT_EQ(dto.at("code"), "STATE_CONFLICT") << name;
    EXPECT_EQ(dto.at("stage"), "state") << name;
    EXPECT_EQ(dto.at("retryable"), false) << name;
    EXPECT_EQ(dto.at("message"), "状态冲突: 程序代理暂时停用；已保存的应用条目保持不变") << name;
    EXPECT_TRUE(dto.at("userMessage").is_object()) << name;
  }

  EXPECT_EQ(read_bytes(document()), kVersionOneDocument);
  EXPECT_FALSE(fs::exists(store_root() / "proxy-programs.v1.backup.json"));
  EXPECT_EQ(std::distance(fs::directory_iterator(store_root()), fs::directory_iterator()), 1);
  EXPECT_EQ(store_opened_.load(), 0);
  EXPECT_TRUE(journal.entries().empty());
  EXPECT_EQ(panels.load(), 0);
  platform::open_panel::install_presenter({});
}

// The refusal comes before the document is looked at, so its state makes no difference.
TEST_F(ProgramCommandsTest, TheRefusalDoesNotDependOnTheDocument) {
  const auto missing = [](const fs::path&) {};
  const auto oversized = [](const fs::path& path) {
    std::ofstream(path, std::ios::binary) << std::string(5 * 1024 * 1024, ' ');
  };
  const auto folder = [](const fs::path& path) { fs::create_directories(path / "inside"); };
  const auto broken = [](const fs::path& path) { std::ofstream(path) << "{\"schemaVersion\":"; };
  for (const auto& prepare : {+missing, +oversized, +folder, +broken}) {
    fs::remove_all(document());
    prepare(document());
    const Reply reply = table_.dispatch("list_proxy_programs", R"({"refresh":true})");
    ASSERT_EQ(reply.kind, Reply::Kind::Failed);
    EXPECT_EQ(nlohmann::json::parse(reply.body).at("message"),
              "状态冲突: 程序代理暂时停用；已保存的应用条目保持不变");
  }
  EXPECT_EQ(store_opened_.load(), 0);
}

TEST_F(ProgramCommandsTest, MalformedArgumentsAreTheShellsErrorNotTheRefusal) {
  struct Case {
    std::string_view name;
    std::string args;
    std::string names_key;
  };
  const std::vector<Case> cases = {
      {"delete_proxy_program", R"({"expectedRevision":1})", "programId"},
      {"launch_proxy_program", R"({"programId":"not-a-uuid","expectedRevision":1})", "programId"},
      {"list_proxy_programs", R"({"refresh":"yes"})", "refresh"},
      {"inspect_proxy_application", "{}", "path"},
      {"save_proxy_program",
       R"({"input":{"name":"a","executable":"/bin/a","arguments":[],"mode":"environment","extra":1},"expectedRevision":0})",
       "input"},
      {"save_proxy_program",
       R"({"input":{"name":"a","executable":"/bin/a","arguments":[],"mode":"Environment"},"expectedRevision":0})",
       "input"},
      {"save_proxy_program",
       R"({"input":{"name":"a","executable":"/bin/a","arguments":[],"mode":"environment"},"expectedRevision":-1})",
       "expectedRevision"},
  };
  for (const Case& one : cases) {
    const Reply reply = table_.dispatch(one.name, one.args);
    ASSERT_EQ(reply.kind, Reply::Kind::BadArguments) << one.name << " " << one.args;
    const std::string text = nlohmann::json::parse(reply.body).get<std::string>();
    EXPECT_NE(text.find(std::string(one.name)), std::string::npos) << text;
    EXPECT_NE(text.find("`" + one.names_key + "`"), std::string::npos) << text;
  }
}

// With the gate opened, the same commands reach their work: the catalog, an inspection, the open
// panel and the program list.
TEST_F(ProgramCommandsTest, BehindAnOpenedGateTheCommandsDoTheirWork) {
  const capabilities::ProgramProxyOpenForTest opened;
  const fs::path root = home_.platform_root("root");
  const test::ScopedEnvironment root_env(std::string(platform::kPlatformRootVariable),
                                         root.string());
  const test::ScopedEnvironment home_env("HOME", (home_.path() / "user").string());
  const fs::path bundle = root / "Applications" / "Tool.app";
  fs::create_directories(bundle / "Contents" / "MacOS");
  std::ofstream(bundle / "Contents" / "Info.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>com.example.tool</string>"
         "<key>CFBundleExecutable</key><string>Tool</string>"
         "<key>CFBundleName</key><string>工具</string></dict></plist>";
  fs::copy_file("/bin/true", bundle / "Contents" / "MacOS" / "Tool");

  const auto json_of = [](const Reply& reply) { return nlohmann::json::parse(reply.body); };
  const Reply first = table_.dispatch("list_installed_proxy_applications", "{}");
  ASSERT_EQ(first.kind, Reply::Kind::Ok) << first.body;
  EXPECT_EQ(json_of(first).at("refreshing"), true);
  EXPECT_TRUE(json_of(first).at("applications").empty());
  EXPECT_TRUE(json_of(first).at("checkedAt").is_null());
  nlohmann::json listed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    listed = json_of(table_.dispatch("list_installed_proxy_applications", "{}"));
  } while (listed.at("refreshing") == true && std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(listed.at("applications").size(), 1U) << listed.dump();
  EXPECT_EQ(listed.at("applications")[0].at("name"), "工具");
  EXPECT_TRUE(listed.at("checkedAt").is_number_integer());

  const Reply relative =
      table_.dispatch("inspect_proxy_application", R"({"path":"Applications/Tool.app"})");
  ASSERT_EQ(relative.kind, Reply::Kind::Failed);
  EXPECT_EQ(json_of(relative).at("code"), "INVALID_INPUT");
  EXPECT_EQ(json_of(relative).at("message"), "输入错误: 应用路径格式不正确");
  const Reply inspected = table_.dispatch("inspect_proxy_application",
                                          nlohmann::json{{"path", bundle.string()}}.dump());
  ASSERT_EQ(inspected.kind, Reply::Kind::Ok) << inspected.body;
  const auto application = json_of(inspected);
  EXPECT_EQ(application.at("binding").at("kind"), "macos");
  EXPECT_EQ(application.at("binding").at("bundleId"), "com.example.tool");
  EXPECT_TRUE(application.at("binding").at("requirement").is_null());
  EXPECT_EQ(application.at("packageFullName"), "");
  EXPECT_EQ(application.at("availability"), "ready");

  long response = platform::open_panel::kOkResponse;
  platform::open_panel::install_presenter([&](const platform::open_panel::OpenPanel&) {
    return platform::open_panel::Outcome{response, bundle, true};
  });
  const Reply chosen = table_.dispatch("choose_proxy_program", "{}");
  ASSERT_EQ(chosen.kind, Reply::Kind::Ok) << chosen.body;
  EXPECT_EQ(json_of(chosen), bundle.string());
  response = platform::open_panel::kCancelResponse;
  const Reply cancelled = table_.dispatch("choose_proxy_program", "{}");
  ASSERT_EQ(cancelled.kind, Reply::Kind::Ok) << cancelled.body;
  EXPECT_TRUE(json_of(cancelled).is_null());
  platform::open_panel::install_presenter({});
  const Reply unshown = table_.dispatch("choose_proxy_program", "{}");
  ASSERT_EQ(unshown.kind, Reply::Kind::Failed) << unshown.body;
  EXPECT_EQ(json_of(unshown).at("code"), "INVALID_INPUT");

  const Reply programs = table_.dispatch("list_proxy_programs", "{}");
  ASSERT_EQ(programs.kind, Reply::Kind::Ok) << programs.body;
  EXPECT_EQ(json_of(programs).at("revision"), 0);
  EXPECT_EQ(json_of(programs).at("platform"), "macos");
  EXPECT_FALSE(fs::exists(document()));
}

}  // namespace
}  // namespace quorvine::shell
