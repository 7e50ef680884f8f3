#include "platform/xpc.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/threads.hpp"
#include "platform/platform_root.hpp"

namespace quorvine::platform::xpc {
namespace {

namespace fs = std::filesystem;

enum Tag : std::uint8_t {
  kDictionaryTag = 0,
  kStringTag = 1,
  kInt64Tag = 2,
  kUint64Tag = 3,
  kBoolTag = 4,
  kDataTag = 5,
  kFdTag = 6,
};

constexpr std::size_t kHeaderBytes = 4;
// The smallest dictionary entry: a key length and a tag.
constexpr std::size_t kSmallestEntry = 5;
constexpr int kListenBacklog = 16;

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

bool put_bytes(std::string& out, std::string_view bytes) {
  if (bytes.size() > kFrameLimit) {
    return false;
  }
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes);
  return true;
}

std::string encode_scalar(std::string& out, const Scalar& value, std::vector<int>& fds) {
  return std::visit(
      [&](const auto& item) -> std::string {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (item.find('\0') != std::string::npos) {
            return "a string holds a zero byte";
          }
          out.push_back(static_cast<char>(kStringTag));
          return put_bytes(out, item) ? "" : "a string is too long";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out.push_back(static_cast<char>(kInt64Tag));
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
      out |= static_cast<std::uint64_t>(bytes_[at_++]) << (8 * i);
    }
    return true;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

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
      if (next_fd >= fds.size()) {
        return base::fail(std::string("a descriptor value without a descriptor"));
      }
      return Scalar(std::move(fds[next_fd++]));
    default:
      return base::fail(fmt::format("unknown value kind {}", tag));
  }
}

void close_all(std::vector<Fd>& fds) {
  fds.clear();
}

// Takes the descriptors of one control message.
bool collect_descriptors(msghdr& header, std::vector<Fd>& fds) {
  bool fits = (header.msg_flags & MSG_CTRUNC) == 0;
  for (cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr;
       control = CMSG_NXTHDR(&header, control)) {
    if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_RIGHTS) {
      continue;
    }
    const std::size_t count = (control->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(control) + i * sizeof(int), sizeof(int));
      fds.emplace_back(fd);
    }
  }
  return fits && fds.size() <= kDescriptorLimit;
}

// Reads exactly `size` bytes, keeping every descriptor that comes along.
base::Result<base::Unit, std::string> receive_exactly(int socket, char* into, std::size_t size,
                                                      std::vector<Fd>& fds, bool frame_start) {
  std::size_t got = 0;
  while (got < size) {
    iovec part{into + got, size - got};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * kDescriptorLimit)> control{};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    const ssize_t read = ::recvmsg(socket, &header, MSG_CMSG_CLOEXEC);
    if (read < 0 && errno == EINTR) {
      continue;
    }
    if (read < 0) {
      return base::fail(fmt::format("receive failed: {}", std::strerror(errno)));
    }
    if (!collect_descriptors(header, fds)) {
      return base::fail(std::string("too many descriptors in one frame"));
    }
    if (read == 0) {
      return base::fail(
          std::string(frame_start && got == 0 ? "the connection was closed" : "truncated frame"));
    }
    got += static_cast<std::size_t>(read);
  }
  return base::Unit{};
}

}  // namespace

