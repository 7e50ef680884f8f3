/*
 * Exchanges length-prefixed messages over Unix-domain sockets and lets each end check the other
 * before a request is handled. On the client side, `Connection` runs one exchange on the blocking
 * pool: connect, read the identity frame, check the peer, await the ready frame, write the
 * request, read one reply. A service listens, sends its identity on an accepted socket, then calls
 * `set_peer_requirement`, `resume` and `read_message` on a `PeerConnection` in that order. Both
 * sides read through `read_frame`, which applies deadlines, size limits and the sender check.
 * `LargeFrames` and `ConnectionSlots` keep mutex-guarded counts shared by a service's connections,
 * and hand out movable tokens that give their place back on destruction.
 */
#include "platform/xpc.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/threads.hpp"
#include "platform/platform_root.hpp"
#include "platform/root_store.hpp"
#include "platform/process_integrity.hpp"

namespace quorvine::platform::xpc {
namespace {

namespace fs = std::filesystem;

constexpr int kListenBacklog = 16;
// Room for the descriptors one frame may carry and for the sender's credentials.
constexpr std::size_t kControlBytes =
    CMSG_SPACE(sizeof(int) * kDescriptorLimit) + CMSG_SPACE(sizeof(ucred));
// Bytes taken from the socket at once; a frame's buffer grows only by what arrived.
constexpr std::size_t kReadChunk = 64U * 1024U;

using Clock = std::chrono::steady_clock;

// How one frame is read.
struct FrameBounds {
  // The first byte must come before `idle_deadline`, the last within `frame` of the first
  // (none: wait as long as it takes).
  std::optional<Clock::time_point> idle_deadline;
  std::optional<std::chrono::milliseconds> frame;
  // Every chunk must carry these credentials (the socket passes them), when given.
  const ucred* sender = nullptr;
  // Left at its default, this allows frames up to `kFrameLimit` and asks for no slot for large
  // ones.
  FrameLimits limits;
};

// Why a frame was not read; `refused` when a byte of it came from another sender.
struct ReadFailure {
  std::string text;
  // `PeerConnection::read_message` records a refusal only when this is set; deadlines, closed
  // connections and malformed frames merely fail the read.
  bool refused = false;
};

// Builds the failures that say nothing about who sent the bytes, so `refused` stays false.
ReadFailure failure_of(std::string text) {
  return ReadFailure{std::move(text), false};
}

// Takes the descriptors and the credentials of one control message.
bool collect_control(msghdr& header, std::vector<Fd>& fds, std::optional<ucred>& credentials) {
  // A truncated control message fails the frame, but the loop below still runs so that the
  // descriptors that did arrive get an owner and are closed.
  bool fits = (header.msg_flags & MSG_CTRUNC) == 0;
  for (cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr;
       control = CMSG_NXTHDR(&header, control)) {
    if (control->cmsg_level != SOL_SOCKET) {
      continue;
    }
    // The length is compared before the copy, so the copy reads a whole `ucred` and nothing beyond
    // the control message.
    if (control->cmsg_type == SCM_CREDENTIALS && control->cmsg_len == CMSG_LEN(sizeof(ucred))) {
      ucred sender{};
      std::memcpy(&sender, CMSG_DATA(control), sizeof(ucred));
      credentials = sender;
      continue;
    }
    if (control->cmsg_type != SCM_RIGHTS) {
      continue;
    }
    // The length includes the header, so it is taken off first: three 4-byte descriptors leave 12
    // bytes, which gives a count of 3.
    const std::size_t count = (control->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(control) + i * sizeof(int), sizeof(int));
      // From here the `Fd` owns the number, so an early return in `read_frame` closes it with the
      // vector.
      fds.emplace_back(fd);
    }
  }
  // `fds` gathers over all reads of a frame, so the limit holds for the frame as a whole: 5
  // descriptors with one chunk and 4 with the next make 9 and fail.
  return fits && fds.size() <= kDescriptorLimit;
}

// Waits until the socket has bytes (or its end) before `deadline`.
base::Result<base::Unit, ReadFailure> wait_readable(int socket,
                                                    std::optional<Clock::time_point> deadline,
                                                    std::string_view late) {
  // Without a deadline there is nothing to poll for; the blocking `recvmsg` that follows does the
  // waiting.
  if (!deadline) {
    return base::Unit{};
  }
  for (;;) {
    // Rounded up, so that 0.4 ms left waits 1 ms instead of being reported as late at once. It is
    // computed anew in each round, so interrupting signals do not lengthen the wait.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    struct pollfd readable {
      socket, POLLIN, 0
    };
    // A negative timeout would make `poll` wait without end, so a passed deadline becomes 0: bytes
    // already queued are still accepted, otherwise the wait ends as late.
    const int ready = ::poll(&readable, 1, static_cast<int>(std::max<decltype(left)>(left, 0)));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0) {
      return base::fail(failure_of(fmt::format("poll failed: {}", std::strerror(errno))));
    }
    if (ready == 0) {
      return base::fail(failure_of(std::string(late)));
    }
    // A hang-up or socket error also counts as ready here; the `recvmsg` that follows reports it
    // as an end or a failure.
    return base::Unit{};
  }
}

