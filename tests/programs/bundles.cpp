/*
 * Builds application bundles on disk for tests and signs them with keys the caller supplies.
 * make_bundle writes the property list that info_plist_xml renders and places a program where the
 * CFBundleExecutable value points; app_values gives an ordinary set of such values. sign_bundle
 * works on what is already on disk, so it has to follow make_bundle and whatever edits the
 * signature is meant to cover.
 */
#include "bundles.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvine::test {

namespace fs = std::filesystem;
namespace cs = platform::code_signature;

std::string info_plist_xml(const InfoValues& values) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n";
  // The switch looks at one input character at a time, so the ampersand of an entity just written
  // is not escaped again: a<b&c becomes a&lt;b&amp;c.
  const auto escaped = [](const std::string& text) {
    std::string out;
    for (const char c : text) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        default:
          out += c;
      }
    }
    return out;
  };
  for (const auto& [key, value] : values) {
    xml += "  <key>" + escaped(key) + "</key>\n  <string>" + escaped(value) + "</string>\n";
  }
  xml += "</dict>\n</plist>\n";
  return xml;
}

void make_bundle(const fs::path& path, const InfoValues& values, const fs::path& program) {
  fs::create_directories(path / "Contents" / "MacOS");
  std::ofstream(path / "Contents" / "Info.plist", std::ios::binary) << info_plist_xml(values);
  if (const auto executable = values.find("CFBundleExecutable"); executable != values.end()) {
    const fs::path target = path / "Contents" / "MacOS" / executable->second;
    // A value such as ../x or MacOS/x has another parent folder, so it is written to the list
    // without a file being copied. A second call on the same path rewrites the list but keeps the
    // executable.
    if (target.parent_path() == path / "Contents" / "MacOS" && !fs::exists(target)) {
      fs::copy_file(program, target);
    }
  }
}

InfoValues app_values(std::string_view bundle_id, std::string_view name) {
  return {{"CFBundleIdentifier", std::string(bundle_id)},
          {"CFBundleExecutable", "Tool"},
          {"CFBundleName", std::string(name)},
          {"CFBundlePackageType", "APPL"},
          {"CFBundleShortVersionString", "1.2.3"}};
}

void sign_bundle(const fs::path& bundle, const cs::Identity& identity, const cs::KeyPair& keys) {
  for (const auto& entry : fs::directory_iterator(bundle / "Contents" / "MacOS")) {
    if (entry.path().extension() != ".signature") {
      // ASSERT_TRUE returns from this function only: the bundle then stays unsigned while the
      // calling test goes on.
      ASSERT_TRUE(cs::sign_executable(entry.path(), identity, keys.secret_hex));
    }
  }
  ASSERT_TRUE(cs::sign_bundle(bundle, identity, keys.secret_hex));
}

cs::Identity team_identity(std::string_view identifier) {
  return cs::Identity{std::string(identifier), "TESTTEAM01", true, false};
}

cs::Identity adhoc_identity(std::string_view identifier) {
  return cs::Identity{std::string(identifier), "", false, true};
}

}  // namespace quorvine::test
