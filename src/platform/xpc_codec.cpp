// The message codec and the frame writer: typed values to bytes and back, with nothing else
// linked, so that the decoder can be fuzzed on its own.
#include "platform/xpc.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quorvine::platform::xpc {
namespace {

enum Tag : std::uint8_t {
  kDictionaryTag = 0,
  kStringTag = 1,
  kInt64Tag = 2,
  kUint64Tag = 3,
  kBoolTag = 4,
  kDataTag = 5,
  kFdTag = 6,
};

// The smallest dictionary entry: a key length and a tag.
constexpr std::size_t kSmallestEntry = 5;

// Least significant byte first, whatever the host's byte order: 300 (0x12C) is written as 2C 01 00
// 00. Cursor::little_endian reads the same order back, so the two must change together.
void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFFU));
  }
}

void put_u64(std::string& out, std::uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFFU));
  }
}

// The length is checked before anything is appended, so a refusal leaves the output as it was. An
// empty value is still written, as four zero bytes of length.
bool put_bytes(std::string& out, std::string_view bytes) {
  if (bytes.size() > kFrameLimit) {
    return false;
  }
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes);
  return true;
}

// Returns the failure text, and an empty string means success. A failure can leave a tag already
// written in the output, so the caller has to drop the whole buffer, as encode does. The numbers
// added to fds are borrowed: the value still owns its descriptors and has to outlive their use.
std::string encode_scalar(std::string& out, const Scalar& value, std::vector<int>& fds) {
  return std::visit(
      [&](const auto& item) -> std::string {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // decode_scalar refuses such a string too, so it is stopped here before a peer would
          // reject the frame.
          if (item.find('\0') != std::string::npos) {
            return "a string holds a zero byte";
          }
          out.push_back(static_cast<char>(kStringTag));
          return put_bytes(out, item) ? "" : "a string is too long";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out.push_back(static_cast<char>(kInt64Tag));
          // The cast keeps the bit pattern, so -1 travels as eight FF bytes and decode_scalar
          // casts it back to -1.
          put_u64(out, static_cast<std::uint64_t>(item));
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          out.push_back(static_cast<char>(kUint64Tag));
          put_u64(out, item);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.push_back(static_cast<char>(kBoolTag));
          out.push_back(item ? 1 : 0);
        } else if constexpr (std::is_same_v<T, Data>) {
          out.push_back(static_cast<char>(kDataTag));
          return put_bytes(
                     out, std::string_view(reinterpret_cast<const char*>(item.data()), item.size()))
                     ? ""
                     : "a data value is too long";
        } else {
          if (!item.valid()) {
            return "a descriptor value is not open";
          }
          out.push_back(static_cast<char>(kFdTag));
          // The body carries only the tag, no number or index. The order of this list is what ties
          // each descriptor to its value, so it must follow the order of the values in the body.
          fds.push_back(item.get());
        }
        return "";
      },
      value);
}

// Reads a frame body front to back; every read checks the bytes left first.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool done() const { return at_ == bytes_.size(); }
  // Can't wrap below zero, because at_ only moves after a check that enough bytes are left.
  std::size_t left() const { return bytes_.size() - at_; }
  bool u8(std::uint8_t& out) {
    if (left() < 1) {
      return false;
    }
    out = bytes_[at_++];
    return true;
  }
  bool u32(std::uint32_t& out) {
    std::uint64_t value = 0;
    if (!little_endian(4, value)) {
      return false;
    }
    out = static_cast<std::uint32_t>(value);
    return true;
  }
  bool u64(std::uint64_t& out) { return little_endian(8, out); }
  bool bytes(std::string& out) {
    std::uint32_t length = 0;
    // The length is compared with what is left rather than added to the position, so a huge length
    // can't overflow. It is also refused before any memory is allocated for it: a length of 300
    // with 10 bytes behind it simply fails.
    if (!u32(length) || left() < length) {
      return false;
    }
    out.assign(reinterpret_cast<const char*>(bytes_.data() + at_), length);
    at_ += length;
    return true;
  }

 private:
  bool little_endian(int count, std::uint64_t& out) {
    if (left() < static_cast<std::size_t>(count)) {
      return false;
    }
    out = 0;
    for (int i = 0; i < count; ++i) {
      // Each byte is widened before the shift, because a plain int can't be shifted by the 32 to
      // 56 bits that the upper half of a 64-bit value needs. For 2C 01 00 00 this gives 0x2C +
      // 0x100 = 300.
      out |= static_cast<std::uint64_t>(bytes_[at_++]) << (8 * i);
    }
    return true;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// Decodes what follows a tag the caller has already read. next_fd is shared by all values of one
// message, so each descriptor value takes the next received descriptor and leaves a moved-from
// entry in fds.
base::Result<Scalar, std::string> decode_scalar(std::uint8_t tag, Cursor& cursor,
                                                std::vector<Fd>& fds, std::size_t& next_fd) {
  switch (tag) {
    case kStringTag: {
      std::string text;
      if (!cursor.bytes(text)) {
        return base::fail(std::string("truncated string"));
      }
      if (text.find('\0') != std::string::npos) {
        return base::fail(std::string("a string holds a zero byte"));
      }
      return Scalar(std::move(text));
    }
    case kInt64Tag:
    case kUint64Tag: {
      std::uint64_t value = 0;
      if (!cursor.u64(value)) {
        return base::fail(std::string("truncated integer"));
      }
      return tag == kInt64Tag ? Scalar(static_cast<std::int64_t>(value)) : Scalar(value);
    }
    case kBoolTag: {
      std::uint8_t value = 0;
      // Bytes other than 0 and 1 are refused, so each boolean has exactly one encoding.
      if (!cursor.u8(value) || value > 1) {
        return base::fail(std::string("malformed boolean"));
      }
      return Scalar(value == 1);
    }
    case kDataTag: {
      std::string bytes;
      if (!cursor.bytes(bytes)) {
        return base::fail(std::string("truncated data"));
      }
      return Scalar(Data(bytes.begin(), bytes.end()));
    }
    case kFdTag:
      // The body names more descriptor values than descriptors arrived with it. The opposite case
      // is caught at the end of decode.
      if (next_fd >= fds.size()) {
        return base::fail(std::string("a descriptor value without a descriptor"));
      }
      return Scalar(std::move(fds[next_fd++]));
    // The dictionary tag also lands here when it marks an entry's value, so dictionaries can't be
    // nested.
    default:
      return base::fail(fmt::format("unknown value kind {}", tag));
  }
}

}  // namespace

