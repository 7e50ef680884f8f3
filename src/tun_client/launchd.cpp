/*
 * Asks launchctl about the helper's job and reduces the printed text to Unknown, NotFound or
 * Loaded, the last with two findings: whether the job failed to spawn and whether an older version
 * of this application registered it. inspect() runs the command and passes its output to
 * parse_report, which reads single properties from the lines. The text has to match exactly, and
 * whatever does not fit becomes Unknown rather than a guess. older_version_now and
 * stale_version_now run a new inspection each time, while failure() reads through the shared probe
 * that reset() clears.
 */
#include "tun_client/launchd.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <thread>
#include <vector>

#include "base/build_version.hpp"
#include "base/utf8.hpp"
#include "platform/platform_root.hpp"

namespace quorvine::tun_service::launchd {
namespace {

constexpr std::string_view kFirstLine = "system/com.nolbrek.pallidon.tun-helper = {";
constexpr std::string_view kNotFoundLine =
    "Could not find service \"com.nolbrek.pallidon.tun-helper\" in domain for system";
constexpr std::string_view kManagedBy = "com.apple.xpc.ServiceManagement";
constexpr std::string_view kParentBundle = "com.nolbrek.pallidon";
constexpr std::string_view kProgram = "Contents/MacOS/quorvine-tun-helper";
constexpr std::string_view kExConfig = "78";

// A top-level property: a line of one tab, the key, " = ", the value.
std::optional<std::string_view> property(const std::vector<std::string_view>& lines,
                                         std::string_view key) {
  for (std::string_view line : lines) {
    if (!line.starts_with('\t')) {
      continue;
    }
    line.remove_prefix(1);
    // Nested properties start with a second tab and so never match. Requiring " = " right after
    // the key keeps "state" from matching a longer key that begins with it; for "pid", the line
    // "\tpid = 512" gives "512".
    if (line.starts_with(key) && line.substr(key.size()).starts_with(" = ")) {
      return line.substr(line.find(" = ") + 3);
    }
  }
  return std::nullopt;
}

// Holds only when every sign agrees: a stopped or waiting state, no pid, no active instance, the
// failed job state and the exit code. A missing property counts against it, as an empty optional
// differs from any text.
bool spawn_failed(const std::vector<std::string_view>& lines) {
  const auto state = property(lines, "state");
  if (!state || (*state != "not running" && *state != "spawn scheduled")) {
    return false;
  }
  if (property(lines, "pid") || property(lines, "active count") != "0" ||
      property(lines, "job state") != "spawn failed") {
    return false;
  }
  const auto code = property(lines, "last exit code");
  // The code may be followed by its name: "78: EX_CONFIG" is cut at the colon to "78". Without a
  // colon, find gives npos and the whole value is compared.
  return code && base::utf8::trim(code->substr(0, code->find(':'))) == kExConfig;
}

bool own_registration(const std::vector<std::string_view>& lines) {
  const auto program = property(lines, "program identifier");
  if (property(lines, "managed_by") != kManagedBy ||
      property(lines, "parent bundle identifier") != kParentBundle || !program) {
    return false;
  }
  // The value has the form "Contents/MacOS/quorvine-tun-helper (mode: 2)"; only the path before
  // the suffix is compared, and a value without the suffix is refused.
  const auto mode = program->find(" (mode:");
  return mode != std::string_view::npos && program->substr(0, mode) == kProgram;
}

}  // namespace

std::optional<std::array<std::uint32_t, 3>> version_triplet(std::string_view text) {
  std::array<std::uint32_t, 3> parts{};
  for (std::size_t index = 0; index < parts.size(); ++index) {
    const auto dot = text.find('.');
    std::string_view part = index + 1 < parts.size() ? text.substr(0, dot) : text;
    if (index + 1 < parts.size() && dot == std::string_view::npos) {
      return std::nullopt;
    }
    if (part.starts_with('+')) {
      part.remove_prefix(1);
    }
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), parts[index]);
    // Digits alone can still overflow: 4294967296 does not fit 32 bits and gives none.
    if (error != std::errc() || end != part.data() + part.size()) {
      return std::nullopt;
    }
    if (index + 1 < parts.size()) {
      text.remove_prefix(dot + 1);
    }
  }
  return parts;
}

Observation parse_report(std::string_view report) {
  const std::vector<std::string_view> lines = base::utf8::lines(report);
  if (lines.empty() || lines.front() != kFirstLine) {
    return Unknown{};
  }
  Loaded loaded{.older_version = std::nullopt, .spawn_failed = spawn_failed(lines)};
  const auto version = property(lines, "parent bundle version");
  if (version && own_registration(lines)) {
    const auto job = version_triplet(*version);
    const auto own = version_triplet(base::build_version());
    // Compares number by number, so 1.9.0 is older than 1.10.0, which a text comparison would
    // reverse. An equal, newer or unreadable version leaves older_version empty.
    if (job && own && *job < *own) {
      loaded.older_version = std::string(*version);
    }
  }
  return loaded;
}

