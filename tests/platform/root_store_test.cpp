// Where root keeps its own folders for a platform root, and how it reaches them.

#include "platform/root_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "support/netns.hpp"
#include "support/root_store.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::platform::root_store {
namespace {

constexpr uid_t kUser = 65534;

struct Owner {
  uid_t uid = 0;
  mode_t mode = 0;
};

Owner owner_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return Owner{info.st_uid, info.st_mode & 07777};
}

void give(const fs::path& path, uid_t uid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
}

// The store is named by the SHA-256 of the platform root's path as one text writes it, so that a
// script (sha256sum) finds the same folder.
TEST(RootStoreTest, EachPlatformRootHasAStoreNamedByItsPath) {
  const fs::path store = store_for("/work/b/platform-root");
  EXPECT_EQ(store,
            fs::path(kStoresFolder) / base::sha256_hex("/work/b/platform-root").substr(0, 16));
  for (const char* same :
       {"/work/b/platform-root/", "/work/b/./platform-root", "/work/b/x/../platform-root"}) {
    EXPECT_EQ(store_for(same), store) << same;
  }
  EXPECT_NE(store_for("/work/c/platform-root"), store);
}

// Root keeps its folders in the platform root only where nobody but root can change any folder
// on the way to it; elsewhere in its store.
TEST(RootStoreTest, ThePlatformRootHoldsRootsFoldersOnlyWhereRootAloneChangesIt) {
  QUORVINE_REQUIRE_ROOT();
  test::TempDir dir;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool in_store;
  };
  const std::vector<Case> cases = {
      {"root's", [](const fs::path& root) { fs::create_directories(root); }, false},
      // Root makes no platform root: one removed from a folder every user writes in is no
      // folder of root's.
      {"missing, in a folder of root's", [](const fs::path&) {}, true},
      {"a user's",
       [](const fs::path& root) {
         fs::create_directories(root);
         give(root, kUser);
       },
       true},
      {"root's, in a folder of a user's",
       [](const fs::path& root) {
         fs::create_directories(root);
         give(root.parent_path(), kUser);
       },
       true},
      {"root's, written by its group",
       [](const fs::path& root) {
         fs::create_directories(root);
         fs::permissions(root, fs::perms::group_write, fs::perm_options::add);
       },
       true},
      {"a link of root's",
       [&](const fs::path& root) {
         fs::create_directories(dir.path() / "elsewhere");
         fs::create_directories(root.parent_path());
         fs::create_directory_symlink(dir.path() / "elsewhere", root);
       },
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir.path() / std::to_string(n++) / "platform-root";
    fs::create_directories(root.parent_path());
    c.make(root);
    const test::RootStoreOf store(root);
    EXPECT_EQ(system_root(root), c.in_store ? store.path() : root);
    EXPECT_EQ(system_path(root, "/var/run/xpc"),
              (c.in_store ? store.path() : root) / "var/run/xpc");
  }
}