// One read of at most `size` bytes: how many came (0 at the end of the connection), keeping
// every descriptor that came along and checking the sender when the bounds name one.
base::Result<std::size_t, ReadFailure> receive_some(int socket, char* into, std::size_t size,
                                                    std::vector<Fd>& fds,
                                                    const FrameBounds& bounds) {
  for (;;) {
    iovec part{into, size};
    // Aligned for `cmsghdr`, since the `CMSG` macros read headers directly from this buffer. It is
    // set up anew for each attempt because `recvmsg` changes the lengths in `header`.
    alignas(cmsghdr) std::array<char, kControlBytes> control{};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    // The flag marks received descriptors close-on-exec as they arrive, so a program started by
    // another thread at that moment does not inherit them.
    const ssize_t read = ::recvmsg(socket, &header, MSG_CMSG_CLOEXEC);
    if (read < 0 && errno == EINTR) {
      continue;
    }
    if (read < 0) {
      return base::fail(failure_of(fmt::format("receive failed: {}", std::strerror(errno))));
    }
    std::optional<ucred> credentials;
    if (!collect_control(header, fds, credentials)) {
      return base::fail(failure_of("too many descriptors in one frame"));
    }
    // The kernel joins no bytes of different senders in one read.
    if (read > 0 && bounds.sender != nullptr &&
        (!credentials || credentials->pid != bounds.sender->pid ||
         credentials->uid != bounds.sender->uid)) {
      // Missing credentials are refused like foreign ones, because such bytes cannot be tied to
      // the checked process.
      return base::fail(ReadFailure{
          credentials ? fmt::format("a message came from process {} (user {}), not from the "
                                    "checked process {}",
                                    credentials->pid, credentials->uid, bounds.sender->pid)
                      : std::string("a message came without its sender's credentials"),
          true});
    }
    return static_cast<std::size_t>(read);
  }
}

