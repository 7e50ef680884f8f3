// Subscription import, inline creation and refresh against a loopback HTTPS provider, real files
// and the stand-in kernel as a real child process.

#include "subscriptions/subscription_commands.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "config_tx/kernel_context.hpp"
#include "store/app_log.hpp"
#include "store/known_secrets.hpp"
#include "store/storage.hpp"
#include "subscriptions/subscription_edit.hpp"
#include "support/scripted_servers.hpp"

namespace quorvine::profile_service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScriptedResponse;

// The marker becomes the domain of the first rule, so live rules or a stored source show which
// text they came from. The rules stand last and the text ends with a line break, so a caller can
// append another "  - ..." line and have it read as one more rule. The text has seven lines, which
// the tests that expect a line number count on.
std::string profile_yaml(std::string_view marker) {
  return "proxies:\n  - {name: node-a, type: direct}\nproxy-groups:\n  - {name: Proxy, type: "
         "select, proxies: [node-a, DIRECT]}\nrules:\n  - DOMAIN," +
         std::string(marker) + ",Proxy\n  - MATCH,DIRECT\n";
}

// The inner quotes belong to the ETag value. An import through the default stores "v1", which
// later tests look for in If-None-Match.
ScriptedResponse body(std::string text, std::string etag = "\"v1\"") {
  ScriptedResponse response;
  response.headers = {{"Content-Type", "text/yaml"}, {"ETag", std::move(etag)}};
  response.body = std::move(text);
  return response;
}

// Sends its first bytes, then holds the rest until the server is released.
ScriptedResponse stalled(std::string text) {
  ScriptedResponse response = body(std::move(text));
  // Eight bytes cover just "proxies:" of a profile_yaml text, so the download has visibly begun
  // but cannot complete before release().
  response.stall_after = 8;
  return response;
}

ScriptedResponse not_modified() {
  ScriptedResponse response;
  response.status = 304;
  return response;
}

// Whether a thread of this process waits on the FIFO at `fifo`: in its open, which waits for a
// writer (only a FIFO's open does), or in a read of a descriptor of it.
bool waits_on_fifo(const fs::path& fifo) {
  // The links under /proc/self/fd show resolved paths, so the FIFO's path is resolved too before
  // the two are compared.
  std::error_code code;
  const fs::path named = fs::weakly_canonical(fifo, code);
  for (const auto& task : fs::directory_iterator("/proc/self/task", code)) {
    std::string wchan;
    std::getline(std::ifstream(task.path() / "wchan"), wchan);
    // The kernel reports the function a sleeping thread waits in. This name carries no path, so
    // the wait of a thread opening a FIFO counts without asking which one it opens.
    if (wchan == "wait_for_partner") {
      return true;
    }
    // "<number> <arguments in hex> ...": read(2), pread64(2) and readv(2) name the descriptor
    // first.
    std::istringstream syscall([&] {
      // The line is taken in one read, so the number and the descriptor parsed below belong to the
      // same moment even if the thread moves on.
      std::string line;
      std::getline(std::ifstream(task.path() / "syscall"), line);
      return line;
    }());
    long number = -1;
    std::string descriptor;
    // A thread that is not blocked shows a word instead of a number, which fails the extraction
    // and skips it. The numbers 0, 17 and 19 are read, pread64 and readv on x86-64.
    if (!(syscall >> number >> descriptor) || (number != 0 && number != 17 && number != 19)) {
      continue;
    }
    // The argument is printed in hex, and base 16 accepts its 0x prefix: "0x1c" becomes 28 and the
    // link read is /proc/self/fd/28.
    const fs::path open = fs::read_symlink(
        "/proc/self/fd/" + std::to_string(std::stol(descriptor, nullptr, 16)), code);
    // The descriptor may have been closed since its line was read; the link then fails to resolve
    // and the thread is passed over.
    if (!code && open == named) {
      return true;
    }
  }
  return false;
}

// Whether the page's record carries `text`: a task's record words its message for the page and
// keeps the error's own text in the details.
bool says(const AppErrorDto& error, std::string_view text) {
  // Either place is enough, so a test can look for an error's own words without knowing whether a
  // task reworded the message.
  return error.message.find(text) != std::string::npos ||
         error.user_message.details.find(text) != std::string::npos;
}

// Joins the kernel fixture to a loopback provider, a task manager and an import guard. A test
// scripts an answer for a path, runs import() or refresh(), and then compares the returned record
// with the store, the live rules and the requests the provider saw. The guard, tasks and store
// last for the whole test, so effects of one command are visible to the next.
class SubscriptionCommandsTest : public test::KernelContextTest {
 protected:
  // Built anew for each command, but over the fixture's own context, tasks and folders, so
  // commands running at the same time on two threads meet in the same state.
  SubscriptionEnvironment environment() {
    subscription_task::FetcherEnvironment fetcher;
    // Asked when the fetcher calls it, not when the environment is built, so a kernel started or
    // stopped in between is seen as it is.
    fetcher.kernel_running = [this] {
      return runtime_.status(&app_).phase == models::RuntimePhase::Running;
    };
    // Opens the same data folder that the test's own helpers read, so whatever the fetcher stores
    // shows up in their checks.
    fetcher.open_store = [this] { return storage::AppStorage::from_root(dir_.path() / "data"); };
    // The provider is set up with the test's throwaway authority, so the fetcher has to be told to
    // trust it for the HTTPS connection to succeed.
    fetcher.trusted_ca_file = ca_.ca_file();
    return SubscriptionEnvironment{
        .context = context_,
        .tasks = tasks_,
        .fetcher = std::move(fetcher),
        .task_listener = {},
        .start_generation = [this](const base::Uuid& id, bool) -> Status {
          // Only notes the profile's id and reports success. Tests then compare generations_ with
          // the status in the answer to see whether a generation was started, and for which
          // profile.
          generations_.push_back(id);
          return {};
        }};
  }

  // The defaults ask for a plain import: not activated, no generation, no task id and a direct
  // connection. Tests change single fields of the result for their case.
  CreateSubscriptionProfileArgs import_args(std::string_view path, bool activate = false,
                                            bool generate = false) {
    return CreateSubscriptionProfileArgs{
        .display_name = "sub",
        .url = server_.url(path),
        .user_agent = "clash.meta",
        .generate_open_ai = generate,
        .activate_after_import = activate,
        .task_id = std::nullopt,
        .download = {.path = subscription_task::DownloadPath::Direct, .proxy_port = std::nullopt}};
  }

  // Every call goes through the one import_guard_, which is what lets a test see a second import
  // refused while another runs.
  base::Result<SubscriptionImportResult, AppErrorDto> import(
      const CreateSubscriptionProfileArgs& args) {
    return create_subscription_profile_command(environment(), import_guard_, args);
  }

  // A stored subscription at `path` serving `text`, through a real import.
  base::Uuid imported(std::string_view path, const std::string& text, bool activate = false) {
    // The answer stays scripted for the path, so a later refresh gets the same text unless the
    // test scripts the path again.
    server_.script(std::string(path), body(text));
    auto done = import(import_args(path, activate));
    // A fatal assertion cannot be used in a function that returns a value, so a failed import is
    // recorded here and a default id handed back.
    EXPECT_TRUE(done) << (done ? "" : done.error().message);
    return done ? done->profile.id : base::Uuid{};
  }