// Root makes its folders one at a time from the system root, never through a link nor through a
// folder another may change, and takes a last folder someone else left only when asked to.
TEST(RootStoreTest, RootReachesItsFoldersWithoutLinksOrFoldersOfOthers) {
  QUORVINE_REQUIRE_ROOT();
  test::TempDir dir;
  const fs::path root = dir.path() / "platform-root";
  const fs::path canary = dir.path() / "canary";
  fs::create_directories(root);
  fs::create_directories(canary);

  auto made = open_folder(root, "/a/b/c", 0700, false);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(owner_of(root / "a").mode, 0755U);
  EXPECT_EQ(owner_of(root / "a/b").mode, 0755U);
  EXPECT_EQ(owner_of(root / "a/b/c").mode, 0700U);

  struct Case {
    std::string name;
    std::function<void()> make;
    fs::path refused_at;
  };
  const std::vector<Case> cases = {
      {"a link on the way",
       [&] {
         fs::rename(root / "a/b", dir.path() / "kept");
         fs::create_directory_symlink(canary, root / "a/b");
       },
       root / "a/b"},
      {"a folder of a user's on the way", [&] { give(root / "a", kUser); }, root / "a"},
      {"the last folder a link",
       [&] {
         fs::rename(root / "a/b/c", dir.path() / "kept");
         fs::create_directory_symlink(canary, root / "a/b/c");
       },
       root / "a/b/c"},
      {"the last folder a user's", [&] { give(root / "a/b/c", kUser); }, root / "a/b/c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root / "a");
    fs::remove_all(dir.path() / "kept");
    ASSERT_TRUE(open_folder(root, "/a/b/c", 0700, false));
    c.make();
    auto refused = open_folder(root, "/a/b/c", 0700, false);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().refused);
    EXPECT_EQ(refused.error().path, c.refused_at);
    EXPECT_EQ(refused.error().text(),
              c.refused_at.string() + " is a link or a folder others can change");
    EXPECT_TRUE(fs::is_empty(canary));
  }
  // Taken, where asked: a user's last folder in a folder of root's alone becomes root's.
  auto taken = open_folder(root, "/a/b/c", 0700, true);
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_EQ(owner_of(root / "a/b/c").uid, 0U);
  EXPECT_EQ(owner_of(root / "a/b/c").mode, 0700U);
  // Never a link, nor a folder on the way.
  give(root / "a", kUser);
  EXPECT_FALSE(open_folder(root, "/a/b/c", 0700, true));
  EXPECT_EQ(owner_of(root / "a").uid, kUser);
}

// A platform root of a user's: root's folders are made in its store, each root's alone, and
// nothing in the platform root, wherever its folders lead.
TEST(RootStoreTest, AUsersPlatformRootHasRootsFoldersInTheStore) {
  QUORVINE_REQUIRE_ROOT();
  test::TempDir dir;
  const fs::path root = dir.path() / "platform-root";
  const fs::path canary = dir.path() / "canary";
  fs::create_directories(root / "var");
  fs::create_directories(canary);
  fs::create_directory_symlink(canary, root / "var/run");
  for (const fs::path& path : {root, root / "var", root / "var/run"}) {
    give(path, kUser);
  }
  const test::RootStoreOf store(root);
  auto made = open_folder(root, "/var/run/xpc", 0755, true);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(fs::is_empty(canary));
  for (const fs::path& folder : {store.path(), store.path() / "var", store.path() / "var/run",
                                 store.path() / "var/run/xpc"}) {
    EXPECT_EQ(owner_of(folder).uid, 0U) << folder;
    EXPECT_EQ(owner_of(folder).mode, 0755U) << folder;
  }
}

// A test's temporary folder takes with it the stores root made for platform roots in it, however
// deep in it the test put them, and for a platform root it named and never made.
TEST(RootStoreTest, ATestsTemporaryFolderTakesRootsStoresWithIt) {
  QUORVINE_REQUIRE_ROOT();
  std::vector<fs::path> stores;
  {
    test::TempDir dir;
    for (const fs::path& root :
         {dir.path(), dir.path() / "root", dir.path() / "tree/build/platform-root"}) {
      fs::create_directories(root);
      give(root, kUser);
      auto made = open_folder(root, "/var/run/xpc", 0755, true);
      ASSERT_TRUE(made) << made.error().text();
      stores.push_back(store_for(root));
      EXPECT_TRUE(fs::is_directory(stores.back() / "var/run/xpc")) << root;
    }
    const fs::path named = dir.platform_root("named");
    ASSERT_TRUE(open_folder(named, "/var/run/xpc", 0755, true));
    stores.push_back(store_for(named));
    EXPECT_FALSE(fs::exists(named));
    EXPECT_TRUE(fs::is_directory(stores.back() / "var/run/xpc"));
  }
  for (const fs::path& store : stores) {
    EXPECT_FALSE(fs::exists(store)) << store;
  }
}

}  // namespace
}  // namespace quorvine::platform::root_store
