/*
 * Works out which entry point, if any, brings traffic into the kernel, and words the result for a
 * status line. When the kernel runs, read_ingress gathers what the system proxy, the running
 * configuration and, if TUN is on, the helper report, and classify_ingress folds those answers
 * into one state. An answer that is late, failed or malformed becomes Tri::Unknown instead of
 * being taken as a no. The system proxy and helper reads go through Sources::flights, which must
 * be set whenever either reader is, so that concurrent callers join one read.
 */
#include "routing_app/ingress.hpp"

#include <charconv>
#include <future>
#include <utility>

#include "base/sync.hpp"
#include "base/yaml_edit.hpp"
#include "kernel/mihomo_api.hpp"

namespace quorvine::domain_routing::ingress {
namespace {

using Clock = std::chrono::steady_clock;
using models::RuntimePhase;

// The non-negative integer scalar `node`, when it is one.
std::optional<std::int64_t> descriptor_of(const base::yaml::Node& node) {
  if (!node.IsScalar() || base::yaml::scalar_kind(node) != base::yaml::ScalarKind::Int) {
    return std::nullopt;
  }
  const std::string_view text = node.Scalar();
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the end check is what rejects partly
  // numeric text: "12abc" parses as 12 but leaves "abc" over and yields none.
  if (error != std::errc() || end != text.data() + text.size() || value < 0) {
    return std::nullopt;
  }
  return value;
}

// The JSON counterpart of descriptor_of, with the same int64 result so that read_ingress can
// compare the two. A missing, non-integer or negative value is none.
std::optional<std::int64_t> json_descriptor(const base::json::Value& tun) {
  const auto found = tun.find("file-descriptor");
  if (found == tun.end() || !found->is_number_integer()) {
    return std::nullopt;
  }
  const std::int64_t value = found->get<std::int64_t>();
  if (value < 0) {
    return std::nullopt;
  }
  return value;
}

// Yes needs the helper to vouch for the very process this application runs as its kernel. No is a
// definite denial, while Unknown covers every case in which the question could not be settled.
Tri tun_verification(const Sources& sources, Clock::time_point deadline) {
  const auto identity = sources.runtime.running_identity();
  // With the deadline gone or no reader set, leave before a read is started that nobody could wait
  // for.
  if (Clock::now() >= deadline || !sources.helper_status) {
    return Tri::Unknown;
  }
  auto helper = sources.flights->helper.await(
      "",
      [read = sources.helper_status]() -> HelperReading {
        // The flight carries a plain HelperReading, so an unread status leaves by exception;
        // Flight::await catches it on the worker and hands every waiting caller an empty result.
        auto reading = read();
        if (!reading) {
          throw std::runtime_error("helper status unread");
        }
        return *reading;
      },
      deadline);
  if (!helper || !identity) {
    return Tri::Unknown;
  }
  // These two states give no verdict yet. State::Other is not among them: it falls through and
  // counts as No, because only Ready can verify.
  if (helper->state == HelperReading::State::Checking ||
      helper->state == HelperReading::State::Unreachable) {
    return Tri::Unknown;
  }
  // The optional pid is tested before it is dereferenced. A helper running pid 420 while the
  // identity says 421 gives No.
  const bool verified = helper->state == HelperReading::State::Ready && helper->supported &&
                        helper->runtime_running && helper->runtime_pid &&
                        *helper->runtime_pid == identity->process_id;
  return verified ? Tri::Yes : Tri::No;
}

}  // namespace

Ingress make(IngressState state) {
  switch (state) {
    case IngressState::Stopped:
      return {state, std::string(kStoppedMessage)};
    case IngressState::SystemProxy:
      return {state, std::string(kSystemProxyMessage)};
    case IngressState::Tun:
      return {state, std::string(kTunMessage)};
    case IngressState::LocalOnly:
      return {state, std::string(kLocalOnlyMessage)};
    case IngressState::Unavailable:
      return {state, std::string(kNotTakenOverMessage)};
    case IngressState::Unknown:
      break;
  }
  // Shared by IngressState::Unknown and by a value outside the enumeration.
  return {IngressState::Unknown, std::string(kUnknownMessage)};
}

Ingress not_running(RuntimePhase phase) {
  if (phase == RuntimePhase::Uninitialized || phase == RuntimePhase::Stopped ||
      phase == RuntimePhase::Crashed) {
    return make(IngressState::Stopped);
  }
  return {IngressState::Unknown, std::string(kSwitchingMessage)};
}

// TUN is judged before the system proxy and the saved mode comes last. An active system proxy
// therefore cannot hide a TUN entry that failed verification: tun Yes with tun_verified No is
// Unavailable even when system_proxy is Yes.
Ingress classify_ingress(models::NetworkMode saved, Tri system_proxy, Tri tun, Tri tun_verified) {
  if (tun == Tri::Unknown) {
    return make(IngressState::Unknown);
  }
  if (tun == Tri::Yes) {
    switch (tun_verified) {
      case Tri::No:
        return {IngressState::Unavailable, std::string(kTunFailedMessage)};
      case Tri::Unknown:
        return make(IngressState::Unknown);
      case Tri::Yes:
        return make(IngressState::Tun);
    }
  }
  switch (system_proxy) {
    case Tri::Unknown:
      return make(IngressState::Unknown);
    case Tri::Yes:
      return make(IngressState::SystemProxy);
    case Tri::No:
      break;
  }
  // The saved mode counts only here, with both entries known to be off: Manual expects no
  // takeover, any other mode means one is still absent.
  if (saved == models::NetworkMode::Manual) {
    return make(IngressState::LocalOnly);
  }
  return make(IngressState::Unavailable);
}

std::string route_status(std::string_view verification, const Ingress& ingress) {
  if (verification == "off") {
    return "已关闭";
  }
  if (verification == "changed") {
    return "配置正在变化 · 请刷新状态重新核对";
  }
  if (verification == "verified") {
    switch (ingress.state) {
      case IngressState::Stopped:
        return "已启用 · 暂停，等待代理启动";
      case IngressState::SystemProxy:
      case IngressState::Tun:
        return "规则已生效 · 仅处理进入核心的新连接；不代表模型请求成功";
      case IngressState::LocalOnly:
        return "规则已载入 · 仅本地入口，系统流量未接管";
      case IngressState::Unavailable:
        return "规则已核对 · 代理入口未就绪，路由暂未接管";
      case IngressState::Unknown:
        return "规则已核对 · 代理入口待核对";
    }
  }
  if (verification == "mismatch") {
    return "尚未生效 · 核心规则或模式不一致，请重新应用或关闭路由";
  }
  if (verification == "wrong_mode") {
    return "已配置 · 当前非规则模式，不生效";
  }
  if (verification == "unavailable") {
    return "生效状态待核对 · 核心读取未完成，请刷新状态；未自动改变网络";
  }
  if (verification == "waiting_core") {
    return "已启用 · 暂停，等待代理启动";
  }
  if (verification == "missing_target") {
    return "出口已失效 · 请重新选择出口或关闭路由";
  }
  // Reached by any word not matched above, so a new verification word reads as pending until it
  // gets a line of its own.
  return "已配置 · 等待核对核心规则";
}

Ingress read_ingress(const Sources& sources, const models::AppSettings& settings, bool running) {
  if (!running) {
    return not_running(sources.runtime.status(&sources.app).phase);
  }
  // One deadline covers both the system proxy and the helper wait. If the reads below take 2 of
  // its 3 seconds before scaling, the helper has about 1 left.
  const Clock::time_point deadline = Clock::now() + base::scaled(kIngressDeadline);
  auto client = mihomo_api::MihomoApiClient::build_client(
      settings.controller_port, settings.controller_secret,
      std::chrono::duration_cast<std::chrono::milliseconds>(base::scaled(kClientRequestLimit)));
  if (!client) {
    return make(IngressState::Unknown);
  }
  // The system proxy on the blocking pool while the running configuration is read here.
  auto proxy = std::async(std::launch::async, [&sources, deadline]() -> Tri {
    if (!sources.system_proxy_active) {
      return Tri::Unknown;
    }
    // The reader is copied into the closure because the pooled read can outlast this caller once
    // the deadline has passed.
    auto active = sources.flights->system_proxy.await(
        "",
        [read = sources.system_proxy_active]() -> bool {
          auto answer = read();
          if (!answer) {
            throw std::runtime_error("system proxy status unread");
          }
          return *answer;
        },
        deadline);
    if (!active) {
      return Tri::Unknown;
    }
    return *active ? Tri::Yes : Tri::No;
  });
  auto configs = client->runtime_config(
      std::chrono::duration_cast<std::chrono::milliseconds>(base::scaled(kConfigReadLimit)));
  // Collected before configs is examined, inside a WaitScope; on an early return the future's
  // destructor would block for the same thread without one.
  const Tri system_proxy = [&proxy] {
    const base::WaitScope waiting;
    return proxy.get();
  }();
  if (!configs || !configs->is_object()) {
    return make(IngressState::Unknown);
  }
  // Stays Unknown when the section is missing or "enable" is not a boolean, and classify_ingress
  // then answers Unknown whatever the system proxy says.
  Tri tun = Tri::Unknown;
  base::json::Value tun_section = base::json::Value::object();
  if (const auto found = configs->find("tun"); found != configs->end() && found->is_object()) {
    tun_section = *found;
    if (const auto enable = tun_section.find("enable");
        enable != tun_section.end() && enable->is_boolean()) {
      tun = enable->get<bool>() ? Tri::Yes : Tri::No;
    }
  }
  Tri verified = Tri::Unknown;
  if (tun == Tri::Yes) {
    verified = tun_verification(sources, deadline);
  }
  // A helper-opened device that the helper no longer vouches for, outside TUN mode, is no entry.
  if (const auto device = sources.runtime.device_config(); device && device->IsMap()) {
    // With descriptor 7 on both sides, verified No and a saved mode other than TUN, the device is
    // dropped and the system proxy decides the state. In TUN mode tun stays Yes, so the failed
    // verification is reported instead.
    const auto delegated = descriptor_of(base::yaml::find(*device, "file-descriptor"));
    const auto reported = json_descriptor(tun_section);
    if (delegated && reported && *delegated == *reported && verified == Tri::No &&
        settings.network_mode != models::NetworkMode::Tun) {
      tun = Tri::No;
    }
  }
  return classify_ingress(settings.network_mode, system_proxy, tun, verified);
}

}  // namespace quorvine::domain_routing::ingress
