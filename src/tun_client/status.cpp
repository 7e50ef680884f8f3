/*
 * Derives the helper status shown to the user. Unless an override answers, admin::status() walks
 * its checks in order and the first with a verdict ends the walk: a removal in progress, the
 * installation check, the registration, launchd's reachability. An enabled registration goes on to
 * enabled_status(), which rules out another user's registration, then reads the helper's probe and
 * hands the result to status_from_probe(). Probe reads have bounded waits, and one without an
 * outcome yet gives Checking rather than an error.
 */
#include "tun_client/status.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/build_version.hpp"
#include "base/sync.hpp"
#include "platform/platform_root.hpp"
#include "platform/registry_service.hpp"
#include "platform/service_management.hpp"
#include "tun_client/launchd.hpp"
#include "tun_service/codesign.hpp"

namespace quorvine::tun_service {
namespace {

namespace registry = platform::service_management;

namespace fs = std::filesystem;

constexpr std::string_view kLaunchdUnreachableText =
    "无法连接系统的后台服务管理（launchd）；辅助服务暂时无法安装或启动，请确认系统服务正在运行后再"
    "核对状态";
// This text and the next take the same two arguments in the same order, the owner's uid and the
// registered bundle's path. The choice between them is made at run time, so a placeholder changed
// in one must be changed in the other.
constexpr std::string_view kHeldElsewhereText =
    "本机的 TUN 辅助服务已由另一位用户（uid {}）为 {} 登记；本应用未安装辅助服务，也未作任何更改。"
    "请该用户在其 Quorvine 中卸载辅助服务，或由管理员移除该登记后再安装";
constexpr std::string_view kOwnBundleHeldText =
    "本机的 TUN 辅助服务已由另一位用户（uid {}）以本应用 {} 登记；本应用不使用该登记，也未作任何"
    "更改。可卸载辅助服务以移除该登记，再重新安装";

// The other fields keep their defaults (supported true, protocol_version 0, no last_error), so
// callers set just what differs.
TunHelperStatus of(TunHelperState state, std::string message) {
  TunHelperStatus status;
  status.state = state;
  status.message = std::move(message);
  return status;
}

}  // namespace

std::string_view state_name(TunHelperState state) {
  switch (state) {
    case TunHelperState::Unsupported:
      return "Unsupported";
    case TunHelperState::NotInstalled:
      return "NotInstalled";
    case TunHelperState::RequiresApproval:
      return "RequiresApproval";
    case TunHelperState::Checking:
      return "Checking";
    case TunHelperState::Ready:
      return "Ready";
    case TunHelperState::Outdated:
      return "Outdated";
    case TunHelperState::Unreachable:
      return "Unreachable";
    case TunHelperState::NeedsRepair:
      return "NeedsRepair";
    case TunHelperState::InvalidInstallation:
      return "InvalidInstallation";
  }
  // The switch has no default, which lets a compiler warn about a state added without a name; this
  // line answers for a value outside the enumeration.
  return "Unknown";
}

TunHelperStatus status(const StatusOverride& override_status) {
  // An empty function is skipped, and one that gives nothing falls through to the derived status.
  if (override_status) {
    if (auto replaced = override_status()) {
      return std::move(*replaced);
    }
  }
  return admin::status();
}

namespace admin {

macos_service::Service& service() {
  // held_elsewhere() looks up the same property list name, so both speak of one job. status() sees
  // a removal through this instance's flag, so the removal has to go through it too.
  static macos_service::Service instance(codesign::kHelperPropertyList,
                                         macos_service::Kind::Daemon);
  return instance;
}

namespace {
lifecycle::SharedProbe<base::Unit>& installation_probe() {
  static lifecycle::SharedProbe<base::Unit> probe(&codesign::validate_installation);
  return probe;
}
}  // namespace

lifecycle::ProbeRead<base::Unit> installation_status() {
  return installation_probe().read(base::scaled(kInstallationWait), kInstallationMaxAge);
}

void reset_installation_check_for_test() {
  installation_probe().reset();
}

TunHelperStatus requires_approval() {
  return of(TunHelperState::RequiresApproval,
            "请在系统设置 → 通用 → 登录项与扩展中允许 Quorvine 后台服务");
}

TunHelperStatus not_installed() {
  return of(TunHelperState::NotInstalled, "首次使用 TUN，请安装辅助服务并在系统设置中允许后台运行");
}

std::optional<HeldElsewhere> held_elsewhere() {
  auto state = registry::read(platform::application_platform_root());
  if (!state) {
    return std::nullopt;
  }
  const auto found = state->services.find(std::string(codesign::kHelperPropertyList));
  // A registration without a recorded owner counts as not held elsewhere, as does an unreadable
  // registry above. With owner 501 and this process running as 502 the function goes on; with 501
  // for both it returns nothing.
  if (found == state->services.end() || !found->second.owner ||
      *found->second.owner == ::geteuid()) {
    return std::nullopt;
  }
  // Even for this very bundle: the registration, and the helper's sessions, are the other
  // user's.
  // This application's bundle, and this user's (only then may the user remove it).
  auto own = codesign::bundle_root();
  std::error_code error;
  struct stat owner {};
  // Given an error code, equivalent() returns false instead of throwing when a path cannot be
  // resolved, so the text for a foreign bundle is used. lstat() tests the owner of the path
  // itself, not of a link's target.
  const bool own_bundle = own && fs::equivalent(*own, found->second.bundle, error) &&
                          ::lstat(own->c_str(), &owner) == 0 && owner.st_uid == ::geteuid();
  return HeldElsewhere{
      fmt::format(fmt::runtime(own_bundle ? kOwnBundleHeldText : kHeldElsewhereText),
                  *found->second.owner, found->second.bundle.string()),
      own_bundle};
}

TunHelperStatus status() {
  if (service().exiting()) {
    return of(TunHelperState::Checking, "系统仍在退出旧辅助服务；尚未确认新版关联，请稍后核对状态");
  }
  const auto installation = installation_status();
  if (std::holds_alternative<lifecycle::NoOutcome>(installation)) {
    return of(TunHelperState::Checking, "正在核对安装包与辅助程序的开发者签名；尚未切换网络");
  }
  if (const auto* failure = std::get_if<lifecycle::ProbeFailure>(&installation)) {
    TunHelperStatus invalid = of(TunHelperState::InvalidInstallation, failure->text);
    invalid.last_error = failure->text;
    return invalid;
  }
  auto registration = service().status();
  // An unreadable registry ends here as well as a system without one; the message tells them
  // apart.
  if (!registration) {
    TunHelperStatus unsupported = of(TunHelperState::Unsupported, registration.error());
    unsupported.supported = false;
    return unsupported;
  }
  // The registry reads without launchd, but nothing of it can be changed or started then.
  if (!registry::reachable(platform::application_platform_root())) {
    TunHelperStatus unreachable =
        of(TunHelperState::Unreachable, std::string(kLaunchdUnreachableText));
    unreachable.last_error = std::string(kLaunchdUnreachableText);
    return unreachable;
  }
  switch (*registration) {
    case registry::kEnabled:
      return enabled_status();
    case registry::kRequiresApproval:
      return requires_approval();
    // Not registered, not found and any other registry value share this answer.
    default:
      return not_installed();
  }
}

TunHelperStatus enabled_status() {
  // Another user's registration runs the machine's helper from their bundle: not this one's.
  if (auto elsewhere = held_elsewhere()) {
    TunHelperStatus held = of(TunHelperState::NotInstalled, elsewhere->text);
    held.last_error = elsewhere->text;
    return held;
  }
  const auto read =
      client::probe().read(base::scaled(client::kStatusProbeWait), client::kStatusProbeMaxAge);
  // launchd is asked only when the helper could not be reached.
  const bool spawn_failed =
      std::holds_alternative<lifecycle::ProbeFailure>(read) && launchd::failure();
  TunHelperStatus derived = status_from_probe(read);
  // A probe failure comes out of status_from_probe() as Unreachable; this refines it to
  // NeedsRepair and replaces the probe's text in last_error.
  if (spawn_failed && derived.state == TunHelperState::Unreachable) {
    derived.state = TunHelperState::NeedsRepair;
    derived.message =
        "系统有辅助服务登记，但未启动辅助程序。可在停止代理后点击“重新关联辅助服务”；"
        "不必重复授权。";
    derived.last_error = "launchd: job state=spawn failed, last exit code=78 (EX_CONFIG)";
  }
  return derived;
}

TunHelperStatus status_from_probe(const lifecycle::ProbeRead<client::RuntimeSnapshot>& read) {
  if (const auto* failure = std::get_if<lifecycle::ProbeFailure>(&read)) {
    TunHelperStatus unreachable =
        of(TunHelperState::Unreachable,
           "辅助服务已登记，但暂未建立安全连接。升级后可先停止代理，再点击“重新关联辅助服务”；"
           "详细原因见诊断。");
    unreachable.last_error = failure->text;
    return unreachable;
  }
  const auto* snapshot = std::get_if<client::RuntimeSnapshot>(&read);
  // Neither a failure nor a snapshot: the probe has no outcome yet.
  if (snapshot == nullptr) {
    return of(TunHelperState::Checking, "正在等待系统辅助服务启动；暂时无需重新授权或修复");
  }
  // Equality, not a minimum: a helper newer than the application is Outdated too, as is one of the
  // same version that reports protocol 2 where 3 is expected.
  const bool expected = snapshot->helper_version == base::build_version() &&
                        snapshot->protocol_version == kExpectedProtocol;
  // The helper's own data is copied for both states, so an Outdated status still tells whether its
  // kernel runs, and a Ready one may carry a last_error.
  TunHelperStatus answered;
  answered.helper_version = snapshot->helper_version;
  answered.runtime_running = snapshot->running;
  answered.runtime_pid = snapshot->pid;
  answered.runtime_version = snapshot->version;
  answered.last_error = snapshot->last_error;
  answered.protocol_version = snapshot->protocol_version;
  if (expected) {
    answered.state = TunHelperState::Ready;
    answered.message = snapshot->running ? "辅助服务已通过身份核对，TUN 内核正在运行"
                                         : "辅助服务已通过身份核对，可以启动 TUN";
  } else {
    answered.state = TunHelperState::Outdated;
    answered.message = "辅助服务需要与新版应用重新关联；请先停止代理，再点击“重新关联辅助服务”";
  }
  return answered;
}

}  // namespace admin
}  // namespace quorvine::tun_service
