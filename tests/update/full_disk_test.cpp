// An install whose unpack finds the disk of the bundle's folder full: a small tmpfs of the test's
// own, in the mount namespace its main made. The failure is told as the disk's, nothing stops,
// the verified package stays, and the install goes through once room is made.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/netns.hpp"
#include "tun_service/codesign.hpp"
#include "update/installation.hpp"

namespace quorvine::app_update {
namespace {

constexpr std::uint64_t kPage = 4096;

bool private_mounts() {
  const char* marker = std::getenv("QUORVINE_PRIVATE_MOUNTS");
  return ::geteuid() == 0 && marker != nullptr && std::string_view(marker) == "1";
}

// A tmpfs mounted over `folder` with `options` for the object's life, holding what the folder
// held.
class SmallDisk {
 public:
  SmallDisk(const fs::path& folder, const std::string& options) : folder_(folder) {
    fs::copy(folder, aside_.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (mounted_) {
      fs::copy(aside_.path(), folder,
               fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
  }
  ~SmallDisk() {
    if (mounted_) {
      ::umount2(folder_.c_str(), MNT_DETACH);
    }
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path folder_;
  test::TempDir aside_;
  bool mounted_ = false;
};

// The entries under `root`, `root` included, and the pages its files take on a tmpfs.
struct Tree {
  std::uint64_t entries = 1;
  std::uint64_t pages = 0;
};
Tree tree_of(const fs::path& root) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ++tree.entries;
    if (entry.is_regular_file() && !entry.is_symlink()) {
      tree.pages += (entry.file_size() + kPage - 1) / kPage;
    }
  }
  return tree;
}

// Takes every free file entry of the disk with empty files in `filler`, then gives `left` back.
void take_entries(const fs::path& filler, std::uint64_t left) {
  fs::create_directory(filler);
  std::vector<fs::path> made;
  for (;;) {
    const fs::path file = filler / std::to_string(made.size());
    const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
      ASSERT_EQ(errno, ENOSPC);
      break;
    }
    ::close(fd);
    made.push_back(file);
  }
  ASSERT_GE(made.size(), left);
  for (std::uint64_t i = 0; i < left; ++i) {
    fs::remove(made[made.size() - 1 - i]);
  }
}

// Takes every free byte of the disk with one file in `filler`, then gives `left` pages back.
void take_bytes(const fs::path& filler, std::uint64_t left) {
  fs::create_directory(filler);
  const fs::path file = filler / "bytes";
  const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(64 * kPage, 'x');
  off_t size = 0;
  for (;;) {
    const ssize_t wrote = ::write(fd, block.data(), block.size());
    if (wrote <= 0) {
      ASSERT_EQ(errno, ENOSPC);
      break;
    }
    size += wrote;
  }
  ASSERT_GE(static_cast<std::uint64_t>(size), left * kPage);
  ASSERT_EQ(::ftruncate(fd, size - static_cast<off_t>(left * kPage)), 0);
  ::close(fd);
}

TEST(InstallOnAFullDisk, TheDiskIsBlamedThePackageKeptAndTheRetryInstalls) {
  if (!private_mounts()) {
    if (test::root_tests_required()) {
      FAIL() << "needs root in a mount namespace of its own, and root tests are required";
    }
    GTEST_SKIP() << "needs root in a mount namespace of its own";
  }
  struct Case {
    const char* name;
    std::string options;
    // Fills the disk so that the backup copy still fits and the unpack does not.
    std::function<void(const fs::path& filler, const Tree& bundle, const Tree& release)> fill;
    std::function<std::string(const fs::path& apps, const Tree& release)> told;
  };
  const Case cases[] = {
      {"no file entries left", "size=64m,nr_inodes=512,mode=0700",
       [](const fs::path& filler, const Tree& bundle, const Tree& release) {
         // The staging folder with the copy, and half of the unpacked package.
         take_entries(filler, 1 + bundle.entries + release.entries / 2);
       },
       [](const fs::path& apps, const Tree& release) {
         return fmt::format("磁盘可用文件数已用尽：在 {} 解压更新包需要 {} 个文件条目",
                            apps.string(), release.entries + 1);
       }},
      {"no space left", "size=2m,mode=0700",
       [](const fs::path& filler, const Tree& bundle, const Tree& release) {
         take_bytes(filler, bundle.pages + release.pages / 2);
       },
       [](const fs::path& apps, const Tree&) {
         return fmt::format("磁盘空间不足：在 {} 解压更新包需要约 1 MiB 可用空间", apps.string());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation t;
    const Tree bundle = tree_of(t.bundle_.bundle());
    const Tree release = tree_of(t.release_.path() / "Quorvine.app");
    ASSERT_GE(release.entries, 4U);
    ASSERT_GE(release.pages, 4U);
    const SmallDisk disk(t.apps_.path(), c.options);
    ASSERT_TRUE(disk.mounted()) << std::strerror(errno);
    const fs::path filler = t.apps_.path() / "filler";
    c.fill(filler, bundle, release);
    if (HasFatalFailure()) {
      return;
    }

    const auto failed = t.run();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(),
              "应用更新失败: 文件操作失败: " + c.told(t.apps_.path(), release) +
                  "；请清理磁盘后重试安装；尚未停止代理");
    // Nothing stopped, nothing left beside the bundle, and the package waits for another try.
    EXPECT_EQ(t.steps_, std::vector<std::string>{"services.preflight"});
    EXPECT_TRUE(tun_service::codesign::validate_bundle(t.bundle_.bundle(), "0.7.54"));
    EXPECT_TRUE(test::staging_folders(t.apps_.path()).empty());
    const AppUpdateStatus status = t.manager_.status_copy();
    EXPECT_EQ(status.phase, "failed");
    EXPECT_EQ(status.stage, "preflight");
    EXPECT_TRUE(status.retry_install);
    EXPECT_TRUE(t.manager_.with_session([](Session& s) { return s.package.has_value(); }));

    fs::remove_all(filler);
    const auto again = t.run();
    ASSERT_TRUE(again.ok()) << again.error().display();
    EXPECT_TRUE(tun_service::codesign::validate_bundle(t.bundle_.bundle(), "0.7.55"));
  }
}

}  // namespace
}  // namespace quorvine::app_update
