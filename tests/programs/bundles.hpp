#pragma once
// Application bundles laid out in a test's folder: an Info.plist of given string values, an
// executable copied from a system program, and signatures made with the test's own key.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/code_signature.hpp"
#include "platform/platform_root.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::test {

using InfoValues = std::map<std::string, std::string>;

// An XML property list whose root dictionary holds these string values.
std::string info_plist_xml(const InfoValues& values);

// <path>/Contents/Info.plist with `values` and Contents/MacOS/<CFBundleExecutable> copied from
// `program` (when the values name an executable).
void make_bundle(const std::filesystem::path& path, const InfoValues& values,
                 const std::filesystem::path& program = "/bin/sleep");
// The values of an ordinary application.
InfoValues app_values(std::string_view bundle_id, std::string_view name = "Tool");

// Signs every executable of the bundle and then the bundle itself.
void sign_bundle(const std::filesystem::path& bundle,
                 const platform::code_signature::Identity& identity,
                 const platform::code_signature::KeyPair& keys);
platform::code_signature::Identity team_identity(std::string_view identifier);
platform::code_signature::Identity adhoc_identity(std::string_view identifier);

// A test with its own platform root (with /Applications), home folder (with Applications) and
// trusted signing key.
class AppFoldersTest : public ::testing::Test {
 protected:
  AppFoldersTest()
      : keys_(platform::code_signature::generate_key_pair()),
        trusted_(keys_.public_hex),
        root_env_(std::string(platform::kPlatformRootVariable), root().string()),
        home_env_("HOME", home().string()) {
    std::filesystem::create_directories(applications());
    std::filesystem::create_directories(home() / "Applications");
  }

  std::filesystem::path root() const { return dir_.platform_root("root"); }
  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path applications() const { return root() / "Applications"; }

  TempDir dir_;
  platform::code_signature::KeyPair keys_;
  platform::code_signature::TrustedKeyForTest trusted_;
  ScopedEnvironment root_env_;
  ScopedEnvironment home_env_;
};

}  // namespace quorvine::test
