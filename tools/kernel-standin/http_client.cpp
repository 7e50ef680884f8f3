/*
 * Parses http and https URLs and carries out one HTTP/1.1 exchange over a socket that is already
 * connected. http_exchange wraps the socket in a plain or TLS stream according to the scheme,
 * writes the request head, and then reads the status line, headers and body through one buffered
 * Reader. That order matters, because bytes read past the headers stay in the Reader's buffer and
 * begin the body. A single deadline covers the handshake, the writing and the reading. Each socket
 * serves one request, and failures come back as NetError values that tell time-outs from other
 * errors.
 */
#include "http_client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <memory>

#include "base/hex.hpp"
#include "text.hpp"

namespace quorvine::kernel_standin {

namespace {

constexpr std::uint16_t kHttpPort = 80;
constexpr std::uint16_t kHttpsPort = 443;
constexpr std::size_t kMaxHeadSize = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr int kHexBase = 16;

class Stream {
 public:
  virtual ~Stream() = default;
  virtual NetResult<std::size_t> read(char* buffer, std::size_t size, Deadline deadline) = 0;
  virtual std::optional<NetError> write(std::string_view bytes, Deadline deadline) = 0;
};

class PlainStream : public Stream {
 public:
  explicit PlainStream(UniqueFd fd) : fd_(std::move(fd)) {}
  NetResult<std::size_t> read(char* buffer, std::size_t size, Deadline deadline) override {
    return read_some(fd_.get(), buffer, size, deadline);
  }
  std::optional<NetError> write(std::string_view bytes, Deadline deadline) override {
    return write_all(fd_.get(), bytes, deadline);
  }

 private:
  UniqueFd fd_;
};

// The context is created on the first call and then shared by all TLS streams; C++ runs this
// initialisation once even when several threads arrive together.
SSL_CTX* client_context() {
  static SSL_CTX* const context = [] {
    SSL_CTX* created = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(created, SSL_VERIFY_NONE, nullptr);
    return created;
  }();
  return context;
}

// Takes the oldest entry off the calling thread's OpenSSL error queue, so it must run before
// another call clears or changes that queue.
std::string tls_error_text() {
  const unsigned long code = ERR_get_error();
  if (code == 0) {
    return "tls: handshake failure";
  }
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof(buffer));
  return std::string("tls: ") + buffer;
}

// Owns both the descriptor and the SSL object. The destructor body frees the SSL object before the
// fd_ member is destroyed, and copying is forbidden because two owners would free the same object
// twice.
class TlsStream : public Stream {
 public:
  TlsStream(UniqueFd fd, SSL* ssl) : fd_(std::move(fd)), ssl_(ssl) {}
  ~TlsStream() override { SSL_free(ssl_); }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  static NetResult<std::unique_ptr<Stream>> connect(UniqueFd fd, const std::string& server_name,
                                                    Deadline deadline) {
    SSL* ssl = SSL_new(client_context());
    // The stream takes ownership before the handshake starts, so a failed handshake releases both
    // the SSL object and the socket on return.
    auto stream = std::make_unique<TlsStream>(std::move(fd), ssl);
    SSL_set_fd(ssl, stream->fd_.get());
    // The server name extension carries host names only, so an address literal is not sent.
    if (!IpAddress::parse(server_name)) {
      SSL_set_tlsext_host_name(ssl, server_name.c_str());
    }
    while (true) {
      // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
      // would make this result look like a failure.
      ERR_clear_error();
      const int result = SSL_connect(ssl);
      if (result == 1) {
        return std::unique_ptr<Stream>(std::move(stream));
      }
      if (auto error = stream->wait(result, deadline)) {
        return base::fail(std::move(*error));
      }
    }
  }

  NetResult<std::size_t> read(char* buffer, std::size_t size, Deadline deadline) override {
    while (true) {
      ERR_clear_error();
      const int result = SSL_read(ssl_, buffer, static_cast<int>(size));
      if (result > 0) {
        return static_cast<std::size_t>(result);
      }
      const int error = SSL_get_error(ssl_, result);
      // An orderly TLS close, or a system-call result with nothing queued, is returned as 0 bytes,
      // which Reader takes as the end of the data. This has to be tested before wait, which would
      // turn both into errors.
      if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
        return std::size_t{0};
      }
      if (auto failure = wait(result, deadline)) {
        return base::fail(std::move(*failure));
      }
    }
  }

