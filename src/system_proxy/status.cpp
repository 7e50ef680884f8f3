/*
 * Answers whether the system proxy currently points at the application, and verifies it after it
 * was applied. checked_status looks for the snapshot document first, then takes one of two routes:
 * the platform's proxy settings when the runtime reports a device proxy, or a live capture through
 * the command line tools. status wraps it for callers that cannot handle an error, and
 * system_proxy_status runs it through ui_read. The verify functions make the same split but turn a
 * mismatch into an error.
 */
#include "system_proxy/status.hpp"

#include "base/sync.hpp"
#include "lifecycle/ui_read.hpp"
#include "platform/platform_root.hpp"
#include "platform/system_configuration.hpp"
#include "store/app_log.hpp"
#include "system_proxy/command_runner.hpp"
#include "system_proxy/ownership.hpp"
#include "system_proxy/proxy_preferences.hpp"
#include "system_proxy/services.hpp"
#include "system_proxy/snapshot.hpp"

namespace quorvine::system_proxy {

namespace {

namespace prefs = tun_service::proxy_preferences;

bool points_at(const ProxyProtocolState& protocol, std::uint16_t port) {
  return protocol.enabled && protocol.server == kLoopbackServer && protocol.port == port;
}

// Without a runtime the answer is no, which sends callers to the command line route.
bool helper_holds_proxy(const App& app) {
  return app.runtime != nullptr && app.runtime->device_proxy_set();
}

// The reads a status read is most likely to need, all in one round: the listing and the route,
// and for every service the document saved (those taken over, most likely the ones listed now)
// its address and its three protocols. What the listing shows beyond them runs after it.
std::vector<CommandLine> likely_reads(const MacosSnapshot* macos) {
  // Each saved service adds four reads, its address and three protocols, so two services make 2 +
  // 2 * 4 = 10 lines. A wrong guess costs an unneeded read but does not change the result.
  std::vector<CommandLine> lines{service_order_read(), default_route_read()};
  if (macos == nullptr) {
    return lines;
  }
  for (const MacServiceProxyState& service : macos->services) {
    lines.push_back(info_read(service.service));
    for (const ProxyOptions* options : {&kWebProxy, &kSecureWebProxy, &kSocksProxy}) {
      lines.push_back(proxy_read(service.service, options->getter));
    }
  }
  return lines;
}

}  // namespace

Result<SystemProxyStatus> checked_status(const App& app) {
  auto path = snapshot_path(app);
  if (!path) {
    return fail(std::move(path).error());
  }
  SystemProxyStatus answer{.active = false, .snapshot_path = path->string(), .platform = "macos"};
  // Also true when the document cannot be looked up. The status then still goes on to the live
  // capture, as if the document were unreadable.
  const bool document = snapshot_exists(*path);
  if (document && helper_holds_proxy(app)) {
    auto settings = app.settings();
    if (!settings) {
      return fail(std::move(settings).error());
    }
    answer.active =
        prefs::loopback_is_active(platform::application_platform_root(), settings->mixed_port);
    // Returns before any tool runs, leaving `pointing` and `pointed_at` at their defaults.
    return answer;
  }
  // The deadline applies while this object lives, so it must stay a named local of the function; a
  // temporary would end before the first command. The steady clock keeps it unaffected by changes
  // to the system time.
  const ScopedCommandDeadline budget(std::chrono::steady_clock::now() +
                                     base::scaled(kStatusReadBudget));
  if (!document) {
    return answer;
  }
  auto settings = app.settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  // The status compares only the three protocols, so the bypass lists are not read.
  const auto saved = read_snapshot(*path);
  // Points into `saved`, which must therefore stay alive and unchanged until the last use below.
  // Null means the document could not be read or holds another kind of snapshot, and the status
  // continues without it.
  const auto* macos = saved ? std::get_if<MacosSnapshot>(&*saved) : nullptr;
  ToolReads reads(kConcurrentReads);
  // Has to come before the capture, which asks the same `reads` for these outputs and so finds
  // most of them already under way.
  reads.prefetch(likely_reads(macos));
  auto capture = capture_system_proxy(reads, CaptureScope::Protocols);
  if (!capture) {
    return fail(std::move(capture).error());
  }
  answer.active = proxy_matches_port(*capture, settings->mixed_port);
  // The endpoints the takeovers were made for, whatever the mixed port is now; a document that
  // cannot be read knows only the mixed port.
  const Endpoints own = macos != nullptr ? own_endpoints(*macos, settings->mixed_port)
                                         : Endpoints{loopback_endpoint(settings->mixed_port)};
  // The variant access cannot fail, because capture_services always builds a MacosSnapshot.
  const auto& services = std::get<MacosSnapshot>(*capture).services;
  answer.pointing = services_pointing_at(services, own);
  answer.pointed_at = endpoint_pointed_at(services, own);
  return answer;
}

SystemProxyStatus status(const App& app) {
  auto checked = checked_status(app);
  if (checked) {
    return std::move(*checked);
  }
  SystemProxyStatus answer{.active = false, .snapshot_path = std::nullopt, .platform = "macos"};
  // Resolved again because the error may have arisen after the path was known; only a failure of
  // the path itself leaves it unset.
  if (auto path = snapshot_path(app)) {
    answer.snapshot_path = path->string();
  }
  return answer;
}

Status verify_system_proxy(std::uint16_t port) {
  auto services = mac_active_physical_network_services();
  if (!services) {
    return fail(std::move(services).error());
  }
  // With no services the loop would check nothing and report success, so this case is an error of
  // its own.
  if (services->empty()) {
    return fail(AppError::platform(std::string(kNoServiceToVerifyText)));
  }
  for (const std::string& service : *services) {
    for (const ProxyOptions* options : {&kWebProxy, &kSecureWebProxy, &kSocksProxy}) {
      auto protocol = mac_get_proxy(service, options->getter);
      if (!protocol) {
        return fail(std::move(protocol).error());
      }
      // The first protocol that is off or points elsewhere ends the check, so the error names just
      // that service.
      if (!points_at(*protocol, port)) {
        return fail(AppError::platform("网络服务 " + service + " 的系统代理未正确应用"));
      }
    }
  }
  return {};
}

Status verify_system_proxy_for_app(const App& app, std::uint16_t port) {
  if (!helper_holds_proxy(app)) {
    return verify_system_proxy(port);
  }
  const auto proxies = platform::system_configuration::dynamic_store_copy_proxies(
      platform::application_platform_root());
  // Settings that cannot be read count as not applied, so success is reported only after an actual
  // match.
  if (proxies && prefs::matches_loopback(*proxies, port)) {
    return {};
  }
  return fail(AppError::platform(std::string(kNotAppliedOnMacText)));
}

ProxyCompatibility proxy_compatibility(std::uint16_t port) {
  return {.supported = false,
          .system_configured = false,
          .compatible = false,
          .expected_proxy = "http://127.0.0.1:" + std::to_string(port),
          .resolved_http = std::nullopt,
          .resolved_https = std::nullopt,
          .detail = std::string(kCompatibilityDetail)};
}

base::Result<SystemProxyStatus, AppErrorDto> system_proxy_status(
    const App& app, const lifecycle::Lifecycle& lifecycle) {
  // The lambda holds its own copy of `app`, so it does not depend on the caller's reference
  // staying valid.
  return ui_read::run(lifecycle, [app]() -> base::Result<SystemProxyStatus, AppErrorDto> {
    auto checked = checked_status(app);
    if (!checked) {
      return base::fail(dto(std::move(checked).error()));
    }
    return std::move(*checked);
  });
}

base::Result<ProxyCompatibility, AppErrorDto> check_system_proxy_compatibility(const App& app) {
  auto settings = app.settings();
  if (!settings) {
    return base::fail(dto(std::move(settings).error()));
  }
  return proxy_compatibility(settings->mixed_port);
}

}  // namespace quorvine::system_proxy
