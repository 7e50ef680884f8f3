#include "system_proxy/restore.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "store/app_log.hpp"
#include "system_proxy/command_runner.hpp"
#include "system_proxy/ownership.hpp"
#include "system_proxy/services.hpp"
#include "system_proxy/snapshot.hpp"
#include "system_proxy/status.hpp"
#include "system_proxy/takeover.hpp"

namespace quorvine::system_proxy {

namespace {

constexpr std::string_view kCorruptSuffix = ".corrupt-";

bool points_at(const ProxyProtocolState& protocol, std::uint16_t port) {
  return protocol.enabled && protocol.server == kLoopbackServer && protocol.port == port;
}

// Asks the helper to release a proxy it holds for a delegated device; true when it did.
bool released_by_helper(const App& app) {
  return app.runtime != nullptr && app.runtime->device_proxy_set() &&
         app.runtime->set_device_proxy(0, std::nullopt).ok();
}

// "20261214T174036.123Z": the time of day without the colons a file name should not carry.
std::string file_stamp(base::Timestamp now) {
  std::string stamp;
  for (const char c : base::format_rfc3339(now, base::SubsecondPrecision::Millis)) {
    if (c != '-' && c != ':') {
      stamp += c;
    }
  }
  return stamp;
}

// Switches off every protocol that points at the mixed port; other settings stay as they are.
Status switch_off_own_proxies(std::uint16_t port) {
  auto current = capture_system_proxy();
  if (!current) {
    return fail(std::move(current).error());
  }
  for (const MacServiceProxyState& service : std::get<MacosSnapshot>(*current).services) {
    const std::pair<const ProxyOptions*, const ProxyProtocolState*> protocols[] = {
        {&kWebProxy, &service.http},
        {&kSecureWebProxy, &service.https},
        {&kSocksProxy, &service.socks}};
    for (const auto& [options, state] : protocols) {
      if (!points_at(*state, port)) {
        continue;
      }
      auto off = run_command(kNetworksetup, {std::string(options->state), service.service, "off"});
      if (!off) {
        return fail(std::move(off).error());
      }
    }
  }
  return {};
}

// The document cannot be parsed, so the settings from before the takeover are lost. Leaving the
// proxies on would point the machine at a port nothing will serve once the kernel is gone.
Result<SystemProxyStatus> restore_unreadable_snapshot(const App& app, const fs::path& path,
                                                      const AppError& defect) {
  auto settings = app.settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  const std::uint16_t port = settings->mixed_port;
  if (!released_by_helper(app)) {
    if (auto switched = switch_off_own_proxies(port); !switched) {
      return fail(std::move(switched).error());
    }
  }
  auto aside = set_snapshot_aside(path, std::string(kCorruptSuffix) + file_stamp(base::now_utc()));
  if (!aside) {
    return fail(std::move(aside).error());
  }
  return fail(AppError::platform(
      "系统代理快照无法读取（" + defect.text() + "），原有代理设置无法恢复；已关闭指向 127.0.0.1:" +
      std::to_string(port) + " 的系统代理，快照已另存为 " + aside->filename().string()));
}

// The saved settings without what the takeover recorded beside them, as a capture reads them.
SystemProxySnapshot settings_only(SystemProxySnapshot snapshot) {
  if (auto* macos = std::get_if<MacosSnapshot>(&snapshot)) {
    macos->restoring.reset();
    macos->taken_over.reset();
    macos->endpoints.reset();
    macos->own_endpoint_found.reset();
    for (MacServiceProxyState& service : macos->services) {
      service.auto_proxy.reset();
    }
  }
  return snapshot;
}

// The services of a capture of which some protocol still points at one of the endpoints, in
// order.
std::vector<std::string> pointing_in(const SystemProxySnapshot& current, const Endpoints& own) {
  const auto* macos = std::get_if<MacosSnapshot>(&current);
  return macos != nullptr ? services_pointing_at(macos->services, own) : std::vector<std::string>();
}

// The port a conflict names: the one services still point at, else the run's own.
std::uint16_t port_pointed_at(const SystemProxySnapshot& current, const Endpoints& own,
                              std::uint16_t otherwise) {
  const auto* macos = std::get_if<MacosSnapshot>(&current);
  const auto endpoint = macos != nullptr ? endpoint_pointed_at(macos->services, own) : std::nullopt;
  return endpoint ? endpoint->port : otherwise;
}

// Puts `services` of the saved document back, after marking the document: should the restore be
// cut off, the next one knows what it left half-way for the application's own.
Status put_back(const fs::path& path, const MacosSnapshot& saved,
                std::vector<MacServiceProxyState> services) {
  if (!saved.restoring.value_or(false)) {
    MacosSnapshot marked = saved;
    marked.restoring = true;
    if (auto written = write_snapshot(path, marked); !written) {
      return written;
    }
  }
  return restore_snapshot(MacosSnapshot{.services = std::move(services)});
}

// Whether PAC and discovery are as the takeover found them. A document without that record (an
// older build's) knows only that none was on before.
Result<bool> auto_proxy_as_saved(const SystemProxySnapshot& saved,
                                 const SystemProxySnapshot& current) {
  const auto* before = std::get_if<MacosSnapshot>(&saved);
  const auto* now = std::get_if<MacosSnapshot>(&current);
  const bool recorded = before != nullptr && now != nullptr &&
                        std::all_of(before->services.begin(), before->services.end(),
                                    [](const MacServiceProxyState& service) {
                                      return service.auto_proxy.has_value();
                                    });
  if (!recorded) {
    auto pac = resume_pac_enabled(current);
    if (!pac) {
      return fail(std::move(pac).error());
    }
    return !*pac;
  }
  if (before->services.size() != now->services.size()) {
    return false;
  }
  for (std::size_t i = 0; i < now->services.size(); ++i) {
    if (before->services[i].service != now->services[i].service) {
      return false;
    }
    auto state = mac_get_auto_proxy(now->services[i].service);
    if (!state) {
      return fail(std::move(state).error());
    }
    if (*state != *before->services[i].auto_proxy) {
      return false;
    }
  }
  return true;
}

std::string joined_names(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) {
    joined += (joined.empty() ? "" : "、") + name;
  }
  return joined;
}

std::vector<std::string> names_of(const std::vector<MacServiceProxyState>& services) {
  std::vector<std::string> names;
  for (const MacServiceProxyState& service : services) {
    names.push_back(service.service);
  }
  return names;
}

// The saved document's services the system still has, and the names of those it no longer has
// (removed, or renamed by the user): nothing can be put back on those.
struct Present {
  MacosSnapshot saved;
  std::vector<std::string> missing;
};

Result<Present> present_services(const MacosSnapshot& saved) {
  auto listed = mac_listed_network_services();
  if (!listed) {
    return fail(std::move(listed).error());
  }
  Present present{.saved = saved, .missing = {}};
  present.saved.services.clear();
  for (const MacServiceProxyState& service : saved.services) {
    if (std::find(listed->begin(), listed->end(), service.service) != listed->end()) {
      present.saved.services.push_back(service);
    } else {
      present.missing.push_back(service.service);
    }
  }
  return present;
}

// With a saved service gone, a renamed one may still point at an endpoint under a name the
// document does not know: the active services beside `known` that point at one, as they are now.
// A read that fails finds none; the restore itself is done.
std::vector<MacServiceProxyState> pointing_elsewhere(const std::vector<std::string>& known,
                                                     const Endpoints& own) {
  auto active = capture_system_proxy();
  if (!active) {
    return {};
  }
  std::vector<MacServiceProxyState> pointing;
  for (MacServiceProxyState& service : std::get<MacosSnapshot>(*active).services) {
    if (std::find(known.begin(), known.end(), service.service) == known.end() &&
        !services_pointing_at({service}, own).empty()) {
      pointing.push_back(std::move(service));
    }
  }
  return pointing;
}

// The document while services still point at one of the endpoints: it is the only record that
// the endpoint is the application's, so that the next takeover, whatever its port, saves none of
// it as the user's, and a stop or the exit switches it off. `kept` holds the saved services kept;
// a service found under a name the document does not know is added with those protocols saved
// switched off. Without either, the document is deleted.
Status keep_while_pointing(const fs::path& path, MacosSnapshot kept,
                           const std::vector<MacServiceProxyState>& elsewhere,
                           const Endpoints& own) {
  for (const MacServiceProxyState& found : elsewhere) {
    kept.services.push_back(as_users_setting(found, own));
  }
  if (kept.services.empty()) {
    return delete_snapshot(path);
  }
  return write_snapshot(path, kept);
}

// The saved document and a fresh capture, for the checks that compare them; none without a
// document.
struct SavedAndCurrent {
  fs::path path;
  SystemProxySnapshot saved;
  SystemProxySnapshot current;
};

Result<std::optional<SavedAndCurrent>> saved_and_current(const App& app) {
  auto path = snapshot_path(app);
  if (!path) {
    return fail(std::move(path).error());
  }
  if (!snapshot_exists(*path)) {
    return std::optional<SavedAndCurrent>();
  }
  auto saved = read_snapshot(*path);
  if (!saved) {
    return fail(std::move(saved).error());
  }
  auto current = capture_system_proxy();
  if (!current) {
    return fail(std::move(current).error());
  }
  return std::optional<SavedAndCurrent>(
      SavedAndCurrent{std::move(*path), std::move(*saved), std::move(*current)});
}

}  // namespace

