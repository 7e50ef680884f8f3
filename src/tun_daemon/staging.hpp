#pragma once
// Staging into the root-owned runtime folder of one user (the kernel, its configuration and the
// user's geodata, each copied, synced and renamed into place) and the start of the staged kernel
// as root.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/process.hpp"
#include "base/result.hpp"
#include "platform/code_signature.hpp"
#include "tun_daemon/policy.hpp"
#include "tun_daemon/runtime.hpp"

namespace quorvine::tun_service::daemon {

inline constexpr std::string_view kRootRuntimeFolder =
    "/Library/Application Support/com.nolbrek.pallidon/tun-runtime";
// The user's own runtime folder, below the home folder, walked one folder at a time.
inline constexpr std::array<std::string_view, 4> kUserRuntimeFolders = {
    "Library", "Application Support", "com.nolbrek.pallidon", "runtime"};
inline constexpr std::array<std::string_view, 5> kGeodataFiles = {
    "GeoSite.dat", "GeoIP.dat", "geoip.metadb", "country.mmdb", "ASN.mmdb"};
inline constexpr std::uint64_t kGeodataLimit = 256ULL * 1024 * 1024;
inline constexpr std::size_t kUserRecordBuffer = 16384;
inline constexpr std::chrono::seconds kKernelTestLimit{120};
inline constexpr std::chrono::milliseconds kSettleWait{950};
// How long a started kernel may take to listen on its controller's port (a kernel loads its
// providers first): as long as the application waits for it. Never scaled: the kernel is a real
// process.
inline constexpr std::chrono::seconds kControllerListenWait{30};
inline constexpr std::chrono::milliseconds kControllerListenPoll{50};
inline constexpr std::string_view kControllerTakenText = "特权 Mihomo 的控制端口已被其他进程占用";
inline constexpr std::string_view kControllerNotListeningText =
    "特权 Mihomo 未在时限内监听控制端口";

inline constexpr std::string_view kConfigFile = "active.yaml";
inline constexpr std::string_view kKernelFile = "mihomo";
// The environment variable the kernel takes its controller secret from: unlike an argument, it
// is not shown to other users, and a root process's environment is root's alone.
inline constexpr std::string_view kSecretVariable = "CLASH_OVERRIDE_SECRET";
// Random bytes of a session's controller secret.
inline constexpr std::size_t kControllerSecretBytes = 32;

inline constexpr std::string_view kBundleKernelChangedText =
    "应用包中的 Mihomo 在签名检查后发生变化，已拒绝复制";

// Where staging takes its pieces from: the build's platform root, the kernel of the helper's own
// bundle, and the user database.
struct Place {
  std::filesystem::path platform_root;
  base::Result<std::filesystem::path, std::string> bundle_kernel;
  std::function<std::optional<std::filesystem::path>(Uid)> home_of;
};

// The helper's place: the platform root fixed at build time and the `mihomo` beside it.
Place helper_place();

// The home folder of `uid` from the user database; none when the lookup fails.
std::optional<std::filesystem::path> user_home(Uid uid);

// The signature a kernel the helper runs must carry: the kernel's identifier, signed with the
// trusted key for the team that signed the helper itself (never an ad-hoc signature, which anyone
// can make).
Result<platform::code_signature::Requirement> kernel_requirement();

// A kernel opened for running: its content, read through `fd`, carries a signature that passed,
// and while `fd` lasts nobody writes the file unnoticed (a read lease). Running it runs `fd`'s
// file; `path` only names it.
struct CheckedKernel {
  std::filesystem::path path;
  base::process::Fd fd;
};

// Writes exactly the bytes of the checked kernel into `out`, read from its descriptor: as many as
// it held when it was checked, never more. A kernel that shrank or grew since, or that someone
// opened for writing meanwhile (its read lease broke), is refused.
Status copy_checked_kernel(const CheckedKernel& kernel, int out);

// Opens the kernel at `path` and checks it through the descriptor it keeps.
Result<CheckedKernel> open_kernel(const std::filesystem::path& path,
                                  const platform::code_signature::Requirement& requirement);

// The kernel's test mode on the staged configuration, within 120 s.
Status native_validate(const CheckedKernel& kernel, const std::filesystem::path& folder,
                       const std::filesystem::path& config);

// The kernel's version line (`-v`), within the command limit.
Result<std::string> core_version(const CheckedKernel& kernel);

// Stages everything the root kernel reads for `caller` and tests it; the runtime lock is held.
Status prepare_locked(HelperRuntime& state, Uid caller, std::string_view config,
                      const Place& place);

// Starts the staged kernel as root for `caller` under `lease`, its controller answering to a secret
// made for the session (kept in `controller`). `lock` holds the runtime lock and is released only
// for the settle wait.
Status runtime_start(Runtime& runtime, std::unique_lock<Runtime>& lock, Uid caller,
                     std::string lease);

}  // namespace quorvine::tun_service::daemon
