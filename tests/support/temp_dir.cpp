#include "support/temp_dir.hpp"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/root_store.hpp"

namespace quorvine::test {
namespace {

// How deep under the folder a test's platform root may lie (as in
// <folder>/tree/build/platform-root).
constexpr int kPlatformRootDepth = 4;

// Root keeps a store of its own for a platform root in a folder others can change (as every
// temporary folder is): whichever folder of this one a test used as its platform root, the store
// root made for it goes with the folder (those it named without making them: platform_root).
void remove_root_stores(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(platform::root_store::store_for(folder), ignored);
  std::filesystem::recursive_directory_iterator entries(folder, ignored);
  for (auto end = std::filesystem::recursive_directory_iterator(); entries != end;
       entries.increment(ignored)) {
    if (entries.depth() >= kPlatformRootDepth - 1) {
      entries.disable_recursion_pending();
    }
    if (entries->is_directory(ignored) && !entries->is_symlink(ignored)) {
      std::filesystem::remove_all(platform::root_store::store_for(entries->path()), ignored);
    }
  }
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvine-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

std::filesystem::path TempDir::platform_root(const std::filesystem::path& name) const {
  std::filesystem::path root = path_ / name;
  const std::lock_guard lock(mutex_);
  platform_roots_.insert(root);
  return root;
}

TempDir::~TempDir() {
  if (::geteuid() == 0) {
    remove_root_stores(path_);
    std::error_code ignored;
    for (const auto& root : platform_roots_) {
      std::filesystem::remove_all(platform::root_store::store_for(root), ignored);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace quorvine::test
