// The kernel session against the stand-in kernel and the stand-in network configuration: start
// with its acceptance in each mode, and the stop.
#include "session/session.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.hpp"
#include "config_tx/kernel_context.hpp"
#include "config_tx/user_rules.hpp"
#include "session/kernel_session_fixture.hpp"
#include "session/recording_events.hpp"
#include "session/recording_feedback.hpp"
#include "store/app_log.hpp"
#include "support/scripted_servers.hpp"
#include "system_proxy/network_machine.hpp"
#include "system_proxy/status.hpp"
#include "system_proxy/takeover.hpp"
#include "system_proxy/transaction.hpp"

namespace quorvine::session {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using models::NetworkMode;
using test::ScopedEnv;

// Runs the kernel session's start, acceptance and stop, and checks what each leaves behind on
// success and on refusal. A test first arranges the machine, settings and profile, then takes a
// context and calls the session. It then compares traces that must agree: state.json, the network
// state, the running kernel, the recorded feedback, the sent events and the log. The TUN tests
// mostly skip the full start: they run the acceptance alone on a kernel already up, with a
// scripted helper and loopback targets that count requests. Time limits are scaled down where a
// test has to wait them out.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Plays back a list of helper states, one per read, so a test can let the helper change between
// two reads of a single acceptance and afterwards tell from the counter how often it was asked.
class ScriptedHelper final : public TunHelperClient {
 public:
  // Must hold at least one entry, since the index below is taken from size() - 1. The default is a
  // helper that is ready from the first read on.
  std::vector<TunHelperStatus> statuses{{TunHelperState::Ready, "就绪", true, true, std::nullopt}};
  std::atomic<std::size_t> reads{0};

  base::Result<TunHelperStatus, std::string> status() override {
    // The last entry repeats for good: with two statuses, reads 0, 1, 2 and 3 return entries 0, 1,
    // 1 and 1. The counter keeps rising past the end, so it still gives the true number of reads.
    const std::size_t read = reads.fetch_add(1);
    return statuses[std::min(read, statuses.size() - 1)];
  }
  Result<runtime::RuntimeStatus> start_with_device(const runtime::AppHandle&,
                                                   runtime::MihomoRuntime&,
                                                   std::string_view) override {
    // Refusing the device sends a TUN start down its fallback to start_tun, which the tests
    // recognise by kDeviceFallbackText in the log.
    return fail(AppError::platform("no device"));
  }
  Result<runtime::RuntimeStatus> start_tun(const runtime::AppHandle& app,
                                           runtime::MihomoRuntime& runtime,
                                           std::string_view config) override {
    // Runs the kernel through the ordinary runtime, so runtime_ sees a process, a pid and a run
    // identity just as it does outside TUN.
    return runtime.start(app, config);
  }
};

// Reads state.json when the supervisor is about to create the kernel process.
class StateAtSpawn final : public runtime::ConnectionFeedbackHook {
 public:
  explicit StateAtSpawn(const storage::AppStorage& store) : store_(store) {}
  // The state is read inside the callback, because by the time the start returns the acceptance
  // has already rewritten it. `seen` stays empty if the hook is not reached, which the test checks
  // before it looks inside.
  void starting(const runtime::AppHandle&) override { seen = *store_.state(); }
  void invalidate(const runtime::AppHandle&) override {}
  std::optional<models::PersistentAppState> seen;

