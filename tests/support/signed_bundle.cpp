/*
 * Builds a small app bundle on disk for tests and signs it with a key pair generated for that one
 * fixture. Construction writes the property lists and script executables but signs nothing, so a
 * test can still swap an executable before it asks for signatures. From the same bundle a second
 * one can be derived at another version. An error returned by signing becomes an exception, so a
 * setup step that fails does not pass unnoticed.
 */
#include "support/signed_bundle.hpp"

#include <fstream>
#include <stdexcept>

namespace quorvine::test {
namespace {

namespace fs = std::filesystem;
namespace signing = platform::code_signature;

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // A file that could not be opened is caught here too, since writing to an unopened stream fails.
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

fs::path bundle_in(const fs::path& parent) {
  return parent / "Quorvine.app";
}

}  // namespace

// Looks at the direct entries only, in whatever order the file system gives them, and throws when
// `folder` does not exist.
std::vector<fs::path> staging_folders(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(".quorvine-update-")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// The values go into the XML unescaped, so they must hold no `&` or `<`.
void write_info_plist(const fs::path& path, std::string_view identifier,
                      std::string_view executable, std::string_view version) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] :
       {std::pair{"CFBundleIdentifier", identifier}, std::pair{"CFBundleExecutable", executable},
        std::pair{"CFBundleShortVersionString", version}}) {
    text +=
        "  <key>" + std::string(key) + "</key>\n  <string>" + std::string(value) + "</string>\n";
  }
  text += "  <key>LSMinimumSystemVersion</key>\n  <integer>13</integer>\n</dict>\n</plist>\n";
  write_file(path, text);
}

// Members are initialised in the order the class declares them: `keys_` has to stand before
// `trusted_`, which reads its public half.
SignedBundle::SignedBundle(const fs::path& parent, std::string_view version)
    : bundle_(bundle_in(parent)),
      keys_(signing::generate_key_pair()),
      trusted_(keys_.public_hex),
      running_(bundle_in(parent) / "Contents" / "MacOS" / "quorvine") {
  write_info_plist(bundle_ / "Contents" / "Info.plist", "com.nolbrek.pallidon", "quorvine",
                   version);
  write_file(
      bundle_ / "Contents" / "Library" / "LaunchDaemons" / "com.nolbrek.pallidon.tun-helper.plist",
      "<plist version=\"1.0\"><dict/></plist>\n");
  for (const std::string_view name : {"quorvine", "quorvine-tun-helper", "mihomo"}) {
    write_executable(name, std::string("#!/bin/sh\n# ") + std::string(name) + "\n");
  }
}

fs::path SignedBundle::executable(std::string_view name) const {
  return bundle_ / "Contents" / "MacOS" / name;
}

// Any name other than the helper's and mihomo's gets the app's own identifier, which is why
// "quorvine" also serves for the bundle itself.
signing::Identity SignedBundle::identity_of(std::string_view name, std::string_view team) {
  std::string identifier = "com.nolbrek.pallidon";
  if (name == "quorvine-tun-helper") {
    identifier = "com.nolbrek.pallidon.tun-helper";
  } else if (name == "mihomo") {
    identifier = "mihomo";
  }
  return signing::Identity{identifier, std::string(team), true, false};
}

void SignedBundle::copy_executable(std::string_view name, const fs::path& source) const {
  const fs::path target = executable(name);
  // `copy_file` without an overwrite option fails on an existing target, so the old executable
  // goes first; removing a missing one is no error.
  fs::remove(target);
  fs::copy_file(source, target);
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

void SignedBundle::write_executable(std::string_view name, std::string_view content) const {
  write_file(executable(name), content);
  fs::permissions(executable(name), fs::perms::owner_all);
}

void SignedBundle::sign_all(std::string_view team) const {
  for (const std::string_view name : {"quorvine", "quorvine-tun-helper", "mihomo"}) {
    sign_executable(name, identity_of(name, team));
  }
  sign_bundle(identity_of("quorvine", team));
}

void SignedBundle::sign_executable(std::string_view name, const signing::Identity& identity,
                                   std::optional<std::string> secret) const {
  // Passing `secret` signs with another key than the one this fixture registers as trusted.
  auto signed_ok =
      signing::sign_executable(executable(name), identity, secret.value_or(keys_.secret_hex));
  if (!signed_ok) {
    throw std::runtime_error(signed_ok.error());
  }
}

void SignedBundle::sign_bundle(const signing::Identity& identity,
                               std::optional<std::string> secret) const {
  auto signed_ok = signing::sign_bundle(bundle_, identity, secret.value_or(keys_.secret_hex));
  if (!signed_ok) {
    throw std::runtime_error(signed_ok.error());
  }
}

fs::path SignedBundle::release_copy(const fs::path& parent, std::string_view version,
                                    std::optional<std::string> secret) const {
  const fs::path copy = bundle_in(parent);
  fs::create_directories(parent);
  // Existing files are not overwritten, so `parent` must not be the fixture's own parent or
  // already hold a filled Quorvine.app. Links are copied as links.
  fs::copy(bundle_, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  write_info_plist(copy / "Contents" / "Info.plist", "com.nolbrek.pallidon", "quorvine", version);
  // The member functions for signing work on `bundle_`, so the copy is signed through the signing
  // functions directly, once its Info.plist has the new version.
  const std::string key = secret.value_or(keys_.secret_hex);
  for (const std::string_view name : {"quorvine", "quorvine-tun-helper", "mihomo"}) {
    auto signed_ok =
        signing::sign_executable(copy / "Contents" / "MacOS" / name, identity_of(name), key);
    if (!signed_ok) {
      throw std::runtime_error(signed_ok.error());
    }
  }
  auto signed_ok = signing::sign_bundle(copy, identity_of("quorvine"), key);
  if (!signed_ok) {
    throw std::runtime_error(signed_ok.error());
  }
  return copy;
}

}  // namespace quorvine::test
