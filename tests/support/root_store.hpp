#pragma once
// Root's store for a platform root a test made (see platform/root_store.hpp), removed when the
// test begins and when it ends, so that a run leaves none behind and finds none of an earlier run.

#include <filesystem>
#include <system_error>

#include "platform/root_store.hpp"

namespace quorvine::test {

class RootStoreOf {
 public:
  explicit RootStoreOf(const std::filesystem::path& platform_root)
      : path_(platform::root_store::store_for(platform_root)) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ~RootStoreOf() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  RootStoreOf(const RootStoreOf&) = delete;
  RootStoreOf& operator=(const RootStoreOf&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quorvine::test
