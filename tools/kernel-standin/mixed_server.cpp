/*
 * Serves HTTP and SOCKS5 proxy clients from one loopback listener, each on its own detached
 * thread. The first byte picks the parser, and either parser reduces the client's handshake to a
 * Request. The session turns that into metadata, a routing decision, an outbound plan and a
 * dialled stream, then hands both sockets to the relay. A single deadline covers the reading of
 * the request, while the relay itself runs without one. The connection is registered with the
 * tracker just before the relay starts and removed just after it ends.
 */
#include "mixed_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/uuid.hpp"
#include "log.hpp"
#include "text.hpp"

namespace quorvine::kernel_standin {

namespace {

constexpr int kListenBacklog = 4096;
// Bounds the reading of a whole request, and starts afresh for the success reply and for the 502.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr auto kDialTimeout = std::chrono::seconds(10);
constexpr auto kDropHold = std::chrono::seconds(30);
// read_http_head tests this between reads, so a head may run over it by up to one read chunk.
constexpr std::size_t kMaxRequestHead = 64 * 1024;
constexpr std::size_t kRelayBuffer = 32 * 1024;
constexpr std::uint8_t kSocksVersion = 5;
constexpr std::uint8_t kSocks4Version = 4;
constexpr std::uint8_t kSocksConnect = 1;
constexpr std::uint8_t kAddressIpv4 = 1;
constexpr std::uint8_t kAddressDomain = 3;
constexpr std::uint8_t kAddressIpv6 = 4;
constexpr std::uint8_t kNoAcceptableMethod = 0xff;
constexpr std::uint8_t kCommandNotSupported = 7;
constexpr std::size_t kIpv4Size = 4;
constexpr std::size_t kIpv6Size = 16;
constexpr std::uint16_t kHttpPort = 80;
constexpr int kBitsPerByte = 8;

constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kBadGateway =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// How the client asked for its destination.
struct Request {
  Endpoint target;
  // Also steers serve(): HTTPS and Socks5 get a success reply before the dial, while HTTP gets
  // none because the upstream's response is the reply.
  std::string inbound_type;  // HTTP, HTTPS, Socks5
  // For CONNECT, whatever the client sent right behind the head; for plain HTTP, the rewritten
  // head plus body bytes already read; empty for SOCKS5.
  std::string first_upload;  // bytes to send upstream before relaying
  bool plain_http = false;   // answer dial failures with 502
};

// Walks the exchange in wire order: greeting, method choice, request head, address, port. It reads
// exact counts, so bytes a client sends early stay in the socket for the relay. The success reply
// is left to serve(), and nullopt means the caller simply drops the client.
std::optional<Request> read_socks5(int fd, Deadline deadline) {
  std::array<std::uint8_t, 2> greeting{};
  if (read_exact(fd, reinterpret_cast<char*>(greeting.data()), greeting.size(), deadline)) {
    return std::nullopt;
  }
  // The second greeting byte counts the method bytes that follow; a count of 0 reads nothing and
  // ends in the refusal below.
  std::string methods(greeting[1], '\0');
  if (read_exact(fd, methods.data(), methods.size(), deadline)) {
    return std::nullopt;
  }
  // Method 0, no authentication, must be among those offered: the greeting 05 02 00 02 passes,
  // while 05 01 02 is answered with 05 ff.
  if (methods.find('\0') == std::string::npos) {
    const std::string refuse = {static_cast<char>(kSocksVersion),
                                static_cast<char>(kNoAcceptableMethod)};
    write_all(fd, refuse, deadline);
    return std::nullopt;
  }
  const std::string accept = {static_cast<char>(kSocksVersion), 0};
  std::array<std::uint8_t, 4> head{};
  if (write_all(fd, accept, deadline) ||
      read_exact(fd, reinterpret_cast<char*>(head.data()), head.size(), deadline)) {
    return std::nullopt;
  }
  Request request;
  request.inbound_type = "Socks5";
  // The head holds version, command, a reserved byte and the address type, which decides how many
  // address bytes follow.
  if (head[3] == kAddressIpv4 || head[3] == kAddressIpv6) {
    IpAddress address;
    address.v6 = head[3] == kAddressIpv6;
    const std::size_t size = address.v6 ? kIpv6Size : kIpv4Size;
    if (read_exact(fd, reinterpret_cast<char*>(address.bytes.data()), size, deadline)) {
      return std::nullopt;
    }
    request.target.host = address.to_string();
  } else if (head[3] == kAddressDomain) {
    char length = 0;
    if (read_exact(fd, &length, 1, deadline)) {
      return std::nullopt;
    }
    // The cast keeps lengths above 127 positive where char is signed; without it a length of 200
    // would read as -56 and become a huge size.
    request.target.host.resize(static_cast<unsigned char>(length));
    if (read_exact(fd, request.target.host.data(), request.target.host.size(), deadline)) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  std::array<std::uint8_t, 2> port{};
  if (read_exact(fd, reinterpret_cast<char*>(port.data()), port.size(), deadline)) {
    return std::nullopt;
  }
  // The port arrives high byte first: 0x01 0xbb gives (1 << 8) | 187 = 443.
  request.target.port = static_cast<std::uint16_t>((port[0] << kBitsPerByte) | port[1]);
  // Tested only after address and port are consumed, since closing a socket with unread input can
  // reset the connection and lose the refusal.
  if (head[1] != kSocksConnect) {
    const std::string refuse = {static_cast<char>(kSocksVersion),
                                static_cast<char>(kCommandNotSupported),
                                0,
                                1,
                                0,
                                0,
                                0,
                                0,
                                0,
                                0};
    write_all(fd, refuse, deadline);
    return std::nullopt;
  }
  return request;
}

// Parses the request head; CONNECT tunnels, absolute-form requests are rewritten to origin form.
std::optional<Request> read_http(int fd, Deadline deadline) {
  std::string leftover;
  // Bytes that arrived behind the blank line are no longer in the socket, so they come back in
  // `leftover` and must be carried into first_upload.
  auto head = read_http_head(fd, leftover, kMaxRequestHead, deadline);
  if (!head) {
    return std::nullopt;
  }
  const auto line_end = head->find("\r\n");
  const auto parts = split(std::string_view(*head).substr(0, line_end), ' ');
  if (parts.size() != 3) {
    write_all(fd, kBadRequest, deadline);
    return std::nullopt;
  }
  // Upper case serves the comparison only; the rewritten request line keeps the method as it was
  // sent.
  const std::string method = ascii_upper(parts[0]);
  Request request;
  if (method == "CONNECT") {
    const auto target = split_host_port(parts[1]);
    if (!target) {
      write_all(fd, kBadRequest, deadline);
      return std::nullopt;
    }
    request.target = Endpoint{target->host, target->port};
    request.inbound_type = "HTTPS";
    request.first_upload = std::move(leftover);
    return request;
  }
  std::string_view url = parts[1];
  constexpr std::string_view kScheme = "http://";
  if (url.size() <= kScheme.size() || !iequals(url.substr(0, kScheme.size()), kScheme)) {
    write_all(fd, kBadRequest, deadline);
    return std::nullopt;
  }
  url.remove_prefix(kScheme.size());
  // host:81/x?y=1 splits into authority host:81 and path /x?y=1, while a bare host gets the path
  // "/".
  const auto path_start = url.find('/');
  const std::string_view authority = url.substr(0, path_start);
  const std::string path =
      path_start == std::string_view::npos ? "/" : std::string(url.substr(path_start));
  // A colon means a port unless the text ends in ']', which marks an IPv6 literal without one:
  // [::1]:81 is split, [::1] gets port 80.
  if (authority.find(':') != std::string_view::npos && authority.back() != ']') {
    const auto target = split_host_port(authority);
    if (!target) {
      write_all(fd, kBadRequest, deadline);
      return std::nullopt;
    }
    request.target = Endpoint{target->host, target->port};
  } else {
    // Brackets come off so the host is stored bare: [::1] has 5 characters, and the 3 from index 1
    // are kept.
    const bool bracketed = !authority.empty() && authority.front() == '[';
    request.target = Endpoint{
        std::string(bracketed ? authority.substr(1, authority.size() - 2) : authority), kHttpPort};
  }
  std::string rewritten = std::string(parts[0]) + " " + path + " " + std::string(parts[2]) + "\r\n";
  std::string_view headers = std::string_view(*head).substr(line_end + 2);
  // The view ends with the blank line's CRLF, so each find succeeds and end + 2 never passes the
  // end. The blank line itself comes out as an empty header and is skipped.
  while (!headers.empty()) {
    const auto end = headers.find("\r\n");
    const std::string_view header = headers.substr(0, end);
    headers.remove_prefix(end + 2);
    const std::string name = ascii_lower(trim(header.substr(0, header.find(':'))));
    // These headers concern the client's hop to the proxy, so they are not passed on; one
    // Connection header is added after the loop instead.
    if (header.empty() || name == "proxy-connection" || name == "proxy-authorization" ||
        name == "connection" || name == "keep-alive") {
      continue;
    }
    rewritten += std::string(header) + "\r\n";
  }
  // The relay does not parse later requests and the stream is tied to this one target, so the
  // upstream is asked to close after a single response.
  rewritten += "Connection: close\r\n\r\n";
  request.inbound_type = "HTTP";
  request.first_upload = rewritten + leftover;
  request.plain_http = true;
  return request;
}

// Shows the two ends of a chain: {"A", "B", "C"} gives "C[A]", while a single entry gives just its
// name.
std::string chain_text(const std::vector<std::string>& chain) {
  if (chain.empty()) {
    return "";
  }
  if (chain.size() == 1) {
    return chain.front();
  }
  return chain.back() + "[" + chain.front() + "]";
}

// Copies bytes both ways until both sides have finished or the connection is closed.
void relay(int client, int remote, std::string pending_up, TrackedConnection& connection,
           ConnectionTracker& tracker) {
  // Each buffer is refilled only once it is empty, so a slow receiver holds back its sender and a
  // buffer grows by at most one read. Only the initial upload can be larger.
  std::string up = std::move(pending_up);  // client -> remote
  std::string down;                        // remote -> client
  // "done" means that side has sent its end of stream; "shut" means this end has been passed on to
  // the other side.
  bool client_done = false;
  bool remote_done = false;
  bool up_shut = false;
  bool down_shut = false;
  bool client_hup = false;
  bool remote_hup = false;
  std::array<char, kRelayBuffer> buffer{};
  while (true) {
    // The half-close waits until the buffer has drained, or the last bytes could not be sent. The
    // other direction stays open, so a client may finish sending and still receive its answer.
    if (client_done && up.empty() && !up_shut) {
      ::shutdown(remote, SHUT_WR);
      up_shut = true;
    }
    if (remote_done && down.empty() && !down_shut) {
      ::shutdown(client, SHUT_WR);
      down_shut = true;
    }
    if (up_shut && down_shut) {
      return;
    }
    // A hung-up socket cannot take more bytes; one that reports hang-up while nobody reads it
    // would wake poll forever, so it is left out until it is read again.
    if ((client_hup && !down.empty()) || (remote_hup && !up.empty())) {
      return;
    }
    std::array<pollfd, 2> fds{pollfd{client, 0, 0}, pollfd{remote, 0, 0}};
    if (!client_done && up.empty()) {
      fds[0].events |= POLLIN;
    }
    if (!down.empty()) {
      fds[0].events |= POLLOUT;
    }
    if (!remote_done && down.empty()) {
      fds[1].events |= POLLIN;
    }
    if (!up.empty()) {
      fds[1].events |= POLLOUT;
    }
    // poll skips an entry with a negative descriptor and leaves its revents at 0, so the code
    // below needs no special case for it.
    for (auto [entry, hup] : {std::pair{&fds[0], client_hup}, std::pair{&fds[1], remote_hup}}) {
      if (entry->events == 0 || (hup && (entry->events & POLLIN) == 0)) {
        entry->fd = -1;
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    // Hang-up stays set once seen, because the socket may be left out of later polls and so not
    // report it again.
    client_hup = client_hup || (fds[0].revents & (POLLHUP | POLLERR)) != 0;
    remote_hup = remote_hup || (fds[1].revents & (POLLHUP | POLLERR)) != 0;
    // Tested before bytes move, so a connection closed elsewhere passes on no more data. The poll
    // has no time limit, so this is reached only after a socket event.
    if (connection.closed()) {
      return;
    }
    // Download is counted as it arrives from the remote, upload as it reaches the remote (as the
    // kernel counts), so a count is in place before the client can see the bytes' effect.
    auto pump_in = [&](const pollfd& entry, std::string& into, bool& done, bool from_remote) {
      // poll reports hang-up and errors unasked, hence the events test: without it a read could
      // add to a buffer that has not drained. Reading on hang-up collects the bytes still queued,
      // then the end of stream or the error.
      if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) == 0 || (entry.events & POLLIN) == 0) {
        return true;
      }
      const ssize_t got = ::recv(entry.fd, buffer.data(), buffer.size(), 0);
      if (got > 0) {
        into.append(buffer.data(), static_cast<std::size_t>(got));
        if (from_remote) {
          connection.add_download(static_cast<std::uint64_t>(got));
          tracker.count_download(static_cast<std::uint64_t>(got));
        }
        return true;
      }
      if (got == 0) {
        done = true;
        return true;
      }
      // False ends the relay; a read that merely found nothing or was interrupted is tried again
      // after the next poll.
      return errno == EAGAIN || errno == EINTR;
    };
    auto pump_out = [&](const pollfd& entry, std::string& from, bool to_remote) {
      if ((entry.revents & (POLLOUT | POLLERR | POLLHUP)) == 0 || (entry.events & POLLOUT) == 0) {
        return true;
      }
      // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which by default ends
      // the whole process.
      const ssize_t sent = ::send(entry.fd, from.data(), from.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        return errno == EAGAIN || errno == EINTR;
      }
      // send may take only part of the buffer; the rest moves to the front and waits for the next
      // POLLOUT.
      from.erase(0, static_cast<std::size_t>(sent));
      if (to_remote) {
        connection.add_upload(static_cast<std::uint64_t>(sent));
        tracker.count_upload(static_cast<std::uint64_t>(sent));
      }
      return true;
    };
    // Events were chosen before the poll, so bytes read into an empty buffer in this pass are sent
    // only after the next one.
    if (!pump_in(fds[0], up, client_done, false) || !pump_in(fds[1], down, remote_done, true) ||
        !pump_out(fds[1], up, true) || !pump_out(fds[0], down, false)) {
      return;  // a reset or a write to a closed peer ends both directions
    }
  }
}

// Holds a dropped connection open without answering, as REJECT-DROP does.
void hold_silently(int client) {
  // The end time is fixed once, so a client that keeps sending cannot prolong the hold.
  const Deadline until = SteadyClock::now() + kDropHold;
  std::array<char, kRelayBuffer> sink{};
  while (true) {
    pollfd entry{client, POLLIN, 0};
    if (::poll(&entry, 1, poll_timeout_ms(until)) <= 0) {
      return;
    }
    // Input is read and thrown away: left unread it would make each poll return at once, and the
    // read also shows when the client has gone.
    if (::recv(client, sink.data(), sink.size(), 0) <= 0) {
      return;
    }
  }
}

// Takes one client through parsing, routing, dialling and relaying, with one request per
// connection. Returning early at any step is how a client is dropped, since its socket goes with
// the session.
class ProxySession {
 public:
  ProxySession(ProxyContext& context, UniqueFd client, std::uint16_t inbound_port)
      : context_(context), client_(std::move(client)), inbound_port_(inbound_port) {}

  void run() {
    const Deadline handshake = SteadyClock::now() + kHandshakeTimeout;
    char first = 0;
    pollfd entry{client_.get(), POLLIN, 0};
    // MSG_PEEK leaves the byte in the socket, so the chosen parser still reads its message from
    // the start. A result other than 1 includes a client that closed without sending.
    if (::poll(&entry, 1, poll_timeout_ms(handshake)) <= 0 ||
        ::recv(client_.get(), &first, 1, MSG_PEEK) != 1) {
      return;
    }
    std::optional<Request> request;
    if (static_cast<std::uint8_t>(first) == kSocksVersion) {
      request = read_socks5(client_.get(), handshake);
    } else if (static_cast<std::uint8_t>(first) != kSocks4Version) {  // SOCKS4 is not served
      request = read_http(client_.get(), handshake);
    }
    if (request) {
      serve(*request);
    }
  }

 private:
  // Sets either destination_ip or host, never both: a literal address goes to the first, a name to
  // the second. serve() uses the empty destination_ip to see that an address may still be filled
  // in.
  Metadata metadata_for(const Request& request) const {
    Metadata metadata;
    metadata.inbound_type = request.inbound_type;
    metadata.destination_port = request.target.port;
    metadata.inbound_port = inbound_port_;
    if (const auto address = IpAddress::parse(request.target.host)) {
      metadata.destination_ip = address;
    } else {
      metadata.host = request.target.host;
    }
    if (const auto peer = peer_address(client_.get())) {
      metadata.source_ip = peer->ip;
      metadata.source_port = peer->port;
    }
    return metadata;
  }

  void serve(const Request& request) {
    // Holding the shared pointer keeps this engine alive until the relay ends, even if the context
    // hands out another one meanwhile.
    const std::shared_ptr<Engine> engine = context_.engine();
    const Mode mode = context_.mode();
    Metadata metadata = metadata_for(request);
    const Engine::Decision decision = engine->decide(metadata, mode);
    const std::string source = join_host_port(metadata.source_ip.to_string(), metadata.source_port);
    const std::string remote = join_host_port(request.target.host, request.target.port);
    const Deadline greet_deadline = SteadyClock::now() + kHandshakeTimeout;
    // Like the kernel, the handshake succeeds before the outbound is dialled.
    if (request.inbound_type == "HTTPS") {
      if (write_all(client_.get(), kEstablished, greet_deadline)) {
        return;
      }
    } else if (request.inbound_type == "Socks5") {
      // Reports an IPv4 bound address of all zeros and port 0, as no outbound connection exists
      // yet whose address could be given.
      const std::string success = {static_cast<char>(kSocksVersion), 0, 0, 1, 0, 0, 0, 0, 0, 0};
      if (write_all(client_.get(), success, greet_deadline)) {
        return;
      }
    }
    auto plan = engine->outbounds().plan(*decision.outbound, &metadata);
    // A failed plan is turned into a failed dial, so one branch below handles both. A valid stream
    // therefore implies a valid plan, which the later uses of `plan` rely on.
    DialResult stream =
        plan ? engine->outbounds().dial(*plan, request.target, SteadyClock::now() + kDialTimeout)
             : DialResult(base::fail(plan.error()));
    // An empty rule type means no rule chose the outbound; only Mode::Rule says so in the log.
    // Otherwise type T with payload p gives "match T(p)", or "match T" without a payload.
    const std::string match =
        decision.rule_type.empty()
            ? (mode == Mode::Rule ? "doesn't match any rule" : "")
            : "match " + decision.rule_type +
                  (decision.rule_payload.empty() ? "" : "(" + decision.rule_payload + ")");
    if (!stream) {
      handle_failure(request, stream.error(), decision, source, remote);
      return;
    }
    logger().info("[TCP] " + source + " --> " + remote + (match.empty() ? "" : " " + match) +
                  " using " + chain_text(plan->chain));
    // With a single direct hop the socket's peer is the destination itself, so its address can be
    // recorded for a host name. Through any other outbound the peer could be an intermediate
    // server.
    if (!metadata.destination_ip && plan->hops.size() == 1 &&
        plan->hops.front()->kind() == OutboundKind::Direct) {
      if (const auto peer = peer_address(stream->get())) {
        metadata.destination_ip = peer->ip;
      }
    }
    ConnectionInfo info;
    info.id = base::uuid_v4();
    info.dns_mode =
        !metadata.host.empty() && engine->resolver().from_hosts(metadata.host) ? "hosts" : "normal";
    info.metadata = metadata;
    info.chains = plan->chain;
    info.rule = decision.rule_type;
    info.rule_payload = decision.rule_payload;
    info.start = base::now_utc();
    auto connection = std::make_shared<TrackedConnection>(std::move(info));
    ConnectionTracker& tracker = context_.tracker();
    // Attached before it is added, so a connection found through the tracker already has its
    // sockets.
    connection->attach(client_.get(), stream->get());
    tracker.add(connection);
    relay(client_.get(), stream->get(), request.first_upload, *connection, tracker);
    tracker.remove(connection->info().id);
    // Detached while both descriptors are still open; they are closed after this, and their
    // numbers may then be reused for unrelated sockets.
    connection->detach();
  }

  void handle_failure(const Request& request, const DialError& error,
                      const Engine::Decision& decision, const std::string& source,
                      const std::string& remote) {
    if (error.kind == DialError::Kind::Dropped) {
      hold_silently(client_.get());
      return;
    }
    // A rejected dial is not logged as an error, though a plain HTTP client still gets the 502
    // below.
    if (error.kind != DialError::Kind::Rejected) {
      const std::string via = decision.rule_type.empty()
                                  ? decision.outbound->name()
                                  : decision.outbound->name() + " (match " + decision.rule_type +
                                        "/" + decision.rule_payload + ")";
      logger().error("[TCP] dial " + via + " " + source + " --> " + remote +
                     " error: " + error.message);
    }
    // CONNECT and SOCKS5 clients already hold a success reply, so closing is the only signal left
    // for them.
    if (request.plain_http) {
      write_all(client_.get(), kBadGateway, SteadyClock::now() + kHandshakeTimeout);
    }
  }

  ProxyContext& context_;
  UniqueFd client_;
  std::uint16_t inbound_port_;
};

}  // namespace

// The acceptor has to be joined here, because destroying a joinable std::thread terminates the
// process.
MixedServer::~MixedServer() {
  stop();
}

// A running listener is stopped first, so a second call moves the server to the new port. Members
// are set only once socket and pipe both exist; a failure leaves the server stopped with port 0.
NetResult<std::uint16_t> MixedServer::start(std::uint16_t port) {
  stop();
  auto listener = listen_tcp(*IpAddress::parse("127.0.0.1"), port, kListenBacklog);
  if (!listener) {
    return base::fail(listener.error());
  }
  int pipe_fds[2];
  // The pipe gives stop() a way to wake the acceptor, which polls without a time limit.
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::fail(NetError{false, "pipe: failed"});
  }
  wake_read_.reset(pipe_fds[0]);
  wake_write_.reset(pipe_fds[1]);
  listener_ = std::move(*listener);
  // Asked from the socket because port 0 lets the system choose. It is stored before the thread
  // starts, as accept_loop reads it once on entry.
  port_ = local_address(listener_.get())->port;
  acceptor_ =
      std::thread([this, fd = listener_.get(), wake = wake_read_.get()] { accept_loop(fd, wake); });
  return port_.load();
}

void MixedServer::stop() {
  // Not joinable means never started or already stopped, so repeated calls do nothing.
  if (!acceptor_.joinable()) {
    return;
  }
  const char wake = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(wake_write_.get(), &wake, 1);
  // The join comes before the resets: the thread still polls these descriptors, and closing them
  // early could let their numbers be reused under it.
  acceptor_.join();
  listener_.reset();
  wake_read_.reset();
  wake_write_.reset();
  port_ = 0;
}

void MixedServer::accept_loop(int listen_fd, int wake_fd) {
  const std::uint16_t inbound_port = port_;
  while (true) {
    std::array<pollfd, 2> fds{pollfd{listen_fd, POLLIN, 0}, pollfd{wake_fd, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    // Checked before the listener, so a stop wins over clients still waiting to be accepted.
    if (fds[1].revents != 0) {
      return;
    }
    const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // The listener is non-blocking, so a client that left between poll and accept4 gives an error
    // here instead of blocking the loop.
    if (client < 0) {
      continue;
    }
    // One thread per connection; the session owns the socket and closes it when done.
    std::thread([&context = context_, client, inbound_port] {
      ProxySession(context, UniqueFd(client), inbound_port).run();
    }).detach();
  }
}

}  // namespace quorvine::kernel_standin