 private:
  storage::AppStorage store_;
};

// Loopback safety targets: each path answers as its name says and counts its requests.
class TargetServer {
 public:
  TargetServer() {
    server_.Get("/ok", [this](const httplib::Request&, httplib::Response& response) {
      count("/ok");
      response.status = 204;
    });
    server_.Get("/wrong", [this](const httplib::Request&, httplib::Response& response) {
      count("/wrong");
      response.status = 500;
    });
    server_.Get("/models", [this](const httplib::Request&, httplib::Response& response) {
      count("/models");
      response.status = 401;
    });
    // Answers long after any scaled request limit.
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& response) {
      // Counted on arrival, before the waiting, so a request the client gives up on is still
      // included. That is how the scheduling test can expect three requests to a target that timed
      // out three times.
      count("/slow");
      // At most 500 steps of 10 ms, about 5 s. The flag is checked at each step so that the
      // destructor waits for one step at most, not for the whole delay.
      for (int step = 0; step < 500 && !stopping_.load(); ++step) {
        std::this_thread::sleep_for(10ms);
      }
      response.status = 204;
    });
    // Binding happens before the thread starts, so the port is known to url() as soon as the
    // constructor returns.
    port_ = static_cast<std::uint16_t>(server_.bind_to_any_port("127.0.0.1"));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop() issued before the server listens would be lost and the join in the destructor would
    // then hang, so construction ends only once the server runs.
    while (!server_.is_running()) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ~TargetServer() {
    // Raised before stop(): a /slow handler still in its loop would otherwise hold up the join for
    // the rest of its 5 s.
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int requests(const std::string& path) {
    const std::lock_guard hold(mutex_);
    // operator[] adds a zero entry for a path that was not asked for, so the answer is 0 rather
    // than an error; this is also why the method is not const.
    return counts_[path];
  }

 private:
  void count(const std::string& path) {
    const std::lock_guard hold(mutex_);
    ++counts_[path];
  }
  httplib::Server server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::map<std::string, int> counts_;
};

class SessionTest : public test::KernelSessionFixture {
 protected:
  // PATH names an empty folder for the whole test, so no program installed on the host can be
  // found by name. The scripted helper and the recorder are assigned to the fixture's own pointers
  // here, before any test body calls context().
  SessionTest() : path_("PATH", (machine_.root() / "empty").string()) {
    fs::create_directories(machine_.root() / "empty");
    helper_ = scripted_;
    feedback_ = recorded_;
  }

  const ScopedEnv path_;
  // The same objects as the fixture's helper_ and feedback_, kept under their concrete types so
  // that tests can script the one and read the other.
  std::shared_ptr<ScriptedHelper> scripted_ = std::make_shared<ScriptedHelper>();
  std::shared_ptr<RecordingFeedback> recorded_ = std::make_shared<RecordingFeedback>();
};

TEST_F(SessionTest, WithoutAnActiveProfileNothingIsWritten) {
  // Saving an empty state first makes state.json exist, so the comparison at the end is between
  // two real texts and not between two failed reads.
  ASSERT_TRUE(store_.save_state(models::PersistentAppState{}));
  const std::string before = read_text(machine_.data_dir() / "state.json");
  SessionContext session = context();
  auto started = start_active_profile(session);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().code, "NOT_FOUND");
  EXPECT_NE(started.error().message.find(kNoActiveProfileText), std::string::npos);
  EXPECT_EQ(read_text(machine_.data_dir() / "state.json"), before);
  EXPECT_EQ(recorded_->phases.back(), FeedbackPhase::Failed);
  EXPECT_FALSE(runtime_.running_identity());
}

TEST_F(SessionTest, LegacyFixedOutboundStopsTheStartBeforeAnythingIsWritten) {
  store_profile();
  auto settings = *store_.settings();
  settings.manual_outbound = manual_outbound::ManualOutbound{
      .profile_id = *state().active_profile_id, .node_name = "n", .identity = "i"};
  ASSERT_TRUE(store_.save_settings(settings));
  // Read after the profile and the settings are stored, so any difference found later can only
  // come from the start itself.
  const std::string before = read_text(machine_.data_dir() / "state.json");
  SessionContext session = context();
  auto started = start_active_profile(session);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().code, "STATE_CONFLICT");
  EXPECT_NE(started.error().message.find(kLegacyOutboundText), std::string::npos);
  EXPECT_EQ(read_text(machine_.data_dir() / "state.json"), before);
  EXPECT_FALSE(runtime_.running_identity());
}

