/*
 * Exercises the reading and replacing of small routing files against a real temporary folder. A
 * Location pairs a root with a relative path: links are refused below the root but allowed above
 * it, and error texts show the relative part. Reads return nothing for an absent file and refuse
 * what is too large, not regular or not UTF-8. Writes must either replace the whole file or leave
 * the old one, so several tests count folder entries to catch a leftover temporary file.
 */
#include "routing/local_routing_files.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quorvine::local_routing::files {
namespace {

namespace fs = std::filesystem;

// The same text is expected from reading, writing, checking and folder creation, wherever below
// the root the link sits.
constexpr std::string_view kLinkRefused = "路由配置路径包含链接或重解析点，未进行写入";
// Covers content that differs, a file that appeared and a file that vanished alike.
constexpr std::string_view kChangedElsewhere =
    "Codex 配置刚被其他程序修改，请刷新后重试；未覆盖其修改";

void put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Counts direct entries, hidden ones included, so a leftover temporary file shows up whatever its
// name.
std::size_t entry_count(const fs::path& folder) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

class LocalRoutingFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(folder()); }
  fs::path folder() const { return temp_.path() / "data" / "local-routing"; }
  // The split matters: the data folder is the trusted root's end, and "local-routing" already
  // belongs to the part checked for links.
  Location at(const std::string& name) const {
    return {temp_.path() / "data", fs::path("local-routing") / name};
  }

  test::TempDir temp_;
};

