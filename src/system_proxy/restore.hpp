#pragma once
// The way back from a takeover: putting the saved settings back and deleting the snapshot
// document; the cautious release after a kernel crash, which never overwrites what someone else
// set meanwhile; and the check before a profile deletion.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.hpp"
#include "system_proxy/app.hpp"
#include "system_proxy/records.hpp"

namespace quorvine::system_proxy {

inline constexpr std::string_view kSnapshotPlatformMismatchText = "系统代理快照平台不匹配";
inline constexpr std::string_view kProxyChangedKeptText = "系统代理已变化，保留当前设置";
// The same, while services still point at the stopped kernel: their names, then the port.
inline constexpr std::string_view kChangedStillPointingText =
    "系统代理已变化，保留当前设置；{} 仍指向已停止的核心（127.0.0.1:{}），请在系统设置中核对";
// Saved services the system no longer has: their names.
inline constexpr std::string_view kMissingServicesText =
    "{} 已不存在（可能已被移除或改名），未能恢复其系统代理设置，请在系统设置中核对";
// The same, while services still point at the stopped kernel: the missing names, the pointing
// names, then the port.
inline constexpr std::string_view kMissingAndPointingText =
    "{} 已不存在（可能已被移除或改名），未能恢复其系统代理设置；{} "
    "仍指向已停止的核心（127.0.0.1:{}），请在系统设置中核对";
// Services the first takeover found already pointing at the application's endpoint, which the
// restore gave back switched off: their names, then the port.
inline constexpr std::string_view kOwnEndpointSwitchedOffText =
    "{} 的系统代理在首次接管前已指向本应用（127.0.0.1:{}），已随停止一并关闭";
inline constexpr std::string_view kDeletionRefusedText =
    "系统代理已被其他设置修改，当前配置尚未删除。请先核对系统代理，避免覆盖其他应用的设置。";

// What a takeover for `port` makes of the saved settings: on every service the three proxies on
// at 127.0.0.1 and `port`, and the required bypass entries appended. Only the macOS form has one.
SystemProxySnapshot takeover_image(const MacosSnapshot& saved, std::uint16_t port);

// Puts a macOS-form snapshot back, service by service; the first failure ends it.
Status restore_snapshot(const SystemProxySnapshot& snapshot);

// The settings as they act: a protocol that is off routes nothing, so its server and port do not
// count.
SystemProxySnapshot in_effect(SystemProxySnapshot snapshot);

// What a restore gave back and what it left.
struct GivenBack {
  SystemProxyStatus status;
  // The services someone else changed while the takeover stood, left exactly as they are.
  std::vector<std::string> kept;
  // The services of which a protocol still points at the mixed port afterwards, in order.
  std::vector<std::string> pointing;
  // The saved services the system no longer has (removed, or renamed), dropped from the restore.
  std::vector<std::string> missing;
  // The services the first takeover found on the application's endpoint, given back switched off.
  std::vector<OwnEndpointFound> switched_off;
  // The port the services in `pointing` point at; the mixed port when none does.
  std::uint16_t port = 0;
};

// Puts back the saved settings of every service that is still the application's (as its
// takeover, or a restore cut off half-way, left it: `settings_left_by_us`, with PAC and
// discovery as found) and deletes the document; nothing to do without one. A service changed
// meanwhile is someone else's and stays as it is; one the system no longer has is dropped and
// named, and the others are given back all the same. A document that cannot be parsed does not
// leave the machine pointing at a dead port: the proxies that point at the mixed port are
// switched off, the document is kept aside, and the error says so.
Result<GivenBack> give_back_system_proxy(const App& app);

// The conflict telling that someone else's settings were kept, naming the services still
// pointing at the stopped kernel.
AppError kept_settings_conflict(const std::vector<std::string>& pointing, std::uint16_t port);

// The conflict telling what could not be given back: the saved services the system no longer
// has and the services still pointing at the stopped kernel (`kept_settings_conflict` without
// missing ones).
AppError changed_settings_conflict(const std::vector<std::string>& missing,
                                   const std::vector<std::string>& pointing, std::uint16_t port);

// What a restore leaves for the user to look at, when anything: the conflict's text, or what it
// switched off.
std::optional<std::string> given_back_note(const GivenBack& given);

// What the restore switched off that was on before the first takeover, when anything.
std::optional<std::string> switched_off_note(const GivenBack& given);

// `give_back_system_proxy`, where services left pointing at one of the application's endpoints
// are the conflict naming them (the restore itself is done). Missing services alone are logged:
// nothing of theirs can be given back, and nothing else is left; so is what it switched off, which
// `note` receives too when given.
Result<SystemProxyStatus> restore_system_proxy(const App& app,
                                               std::optional<std::string>* note = nullptr);

// What a crash release that stopped half-way left of the settings, so that trying it again can
// tell its own unfinished work from someone else's change.
struct ReleaseProgress {
  std::optional<SystemProxySnapshot> left;
};

// After a kernel crash: puts the saved settings back only while the saved services the system
// still has show exactly the takeover, or, on a retry given `progress`, exactly what the failed
// attempt left. Anything else is the user's: kept as it is, and the conflict names every service
// still pointing at the port; the document is forgotten unless one does. Saved services the
// system no longer has are dropped: the others are given back, and the conflict names them, so
// that nothing restarts over a network the user has changed. No document: nothing to release.
Status release_crashed_system_proxy(const App& app, std::uint16_t port,
                                    ReleaseProgress* progress = nullptr);

// Whether the current settings are still the application's: as saved, or as its takeover left them.
bool deletion_snapshot_owned(const SystemProxySnapshot& saved, const SystemProxySnapshot& current,
                             std::uint16_t port);

// Refuses a profile deletion while the system proxy no longer looks like the takeover.
Status verify_profile_deletion_cleanup(const App& app);

}  // namespace quorvine::system_proxy
