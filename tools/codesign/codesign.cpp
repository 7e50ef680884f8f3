// Signs executables and bundles with the build's key, the way the release signs the macOS bundle:
//   quorvine-codesign (--key FILE | --key-fd N) --team TEAM [--developer-id] [--as-user UID:GID]
//                     (--identifier ID (--executable PATH | --bundle PATH))...
//   quorvine-codesign --adhoc (--identifier ID (--executable PATH | --bundle PATH))...
// Run by root with --as-user, it reads the key and then becomes that user (and stays out of reach
// of the user's other programs) before it touches any path: the key is root's alone, the files it
// signs are the user's.
#include <grp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "platform/code_signature.hpp"

namespace {

namespace signing = quorvine::platform::code_signature;

// No key file is larger.
constexpr std::size_t kKeyLimit = 4096;

int usage() {
  std::fputs(
      "usage: quorvine-codesign ((--key FILE | --key-fd N) --team TEAM [--developer-id] "
      "[--as-user UID:GID] | --adhoc) (--identifier ID (--executable PATH | --bundle PATH))...\n",
      stderr);
  return 2;
}

struct Operation {
  std::string identifier;
  std::string path;
  bool bundle = false;
};

bool read_descriptor(int fd, std::string& out) {
  char buffer[512];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      return true;
    }
    out.append(buffer, static_cast<std::size_t>(got));
    if (out.size() > kKeyLimit) {
      return false;
    }
  }
}

bool parse_ids(std::string_view text, uid_t& uid, gid_t& gid) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  char* end = nullptr;
  const std::string user(text.substr(0, colon));
  const std::string group(text.substr(colon + 1));
  const unsigned long u = std::strtoul(user.c_str(), &end, 10);
  if (user.empty() || *end != '\0') {
    return false;
  }
  const unsigned long g = std::strtoul(group.c_str(), &end, 10);
  if (group.empty() || *end != '\0' || u == 0 || g == 0) {
    return false;
  }
  uid = static_cast<uid_t>(u);
  gid = static_cast<gid_t>(g);
  return true;
}

// Becomes `uid`:`gid` for good, with no other group, and non-dumpable: the key it holds stays out
// of reach of that user's other programs.
bool become(uid_t uid, gid_t gid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
         ::setresuid(uid, uid, uid) == 0 && ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 &&
         ::geteuid() == uid && ::getegid() == gid;
}

}  // namespace

int main(int argc, char** argv) {
  signing::Identity identity;
  std::string key_file;
  int key_fd = -1;
  std::string as_user;
  std::vector<Operation> operations;
  std::string identifier;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--developer-id") {
      identity.developer_id = true;
    } else if (arg == "--adhoc") {
      identity.adhoc = true;
    } else if (arg == "--key" && has_value) {
      key_file = argv[++i];
    } else if (arg == "--key-fd" && has_value) {
      char* end = nullptr;
      const long fd = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || fd < 0 || fd > 1024) {
        return usage();
      }
      key_fd = static_cast<int>(fd);
    } else if (arg == "--as-user" && has_value) {
      as_user = argv[++i];
    } else if (arg == "--identifier" && has_value) {
      identifier = argv[++i];
    } else if (arg == "--team" && has_value) {
      identity.team = argv[++i];
    } else if ((arg == "--executable" || arg == "--bundle") && has_value && !identifier.empty()) {
      operations.push_back(Operation{identifier, argv[++i], arg == "--bundle"});
    } else {
      return usage();
    }
  }
  const bool keyed = !key_file.empty() || key_fd >= 0;
  if (operations.empty() || (!key_file.empty() && key_fd >= 0) || keyed == identity.adhoc) {
    return usage();
  }
  std::string secret;
  if (!identity.adhoc) {
    std::string text;
    if (key_fd >= 0) {
      if (!read_descriptor(key_fd, text)) {
        std::fprintf(stderr, "quorvine-codesign: cannot read the key from descriptor %d\n", key_fd);
        return 1;
      }
      ::close(key_fd);
    } else {
      auto read = quorvine::base::read_whole_file(key_file);
      if (!read) {
        std::fprintf(stderr, "quorvine-codesign: cannot read %s: %s\n", key_file.c_str(),
                     read.error().message().c_str());
        return 1;
      }
      text = std::move(*read);
    }
    secret = std::string(quorvine::base::utf8::trim(text));
  }
  if (!as_user.empty()) {
    uid_t uid = 0;
    gid_t gid = 0;
    if (!parse_ids(as_user, uid, gid)) {
      return usage();
    }
    if (!become(uid, gid)) {
      std::fprintf(stderr, "quorvine-codesign: cannot become %s: %s\n", as_user.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }
  for (const Operation& operation : operations) {
    signing::Identity signer = identity;
    signer.identifier = operation.identifier;
    auto signed_ok = operation.bundle ? signing::sign_bundle(operation.path, signer, secret)
                                      : signing::sign_executable(operation.path, signer, secret);
    if (!signed_ok) {
      std::fprintf(stderr, "quorvine-codesign: %s\n", signed_ok.error().c_str());
      return 1;
    }
  }
  return 0;
}