// Reads the header, checks the announced size, takes a slot if the frame is large, gathers the
// body in chunks and decodes it. Descriptors may come with any of these reads, so one vector
// collects them throughout.
base::Result<Received, ReadFailure> read_frame(int socket, const FrameBounds& bounds) {
  std::vector<Fd> fds;
  std::array<char, kFrameHeaderBytes> header{};
  std::optional<Clock::time_point> deadline = bounds.idle_deadline;
  std::size_t got = 0;
  while (got < header.size()) {
    if (auto ready = wait_readable(socket, deadline,
                                   got == 0 ? "no message came within the idle deadline"
                                            : "the message did not arrive within its deadline");
        !ready) {
      return base::fail(std::move(ready).error());
    }
    // Asks only for the missing header bytes. The header may come in pieces, and reading further
    // would take body bytes into the wrong buffer.
    auto read = receive_some(socket, header.data() + got, header.size() - got, fds, bounds);
    if (!read) {
      return base::fail(std::move(read).error());
    }
    // An end before the first byte is an ordinary close between frames; after it, the frame was
    // cut short.
    if (*read == 0) {
      return base::fail(failure_of(got == 0 ? "the connection was closed" : "truncated frame"));
    }
    // The first byte switches from the idle deadline to the frame's. With 30 s idle and 5 s per
    // frame, a first byte at 29 s leaves until 34 s for the rest, and later header pieces do not
    // extend that.
    if (got == 0 && bounds.frame) {
      deadline = Clock::now() + *bounds.frame;
    }
    got += *read;
  }
  std::uint32_t size = 0;
  for (std::size_t i = 0; i < kFrameHeaderBytes; ++i) {
    // Puts the lowest byte first: 10 02 00 00 in hex gives 0x10 + 0x200 = 528. The inner cast to
    // an unsigned byte keeps values from 0x80 up from being sign-extended into the higher bits.
    size |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(header[i])) << (8 * i);
  }
  // The caller's limit can only lower the bound; a value above `kFrameLimit` has no effect.
  const std::size_t limit = std::min(bounds.limits.max_frame, kFrameLimit);
  if (size > limit) {
    return base::fail(
        failure_of(fmt::format("a frame of {} bytes is larger than {}", size, limit)));
  }
  // Declared ahead of `body` and `chunk`, so that on a failed read those buffers are freed before
  // the permit goes and another large frame may start. In `Received` the message comes after the
  // permit and is destroyed first, for the same effect.
  Received received;
  // A frame of exactly the threshold size needs no slot.
  if (bounds.limits.large != nullptr && size > bounds.limits.large->threshold()) {
    auto permit = bounds.limits.large->acquire(Clock::now() + bounds.limits.large->wait());
    if (!permit) {
      return base::fail(failure_of("no room for a large message in time"));
    }
    received.permit = std::move(*permit);
    // Time spent waiting for a slot is not the peer's fault. With 5 s per frame and 4 s spent
    // waiting, the peer would otherwise have at most 1 s left for the body.
    if (bounds.frame) {
      deadline = Clock::now() + *bounds.frame;
    }
  }
  // Grown by what arrives: a header that announces much and a peer that sends little cost little.
  std::vector<std::uint8_t> body;
  if (bounds.limits.large != nullptr) {
    // Within the service's bound either way: read into its final place, without regrowing.
    body.reserve(size);
  }
  // A body of size 0 makes an empty chunk; the loop is then skipped and `decode` gets an empty
  // span.
  std::vector<char> chunk(std::min<std::size_t>(size, kReadChunk));
  while (body.size() < size) {
    if (auto ready =
            wait_readable(socket, deadline, "the message did not arrive within its deadline");
        !ready) {
      return base::fail(std::move(ready).error());
    }
    // Never asks past the end of this frame, so the next frame's bytes stay in the socket. A body
    // of 100,000 bytes takes at least two reads, of at most 65,536 and then 34,464 bytes if the
    // first was full.
    auto read =
        receive_some(socket, chunk.data(), std::min(chunk.size(), size - body.size()), fds, bounds);
    if (!read) {
      return base::fail(std::move(read).error());
    }
    if (*read == 0) {
      return base::fail(failure_of("truncated frame"));
    }
    body.insert(body.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*read));
  }
  auto message = decode(body, fds);
  // Closes whatever descriptors `decode` left behind, whether it succeeded or not.
  fds.clear();
  body = {};
  if (!message) {
    return base::fail(failure_of(std::move(message).error()));
  }
  // The permit leaves together with the message, so the slot stays taken until the caller lets go
  // of the `Received`.
  received.message = std::move(*message);
  return received;
}

// Drops the `refused` flag and the permit. Its callers name neither a sender nor a `LargeFrames`,
// so both are empty there.
base::Result<Message, std::string> plain_result(base::Result<Received, ReadFailure> read) {
  if (!read) {
    return base::fail(std::move(read).error().text);
  }
  return std::move(read->message);
}

// `send_ready` writes this text and `read_ready` compares it exactly, so both ends must agree on
// it.
constexpr std::string_view kReadyText = "ready";

}  // namespace

// Sets no deadline, so a silent peer holds the calling thread until it sends, closes, or the
// socket is shut down.
base::Result<Message, std::string> read_message(int socket) {
  return plain_result(read_frame(socket, FrameBounds{}));
}

base::Result<Message, std::string> read_message(int socket, const Deadlines& deadlines) {
  return plain_result(
      read_frame(socket, FrameBounds{Clock::now() + deadlines.idle, deadlines.frame, nullptr, {}}));
}

fs::path service_socket_path(const fs::path& platform_root, std::string_view service_name) {
  return root_store::system_path(platform_root, fmt::format("{}/{}", kServicesFolder, service_name));
}