// Replacing a value keeps the entry's place in the order, and a new key goes to the end. Keys
// therefore stay unique, which decode demands of every dictionary it reads.
void Dictionary::set(std::string key, Scalar value) {
  for (auto& [name, existing] : entries_) {
    if (name == key) {
      existing = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

// The pointer leads into the dictionary itself, so it must not outlive it, and a later set of the
// same key changes the value behind it.
const Scalar* Dictionary::find(std::string_view key) const {
  for (const auto& [name, value] : entries_) {
    if (name == key) {
      return &value;
    }
  }
  return nullptr;
}

// An absent key and a value of another type both give nullopt. The view refers to the stored
// string and is not a copy.
std::optional<std::string_view> Dictionary::get_string(std::string_view key) const {
  const Scalar* value = find(key);
  if (value == nullptr || !std::holds_alternative<std::string>(*value)) {
    return std::nullopt;
  }
  return std::string_view(std::get<std::string>(*value));
}

std::optional<std::int64_t> Dictionary::get_int64(std::string_view key) const {
  const Scalar* value = find(key);
  if (value == nullptr || !std::holds_alternative<std::int64_t>(*value)) {
    return std::nullopt;
  }
  return std::get<std::int64_t>(*value);
}

// Nothing is converted between the integer types: a 5 stored as int64 is not found here, so sender
// and receiver have to agree on signedness.
std::optional<std::uint64_t> Dictionary::get_uint64(std::string_view key) const {
  const Scalar* value = find(key);
  if (value == nullptr || !std::holds_alternative<std::uint64_t>(*value)) {
    return std::nullopt;
  }
  return std::get<std::uint64_t>(*value);
}

std::optional<bool> Dictionary::get_bool(std::string_view key) const {
  const Scalar* value = find(key);
  if (value == nullptr || !std::holds_alternative<bool>(*value)) {
    return std::nullopt;
  }
  return std::get<bool>(*value);
}

// Null means absent or of another type, while an empty data value gives a pointer to an empty
// buffer.
const Data* Dictionary::get_data(std::string_view key) const {
  const Scalar* value = find(key);
  if (value == nullptr || !std::holds_alternative<Data>(*value)) {
    return nullptr;
  }
  return &std::get<Data>(*value);
}

// The dictionary keeps its own descriptor. The duplicate is a second number for the same open
// file, so the two share a file offset.
Fd Dictionary::dup_fd(std::string_view key) const {
  const Scalar* value = find(key);
  if (value == nullptr || !std::holds_alternative<Fd>(*value)) {
    return Fd();
  }
  return Fd(::dup(std::get<Fd>(*value).get()));
}

// Produces the body without its length header and lists the descriptors to send beside it. A
// dictionary with the one entry "a" = true becomes 12 bytes: tag 00, count 01 00 00 00, key length
// 01 00 00 00, key 61, then 04 01 for the boolean.
base::Result<std::string, std::string> encode(const Message& message, std::vector<int>& fds) {
  std::string out;
  std::string failure;
  if (const auto* dictionary = std::get_if<Dictionary>(&message)) {
    out.push_back(static_cast<char>(kDictionaryTag));
    put_u32(out, static_cast<std::uint32_t>(dictionary->entries().size()));
    for (const auto& [key, value] : dictionary->entries()) {
      if (key.find('\0') != std::string::npos) {
        return base::fail(std::string("a key holds a zero byte"));
      }
      put_bytes(out, key);
      failure = encode_scalar(out, value, fds);
      if (!failure.empty()) {
        return base::fail(std::move(failure));
      }
    }
  } else {
    failure = encode_scalar(out, std::get<Scalar>(message), fds);
    if (!failure.empty()) {
      return base::fail(std::move(failure));
    }
  }
  // Values that each fit the limit can exceed it together, so the total is checked once everything
  // is written.
  if (out.size() > kFrameLimit) {
    return base::fail(fmt::format("the message is larger than {} bytes", kFrameLimit));
  }
  // write_message has a control buffer for just this many descriptors and relies on this check.
  if (fds.size() > kDescriptorLimit) {
    return base::fail(std::string("too many descriptors in one message"));
  }
  return out;
}

// Expects one body without its length header. It must account for every byte and every descriptor,
// otherwise the message is refused.
base::Result<Message, std::string> decode(std::span<const std::uint8_t> body,
                                          std::vector<Fd>& fds) {
  Cursor cursor(body);
  std::size_t next_fd = 0;
  std::uint8_t tag = 0;
  if (!cursor.u8(tag)) {
    return base::fail(std::string("empty frame"));
  }
  Message message;
  if (tag == kDictionaryTag) {
    std::uint32_t count = 0;
    // Dividing the bytes left by the smallest entry rejects an impossible count before the loop
    // starts. With 12 bytes left, at most 2 entries can follow.
    if (!cursor.u32(count) || count > cursor.left() / kSmallestEntry) {
      return base::fail(std::string("malformed dictionary size"));
    }
    Dictionary dictionary;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string key;
      std::uint8_t kind = 0;
      if (!cursor.bytes(key) || !cursor.u8(kind)) {
        return base::fail(std::string("truncated dictionary entry"));
      }
      if (key.find('\0') != std::string::npos) {
        return base::fail(std::string("a key holds a zero byte"));
      }
      // Without this check set would quietly replace the earlier value.
      if (dictionary.find(key) != nullptr) {
        return base::fail(fmt::format("repeated key {}", key));
      }
      auto value = decode_scalar(kind, cursor, fds, next_fd);
      if (!value) {
        return base::fail(std::move(value).error());
      }
      dictionary.set(std::move(key), std::move(*value));
    }
    message = std::move(dictionary);
  } else {
    auto value = decode_scalar(tag, cursor, fds, next_fd);
    if (!value) {
      return base::fail(std::move(value).error());
    }
    message = std::move(*value);
  }
  if (!cursor.done()) {
    return base::fail(std::string("trailing bytes after the message"));
  }
  if (next_fd != fds.size()) {
    return base::fail(std::string("descriptors without a value"));
  }
  // Each entry has been moved into the message by now, so only empty shells are dropped.
  fds.clear();
  return message;
}

// The message is encoded in full before the first byte is sent, so one that can't be encoded
// leaves the stream untouched.
base::Result<base::Unit, std::string> write_message(int socket, const Message& message) {
  std::vector<int> fds;
  auto body = encode(message, fds);
  if (!body) {
    return base::fail(std::move(body).error());
  }
  std::string frame;
  frame.reserve(kFrameHeaderBytes + body->size());
  // The header counts the body alone: a 12-byte body is sent as 16 bytes, starting 0C 00 00 00.
  put_u32(frame, static_cast<std::uint32_t>(body->size()));
  frame += *body;
  std::size_t sent = 0;
  // A stream socket may accept only part of the frame. If 10 of 16 bytes go out, the next round
  // sends the 6 from offset 10.
  while (sent < frame.size()) {
    iovec part{frame.data() + sent, frame.size() - sent};
    // The alignment is needed because the buffer is accessed through a cmsghdr pointer.
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * kDescriptorLimit)> control{};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    // The descriptors ride with the first bytes only.
    if (sent == 0 && !fds.empty()) {
      header.msg_control = control.data();
      header.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
      cmsghdr* rights = CMSG_FIRSTHDR(&header);
      rights->cmsg_level = SOL_SOCKET;
      rights->cmsg_type = SCM_RIGHTS;
      // CMSG_LEN leaves out the trailing padding that CMSG_SPACE includes. With the padded size
      // here, a receiver could count more descriptors than were sent.
      rights->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(rights), fds.data(), sizeof(int) * fds.size());
    }
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process.
    const ssize_t put = ::sendmsg(socket, &header, MSG_NOSIGNAL);
    // Nothing was sent, so sent is unchanged, and an interrupted first round attaches the
    // descriptors again.
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      return base::fail(fmt::format("send failed: {}", std::strerror(errno)));
    }
    sent += static_cast<std::size_t>(put);
  }
  return base::Unit{};
}

}  // namespace quorvine::platform::xpc
