// The entry point's classification, the status line of each verification and the publishing of
// observations into a snapshot, as tables; and the single-flight read on its own.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "routing_app/ingress.hpp"
#include "routing_app/route_status.hpp"

namespace quorvine::domain_routing {
namespace {

using ingress::IngressState;
using ingress::Tri;
using models::NetworkMode;

TEST(Ingress, ClassificationTable) {
  struct Case {
    Tri tun;
    Tri verified;
    Tri proxy;
    NetworkMode saved;
    IngressState state;
    std::string_view message;
  };
  const Tri any = Tri::Yes;  // stands for "any": the row must not depend on it
  // The rows follow the order of decision. An unknown TUN state settles it; with TUN on, its
  // verification decides, and the proxy and the saved mode do not matter. With TUN off the proxy
  // state decides, and when that is off too the saved mode tells a deliberate local-only setup
  // (Manual) from a takeover that did not happen.
  const std::vector<Case> cases = {
      {Tri::Unknown, any, any, NetworkMode::Tun, IngressState::Unknown, ingress::kUnknownMessage},
      {Tri::Yes, Tri::No, Tri::Yes, NetworkMode::Tun, IngressState::Unavailable,
       ingress::kTunFailedMessage},
      {Tri::Yes, Tri::Unknown, Tri::Yes, NetworkMode::Tun, IngressState::Unknown,
       ingress::kUnknownMessage},
      {Tri::Yes, Tri::Yes, Tri::No, NetworkMode::Manual, IngressState::Tun, ingress::kTunMessage},
      {Tri::No, any, Tri::Unknown, NetworkMode::Manual, IngressState::Unknown,
       ingress::kUnknownMessage},
      {Tri::No, Tri::No, Tri::Yes, NetworkMode::Manual, IngressState::SystemProxy,
       ingress::kSystemProxyMessage},
      {Tri::No, any, Tri::No, NetworkMode::SystemProxy, IngressState::Unavailable,
       ingress::kNotTakenOverMessage},
      {Tri::No, any, Tri::No, NetworkMode::Tun, IngressState::Unavailable,
       ingress::kNotTakenOverMessage},
      {Tri::No, any, Tri::No, NetworkMode::Manual, IngressState::LocalOnly,
       ingress::kLocalOnlyMessage},
  };
  for (const Case& c : cases) {
    // The arguments are not in the order of the table's fields. Three of them share the type Tri,
    // so a swapped pair would still compile.
    const ingress::Ingress got = ingress::classify_ingress(c.saved, c.proxy, c.tun, c.verified);
    EXPECT_EQ(got.state, c.state) << c.message;
    EXPECT_EQ(got.message, c.message);
  }
}

TEST(Ingress, StatusLineTable) {
  struct Case {
    std::string_view verification;
    IngressState ingress;
    std::string_view status;
  };
  // The "verified" rows go through six ingress states, with the system proxy and TUN sharing one
  // line. The other words are tried with one ingress each; "off", for example, says closed even
  // while TUN is up.
  const std::vector<Case> cases = {
      {"off", IngressState::Tun, "已关闭"},
      {"changed", IngressState::Unknown, "配置正在变化 · 请刷新状态重新核对"},
      {"verified", IngressState::Stopped, "已启用 · 暂停，等待代理启动"},
      {"verified", IngressState::SystemProxy,
       "规则已生效 · 仅处理进入核心的新连接；不代表模型请求成功"},
      {"verified", IngressState::Tun, "规则已生效 · 仅处理进入核心的新连接；不代表模型请求成功"},
      {"verified", IngressState::LocalOnly, "规则已载入 · 仅本地入口，系统流量未接管"},
      {"verified", IngressState::Unavailable, "规则已核对 · 代理入口未就绪，路由暂未接管"},
      {"verified", IngressState::Unknown, "规则已核对 · 代理入口待核对"},
      {"mismatch", IngressState::Tun, "尚未生效 · 核心规则或模式不一致，请重新应用或关闭路由"},
      {"wrong_mode", IngressState::LocalOnly, "已配置 · 当前非规则模式，不生效"},
      {"unavailable", IngressState::SystemProxy,
       "生效状态待核对 · 核心读取未完成，请刷新状态；未自动改变网络"},
      {"waiting_core", IngressState::Stopped, "已启用 · 暂停，等待代理启动"},
      {"missing_target", IngressState::Unknown, "出口已失效 · 请重新选择出口或关闭路由"},
      {"pending", IngressState::Unknown, "已配置 · 等待核对核心规则"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ingress::route_status(c.verification, ingress::make(c.ingress)), c.status)
        << c.verification;
  }
}

TEST(Ingress, PublishingObservations) {
  struct Case {
    bool enabled;
    std::string before;
    RuleOutcome outcome;
    bool unchanged;
    std::string after;
    IngressState ingress;
  };
  // A default Status is a success. The two failures differ in kind: a conflict means the rules
  // were read and do not match, any other error that the reading did not succeed.
  const Status ok{};
  const Status conflict = fail(AppError::conflict("rules differ"));
  const Status timeout = fail(AppError::runtime("slow"));
  // An empty outcome leaves the earlier word in place, as with "waiting_core". In the fifth row
  // the rules are fine but the state changed meanwhile, so the result is "changed" and the
  // observed LocalOnly is replaced by Unknown. A disabled document stays "off" whatever the last
  // flag says.
  const std::vector<Case> cases = {
      {true, "pending", ok, true, "verified", IngressState::LocalOnly},
      {true, "pending", conflict, true, "mismatch", IngressState::LocalOnly},
      {true, "pending", timeout, true, "unavailable", IngressState::LocalOnly},
      {true, "waiting_core", std::nullopt, true, "waiting_core", IngressState::LocalOnly},
      {true, "pending", ok, false, "changed", IngressState::Unknown},
      {false, "off", std::nullopt, false, "off", IngressState::Unknown},
  };
  for (const Case& c : cases) {
    Snapshot snapshot;
    snapshot.document.enabled = c.enabled;
    snapshot.verification = c.before;
    publish_observations(snapshot, ingress::make(IngressState::LocalOnly), c.outcome, c.unchanged);
    EXPECT_EQ(snapshot.verification, c.after) << c.before;
    EXPECT_EQ(snapshot.ingress.state, c.ingress) << c.before;
    // The line must be built from the new word and the new ingress, not from the values the
    // snapshot held before.
    EXPECT_EQ(snapshot.status, ingress::route_status(c.after, snapshot.ingress));
  }
}

TEST(Ingress, OneReadInFlightServesEveryCallerUntilItsOwnDeadline) {
  ingress::Flight<int> flight;
  std::atomic<int> reads{0};
  std::atomic<bool> release{false};
  // The read stays in flight until the test sets release, so the test decides when it ends. The
  // counter shows how often it was really run.
  const auto slow = [&] {
    ++reads;
    while (!release) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 7;
  };
  // One absolute deadline is shared by the 20 callers, so they all give up after about 100 ms in
  // total and not one after another.
  const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  std::vector<std::thread> callers;
  std::atomic<int> missed{0};
  for (int i = 0; i < 20; ++i) {
    callers.emplace_back([&] {
      if (!flight.await("k", slow, soon)) {
        ++missed;
      }
    });
  }
  for (std::thread& caller : callers) {
    // All callers must be back before release is set. That they return at all shows the slow read
    // does not run on their threads.
    caller.join();
  }
  EXPECT_EQ(missed, 20);
  EXPECT_EQ(flight.started(), 1u);
  // A caller coming while it still runs joins it and gets its answer once it ends.
  release = true;
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The answer comes from the read begun for the 20 callers above. A second run would also return
  // 7, so the counter checked next is what proves the sharing.
  EXPECT_EQ(flight.await("k", slow, later), 7);
  EXPECT_EQ(reads, 1);
  // Nothing is kept once the read has ended: a later caller reads afresh (the ended read may
  // still be leaving its slot for a moment).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The time limit turns a read that never starts afresh into a failed check instead of an endless
  // loop.
  while (flight.started() < 2u && std::chrono::steady_clock::now() < give_up) {
    (void)flight.await("k", slow, later);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(flight.started(), 2u);
}

}  // namespace
}  // namespace quorvine::domain_routing
