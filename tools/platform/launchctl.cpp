// Stand-in for macOS `/bin/launchctl print system/<label>` over the service registry under the
// platform root: a report of a job that is registered (or that a test makes launchd report), the
// missing-job line with exit code 113 otherwise, and the faults tests ask for (a hang, a huge
// report, another exit code).

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "network_tools.hpp"
#include "platform/service_management.hpp"

namespace {

namespace fs = std::filesystem;
namespace registry = quorvine::platform::service_management;
using quorvine::platform_tools::write_all;

constexpr std::string_view kInvokedPath = quorvine::platform_tools::kLaunchctlPath;
constexpr std::string_view kDomain = "system/";
constexpr int kNotFoundExit = 113;
constexpr int kUsageExit = 64;
// 1 shifted left by 20 is 1,048,576 bytes, the size of a Huge report that sets no size of its own.
constexpr std::uint64_t kHugeBytes = 1U << 20U;

// Signal 0 delivers nothing and only tests whether the process can be signalled. The check for a
// positive number matters because kill takes 0 and negative values as process groups.
bool alive(std::int64_t pid) {
  return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// The report of a loaded job: its properties in launchd's order, overrides applied.
std::string report_of(const std::string& label, const registry::State& state,
                      const registry::LaunchdReport& report) {
  // Services are keyed by the plist name and jobs by the bare label. An absent entry becomes a
  // default one, so a report can still be built for a job that a test declares loaded without
  // registering it.
  const std::string plist = label + ".plist";
  const auto found = state.services.find(plist);
  const registry::Registration registration =
      found == state.services.end() ? registry::Registration{} : found->second;
  const auto job_found = state.jobs.find(label);
  const registry::Job job = job_found == state.jobs.end() ? registry::Job{} : job_found->second;
  const bool running = job.pid && alive(*job.pid);
  // A vector and not a map, because the order here is the order printed. Empty values are left out
  // further down, which is how the "pid" line disappears for a job that is not running.
  std::vector<std::pair<std::string, std::string>> properties = {
      {"active count", running ? "1" : "0"},
      {"path", (registration.bundle / "Contents/Library/LaunchDaemons" / plist).string()},
      {"type", "LaunchDaemon"},
      {"state", running ? "running" : "not running"},
      {"program identifier", "Contents/MacOS/quorvine-tun-helper (mode: 2)"},
      {"parent bundle identifier", "com.nolbrek.pallidon"},
      {"parent bundle version", registration.bundle_version},
      {"managed_by", "com.apple.xpc.ServiceManagement"},
      {"pid", running ? std::to_string(*job.pid) : ""},
      {"job state", job.spawn_failed ? "spawn failed" : (running ? "running" : "exited")},
      {"last exit code", job.last_exit_code ? std::to_string(*job.last_exit_code) +
                                                  (*job.last_exit_code == 78 ? ": EX_CONFIG" : "")
                                            : "(never exited)"},
  };
  // An override of a known name changes the value in place and keeps its position; an unknown name
  // goes to the end. Overriding with an empty value therefore removes the line.
  for (const auto& [key, value] : report.properties) {
    bool replaced = false;
    for (auto& [name, current] : properties) {
      if (name == key) {
        current = value;
        replaced = true;
      }
    }
    if (!replaced) {
      properties.emplace_back(key, value);
    }
  }
  std::string text = std::string(kDomain) + report.label.value_or(label) + " = {\n";
  for (const auto& [key, value] : properties) {
    if (!value.empty()) {
      text += "\t" + key + " = " + value + "\n";
    }
  }
  // Nested lines: only top-level properties count.
  text += "\tproperties = {\n\t\tkeepalive = 1\n\t}\n";
  const std::uint64_t wanted = report.mode == registry::ReportMode::Huge && report.output_bytes == 0
                                   ? kHugeBytes
                                   : report.output_bytes;
  constexpr std::string_view kPadStart = "\t\tpadding = ";
  // Counts everything except the padding characters. With 400 bytes of text so far, `fixed` is 400
  // + 12 + 1 + 2 = 415, so a wanted size of 1000 adds 585 characters and the report is exactly
  // 1000 bytes. A wanted size no larger than `fixed` adds no padding.
  const std::size_t fixed = text.size() + kPadStart.size() + 1 + 2;  // "\n" and "}\n"
  if (wanted > fixed) {
    text += std::string(kPadStart) + std::string(wanted - fixed, 'x') + "\n";
  }
  text += "}\n";
  return text;
}

// Strips the domain from the target, reads the registry once, then lets the report mode for that
// label decide between hanging, a bare exit code, the missing-job line and a full report from
// `report_of`.
int print(const fs::path& root, std::string_view target) {
  if (!target.starts_with(kDomain)) {
    write_all(2, "Unrecognized target specifier.\n");
    return kUsageExit;
  }
  const std::string label(target.substr(kDomain.size()));
  auto state = registry::read(root);
  if (!state) {
    write_all(2, state.error() + "\n");
    return 1;
  }
  const auto found = state->reports.find(label);
  const registry::LaunchdReport report =
      found == state->reports.end() ? registry::LaunchdReport{} : found->second;
  // Loaded and Huge count as loaded whatever the registry says about the service; Auto replaces
  // this value below.
  bool loaded =
      report.mode == registry::ReportMode::Loaded || report.mode == registry::ReportMode::Huge;
  switch (report.mode) {
    case registry::ReportMode::Hang:
      // pause returns after each handled signal, so the loop is what keeps the process hanging.
      while (true) {
        ::pause();
      }
    case registry::ReportMode::ExitCode:
      return report.exit_code;
    case registry::ReportMode::Auto: {
      const auto registration = state->services.find(label + ".plist");
      // Being registered is not enough: a service with a status other than enabled is reported as
      // missing.
      loaded = registration != state->services.end() &&
               registration->second.status == registry::kEnabled;
      break;
    }
    default:
      break;
  }
  if (!loaded) {
    write_all(2, "Could not find service \"" + report.label.value_or(label) +
                     "\" in domain for system\n");
    return kNotFoundExit;
  }
  write_all(1, report_of(label, *state, report));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto root =
      quorvine::platform_tools::root_from_invocation(argc > 0 ? argv[0] : "", kInvokedPath);
  // Tested before the `print` check, which would otherwise answer this form with the usage text.
  if (argc == 3 && std::string_view(argv[1]) == "print-disabled") {
    return quorvine::platform_tools::run_tool(quorvine::platform_tools::kLaunchctlPath, argc, argv);
  }
  if (!root || argc != 3 || std::string_view(argv[1]) != "print") {
    write_all(2, "Usage: launchctl print system/<label>\n");
    return kUsageExit;
  }
  return print(*root, argv[2]);
}