void Dictionary::set(std::string key, Scalar value) {
  for (auto& [name, existing] : entries_) {
    if (name == key) {
      existing = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

const Scalar* Dictionary::find(std::string_view key) const {
  for (const auto& [name, value] : entries_) {
    if (name == key) {
      return &value;
    }
  }
  return nullptr;
}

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

const Data* Dictionary::get_data(std::string_view key) const {
  const Scalar* value = find(key);
  if (value == nullptr || !std::holds_alternative<Data>(*value)) {
    return nullptr;
  }
  return &std::get<Data>(*value);
}

Fd Dictionary::dup_fd(std::string_view key) const {
  const Scalar* value = find(key);
  if (value == nullptr || !std::holds_alternative<Fd>(*value)) {
    return Fd();
  }
  return Fd(::dup(std::get<Fd>(*value).get()));
}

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
  if (out.size() > kFrameLimit) {
    return base::fail(fmt::format("the message is larger than {} bytes", kFrameLimit));
  }
  if (fds.size() > kDescriptorLimit) {
    return base::fail(std::string("too many descriptors in one message"));
  }
  return out;
}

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
  fds.clear();
  return message;
}

base::Result<base::Unit, std::string> write_message(int socket, const Message& message) {
  std::vector<int> fds;
  auto body = encode(message, fds);
  if (!body) {
    return base::fail(std::move(body).error());
  }
  std::string frame;
  frame.reserve(kHeaderBytes + body->size());
  put_u32(frame, static_cast<std::uint32_t>(body->size()));
  frame += *body;
  std::size_t sent = 0;
  while (sent < frame.size()) {
    iovec part{frame.data() + sent, frame.size() - sent};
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
      rights->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(rights), fds.data(), sizeof(int) * fds.size());
    }
    const ssize_t put = ::sendmsg(socket, &header, MSG_NOSIGNAL);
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

base::Result<Message, std::string> read_message(int socket) {
  std::vector<Fd> fds;
  std::array<char, kHeaderBytes> header{};
  if (auto got = receive_exactly(socket, header.data(), header.size(), fds, true); !got) {
    return base::fail(std::move(got).error());
  }
  std::uint32_t size = 0;
  for (std::size_t i = 0; i < kHeaderBytes; ++i) {
    size |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(header[i])) << (8 * i);
  }
  if (size > kFrameLimit) {
    return base::fail(fmt::format("a frame of {} bytes is larger than {}", size, kFrameLimit));
  }
  std::vector<std::uint8_t> body(size);
  if (auto got =
          receive_exactly(socket, reinterpret_cast<char*>(body.data()), body.size(), fds, false);
      !got) {
    return base::fail(std::move(got).error());
  }
  auto message = decode(body, fds);
  close_all(fds);
  return message;
}

fs::path service_socket_path(const fs::path& platform_root, std::string_view service_name) {
  return under_root(platform_root, fmt::format("/var/run/xpc/{}", service_name));
}

struct Connection::Shared {
  std::mutex mutex;
  fs::path socket_path;
  std::uint64_t flags = 0;
  std::optional<code_signature::Requirement> requirement;
  bool resumed = false;
  bool cancelled = false;
  int socket = -1;
};

Connection::Connection(fs::path socket_path, std::uint64_t flags)
    : shared_(std::make_shared<Shared>()) {
  shared_->socket_path = std::move(socket_path);
  shared_->flags = flags;
}

Connection::~Connection() {
  cancel();
}

code_signature::Status Connection::set_peer_requirement(std::string_view requirement) {
  auto compiled = code_signature::compile_requirement(requirement);
  if (!compiled) {
    return compiled.error();
  }
  const std::lock_guard lock(shared_->mutex);
  shared_->requirement = std::move(*compiled);
  return code_signature::kStatusOk;
}

void Connection::resume() {
  const std::lock_guard lock(shared_->mutex);
  shared_->resumed = true;
}

void Connection::cancel() {
  const std::lock_guard lock(shared_->mutex);
  shared_->cancelled = true;
  if (shared_->socket >= 0) {
    ::shutdown(shared_->socket, SHUT_RDWR);
  }
}