// State held jointly by the `Connection` and its queued exchange, so an exchange may outlive the
// `Connection`. The mutex guards the fields that change; `socket_path` and `flags` are set in the
// constructor and afterwards read without it, so they must stay fixed.
struct Connection::Shared {
  std::mutex mutex;
  fs::path socket_path;
  std::uint64_t flags = 0;
  std::optional<code_signature::Requirement> requirement;
  bool resumed = false;
  bool cancelled = false;
  // The number of the running exchange's socket, borrowed for `cancel`; -1 when there is none. The
  // exchange owns the descriptor and must reset this before closing it, or `cancel` could shut
  // down an unrelated descriptor that reused the number.
  int socket = -1;
};

Connection::Connection(fs::path socket_path, std::uint64_t flags)
    : shared_(std::make_shared<Shared>()) {
  shared_->socket_path = std::move(socket_path);
  shared_->flags = flags;
}

// An outstanding exchange is cut short instead of keeping a pool thread waiting for a reply; its
// handler still runs.
Connection::~Connection() {
  cancel();
}

// Compiles before taking the lock. A requirement that does not compile leaves an earlier one in
// force.
code_signature::Status Connection::set_peer_requirement(std::string_view requirement) {
  auto compiled = code_signature::compile_requirement(requirement);
  if (!compiled) {
    return compiled.error();
  }
  const std::lock_guard lock(shared_->mutex);
  shared_->requirement = std::move(*compiled);
  return code_signature::kStatusOk;
}

// Opens no socket. The flag is read when the exchange runs on the pool, so call this before
// `send_message_with_reply`.
void Connection::resume() {
  const std::lock_guard lock(shared_->mutex);
  shared_->resumed = true;
}

// Shuts the socket down but does not close it: that wakes a blocked read or write, while the
// exchange keeps owning the descriptor. A cancelled connection cannot be resumed.
void Connection::cancel() {
  const std::lock_guard lock(shared_->mutex);
  shared_->cancelled = true;
  if (shared_->socket >= 0) {
    ::shutdown(shared_->socket, SHUT_RDWR);
  }
}

void Connection::send_message_with_reply(Message message, ReplyHandler handler) {
  // Captures the shared state and not `this`, since the `Connection` may be gone when the pool
  // gets to it.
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
      // Copied so that the slow steps below run without the lock, which `cancel` needs.
      requirement = shared->requirement;
      // Made and published under the same lock as the `cancelled` test, so a `cancel` is either
      // seen by that test or finds the socket to shut down.
      socket = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!socket.valid()) {
        return Error{fmt::format("socket: {}", std::strerror(errno))};
      }
      shared->socket = socket.get();
    }
    // Must run on each way out before `socket` is destroyed, so that the published number does not
    // outlast the descriptor.
    auto forget = [&] {
      const std::lock_guard lock(shared->mutex);
      shared->socket = -1;
    };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& path = shared->socket_path.native();
    // The `>=` keeps room for the terminating zero: with the 108 bytes Linux gives `sun_path`, the
    // longest usable path has 107.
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
    // The order of these reads is the protocol: identity first, as the check below needs the
    // executable's descriptor, and ready only after the peer has passed.
    auto executable = read_identity(socket.get());
    if (!executable) {
      forget();
      return Error{std::move(executable).error()};
    }
    // Tests one bit: flags of 2 demand user 0, flags of 0 leave the owner open.
    const std::optional<uid_t> owner =
        (shared->flags & kMachServicePrivileged) != 0 ? std::optional<uid_t>(0) : std::nullopt;
    if (std::string refused =
            code_signature::check_peer(socket.get(), owner, *requirement, executable->get());
        !refused.empty()) {
      forget();
      return Error{"peer refused: " + refused};
    }
    if (auto ready = read_ready(socket.get()); !ready) {
      forget();
      return Error{std::move(ready).error()};
    }
    {
      // A cancel that came since the first test stops the exchange here, before the request
      // leaves.
      const std::lock_guard lock(shared->mutex);
      if (shared->cancelled) {
        // Set directly because the lock is already held; `forget` would lock the same
        // non-recursive mutex again.
        shared->socket = -1;
        return Error{"the connection was cancelled"};
      }
    }
    auto sent = write_message(socket.get(), message);
    if (!sent) {
      forget();
      return Error{std::move(sent).error()};
    }
    // Waits without a deadline, since a service may take long to answer; `cancel` or the end of
    // the connection ends the wait.
    auto reply = read_message(socket.get());
    forget();
    if (!reply) {
      return Error{std::move(reply).error()};
    }
    if (auto* dictionary = std::get_if<Dictionary>(&*reply)) {
      return std::move(*dictionary);
    }
    // A `Message` holds either a dictionary or a scalar, so this `get` cannot fail after the test
    // above.
    return std::move(std::get<Scalar>(*reply));
  };
  // `exchange` returns before the handler is entered, so by then the socket is closed and the lock
  // is free, and the handler may call back into the `Connection`.
  base::blocking_pool().post([exchange = std::move(exchange),
                              handler = std::move(handler)]() mutable { handler(exchange()); });
}