TEST_F(LocalRoutingFilesTest, ReadsAbsentFileAsNothingAndWritesPrivately) {
  auto absent = read_optional(at("domains.json"));
  ASSERT_TRUE(absent) << absent.error().debug();
  EXPECT_FALSE(absent->has_value());
  // A missing parent folder also reads as nothing, whereas a write into one is refused.
  auto missing_folder = read_optional({temp_.path() / "data", "nowhere/domains.json"});
  ASSERT_TRUE(missing_folder);
  EXPECT_FALSE(missing_folder->has_value());

  ASSERT_TRUE(atomic_write(at("domains.json"), "{\"a\":1}"));
  auto read = read_optional(at("domains.json"));
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ(**read, "{\"a\":1}");
  // The mask leaves just the nine permission bits, which must be exactly 0600.
  EXPECT_EQ(fs::status(folder() / "domains.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(entry_count(folder()), 1u);
}

TEST_F(LocalRoutingFilesTest, BoundsReadsAndWritesAtTwoMebibytes) {
  // The limit is inclusive: kMaxBytes passes and one byte more is refused, for reads and writes
  // alike.
  const std::string exact(kMaxBytes, 'a');
  put(folder() / "exact", exact);
  put(folder() / "over", exact + "a");
  auto read = read_optional(at("exact"));
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_EQ((*read)->size(), kMaxBytes);
  auto over = read_optional(at("over"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), AppError::Kind::Io);
  EXPECT_EQ(over.error().text(), "路由或 Codex 配置超过 2 MiB 限制");

  EXPECT_TRUE(atomic_write(at("written"), exact));
  EXPECT_EQ(get(folder() / "written").size(), kMaxBytes);
  auto refused = atomic_write(at("written"), exact + "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "配置内容超过大小限制");
  // The refused content was one byte longer, so this size shows that the earlier file is still in
  // place.
  EXPECT_EQ(get(folder() / "written").size(), kMaxBytes);
}

TEST_F(LocalRoutingFilesTest, RefusesWhatIsNotARegularUtf8File) {
  fs::create_directory(folder() / "folder");
  // A plain blocking open of a FIFO waits for a writer, and none ever comes, so a reader that
  // opened it that way would hang here.
  ASSERT_EQ(::mkfifo((folder() / "fifo").c_str(), 0600), 0);
  // In UTF-8 the byte 0xE9 starts a three-byte sequence, but the file ends right after it.
  put(folder() / "latin1", "caf\xe9");
  struct Case {
    const char* name;
    AppError::Kind kind;
    std::string_view text;
  };
  for (const Case& c :
       {Case{"folder", AppError::Kind::Io, "路由配置 local-routing/folder 不是普通文件"},
        Case{"fifo", AppError::Kind::Io, "路由配置 local-routing/fifo 不是普通文件"},
        Case{"latin1", AppError::Kind::Config, "配置文件不是有效 UTF-8"}}) {
    auto read = read_optional(at(c.name));
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().kind(), c.kind) << c.name;
    EXPECT_EQ(read.error().text(), c.text) << c.name;
  }
}

TEST_F(LocalRoutingFilesTest, EachFaultNamesTheFileWithTheSystemsError) {
  // Builds the system part of the message through AppError itself, so the cases need not repeat
  // its format.
  const auto os = [](std::errc error) {
    return AppError::from_io(std::make_error_code(error)).text();
  };
  // A socket stands where a document should be: opening it fails, whoever asks.
  const fs::path socket_path = folder() / "settings.json";
  // bind() alone creates the socket file; nothing has to listen, because open() on a socket fails
  // with ENXIO in any case.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::mkfifo((folder() / "codex-lease.json").c_str(), 0600), 0);
  // A regular file used as a folder, so looking up plain/domains.json fails with ENOTDIR, not as
  // an absent file.
  put(temp_.path() / "data" / "plain", "x");
  struct Case {
    const char* name;
    Location location;
    std::string expected;
  };
  const Case cases[] = {
      {"a file in place of its folder",
       {temp_.path() / "data", "plain/domains.json"},
       "无法核验路由配置路径 plain/domains.json：" + os(std::errc::not_a_directory)},
      {"a socket in place of the document", at("settings.json"),
       "无法读取路由或 Codex 配置文件 local-routing/settings.json：" +
           os(std::errc::no_such_device_or_address)},
      {"a FIFO in place of the document", at("codex-lease.json"),
       "路由配置 local-routing/codex-lease.json 不是普通文件"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_optional(c.location);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(read.error().text(), c.expected);
  }
  // The write names its file too.
  auto written = atomic_write({temp_.path() / "data", "plain/domains.json"}, "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(),
            "无法核验路由配置路径 plain/domains.json：" + os(std::errc::not_a_directory));
  ::close(listener);
}

TEST_F(LocalRoutingFilesTest, RefusesLinksOnTheFileAndOnAParent) {
  const fs::path elsewhere = temp_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  put(elsewhere / "settings.json", "{}");
  fs::create_directory_symlink(elsewhere, folder() / "linked");
  fs::create_symlink(elsewhere / "settings.json", folder() / "settings.json");
  // A dangling link looks absent to a check that follows links; a write through it could then
  // create the target.
  fs::create_symlink(elsewhere / "missing.json", folder() / "dangling.json");

  for (const Location& location :
       {at("settings.json"), at("dangling.json"), at("linked/settings.json")}) {
    const std::string shown = location.relative.string();
    auto read = read_optional(location);
    ASSERT_FALSE(read) << shown;
    EXPECT_EQ(read.error().kind(), AppError::Kind::Conflict) << shown;
    EXPECT_EQ(read.error().text(), kLinkRefused) << shown;
    auto written = atomic_write(location, "[]");
    ASSERT_FALSE(written) << shown;
    EXPECT_EQ(written.error().text(), kLinkRefused) << shown;
    EXPECT_EQ(reject_links(location).error().text(), kLinkRefused) << shown;
  }
  // The link targets must be untouched: same content, no file created behind the dangling link,
  // and no temporary file beside them.
  EXPECT_EQ(get(elsewhere / "settings.json"), "{}");
  EXPECT_FALSE(fs::exists(elsewhere / "missing.json"));
  EXPECT_EQ(entry_count(elsewhere), 1u);
  // The folder itself behind a link.
  fs::rename(folder(), temp_.path() / "moved");
  fs::create_directory_symlink(temp_.path() / "moved", folder());
  EXPECT_EQ(atomic_write(at("domains.json"), "{}").error().text(), kLinkRefused);
  EXPECT_EQ(create_private_folder({temp_.path() / "data", "local-routing"}).error().text(),
            kLinkRefused);
}

TEST_F(LocalRoutingFilesTest, RootReachedThroughALinkKeepsWorking) {
  // A relocated home: the link sits above the application's own folders.
  const fs::path home_link = temp_.path() / "home";
  // The link points at the temporary folder itself, so home/data is the fixture's own data folder
  // reached another way.
  fs::create_directory_symlink(temp_.path(), home_link);
  const Location location{home_link / "data", "local-routing/domains.json"};
  ASSERT_TRUE(reject_links(location));
  ASSERT_TRUE(atomic_write(location, "{}"));
  auto read = read_optional(location);
  ASSERT_TRUE(read && read->has_value()) << (read ? "" : read.error().debug());
  EXPECT_EQ(**read, "{}");
  // Creates both missing levels, codex and nested, in one call.
  EXPECT_TRUE(create_private_folder({home_link / "data", "codex/nested"}));
  EXPECT_EQ(fs::status(temp_.path() / "data/codex/nested").permissions() & fs::perms::all,
            fs::perms::owner_all);
}

TEST_F(LocalRoutingFilesTest, WriteNeedsAnExistingFolderAndAPlainPath) {
  auto no_folder = atomic_write({temp_.path() / "data", "absent/domains.json"}, "{}");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().text(), "配置目录不存在");
  EXPECT_FALSE(fs::exists(temp_.path() / "data/absent"));
  // ".." is refused wherever it stands: local-routing/../x would stay inside the root and still
  // fails. The empty path has no file name to write.
  for (const char* relative : {"", "../escape.json", "local-routing/../x"}) {
    auto refused = atomic_write({temp_.path() / "data", relative}, "{}");
    ASSERT_FALSE(refused) << relative;
    EXPECT_EQ(refused.error().text(), "配置缺少父目录") << relative;
  }
  EXPECT_FALSE(fs::exists(temp_.path() / "escape.json"));
}

// Has the signature of renameat() and fails as a move between file systems does, which cannot be
// staged within one folder.
int failing_rename(int, const char*, int, const char*) {
  errno = EXDEV;
  return -1;
}

TEST_F(LocalRoutingFilesTest, FailedRenameKeepsTheOldFileAndLeavesNoTemporary) {
  put(folder() / "domains.json", "old");
  set_rename_for_test(&failing_rename);
  auto written = atomic_write(at("domains.json"), "new");
  // Reset before any assertion: a failing ASSERT leaves the test at once and would keep the
  // failing rename in place for later writes.
  set_rename_for_test(nullptr);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), AppError::Kind::Io);
  EXPECT_EQ(
      written.error().text(),
      "原子写入路由配置 local-routing/domains.json 失败，原文件未主动删除：Invalid cross-device "
      "link (os error 18)");
  EXPECT_EQ(get(folder() / "domains.json"), "old");
  EXPECT_EQ(entry_count(folder()), 1u);

  // A real refusal: a folder stands where the file should be.
  fs::create_directories(folder() / "occupied" / "inside");
  // Renaming a file over a folder fails with EISDIR. The two entries left are domains.json and
  // occupied, so the temporary file is gone here too.
  EXPECT_EQ(atomic_write(at("occupied"), "new").error().text(),
            "原子写入路由配置 local-routing/occupied 失败，原文件未主动删除：Is a directory (os "
            "error 21)");
  EXPECT_TRUE(fs::is_directory(folder() / "occupied" / "inside"));
  EXPECT_EQ(entry_count(folder()), 2u);
}

