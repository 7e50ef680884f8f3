/*
 * Builds a macOS application bundle in steps that depend on each other: folders and Info.plist
 * first, then the programs, each copied in and signed, then a signature over the whole bundle.
 * Each signature comes from running the external signing tool as a child process and waiting for
 * it. Failures leave as exceptions, and nothing here removes a half-built bundle.
 */
#include "support/release_app.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "support/signed_bundle.hpp"

namespace quorvine::test {
namespace {

namespace fs = std::filesystem;

void sign(const ReleaseSigning& signing, std::string_view identifier, std::string_view what,
          const fs::path& path) {
  base::process::Command command;
  command.program = signing.tool;
  command.args = {"--key",
                  signing.key_file.string(),
                  "--team",
                  std::string(signing.team),
                  "--developer-id",
                  "--identifier",
                  std::string(identifier),
                  std::string(what),
                  path.string()};
  auto child = base::process::spawn(std::move(command));
  if (!child) {
    throw std::runtime_error("cannot start the signing tool: " + child.error().message());
  }
  // A failed wait and an unsuccessful exit both throw, so an unsigned program cannot go unnoticed.
  auto ended = child->wait();
  if (!ended || !ended->success()) {
    throw std::runtime_error("the signing tool failed on " + path.string());
  }
}

// Copies a program into the bundle and signs it under `identifier`.
void add_program(const ReleaseSigning& signing, const fs::path& program, const fs::path& target,
                 std::string_view identifier) {
  fs::copy_file(program, target, fs::copy_options::overwrite_existing);
  // The mode becomes 0755 whatever the source file had.
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  sign(signing, identifier, "--executable", target);
}

}  // namespace

fs::path make_release_app(const fs::path& parent, std::string_view name, std::string_view version,
                          const fs::path& executable, const ReleaseSigning& signing,
                          const std::optional<ReleaseHelper>& helper) {
  const fs::path bundle = parent / (std::string(name) + ".app");
  const fs::path code = bundle / "Contents" / "MacOS";
  fs::create_directories(code);
  // The identifier and the program name match those used for the main executable just below; they
  // have to change together.
  write_info_plist(bundle / "Contents" / "Info.plist", "com.nolbrek.pallidon", "quorvine", version);
  add_program(signing, executable, code / "quorvine", "com.nolbrek.pallidon");
  if (helper) {
    add_program(signing, helper->helper, code / "quorvine-tun-helper",
                "com.nolbrek.pallidon.tun-helper");
    add_program(signing, helper->kernel, code / "mihomo", "mihomo");
    const fs::path jobs = bundle / "Contents" / "Library" / "LaunchDaemons";
    fs::create_directories(jobs);
    fs::copy_file(helper->property_list, jobs / helper->property_list.filename(),
                  fs::copy_options::overwrite_existing);
  }
  // The bundle is signed last because a macOS bundle signature covers the files inside it: adding
  // or re-signing a program afterwards would invalidate it.
  sign(signing, "com.nolbrek.pallidon", "--bundle", bundle);
  return bundle;
}

}  // namespace quorvine::test