SystemProxySnapshot in_effect(SystemProxySnapshot snapshot) {
  if (auto* macos = std::get_if<MacosSnapshot>(&snapshot)) {
    for (MacServiceProxyState& service : macos->services) {
      for (ProxyProtocolState* protocol : {&service.http, &service.https, &service.socks}) {
        if (!protocol->enabled) {
          *protocol = ProxyProtocolState{};
        }
      }
    }
  }
  return snapshot;
}

SystemProxySnapshot takeover_image(const MacosSnapshot& saved, std::uint16_t port) {
  MacosSnapshot image = std::get<MacosSnapshot>(settings_only(saved));
  const ProxyProtocolState loopback{
      .enabled = true, .server = std::string(kLoopbackServer), .port = port};
  for (MacServiceProxyState& service : image.services) {
    service.http = loopback;
    service.https = loopback;
    service.socks = loopback;
    service.bypass_domains = with_required_bypass(std::move(service.bypass_domains));
  }
  return image;
}

Status restore_snapshot(const SystemProxySnapshot& snapshot) {
  const auto* macos = std::get_if<MacosSnapshot>(&snapshot);
  if (macos == nullptr) {
    return fail(AppError::platform(std::string(kSnapshotPlatformMismatchText)));
  }
  for (const MacServiceProxyState& service : macos->services) {
    const std::pair<const ProxyOptions*, const ProxyProtocolState*> protocols[] = {
        {&kWebProxy, &service.http},
        {&kSecureWebProxy, &service.https},
        {&kSocksProxy, &service.socks}};
    for (const auto& [options, state] : protocols) {
      if (auto set = mac_set_proxy(service.service, *options, *state); !set) {
        return set;
      }
    }
    if (auto bypass = mac_set_bypass(service.service, service.bypass_domains); !bypass) {
      return bypass;
    }
  }
  return {};
}

