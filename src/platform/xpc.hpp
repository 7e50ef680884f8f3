#pragma once
// XPC on this build: one Unix-domain socket per mach service under the platform root, messages
// as length-prefixed typed dictionaries, descriptors passed with SCM_RIGHTS, and the peer checked
// (user and code signature) before anything is sent. A service also knows the sender of every
// message (the credentials the kernel stamps on it) and checks it against the peer it accepted.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/process.hpp"
#include "base/result.hpp"
#include "platform/code_signature.hpp"
#include "platform/process_integrity.hpp"

namespace quorvine::platform::xpc {

using Fd = base::process::Fd;
using Data = std::vector<std::uint8_t>;
// The value kinds in use. Strings hold no zero byte.
using Scalar = std::variant<std::string, std::int64_t, std::uint64_t, bool, Data, Fd>;

// A dictionary of typed values, in the order the keys were first set.
class Dictionary {
 public:
  void set(std::string key, Scalar value);
  void set_string(std::string key, std::string value) { set(std::move(key), std::move(value)); }
  void set_int64(std::string key, std::int64_t value) { set(std::move(key), value); }
  void set_uint64(std::string key, std::uint64_t value) { set(std::move(key), value); }
  void set_bool(std::string key, bool value) { set(std::move(key), value); }
  void set_data(std::string key, Data value) { set(std::move(key), std::move(value)); }
  void set_fd(std::string key, Fd value) { set(std::move(key), std::move(value)); }

  const Scalar* find(std::string_view key) const;
  // The value when the key holds that kind, else none.
  std::optional<std::string_view> get_string(std::string_view key) const;
  std::optional<std::int64_t> get_int64(std::string_view key) const;
  std::optional<std::uint64_t> get_uint64(std::string_view key) const;
  std::optional<bool> get_bool(std::string_view key) const;
  const Data* get_data(std::string_view key) const;
  // A duplicate of the descriptor under the key (plain dup: the lowest free number), or an
  // invalid Fd when the key holds none or the duplicate fails.
  Fd dup_fd(std::string_view key) const;

  const std::vector<std::pair<std::string, Scalar>>& entries() const { return entries_; }
  std::vector<std::pair<std::string, Scalar>> take_entries() && { return std::move(entries_); }

 private:
  std::vector<std::pair<std::string, Scalar>> entries_;
};

// What one frame carries: a dictionary, or any single value.
using Message = std::variant<Dictionary, Scalar>;

// The error object a connection delivers instead of a reply.
struct Error {
  std::string description;
};

// What a reply handler receives.
using ReplyObject = std::variant<std::monostate, Error, Dictionary, Scalar>;

// Frames larger than this are refused before they are read (a configuration is at most 4 MiB).
inline constexpr std::size_t kFrameLimit = 16U * 1024U * 1024U;
// Descriptors one frame may carry.
inline constexpr std::size_t kDescriptorLimit = 8;
// A frame is its body's length (4 bytes, little-endian), then the body.
inline constexpr std::size_t kFrameHeaderBytes = 4;

// The frame body of a message and the descriptors it refers to, in order (borrowed).
base::Result<std::string, std::string> encode(const Message& message, std::vector<int>& fds);
// Reads a frame body; descriptor values take `fds` in order, and every one must be used.
base::Result<Message, std::string> decode(std::span<const std::uint8_t> body, std::vector<Fd>& fds);

// Writes one frame (its 4-byte little-endian length, then the body) with its descriptors.
base::Result<base::Unit, std::string> write_message(int socket, const Message& message);
// Reads one frame as its bytes arrive (memory grows with what came, not with what the header
// announces); a frame above kFrameLimit, a truncated one or a malformed one is refused, and every
// descriptor that came with it is closed.
base::Result<Message, std::string> read_message(int socket);

// How long a service waits for a peer: for the first byte of its next frame, and for the rest of
// a frame once it began.
struct Deadlines {
  std::chrono::milliseconds idle;
  std::chrono::milliseconds frame;
};
// The same within `deadlines`; a silent or trickling peer is refused when one passes.
base::Result<Message, std::string> read_message(int socket, const Deadlines& deadlines);

// The folder of the mach services' sockets, as a macOS path (under the system root of a platform
// root: see root_store).
inline constexpr std::string_view kServicesFolder = "/var/run/xpc";

// The socket of a mach service of a platform root.
std::filesystem::path service_socket_path(const std::filesystem::path& platform_root,
                                          std::string_view service_name);

// Flags of a client connection.
inline constexpr std::uint64_t kMachServicePrivileged = 2;

// A client connection: one request, one reply. Created suspended; the peer requirement is set
// before it is resumed; nothing goes out until the peer passed it.
class Connection {
 public:
  using ReplyHandler = std::function<void(ReplyObject)>;