  // Refreshes over a direct connection. The import that made the subscription already counts as
  // one request, so tests that wait for the refresh's own download wait for two.
  base::Result<ProfileOperationResult, AppErrorDto> refresh(
      const base::Uuid& id, std::optional<base::Uuid> task_id = std::nullopt) {
    return refresh_profile(
        environment(),
        RefreshProfileArgs{.profile_id = id,
                           .task_id = task_id,
                           .download = {.path = subscription_task::DownloadPath::Direct,
                                        .proxy_port = std::nullopt}});
  }

  std::size_t requests() const { return server_.requests().size(); }

  // Waits until the provider has seen `count` requests.
  void wait_for_requests(std::size_t count) {
    // A limit of 30 seconds turns a request that never comes into a failure instead of a hang.
    // Polling is enough here, since callers need only know that the request has arrived.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (requests() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    // A fatal assertion leaves only this helper; the calling test goes on after it.
    ASSERT_GE(requests(), count);
  }

  std::vector<models::ProfileRecord> profiles() { return *storage_.list_profiles(); }
  // Counts the folders on disk and not the records listed, so a folder left behind by a failed
  // creation is noticed. Before the first profile there may be no root, which counts as zero
  // because iterating over a missing folder would throw.
  std::size_t profile_folders() {
    const fs::path root = dir_.path() / "data" / "profiles";
    if (!fs::exists(root)) {
      return 0;
    }
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(root), fs::directory_iterator()));
  }
  std::vector<models::ConfigRevision> revisions(const base::Uuid& id) {
    return *storage_.list_revisions(id);
  }
  std::optional<base::Uuid> active_profile() { return storage_.state()->active_profile_id; }
  // Returns the stored text itself, so a test can compare it byte for byte with what the provider
  // served.
  std::string source_of(const base::Uuid& id, const base::Uuid& revision) {
    return *storage_.read_revision_file(id, revision, "source.yaml");
  }

  // Members are built in the order declared and destroyed in reverse: the server takes a pointer
  // to the authority, so `ca_` has to come before it.
  test::ThrowawayCa ca_{dir_.path()};
  test::ScriptedServer server_{&ca_};
  subscription_task::TaskManager tasks_;
  SubscriptionImportGuard import_guard_;
  // Ids passed to start_generation, in the order of the calls. Tests that run several imports
  // clear it between them.
  std::vector<base::Uuid> generations_;
};

// The add form's request as the page sends it: every key reaches its field.
TEST(CreateSubscriptionProfileArgsTest, ThePagesKeysAreRead) {
  // A random id makes the comparison below prove that the value itself was carried over and not a
  // default.
  const base::Uuid task = base::Uuid::v4();
  // The page's spelling differs from the fields': "generateOpenai" has to reach generate_open_ai,
  // and the word "local_proxy" has to become the enumerator LocalProxy.
  const auto args = record::parse<CreateSubscriptionProfileArgs>(
      R"({"displayName":"Home","url":"https://sub.example/s","userAgent":"clash.meta",)"
      R"("generateOpenai":true,"activateAfterImport":true,"taskId":")" +
      task.to_string() + R"(","download":{"path":"local_proxy","proxyPort":7890}})");
  ASSERT_TRUE(args.ok()) << args.error();
  EXPECT_EQ(args->display_name, "Home");
  EXPECT_EQ(args->url, "https://sub.example/s");
  EXPECT_EQ(args->user_agent, "clash.meta");
  EXPECT_TRUE(args->generate_open_ai);
  EXPECT_TRUE(args->activate_after_import);
  EXPECT_EQ(args->task_id, task);
  EXPECT_EQ(args->download.path, subscription_task::DownloadPath::LocalProxy);
  EXPECT_EQ(args->download.proxy_port, 7890);
}

// ---- import ----

TEST_F(SubscriptionCommandsTest, ANewImportStoresTheDownloadAndStartsGenerationWhenAsked) {
  // Generation is asked for but activation is not, so the test also shows that a new profile gets
  // its generation without becoming the active one.
  server_.script("/s", body(profile_yaml("new.example")));
  auto done = import(import_args("/s", false, true));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(done->created && done->updated);
  EXPECT_FALSE(done->activated);
  EXPECT_EQ(done->open_ai_generation, OpenAiGenerationStatus::Started);
  // Exactly one call, for the profile just made; a second start would lengthen the list and fail
  // here.
  EXPECT_EQ(generations_, std::vector<base::Uuid>{done->profile.id});
  EXPECT_FALSE(active_profile());
  const models::ProfileRecord stored = *storage_.load_profile(done->profile.id);
  // A profile's own current revision is separate from the active profile in the state: the import
  // sets the first even though the check above finds the second still empty.
  EXPECT_EQ(stored.active_revision_id, done->revision.id);
  EXPECT_EQ(source_of(stored.id, done->revision.id), profile_yaml("new.example"));
  EXPECT_EQ(std::get<models::RemoteSubscriptionSource>(stored.source).url, server_.url("/s"));
  // The download is the subscription's first successful check.
  EXPECT_TRUE(storage_.subscription_status(stored.id).has_value());
  // The guard must be free once the command has answered, or no later import could be admitted.
  EXPECT_FALSE(import_guard_.busy());
}

TEST_F(SubscriptionCommandsTest, AnAddressTypedWithSpacesIsDownloadedCheckedAndStoredAsGiven) {
  server_.script("/spaced", body(profile_yaml("spaced.example")));
  CreateSubscriptionProfileArgs args = import_args("/spaced");
  // Blanks of two kinds stand at both ends, so trimming on one side or of spaces alone would not
  // be enough.
  args.url = " " + args.url + "\t ";
  auto done = import(args);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(done->created);
  ASSERT_EQ(requests(), 1U);
  EXPECT_EQ(server_.requests().front().path, "/spaced");
  const models::ProfileRecord stored = *storage_.load_profile(done->profile.id);
  // The request went to the clean path, yet the record keeps the address with its blanks: trimming
  // serves the download and does not rewrite what was typed.
  EXPECT_EQ(std::get<models::RemoteSubscriptionSource>(stored.source).url, args.url);
}

TEST_F(SubscriptionCommandsTest, TheSameUrlIsReusedWithoutARequest) {
  struct Case {
    const char* name;
    bool activate;
  };
  // Both rows run in one store, so the second finds the profile of the first still there. That is
  // why the number of profiles expected at the end of a pass is one, then two.
  for (const Case& c : {Case{"kept as it is", false}, Case{"made active", true}}) {
    SCOPED_TRACE(c.name);
    generations_.clear();
    // Each row has a path of its own, so its first import is a real download and only the second
    // one meets a known URL.
    const std::string path = std::string("/reuse-") + (c.activate ? "a" : "b");
    const base::Uuid id = imported(path, profile_yaml("reused.example"));
    const std::size_t seen = requests();
    const models::ProfileRecord before = *storage_.load_profile(id);

    CreateSubscriptionProfileArgs again = import_args(path, c.activate, true);
    // Name and agent differ while the URL is the same, which shows that the URL alone decides
    // whether a profile is reused.
    again.display_name = "another name";
    again.user_agent = "another agent";
    auto done = import(again);
    ASSERT_TRUE(done) << done.error().message;
    // No new request means the answer was built from the stored profile without asking the
    // provider whether it changed.
    EXPECT_EQ(requests(), seen);
    EXPECT_EQ(done->profile.id, id);
    EXPECT_EQ(done->revision.id, *before.active_revision_id);
    EXPECT_FALSE(done->created || done->updated);
    EXPECT_EQ(done->activated, c.activate);
    EXPECT_EQ(active_profile() == id, c.activate);
    // Generation was requested in both rows, but a reused profile starts one only when the import
    // also activates it.
    EXPECT_EQ(done->open_ai_generation,
              c.activate ? OpenAiGenerationStatus::Started : OpenAiGenerationStatus::NotRequested);
    EXPECT_EQ(generations_.size(), c.activate ? 1U : 0U);
    EXPECT_EQ(revisions(id).size(), 1U);
    EXPECT_EQ(profiles().size(), c.activate ? 2U : 1U);
  }
}