// Follows the two saved flags through a whole run. clean_shutdown turns false before the process
// exists, so a crash at any later moment is seen as unclean; desired_running turns true only after
// the acceptance, so a start that fails is not remembered as wanted. The stop reverses both.
TEST_F(SessionTest, ManualStartRecordsTheIntentOnlyAfterAcceptanceAndStopEndsIt) {
  store_profile();
  auto spawn = std::make_shared<StateAtSpawn>(store_);
  // Registered before the start, since the hook fires while the kernel process is being created.
  runtime_.register_connection_feedback(spawn);
  SessionContext session = context();

  auto started = start_active_profile(session);
  ASSERT_TRUE(started.ok()) << started.error().message;
  ASSERT_TRUE(spawn->seen);
  EXPECT_FALSE(spawn->seen->clean_shutdown) << "saved before the process exists";
  EXPECT_FALSE(spawn->seen->desired_running) << "not before the acceptance";
  EXPECT_EQ(started->state, "running");
  ASSERT_TRUE(started->pid);
  EXPECT_TRUE(state().desired_running);
  EXPECT_FALSE(state().clean_shutdown);
  // The supervisor is armed for this very run, identified by its start time, and its plan is
  // marked as one that follows a crash. The stop has to disarm it, or the kernel's intended end
  // would look like a crash to restart from.
  const auto armed = resume_.crash_supervisor().armed;
  ASSERT_TRUE(armed);
  EXPECT_EQ(armed->run, started->started_at);
  EXPECT_TRUE(armed->plan.after_crash);
  EXPECT_EQ(recorded_->phases,
            (std::vector<FeedbackPhase>{FeedbackPhase::Validating, FeedbackPhase::Enabled}));
  ASSERT_EQ(recorded_->probes.size(), 1U);
  EXPECT_FALSE(recorded_->probes[0]) << "the probe starts afresh outside TUN";
  EXPECT_TRUE(logged(kAcceptedText));

  auto stopped = stop_mihomo(session);
  ASSERT_TRUE(stopped.ok()) << stopped.error().message;
  EXPECT_EQ(stopped->state, "stopped");
  EXPECT_FALSE(runtime_.running_identity());
  EXPECT_FALSE(state().desired_running);
  EXPECT_TRUE(state().clean_shutdown);
  EXPECT_FALSE(resume_.crash_supervisor().armed);
  EXPECT_EQ(events_.payloads(kProxyStopFinishedEvent), std::vector<std::string>{"true"});
  EXPECT_TRUE(logged(kUserStopText));
}

TEST_F(SessionTest, SystemProxyModeTakesTheProxyOverAndTheStopGivesItBack) {
  machine_.set_state(test::two_configured_services());
  // Taken back from the machine rather than from the value passed in, so that before and after are
  // compared in the same form.
  const auto original = machine_.state();
  set_mode(NetworkMode::SystemProxy);
  store_profile();
  SessionContext session = context();

  auto started = start_active_profile(session);
  ASSERT_TRUE(started.ok()) << started.error().message;
  EXPECT_TRUE(system_proxy::verify_system_proxy(store_.settings()->mixed_port).ok());
  EXPECT_NE(machine_.state(), original);

  auto stopped = stop_mihomo(session);
  ASSERT_TRUE(stopped.ok()) << stopped.error().message;
  EXPECT_EQ(machine_.state(), original);
}

// The last step of a start can still be refused after the kernel runs and the proxy is taken over.
// Both must then be undone, and the caller must get the reason for the refusal, not the outcome of
// the undoing.
TEST_F(SessionTest, RefusedIntentRecordUndoesTheAcceptedStart) {
  machine_.set_state(test::two_configured_services());
  const auto original = machine_.state();
  set_mode(NetworkMode::SystemProxy);
  store_profile();
  // The closing begins after the acceptance, before the intent is recorded.
  recorded_->on_advance = [this](FeedbackPhase phase) {
    // Only the Enabled phase triggers the closing. Validating is reported earlier in the same
    // start, and closing there would refuse it before there was an accepted start to undo.
    if (phase == FeedbackPhase::Enabled) {
      (void)lifecycle_.begin_closing();
    }
  };
  SessionContext session = context();
  auto started = start_active_profile(session);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().code, "STATE_CONFLICT");
  EXPECT_NE(started.error().message.find(session_resume::kExitingTransitionText),
            std::string::npos);
  EXPECT_FALSE(runtime_.running_identity());
  EXPECT_EQ(machine_.state(), original) << "the takeover is given back";
  EXPECT_FALSE(state().desired_running);
  // The stop emptied the feedback: the failure is what it shows.
  ASSERT_EQ(recorded_->failures.size(), 1U);
  EXPECT_EQ(recorded_->failures[0], started.error().message);
  EXPECT_EQ(recorded_->phases.back(), FeedbackPhase::Failed);
}

