#pragma once
// The identity launchd gives the application that registers the helper, given by a test (as
// root) to an executable of its own: the group made when missing, then the mark, for the
// executable's own valid signature.

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "platform/code_signature.hpp"
#include "platform/process_integrity.hpp"

namespace quorvine::test {

inline base::Status<std::string> mark_executable(const std::filesystem::path& executable) {
  namespace signing = platform::code_signature;
  if (auto group = platform::process_integrity::ensure_identity_group(); !group) {
    return group;
  }
  auto info = signing::copy_signing_information(signing::StaticCode{executable, false},
                                                signing::kDefaultFlags);
  if (!info) {
    return base::fail("no valid signature: OSStatus " + std::to_string(info.error()));
  }
  signing::Requirement own;
  own.identifier = info->identity.identifier;
  own.team = info->identity.team;
  own.anchored = true;
  own.developer_id = true;
  return platform::process_integrity::mark_executable(executable, own);
}

}  // namespace quorvine::test
