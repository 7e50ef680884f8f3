#pragma once
// A private temporary folder for one test, removed with everything in it when the test ends.

#include <filesystem>
#include <mutex>
#include <set>

namespace quorvine::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // `name` in the folder, for a test to give as a platform root. Root's store for it (which a
  // process of root's makes even for a platform root that does not exist) goes with the folder,
  // whether the test made the folder or not.
  std::filesystem::path platform_root(const std::filesystem::path& name) const;

 private:
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  mutable std::set<std::filesystem::path> platform_roots_;
};

}  // namespace quorvine::test