TEST_F(SessionTest, ControllerThatNeverAnswersFailsAfterTheWait) {
  const base::TimeScaleForTest fast(0.1);
  const ScopedEnv hung("MIHOMO_STANDIN_HTTP_FAULTS", "GET /version=delay:60000");
  // The acceptance alone, once the controller is up: every request times out.
  start_kernel();
  auto client = mihomo_api::MihomoApiClient::create(*store_.settings());
  ASSERT_TRUE(client.ok());
  const auto patience = std::chrono::steady_clock::now() + test::kControllerReadyLimit;
  // Asks for the running configuration, a request the fault on /version does not hold up, so
  // success here shows that the controller listens. Without this wait the test could not tell a
  // silent controller from one still coming up.
  while (!client->runtime_config(1s).ok() && std::chrono::steady_clock::now() < patience) {
    std::this_thread::sleep_for(10ms);
  }
  SessionContext session = context();
  const auto begun = std::chrono::steady_clock::now();
  auto accepted = finish_runtime_start(session, *store_.settings(), std::nullopt);
  ASSERT_FALSE(accepted.ok());
  // The lower bound proves that the acceptance kept trying for its whole limit and did not give up
  // at the first timed-out request. At scale 0.1 that is a tenth of kControllerWait; the 10 ms
  // allow for rounding and clock steps.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, base::scaled(kControllerWait) - 10ms);
  EXPECT_EQ(accepted.error().code, "CORE_ERROR");
  EXPECT_EQ(accepted.error().stage, "runtime");
  EXPECT_EQ(accepted.error().message, "Mihomo 运行失败: Mihomo API 启动超时");
  EXPECT_EQ(accepted.error().user_message.title, "代理服务尚未就绪");
  // The acceptance alone does not end the kernel when it fails, so the test does it here, before
  // the full start below launches one of its own.
  ASSERT_TRUE(runtime_.stop(&app_).ok());

  // The whole start: it fails the same way and stops its own run (on fresh ports, as the
  // stopped kernel's may linger).
  auto settings = *store_.settings();
  settings.controller_port = test::free_port();
  settings.mixed_port = test::free_port();
  ASSERT_TRUE(store_.save_settings(settings));
  store_profile();
  auto started = start_active_profile(session);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().code, "CORE_ERROR");
  EXPECT_TRUE(started.error().message.starts_with("Mihomo 运行失败: ")) << started.error().message;
  EXPECT_FALSE(runtime_.running_identity()) << "the start stops its own run";
  // Still unclean, since the flag was cleared before the process was created and a failed start
  // does not set it again.
  EXPECT_FALSE(state().clean_shutdown);
  EXPECT_FALSE(state().desired_running);
}

// A controller that never comes up says the kernel was not ready in time, not the last refused
// connection; one that answers with a refusal says what it answered.
TEST_F(SessionTest, AControllerNotReadyInTimeSaysSo) {
  const base::TimeScaleForTest fast(0.1);
  start_kernel();
  struct Case {
    const char* name;
    // Changes only the settings handed to the acceptance. The kernel keeps running with the stored
    // ones, and this mismatch produces the fault.
    std::function<void(models::AppSettings&)> arrange;
    std::string message;
  };
  const Case cases[] = {
      {"nothing listens", [](models::AppSettings& s) { s.controller_port = test::free_port(); },
       "Mihomo 运行失败: Mihomo API 启动超时"},
      {"the controller refuses the secret",
       [](models::AppSettings& s) { s.controller_secret = "not-the-secret"; },
       "Mihomo 运行失败: Mihomo API HTTP 401"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::AppSettings settings = *store_.settings();
    c.arrange(settings);
    SessionContext session = context();
    const auto begun = std::chrono::steady_clock::now();
    auto accepted = finish_runtime_start(session, settings, std::nullopt);
    ASSERT_FALSE(accepted.ok());
    // Holds for both cases: an HTTP 401 is retried until the limit just like a refused connection,
    // and only the final message differs.
    EXPECT_GE(std::chrono::steady_clock::now() - begun, base::scaled(kControllerWait) - 10ms);
    EXPECT_EQ(accepted.error().code, "CORE_ERROR");
    EXPECT_EQ(accepted.error().message, c.message);
    EXPECT_EQ(accepted.error().user_message.title, "代理服务尚未就绪");
  }
  ASSERT_TRUE(runtime_.stop(&app_).ok());
}

TEST_F(SessionTest, ExitDuringTheAcceptanceCancelsTheStartAndLeavesTheKernel) {
  // The 400 ms delay keeps the acceptance open long enough for the other thread to see the kernel
  // running and begin the exit in the middle of it.
  const ScopedEnv slow("MIHOMO_STANDIN_HTTP_FAULTS", "GET /version=delay:400");
  store_profile();
  SessionContext session = context();
  std::thread closer([&] {
    while (!runtime_.running_identity()) {
      std::this_thread::sleep_for(5ms);
    }
    resume_.begin_exit();
  });
  auto started = start_active_profile(session);
  // Joined before the first assertion: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  closer.join();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().code, "STATE_CONFLICT");
  EXPECT_NE(started.error().message.find(kStartCancelledByExitText), std::string::npos);
  EXPECT_TRUE(runtime_.running_identity()) << "left for the exit clean-up";
  EXPECT_FALSE(state().desired_running);
}

TEST_F(SessionTest, ResumeBaselineChangedMeanwhileFailsBeforeAnythingChanges) {
  auto quiet = test::two_configured_services();
  for (auto& service : quiet.services) {
    // Services with no proxy set, only a bypass list, are the starting point from which an
    // automatic resume may take its baseline.
    service.proxies = test::proxies({}, {}, {}, {"localhost"});
  }
  machine_.set_state(quiet);
  set_mode(NetworkMode::SystemProxy);
  store_profile();
  auto baseline = system_proxy::prepare_automatic_proxy_resume();
  ASSERT_TRUE(baseline.ok()) << baseline.error().display();
  // One more bypass entry on one service, made after the baseline was taken, is enough of a
  // difference for the start to refuse.
  quiet.services[0].proxies = test::proxies({}, {}, {}, {"localhost", "*.corp"});
  machine_.set_state(quiet);
  const std::string before = machine_.state_text();

  SessionContext session = context();
  auto started = start_runtime_for_settings(session, *store_.settings(), *baseline);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().code, "STATE_CONFLICT");
  EXPECT_NE(started.error().message.find(system_proxy::kChangedDuringStartText), std::string::npos);
  EXPECT_EQ(machine_.state_text(), before);
  // With no snapshot document the takeover did not even begin, so there is nothing for a later
  // restore to act on.
  EXPECT_FALSE(fs::exists(machine_.snapshot_path()));
  EXPECT_FALSE(runtime_.running_identity());
}

