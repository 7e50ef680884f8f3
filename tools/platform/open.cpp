// Stand-in for macOS `/usr/bin/open [-g] -a <bundle> [--args ...]`: records the call and, once it
// checked the bundle's signature, starts the bundle's application with the arguments after
// `--args`, detached, as LaunchServices would, and returns at once. It never starts anything as
// root.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/result.hpp"
#include "network_tools.hpp"
#include "platform/code_signature.hpp"

namespace {

namespace fs = std::filesystem;
using quorvine::platform_tools::ToolOutput;

// A bundle whose signature `open` checked: the whole bundle and its application executable,
// opened for the start (the descriptor is inherited, so that a script finds its own file).
struct VerifiedApplication {
  quorvine::base::process::Fd executable;
};

quorvine::base::Result<VerifiedApplication, std::string> verified_application(
    const fs::path& bundle) {
  namespace signing = quorvine::platform::code_signature;
  quorvine::base::process::Fd folder(
      ::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    return quorvine::base::fail("cannot open " + bundle.string());
  }
  signing::Requirement signed_application;
  signed_application.anchored = true;
  signed_application.developer_id = true;
  auto info = signing::check_bundle_at(
      folder.get(), signing::kCheckNestedCode | signing::kStrictValidate, signed_application);
  if (!info || !info->info_plist) {
    return quorvine::base::fail(bundle.string() + " is not correctly signed");
  }
  const auto name = info->info_plist->find("CFBundleExecutable");
  if (name == info->info_plist->end() || name->second.empty() ||
      name->second.find('/') != std::string::npos) {
    return quorvine::base::fail(bundle.string() + " names no executable");
  }
  // The executable is the bundle's own, signed as the bundle is.
  const std::string relative = "Contents/MacOS/" + name->second;
  signing::Requirement own = signed_application;
  own.identifier = info->identity.identifier;
  own.team = info->identity.team;
  // What runs is the very file whose content was checked, through the descriptor of that check.
  auto checked = signing::open_valid_executable_at(folder.get(), relative, own);
  if (!checked) {
    return quorvine::base::fail(bundle.string() + " is not correctly signed");
  }
  // The check is over: the application holds no lease on its own file, which its user may
  // rebuild.
  (void)::fcntl(checked->get(), F_SETLEASE, F_UNLCK);
  quorvine::base::process::Fd inherited(::fcntl(checked->get(), F_DUPFD, 3));
  if (!inherited.valid()) {
    return quorvine::base::fail("cannot open the executable of " + bundle.string());
  }
  return VerifiedApplication{std::move(inherited)};
}

ToolOutput open_application(const std::vector<std::string>& args) {
  std::optional<std::string> bundle;
  std::vector<std::string> passed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-g") {
      continue;
    }
    if (args[i] == "-a" && i + 1 < args.size()) {
      bundle = args[++i];
      continue;
    }
    if (args[i] == "--args") {
      passed.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    return {1, "", "open: unsupported argument " + args[i] + "\n"};
  }
  if (!bundle || fs::path(*bundle).extension() != ".app") {
    return {1, "", "Unable to find application named '" + bundle.value_or("") + "'\n"};
  }
  // Applications start in the user's session, never as root.
  if (::geteuid() == 0) {
    return {1, "", "open: applications are not opened as root\n"};
  }
  auto verified = verified_application(*bundle);
  if (!verified) {
    return {1, "", "open: " + verified.error() + "\n"};
  }
  const fs::path executable =
      fs::path("/proc/self/fd") / std::to_string(verified->executable.get());
  // Detached twice over, so the application outlives `open` and leaves no zombie behind.
  const pid_t child = ::fork();
  if (child < 0) {
    return {1, "", "open: fork failed\n"};
  }
  if (child == 0) {
    ::setsid();
    if (::fork() != 0) {
      ::_exit(0);
    }
    std::vector<std::string> argv_text = {executable.string()};
    argv_text.insert(argv_text.end(), passed.begin(), passed.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    ::execv(executable.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return {0, "", ""};
}

}  // namespace

int main(int argc, char** argv) {
#ifdef QUORVINE_TEST_TRUSTED_KEY
  // The tests' own `open`: it trusts what the tests sign, and nothing the build signs.
  static quorvine::platform::code_signature::TrustedKeyForTest test_key(QUORVINE_TEST_TRUSTED_KEY);
  static quorvine::platform::code_signature::TrustedTeamForTest test_team(
      QUORVINE_TEST_TRUSTED_TEAM);
#endif
  return quorvine::platform_tools::run_tool(quorvine::platform_tools::kOpenPath, argc, argv,
                                            &open_application);
}
