#pragma once
// What launchd knows about the helper's job, from a bounded run of `launchctl print`: loaded or
// not, whether launchd gave up spawning it, and whether the registration still belongs to an
// older version of the application.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/process.hpp"
#include "base/result.hpp"
#include "tun_service/lifecycle.hpp"

namespace quorvine::tun_service::launchd {

template <typename T>
using Result = base::Result<T, std::string>;

inline constexpr std::string_view kLaunchctlPath = "/bin/launchctl";
inline constexpr std::string_view kLabel = "com.nolbrek.pallidon.tun-helper";
inline constexpr std::string_view kTarget = "system/com.nolbrek.pallidon.tun-helper";
inline constexpr std::chrono::milliseconds kRunLimit{750};
inline constexpr std::chrono::milliseconds kPollInterval{20};
inline constexpr std::size_t kOutputLimit = 65'536;
inline constexpr int kNotFoundExitCode = 113;
// The cached probe's wait and maximum age.
inline constexpr std::chrono::milliseconds kProbeWait{850};
inline constexpr std::chrono::seconds kProbeMaxAge{5};

struct Unknown {
  friend bool operator==(Unknown, Unknown) = default;
};
struct NotFound {
  friend bool operator==(NotFound, NotFound) = default;
};
struct Loaded {
  std::optional<std::string> older_version;
  bool spawn_failed = false;
  friend bool operator==(const Loaded&, const Loaded&) = default;
};
using Observation = std::variant<Unknown, NotFound, Loaded>;

// One bounded run of `launchctl print`; an error only when the process machinery fails.
Result<Observation> inspect();
// The file's text from its start (lossy UTF-8); none when it holds more than kOutputLimit bytes.
Result<std::optional<std::string>> read_bounded(const base::process::Fd& file);
// "1.2.3" as three numbers; none for any other form.
std::optional<std::array<std::uint32_t, 3>> version_triplet(std::string_view text);
// A report printed with exit status 0, read as an observation (unknown when its first line is
// not the job's).
Observation parse_report(std::string_view report);

// `older_version` of a fresh inspection.
std::optional<std::string> older_version_now();
// `older_version` of a fresh inspection of a loaded job that launchd failed to spawn.
std::optional<std::string> stale_version_now();
// The cached probe holds a loaded job that launchd failed to spawn.
bool failure();
void reset();
lifecycle::SharedProbe<Observation>& probe();

}  // namespace quorvine::tun_service::launchd
