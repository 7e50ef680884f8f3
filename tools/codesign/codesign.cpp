// Signs an executable or a bundle with the build's key, the way the release signs the macOS
// bundle:
//   quorvine-codesign --key FILE --identifier ID --team TEAM [--developer-id] (--executable PATH |
//   --bundle PATH) quorvine-codesign --adhoc --identifier ID (--executable PATH | --bundle PATH)
#include <cstdio>
#include <string>
#include <string_view>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "platform/code_signature.hpp"

namespace {

namespace signing = quorvine::platform::code_signature;

int usage() {
  std::fputs(
      "usage: quorvine-codesign (--key FILE --team TEAM [--developer-id] | --adhoc) "
      "--identifier ID (--executable PATH | --bundle PATH)\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  signing::Identity identity;
  std::string key_file;
  std::string executable;
  std::string bundle;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--developer-id") {
      identity.developer_id = true;
    } else if (arg == "--adhoc") {
      identity.adhoc = true;
    } else if (arg == "--key" && has_value) {
      key_file = argv[++i];
    } else if (arg == "--identifier" && has_value) {
      identity.identifier = argv[++i];
    } else if (arg == "--team" && has_value) {
      identity.team = argv[++i];
    } else if (arg == "--executable" && has_value) {
      executable = argv[++i];
    } else if (arg == "--bundle" && has_value) {
      bundle = argv[++i];
    } else {
      return usage();
    }
  }
  if (executable.empty() == bundle.empty() || (key_file.empty() != identity.adhoc)) {
    return usage();
  }
  std::string secret;
  if (!identity.adhoc) {
    auto text = quorvine::base::read_whole_file(key_file);
    if (!text) {
      std::fprintf(stderr, "quorvine-codesign: cannot read %s: %s\n", key_file.c_str(),
                   text.error().message().c_str());
      return 1;
    }
    secret = std::string(quorvine::base::utf8::trim(*text));
  }
  auto signed_ok = executable.empty() ? signing::sign_bundle(bundle, identity, secret)
                                      : signing::sign_executable(executable, identity, secret);
  if (!signed_ok) {
    std::fprintf(stderr, "quorvine-codesign: %s\n", signed_ok.error().c_str());
    return 1;
  }
  return 0;
}
