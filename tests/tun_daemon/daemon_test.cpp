/*
 * Drives the helper's request dispatcher in process: most tests build a request dictionary, pass
 * it to handle_request with a caller's uid and compare the reply's status, message or snapshot
 * with what is expected. The fixture owns the runtime that the service works on, so a test can put
 * a child, a lease or log lines straight into the state and then ask about them. One test goes
 * over a socket pair and through serve_peer instead, where the peer is judged before its request
 * is read. The connection slots are tested on their own, without a service.
 */
#include "tun_daemon/daemon.hpp"
#include "base/build_version.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process.hpp"
#include "platform/code_signature.hpp"
#include "support/temp_dir.hpp"
#include "tun_daemon/reload.hpp"
#include "tun_daemon/session.hpp"
#include "tun_service/xpc.hpp"

namespace quorvine::tun_service::daemon {
namespace {

namespace xpc = platform::xpc;

constexpr Uid kOwner = 501;
constexpr Uid kOther = 502;
// Well-formed as the helper sees it: 64 characters, all hexadecimal digits. The cases below show
// 63 characters or a single 'g' being refused.
const std::string kLease(64, 'a');
// What the helper asks of the application; this test program is not signed so.
const std::string kApplicationRequirement = platform::code_signature::designated_requirement_text(
    {platform::code_signature::Identity{"com.nolbrek.pallidon", "QUORVINE01", true, false}, "",
     std::nullopt});

// The op goes in first and the other keys are moved in after it, so a dictionary passed with
// std::move is used up by the call.
xpc::Dictionary request(std::string_view op, xpc::Dictionary keys = {}) {
  xpc::Dictionary made;
  made.set_string("op", std::string(op));
  for (auto& [key, value] : std::move(keys).take_entries()) {
    made.set(std::move(key), std::move(value));
  }
  return made;
}

// Returns the bare keys, not a finished request, so that a test can add a pid, port or mode before
// wrapping them with request().
xpc::Dictionary with_lease(std::string lease) {
  xpc::Dictionary keys;
  keys.set_string("lease", std::move(lease));
  return keys;
}

// The dispatcher over a state of the test's own; staging has no kernel to take.
class DaemonDispatchTest : public ::testing::Test {
 protected:
  // The kernel is a ready-made failure and the lookup by uid finds nothing, so no test here can
  // expect a request to get as far as starting a kernel.
  DaemonDispatchTest()
      : service_{runtime_, Place{dir_.path(),
                                 base::Result<std::filesystem::path, std::string>(
                                     base::fail(std::string("no kernel here"))),
                                 [](Uid) { return std::optional<std::filesystem::path>(); }}} {
    runtime_.state.platform_root = dir_.path();
  }

  xpc::Dictionary ask(const xpc::Dictionary& message, Uid caller = kOwner) {
    return handle_request(service_, message, caller);
  }

  static std::string message_of(const xpc::Dictionary& reply) {
    EXPECT_EQ(reply.get_int64("status"), 1);
    EXPECT_FALSE(reply.find("running")) << "a failure carries no snapshot";
    return std::string(reply.get_string("message").value_or("<none>"));
  }

  // A root-run session of kOwner; the child is a plain sleeper.
  void run_session() {
    base::process::Command command;
    command.program = "/bin/sleep";
    command.args = {"60"};
    auto child = base::process::spawn(std::move(command));
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(child);
    runtime_.state.child = std::move(*child);
    // Records the owner and the lease that later requests are measured against; a test that needs
    // a mismatch sends other bytes or another uid.
    begin_session(runtime_.state, kOwner, kLease);
  }

