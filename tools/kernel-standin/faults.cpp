/*
 * Translates environment variables into one Faults value and picks the fault that applies to a
 * controller request. read_faults looks up each variable through a function the caller supplies,
 * so the settings need not come from the real environment, and it stops at the first malformed
 * value. The list of HTTP faults has its own small parser that keeps the entries in the order
 * written, because http_fault_for walks them from the front. The settings stay as read, but the
 * match counters inside the HTTP faults go on changing with each lookup that uses them.
 */
#include "faults.hpp"

#include <csignal>
#include <filesystem>
#include <map>

#include "text.hpp"

namespace quorvine::kernel_standin {

namespace {

// One day in milliseconds, 86,400,000, is the longest time a variable or a delay action may ask
// for.
constexpr std::int64_t kMaxMillis = 24LL * 3600 * 1000;
constexpr int kMinStatus = 100;
constexpr int kMaxStatus = 599;

using FaultError = base::Unexpected<std::string>;

FaultError invalid(std::string_view variable, std::string_view why) {
  return base::fail("invalid " + std::string(variable) + ": " + std::string(why));
}

// An unset variable and an empty one look the same to the callers, so both keep the default. The
// view points into the text that getenv returned, so a value that must outlive it has to be
// copied, as the std::string fields do.
std::optional<std::string_view> lookup(const EnvironmentLookup& getenv, const char* name) {
  const char* value = getenv(name);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string_view(value);
}

// Both ends of the range are allowed: with max 255, "0" and "255" pass, while "-1" and "256" give
// an error that states the range.
base::Result<std::int64_t, std::string> read_count(std::string_view variable, std::string_view text,
                                                   std::int64_t max) {
  const auto value = parse_integer(trim(text));
  if (!value || *value < 0 || *value > max) {
    return invalid(variable, "expected a whole number from 0 to " + std::to_string(max));
  }
  return *value;
}

// Anything other than "1" or "true" in any letter case counts as off without an error, so "yes"
// leaves a switch off.
bool is_on(std::string_view text) {
  return text == "1" || iequals(text, "true");
}

// Accepts a name in any letter case, with or without the SIG prefix, or a number: "sigterm"
// becomes "SIGTERM", then "TERM", which the table maps to SIGTERM. Text not in the table must be a
// number above 0 and below NSIG; anything else gives none.
std::optional<int> signal_by_name(std::string_view name) {
  static const std::map<std::string, int> kSignals = {
      {"KILL", SIGKILL}, {"SEGV", SIGSEGV}, {"ABRT", SIGABRT}, {"TERM", SIGTERM},
      {"INT", SIGINT},   {"HUP", SIGHUP},   {"BUS", SIGBUS},   {"QUIT", SIGQUIT}};
  std::string upper = ascii_upper(trim(name));
  if (upper.starts_with("SIG")) {
    upper.erase(0, 3);
  }
  if (const auto it = kSignals.find(upper); it != kSignals.end()) {
    return it->second;
  }
  if (const auto number = parse_integer(upper); number && *number > 0 && *number < NSIG) {
    return static_cast<int>(*number);
  }
  return std::nullopt;
}

// "METHOD /path=status:500,delay:200; METHOD2 /other=delay:3000,times:1"
base::Result<std::vector<HttpFault>, std::string> read_http_faults(std::string_view variable,
                                                                   std::string_view text) {
  std::vector<HttpFault> faults;
  for (std::string_view entry : split(text, ';')) {
    entry = trim(entry);
    // Empty entries are skipped, so a trailing or doubled ';' does no harm.
    if (entry.empty()) {
      continue;
    }
    // The last '=' parts the path from the actions, which contain none, so the path may hold '='
    // itself: "GET /a=b=status:500" gives the path "/a=b". The first space ends the method and
    // must come before that '='.
    const auto equals = entry.rfind('=');
    const auto space = entry.find(' ');
    if (equals == std::string_view::npos || space == std::string_view::npos || space > equals) {
      return invalid(variable, "entry \"" + std::string(entry) + "\" is not METHOD /path=action");
    }
    HttpFault fault;
    fault.method = ascii_upper(trim(entry.substr(0, space)));
    fault.path_pattern = std::string(trim(entry.substr(space + 1, equals - space - 1)));
    if (fault.path_pattern.empty() || fault.path_pattern.front() != '/') {
      return invalid(variable, "path of \"" + std::string(entry) + "\" must start with /");
    }
    // Actions are applied from left to right to the same fault, so a repeated name overwrites the
    // earlier value: "status:500,status:404" leaves 404. One bad action rejects the whole list.
    for (std::string_view action : split(entry.substr(equals + 1), ',')) {
      action = trim(action);
      const auto colon = action.find(':');
      const std::string_view name =
          colon == std::string_view::npos ? action : action.substr(0, colon);
      const std::string_view value =
          colon == std::string_view::npos ? std::string_view() : action.substr(colon + 1);
      const auto number = parse_integer(trim(value));
      if (name == "status" && number && *number >= kMinStatus && *number <= kMaxStatus) {
        fault.status = static_cast<int>(*number);
      } else if (name == "delay" && number && *number >= 0 && *number <= kMaxMillis) {
        fault.delay = std::chrono::milliseconds(*number);
      } else if (name == "times" && number && *number > 0) {
        fault.times = static_cast<std::uint64_t>(*number);
      } else {
        return invalid(variable, "action \"" + std::string(action) +
                                     "\" is not status:<100-599>, delay:<ms> or times:<n>");
      }
    }
    faults.push_back(std::move(fault));
  }
  return faults;
}

}  // namespace

// Returns a pointer into the http vector, valid only while that vector is left unchanged. The
// method is compared exactly and parsed faults hold it in upper case, so callers must pass upper
// case too. Although const, a lookup uses up one turn of a limited fault that matches, so it
// should be made once per request.
const HttpFault* Faults::http_fault_for(std::string_view method,
                                        std::string_view decoded_path) const {
  // This test comes before the matching, so requests made while the file is absent do not use up a
  // limited fault's turns. The error_code overload reports a failed check as not existing instead
  // of throwing.
  if (std::error_code unseen; http_while && !std::filesystem::exists(*http_while, unseen)) {
    return nullptr;
  }
  for (const HttpFault& fault : http) {
    if ((fault.method == "*" || fault.method == method) &&
        wildcard_match(fault.path_pattern, decoded_path)) {
      // fetch_add returns the count before this request: with times 2 the first two matches see 0
      // and 1 and get the fault, while the third sees 2 and moves on to later entries. The counter
      // is atomic, so concurrent requests cannot take the same turn, and copies of a fault share
      // it through the pointer.
      if (fault.times && fault.matched->fetch_add(1) >= *fault.times) {
        continue;
      }
      return &fault;
    }
  }
  return nullptr;
}

// A bad value returns only the error, never a partly filled Faults. Variables that are unset leave
// the defaults of the struct in place.
base::Result<Faults, std::string> read_faults(const EnvironmentLookup& getenv) {
  Faults faults;
  if (const auto text = lookup(getenv, "MIHOMO_STANDIN_CRASH_AFTER_MS")) {
    auto value = read_count("MIHOMO_STANDIN_CRASH_AFTER_MS", *text, kMaxMillis);
    if (!value) {
      return base::fail(value.error());
    }
    faults.crash_after = std::chrono::milliseconds(*value);
  }
  if (const auto text = lookup(getenv, "MIHOMO_STANDIN_CRASH_EXIT_CODE")) {
    constexpr std::int64_t kMaxExitCode = 255;
    auto value = read_count("MIHOMO_STANDIN_CRASH_EXIT_CODE", *text, kMaxExitCode);
    if (!value) {
      return base::fail(value.error());
    }
    faults.crash_exit_code = static_cast<int>(*value);
  }
  if (const auto text = lookup(getenv, "MIHOMO_STANDIN_CRASH_SIGNAL")) {
    faults.crash_signal = signal_by_name(*text);
    if (!faults.crash_signal) {
      return invalid("MIHOMO_STANDIN_CRASH_SIGNAL",
                     "unknown signal \"" + std::string(*text) + "\"");
    }
  }
  if (const auto text = lookup(getenv, "MIHOMO_STANDIN_CONTROLLER_DELAY_MS")) {
    auto value = read_count("MIHOMO_STANDIN_CONTROLLER_DELAY_MS", *text, kMaxMillis);
    if (!value) {
      return base::fail(value.error());
    }
    faults.controller_delay = std::chrono::milliseconds(*value);
  }
  if (const auto text = lookup(getenv, "MIHOMO_STANDIN_TEST_HANG")) {
    faults.test_hang = is_on(*text);
  }
  if (const auto text = lookup(getenv, "MIHOMO_STANDIN_TEST_DELAY_MS")) {
    auto value = read_count("MIHOMO_STANDIN_TEST_DELAY_MS", *text, kMaxMillis);
    if (!value) {
      return base::fail(value.error());
    }
    faults.test_delay = std::chrono::milliseconds(*value);
  }
  if (const auto text = lookup(getenv, "MIHOMO_STANDIN_TEST_FLOOD_BYTES")) {
    constexpr std::int64_t kMaxFlood = 1LL << 32;
    auto value = read_count("MIHOMO_STANDIN_TEST_FLOOD_BYTES", *text, kMaxFlood);
    if (!value) {
      return base::fail(value.error());
    }
    faults.test_flood_bytes = static_cast<std::size_t>(*value);
  }
  if (const auto text = lookup(getenv, "MIHOMO_STANDIN_TEST_FATAL")) {
    faults.test_fatal = std::string(*text);
  }
  if (const auto text = lookup(getenv, "MIHOMO_STANDIN_REQUIRE_GEODATA")) {
    faults.require_geodata = is_on(*text);
  }
  if (const auto text = lookup(getenv, "MIHOMO_STANDIN_VERSION_MODE")) {
    static const std::map<std::string, VersionFault> kModes = {
        {"blank-lines", VersionFault::BlankLines},
        {"silent", VersionFault::Silent},
        {"fail", VersionFault::Fail},
        {"hang", VersionFault::Hang}};
    // The table keys are lower case, so the value is lowered before the lookup and "Silent" finds
    // silent.
    const auto it = kModes.find(ascii_lower(trim(*text)));
    if (it == kModes.end()) {
      return invalid("MIHOMO_STANDIN_VERSION_MODE", "expected blank-lines, silent, fail or hang");
    }
    faults.version = it->second;
  }
  if (const auto text = lookup(getenv, "MIHOMO_STANDIN_VERSION")) {
    faults.version_text = std::string(trim(*text));
  }
  if (const auto text = lookup(getenv, "MIHOMO_STANDIN_NOISY_LOG")) {
    faults.noisy_log = is_on(*text);
  }
  if (const auto text = lookup(getenv, "MIHOMO_STANDIN_RUN_ERROR")) {
    faults.run_error = std::string(*text);
  }
  if (const auto text = lookup(getenv, "MIHOMO_STANDIN_RUN_ERROR_AFTER_MS")) {
    auto value = read_count("MIHOMO_STANDIN_RUN_ERROR_AFTER_MS", *text, kMaxMillis);
    if (!value) {
      return base::fail(value.error());
    }
    faults.run_error_delay = std::chrono::milliseconds(*value);
  }
  if (const auto text = lookup(getenv, "MIHOMO_STANDIN_ALLOW_REMOTE")) {
    faults.allow_remote = is_on(*text);
  }
  if (const auto text = lookup(getenv, "MIHOMO_STANDIN_HTTP_FAULTS")) {
    auto value = read_http_faults("MIHOMO_STANDIN_HTTP_FAULTS", *text);
    if (!value) {
      return base::fail(value.error());
    }
    faults.http = std::move(*value);
  }
  if (const auto text = lookup(getenv, "MIHOMO_STANDIN_HTTP_FAULTS_WHILE")) {
    faults.http_while = std::string(*text);
  }
  if (const auto text = lookup(getenv, "MIHOMO_STANDIN_COUNTER_FILE")) {
    faults.counter_file = std::string(*text);
  }
  if (const auto text = lookup(getenv, "MIHOMO_STANDIN_REQUEST_LOG")) {
    faults.request_log = std::string(*text);
  }
  return faults;
}

// The view refers to a string literal, so it stays valid for the whole run. The variable names are
// typed here separately from those in read_faults, so adding or renaming a switch means changing
// both.
std::string_view fault_help_text() {
  return R"(Switches for tests (environment variables; unset or empty means off):
  MIHOMO_STANDIN_CRASH_AFTER_MS=N       run mode: crash N ms after start
  MIHOMO_STANDIN_CRASH_EXIT_CODE=N      ... by exiting with status N (default 2)
  MIHOMO_STANDIN_CRASH_SIGNAL=NAME      ... or by the signal NAME (KILL, SEGV, ABRT, TERM or a number)
  MIHOMO_STANDIN_CONTROLLER_DELAY_MS=N  run mode: the controller listens only N ms after start
  MIHOMO_STANDIN_TEST_HANG=1            -t: print the first line, then never finish
  MIHOMO_STANDIN_TEST_DELAY_MS=N        -t: print the first line, then take N ms more
  MIHOMO_STANDIN_TEST_FLOOD_BYTES=N     -t: print N bytes of log lines, then never finish
  MIHOMO_STANDIN_TEST_FATAL=TEXT        -t: fail with level=fatal msg="TEXT"
  MIHOMO_STANDIN_REQUIRE_GEODATA=1      GEOIP/GEOSITE rules need geodata files in -d, else the
                                        kernel's download failure text (all modes)
  MIHOMO_STANDIN_VERSION_MODE=MODE      -v: blank-lines (blank lines first), silent (no output),
                                        fail (exit 1), hang (never finish)
  MIHOMO_STANDIN_VERSION=TEXT           version reported by -v and GET /version
  MIHOMO_STANDIN_NOISY_LOG=1            log lines with URL queries, UUIDs, password=, invalid
                                        UTF-8 and a 100 KiB line (-t before the result; run at start)
  MIHOMO_STANDIN_RUN_ERROR=TEXT         run mode: log level=error msg="TEXT" after start-up and run on
  MIHOMO_STANDIN_RUN_ERROR_AFTER_MS=N   ... N ms after start-up
  MIHOMO_STANDIN_HTTP_FAULTS=LIST       controller faults, "METHOD /path=ACTION[,ACTION]" joined by
                                        ';'; ACTION is status:<code>, delay:<ms> or times:<n>; METHOD may be *;
                                        '*' in the decoded path matches anything
                                        e.g. "GET /rules=delay:2000;PUT /proxies/*=status:402"
  MIHOMO_STANDIN_HTTP_FAULTS_WHILE=PATH the controller faults apply only while PATH exists
  MIHOMO_STANDIN_ALLOW_REMOTE=1         resolve and dial beyond loopback (off: only hosts entries,
                                        localhost and loopback addresses are reached)
  MIHOMO_STANDIN_COUNTER_FILE=PATH      append one line "<mode> <pid>" per invocation
                                        (mode: version, test, run, help)
  MIHOMO_STANDIN_REQUEST_LOG=PATH       run mode: append "METHOD /path" per authorised controller
                                        request, as it arrives
)";
}

}  // namespace quorvine::kernel_standin