TEST_F(SessionTest, FailedVerificationRestoresTheEarlierSettings) {
  machine_.set_state(test::two_configured_services());
  const std::string before = machine_.state_text();
  // The helper is said to hold the proxy, but no service carries it: the check fails.
  test::FakeDeviceRuntime device(machine_.root());
  device.device_config = false;
  device.proxy_set = true;
  // A plain pointer to a local object: `device` is declared ahead of the session so that it
  // outlives it.
  device_runtime_ = &device;
  set_mode(NetworkMode::SystemProxy);
  store_profile();
  SessionContext session = context();
  auto started = start_active_profile(session);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().code, "PLATFORM_ERROR");
  EXPECT_EQ(started.error().user_message.description, "已恢复操作前的代理设置。");
  EXPECT_EQ(machine_.state_text(), before);
  EXPECT_FALSE(runtime_.running_identity());
}

// A stop is more than ending a process. With no kernel it still succeeds, records that the user
// wants none, marks the shutdown clean and sends the finished event.
TEST_F(SessionTest, StopWithNothingRunningStillRecordsACleanStop) {
  SessionContext session = context();
  auto stopped = stop_mihomo(session);
  ASSERT_TRUE(stopped.ok()) << stopped.error().message;
  EXPECT_EQ(stopped->state, "stopped");
  EXPECT_FALSE(state().desired_running);
  EXPECT_TRUE(state().clean_shutdown);
  EXPECT_EQ(events_.payloads(kProxyStopFinishedEvent), std::vector<std::string>{"true"});
}

TEST_F(SessionTest, FailingRestoreStillStopsTheKernel) {
  store_profile();
  SessionContext session = context();
  ASSERT_TRUE(start_active_profile(session).ok());
  fs::create_directories(machine_.snapshot_path().parent_path());
  // The temporary stream is closed at the end of this statement, so the broken document is
  // complete on disk before the stop reads it.
  std::ofstream(machine_.snapshot_path()) << "{not a snapshot";
  auto stopped = stop_mihomo(session);
  ASSERT_FALSE(stopped.ok());
  EXPECT_FALSE(runtime_.running_identity());
  // The two flags part here: the proxy settings could not be restored, so the shutdown is not
  // clean, yet the user's wish to stop is recorded all the same.
  EXPECT_FALSE(state().clean_shutdown);
  EXPECT_FALSE(state().desired_running);
  EXPECT_EQ(events_.payloads(kProxyStopFinishedEvent), std::vector<std::string>{"false"});
}

