#include "system_proxy/takeover.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "platform/platform_root.hpp"
#include "system_proxy/command_runner.hpp"
#include "system_proxy/ownership.hpp"
#include "system_proxy/proxy_preferences.hpp"
#include "system_proxy/services.hpp"
#include "system_proxy/snapshot.hpp"
#include "system_proxy/status.hpp"

namespace quorvine::system_proxy {

namespace {

bool any_proxy_enabled(const SystemProxySnapshot& snapshot) {
  const auto* macos = std::get_if<MacosSnapshot>(&snapshot);
  if (macos == nullptr) {
    return false;
  }
  return std::any_of(macos->services.begin(), macos->services.end(), [](const auto& service) {
    return service.http.enabled || service.https.enabled || service.socks.enabled;
  });
}

// Adds the endpoint about to be written to a document kept from an earlier takeover, so that
// whatever is left on it afterwards is known for the application's. A document that cannot be
// read is left to the restore.
Status record_endpoint(const fs::path& path, std::uint16_t port) {
  auto saved = read_snapshot(path);
  auto* kept = saved ? std::get_if<MacosSnapshot>(&*saved) : nullptr;
  if (kept == nullptr) {
    return {};
  }
  Endpoints own = with_endpoint(own_endpoints(*kept, port), port);
  if (kept->endpoints == own) {
    return {};
  }
  kept->endpoints = std::move(own);
  return write_snapshot(path, *saved);
}

// The helper changes the proxy of the primary service for a kernel on a helper-opened device.
Result<SystemProxyStatus> take_over_through_helper(const App& app, const fs::path& path,
                                                   std::uint16_t port, bool& takeover_started) {
  auto primary =
      tun_service::proxy_preferences::capture_primary_proxy(platform::application_platform_root());
  if (!primary) {
    return fail(AppError::platform(std::move(primary).error()));
  }
  auto saved = snapshot_present(path);
  if (!saved) {
    return fail(std::move(saved).error());
  }
  if (!*saved) {
    // No mark follows the helper's change: for a restore that finds the helper gone, every state
    // on the takeover's way stays the application's, as while a takeover runs.
    const Endpoints own{loopback_endpoint(port)};
    MacosSnapshot document{
        .services = {as_users_setting(primary->state, own)}, .taken_over = false, .endpoints = own};
    if (const auto endpoint = endpoint_pointed_at({primary->state}, own)) {
      document.own_endpoint_found =
          std::vector<OwnEndpointFound>{{.service = primary->state.service, .endpoint = *endpoint}};
    }
    if (auto written = write_snapshot(path, document); !written) {
      return fail(std::move(written).error());
    }
  } else if (auto recorded = record_endpoint(path, port); !recorded) {
    return fail(std::move(recorded).error());
  }
  takeover_started = true;
  if (auto set = app.runtime->set_device_proxy(port, primary->service_id); !set) {
    return fail(std::move(set).error());
  }
  return status(app);
}

// The capture as the user's settings: without this application's own endpoints, with PAC and
// discovery as found (the takeover leaves them as they are: saved with the settings, a crash
// release knows them for the user's own). Each service found on one of those endpoints is
// recorded, so that the restore can say it switched it off.
Status save_as_users(MacosSnapshot& capture, const Endpoints& own) {
  std::vector<OwnEndpointFound> found;
  for (MacServiceProxyState& service : capture.services) {
    auto state = mac_get_auto_proxy(service.service);
    if (!state) {
      return fail(std::move(state).error());
    }
    if (const auto endpoint = endpoint_pointed_at({service}, own)) {
      found.push_back({.service = service.service, .endpoint = *endpoint});
    }
    service = as_users_setting(std::move(service), own);
    service.auto_proxy = std::move(*state);
  }
  if (!found.empty()) {
    capture.own_endpoint_found = std::move(found);
  }
  return {};
}

// The endpoints of the document at `path`, when there is one to read, with `port` at the end.
Endpoints endpoints_to_keep(const fs::path& path, std::uint16_t port) {
  auto saved = read_snapshot(path);
  const auto* kept = saved ? std::get_if<MacosSnapshot>(&*saved) : nullptr;
  return with_endpoint(kept != nullptr ? own_endpoints(*kept, port) : Endpoints{}, port);
}

// Whether a service of a document kept from an earlier takeover is still as that takeover left
// it; otherwise someone changed it since, and what they set is what a restore must give back.
Result<bool> still_taken_over(const MacosSnapshot& saved, const MacServiceProxyState& entry,
                              const MacServiceProxyState& current, const Endpoints& own) {
  if (!settings_left_by_us(entry, current, own, own_writes_of(saved))) {
    return false;
  }
  return automatic_configuration_as_saved(entry);
}

// A takeover that keeps the document of an earlier one: each service the user has changed since
// is saved afresh as they left it (but for this application's own endpoint), each service active
// now that the document lacks is added, and the rest stays as first saved; the writes about to
// come are not yet made, and the document says so. The document as it now stands; none when it
// cannot be read, which is left to the restore.
Result<std::optional<MacosSnapshot>> refresh_kept_document(const fs::path& path,
                                                           std::uint16_t port) {
  auto saved = read_snapshot(path);
  if (!saved || !std::holds_alternative<MacosSnapshot>(*saved)) {
    return std::optional<MacosSnapshot>();
  }
  const MacosSnapshot& kept = std::get<MacosSnapshot>(*saved);
  auto capture = capture_system_proxy();
  if (!capture) {
    return fail(std::move(capture).error());
  }
  // Whatever port the earlier takeovers were made for: their endpoints stay the application's.
  const Endpoints own = with_endpoint(own_endpoints(kept, port), port);
  MacosSnapshot refreshed{.services = kept.services,
                          .taken_over = false,
                          .endpoints = own,
                          .own_endpoint_found = kept.own_endpoint_found};
  for (MacServiceProxyState& current : std::get<MacosSnapshot>(*capture).services) {
    const auto entry =
        std::find_if(refreshed.services.begin(), refreshed.services.end(),
                     [&](const MacServiceProxyState& e) { return e.service == current.service; });
    if (entry != refreshed.services.end()) {
      auto ours = still_taken_over(kept, *entry, current, own);
      if (!ours) {
        return fail(std::move(ours).error());
      }
      if (*ours) {
        continue;
      }
    }
    auto automatic = mac_get_auto_proxy(current.service);
    if (!automatic) {
      return fail(std::move(automatic).error());
    }
    current.auto_proxy = std::move(*automatic);
    if (entry != refreshed.services.end()) {
      // What the first takeover found on it is no longer what is saved.
      if (refreshed.own_endpoint_found) {
        std::erase_if(*refreshed.own_endpoint_found, [&](const OwnEndpointFound& found) {
          return found.service == current.service;
        });
      }
      *entry = std::move(current);
    } else {
      refreshed.services.push_back(std::move(current));
    }
  }
  // Never one of this application's own endpoints, as found now or as an earlier build kept it.
  for (MacServiceProxyState& service : refreshed.services) {
    service = as_users_setting(std::move(service), own);
  }
  if (!(refreshed == kept)) {
    if (auto written = write_snapshot(path, refreshed); !written) {
      return fail(std::move(written).error());
    }
  }
  return std::optional<MacosSnapshot>(std::move(refreshed));
}

Status point_service_at(const std::string& service, std::uint16_t port) {
  const std::string server(kLoopbackServer);
  const std::string port_text = std::to_string(port);
  const ProxyOptions* protocols[] = {&kWebProxy, &kSecureWebProxy, &kSocksProxy};
  for (const ProxyOptions* options : protocols) {
    auto set =
        run_command(kNetworksetup, {std::string(options->setter), service, server, port_text});
    if (!set) {
      return fail(std::move(set).error());
    }
  }
  for (const ProxyOptions* options : protocols) {
    auto on = run_command(kNetworksetup, {std::string(options->state), service, "on"});
    if (!on) {
      return fail(std::move(on).error());
    }
  }
  auto bypass = mac_get_bypass(service);
  if (!bypass) {
    return fail(std::move(bypass).error());
  }
  return mac_set_bypass(service, with_required_bypass(std::move(*bypass)));
}

}  // namespace

std::vector<std::string> with_required_bypass(std::vector<std::string> bypass) {
  for (const std::string_view required : kRequiredBypass) {
    if (std::find(bypass.begin(), bypass.end(), required) == bypass.end()) {
      bypass.emplace_back(required);
    }
  }
  return bypass;
}

Result<SystemProxyStatus> enable_system_proxy_guarded(
    const App& app, std::uint16_t port, const std::optional<ResumeProxyGuard>& baseline,
    bool& takeover_started) {
  auto path = snapshot_path(app);
  if (!path) {
    return fail(std::move(path).error());
  }
  if (!baseline && app.runtime != nullptr && app.runtime->has_device_config()) {
    return take_over_through_helper(app, *path, port, takeover_started);
  }
  // Without a baseline, an existing document already holds the settings from before the first
  // takeover: capturing again would save our own proxy as the user's. Only what the user changed
  // since is saved afresh.
  bool capture_now = baseline.has_value();
  if (!capture_now) {
    auto saved = snapshot_present(*path);
    if (!saved) {
      return fail(std::move(saved).error());
    }
    capture_now = !*saved;
  }
  // The document the writes below are recorded in once all of them are made.
  std::optional<MacosSnapshot> document;
  if (!capture_now) {
    auto refreshed = refresh_kept_document(*path, port);
    if (!refreshed) {
      return fail(std::move(refreshed).error());
    }
    document = std::move(*refreshed);
  } else {
    auto capture = capture_system_proxy();
    if (!capture) {
      return fail(std::move(capture).error());
    }
    if (baseline && !(*capture == *baseline)) {
      return fail(
          AppError::startup(StartupReason::ProxyChanged, std::string(kBaselineChangedText)));
    }
    // A document replaced for a baseline passes on the endpoints it recorded: what is left on
    // them is still the application's.
    const Endpoints own = baseline ? endpoints_to_keep(*path, port) : with_endpoint({}, port);
    document = std::get<MacosSnapshot>(std::move(*capture));
    if (auto saved = save_as_users(*document, own); !saved) {
      return fail(std::move(saved).error());
    }
    document->taken_over = false;
    document->endpoints = own;
    if (auto written = write_snapshot(*path, *document); !written) {
      return fail(std::move(written).error());
    }
  }
  takeover_started = true;
  auto services = mac_active_physical_network_services();
  if (!services) {
    return fail(std::move(services).error());
  }
  if (services->empty()) {
    return fail(AppError::platform(std::string(kNoServiceToTakeOverText)));
  }
  for (const std::string& service : *services) {
    if (auto changed = point_service_at(service, port); !changed) {
      return fail(std::move(changed).error());
    }
  }
  // From here on a service left as the takeover's final image is the only state that is still
  // the application's: the user switching a proxy off meanwhile, even back to the saved settings,
  // is theirs to keep.
  if (document) {
    document->taken_over = true;
    if (auto written = write_snapshot(*path, *document); !written) {
      return fail(std::move(written).error());
    }
  }
  return status(app);
}

Result<ResumeProxyGuard> prepare_automatic_proxy_resume() {
  auto capture = capture_system_proxy();
  if (!capture) {
    return fail(std::move(capture).error());
  }
  if (any_proxy_enabled(*capture)) {
    return fail(AppError::startup(StartupReason::ProxyChanged, std::string(kProxyOccupiedText)));
  }
  auto pac = resume_pac_enabled(*capture);
  if (!pac) {
    return fail(std::move(pac).error());
  }
  if (*pac) {
    return fail(AppError::startup(StartupReason::ProxyChanged, std::string(kPacOccupiedText)));
  }
  return std::move(*capture);
}

Result<bool> resume_pac_enabled(const SystemProxySnapshot& snapshot) {
  const auto* macos = std::get_if<MacosSnapshot>(&snapshot);
  if (macos == nullptr) {
    return false;
  }
  for (const MacServiceProxyState& service : macos->services) {
    for (const std::string_view option : {"-getautoproxyurl", "-getproxyautodiscovery"}) {
      auto output = run_command(kNetworksetup, {std::string(option), service.service});
      if (!output) {
        return fail(std::move(output).error());
      }
      if (says_pac_enabled(*output) || says_discovery_on(*output)) {
        return true;
      }
    }
  }
  return false;
}

Status check_resume_baseline(const SystemProxySnapshot& baseline,
                             const SystemProxySnapshot& current) {
  if (baseline == current) {
    return {};
  }
  return fail(AppError::startup(StartupReason::ProxyChanged, std::string(kBaselineChangedText)));
}

}  // namespace quorvine::system_proxy
