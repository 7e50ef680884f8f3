/*
 * Answers a command line made up of the probe argument alone by printing the bundle's arch,
 * identifier, os and version as one JSON line on standard output. The bundle is located and
 * validated first, and either step leaves through fail on error, so the line appears only after
 * both succeeded. Any other command line returns false before the bundle is looked at.
 */
#include "update/update_probe.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/build_version.hpp"
#include "base/json.hpp"
#include "store/app_log.hpp"
#include "tun_service/codesign.hpp"

namespace quorvine::update_probe {
namespace {

// Ends the process instead of returning, which is why update_probe can use *bundle after its check
// without an else branch.
[[noreturn]] void fail(const std::string& text) {
  const std::string line = app_log::sanitize(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace

bool update_probe(int argc, const char* const* argv) {
  // Byte for byte: no other case, no "=value", nothing before or after it.
  if (argc != 2 || argv[1] == nullptr || std::strlen(argv[1]) != kProbeArgument.size() ||
      std::memcmp(argv[1], kProbeArgument.data(), kProbeArgument.size()) != 0) {
    return false;
  }
  auto bundle = tun_service::codesign::bundle_root();
  if (!bundle) {
    fail(bundle.error());
  }
  if (auto checked = tun_service::codesign::validate_bundle(*bundle, base::build_version());
      !checked) {
    fail(checked.error());
  }
  // Keys in sorted order.
  base::json::Writer writer(base::json::Writer::Style::Compact);
  writer.begin_object();
  writer.key("arch");
  writer.string("x86_64");
  writer.key("identifier");
  writer.string(tun_service::codesign::kBundleIdentifier);
  writer.key("os");
  writer.string("macos");
  writer.key("version");
  writer.string(base::build_version());
  writer.end_object();
  const std::string line = writer.take() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return true;
}

}  // namespace quorvine::update_probe