TEST_F(SubscriptionCommandsTest, ASecondImportWhileOneRunsIsRefusedAndLeavesNoTask) {
  server_.script("/slow", stalled(profile_yaml("slow.example")));
  auto first = std::async(std::launch::async, [&] { return import(import_args("/slow")); });
  // Once the provider has seen the request, the first import is certainly past the guard. Without
  // this wait the second call might get there first and be the one admitted.
  wait_for_requests(1);

  const base::Uuid second_id = base::Uuid::v4();
  // Uses another address, so the refusal cannot come from the URL being known or in use: one
  // running import blocks every other.
  CreateSubscriptionProfileArgs second = import_args("/other");
  second.task_id = second_id;
  auto refused = import(second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "STATE_CONFLICT");
  EXPECT_TRUE(says(refused.error(), kImportRunning)) << refused.error().user_message.details;
  // The id was given but never registered, so the guard is asked before a task is created and the
  // page finds no task left hanging.
  EXPECT_EQ(tasks_.get(second_id), nullptr);

  // The first import waits for the rest of its body, so the server has to be released before get()
  // or the test would not end.
  server_.release();
  auto finished = first.get();
  ASSERT_TRUE(finished) << finished.error().message;
  // Still one request in all, so the refused import never contacted the provider.
  EXPECT_EQ(requests(), 1U);
  EXPECT_TRUE(import(import_args("/slow")));  // admitted again once the first ended
}

TEST_F(SubscriptionCommandsTest, ATakenTaskIdFailsAndFreesTheGuard) {
  const base::Uuid taken = base::Uuid::v4();
  // The id is taken by a task of another kind and for another profile; being in use is enough to
  // refuse it.
  ASSERT_TRUE(tasks_.start(taken, "refresh", base::Uuid::v4()));
  CreateSubscriptionProfileArgs args = import_args("/s");
  args.task_id = taken;
  auto refused = import(args);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(says(refused.error(), subscription_task::kTaskIdTaken))
      << refused.error().user_message.details;
  // This refusal comes when the task is registered, after the guard was entered, so the guard has
  // to be given back on the way out. The import that follows succeeds only if it was.
  EXPECT_FALSE(import_guard_.busy());
  EXPECT_EQ(requests(), 0U);
  server_.script("/s", body(profile_yaml("s.example")));
  EXPECT_TRUE(import(import_args("/s")));
}

TEST_F(SubscriptionCommandsTest, AFailureAfterTheDownloadLeavesNoProfile) {
  // Gives the failures something to damage: an active profile, running in the kernel, whose
  // folder, state and live rules must be the same after each row.
  const base::Uuid old = imported("/old", profile_yaml("old.example"), true);
  start_kernel();
  const std::string live_before = live_rules();
  struct Case {
    const char* name;
    std::string display_name;
    std::string text;
    const char* code;
  };
  // Both texts are good enough for the check of the download, so each row fails later: the first
  // when the profile is named, the second when the kernel checks the configuration.
  const std::vector<Case> cases = {
      {"blank name", "  \t ", profile_yaml("blank.example"), "INVALID_INPUT"},
      // The rule names a group the profile lacks: the kernel's check refuses it.
      {"kernel refusal", "refused", profile_yaml("x.example") + "  - DOMAIN,y.example,Nowhere\n",
       "CONFIG_ERROR"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/fail-" + std::to_string(index++);
    server_.script(path, body(c.text));
    CreateSubscriptionProfileArgs args = import_args(path, true);
    args.display_name = c.display_name;
    const std::size_t seen = requests();
    auto refused = import(args);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code);
    // One request more proves that the download took place, so the failure is one that has to
    // clean up after it and not an early refusal.
    EXPECT_EQ(requests(), seen + 1);
    // The one folder left is that of the old profile; a second would be a half-made one.
    EXPECT_EQ(profile_folders(), 1U);
    EXPECT_EQ(active_profile(), old);
    EXPECT_EQ(live_rules(), live_before);
    EXPECT_FALSE(import_guard_.busy());
  }
}

TEST_F(SubscriptionCommandsTest, CancellingDuringTheDownloadEndsTheTaskCancelled) {
  server_.script("/slow", stalled(profile_yaml("slow.example")));
  const base::Uuid task_id = base::Uuid::v4();
  CreateSubscriptionProfileArgs args = import_args("/slow");
  args.task_id = task_id;
  auto running = std::async(std::launch::async, [&] { return import(args); });
  // The cancel has to land while the body is held back. Sent earlier it might find no task, and
  // after a finished download it would test another stage.
  wait_for_requests(1);
  ASSERT_NE(tasks_.get(task_id), nullptr);
  EXPECT_TRUE(tasks_.get(task_id)->cancel());
  // get() comes before release(), so the import has to end through the cancel alone while the
  // provider still withholds the rest. Releasing first would let the download complete and hide a
  // cancel that does nothing.
  auto refused = running.get();
  server_.release();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().user_message.title, subscription_task::kCancelledMessage);
  // The task stays readable after its command ended, so the page can still learn that it was
  // cancelled and did not fail.
  EXPECT_EQ(tasks_.get(task_id)->snapshot().phase, subscription_task::Phase::Cancelled);
  EXPECT_EQ(profile_folders(), 0U);
  EXPECT_FALSE(import_guard_.busy());
}

// A text that stops reading as YAML, and the sentence that tells where and why.
struct UnreadableText {
  const char* name;
  std::string text;
  // The whole sentence, line number included, so tests can compare for equality or build the
  // longer messages around it.
  std::string told;
};

// The tab opens the fourth line, where the reader was still inside the plain scalar "a" of the
// line above; hence the reason speaks of scanning a scalar.
UnreadableText with_a_tab() {
  return {"a tab", "mode: rule\nproxies:\n  - name: a\n\ttype: http\n",
          "YAML 第 4 行解析失败：found a tab character that violates indentation, while scanning "
          "a plain scalar"};
}

// A bad indent on the fourth line after the lines of `before`: line `line` of the text.
UnreadableText with_a_bad_indent(std::string_view before, int line) {
  return {"a bad indent",
          std::string(before) +
              "proxies:\n  - name: a\n    type: http\n   server: 127.0.0.1\nrules:\n  - "
              "MATCH,DIRECT\n",
          "YAML 第 " + std::to_string(line) +
              " 行解析失败：did not find expected '-' indicator, while parsing a block collection"};
}