  // Goes on until all bytes are accepted. After a wait the same pointer and length are passed
  // again, as OpenSSL requires when a write is retried.
  std::optional<NetError> write(std::string_view bytes, Deadline deadline) override {
    while (!bytes.empty()) {
      ERR_clear_error();
      const int result = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (result > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(result));
        continue;
      }
      if (auto failure = wait(result, deadline)) {
        return failure;
      }
    }
    return std::nullopt;
  }

 private:
  // Waits for the socket when OpenSSL asks for it; any other state is an error.
  std::optional<NetError> wait(int result, Deadline deadline) {
    const int error = SSL_get_error(ssl_, result);
    short events = 0;
    if (error == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (error == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      return NetError{false, tls_error_text()};
    }
    pollfd entry{fd_.get(), events, 0};
    const int ready = ::poll(&entry, 1, poll_timeout_ms(deadline));
    // Only a result of 0 is a time-out. After any other result the caller repeats its TLS call,
    // which finds out the socket's state itself.
    if (ready == 0) {
      return NetError{true, "tls: i/o timeout"};
    }
    return std::nullopt;
  }

  UniqueFd fd_;
  SSL* ssl_;
};

// Buffered reading on top of a stream.
class Reader {
 public:
  Reader(Stream& stream, Deadline deadline) : stream_(stream), deadline_(deadline) {}

  NetResult<std::string> line() {
    while (true) {
      // One read may bring several lines, so text after the line break stays buffered for the next
      // call or for body. The size limit is tested only when no line break is buffered, and it
      // therefore bounds an unfinished line, not the headers as a whole.
      if (const auto end = buffer_.find("\r\n"); end != std::string::npos) {
        std::string out = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return out;
      }
      if (buffer_.size() > kMaxHeadSize) {
        return base::fail(NetError{false, "header too long"});
      }
      auto more = fill();
      if (!more) {
        return base::fail(more.error());
      }
      if (!*more) {
        return base::fail(NetError{false, "unexpected EOF"});
      }
    }
  }

  // Appends up to `size` bytes (all that remain when `size` is none) to `out`.
  std::optional<NetError> body(std::optional<std::size_t> size, std::size_t limit,
                               std::string& out) {
    // The size is measured against the whole of out, so a caller that gives a size must pass an
    // empty string. Buffered bytes left by line are used first. The end of the stream is an error
    // when a size was promised, and the normal finish when none was.
    while (!size || out.size() < *size) {
      if (buffer_.empty()) {
        auto more = fill();
        if (!more) {
          return more.error();
        }
        if (!*more) {
          return size ? std::optional<NetError>(NetError{false, "unexpected EOF"}) : std::nullopt;
        }
      }
      const std::size_t wanted = size ? *size - out.size() : buffer_.size();
      const std::size_t take = std::min(wanted, buffer_.size());
      out.append(buffer_, 0, take);
      buffer_.erase(0, take);
      if (out.size() > limit) {
        return NetError{false, "response body too large"};
      }
    }
    return std::nullopt;
  }

 private:
  NetResult<bool> fill() {
    char chunk[kReadChunk];
    auto got = stream_.read(chunk, sizeof(chunk), deadline_);
    if (!got) {
      return base::fail(got.error());
    }
    buffer_.append(chunk, *got);
    return *got > 0;
  }

  Stream& stream_;
  Deadline deadline_;
  std::string buffer_;
};

int hex_digit(char c) { return base::hex_digit_value(c); }

std::optional<NetError> read_chunked(Reader& reader, std::size_t limit, std::string& out) {
  while (true) {
    auto size_line = reader.line();
    if (!size_line) {
      return size_line.error();
    }
    // Chunk extensions after ';' are cut off before the hex digits are read: "1a;x=y" leaves "1a",
    // which gives 1 * 16 + 10 = 26 bytes.
    const std::string digits(trim(std::string_view(*size_line).substr(0, size_line->find(';'))));
    std::size_t size = 0;
    for (char c : digits) {
      const int value = hex_digit(c);
      // Testing the size before each further digit stops a long run of digits from growing the
      // number without end.
      if (value < 0 || size > limit) {
        return NetError{false, "malformed chunked encoding"};
      }
      size = size * kHexBase + static_cast<std::size_t>(value);
    }
    // A chunk of size zero ends the body. Trailer lines after it stay unread, which is fine
    // because the connection is not used again.
    if (size == 0) {
      return std::nullopt;
    }
    // A separate string is needed because body counts from the length of its output, which for out
    // would include the earlier chunks.
    std::string chunk;
    if (auto error = reader.body(size, limit, chunk)) {
      return error;
    }
    out += chunk;
    if (out.size() > limit) {
      return NetError{false, "response body too large"};
    }
    // Takes the line break that follows the chunk data, so that the next call to line returns the
    // next size.
    if (auto crlf = reader.line(); !crlf) {
      return crlf.error();
    }
  }
}

}  // namespace