AppError kept_settings_conflict(const std::vector<std::string>& pointing, std::uint16_t port) {
  if (pointing.empty()) {
    return AppError::conflict(std::string(kProxyChangedKeptText));
  }
  return AppError::conflict(
      fmt::format(fmt::runtime(kChangedStillPointingText), joined_names(pointing), port));
}

AppError changed_settings_conflict(const std::vector<std::string>& missing,
                                   const std::vector<std::string>& pointing, std::uint16_t port) {
  if (missing.empty()) {
    return kept_settings_conflict(pointing, port);
  }
  if (pointing.empty()) {
    return AppError::conflict(
        fmt::format(fmt::runtime(kMissingServicesText), joined_names(missing)));
  }
  return AppError::conflict(fmt::format(fmt::runtime(kMissingAndPointingText),
                                        joined_names(missing), joined_names(pointing), port));
}

std::optional<std::string> switched_off_note(const GivenBack& given) {
  if (given.switched_off.empty()) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const OwnEndpointFound& found : given.switched_off) {
    names.push_back(found.service);
  }
  return fmt::format(fmt::runtime(kOwnEndpointSwitchedOffText), joined_names(names),
                     given.switched_off.front().endpoint.port);
}

std::optional<std::string> given_back_note(const GivenBack& given) {
  if (given.kept.empty() && given.pointing.empty() && given.missing.empty()) {
    return switched_off_note(given);
  }
  return changed_settings_conflict(given.missing, given.pointing, given.port).text();
}

