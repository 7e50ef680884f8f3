/*
 * Checks reading files whole or by prefix against real files in a temporary directory. The fixture
 * supplies a ten-byte file, a link to it and a folder; a table then pairs paths, link policies and
 * limits with the expected error. FIFOs get their own test, because a reader that opens them
 * plainly can block for good.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <system_error>

#include "support/temp_dir.hpp"

namespace quorvine::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ReadFileTest : public ::testing::Test {
 protected:
  ReadFileTest() {
    // The temporary stream is closed at the end of this statement, so the bytes are on hand before
    // a test reads them.
    std::ofstream(file_, std::ios::binary) << "0123456789";
    fs::create_symlink(file_, link_);
    fs::create_directory(folder_);
  }

  // Must stay the first member: the paths below are built from it, and it has to outlive them.
  const test::TempDir dir_;
  const fs::path file_ = dir_.path() / "file";
  const fs::path link_ = dir_.path() / "link";
  const fs::path folder_ = dir_.path() / "folder";
};

TEST_F(ReadFileTest, ReadsRegularFilesAndKeepsTheCallersLinkPolicy) {
  struct Case {
    const char* name;
    fs::path path;
    Links links;
    std::uintmax_t limit;
    std::error_code error;  // none: the ten bytes are read
  };
  // The limit is inclusive: ten bytes pass at 10 and fail at 9.
  const Case cases[] = {
      {"plain", file_, Links::Refuse, kNoSizeLimit, {}},
      {"at the limit", file_, Links::Refuse, 10, {}},
      {"above the limit", file_, Links::Refuse, 9, FileError::TooLarge},
      {"link followed", link_, Links::Follow, kNoSizeLimit, {}},
      {"link refused", link_, Links::Refuse, kNoSizeLimit,
       std::make_error_code(std::errc::too_many_symbolic_link_levels)},
      {"folder", folder_, Links::Follow, kNoSizeLimit,
       std::make_error_code(std::errc::is_a_directory)},
      {"missing", dir_.path() / "missing", Links::Follow, kNoSizeLimit,
       std::make_error_code(std::errc::no_such_file_or_directory)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_whole_file(c.path, c.links, c.limit);
    if (!c.error) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, "0123456789");
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error) << read.error().message();
    }
  }
  // A prefix length cuts and does not fail: 4 gives four bytes, 40 gives the ten there are.
  EXPECT_EQ(*read_file_prefix(file_, 4, Links::Refuse), "0123");
  EXPECT_EQ(*read_file_prefix(file_, 40, Links::Refuse), "0123456789");
}

// Nobody at the other end (a plain open waits for a writer), and held open at both ends (a plain
// read waits for data): both are refused at once.
TEST_F(ReadFileTest, AFifoIsRefusedWithoutWaiting) {
  const fs::path fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const bool held_open : {false, true}) {
    SCOPED_TRACE(held_open ? "held open" : "alone");
    // On Linux, opening a FIFO for both reading and writing succeeds at once and makes this
    // descriptor its reader and its writer.
    const int peer = held_open ? ::open(fifo.c_str(), O_RDWR | O_NONBLOCK) : -1;
    // Run on other threads so that a blocked read shows up as a missed one-second wait and not as
    // a hung test.
    auto read = std::async(std::launch::async, [&] { return read_whole_file(fifo); });
    auto prefix = std::async(std::launch::async, [&] { return read_file_prefix(fifo, 32); });
    const bool prompt = read.wait_for(1s) == std::future_status::ready &&
                        prefix.wait_for(1s) == std::future_status::ready;
    if (!prompt) {
      // Frees stuck readers: a writer lets a waiting open return, and closing the writing ends
      // then gives a waiting read its end of file. Without this, get() below would block.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      ::close(writer);
    }
    ::close(peer);
    EXPECT_TRUE(prompt) << "a read waited on the FIFO";
    for (auto* result : {&read, &prefix}) {
      const auto got = result->get();
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), FileError::NotRegularFile);
    }
  }
}

}  // namespace
}  // namespace quorvine::base
