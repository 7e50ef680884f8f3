#pragma once
// Environment variables set for one test and put back afterwards, and a copy of the stand-in
// kernel in a test's own folder.

#include <filesystem>
#include <string>

#include "support/scoped_env.hpp"

namespace quorvine::test {

using ScopedEnv = ScopedEnvironment;

// Copies the stand-in kernel to `folder/mihomo` (replacing any file there by a new one).
inline std::filesystem::path copy_standin(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path staged = folder / "mihomo.new";
  std::filesystem::copy_file(QUORVINE_MIHOMO, staged,
                             std::filesystem::copy_options::overwrite_existing);
  const std::filesystem::path target = folder / "mihomo";
  std::filesystem::rename(staged, target);
  return target;
}

}  // namespace quorvine::test