base::Result<Fd, std::string> listen(const fs::path& socket_path) {
  std::error_code error;
  fs::create_directories(socket_path.parent_path(), error);
  if (error) {
    return base::fail(
        fmt::format("cannot create {}: {}", socket_path.parent_path().string(), error.message()));
  }
  const Fd folder(::open(socket_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    return base::fail(
        fmt::format("cannot open {}: {}", socket_path.parent_path().string(), std::strerror(errno)));
  }
  // The folder's descriptor is needed only during this call and closes on return; the socket does
  // not depend on it.
  return listen_at(folder.get(), socket_path.filename().string(), socket_path);
}

// Works in an order that matters: refuse a path held by something else, turn on credentials, bind,
// open the mode, listen, and rename last. The rename replaces an old socket in one step, so the
// name does not vanish in between.
base::Result<Fd, std::string> listen_at(int folder, const std::string& name, const fs::path& shown) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Bound and listening under a private name first, then moved into place: a client never finds
  // the path before it accepts connections (between bind and listen it would be refused). Both
  // names are reached through the folder's descriptor, whatever is renamed or linked above it.
  const std::string pending = fmt::format("{}.{}.pending", name, ::getpid());
  // `bind` has no variant that takes a folder descriptor, so the path goes through /proc. Folder
  // 7, name `svc` and process 42 give `/proc/self/fd/7/svc.42.pending`.
  const std::string bound = fmt::format("/proc/self/fd/{}/{}", folder, pending);
  // A slash in the name would lead out of the given folder, and a path that fills `sun_path` would
  // leave no room for its terminating zero.
  if (bound.size() >= sizeof(address.sun_path) || name.find('/') != std::string::npos) {
    return base::fail(fmt::format("the service socket name is not usable: {}", shown.string()));
  }
  // The rename would silently replace a regular file, so only a socket may be in the way. Links
  // are not followed, so a link counts as something else even if it points to a socket.
  struct stat existing {};
  if (::fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISSOCK(existing.st_mode)) {
    return base::fail(fmt::format("{} exists and is not a socket", shown.string()));
  }
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) {
    return base::fail(fmt::format("socket: {}", std::strerror(errno)));
  }
  // Accepted connections take this over: the kernel stamps each message with its sender.
  if (const int on = 1; ::setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
    return base::fail(fmt::format("SO_PASSCRED: {}", std::strerror(errno)));
  }
  ::unlinkat(folder, pending.c_str(), 0);
  std::memcpy(address.sun_path, bound.c_str(), bound.size() + 1);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return base::fail(fmt::format("bind {}: {}", shown.string(), std::strerror(errno)));
  }
  // Every user may connect; the service checks each caller itself.
  if (::fchmodat(folder, pending.c_str(), 0666, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::listen(socket.get(), kListenBacklog) != 0 ||
      ::renameat(folder, pending.c_str(), folder, name.c_str()) != 0) {
    // Saved first because the `unlinkat` that clears the pending name may overwrite `errno`.
    const int failure = errno;
    ::unlinkat(folder, pending.c_str(), 0);
    return base::fail(fmt::format("listen {}: {}", shown.string(), std::strerror(failure)));
  }
  return socket;
}

base::Status<std::string> send_identity(int socket) {
  // This link leads to the file the process is running, even if another file has since taken its
  // path.
  Fd executable(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!executable.valid()) {
    return base::fail(fmt::format("cannot open the running executable: {}", std::strerror(errno)));
  }
  return write_message(socket, Message(Scalar(std::move(executable))));
}

base::Status<std::string> send_ready(int socket) {
  return write_message(socket, Message(Scalar(std::string(kReadyText))));
}

