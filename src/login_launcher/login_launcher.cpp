/*
 * Launches the app bundle that this executable sits in: it reads its own path, climbs three
 * folders to the bundle and has the open tool start it with an autostart argument. Each step
 * reports failure as a text, which run() prints to stderr before returning 1. The wait is for the
 * open tool to exit, not for the app.
 */
#include "login_launcher/login_launcher.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/platform_root.hpp"

extern char** environ;

namespace quorvine::login_launcher {
namespace {

constexpr std::string_view kOpenTool = "/usr/bin/open";

std::string system_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

}  // namespace

base::Result<std::filesystem::path, std::string> bundle_of(
    const std::filesystem::path& executable) {
  // executable → MacOS → Contents → bundle; the two folders between are not checked by name.
  std::filesystem::path bundle = executable;
  // For /Apps/Q.app/Contents/MacOS/tool the three rounds reach MacOS, Contents and then Q.app. A
  // path that is too short stops at the root, which is its own parent.
  for (int level = 0; level < 3; ++level) {
    if (!bundle.has_relative_path() || bundle.parent_path() == bundle) {
      return base::fail(std::string(kNotInBundle));
    }
    bundle = bundle.parent_path();
    std::error_code error;
    if (!std::filesystem::is_directory(bundle, error)) {
      return base::fail(std::string(kNotInBundle));
    }
  }
  if (bundle.extension() != ".app") {
    return base::fail(std::string(kNotInBundle));
  }
  return bundle;
}

base::Status<std::string> open_bundle(const std::filesystem::path& open_tool,
                                      const std::filesystem::path& bundle) {
  // argv points into these strings, so the vector must stay unchanged until the spawn call
  // returns.
  std::vector<std::string> args = {open_tool.string(), "-g",     "-a",
                                   bundle.string(),    "--args", "--autostart"};
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, open_tool.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (spawned != 0) {
    return base::fail(system_text(spawned));
  }
  int status = 0;
  pid_t waited = 0;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // The status is meaningful only if waitpid returned this child, hence the order of the tests. An
  // end by signal counts as failure too.
  if (waited != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::fail(std::string(kOpenFailed));
  }
  return {};
}

int run() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  base::Status<std::string> outcome;
  if (error) {
    outcome = base::fail(error.message());
  } else if (auto bundle = bundle_of(executable); !bundle) {
    outcome = base::fail(std::move(bundle).error());
  } else {
    outcome = open_bundle(platform::application_system_path(kOpenTool), *bundle);
  }
  if (!outcome) {
    const std::string line = std::string(kFailurePrefix) + outcome.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace quorvine::login_launcher