Result<GivenBack> give_back_system_proxy(const App& app) {
  const auto given = [&](GivenBack back) -> Result<GivenBack> {
    back.status = status(app);
    return back;
  };
  auto path = snapshot_path(app);
  if (!path) {
    return fail(std::move(path).error());
  }
  if (!snapshot_exists(*path)) {
    return given({});
  }
  auto bytes = read_snapshot_bytes(*path);
  if (!bytes) {
    return fail(std::move(bytes).error());
  }
  auto saved = parse_snapshot(*bytes);
  if (!saved) {
    auto switched = restore_unreadable_snapshot(app, *path, saved.error());
    return fail(std::move(switched).error());
  }
  if (released_by_helper(app)) {
    if (auto deleted = delete_snapshot(*path); !deleted) {
      return fail(std::move(deleted).error());
    }
    return given({});
  }
  const auto* macos = std::get_if<MacosSnapshot>(&*saved);
  if (macos == nullptr) {
    return fail(AppError::platform(std::string(kSnapshotPlatformMismatchText)));
  }
  auto settings = app.settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  GivenBack back;
  back.port = settings->mixed_port;
  // The endpoints the takeovers were made for, whatever the mixed port is now.
  const Endpoints own = own_endpoints(*macos, settings->mixed_port);
  auto present = present_services(*macos);
  if (!present) {
    return fail(std::move(present).error());
  }
  back.missing = std::move(present->missing);
  const std::vector<MacServiceProxyState>& saved_services = present->saved.services;
  const std::vector<std::string> names = names_of(saved_services);
  auto current = capture_services(names);
  if (!current) {
    return fail(std::move(current).error());
  }
  const std::vector<MacServiceProxyState>& now = std::get<MacosSnapshot>(*current).services;
  const OwnWrites writes = own_writes_of(*macos);
  std::vector<MacServiceProxyState> ours;
  std::vector<MacServiceProxyState> after;  // each service as this restore leaves it
  for (std::size_t i = 0; i < saved_services.size(); ++i) {
    const MacServiceProxyState& before = saved_services[i];
    bool left_by_us = settings_left_by_us(before, now[i], own, writes);
    if (left_by_us) {
      auto automatic = automatic_configuration_as_saved(before);
      if (!automatic) {
        return fail(std::move(automatic).error());
      }
      left_by_us = *automatic;
    }
    if (left_by_us) {
      ours.push_back(before);
      after.push_back(before);
    } else {
      back.kept.push_back(before.service);
      after.push_back(now[i]);
    }
  }
  for (const OwnEndpointFound& found :
       macos->own_endpoint_found.value_or(std::vector<OwnEndpointFound>{})) {
    if (std::any_of(ours.begin(), ours.end(), [&](const MacServiceProxyState& service) {
          return service.service == found.service;
        })) {
      back.switched_off.push_back(found);
    }
  }
  if (!ours.empty()) {
    if (auto restored = put_back(*path, *macos, std::move(ours)); !restored) {
      return fail(std::move(restored).error());
    }
  }
  // A renamed saved service may still point at an endpoint under its new name.
  const std::vector<MacServiceProxyState> elsewhere =
      back.missing.empty() ? std::vector<MacServiceProxyState>() : pointing_elsewhere(names, own);
  back.pointing = services_pointing_at(after, own);
  for (const std::string& name : names_of(elsewhere)) {
    back.pointing.push_back(name);
  }
  std::vector<MacServiceProxyState> left = after;
  left.insert(left.end(), elsewhere.begin(), elsewhere.end());
  if (const auto endpoint = endpoint_pointed_at(left, own)) {
    back.port = endpoint->port;
  }
  MacosSnapshot kept{.services = {}, .taken_over = true, .endpoints = own};
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (!services_pointing_at({after[i]}, own).empty()) {
      kept.services.push_back(saved_services[i]);
    }
  }
  if (auto written = keep_while_pointing(*path, std::move(kept), elsewhere, own); !written) {
    return fail(std::move(written).error());
  }
  return given(std::move(back));
}