base::Result<Fd, std::string> read_identity(int socket) {
  auto identity = read_message(socket);
  if (!identity) {
    return base::fail("the service did not identify itself: " + identity.error());
  }
  // Unwraps in two steps, message to scalar to descriptor; a dictionary or another scalar kind
  // ends as null and is refused below.
  auto* value = std::get_if<Scalar>(&*identity);
  auto* executable = value != nullptr ? std::get_if<Fd>(value) : nullptr;
  if (executable == nullptr) {
    return base::fail(std::string("the service did not identify itself with its executable"));
  }
  return std::move(*executable);
}

base::Status<std::string> read_ready(int socket) {
  auto ready = read_message(socket);
  if (!ready) {
    return base::fail("the service did not let this client in: " + ready.error());
  }
  const auto* value = std::get_if<Scalar>(&*ready);
  const auto* text = value != nullptr ? std::get_if<std::string>(value) : nullptr;
  if (text == nullptr || *text != kReadyText) {
    return base::fail(std::string("the service did not let this client in"));
  }
  return base::Unit{};
}

PeerConnection::PeerConnection(Fd socket, PeerIntegrity integrity)
    : socket_(std::move(socket)), integrity_(integrity) {
  struct ucred credentials {};
  socklen_t length = sizeof(credentials);
  if (socket_.valid() &&
      ::getsockopt(socket_.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
      length == sizeof(credentials)) {
    // Recorded by the kernel at connect time. If the query fails, `euid_` keeps `kNoCaller`.
    euid_ = credentials.uid;
  }
  // Taken over from the listener already; set for a socket made otherwise. Bytes that came
  // before carry no sender and are refused.
  const int on = 1;
  if (socket_.valid()) {
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  }
}

code_signature::Status PeerConnection::set_peer_requirement(std::string_view requirement) {
  // Cleared before anything can fail, so a failed repeat leaves the peer unchecked and a
  // successful one needs a new `resume`.
  checked_.reset();
  resumed_ = false;
  auto compiled = code_signature::compile_requirement(requirement);
  if (!compiled) {
    refusal_ = "the requirement does not compile";
    return compiled.error();
  }
  auto checked = code_signature::check_peer_process(socket_.get(), std::nullopt, *compiled);
  if (!checked) {
    refusal_ = std::move(checked).error();
    return code_signature::kRequirementFailed;
  }
  refusal_ = untouched(*checked);
  // Still running: what was read under its pid was this process's.
  if (refusal_.empty() && code_signature::peer_ended(*checked)) {
    refusal_ = "the peer process ended while it was checked";
  }
  if (!refusal_.empty()) {
    return code_signature::kRequirementFailed;
  }
  // Both are stored only on full success, so a set `checked_` implies a set `requirement_`;
  // `read_message` relies on that when it dereferences the two.
  requirement_ = std::move(*compiled);
  checked_ = std::move(*checked);
  return code_signature::kStatusOk;
}

std::string PeerConnection::untouched(const code_signature::CheckedPeer& peer) const {
  // Empty means passed. The second check runs only then, so the first reason found is the one
  // reported.
  std::string refused = process_integrity::check_untouched(
      peer.pid, peer.uid, peer.executable.device, peer.executable.inode, integrity_.anonymous_code);
  // Only a process started from the marked executable is out of reach of the user's others.
  if (refused.empty() && integrity_.identity_required) {
    refused = process_integrity::check_identity(peer.pid, peer.uid);
  }
  return refused;
}

base::Status<std::string> PeerConnection::resume() {
  if (!checked_) {
    return base::fail(std::string("the peer was not checked"));
  }
  char byte = 0;
  // Looks without taking the byte or waiting. A positive result means early data, 0 a closed
  // connection, and `EAGAIN` the wanted case: nothing queued yet.
  const ssize_t queued = ::recv(socket_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (queued > 0) {
    refusal_ = "the peer sent a message before it was checked";
    return base::fail(refusal_);
  }
  if (queued == 0) {
    return base::fail(std::string("the connection was closed"));
  }
  if (errno != EAGAIN && errno != EWOULDBLOCK) {
    return base::fail(fmt::format("receive failed: {}", std::strerror(errno)));
  }
  if (auto sent = send_ready(socket_.get()); !sent) {
    return sent;
  }
  // Set only once the ready frame went out; after a failed send, `read_message` keeps refusing.
  resumed_ = true;
  return base::Unit{};
}

base::Result<Message, std::string> PeerConnection::read_message(const Deadlines& deadlines) {
  auto received = read_message(deadlines, FrameLimits{});
  if (!received) {
    return base::fail(std::move(received).error());
  }
  return std::move(received->message);
}

base::Result<Received, std::string> PeerConnection::read_message(const Deadlines& deadlines,
                                                                 const FrameLimits& limits) {
  if (!checked_ || !resumed_) {
    return base::fail(std::string("the peer was not let in"));
  }
  // The group id is left 0 because `receive_some` compares only the process and user ids.
  const ucred sender{checked_->pid, checked_->uid, 0};
  auto message = read_frame(
      socket_.get(), FrameBounds{Clock::now() + deadlines.idle, deadlines.frame, &sender, limits});
  if (!message) {
    // Only a foreign sender becomes the peer's refusal; a passed deadline or a bad frame is
    // returned as an error alone.
    if (message.error().refused) {
      refusal_ = message.error().text;
    }
    return base::fail(std::move(message).error().text);
  }
  // The sender is the checked process; it must still be what was checked.
  refusal_ = code_signature::recheck_peer(*checked_, *requirement_);
  if (refusal_.empty()) {
    refusal_ = untouched(*checked_);
  }
  if (refusal_.empty() && code_signature::peer_ended(*checked_)) {
    refusal_ = "the peer process has ended";
  }
  // The frame is complete by now, but it is dropped with its descriptors and slot if the process
  // no longer passes.
  if (!refusal_.empty()) {
    return base::fail(refusal_);
  }
  return std::move(*message);
}

LargeFrames::Permit& LargeFrames::Permit::operator=(Permit&& other) noexcept {
  // Without this test, assigning a permit to itself would give its slot back.
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void LargeFrames::Permit::release() {
  // Clearing the owner first makes a second release do nothing, so an explicit `release` followed
  // by the destructor returns one slot, not two.
  if (auto* owner = std::exchange(owner_, nullptr)) {
    owner->give_back();
  }
}

std::optional<LargeFrames::Permit> LargeFrames::acquire(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The condition is tested before waiting and after each wake-up, so a free slot is granted even
  // when the deadline has already passed.
  if (!freed_.wait_until(lock, deadline, [&] { return free_ > 0; })) {
    return std::nullopt;
  }
  --free_;
  // The permit keeps a bare pointer, so the `LargeFrames` must outlive its permits.
  return Permit(this);
}

void LargeFrames::give_back() {
  {
    const std::lock_guard lock(mutex_);
    ++free_;
  }
  // One slot came free, so one waiter is enough. The lock is already dropped, so the woken thread
  // can take it.
  freed_.notify_one();
  // The pages of a large message go back to the system, not only to the allocator's free lists.
  ::malloc_trim(0);
}

ConnectionSlots::Slot::~Slot() {
  // A moved-from slot holds no place and must not be counted off again.
  if (slots_ == nullptr) {
    return;
  }
  const std::lock_guard lock(slots_->mutex_);
  --slots_->used_;
  // Users without connections are removed, so the map grows with the users connected now, not with
  // all who ever came.
  if (--slots_->by_user_[uid_] == 0) {
    slots_->by_user_.erase(uid_);
  }
}

std::optional<ConnectionSlots::Slot> ConnectionSlots::take(std::uint32_t uid,
                                                           std::optional<std::uint32_t> favoured) {
  const std::lock_guard lock(mutex_);
  // Looks up with `find`, since `operator[]` would leave an entry behind even for a user who is
  // then turned away.
  const auto count_of = [&](std::uint32_t user) {
    const auto found = by_user_.find(user);
    return found == by_user_.end() ? std::size_t{0} : found->second;
  };
  const std::size_t mine = count_of(uid);
  // The favoured user's share is kept free of the others.
  const std::size_t kept =
      favoured && *favoured != uid ? per_user_ - std::min(per_user_, count_of(*favoured)) : 0;
  // With a total of 10, a share of 4 and a favoured user holding 1, `kept` is 3, so others get in
  // only while `used_` is at most 6. The favoured user itself has `kept` 0 and is bound by the
  // total and its own share.
  if (used_ + kept >= total_ || mine >= per_user_) {
    return std::nullopt;
  }
  ++used_;
  ++by_user_[uid];
  return Slot(this, uid);
}

}  // namespace quorvine::platform::xpc
