/*
 * Checks how XPC messages are framed, both over a Unix stream socket with write_message and
 * read_message and on bytes alone with encode and decode. A frame is a four-byte little-endian
 * length and a body that opens with a kind byte; a dictionary goes on with an entry count, then a
 * length-prefixed key and a value for each entry. Descriptors travel beside the bytes as ancillary
 * data. Besides round trips, the tests cover malformed frames, descriptors left over by a refusal,
 * read deadlines and the memory a large announced length takes.
 */
#include <fcntl.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/xpc.hpp"

namespace quorvine::platform::xpc {
namespace {

// A stream pair keeps no message boundaries, so a reader depends on the frame's length alone. The
// constructor uses EXPECT because a fatal assertion returns from its function, which GoogleTest
// doesn't allow in constructors.
struct SocketPair {
  SocketPair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    writer = Fd(fds[0]);
    reader = Fd(fds[1]);
  }
  Fd writer;
  Fd reader;
};

// Lowest byte first: 1000, which is 0x3E8, is appended as E8 03 00 00.
void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFFU));
  }
}

TEST(XpcCodec, EveryKindRoundTripsOverASocketWithItsDescriptor) {
  char file_template[] = "/tmp/quorvine-xpc-XXXXXX";
  Fd file(::mkstemp(file_template));
  ASSERT_TRUE(file.valid());
  ::unlink(file_template);
  ASSERT_EQ(::write(file.get(), "device", 6), 6);
  struct stat sent_identity {};
  ASSERT_EQ(::fstat(file.get(), &sent_identity), 0);

  Dictionary message;
  message.set_string("op", "open_device");
  // The two extremes both have the top bit set, so a mix-up of signed and unsigned, or a cut to
  // fewer bits, would show.
  message.set_int64("status", std::numeric_limits<std::int64_t>::min());
  message.set_uint64("pid", std::numeric_limits<std::uint64_t>::max());
  message.set_bool("ipv6", true);
  message.set_data("config", Data{0, 1, 2, 255});
  message.set_fd("device_fd", std::move(file));
  message.set_string("empty", "");

  SocketPair pair;
  ASSERT_TRUE(write_message(pair.writer.get(), Message(std::move(message))).ok());
  auto read = read_message(pair.reader.get());
  ASSERT_TRUE(read.ok()) << read.error();
  const auto& dictionary = std::get<Dictionary>(*read);
  EXPECT_EQ(dictionary.get_string("op"), "open_device");
  EXPECT_EQ(dictionary.get_int64("status"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(dictionary.get_uint64("pid"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(dictionary.get_bool("ipv6"), true);
  ASSERT_NE(dictionary.get_data("config"), nullptr);
  EXPECT_EQ(*dictionary.get_data("config"), (Data{0, 1, 2, 255}));
  EXPECT_EQ(dictionary.get_string("empty"), "");
  // Kinds are not converted into one another.
  EXPECT_EQ(dictionary.get_uint64("status"), std::nullopt);
  EXPECT_EQ(dictionary.get_string("pid"), std::nullopt);

  Fd received = dictionary.dup_fd("device_fd");
  ASSERT_TRUE(received.valid());
  struct stat received_identity {};
  ASSERT_EQ(::fstat(received.get(), &received_identity), 0);
  // The same inode on the same device proves that the descriptor itself came across, whatever
  // number it has here, and not a copy of the content.
  EXPECT_EQ(received_identity.st_ino, sent_identity.st_ino);
  EXPECT_EQ(received_identity.st_dev, sent_identity.st_dev);
  std::array<char, 6> content{};
  // Reads at an explicit offset: the passed descriptor shares its file position with the sender's,
  // which the write above left at 6, so a plain read would find the end of the file.
  EXPECT_EQ(::pread(received.get(), content.data(), content.size(), 0), 6);
  EXPECT_EQ(std::string(content.data(), 6), "device");
  EXPECT_FALSE(dictionary.dup_fd("ipv6").valid());
}

TEST(XpcCodec, AMessageThatIsNotADictionaryRoundTrips) {
  SocketPair pair;
  ASSERT_TRUE(write_message(pair.writer.get(), Message(Scalar(std::string("plain")))).ok());
  auto read = read_message(pair.reader.get());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(std::get<std::string>(std::get<Scalar>(*read)), "plain");
}

TEST(XpcCodec, StringsWithAZeroByteAreNotSent) {
  Dictionary message;
  // The explicit length keeps all five bytes; built from the literal alone the string would end at
  // "ab" and be a valid one.
  message.set_string("lease", std::string("ab\0cd", 5));
  std::vector<int> fds;
  EXPECT_FALSE(encode(Message(std::move(message)), fds).ok());
}

TEST(XpcCodec, BadFramesAreRefused) {
  std::string oversized_header;
  put_u32(oversized_header, static_cast<std::uint32_t>(kFrameLimit + 1));
  // Two entries, each the one-byte key "k" with the boolean true. Either alone would be well
  // formed, so the repetition is what has to be refused.
  std::string repeated_key = std::string(1, '\0');
  put_u32(repeated_key, 2);
  for (int i = 0; i < 2; ++i) {
    put_u32(repeated_key, 1);
    repeated_key += "k";
    repeated_key += '\x04';
    repeated_key += '\x01';
  }
  // Announces 4294967295 entries with no byte behind the count.
  std::string huge_count = std::string(1, '\0');
  put_u32(huge_count, 0xFFFFFFFFU);
  // Announces 1000 bytes, of which only the five of "short" follow.
  std::string long_string = std::string(1, '\x01');
  put_u32(long_string, 1000);
  long_string += "short";
  std::string zero_in_string = std::string(1, '\x01');
  put_u32(zero_in_string, 3);
  zero_in_string += std::string("a\0b", 3);
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"unknown kind", "\x09"},
      {"truncated integer", std::string("\x02\x01\x02", 3)},
      {"boolean not 0 or 1", std::string("\x04\x02", 2)},
      {"descriptor without a descriptor", "\x06"},
      {"trailing bytes", std::string("\x04\x01\x00", 3)},
      {"repeated key", repeated_key},
      {"entry count beyond the body", huge_count},
      {"string longer than the body", long_string},
      {"zero byte in a string", zero_in_string},
      {"nested dictionary",
       [] {
         std::string body(1, '\0');
         put_u32(body, 1);
         put_u32(body, 1);
         body += "d";
         body += '\0';
         return body;
       }()},
  };
  for (const auto& bad : cases) {
    // No descriptors are handed in, so a body whose value asks for one can't be satisfied.
    std::vector<Fd> fds;
    const std::vector<std::uint8_t> bytes(bad.body.begin(), bad.body.end());
    EXPECT_FALSE(decode(bytes, fds).ok()) << bad.name;
  }

  // Over a socket: an oversized length is refused before anything is read, a frame cut short
  // by the peer is refused.
  SocketPair oversized;
  // Only the four header bytes are sent and the writer stays open: a reader that went on to the
  // body would wait here instead of returning the error.
  ASSERT_EQ(::write(oversized.writer.get(), oversized_header.data(), oversized_header.size()), 4);
  auto refused = read_message(oversized.reader.get());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("larger"), std::string::npos);

  SocketPair truncated;
  std::string frame;
  put_u32(frame, 100);
  frame += "\x01";
  ASSERT_EQ(::write(truncated.writer.get(), frame.data(), frame.size()),
            static_cast<ssize_t>(frame.size()));
  // Closing the writer turns the 99 missing bytes into an end of stream; with it open the read
  // would go on waiting for them.
  truncated.writer.reset();
  auto cut = read_message(truncated.reader.get());
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), "truncated frame");
}