  // The order of these members matters. They are constructed from top to bottom, and service_ is
  // built from dir_'s path and runtime_, so it has to come last.
  test::TempDir dir_;
  Runtime runtime_;
  Service service_;
};

TEST_F(DaemonDispatchTest, OperationsAreMatchedByTheirExactBytes) {
  std::vector<xpc::Dictionary> unknown;
  // Each is a near miss: a capital letter, a trailing blank, no text at all, and a hyphen where
  // open_device has an underscore.
  for (std::string_view op : {"Status", "status ", "", "open-device"}) {
    unknown.push_back(request(op));
  }
  // This message has no op key, and the next one has an integer under it. Both must get the same
  // answer as an unknown name.
  unknown.emplace_back();
  xpc::Dictionary numbered;
  numbered.set_int64("op", 1);
  unknown.push_back(std::move(numbered));
  for (const xpc::Dictionary& message : unknown) {
    EXPECT_EQ(message_of(ask(message)), kUnknownOpText);
  }
}

TEST_F(DaemonDispatchTest, AStatusReplyCarriesTheSnapshot) {
  const xpc::Dictionary reply = ask(request("status"));
  EXPECT_EQ(reply.get_int64("status"), 0);
  EXPECT_EQ(reply.get_string("helper_version"), base::build_version());
  EXPECT_EQ(reply.get_uint64("protocol_version"), 3U);
  EXPECT_EQ(reply.get_bool("running"), false);
  EXPECT_EQ(reply.get_uint64("pid"), 0U);
  // With nothing to report, these keys are absent rather than present and empty.
  EXPECT_FALSE(reply.find("message"));
  EXPECT_FALSE(reply.find("last_error"));
}

// No session runs in this test. A request with a bad value must therefore be answered with the
// text for that value; an answer about the session would mean the checks had changed places.
TEST_F(DaemonDispatchTest, RequestValuesAreCheckedBeforeTheSession) {
  const std::string upper(64, 'A');
  xpc::Dictionary pid_zero = with_lease(kLease);
  pid_zero.set_uint64("pid", 0);
  xpc::Dictionary pid_one = with_lease(kLease);
  pid_one.set_uint64("pid", 1);
  xpc::Dictionary pid_high = with_lease(kLease);
  // 2147483648 is 2^31, one more than a signed 32-bit pid can hold. Together with 0 and 1 it marks
  // the refused values on both sides of the range; a pid of 2 gets past this check in the root-run
  // session test.
  pid_high.set_uint64("pid", 2147483648ULL);
  xpc::Dictionary port_high = with_lease(kLease);
  // One above 65535, the highest port number.
  port_high.set_uint64("proxy_port", 65536);
  struct Case {
    xpc::Dictionary message;
    std::string_view expected;
  };
  std::vector<Case> cases;
  for (std::string_view op :
       {"open_device", "set_device_route", "set_device_proxy", "stop_lease", "set_mode"}) {
    cases.push_back({request(op), kMissingLeaseText});
    cases.push_back({request(op, with_lease(std::string(63, 'a'))), kLeaseFormText});
    // The length is right and one character is wrong: 'g' is the first letter after the
    // hexadecimal digits.
    cases.push_back({request(op, with_lease(std::string(63, 'a') + "g")), kLeaseFormText});
  }
  cases.push_back({request("heartbeat"), kMissingLeaseText});
  // The heartbeat does not check the form: nothing runs, so it says so.
  cases.push_back({request("heartbeat", with_lease("short")), kNotRunningText});
  cases.push_back({request("set_device_route", std::move(pid_zero)), kInvalidPidText});
  cases.push_back({request("set_device_route", std::move(pid_one)), kInvalidPidText});
  cases.push_back({request("set_device_route", std::move(pid_high)), kInvalidPidText});
  cases.push_back({request("set_device_proxy", std::move(port_high)), kInvalidPortText});
  // A prepare needs no lease to get to the configuration check, while start and reload are given a
  // good one so that the missing configuration is all that is left to refuse.
  cases.push_back({request("prepare"), "缺少 TUN 配置"});
  cases.push_back({request("start", with_lease(kLease)), "缺少 TUN 配置"});
  cases.push_back({request("reload", with_lease(kLease)), "缺少 TUN 配置"});
  // A reload's configuration passes the policy before anything else is looked at.
  xpc::Dictionary refused = with_lease(kLease);
  const std::string listeners = "listeners: []\n";
  refused.set_data("config", xpc::Data(listeners.begin(), listeners.end()));
  cases.push_back({request("reload", std::move(refused)), "特权 TUN 配置禁止字段：listeners"});
  xpc::Dictionary unknown_mode = with_lease(kLease);
  unknown_mode.set_string("mode", "fast");
  cases.push_back({request("set_mode", std::move(unknown_mode)), kInvalidModeText});
  // Without a session every lease has expired.
  xpc::Dictionary proxy = with_lease(upper);
  // Both values are good here, since an upper-case lease also passes the form check, so the answer
  // comes from the session check.
  proxy.set_uint64("proxy_port", 7890);
  cases.push_back({request("set_device_proxy", std::move(proxy)), kLeaseExpiredText});
  for (const Case& c : cases) {
    EXPECT_EQ(message_of(ask(c.message)), c.expected) << c.message.get_string("op").value_or("");
  }
}

TEST_F(DaemonDispatchTest, AnotherUsersSessionIsLeftAlone) {
  run_session();
  EXPECT_EQ(message_of(ask(request("status"), kOther)), kOtherUserText);
  EXPECT_EQ(message_of(ask(request("stop"), kOther)), kOtherUserText);
  EXPECT_EQ(message_of(ask(request("logs"), kOther)), kOtherUserText);
  EXPECT_EQ(message_of(ask(request("open_device", with_lease(kLease)), kOther)), kOtherUserText);
  // The lease is the right one but the caller is not its owner. A heartbeat answers this as an
  // expired lease, unlike the operations above, which name the other user.
  EXPECT_EQ(message_of(ask(request("heartbeat", with_lease(kLease)), kOther)), kLeaseExpiredText);
  EXPECT_TRUE(runtime_.state.child);
  EXPECT_EQ(ask(request("status")).get_bool("running"), true);
}

TEST_F(DaemonDispatchTest, TheOwnersRequestsAgainstARootRunSession) {
  run_session();
  const std::string upper(64, 'A');
  // Leases compare byte for byte.
  EXPECT_EQ(message_of(ask(request("heartbeat", with_lease(upper)))), kLeaseExpiredText);
  // The same wrong lease gets a different text from stop_lease than from heartbeat.
  EXPECT_EQ(message_of(ask(request("stop_lease", with_lease(upper)))), kStaleStopText);
  EXPECT_EQ(message_of(ask(request("open_device", with_lease(kLease)))), kAlreadyRunningText);
  xpc::Dictionary route = with_lease(kLease);
  // The lowest pid that passes the value check, so the request goes on to find that a root-run
  // session has no device to route.
  route.set_uint64("pid", 2);
  EXPECT_EQ(message_of(ask(request("set_device_route", std::move(route)))), kNoDeviceText);
  xpc::Dictionary proxy = with_lease(kLease);
  // Port 0 is within the accepted range, so the refusal comes from the state of the kernel and not
  // from the value.
  proxy.set_uint64("proxy_port", 0);
  EXPECT_EQ(message_of(ask(request("set_device_proxy", std::move(proxy)))), kKernelNotReadyText);
  // This session's kernel has no controller the helper made a secret for.
  xpc::Dictionary mode = with_lease(kLease);
  mode.set_string("mode", "global");
  EXPECT_EQ(message_of(ask(request("set_mode", std::move(mode)))), kNotRootKernelText);
  // Still answered with success, so none of the refusals above ended the session or changed its
  // lease.
  EXPECT_EQ(ask(request("heartbeat", with_lease(kLease))).get_int64("status"), 0);

  const xpc::Dictionary stopped = ask(request("stop_lease", with_lease(kLease)));
  EXPECT_EQ(stopped.get_int64("status"), 0);
  EXPECT_EQ(stopped.get_bool("running"), false);
  EXPECT_FALSE(runtime_.state.child);
  // With nothing running, stop and stop_lease succeed without a change.
  EXPECT_EQ(ask(request("stop_lease", with_lease(kLease))).get_int64("status"), 0);
  // Even another user may ask, because no session is left that could belong to someone else.
  EXPECT_EQ(ask(request("stop"), kOther).get_int64("status"), 0);
}

TEST_F(DaemonDispatchTest, LogsAreClampedToOneToTwoThousandEntries) {
  // More lines than the largest reply may hold, so the limit of 5000 is cut by the clamp and not
  // by a lack of lines.
  for (int i = 0; i < 2100; ++i) {
    push_log(*runtime_.state.logs, kOwner, "info", "helper", "line " + std::to_string(i));
  }
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t entries;
  };
  // A missing limit and a limit of 0 both give one entry, 3 is taken as it is, and 5000 comes down
  // to 2000.
  for (const Case& c : {Case{std::nullopt, 1}, Case{0, 1}, Case{3, 3}, Case{5000, 2000}}) {
    xpc::Dictionary keys;
    if (c.limit) {
      keys.set_uint64("limit", *c.limit);
    }
    const xpc::Dictionary reply = ask(request("logs", std::move(keys)));
    ASSERT_EQ(reply.get_int64("status"), 0);
    EXPECT_TRUE(reply.find("running"));
    const auto logs = nlohmann::json::parse(std::string(reply.get_string("logs").value_or("")));
    ASSERT_EQ(logs.size(), c.entries);
    // Whatever the limit, the newest line is the last one, so lines are dropped from the old end.
    EXPECT_EQ(logs.back()["message"], "line 2099");
    EXPECT_EQ(logs.back()["source"], "helper");
  }
}

// 2000 lines of 16 KiB are more than one frame carries: the reply keeps the newest lines that fit,
// after a first line that says how many older ones it left out. Lines that grow when written as
// JSON (quotes) leave room for fewer.
TEST_F(DaemonDispatchTest, ALogsReplyAlwaysFitsOneFrame) {
  constexpr std::size_t kLines = 2000;
  // A quote takes two bytes in JSON, as it is written with a backslash, so the second round
  // doubles the filling of each line.
  for (const char fill : {'x', '"'}) {
    SCOPED_TRACE(std::string("filled with ") + fill);
    runtime_.state.logs->clear();
    for (std::size_t i = 0; i < kLines; ++i) {
      push_log(*runtime_.state.logs, kOwner, "info", "stdout",
               std::to_string(i) + " " + std::string(16 * 1024, fill));
    }
    xpc::Dictionary keys;
    keys.set_uint64("limit", kLines);
    const xpc::Message reply(ask(request("logs", std::move(keys))));
    std::vector<int> descriptors;
    const auto encoded = xpc::encode(reply, descriptors);
    // Encoding the reply is the actual test of its size; the checks after it look at which lines
    // were kept.
    ASSERT_TRUE(encoded) << encoded.error();
    const auto& dictionary = std::get<xpc::Dictionary>(reply);
    ASSERT_EQ(dictionary.get_int64("status"), 0);
    EXPECT_TRUE(dictionary.find("running"));
    const auto logs = nlohmann::json::parse(std::string(*dictionary.get_string("logs")));
    ASSERT_GE(logs.size(), 2U);
    // One entry is the note about omitted lines, so with 501 entries 500 lines were kept and 1500
    // left out. Entry 1 must then begin with "1500 ", entry 2 with "1501 " and so on.
    const std::size_t omitted = kLines - (logs.size() - 1);
    EXPECT_EQ(logs[0]["message"],
              "因单次回复大小有限，省略了较早的 " + std::to_string(omitted) + " 条日志");
    EXPECT_EQ(logs[0]["source"], "helper");
    EXPECT_EQ(logs[0]["level"], "warn");
    for (std::size_t i = 1; i < logs.size(); ++i) {
      ASSERT_TRUE(
          logs[i]["message"].get<std::string>().starts_with(std::to_string(omitted + i - 1) + " "))
          << "entry " << i << " is not the next newer line";
    }
    // Nothing was left out that the frame had room for.
    EXPECT_GT(encoded->size() + logs[1].dump().size(), xpc::kFrameLimit);
  }
}

// A peer that fails the requirement, or any peer where the system cannot check one, gets the
// service's identity and then a closed connection; its request never reaches the dispatcher.
TEST_F(DaemonDispatchTest, ARefusedPeerNeverReachesTheDispatcher) {
  run_session();
  struct Case {
    std::string name;
    bool peer_checks;
  };
  for (const Case& c : {Case{"unsigned_peer", true}, Case{"no_peer_check", false}}) {
    SCOPED_TRACE(c.name);
    // Left empty, the usual check stays in place and this test program fails it. Holding a null
    // function, it plays a system that cannot check peers.
    std::optional<tun_service::xpc::PeerRequirementFunctionForTest> none;
    if (!c.peer_checks) {
      none.emplace(nullptr);
    }
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    xpc::Fd client(ends[0]);
    // The request is written before the peer is served because one thread plays both sides: it
    // waits in the socket's buffer, and serve_peer has returned by the time the answer is read.
    ASSERT_TRUE(xpc::write_message(client.get(), xpc::Message(request("stop"))));
    // The connection takes over the second descriptor. Once that end is closed, the last read
    // below meets the end of the stream instead of waiting for more.
    serve_peer(service_, xpc::PeerConnection(xpc::Fd(ends[1])), kApplicationRequirement);
    auto identity = xpc::read_message(client.get());
    ASSERT_TRUE(identity) << identity.error();
    const auto* value = std::get_if<xpc::Scalar>(&*identity);
    ASSERT_TRUE(value != nullptr && std::holds_alternative<xpc::Fd>(*value));
    EXPECT_FALSE(xpc::read_message(client.get())) << "no reply after the identity";
    EXPECT_TRUE(runtime_.state.child) << "the stop was never carried out";
  }
}

// Connections are counted per user and in all; a place given back serves the next one.
TEST(ConnectionSlotsTest, ConnectionsAreBoundedPerUserAndInAll) {
  // Three places in all and two for each user.
  ConnectionSlots slots(3, 2);
  auto first = slots.take(kOwner);
  auto second = slots.take(kOwner);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(slots.take(kOwner)) << "a third of one user";
  auto other = slots.take(kOther);
  ASSERT_TRUE(other);
  // User 503 holds nothing yet, so only the total can refuse it.
  EXPECT_FALSE(slots.take(503)) << "a fourth in all";
  // Letting go of the returned value is what gives the place back.
  first.reset();
  auto again = slots.take(503);
  EXPECT_TRUE(again);
  // The owner is down to one place, below the limit of two, but the places of kOther and 503 bring
  // the total to three again.
  EXPECT_FALSE(slots.take(kOwner)) << "still three in all";
  second.reset();
  EXPECT_TRUE(slots.take(kOwner));
}

}  // namespace
}  // namespace quorvine::tun_service::daemon