// A subscription that stops reading as YAML is refused at the line of the text it served, with the
// reader's reason, under the title of a content fault: in the task's status, and in the answer's
// description and details. Nothing is stored.
TEST_F(SubscriptionCommandsTest, AnUnreadableSubscriptionIsToldAtItsLine) {
  const std::vector<UnreadableText> cases = {with_a_tab(), with_a_bad_indent("\n", 5)};
  int index = 0;
  for (const UnreadableText& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/unreadable-" + std::to_string(index++);
    server_.script(path, body(c.text));
    CreateSubscriptionProfileArgs args = import_args(path, true);
    // The id is chosen here so that the task can be looked up by it after the command has
    // answered.
    args.task_id = base::Uuid::v4();
    auto refused = import(args);
    ASSERT_FALSE(refused);
    // The sentence the task keeps. The answer's description starts with the same words and then
    // adds the route and the number of requests, so it is compared by its beginning and the task's
    // message as a whole.
    const std::string status = "订阅内容不符合配置格式：" + c.told +
                               "。请使用服务商提供的 Clash / Mihomo YAML 订阅；原有配置未改变。";
    const AppErrorDto& answer = refused.error();
    EXPECT_EQ(answer.code, "SUBSCRIPTION_ERROR");
    EXPECT_EQ(answer.user_message.title, "订阅任务未完成");
    EXPECT_TRUE(answer.user_message.description.starts_with(status + " 路径：直连；已请求 1 次"))
        << answer.user_message.description;
    EXPECT_NE(answer.user_message.details.find(c.told), std::string::npos)
        << answer.user_message.details;
    const subscription_task::Snapshot task = tasks_.get(*args.task_id)->snapshot();
    EXPECT_EQ(task.phase, subscription_task::Phase::Failed);
    // The phase names the step that failed: the transfer was complete and the fault lies in the
    // check of the content, which the error kind repeats.
    EXPECT_EQ(task.failure_phase, subscription_task::Phase::Checking);
    EXPECT_EQ(task.error_kind, "content");
    EXPECT_EQ(task.message, status);
    EXPECT_EQ(profile_folders(), 0U);
  }
}

// A key written twice in one mapping, as the kernel's reader refuses it: at the top of the
// profile, and inside a node after a blank line (which the download's check reads past).
std::vector<UnreadableText> keys_written_twice() {
  return {
      {"a top-level key twice", "mode: rule\n" + profile_yaml("twice.example") + "mode: global\n",
       "YAML 第 9 行解析失败：mapping key \"mode\" already defined at line 1"},
      {"a node's key twice",
       "\nproxies:\n  - name: node-a\n    type: direct\n    name: node-b\nproxy-groups:\n  - "
       "{name: Proxy, type: select, proxies: [node-a, DIRECT]}\nrules:\n  - MATCH,DIRECT\n",
       "YAML 第 5 行解析失败：mapping key \"name\" already defined at line 3"}};
}

// A key written twice is refused at the repeated key, naming the first, wherever a profile enters:
// added, refreshed or pasted. Nothing is stored and the active profile stays.
TEST_F(SubscriptionCommandsTest, AKeyWrittenTwiceIsRefusedWhereverAProfileEnters) {
  // The profile kept from here on serves two ends: it is the one refreshed below, and its folder,
  // revision and active state show that no refusal changed anything.
  const base::Uuid old = imported("/kept", profile_yaml("kept.example"), true);
  const base::Uuid old_revision = *storage_.load_profile(old)->active_revision_id;
  int index = 0;
  // Each text goes through all three entries in turn, and since none of them may store anything,
  // the counts expected stay the same from row to row.
  for (const UnreadableText& c : keys_written_twice()) {
    SCOPED_TRACE(c.name);
    const std::string status = "订阅内容不符合配置格式：" + c.told +
                               "。请使用服务商提供的 Clash / Mihomo YAML 订阅；原有配置未改变。";
    // Added.
    const std::string path = "/twice-" + std::to_string(index++);
    server_.script(path, body(c.text));
    auto added = import(import_args(path, true));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().code, "SUBSCRIPTION_ERROR");
    EXPECT_TRUE(added.error().user_message.description.starts_with(status + " 路径："))
        << added.error().user_message.description;
    EXPECT_EQ(profile_folders(), 1U);

    // Refreshed: the served text changes to one with the key twice.
    server_.script("/kept", body(c.text, "\"v" + std::to_string(index) + "\""));
    auto refreshed = refresh(old);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().code, "SUBSCRIPTION_ERROR");
    EXPECT_TRUE(refreshed.error().user_message.description.starts_with(status + " 路径："))
        << refreshed.error().user_message.description;
    // A refused refresh adds no revision, and the next check shows that the record still points to
    // the one imported.
    EXPECT_EQ(revisions(old).size(), 1U);
    EXPECT_EQ(storage_.load_profile(old)->active_revision_id, old_revision);

    // Pasted.
    auto pasted = create_inline_profile(context_, {.display_name = "pasted", .source = c.text});
    ASSERT_FALSE(pasted);
    // Pasting runs without a download task, so the page's record is made from the error directly.
    // It holds the bare sentence, without the advice about the provider or the route that the
    // other two entries add.
    const AppErrorDto answer = dto(pasted.error());
    EXPECT_EQ(answer.code, "CONFIG_ERROR");
    EXPECT_EQ(answer.user_message.description, c.told);
    EXPECT_EQ(answer.user_message.details, c.told);
    EXPECT_EQ(profile_folders(), 1U);
    EXPECT_EQ(active_profile(), old);
  }
}

// A body of binary bytes is told as no text, not as an empty or oversized one; a refresh that
// gets one leaves the profile's lasting status saying its content was refused.
TEST_F(SubscriptionCommandsTest, ABinaryBodyIsToldAsNoText) {
  // The length is given because the bytes contain zeros, at which a plain C string would end. The
  // first two bytes are the mark of gzip data.
  const std::string gzip_start("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03\xCB\x48\xCD", 13);
  const base::Uuid kept = imported("/kept", profile_yaml("kept.example"));
  int index = 0;
  // The second body starts as a readable line and has its zero bytes only after it: 11 characters
  // of text and 3 bytes make 14. So looking at the beginning alone would not find it.
  for (const std::string& bytes : {gzip_start, std::string("mode: rule\n\0\0\x01", 14)}) {
    const std::string path = "/binary-" + std::to_string(index++);
    server_.script(path, body(bytes));
    CreateSubscriptionProfileArgs args = import_args(path, true);
    args.task_id = base::Uuid::v4();
    auto refused = import(args);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().user_message.description.starts_with(
        "订阅返回的内容不是文本。服务商返回了二进制数据，而非配置文本。请使用服务商提供的 "
        "Clash / Mihomo YAML 订阅；原有配置未改变。 路径："))
        << refused.error().user_message.description;
    EXPECT_EQ(tasks_.get(*args.task_id)->snapshot().error_kind, "content");
    // Only the folder of the kept profile is there, so the refused import made none.
    EXPECT_EQ(profile_folders(), 1U);

    // The kept subscription now gets the same bytes, so one pass covers both a new profile and one
    // that has something to lose.
    server_.script("/kept", body(bytes, "\"v" + std::to_string(index) + "\""));
    ASSERT_FALSE(refresh(kept));
    const auto status = storage_.subscription_status(kept);
    ASSERT_TRUE(status && status->config);
    // This is the status stored with the profile, which outlives the task; it also tells the user
    // that the earlier configuration and usage were kept.
    EXPECT_EQ(status->config->last_error,
              "订阅内容未通过检查：订阅内容不是 UTF-8 文本；已保留原配置和用量记录");
    EXPECT_EQ(revisions(kept).size(), 1U);
  }
}