base::Result<HttpUrl, std::string> HttpUrl::parse(std::string_view text) {
  HttpUrl url;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) {
    return base::fail(std::string("scheme not Support"));
  }
  url.scheme = ascii_lower(text.substr(0, scheme_end));
  if (url.scheme != "http" && url.scheme != "https") {
    return base::fail("unsupported protocol scheme \"" + url.scheme + "\"");
  }
  std::string_view rest = text.substr(scheme_end + 3);
  const auto path_start = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_start);
  url.target = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  if (const auto fragment = url.target.find('#'); fragment != std::string::npos) {
    url.target.resize(fragment);
  }
  if (url.target.empty() || url.target.front() != '/') {
    url.target.insert(0, "/");
  }
  // User information before the last '@' is dropped and does not reach the request.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  url.port = url.scheme == "https" ? kHttpsPort : kHttpPort;
  const bool bracketed = !authority.empty() && authority.front() == '[';
  const auto colon = authority.rfind(':');
  // In a bracketed IPv6 address a colon starts a port only right after ']': the last colon of
  // "[::1]" follows another colon, so there is no port, while "[::1]:8443" has one.
  if (colon != std::string_view::npos && (!bracketed || authority[colon - 1] == ']')) {
    const auto split = split_host_port(authority);
    if (!split) {
      return base::fail("invalid port in url " + std::string(text));
    }
    url.host = split->host;
    url.port = split->port;
  } else {
    url.host =
        bracketed ? std::string(authority.substr(1, authority.size() - 2)) : std::string(authority);
  }
  if (url.host.empty()) {
    return base::fail("no host in url " + std::string(text));
  }
  return url;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

NetResult<HttpResponse> http_exchange(UniqueFd stream_fd, const HttpUrl& url,
                                      const HttpRequest& request, Deadline deadline) {
  std::unique_ptr<Stream> stream;
  if (url.scheme == "https") {
    auto tls = TlsStream::connect(std::move(stream_fd), url.host, deadline);
    if (!tls) {
      return base::fail(tls.error());
    }
    stream = std::move(*tls);
  } else {
    stream = std::make_unique<PlainStream>(std::move(stream_fd));
  }
  // The Host header names the port only when it differs from the scheme's default. An IPv6 address
  // is stored without brackets, so they are put back here.
  const bool default_port = url.port == (url.scheme == "https" ? kHttpsPort : kHttpPort);
  std::string head =
      request.method + " " + url.target + " HTTP/1.1\r\nHost: " +
      (default_port ? (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host)
                    : join_host_port(url.host, url.port)) +
      "\r\n";
  for (const auto& [key, value] : request.headers) {
    head += key + ": " + value + "\r\n";
  }
  // Asking the server to close lets a body without a stated length end where the connection ends.
  head += "Connection: close\r\n\r\n";
  if (auto error = stream->write(head, deadline)) {
    return base::fail(std::move(*error));
  }
  Reader reader(*stream, deadline);
  auto status_line = reader.line();
  if (!status_line) {
    return base::fail(status_line.error());
  }
  HttpResponse response;
  const auto parts = split(*status_line, ' ');
  const auto status = parts.size() >= 2 ? parse_integer(parts[1]) : std::nullopt;
  if (!status_line->starts_with("HTTP/") || !status) {
    return base::fail(NetError{false, "malformed HTTP response \"" + *status_line + "\""});
  }
  response.status = static_cast<int>(*status);
  while (true) {
    auto line = reader.line();
    if (!line) {
      return base::fail(line.error());
    }
    if (line->empty()) {
      break;
    }
    const auto colon = line->find(':');
    if (colon != std::string::npos) {
      response.headers.emplace_back(std::string(trim(std::string_view(*line).substr(0, colon))),
                                    std::string(trim(std::string_view(*line).substr(colon + 1))));
    }
  }
  // A HEAD reply may state a length but carries no body, so trying to read one would end in an EOF
  // error.
  if (!request.read_body || request.method == "HEAD") {
    return response;
  }
  std::optional<NetError> error;
  // Chunked encoding is tested first because HTTP gives it precedence over Content-Length. With
  // neither header the body runs until the server closes.
  if (const auto encoding = response.header("Transfer-Encoding");
      encoding && iequals(*encoding, "chunked")) {
    error = read_chunked(reader, request.body_limit, response.body);
  } else if (const auto length = response.header("Content-Length")) {
    const auto size = parse_integer(*length);
    // A stated length above the limit is refused before any of the body is read.
    if (!size || *size < 0 || static_cast<std::size_t>(*size) > request.body_limit) {
      return base::fail(NetError{false, "response body too large"});
    }
    error = reader.body(static_cast<std::size_t>(*size), request.body_limit, response.body);
  } else {
    error = reader.body(std::nullopt, request.body_limit, response.body);
  }
  if (error) {
    return base::fail(std::move(*error));
  }
  return response;
}

}  // namespace quorvine::kernel_standin