Result<SystemProxyStatus> restore_system_proxy(const App& app, std::optional<std::string>* note) {
  auto given = give_back_system_proxy(app);
  if (!given) {
    return fail(std::move(given).error());
  }
  if (auto switched = switched_off_note(*given)) {
    app_log::record(app_log::LogLevel::Warn, app_log::LogSource::StateRestore, *switched);
    if (note != nullptr) {
      *note = std::move(switched);
    }
  }
  if (!given->pointing.empty()) {
    return fail(changed_settings_conflict(given->missing, given->pointing, given->port));
  }
  if (!given->missing.empty()) {
    app_log::record(app_log::LogLevel::Warn, app_log::LogSource::StateRestore,
                    changed_settings_conflict(given->missing, {}, given->port).text());
  }
  return std::move(given->status);
}

bool deletion_snapshot_owned(const SystemProxySnapshot& saved, const SystemProxySnapshot& current,
                             std::uint16_t port) {
  if (current == settings_only(saved)) {
    return true;
  }
  const auto* macos = std::get_if<MacosSnapshot>(&saved);
  if (macos == nullptr) {
    return false;
  }
  const Endpoints own = own_endpoints(*macos, port);
  return std::any_of(own.begin(), own.end(), [&](const ProxyEndpoint& endpoint) {
    return endpoint.server == kLoopbackServer && current == takeover_image(*macos, endpoint.port);
  });
}