// ---- inline creation ----

TEST_F(SubscriptionCommandsTest, InlineProfilesAreAlwaysNewAndKeepTheLabelWhole) {
  // The name is 204 characters long. The display name drops the two blanks at each end and is cut
  // from 200 to 128, while the label in the source keeps all 204.
  const std::string long_name = "  " + std::string(200, 'n') + "  ";
  const std::string text = profile_yaml("inline.example");
  start_kernel();
  auto first = create_inline_profile(context_, {.display_name = long_name, .source = text});
  ASSERT_TRUE(first) << first.error().display();
  // The same text again: unlike an import of a known URL, pasted text is not matched against
  // existing profiles.
  auto second = create_inline_profile(context_, {.display_name = " b ", .source = text});
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_NE(first->profile.id, second->profile.id);
  EXPECT_TRUE(first->updated);
  // No activation was asked for, yet the profile created last is the active one, so creating an
  // inline profile also switches to it.
  EXPECT_EQ(active_profile(), second->profile.id);
  EXPECT_NE(live_rules().find("inline.example"), std::string::npos);

  const models::ProfileRecord stored = *storage_.load_profile(first->profile.id);
  EXPECT_EQ(stored.display_name, std::string(128, 'n'));
  EXPECT_EQ(std::get<models::InlineSource>(stored.source).label, long_name);
  EXPECT_EQ(storage_.load_profile(second->profile.id)->display_name, "b");
}

TEST_F(SubscriptionCommandsTest, ARefusedInlineTextLeavesNoProfileAndTheOldOneActive) {
  // This is the fixture's helper that takes a text, not the command of the same name; it provides
  // the profile that has to survive the refusals.
  const base::Uuid old = activate_profile(profile_yaml("old.example"));
  start_kernel();
  const std::string live_before = live_rules();
  auto refused = create_inline_profile(
      context_, {.display_name = "bad",
                 .source = profile_yaml("x.example") + "  - DOMAIN,y.example,Nowhere\n"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "CONFIG_ERROR");
  // The kernel's check comes after the new profile was given its place, so its folder has to be
  // removed again and only the old one may remain.
  EXPECT_EQ(profile_folders(), 1U);
  EXPECT_EQ(active_profile(), old);
  EXPECT_EQ(live_rules(), live_before);

  // A held permit refuses at once and removes the new profile too.
  auto held = user_rules::acquire_configuration(guard_);
  // The permit stays in `held` until the end of the test, so the creation below finds the
  // configuration taken for its whole run.
  ASSERT_TRUE(held);
  auto busy = create_inline_profile(
      context_, {.display_name = "busy", .source = profile_yaml("busy.example")});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code(), "STATE_CONFLICT");
  EXPECT_EQ(profile_folders(), 1U);
}

// A pasted text that does not read as YAML keeps the configuration fault's title, and says where
// and why in the application's sentence: the line of the pasted text, comments and blank lines
// before it counted, with the reader's reason (not the line the reader was in the middle of).
// Nothing is stored; the active profile stays.
TEST_F(SubscriptionCommandsTest, AnUnreadablePastedProfileIsToldAtItsLine) {
  const base::Uuid old = activate_profile(profile_yaml("old.example"));
  // The second text has three lines in front, an empty one, a comment and another empty one, so
  // its fourth line is told as 7.
  const std::vector<UnreadableText> cases = {with_a_tab(), with_a_bad_indent("\n# pasted\n\n", 7)};
  for (const UnreadableText& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = create_inline_profile(context_, {.display_name = "pasted", .source = c.text});
    ASSERT_FALSE(refused);
    const AppErrorDto answer = dto(refused.error());
    EXPECT_EQ(answer.code, "CONFIG_ERROR");
    // The title is that of a configuration fault, where the same texts from a subscription get the
    // title of an unfinished task: the way in decides it, not the text.
    EXPECT_EQ(answer.user_message.title, "代理配置需要检查");
    EXPECT_EQ(answer.user_message.description, c.told);
    EXPECT_EQ(answer.user_message.details, c.told);
    EXPECT_EQ(profile_folders(), 1U);
    EXPECT_EQ(active_profile(), old);
  }
}