TEST_F(SessionTest, DeletionStopRefusedByItsCheckChangesNothing) {
  auto services = test::two_configured_services();
  machine_.set_state(services);
  set_mode(NetworkMode::SystemProxy);
  store_profile();
  SessionContext session = context();
  ASSERT_TRUE(start_active_profile(session).ok());
  // Another application changes the proxy the takeover set.
  services.services[0].proxies = test::proxies({}, {}, {}, {"localhost", "*.corp"});
  // Replaces the whole network state, so the second service also loses what the takeover had set,
  // not just the first one with its altered bypass list.
  machine_.set_state(services);
  const std::string before = read_text(machine_.data_dir() / "state.json");
  auto stopped = stop_runtime_with_permit(session, true, true);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().code(), "STATE_CONFLICT");
  EXPECT_EQ(read_text(machine_.data_dir() / "state.json"), before);
  // Unlike the failing restore above, this refusal comes before the kernel is touched: it keeps
  // running, the saved state is unchanged, and only the event reports that the stop did not
  // succeed.
  EXPECT_TRUE(runtime_.running_identity());
  EXPECT_FALSE(logged(kUserStopText));
  EXPECT_EQ(events_.payloads(kProxyStopFinishedEvent), std::vector<std::string>{"false"});
}

TEST_F(SessionTest, StopWhileClosingWritesNothing) {
  models::PersistentAppState running;
  // Starts from a wish to run, so that the comparison shows the refused stop did not erase it
  // while the application is closing.
  running.desired_running = true;
  ASSERT_TRUE(store_.save_state(running));
  const std::string before = read_text(machine_.data_dir() / "state.json");
  ASSERT_TRUE(lifecycle_.begin_closing());
  SessionContext session = context();
  auto stopped = stop_mihomo(session);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().code, "STATE_CONFLICT");
  EXPECT_NE(stopped.error().message.find(session_resume::kExitingTransitionText),
            std::string::npos);
  EXPECT_EQ(read_text(machine_.data_dir() / "state.json"), before);
  EXPECT_EQ(events_.payloads(kProxyStopFinishedEvent), std::vector<std::string>{"false"});
}

// ---- the TUN acceptance, on a kernel started beforehand ----

class TunAcceptanceTest : public SessionTest {
 protected:
  TunAcceptanceTest() { set_mode(NetworkMode::Tun); }

  void use_targets(std::string google, std::string cloudflare, std::string openai) {
    // The first two targets are required and expect 204. The third is advisory and expects 401,
    // the answer /models gives, so a refusal for lack of a key counts as having reached the
    // service.
    targets_ = {
        {.name = "google", .url = std::move(google), .expected_status = 204},
        {.name = "cloudflare", .url = std::move(cloudflare), .expected_status = 204},
        {.name = "openai", .url = std::move(openai), .expected_status = 401, .advisory = true}};
  }

  base::Result<base::Unit, AppErrorDto> accept() {
    // A new context for each call picks up the targets set last. The feedback is begun by hand
    // because finish_runtime_start is entered directly, without the start that would otherwise
    // have opened it.
    SessionContext session = context();
    recorded_->begin(NetworkMode::Tun, FeedbackPhase::Validating);
    return finish_runtime_start(session, *store_.settings(), std::nullopt);
  }

  const base::TimeScaleForTest fast_{0.1};
  TargetServer server_;
};