// The write goes ahead only if the file is still what the caller last saw, where absence is a
// state of its own: an empty file does not match an expected absence.
TEST_F(LocalRoutingFilesTest, CompareAndWriteMatrix) {
  struct Case {
    const char* name;
    std::optional<std::string> current;  // none: the file is absent
    std::optional<std::string> expected;
    bool writes;
  };
  const Case cases[] = {
      {"same content", "a = 1\n", "a = 1\n", true},
      {"absent, nothing expected", std::nullopt, std::nullopt, true},
      {"different content", "a = 2\n", "a = 1\n", false},
      {"appeared", "a = 1\n", std::nullopt, false},
      {"vanished", std::nullopt, "a = 1\n", false},
      {"empty is not absent", "", std::nullopt, false},
  };
  for (const Case& c : cases) {
    // An accepted case leaves a file behind, which would spoil the next case that needs none.
    fs::remove(folder() / "config.toml");
    if (c.current) {
      put(folder() / "config.toml", *c.current);
    }
    auto done = compare_and_write(at("config.toml"), c.expected, "b = 2\n");
    EXPECT_EQ(static_cast<bool>(done), c.writes) << c.name;
    if (c.writes) {
      EXPECT_EQ(get(folder() / "config.toml"), "b = 2\n") << c.name;
      continue;
    }
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().kind(), AppError::Kind::Conflict) << c.name;
    EXPECT_EQ(done.error().text(), kChangedElsewhere) << c.name;
    // A refusal must neither create the vanished file nor remove the one that appeared.
    EXPECT_EQ(fs::exists(folder() / "config.toml"), c.current.has_value()) << c.name;
    if (c.current) {
      EXPECT_EQ(get(folder() / "config.toml"), *c.current) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvine::local_routing::files