// The kernel's reason reaches the user whole, at the line of the profile the user wrote (not of
// the configuration generated from it), without the logger's wrapper and nothing of it taken for
// a local path; the user's message says it, and the application log keeps it.
TEST_F(SubscriptionCommandsTest, ARefusedProfileShowsTheKernelsReasonAtTheProfilesLine) {
  // Has to exist before the command runs so that it catches the entry, and it writes into the
  // test's own folder instead of the application's log.
  const app_log::ScopedJournalForTest journal((dir_.path() / "app-log-v1.json").string(), 3,
                                              base::Clock::system());
  auto refused = create_inline_profile(
      context_, {.display_name = "typed",
                 .source = "# written by hand\n# for the test\nproxies:\n  - {name: node-a, port: "
                           "\"8443\", type: http, server: 127.0.0.1}\nrules:\n  - MATCH,DIRECT\n"});
  ASSERT_FALSE(refused);
  const std::string told =
      "配置第 4 行未通过 Mihomo 校验：yaml: unmarshal errors: cannot unmarshal !!str `8443` into "
      "int";
  const AppErrorDto page = dto(refused.error());
  EXPECT_EQ(page.code, "CONFIG_ERROR");
  // The message has the general prefix in front; the description is the bare reason, and that is
  // also the form looked for in the log.
  EXPECT_EQ(page.message, "配置处理失败: " + told);
  EXPECT_EQ(page.user_message.description, told);
  bool logged = false;
  for (const auto& entry : journal.entries()) {
    logged = logged || entry.message == told;
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(profile_folders(), 0U);
}

// A group member named after the controller secret with a zero-width space inside it: the
// refusal names the member, and the page's record of it hides the secret.
TEST_F(SubscriptionCommandsTest, ARefusalNamingTheSecretWithAZeroWidthSpaceInsideHidesIt) {
  // Starts with no known secrets, so that nothing registered by an earlier test can be what hides
  // the value here.
  known_secrets::clear_for_test();
  const std::string secret = storage_.settings()->controller_secret;
  // At least one character has to follow the cut after the fifth. An empty rest would be found in
  // any string and fail the last check for no reason.
  ASSERT_GE(secret.size(), 6U);
  // The invisible character splits the secret, so a plain search for it finds nothing in the name,
  // although a reader sees it whole on the screen.
  const std::string member = "node-" + secret.substr(0, 5) + "\u200B" + secret.substr(5);
  auto refused = create_inline_profile(
      context_,
      {.display_name = "named",
       .source = "proxies:\n  - {name: node-a, type: direct}\nproxy-groups:\n  - {name: Proxy, "
                 "type: select, proxies: [node-a, \"" +
                 member + "\"]}\nrules:\n  - MATCH,Proxy\n"});
  // Emptied again before the error is turned into the page's record, and so that nothing
  // registered by this test reaches the next.
  known_secrets::clear_for_test();
  ASSERT_FALSE(refused);
  const AppErrorDto page = dto(refused.error());
  EXPECT_EQ(page.code, "CONFIG_ERROR");
  // Only the secret is replaced. "node-" stays, so the user can still tell which member the kernel
  // did not find.
  EXPECT_NE(page.message.find("'node-[REDACTED]' not found"), std::string::npos) << page.message;
  for (const std::string& shown :
       {page.message, page.user_message.details, refused.error().display()}) {
    // Looks for the part after the split, since hiding just the piece before the invisible
    // character would still give the rest away.
    EXPECT_EQ(shown.find(secret.substr(5)), std::string::npos) << shown;
  }
  EXPECT_EQ(profile_folders(), 0U);
}

// ---- stored files replaced by FIFOs ----

// A FIFO put in place of a stored file, with nobody at its other end and held open at both ends
// (a plain open then passes and the read waits for data): every command that reads the file
// answers at once with the I/O error and leaves the configuration guard free.
TEST_F(SubscriptionCommandsTest, AFifoInPlaceOfAStoredFileFailsItsReadersAtOnce) {
  const base::Uuid id = activate_profile(profile_yaml("old.example"));
  start_kernel();
  const base::Uuid revision = *storage_.load_profile(id)->active_revision_id;
  const fs::path root = storage_.root();
  const fs::path active = root / "runtime" / "active.yaml";
  const fs::path settings = root / "settings.json";
  const fs::path source = storage_.revision_dir(id, revision) / "source.yaml";

  // The commands return different result types; reduced to this form they fit into one table. The
  // default stands for success.
  struct Answer {
    bool ok = true;
    std::string code;
    std::string text;
  };
  const auto answer = [](const auto& result) {
    return result ? Answer{}
                  : Answer{false, std::string(result.error().code()), result.error().display()};
  };
  using Command = std::function<Answer()>;
  const Command create = [&] {
    return answer(create_inline_profile(
        context_, {.display_name = "new", .source = profile_yaml("new.example")}));
  };
  const Command activate = [&] {
    // The qualified name is needed because the fixture has a member of the same name, which would
    // be found first inside a test.
    return answer(profile_service::activate_profile(context_, id, std::nullopt));
  };
  const Command details = [&] { return answer(profile_details(storage_, id)); };
  struct Case {
    fs::path file;
    const char* command;
    Command run;
  };
  // Creating a profile reads the files of the one now active as well, so it appears beside the
  // activation for each file. Reading the details is listed for the source alone.
  const Case cases[] = {
      {active, "create_inline_profile", create},   {active, "activate_profile", activate},
      {settings, "create_inline_profile", create}, {settings, "activate_profile", activate},
      {source, "create_inline_profile", create},   {source, "activate_profile", activate},
      {source, "get_profile_details", details},
  };
  for (const Case& c : cases) {
    for (const bool held_open : {false, true}) {
      SCOPED_TRACE(c.file.filename().string() + " " + c.command +
                   (held_open ? " held open" : " alone"));
      // The content is kept and written back at the end of the pass, so each row starts from a
      // working store with just one file replaced.
      const std::string bytes = *base::read_whole_file(c.file);
      fs::remove(c.file);
      ASSERT_EQ(::mkfifo(c.file.c_str(), 0600), 0);
      // Linux lets a FIFO be opened for both reading and writing with no peer present, so this
      // open does not block. The value -1 marks the rows in which nobody holds the other end.
      const int peer = held_open ? ::open(c.file.c_str(), O_RDWR | O_NONBLOCK) : -1;
      // The command runs on its own thread so that this one stays free to notice if it blocks and
      // to let it go.
      auto run = std::async(std::launch::async, c.run);
      // The command ends with its error, however slow the machine; a reader that waits on the
      // FIFO is caught as soon as it does.
      const auto give_up = std::chrono::steady_clock::now() + 120s;
      bool waited = false;
      while (run.wait_for(10ms) != std::future_status::ready &&
             std::chrono::steady_clock::now() < give_up) {
        if (waits_on_fifo(c.file)) {
          waited = true;
          break;
        }
      }
      // Covers both ways of not ending: a reader seen waiting on the FIFO, and a command still
      // unfinished at the limit for another reason.
      if (waited || run.wait_for(0s) != std::future_status::ready) {
        // Let the stalled reader go, so that the test can end.
        const int writer = ::open(c.file.c_str(), O_WRONLY | O_NONBLOCK);
        ::close(peer);
        ::close(writer);
        run.wait();
        ADD_FAILURE() << "the command waited on the FIFO";
      } else {
        ::close(peer);
      }
      const Answer answered = run.get();
      EXPECT_FALSE(answered.ok);
      EXPECT_EQ(answered.code, "IO_ERROR") << answered.text;
      // The text says that the file is not a regular one, so the refusal rests on the kind of file
      // and not on a read that failed later.
      EXPECT_NE(answered.text.find("不是普通文件"), std::string::npos) << answered.text;
      // Taking the permit succeeds only if the failed command gave its own back. The one taken
      // here is a temporary and ends with the statement, so the next row finds the guard free.
      EXPECT_TRUE(user_rules::acquire_configuration(guard_));
      fs::remove(c.file);
      std::ofstream(c.file, std::ios::binary) << bytes;
    }
  }
  // With the files back, the same commands succeed.
  EXPECT_TRUE(activate().ok);
}

TEST_F(SubscriptionCommandsTest, StoreFaultsReachTheAnswerWithTheFileAndTheSystemsError) {
  const base::Uuid id = imported("/s", profile_yaml("a.example"));
  const base::Uuid revision = *storage_.load_profile(id)->active_revision_id;
  const fs::path record = storage_.revision_dir(id, revision) / "validation.json";
  // Words the error number through the application's own conversion, so the expected text holds
  // whatever the system calls the error.
  const auto os = [](int error) { return AppError::from_errno(error).text(); };
  // `make` causes the fault, `run` gives the error the page would get or nothing on success, and
  // `undo` removes the fault again.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::function<std::optional<AppErrorDto>()> run;
    std::function<void()> undo;
    std::string expected;
  };
  const Case cases[] = {
      {"an inline profile whose record cannot be written",
       [] {
         // The hook replaces the rename with one that fails with an I/O error, a fault that is
         // hard to cause with real files. The expected sentence shows that the first file to meet
         // it is metadata.json.
         storage::set_rename_for_test([](const char*, const char*) {
           errno = EIO;
           return -1;
         });
       },
       [&]() -> std::optional<AppErrorDto> {
         auto created = create_inline_profile(
             context_, {.display_name = "new", .source = profile_yaml("new.example")});
         // Creation returns the application's error, which still has to be turned into the page's
         // record; a refresh returns that record already.
         return created ? std::nullopt : std::optional<AppErrorDto>(created.error().dto());
       },
       [] { storage::set_rename_for_test(nullptr); },
       "数据目录中的 metadata.json 无法写入：" + os(EIO)},
      {"a refresh over a revision that cannot be read",
       [&] {
         fs::remove(record);
         // A folder under the file's name makes the read fail with EISDIR. A missing file would be
         // another fault, and taking away permissions would not stop a test run as root.
         fs::create_directory(record);
       },
       [&]() -> std::optional<AppErrorDto> {
         auto refreshed = refresh(id);
         return refreshed ? std::nullopt : std::optional<AppErrorDto>(refreshed.error());
       },
       [&] { fs::remove(record); },
       "订阅提交未完成（数据目录中的 validation.json 无法读取：" + os(EISDIR) +
           "），请检查本地存储或核心状态后重试。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const std::optional<AppErrorDto> answer = c.run();
    // The fault is undone before anything is asserted, so a failed assertion cannot leave the hook
    // in place for later tests.
    c.undo();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->code, "IO_ERROR");
    EXPECT_TRUE(says(*answer, c.expected)) << answer->message << "\n"
                                           << answer->user_message.details;
  }
}