void Connection::send_message_with_reply(Message message, ReplyHandler handler) {
  auto exchange = [shared = shared_, message = std::move(message)]() -> ReplyObject {
    std::optional<code_signature::Requirement> requirement;
    Fd socket;
    {
      const std::lock_guard lock(shared->mutex);
      if (shared->cancelled || !shared->resumed) {
        return Error{"the connection is not active"};
      }
      if (!shared->requirement) {
        return Error{"no peer requirement was set"};
      }
      requirement = shared->requirement;
      socket = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!socket.valid()) {
        return Error{fmt::format("socket: {}", std::strerror(errno))};
      }
      shared->socket = socket.get();
    }
    auto forget = [&] {
      const std::lock_guard lock(shared->mutex);
      shared->socket = -1;
    };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& path = shared->socket_path.native();
    if (path.size() >= sizeof(address.sun_path)) {
      forget();
      return Error{fmt::format("the service socket path is too long: {}", path)};
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
        0) {
      forget();
      return Error{fmt::format("the service is not available: {}", std::strerror(errno))};
    }
    auto identity = read_message(socket.get());
    if (!identity) {
      forget();
      return Error{"the service did not identify itself: " + identity.error()};
    }
    const Scalar* identity_value = std::get_if<Scalar>(&*identity);
    const Fd* executable = identity_value != nullptr ? std::get_if<Fd>(identity_value) : nullptr;
    if (executable == nullptr) {
      forget();
      return Error{"the service did not identify itself with its executable"};
    }
    const std::optional<uid_t> owner =
        (shared->flags & kMachServicePrivileged) != 0 ? std::optional<uid_t>(0) : std::nullopt;
    if (std::string refused =
            code_signature::check_peer(socket.get(), owner, *requirement, executable->get());
        !refused.empty()) {
      forget();
      return Error{"peer refused: " + refused};
    }
    {
      const std::lock_guard lock(shared->mutex);
      if (shared->cancelled) {
        shared->socket = -1;
        return Error{"the connection was cancelled"};
      }
    }
    auto sent = write_message(socket.get(), message);
    if (!sent) {
      forget();
      return Error{std::move(sent).error()};
    }
    auto reply = read_message(socket.get());
    forget();
    if (!reply) {
      return Error{std::move(reply).error()};
    }
    if (auto* dictionary = std::get_if<Dictionary>(&*reply)) {
      return std::move(*dictionary);
    }
    return std::move(std::get<Scalar>(*reply));
  };
  base::blocking_pool().post([exchange = std::move(exchange),
                              handler = std::move(handler)]() mutable { handler(exchange()); });
}

base::Result<Fd, std::string> listen(const fs::path& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& path = socket_path.native();
  // Bound and listening under a private name first, then moved into place: a client never finds
  // the path before it accepts connections (between bind and listen it would be refused).
  const std::string pending = fmt::format("{}.{}.pending", path, ::getpid());
  if (pending.size() >= sizeof(address.sun_path)) {
    return base::fail(fmt::format("the service socket path is too long: {}", path));
  }
  std::error_code error;
  fs::create_directories(socket_path.parent_path(), error);
  if (error) {
    return base::fail(
        fmt::format("cannot create {}: {}", socket_path.parent_path().string(), error.message()));
  }
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0 && !S_ISSOCK(existing.st_mode)) {
    return base::fail(fmt::format("{} exists and is not a socket", path));
  }
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) {
    return base::fail(fmt::format("socket: {}", std::strerror(errno)));
  }
  ::unlink(pending.c_str());
  std::memcpy(address.sun_path, pending.c_str(), pending.size() + 1);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return base::fail(fmt::format("bind {}: {}", path, std::strerror(errno)));
  }
  // Every user may connect; the service checks each caller itself.
  if (::chmod(pending.c_str(), 0666) != 0 || ::listen(socket.get(), kListenBacklog) != 0 ||
      ::rename(pending.c_str(), path.c_str()) != 0) {
    const int failure = errno;
    ::unlink(pending.c_str());
    return base::fail(fmt::format("listen {}: {}", path, std::strerror(failure)));
  }
  return socket;
}


base::Status<std::string> send_identity(int socket) {
  Fd executable(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!executable.valid()) {
    return base::fail(fmt::format("cannot open the running executable: {}", std::strerror(errno)));
  }
  return write_message(socket, Message(Scalar(std::move(executable))));
}

PeerConnection::PeerConnection(Fd socket) : socket_(std::move(socket)) {
  struct ucred credentials {};
  socklen_t length = sizeof(credentials);
  if (socket_.valid() &&
      ::getsockopt(socket_.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
      length == sizeof(credentials)) {
    euid_ = credentials.uid;
  }
}

code_signature::Status PeerConnection::set_peer_requirement(std::string_view requirement) {
  auto compiled = code_signature::compile_requirement(requirement);
  if (!compiled) {
    refusal_ = "the requirement does not compile";
    return compiled.error();
  }
  refusal_ = code_signature::check_peer(socket_.get(), std::nullopt, *compiled);
  return refusal_.empty() ? code_signature::kStatusOk : code_signature::kRequirementFailed;
}

}  // namespace quorvine::platform::xpc