  // A privileged connection's peer must run as root.
  Connection(std::filesystem::path socket_path, std::uint64_t flags);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // 0, or the status of a requirement that does not compile.
  code_signature::Status set_peer_requirement(std::string_view requirement);
  void resume();
  // Connects, checks the peer, sends `message` and reads one reply on the blocking pool; the
  // handler runs there once, with the reply or an Error (refused peer, no service, cancelled).
  void send_message_with_reply(Message message, ReplyHandler handler);
  // Ends the connection; a request still outstanding gets an Error.
  void cancel();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Listens on a mach service's socket (replacing a stale one), reachable by every user. Every
// accepted connection carries its sender's credentials with each message.
base::Result<Fd, std::string> listen(const std::filesystem::path& socket_path);
// The same for the socket `name` in the open folder `folder`, bound and moved into place through
// that descriptor, never a path a link could lead elsewhere; `shown` names it in errors.
base::Result<Fd, std::string> listen_at(int folder, const std::string& name,
                                        const std::filesystem::path& shown);

// The first frame a service sends on every accepted connection: a descriptor of its own
// executable, so that a client that may not read the service's /proc entry (a user's client of a
// root service) can still check the service's signature.
base::Status<std::string> send_identity(int socket);
// The second frame, sent once the peer passed the service's check: a client sends nothing before
// it, so that whatever the service reads was sent by the code it checked.
base::Status<std::string> send_ready(int socket);
// Reads the identity and the ready frames a client waits for; the service's executable
// descriptor, or why the service did not let the client in.
base::Result<Fd, std::string> read_identity(int socket);
base::Status<std::string> read_ready(int socket);

// The caller id of a message whose connection is unknown: matches no user.
inline constexpr std::uint32_t kNoCaller = 0xFFFFFFFFU;

// Frames above `threshold` bytes, shared by every connection of a service: at most `slots` of
// them are read and held at once, so that what all peers send together stays within a bound. A
// connection waits for a slot up to `wait` (its bytes meanwhile stay with the system); its frame's
// deadline counts from when it has one.
class LargeFrames {
 public:
  LargeFrames(std::size_t threshold, std::size_t slots, std::chrono::milliseconds wait)
      : threshold_(threshold), wait_(wait), free_(slots) {}
  LargeFrames(const LargeFrames&) = delete;
  LargeFrames& operator=(const LargeFrames&) = delete;

  // One frame's slot, given back when the permit goes (and the memory it took with it).
  class Permit {
   public:
    Permit() = default;
    explicit Permit(LargeFrames* owner) : owner_(owner) {}
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    void release();

   private:
    LargeFrames* owner_ = nullptr;
  };

  std::size_t threshold() const { return threshold_; }
  std::chrono::milliseconds wait() const { return wait_; }
  // A slot, or none when none came free before `deadline`.
  std::optional<Permit> acquire(std::chrono::steady_clock::time_point deadline);

 private:
  friend class Permit;
  void give_back();