Status release_crashed_system_proxy(const App& app, std::uint16_t port, ReleaseProgress* progress) {
  ReleaseProgress no_progress;
  std::optional<SystemProxySnapshot>& left = (progress != nullptr ? *progress : no_progress).left;
  // Without a document no takeover is in force: there is nothing to release, and a crash restart
  // must not be abandoned for it.
  auto path = snapshot_path(app);
  if (!path) {
    return fail(std::move(path).error());
  }
  if (!snapshot_exists(*path)) {
    return {};
  }
  auto document = read_snapshot(*path);
  if (!document) {
    return fail(std::move(document).error());
  }
  const auto* macos = std::get_if<MacosSnapshot>(&*document);
  if (macos == nullptr) {
    // Another platform's settings are never the application's here.
    left.reset();
    auto current = capture_system_proxy();
    if (!current) {
      return fail(std::move(current).error());
    }
    const std::vector<std::string> pointing = pointing_in(*current, {loopback_endpoint(port)});
    if (pointing.empty()) {
      if (auto deleted = delete_snapshot(*path); !deleted) {
        return deleted;
      }
    }
    return fail(kept_settings_conflict(pointing, port));
  }
  auto present = present_services(*macos);
  if (!present) {
    return fail(std::move(present).error());
  }
  // The run's port, and every endpoint an earlier takeover kept in the document wrote.
  const Endpoints own = with_endpoint(own_endpoints(*macos, port), port);
  const SystemProxySnapshot saved = present->saved;
  const std::vector<std::string> names = names_of(present->saved.services);
  auto current = capture_services(names);
  if (!current) {
    return fail(std::move(current).error());
  }
  auto own_auto_proxy = auto_proxy_as_saved(saved, *current);
  if (!own_auto_proxy) {
    return fail(std::move(own_auto_proxy).error());
  }
  // Only the whole takeover, or exactly what this release left when it stopped half-way, is the
  // application's: a mix of saved and taken-over protocols may be the user's own change (a
  // service switched off while another still points at the port), and is kept.
  const bool untouched =
      proxy_matches_port(*current, port) && deletion_snapshot_owned(saved, *current, port);
  const bool unfinished = left && in_effect(*current) == in_effect(*left);
  if (*own_auto_proxy && (untouched || unfinished)) {
    auto again = capture_services(names);
    if (!again) {
      return fail(std::move(again).error());
    }
    if (auto unchanged = check_resume_baseline(*current, *again); !unchanged) {
      return unchanged;
    }
    if (auto restored = put_back(*path, *macos, present->saved.services); !restored) {
      // Without a fresh capture the last one stands: a write that failed may have changed nothing.
      if (auto now = capture_services(names); now) {
        left = std::move(*now);
      }
      return restored;
    }
    left.reset();
    const std::vector<MacServiceProxyState> elsewhere = present->missing.empty()
                                                            ? std::vector<MacServiceProxyState>()
                                                            : pointing_elsewhere(names, own);
    if (auto kept = keep_while_pointing(
            *path, MacosSnapshot{.services = {}, .taken_over = true, .endpoints = own}, elsewhere,
            own);
        !kept) {
      return kept;
    }
    if (present->missing.empty()) {
      return {};
    }
    const auto endpoint = endpoint_pointed_at(elsewhere, own);
    return fail(changed_settings_conflict(present->missing, names_of(elsewhere),
                                          endpoint ? endpoint->port : port));
  }
  left.reset();
  // While a protocol still points at the dead kernel, the saved settings are the only way back
  // for the next restore (a stop, the exit, the next start): forgetting them would leave the
  // machine on a port nothing serves.
  std::vector<std::string> pointing = pointing_in(*current, own);
  const std::vector<MacServiceProxyState> elsewhere = present->missing.empty()
                                                          ? std::vector<MacServiceProxyState>()
                                                          : pointing_elsewhere(names, own);
  // The whole document stays while a saved service points at an endpoint; one found under a new
  // name is recorded beside it.
  if (!elsewhere.empty()) {
    MacosSnapshot kept = pointing.empty()
                             ? MacosSnapshot{.services = {}, .taken_over = true, .endpoints = own}
                             : *macos;
    kept.endpoints = own;
    if (auto written = keep_while_pointing(*path, std::move(kept), elsewhere, own); !written) {
      return written;
    }
  } else if (pointing.empty()) {
    if (auto deleted = delete_snapshot(*path); !deleted) {
      return deleted;
    }
  }
  std::uint16_t named_port = port_pointed_at(*current, own, port);
  if (pointing.empty()) {
    if (const auto endpoint = endpoint_pointed_at(elsewhere, own)) {
      named_port = endpoint->port;
    }
  }
  for (const std::string& name : names_of(elsewhere)) {
    pointing.push_back(name);
  }
  return fail(changed_settings_conflict(present->missing, pointing, named_port));
}

Status verify_profile_deletion_cleanup(const App& app) {
  auto found = saved_and_current(app);
  if (!found || !*found) {
    return found ? Status() : fail(std::move(found).error());
  }
  auto settings = app.settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  if (deletion_snapshot_owned((*found)->saved, (*found)->current, settings->mixed_port)) {
    return {};
  }
  return fail(AppError::conflict(std::string(kDeletionRefusedText)));
}

}  // namespace quorvine::system_proxy