// Each row fixes how the three targets behave and what must follow: one good required answer is
// enough, a wrong status or a bad certificate is final, and only a required target that timed out
// is asked again, up to three attempts in all.
TEST_F(TunAcceptanceTest, AttemptScheduling) {
  start_kernel();
  const test::TempDir ca_dir;
  const test::ThrowawayCa ca(ca_dir.path());
  test::ScriptedServer untrusted(&ca);  // the client does not trust this authority
  test::ScriptedResponse no_content;
  no_content.status = 204;
  untrusted.script("/", no_content);
  struct Case {
    std::string_view name;
    std::string google, cloudflare, openai;
    bool accepted;
    std::size_t attempts;
    // Only the listed paths are checked. The first row leaves out /slow, because whether those
    // requests arrived before the early end is a matter of timing.
    std::map<std::string, int> requests;
    // A handshake must end within the client's limits to count as a certificate failure rather
    // than a time-out; scaled down, a loaded machine can miss them.
    double time_scale = 0.1;
  };
  const Case cases[] = {
      {"first required answer accepts at once",
       server_.url("/ok"),
       server_.url("/slow"),
       server_.url("/slow"),
       true,
       1,
       {{"/ok", 1}}},
      {"certificate failures are final",
       untrusted.url("/"),
       untrusted.url("/"),
       server_.url("/models"),
       false,
       1,
       {{"/models", 1}},
       1.0},
      {"a timed-out target alone is tried again",
       server_.url("/slow"),
       server_.url("/wrong"),
       server_.url("/models"),
       false,
       3,
       {{"/slow", 3}, {"/wrong", 1}, {"/models", 1}}},
      {"openai never causes a retry",
       server_.url("/wrong"),
       server_.url("/wrong"),
       server_.url("/slow"),
       false,
       1,
       {{"/wrong", 2}, {"/slow", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::TimeScaleForTest scale(c.time_scale);
    // A server per row, so the request counts start at zero and a slow request left over from one
    // row cannot be counted in the next.
    TargetServer fresh;
    auto relocated = [&](const std::string& url) {
      const auto at = url.find(server_.url(""));
      return at == 0 ? fresh.url(url.substr(server_.url("").size())) : url;
    };
    use_targets(relocated(c.google), relocated(c.cloudflare), relocated(c.openai));
    // The recorder lives as long as the test, so what the previous row left in it is dropped
    // before the counts below.
    recorded_->attempts.clear();
    recorded_->reports.clear();
    recorded_->probes.clear();
    auto result = accept();
    EXPECT_EQ(result.ok(), c.accepted) << (result.ok() ? "" : result.error().message);
    EXPECT_EQ(recorded_->attempts.size(), c.attempts);
    for (const auto& [path, count] : c.requests) {
      EXPECT_EQ(fresh.requests(path), count) << path;
    }
    if (c.accepted) {
      ASSERT_EQ(recorded_->reports.size(), 1U);
      EXPECT_LT(recorded_->reports[0].checks.size(), 3U) << "ended early";
      ASSERT_EQ(recorded_->probes.size(), 1U);
      EXPECT_TRUE(recorded_->probes[0]) << "the probe completes the partial report";
    } else {
      EXPECT_EQ(result.error().code, "TUN_START_FAILED");
      EXPECT_EQ(result.error().stage, "tun_internet");
      EXPECT_EQ(result.error().user_message.title, "TUN 外网验收未通过");
    }
  }
  EXPECT_FALSE(events_.payloads(kNetworkSafetyReportEvent).empty());
}

TEST_F(TunAcceptanceTest, HelperStillCheckingFailsAndCheckingThenReadyPasses) {
  start_kernel();
  use_targets(server_.url("/ok"), server_.url("/ok"), server_.url("/models"));
  scripted_->statuses = {{TunHelperState::Checking, "初始化中", true, false, "helper busy"}};
  auto stuck = accept();
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error().code, "CORE_ERROR");
  EXPECT_EQ(stuck.error().message, "Mihomo 运行失败: helper busy");
  // A helper that stays in Checking is read four times before the acceptance gives up and passes
  // on the helper's own error text.
  EXPECT_EQ(scripted_->reads.load(), 4U);

  // The counter is also the index into the list. Left at 4 it would select min(4, 1) = 1, the
  // Ready entry, and the Checking state would not be seen at all.
  scripted_->reads = 0;
  scripted_->statuses = {{TunHelperState::Checking, "初始化中", true, false, std::nullopt},
                         {TunHelperState::Ready, "就绪", true, true, std::nullopt}};
  auto passed = accept();
  EXPECT_TRUE(passed.ok()) << (passed.ok() ? "" : passed.error().message);
  // Checking, ready, and ready again once the checks are done.
  EXPECT_EQ(scripted_->reads.load(), 3U);
}

// The helper ends a kernel that reports its TUN set-up failure, however late; a report that comes
// while the checks run still fails the start.
TEST_F(TunAcceptanceTest, ATunSetUpFailureReportedDuringTheChecksFailsTheStart) {
  start_kernel();
  use_targets(server_.url("/ok"), server_.url("/ok"), server_.url("/models"));
  const std::string failure =
      "Start TUN listening error: configure tun interface: Connect: operation not permitted";
  // Both entries say Ready; only the second carries a failure text. The start must therefore look
  // at the error as well as the state, and must read the helper again after the checks.
  scripted_->statuses = {{TunHelperState::Ready, "就绪", true, true, std::nullopt},
                         {TunHelperState::Ready, "就绪", true, false, failure}};
  auto failed = accept();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, "CORE_ERROR");
  EXPECT_EQ(failed.error().message, "Mihomo 运行失败: " + failure);
  EXPECT_EQ(scripted_->reads.load(), 2U);
  EXPECT_GE(server_.requests("/ok"), 1) << "the checks ran before the second read";
}

TEST_F(TunAcceptanceTest, RouteErrorOfThisRunFailsTheStartAndOneOfAnEarlierRunDoesNot) {
  start_kernel();
  use_targets(server_.url("/ok"), server_.url("/ok"), server_.url("/models"));
  const base::Timestamp started_at = *runtime_.status(&app_).started_at;
  runtime_.log_ring()->append(
      runtime::RuntimeLog{started_at - 1s, "error", "stdout", "Route setup failed: file exists"});
  // This half has to come first: the log ring keeps its entries, so once an error dated within
  // this run is in it, later acceptances would fail too.
  EXPECT_TRUE(accept().ok());

  // 1 ms after the kernel's start is enough to belong to this run, while the same text dated 1 s
  // before it was ignored. Only the time stamp decides.
  runtime_.log_ring()->append(
      runtime::RuntimeLog{started_at + 1ms, "error", "stdout", "Route setup failed: file exists"});
  auto failed = accept();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, "CORE_ERROR");
  EXPECT_EQ(failed.error().message, "Mihomo 运行失败: Route setup failed: file exists");
}