TEST(XpcCodec, DescriptorsOfARefusedFrameAreClosed) {
  SocketPair pair;
  // A frame that carries a descriptor but no value for it.
  std::string frame;
  // The body is a well-formed boolean, so the descriptor that no value names is the only reason to
  // refuse the frame.
  put_u32(frame, 2);
  frame += std::string("\x04\x01", 2);
  Fd sent(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int fd = sent.get();
  // The buffer is aligned for the header that is written into it. CMSG_SPACE counts the padding
  // behind the data, while CMSG_LEN, used for the length field, doesn't.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec part{frame.data(), frame.size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof(control);
  cmsghdr* rights = CMSG_FIRSTHDR(&header);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(rights), &fd, sizeof(int));
  ASSERT_EQ(::sendmsg(pair.writer.get(), &header, 0), static_cast<ssize_t>(frame.size()));
  // The message in flight holds its own reference to the open file, so closing the sender's
  // descriptor doesn't take it from the reader.
  sent.reset();

  // The descriptor lands on the lowest free number; once refused, that number is free again.
  Fd probe(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int lowest_free = probe.get();
  probe.reset();
  EXPECT_FALSE(read_message(pair.reader.get()).ok());
  Fd after(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(after.get(), lowest_free);
}

// A service's read gives up on a peer that stays silent or sends its frame too slowly; a frame
// that comes in pieces within the deadline is read whole.
TEST(XpcCodec, AServiceReadEndsWhenItsDeadlinePasses) {
  using std::chrono::milliseconds;
  // Six bytes of body: the kind, four bytes for the string's length of 1, and "x".
  std::string whole;
  put_u32(whole, 6);
  whole += std::string("\x01\x01\x00\x00\x00x", 6);
  std::string announced;
  put_u32(announced, static_cast<std::uint32_t>(kFrameLimit));
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::string error;  // none: read
  };
  for (const Case& c :
       {Case{"silent", {}, "no message came within the idle deadline"},
        Case{"header_cut", {whole.substr(0, 2)}, "the message did not arrive within its deadline"},
        Case{"trickling",
             {announced, "\x00", "\x01"},
             "the message did not arrive within its deadline"},
        Case{"in_pieces", {whole.substr(0, 3), whole.substr(3)}, ""}}) {
    SCOPED_TRACE(c.name);
    // The writer stays open during the read, so what ends an incomplete frame is the deadline and
    // not an end of stream. With no byte at all the idle deadline applies; two of the header's
    // four bytes are enough to bring in the one for the message.
    SocketPair pair;
    for (const std::string& piece : c.pieces) {
      ASSERT_EQ(::write(pair.writer.get(), piece.data(), piece.size()),
                static_cast<ssize_t>(piece.size()));
    }
    auto read = read_message(pair.reader.get(), Deadlines{milliseconds(200), milliseconds(200)});
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(std::get<std::string>(std::get<Scalar>(*read)), "x");
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

// A header that announces the largest frame costs nothing until the bytes come: memory follows
// what arrived.
TEST(XpcCodec, AFrameTakesMemoryAsItsBytesArrive) {
  SocketPair pair;
  std::thread reader([&] {
    (void)read_message(pair.reader.get(),
                       Deadlines{std::chrono::seconds(30), std::chrono::seconds(30)});
  });
  // Counts blocks in the heap and those mapped on their own, since malloc serves large requests by
  // mapping and a buffer of the whole frame could be missing from the first figure.
  const auto allocated = [] {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  const std::size_t before = allocated();
  std::string start;
  put_u32(start, static_cast<std::uint32_t>(kFrameLimit));
  start += std::string(100, '\x01');
  ASSERT_EQ(::write(pair.writer.get(), start.data(), start.size()),
            static_cast<ssize_t>(start.size()));
  // The reader took every byte sent so far.
  int queued = 1;
  // FIONREAD gives the bytes still unread in the socket; queued starts at 1 so that it is asked at
  // least once.
  while (queued > 0) {
    ASSERT_EQ(::ioctl(pair.reader.get(), FIONREAD, &queued), 0);
    std::this_thread::yield();
  }
  const std::size_t during = allocated();
  // Has to come before the join: the end of the stream lets the reader give up on the rest of the
  // frame, which it would otherwise await until its 30 seconds are over.
  pair.writer.reset();
  reader.join();
  // The minimum keeps the unsigned difference from wrapping: with 500 before and 400 during, it is
  // 400 - 400 = 0.
  EXPECT_LT(during - std::min(during, before), 1024U * 1024U);
}

}  // namespace
}  // namespace quorvine::platform::xpc