  std::size_t threshold_;
  std::chrono::milliseconds wait_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t free_;
};

// What a service reads from a peer: frames of at most `max_frame` bytes, and the large ones only
// with a slot of `large` (when given).
struct FrameLimits {
  std::size_t max_frame = kFrameLimit;
  LargeFrames* large = nullptr;
};

// A message, and the slot it holds while it is handled (empty for a small one).
struct Received {
  LargeFrames::Permit permit;
  Message message;
};

// Connections a service serves at once, in all and per user: a flood takes neither its memory
// nor its threads, and one user's flood leaves room for the others. The favoured user (the one
// whose registration the service runs for) always has room for its own share.
class ConnectionSlots {
 public:
  ConnectionSlots(std::size_t total, std::size_t per_user) : total_(total), per_user_(per_user) {}
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  // One connection's place; given back when it goes.
  class Slot {
   public:
    Slot(ConnectionSlots* slots, std::uint32_t uid) : slots_(slots), uid_(uid) {}
    Slot(Slot&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)), uid_(other.uid_) {}
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

   private:
    ConnectionSlots* slots_;
    std::uint32_t uid_;
  };

  // A place for a connection of `uid`, or none when a limit is reached. Users other than
  // `favoured` share what is left beside the favoured user's share.
  std::optional<Slot> take(std::uint32_t uid, std::optional<std::uint32_t> favoured = {});

 private:
  std::mutex mutex_;
  std::size_t total_;
  std::size_t per_user_;
  std::size_t used_ = 0;
  std::map<std::uint32_t, std::size_t> by_user_;
};

// The service's side of one accepted peer. The peer is the process that connected, as it was
// checked: every message must come from that process, which must still pass the check when the
// message is read (same executable or one that passes again, not open to another process's
// takeover). Messages from a forked child, a process that copied the socket or an earlier image
// of the process are refused.
// What a peer must show beyond its signature besides being open to no takeover.
struct PeerIntegrity {
  // It runs with the signed application's identity (`process_integrity`).
  bool identity_required = true;
  process_integrity::AnonymousCode anonymous_code =
      process_integrity::AnonymousCode::OnlyWithIdentity;
};

class PeerConnection {
 public:
  explicit PeerConnection(Fd socket, PeerIntegrity integrity = {});

  int socket() const { return socket_.get(); }
  // The peer's effective user id when it connected; kNoCaller when unknown.
  std::uint32_t euid() const { return euid_; }
  // Checks the peer against the requirement now, before any of its messages is read: 0, or the
  // status that refused it.
  code_signature::Status set_peer_requirement(std::string_view requirement);
  // Lets the checked peer send (the ready frame). Refused when the peer sent anything before it
  // was checked: that may have come from code the process no longer runs.
  base::Status<std::string> resume();
  // The peer's next message within `deadlines`; refused when a byte of it came from another
  // process than the checked one, or when that process no longer passes the check.
  base::Result<Message, std::string> read_message(const Deadlines& deadlines);
  // The same within `limits`: a larger frame is refused by its announced size, unread.
  base::Result<Received, std::string> read_message(const Deadlines& deadlines,
                                                   const FrameLimits& limits);
  // The process that passed the check; none before it did.
  const code_signature::CheckedPeer* checked() const { return checked_ ? &*checked_ : nullptr; }
  // Why the peer was refused: by the requirement check, at resume or at a message; empty while
  // it is not.
  const std::string& refusal() const { return refusal_; }

 private:
  // Why the checked process could be taken over or does not carry what `integrity_` asks.
  std::string untouched(const code_signature::CheckedPeer& peer) const;

  Fd socket_;
  PeerIntegrity integrity_;
  std::uint32_t euid_ = kNoCaller;
  std::string refusal_;
  std::optional<code_signature::Requirement> requirement_;
  std::optional<code_signature::CheckedPeer> checked_;
  bool resumed_ = false;
};

}  // namespace quorvine::platform::xpc