TEST_F(TunAcceptanceTest, StartLogsTunWarningsBeforeThePreparationAndTheFallbackAsAWarning) {
  use_targets(server_.url("/ok"), server_.url("/ok"), server_.url("/models"));
  store_profile();  // no DNS section: the TUN configuration notes its built-in DNS
  SessionContext session = context();
  ASSERT_TRUE(start_active_profile(session).ok());
  using app_log::LogLevel;
  using app_log::LogSource;
  std::vector<std::pair<std::string, LogLevel>> runtime_entries;
  // Keeps the runtime's entries alone, in the order they were logged, because the positions
  // compared below mean nothing if other sources are mixed in.
  for (const auto& entry : journal_.entries()) {
    if (entry.source == static_cast<std::uint8_t>(LogSource::Runtime)) {
      runtime_entries.emplace_back(entry.message, static_cast<LogLevel>(entry.level));
    }
  }
  ASSERT_GE(runtime_entries.size(), 3U);
  EXPECT_TRUE(runtime_entries[0].first.starts_with("TUN ")) << runtime_entries[0].first;
  EXPECT_EQ(runtime_entries[0].second, LogLevel::Info);
  const auto preparation = std::find_if(
      runtime_entries.begin(), runtime_entries.end(),
      [](const auto& entry) { return entry.first.starts_with("准备启动：模式=Tun；"); });
  ASSERT_NE(preparation, runtime_entries.end());
  const auto fallback = std::find(runtime_entries.begin(), runtime_entries.end(),
                                  std::pair{std::string(kDeviceFallbackText), LogLevel::Warn});
  ASSERT_NE(fallback, runtime_entries.end()) << "the fallback is logged at level warn";
  // Both iterators point into the same vector, so this compares positions: the preparation is
  // logged ahead of the fallback.
  EXPECT_LT(preparation, fallback);
}

TEST_F(TunAcceptanceTest, KernelThatExitsDuringTheAcceptanceEndsTheStart) {
  const ScopedEnv crash("MIHOMO_STANDIN_CRASH_AFTER_MS", "400");
  // With every target slow, no early answer can accept the start, so the checks are still running
  // when the kernel exits 400 ms after its launch.
  use_targets(server_.url("/slow"), server_.url("/slow"), server_.url("/slow"));
  store_profile();
  SessionContext session = context();
  auto started = start_active_profile(session);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().code, "TUN_START_FAILED");
  EXPECT_EQ(started.error().stage, "tun_cancelled");
  EXPECT_NE(started.error().message.find(kRunEndedText), std::string::npos);
  EXPECT_FALSE(state().desired_running);
  // No device could be delegated, so the helper ran the kernel; both show in the log.
  EXPECT_TRUE(logged(kDeviceFallbackText));
  EXPECT_TRUE(logged("TUN 启动未完成：阶段=tun_cancelled；" + started.error().message));
}

}  // namespace
}  // namespace quorvine::session