// ---- refresh ----

TEST_F(SubscriptionCommandsTest, AnUnchangedSubscriptionStoresNothing) {
  const base::Uuid id = imported("/s", profile_yaml("same.example"));
  const base::Uuid first = *storage_.load_profile(id)->active_revision_id;
  struct Case {
    const char* name;
    ScriptedResponse answer;
  };
  // Two ways of being unchanged: the provider says so with a 304, or it sends the body again under
  // a new tag and the bytes turn out to be the same.
  for (const Case& c : {Case{"304", not_modified()},
                        Case{"same bytes", body(profile_yaml("same.example"), "\"v2\"")}}) {
    SCOPED_TRACE(c.name);
    server_.script("/s", c.answer);
    auto done = refresh(id);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_FALSE(done->updated);
    EXPECT_EQ(done->revision.id, first);
    // Still the revision of the import alone. Storing an equal text again would grow the history
    // with every refresh.
    EXPECT_EQ(revisions(id).size(), 1U);
    // The validators of the stored download went with the request.
    const auto seen = server_.requests().back();
    // Both rows expect the tag of the import, so the 304 answered in the first must not have
    // cleared or replaced it.
    EXPECT_EQ(seen.headers.find("If-None-Match")->second, "\"v1\"");
  }
}

TEST_F(SubscriptionCommandsTest, AnEditedSourceSendsNoValidators) {
  const base::Uuid id = imported("/s", profile_yaml("a.example"));
  models::ProfileRecord edited = *storage_.load_profile(id);
  // Dates the last edit of the source one second ahead, and so after the import's download.
  // Validators fetched before an edit may belong to another address or agent, and a 304 on them
  // would wrongly confirm the old text.
  edited.subscription_source_updated_at = base::Clock::system().now() + 1s;
  ASSERT_TRUE(storage_.save_profile(edited));
  server_.script("/s", body(profile_yaml("b.example"), "\"v2\""));
  auto done = refresh(id);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(done->updated);
  const auto seen = server_.requests().back();
  // Both validators are checked, since either one alone would let the provider answer without a
  // body.
  EXPECT_EQ(seen.headers.count("If-None-Match"), 0U);
  EXPECT_EQ(seen.headers.count("If-Modified-Since"), 0U);
}

TEST_F(SubscriptionCommandsTest, AnEditDuringTheDownloadIsAConflict) {
  const base::Uuid id = imported("/s", profile_yaml("a.example"));
  const auto status_before = storage_.subscription_status(id);
  server_.script("/s", stalled(profile_yaml("b.example")));
  auto running = std::async(std::launch::async, [&] { return refresh(id); });
  // The first request was the import's. Two mean that the refresh has read the record and is now
  // downloading, so the edit below falls in between.
  wait_for_requests(2);
  models::ProfileRecord edited = *storage_.load_profile(id);
  // Changing only the agent already makes it a different source, so the body on its way no longer
  // answers the record as it stands.
  std::get<models::RemoteSubscriptionSource>(edited.source).user_agent = "edited";
  ASSERT_TRUE(storage_.save_profile(edited));
  server_.release();
  auto refused = running.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "STATE_CONFLICT");
  // A task's record words a conflict for the page; the failure is recorded for the profile.
  EXPECT_NE(storage_.subscription_status(id), status_before);
  // The downloaded text was new and complete, but it is dropped and not stored under the edited
  // source.
  EXPECT_EQ(revisions(id).size(), 1U);
}

TEST_F(SubscriptionCommandsTest, ARefreshReloadsOnlyTheActiveProfile) {
  // One subscription is idle and the other runs in the kernel, so the two halves of the test
  // differ only in whether the refreshed profile is active.
  const base::Uuid idle = imported("/idle", profile_yaml("idle.example"));
  const base::Uuid running_profile = imported("/run", profile_yaml("run.example"), true);
  start_kernel();
  const std::string live_before = live_rules();

  server_.script("/idle", body(profile_yaml("idle2.example"), "\"v2\""));
  auto stored = refresh(idle);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_TRUE(stored->updated);
  EXPECT_EQ(storage_.load_profile(idle)->active_revision_id, stored->revision.id);
  // The idle profile moved on to its new revision, as checked above, but the kernel was not
  // touched.
  EXPECT_EQ(live_rules(), live_before);
  EXPECT_EQ(active_profile(), running_profile);

  // A reload the kernel refuses puts the previous configuration back and stores nothing.
  const base::Uuid current = *storage_.load_profile(running_profile)->active_revision_id;
  server_.script("/run", body(profile_yaml("run2.example"), "\"v2\""));
  {
    // A child process gets its environment when it is launched, so the kernel is restarted inside
    // this block and the variable is gone again after it. The fault is limited to one use, which
    // leaves the request that puts the old configuration back free to succeed.
    const test::ScopedEnvironment faults("MIHOMO_STANDIN_HTTP_FAULTS",
                                         "PUT /configs=status:500,times:1");
    use_free_ports();
    (void)runtime_.stop(nullptr);
    start_kernel();
  }
  // Read again after the restart, because the comparison below is with the rules this kernel
  // process was running.
  const std::string live_running = live_rules();
  auto refused = refresh(running_profile);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "CORE_ERROR");
  EXPECT_EQ(live_rules(), live_running);
  // The record keeps its revision as well: a text the kernel did not take over must not become the
  // profile's current one.
  EXPECT_EQ(storage_.load_profile(running_profile)->active_revision_id, current);
  EXPECT_EQ(revisions(running_profile).size(), 1U);
}

TEST_F(SubscriptionCommandsTest, ALocalProfileIsRefused) {
  // Creates a profile that has no remote source, so there is no address to refresh it from.
  const base::Uuid local = activate_profile(profile_yaml("local.example"));
  auto refused = refresh(local);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "STATE_CONFLICT");
  // No status appears either. One would make the profile look like a subscription whose check had
  // failed.
  EXPECT_FALSE(storage_.subscription_status(local).has_value());
  EXPECT_EQ(requests(), 0U);
}

