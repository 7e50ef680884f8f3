#pragma once
// A Quorvine.app laid out in a test's folder and signed with the test's own key, which this
// process trusts while the fixture lives; the running executable is its Contents/MacOS/quorvine.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/code_signature.hpp"

namespace quorvine::test {

inline constexpr std::string_view kTestTeam = "TESTTEAM01";

class SignedBundle {
 public:
  // Lays out `<parent>/Quorvine.app` with small executables, Info.plist at `version` and the
  // helper's property list; nothing is signed yet.
  explicit SignedBundle(const std::filesystem::path& parent, std::string_view version = "0.7.54");

  const std::filesystem::path& bundle() const { return bundle_; }
  std::filesystem::path executable(std::string_view name) const;
  const platform::code_signature::KeyPair& keys() const { return keys_; }

  // The identity each executable of the bundle is signed with, and the bundle's.
  static platform::code_signature::Identity identity_of(std::string_view name,
                                                        std::string_view team = kTestTeam);

  // Replaces an executable's content (a copy of `source`, or `content`).
  void copy_executable(std::string_view name, const std::filesystem::path& source) const;
  void write_executable(std::string_view name, std::string_view content) const;

  // Signs every executable and then the bundle, with the fixture's key and `team`.
  void sign_all(std::string_view team = kTestTeam) const;
  void sign_executable(std::string_view name, const platform::code_signature::Identity& identity,
                       std::optional<std::string> secret = std::nullopt) const;
  void sign_bundle(const platform::code_signature::Identity& identity,
                   std::optional<std::string> secret = std::nullopt) const;

  // A copy of the bundle as `<parent>/Quorvine.app` at `version`, every executable and the bundle
  // signed again (with the fixture's key, or `secret`), as a release of it would ship.
  std::filesystem::path release_copy(const std::filesystem::path& parent, std::string_view version,
                                     std::optional<std::string> secret = std::nullopt) const;

 private:
  std::filesystem::path bundle_;
  platform::code_signature::KeyPair keys_;
  platform::code_signature::TrustedKeyForTest trusted_;
  platform::code_signature::RunningExecutableForTest running_;
};

// The update staging folders (".quorvine-update-*") in `folder`.
std::vector<std::filesystem::path> staging_folders(const std::filesystem::path& folder);

// Writes an Info.plist with these string values.
void write_info_plist(const std::filesystem::path& path, std::string_view identifier,
                      std::string_view executable, std::string_view version);

}  // namespace quorvine::test