// Returns an error when reading fails, but an empty optional when the output is too long, which
// inspect() reports as Unknown.
Result<std::optional<std::string>> read_bounded(const base::process::Fd& file) {
  std::string bytes;
  char buffer[8192];
  off_t at = 0;
  while (bytes.size() <= kOutputLimit) {
    // Reads up to one byte past the limit, so output of exactly kOutputLimit bytes is accepted and
    // one byte more is noticed. The loop condition keeps `want` at 1 or more, so a result of 0
    // means end of file.
    const std::size_t want = std::min(sizeof buffer, kOutputLimit + 1 - bytes.size());
    // Reading at an explicit offset starts at the beginning wherever the child's writing left the
    // file position.
    const ssize_t got = ::pread(file.get(), buffer, want, at);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return base::fail(std::system_category().message(errno));
    }
    if (got == 0) {
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
  if (bytes.size() > kOutputLimit) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(base::utf8::decode_lossy(bytes));
}

// An error means that launchctl could not be started or its output not read; a run that ended
// without a clear answer is Unknown. Blocks the caller for up to about kRunLimit.
Result<Observation> inspect() {
  base::process::Command command;
  command.program = platform::application_system_path(kLaunchctlPath);
  command.args = {"print", std::string(kTarget)};
  // The parsing compares exact English text, so the locale is fixed.
  command.env = {{"LC_ALL", "C"}};
  // Has to precede spawn, which consumes the command. With files, a child that prints a lot cannot
  // stall on a full pipe while the loop below only polls.
  auto files = base::process::capture_to_files(command);
  if (!files) {
    return base::fail(files.error().message());
  }
  auto child = base::process::spawn(std::move(command));
  if (!child) {
    return base::fail(child.error().message());
  }
  // Unscaled: the bound of a child, which a test's shorter waits must not cut short.
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  std::optional<base::process::ExitStatus> ended;
  while (true) {
    auto status = child->try_wait();
    if (!status) {
      break;
    }
    if (*status) {
      ended = **status;
      break;
    }
    // Checked after try_wait, so a child that ended during the last sleep still counts as
    // finished.
    if (std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // Reached by timeout or by a failed wait; the child is killed and reaped so that it does not
  // outlive the call.
  if (!ended) {
    (void)child->kill_and_reap();
    return Observation(Unknown{});
  }
  if (ended->exited && ended->code == 0) {
    auto text = read_bounded(files->out);
    if (!text) {
      return base::fail(std::move(text).error());
    }
    return *text ? parse_report(**text) : Observation(Unknown{});
  }
  // The exit code alone does not prove absence: the exact line must also appear in the error
  // output, otherwise the result stays Unknown.
  if (ended->exited && ended->code == kNotFoundExitCode) {
    auto text = read_bounded(files->err);
    if (!text) {
      return base::fail(std::move(text).error());
    }
    if (!*text) {
      return Observation(Unknown{});
    }
    for (std::string_view line : base::utf8::lines(**text)) {
      if (base::utf8::trim(line) == kNotFoundLine) {
        return Observation(NotFound{});
      }
    }
  }
  return Observation(Unknown{});
}

// None covers a failed inspection, an unknown or absent job and a current version alike, so it
// does not prove that the registration is up to date.
std::optional<std::string> older_version_now() {
  auto observation = inspect();
  if (!observation) {
    return std::nullopt;
  }
  const auto* loaded = std::get_if<Loaded>(&*observation);
  return loaded ? loaded->older_version : std::nullopt;
}

// Stricter than older_version_now: an older registration whose helper still starts is not
// reported.
std::optional<std::string> stale_version_now() {
  auto observation = inspect();
  if (!observation) {
    return std::nullopt;
  }
  const auto* loaded = std::get_if<Loaded>(&*observation);
  return loaded && loaded->spawn_failed ? loaded->older_version : std::nullopt;
}

lifecycle::SharedProbe<Observation>& probe() {
  static lifecycle::SharedProbe<Observation> instance(&inspect);
  return instance;
}

bool failure() {
  const auto read = probe().read(kProbeWait, kProbeMaxAge);
  const auto* observation = std::get_if<Observation>(&read);
  // The probe may give something other than an observation; that counts as no failure, so false
  // does not mean the helper is healthy.
  if (observation == nullptr) {
    return false;
  }
  const auto* loaded = std::get_if<Loaded>(observation);
  return loaded != nullptr && loaded->spawn_failed;
}

// Affects only failure(); the two *_now functions never read the probe.
void reset() {
  probe().reset();
}

}  // namespace quorvine::tun_service::launchd