TEST_F(SubscriptionCommandsTest, ACancelledRefreshRecordsNoObservation) {
  const base::Uuid id = imported("/s", profile_yaml("a.example"));
  const auto status_before = storage_.subscription_status(id);
  server_.script("/s", stalled(profile_yaml("b.example")));
  const base::Uuid task_id = base::Uuid::v4();
  auto running = std::async(std::launch::async, [&] { return refresh(id, task_id); });
  wait_for_requests(2);
  // Sent while the body is held back, and the result is collected before release(), so that only
  // the cancel can have ended the refresh.
  ASSERT_TRUE(tasks_.get(task_id)->cancel());
  auto refused = running.get();
  server_.release();
  ASSERT_FALSE(refused);
  EXPECT_EQ(tasks_.get(task_id)->snapshot().phase, subscription_task::Phase::Cancelled);
  // A cancel says nothing about the provider, so the status from the import stays exactly as it
  // was, with no failed check added.
  EXPECT_EQ(storage_.subscription_status(id), status_before);

  // A failure that was not cancelled is recorded.
  ScriptedResponse missing;
  missing.status = 404;
  server_.script("/s", missing);
  ASSERT_FALSE(refresh(id));
  EXPECT_NE(storage_.subscription_status(id), status_before);
}

TEST_F(SubscriptionCommandsTest, AfterARollbackTheNewestBodyIsANewSelection) {
  // Active from the start, so the rollback and the refresh after it also have to move the revision
  // kept in the application's state.
  const base::Uuid id = imported("/s", profile_yaml("a.example"), true);
  const base::Uuid older = *storage_.load_profile(id)->active_revision_id;
  server_.script("/s", body(profile_yaml("b.example"), "\"v2\""));
  auto newer = refresh(id);
  ASSERT_TRUE(newer && newer->updated);
  ASSERT_TRUE(rollback_profile(context_, id));
  // The profile now stands on the older text while the newer one is still in its history, which is
  // the situation the rest of the test is about.
  ASSERT_EQ(storage_.load_profile(id)->active_revision_id, older);

  // The provider still serves the newest body under its validators.
  auto done = refresh(id);
  ASSERT_TRUE(done) << done.error().message;
  // The text was downloaded before, but compared with the revision now selected it is a change.
  // Sending the tag of the newer download would invite a 304 and leave the profile on the older
  // text.
  EXPECT_TRUE(done->updated);
  const models::ProfileRecord after = *storage_.load_profile(id);
  EXPECT_EQ(after.active_revision_id, done->revision.id);
  EXPECT_NE(done->revision.id, older);
  EXPECT_EQ(source_of(id, done->revision.id), profile_yaml("b.example"));
  // The state names the active revision separately from the profile's record, and the two have to
  // agree after the refresh.
  EXPECT_EQ(storage_.state()->active_revision_id, done->revision.id);
  // Compared with the older revision, the request carried the older validators.
  EXPECT_EQ(server_.requests().back().headers.find("If-None-Match")->second, "\"v1\"");
}

// ---- listing and edit reading ----

TEST_F(SubscriptionCommandsTest, ListingsFailOnACorruptRecordAndAMissingActiveProfile) {
  auto empty = list_profiles(storage_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Having no active profile is a success without a value, unlike the error at the end of this
  // test, where one is named but cannot be found.
  EXPECT_FALSE(active_profile_details(storage_)->has_value());

  const base::Uuid id = imported("/s", profile_yaml("a.example"), true);
  const base::Uuid broken = imported("/t", profile_yaml("b.example"));
  // Cuts the record down to text that is not JSON while the other profile stays intact.
  std::ofstream(dir_.path() / "data" / "profiles" / broken.to_string() / "metadata.json")
      << "{not json";
  // One unreadable record fails the whole listing; leaving it out without a word would look as if
  // the profile had been deleted.
  EXPECT_FALSE(list_profiles(storage_));
  EXPECT_FALSE(list_subscriptions(storage_));

  fs::remove_all(dir_.path() / "data" / "profiles" / broken.to_string());
  // Removes the active profile's folder without going through the application, so the state still
  // names an id that has no profile behind it.
  fs::remove_all(dir_.path() / "data" / "profiles" / id.to_string());
  auto gone = active_profile_details(storage_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), "NOT_FOUND");
}

TEST_F(SubscriptionCommandsTest, TheEditTokenMovesWithARefreshOrAnActivation) {
  const base::Uuid id = imported("/s", profile_yaml("a.example"));
  const std::string first = subscription_edit::read(storage_, id)->expected_revision;
  // Reading twice without a change gives the same token. Otherwise an edit form would be refused
  // although nothing had happened since it was opened.
  EXPECT_EQ(subscription_edit::read(storage_, id)->expected_revision, first);

  server_.script("/s", body(profile_yaml("b.example"), "\"v2\""));
  ASSERT_TRUE(refresh(id));
  const std::string refreshed = subscription_edit::read(storage_, id)->expected_revision;
  // A refresh that stored a new revision makes the earlier token stale, so an edit begun before it
  // can be told from one begun after.
  EXPECT_NE(refreshed, first);

  // Activating the older revision rewrites the record's current revision.
  ASSERT_TRUE(profile_service::activate_profile(context_, id, revisions(id).back().id));
  // back() is the older revision, so the profile returns to the text it had at first, and the
  // token still has to differ from the one after the refresh.
  EXPECT_NE(subscription_edit::read(storage_, id)->expected_revision, refreshed);
}

// ---- end to end ----

TEST_F(SubscriptionCommandsTest, ATenThousandNodeImportRunsInTheKernel) {
  // Large enough to show limits on size or time along the whole way: download, check, storing,
  // generating and the kernel's reload.
  constexpr int kNodes = 10'000;
  std::string text = "proxies:\n";
  std::string names;
  for (int index = 0; index < kNodes; ++index) {
    const std::string name = "node-" + std::to_string(index);
    text += "  - {name: " + name + ", type: direct}\n";
    // The names are joined with commas and none before the first, since they go into the group's
    // inline list: "node-0, node-1, ...".
    names += (index == 0 ? "" : ", ") + name;
  }
  text += "proxy-groups:\n  - {name: Proxy, type: select, proxies: [" + names +
          "]}\nrules:\n  - MATCH,Proxy\n";
  activate_profile(profile_yaml("old.example"));
  // The kernel already runs another profile, so the import has to bring the large configuration
  // into a live process and not merely leave it for the next start.
  start_kernel();

  server_.script("/big", body(text));
  auto done = import(import_args("/big", true));
  ASSERT_TRUE(done) << done.error().user_message.details;
  EXPECT_TRUE(done->created && done->activated);
  EXPECT_EQ(active_profile(), done->profile.id);

  auto client =
      mihomo_api::MihomoApiClient::for_reload(*storage_.settings(), runtime_.device_config());
  ASSERT_TRUE(client);
  // Asks the kernel itself, because a stored and activated profile would not yet prove that the
  // nodes were loaded.
  auto proxies = client->get("proxies");
  ASSERT_TRUE(proxies) << proxies.error().display();
  const auto& live = proxies->at("proxies");
  for (int index = 0; index < kNodes; ++index) {
    // Stops at the first node missing and names its number, where a check that went on could
    // report thousands of failures.
    ASSERT_TRUE(live.contains("node-" + std::to_string(index))) << index;
  }
  // The equal count shows that the group lists as many members as it was given, so none was
  // dropped or added on the way.
  EXPECT_EQ(live.at("Proxy").at("all").size(), static_cast<std::size_t>(kNodes));
}

}  // namespace
}  // namespace quorvine::profile_service
