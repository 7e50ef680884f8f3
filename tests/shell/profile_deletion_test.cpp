// Profile deletion through the kernel session: the stand-in kernel as a real child process, the
// stand-in network configuration, and the store in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "session/kernel_session_fixture.hpp"
#include "session/session.hpp"
#include "shell/deletion_session.hpp"
#include "system_proxy/network_machine.hpp"
#include "system_proxy/status.hpp"

namespace quorvine::shell {
namespace {

namespace fs = std::filesystem;
using models::NetworkMode;
using profile_service::DeleteProfileArgs;

constexpr std::string_view kUnfinished = "上次删除尚未清理完成，请重启应用后重试。";

// Every file under `root` with its content.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), root).string()] = *base::read_whole_file(entry.path());
    }
  }
  return files;
}

class DeleteProfileCommandTest : public test::KernelSessionFixture {
 protected:
  DeleteProfileCommandTest() : path_("PATH", (machine_.root() / "empty").string()) {
    fs::create_directories(machine_.root() / "empty");
  }

  void use_system_proxy() {
    machine_.set_state(test::two_configured_services());
    set_mode(NetworkMode::SystemProxy);
  }

  Status remove(const base::Uuid& id, bool confirmed = true) {
    session::SessionContext session = context();
    return profile_service::delete_profile(
        store_, guard_, deletion_session(session, openai_tasks_, [this] { ++status_updates_; }),
        DeleteProfileArgs{.profile_id = id, .confirmed = confirmed});
  }

  bool present(const base::Uuid& id) { return fs::exists(store_.profile_dir(id)); }

  const test::ScopedEnv path_;
  openai_policy::OpenAiPolicyTaskManager openai_tasks_;
  int status_updates_ = 0;
};

TEST_F(DeleteProfileCommandTest, ARunningScreeningOfTheDeletedProfileIsAskedToStop) {
  const base::Uuid screened = store_profile(false);
  const base::Uuid other = store_profile(false);
  ASSERT_TRUE(openai_tasks_.begin(screened));

  ASSERT_TRUE(remove(other));
  EXPECT_FALSE(openai_tasks_.cancel_requested()) << "another profile's screening goes on";
  EXPECT_EQ(openai_tasks_.snapshot().message, openai_policy::kPreparingMessage);

  ASSERT_TRUE(remove(screened));
  EXPECT_TRUE(openai_tasks_.cancel_requested());
  EXPECT_EQ(openai_tasks_.snapshot().message, openai_policy::kStoppingMessage);
  EXPECT_FALSE(present(screened));
}

TEST_F(DeleteProfileCommandTest, AnUnconfirmedDeletionNeverTouchesTheStore) {
  const base::Uuid id = store_profile(true);
  const auto before = tree(machine_.data_dir());
  for (const base::Uuid& subject : {id, base::Uuid::v4()}) {
    const Status refused = remove(subject, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppError::Kind::InvalidInput);
    EXPECT_EQ(refused.error().text(), "请确认删除及其对当前代理的影响。");
  }
  EXPECT_EQ(tree(machine_.data_dir()), before);
  EXPECT_TRUE(events_.sent().empty());
}

TEST_F(DeleteProfileCommandTest, TheRunningProfileIsStoppedGivenBackAndRemoved) {
  use_system_proxy();
  const auto original = machine_.state();
  const base::Uuid id = store_profile(true);
  start_session();
  ASSERT_TRUE(running());
  ASSERT_NE(machine_.state(), original);

  const Status deleted = remove(id);
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_FALSE(running());
  EXPECT_EQ(machine_.state(), original) << "the system proxy is given back";
  EXPECT_EQ(events_.payloads(session::kProxyStopFinishedEvent), std::vector<std::string>{"true"});
  const models::PersistentAppState after = state();
  EXPECT_FALSE(after.active_profile_id);
  EXPECT_FALSE(after.active_revision_id);
  EXPECT_FALSE(after.desired_running);
  EXPECT_FALSE(*store_.active_runtime_config());
  EXPECT_FALSE(present(id));
  EXPECT_EQ(store_.settings()->network_mode, NetworkMode::SystemProxy);
  EXPECT_EQ(status_updates_, 1) << "the stability loop re-reads the policy of no profile";
}

TEST_F(DeleteProfileCommandTest, TheStoppedActiveProfileStillCancelsARestoreAndRunsTheStop) {
  const base::Uuid id = store_profile(true);
  auto settings = *store_.settings();
  settings.restore_last_session = true;
  ASSERT_TRUE(store_.save_settings(settings));
  models::PersistentAppState wanted = state();
  wanted.desired_running = true;
  ASSERT_TRUE(store_.save_state(wanted));
  const auto plan = resume_.prepare_expected(settings, wanted, std::nullopt);
  ASSERT_TRUE(plan) << "a restore is pending";

  const Status deleted = remove(id);
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_FALSE(resume_.current(plan->generation)) << "the restore was cancelled";
  EXPECT_EQ(resume_.snapshot().message, session_resume::kManualControlText);
  EXPECT_FALSE(events_.payloads(session_resume::kSessionResumeStatusEvent).empty());
  EXPECT_EQ(events_.payloads(session::kProxyStopFinishedEvent), std::vector<std::string>{"true"});
  EXPECT_FALSE(state().desired_running);
  EXPECT_FALSE(present(id));
}

TEST_F(DeleteProfileCommandTest, ARefusalThatCanStillComeLeavesTheProxyRunning) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> undo;
    std::string_view text;
  };
  user_rules::SharedPermit held;
  const std::vector<Case> cases = {
      {"an unfinished deletion",
       [&] {
         std::ofstream(machine_.data_dir() / "profile-deletion.json")
             << "{\"profile_id\":\"" << base::Uuid::v4().to_string() << "\",\"was_active\":false}";
       },
       [&] { fs::remove(machine_.data_dir() / "profile-deletion.json"); }, kUnfinished},
      {"a busy permit", [&] { held = *user_rules::acquire_configuration(guard_); },
       [&] { held.reset(); }, user_rules::kGuardBusyMessage},
      // Last: a closing application stays closed.
      {"a closing application", [&] { ASSERT_TRUE(lifecycle_.begin_closing()); }, [] {},
       session_resume::kExitingTransitionText},
  };
  const base::Uuid id = store_profile(true);
  start_session();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(running());
    const auto pid = runtime_.running_identity();
    c.arrange();
    const Status refused = remove(id);
    c.undo();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppError::Kind::Conflict);
    EXPECT_EQ(refused.error().text(), c.text);
    EXPECT_EQ(runtime_.running_identity(), pid) << "the proxy keeps running";
    EXPECT_TRUE(state().desired_running);
    EXPECT_TRUE(present(id));
    EXPECT_TRUE(events_.payloads(session::kProxyStopFinishedEvent).empty());
  }
}

TEST_F(DeleteProfileCommandTest, AnInactiveProfileIsRefusedWhileThePermitIsBusyAndThenRemoved) {
  store_profile(true);
  const base::Uuid other = store_profile(false);
  {
    const auto held = user_rules::acquire_configuration(guard_);
    ASSERT_TRUE(held);
    const Status refused = remove(other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), user_rules::kGuardBusyMessage);
    EXPECT_TRUE(present(other));
  }
  const Status deleted = remove(other);
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_FALSE(present(other));
  EXPECT_TRUE(state().active_profile_id) << "the active profile stays";
  EXPECT_TRUE(events_.sent().empty()) << "no stop and no resume status for another profile";

  const Status missing = remove(other);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AppError::Kind::NotFound);
}

}  // namespace
}  // namespace quorvine::shell
