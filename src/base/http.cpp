/*
 * Runs blocking HTTP requests over libcurl and follows redirects itself, one transfer per hop.
 * Client::send leases an easy handle from a pool that copies of a Client share, resets and
 * configures it, and performs the transfer, while the callbacks record in a Hop what arrived and
 * why they stopped it. Afterwards send looks at the Hop in a fixed order: a stored exception, then
 * the stop reason, then curl's own code. A hop to be followed changes the URL, method, body and
 * headers for the next pass; otherwise the Hop's contents become the Response. One deadline covers
 * the whole chain of hops.
 */
#include "base/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <utility>

#include "base/crypto_runtime.hpp"
#include "base/sync.hpp"
#include "base/url.hpp"

namespace quorvine::base::http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr long kMinimumCurlTimeoutMs = 1;  // curl reads 0 as "no limit"
// Handed to curl as its protocol list; redirect targets are held to the same two schemes
// separately in decide_redirect.
constexpr std::string_view kAllowedProtocols = "http,https";

// The crypto runtime is set up before curl's global state, inside the same initializer, so the
// order holds whichever thread arrives first; the others wait until it is done.
void ensure_global_init() {
  // curl_global_init is not thread-safe in every build; a function-local static runs it once.
  static const CURLcode init = [] {
    init_crypto_runtime();
    return curl_global_init(CURL_GLOBAL_DEFAULT);
  }();
  // With NDEBUG the assert disappears, and the cast below keeps `init` from being reported as
  // unused.
  assert(init == CURLE_OK);
  (void)init;
}

// Independent of the locale, and bytes outside A-Z pass through unchanged, including negative char
// values that std::tolower must not be given.
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The sizes are compared first because this form of std::equal reads as many characters from `b`
// as `a` has.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// Line ends are stripped at the back only, blanks and tabs on both sides. The result is a view
// into the caller's text and lives no longer than it.
std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// The characters HTTP allows in a token. Blank and colon are not among them, so a name cannot end
// early and run into its value.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The empty check is needed because all_of is true for an empty range.
bool valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), is_token_char);
}

// A value with a line break would let a caller's text start a new header or request.
bool valid_header_value(std::string_view value) {
  // The length is given as 3 so that the NUL counts as a character to look for; built from the
  // bare literal, the view would end before it. A NUL in a value would cut the line short, since
  // curl takes it as a C string.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& header) { return equals_ignore_case(header.name, name); });
}

// Removes every header that matches one of the names, repeated ones included, whatever their case.
void remove_headers(Headers& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const Header& header) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view name) {
      return equals_ignore_case(header.name, name);
    });
  });
}

// Other 3xx statuses, such as 300 and 304, are handed to the caller as ordinary answers.
bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Statuses whose Content-Length does not describe a body that follows.
bool status_has_body(int status) {
  return status >= 200 && status != 204 && status != 304;
}

// The whole value must be decimal digits that fit 64 bits: "12" gives 12, while "12, 12", "+12" or
// an overflowing number counts as not declared. The limit is then enforced by on_body's running
// count alone.
std::optional<std::uint64_t> parse_content_length(const Headers& headers) {
  const auto value = header_value(headers, "Content-Length");
  if (!value) {
    return std::nullopt;
  }
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (error != std::errc() || end != value->data() + value->size()) {
    return std::nullopt;
  }
  return length;
}

// For "HTTP/1.1 200 OK" the text after the first blank is "200 OK", and from_chars stops at the
// next blank with 200. A line without a reason phrase parses as well.
std::optional<int> parse_status_line(std::string_view line) {
  // "HTTP/1.1 200 OK"; curl has already refused anything that is not HTTP.
  const auto space = line.find(' ');
  if (space == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view rest = line.substr(space + 1);
  int status = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), status);
  if (error != std::errc() || end == rest.data()) {
    return std::nullopt;
  }
  return status;
}

// Equal text here means the same origin: it decides whether credentials survive a redirect and
// which idle handle is preferred.
std::string origin_of(const url::Url& parsed) {
  return parsed.scheme + "://" + parsed.host_with_port();
}

// CURLE_OK as `curl_code` marks a failure found outside a transfer; curl's text for it is left
// out, so "No error" does not end up in the message.
Error make_error(ErrorKind kind, int curl_code, std::string detail, bool response_received) {
  Error error;
  error.kind = kind;
  error.curl_code = curl_code;
  if (curl_code != CURLE_OK) {
    error.curl_text = curl_easy_strerror(static_cast<CURLcode>(curl_code));
  }
  error.detail = std::move(detail);
  error.response_received = response_received;
  return error;
}

// `reached_peer`: a connection was made or reused, so a refusal came from the answer, not from
// the request (curl reports an answer without a status line as an unsupported protocol).
ErrorKind classify(CURLcode code, std::string_view detail, bool head_complete, bool reached_peer) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_FAILED_INIT:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
      return reached_peer ? ErrorKind::Other : ErrorKind::Build;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::Dns;
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      return ErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return ErrorKind::Certificate;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED: {
      // OpenSSL reports some certificate refusals (a rejected alert) as a plain handshake error.
      std::string lower(detail);
      // Lower-cased first, so that "Certificate" and "certificate" in the detail are both found.
      std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
      return lower.find("certificate") != std::string::npos ? ErrorKind::Certificate
                                                            : ErrorKind::Tls;
    }
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      // The same failure means two things: before the head was complete there is no answer to
      // speak of, afterwards a known status lost its body.
      return head_complete ? ErrorKind::BodyRead : ErrorKind::Interrupted;
    case CURLE_WEIRD_SERVER_REPLY:
      return head_complete ? ErrorKind::BodyRead : ErrorKind::Other;
    default:
      return ErrorKind::Other;
  }
}

// Owns a curl_slist, used for request headers and for connect-to entries. curl keeps the pointer
// instead of copying the list, so an object of this class must outlive the transfer. Copying is
// off because two owners would free the same list twice.
class CurlHeaderList {
 public:
  CurlHeaderList() = default;
  ~CurlHeaderList() { curl_slist_free_all(list_); }
  CurlHeaderList(const CurlHeaderList&) = delete;
  CurlHeaderList& operator=(const CurlHeaderList&) = delete;

  bool append(const std::string& line) {
    // curl_slist_append copies the string, so `line` may be a temporary. On failure it returns
    // null and leaves the old list intact, so `list_` is replaced only on success and the
    // destructor still frees what was there.
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (next == nullptr) {
      return false;
    }
    list_ = next;
    return true;
  }
  // Null as long as nothing was appended; configure uses that to leave out the connect-to option.
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// What one hop of a request has seen so far; the callbacks write into it.
struct Hop {
  // Borrowed from send, which keeps the request, the options and the parsed URL alive and
  // unchanged until the transfer is over.
  const Request* request = nullptr;
  const RedirectPolicy* redirects = nullptr;
  const url::Url* parsed_url = nullptr;  // null when our parser refused the URL curl accepted
  Method method = Method::Get;
  // Redirects followed before this hop: 0 for the first.
  int redirects_followed = 0;

  // 0 also stands for a status line that could not be parsed; such a head is not treated as
  // finished.
  int status = 0;
  bool status_seen = false;
  bool head_complete = false;
  Headers headers;

  // At most one of `follow` and `redirect_refused` is set. Neither is set for an answer that is no
  // redirect or has no Location.
  bool follow = false;
  std::string follow_target;
  std::optional<url::Url> follow_url;
  bool redirect_refused = false;
  std::string refused_target;

  std::string body;
  std::uint64_t body_bytes = 0;

  // Why a callback stopped the transfer. curl's code for it says merely that a callback failed or
  // aborted, so send consults this before the code.
  enum class Stop { None, TooLarge, Sink, Head, Cancelled, NotAdmitted };
  Stop stop = Stop::None;
  // send rethrows this before it looks at `stop`, because on_connection sets both when the
  // admitting function throws.
  std::exception_ptr exception;
  // Set by configure together with on_connection, which dereferences it without a check; the two
  // belong together.
  const std::function<bool(const ConnectionEnds&)>* admit = nullptr;
};

// Decides at the end of a response head whether this hop is a redirect to follow.
void decide_redirect(Hop& hop) {
  if (!is_redirect_status(hop.status)) {
    return;
  }
  const auto location = header_value(hop.headers, "Location");
  if (!location) {
    return;
  }
  std::optional<url::Url> target;
  // A Location may be relative and needs this URL as its base. When our parser refused the current
  // URL, every redirect from it is refused, absolute ones too.
  if (hop.parsed_url != nullptr) {
    auto resolved = url::parse(*location, *hop.parsed_url);
    if (resolved.ok()) {
      target = std::move(resolved).value();
    }
  }
  if (!target) {
    hop.redirect_refused = true;
    hop.refused_target = std::string(*location);
    return;
  }
  // A fragment is not sent to a server; dropping it here also keeps it out of what `allow` is
  // asked and of the final URL.
  target->fragment.reset();
  std::string href = target->href();
  const bool web_scheme = target->scheme == "http" || target->scheme == "https";
  // With max_redirects 5, the hops numbered 0 to 4 may be followed and hop 5 may not. Going over
  // is no error: the redirect answer itself is returned, marked as refused.
  const bool within_limit = hop.redirects_followed < hop.redirects->max_redirects;
  // `allow` runs last, so it is asked only about web URLs within the limit; an empty `allow`
  // accepts them all. `href` is moved only after that call has read it.
  if (web_scheme && within_limit && (!hop.redirects->allow || hop.redirects->allow(href))) {
    hop.follow = true;
    hop.follow_target = std::move(href);
    hop.follow_url = std::move(target);
  } else {
    hop.redirect_refused = true;
    hop.refused_target = std::move(href);
  }
}

// Returns false to abort the transfer.
bool finish_head(Hop& hop) {
  // Set before anything can stop the transfer, so a later failure is classed as one of the body.
  // The redirect is decided before `on_head` is called, so the caller does not see the head of a
  // redirect that is followed.
  hop.head_complete = true;
  decide_redirect(hop);
  if (hop.follow) {
    return true;
  }
  // An answer to HEAD declares the length GET would have had, so it is not held against the limit.
  // For the others, a limit of 1000 lets a declared 1000 pass and stops 1001 before any of the
  // body is taken.
  if (hop.method != Method::Head && status_has_body(hop.status)) {
    const auto declared = parse_content_length(hop.headers);
    if (declared && *declared > hop.request->max_body_bytes) {
      hop.stop = Hop::Stop::TooLarge;
      return false;
    }
    // Room for a declared body made once, instead of copying a body of megabytes each time it
    // grows. Only its address space: pages are taken as the bytes arrive.
    if (declared && !hop.request->sink) {
      // By now `declared` is no larger than max_body_bytes. With a sink the bytes are not
      // collected, so no room is made.
      hop.body.reserve(static_cast<std::size_t>(*declared));
    }
  }
  // A false return ends the transfer but not in failure: send turns this stop into a normal
  // response with `body_skipped` set.
  if (hop.request->on_head && !hop.request->on_head(ResponseHead{hop.status, hop.headers})) {
    hop.stop = Hop::Stop::Head;
    return false;
  }
  return true;
}

// The caller has cut the line end and passes no empty line, so looking at the first character is
// valid.
void take_header_line(Hop& hop, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // A new response head: an interim 1xx answer is replaced by the one that follows it.
    hop.status = parse_status_line(line).value_or(0);
    hop.status_seen = true;
    hop.head_complete = false;
    hop.headers.clear();
    return;
  }
  // "X: a" followed by " b" becomes "a b". With no header yet there is nothing to continue, and
  // the line is parsed like any other.
  if ((line.front() == ' ' || line.front() == '\t') && !hop.headers.empty()) {
    // An obsolete folded line continues the previous value.
    std::string& value = hop.headers.back().value;
    value += ' ';
    value += trim_ows(line);
    return;
  }
  const auto colon = line.find(':');
  // A line without a colon is dropped, and the answer is still accepted.
  if (colon == std::string_view::npos) {
    return;
  }
  // Split at the first colon, so the colons of a URL in Location stay in the value.
  hop.headers.push_back(Header{std::string(trim_ows(line.substr(0, colon))),
                               std::string(trim_ows(line.substr(colon + 1)))});
}

// curl calls this once for each header line, with data that is not NUL-terminated. Any return
// other than `length` makes curl abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const size_t length = size * count;
  try {
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    if (!line.empty()) {
      take_header_line(hop, line);
      return length;
    }
    // The empty line ends a head. An interim 1xx head ends with one too and is passed over.
    // `head_complete` keeps a further empty line, such as one after trailers, from running
    // finish_head again.
    if (hop.status_seen && hop.status >= 200 && !hop.head_complete) {
      return finish_head(hop) ? length : 0;
    }
    return length;
  } catch (...) {
    // An exception must not unwind through libcurl; it is rethrown once the transfer stops.
    hop.exception = std::current_exception();
    return 0;
  }
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const size_t length = size * count;
  // Reporting the bytes as taken lets curl read the answer to its end, which keeps the connection
  // usable for the next hop. They do not count towards max_body_bytes.
  if (hop.follow) {
    return length;  // the body of a redirect we follow is of no use
  }
  try {
    // Checked before the chunk is taken, so the sink gets nothing beyond the limit: with a limit
    // of 10 and 8 bytes taken, a chunk of 4 makes 12 and is dropped whole. This also covers bodies
    // that declare no length.
    if (hop.body_bytes + length > hop.request->max_body_bytes) {
      hop.stop = Hop::Stop::TooLarge;
      return 0;
    }
    hop.body_bytes += length;
    const std::string_view chunk(data, length);
    if (hop.request->sink) {
      if (!hop.request->sink(chunk)) {
        hop.stop = Hop::Stop::Sink;
        return 0;
      }
    } else {
      hop.body.append(chunk);
    }
    return length;
  } catch (...) {
    // Catches what the sink throws as well as a failed allocation in append.
    hop.exception = std::current_exception();
    return 0;
  }
}

// libcurl calls this at least once a second, and often while data flows, so cancellation lands
// within about a second even on a silent connection.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes curl abort the transfer.
  auto& hop = *static_cast<Hop*>(user);
  if (hop.request->cancel.stop_requested()) {
    hop.stop = Hop::Stop::Cancelled;
    return 1;
  }
  return 0;
}

int on_connection(void* user, char* peer_address, char* local_address, int peer_port,
                  int local_port) {
  // curl calls this once a connection is ready, new or reused, and before the request is sent on
  // it, so a peer that is not admitted does not receive the request.
  auto& hop = *static_cast<Hop*>(user);
  try {
    const ConnectionEnds ends{
        .peer_address = peer_address != nullptr ? peer_address : "",
        .peer_port = static_cast<std::uint16_t>(peer_port),
        .local_address = local_address != nullptr ? local_address : "",
        .local_port = static_cast<std::uint16_t>(local_port),
    };
    if ((*hop.admit)(ends)) {
      return CURL_PREREQFUNC_OK;
    }
  } catch (...) {
    // Falls through to the abort below; send rethrows the exception instead of reporting the
    // refusal.
    hop.exception = std::current_exception();
  }
  hop.stop = Hop::Stop::NotAdmitted;
  return CURL_PREREQFUNC_ABORT;
}

// POST, PUT and PATCH count as sending a body even when it is empty, so a length of zero is still
// announced. DELETE does so only with bytes to send.
bool method_sends_body(Method method, const std::string& body) {
  switch (method) {
    case Method::Post:
    case Method::Put:
    case Method::Patch:
      return true;
    case Method::Delete:
      return !body.empty();
    case Method::Get:
    case Method::Head:
      return false;
  }
  // Reached only by a value outside the enumerators; without a default case, the compiler can warn
  // when a new method is not handled.
  return false;
}

}  // namespace

// The views cover string literals, so they are NUL-terminated; configure relies on that when it
// passes data() to curl as a C string.
std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Head:
      return "HEAD";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    case Method::Patch:
      return "PATCH";
    case Method::Delete:
      return "DELETE";
  }
  return "GET";
}

// The views point into `headers` and end with it; the values keep the order in which the headers
// stand.
std::vector<std::string_view> header_values(const Headers& headers, std::string_view name) {
  std::vector<std::string_view> values;
  for (const Header& header : headers) {
    if (equals_ignore_case(header.name, name)) {
      values.emplace_back(header.value);
    }
  }
  return values;
}

// The first match wins when a header is repeated. The view points into `headers`.
std::optional<std::string_view> header_value(const Headers& headers, std::string_view name) {
  for (const Header& header : headers) {
    if (equals_ignore_case(header.name, name)) {
      return std::string_view(header.value);
    }
  }
  return std::nullopt;
}

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Build:
      return "build";
    case ErrorKind::Dns:
      return "dns";
    case ErrorKind::Connect:
      return "connect";
    case ErrorKind::Tls:
      return "tls";
    case ErrorKind::Certificate:
      return "certificate";
    case ErrorKind::Timeout:
      return "timeout";
    case ErrorKind::Interrupted:
      return "interrupted";
    case ErrorKind::BodyRead:
      return "body_read";
    case ErrorKind::BodyTooLarge:
      return "body_too_large";
    case ErrorKind::Cancelled:
      return "cancelled";
    case ErrorKind::SinkStopped:
      return "sink_stopped";
    case ErrorKind::Other:
      return "other";
  }
  return "other";
}

// With a text "A" and a detail "b" this gives "A: b"; a detail that already contains "A" is
// returned alone. Both empty give an empty message.
std::string Error::message() const {
  // libcurl's buffer often ends with its general text already: said once.
  if (curl_text.empty() || detail.find(curl_text) != std::string::npos) {
    return detail.empty() ? curl_text : detail;
  }
  if (detail.empty()) {
    return curl_text;
  }
  return curl_text + ": " + detail;
}

// Easy handles kept idle between requests: each keeps its own live connections, so a request
// that takes a handle last used for the same origin reuses the connection. Concurrent requests
// take different handles and never wait on one another. DNS answers and TLS sessions are shared
// between the handles through one CURLSH (its connection cache is not safe across threads).
class Client::Pool {
 public:
  // Returns its handle to the pool however the request ends.
  class Lease {
   public:
    // Members are initialized in the order they are declared, so `key_` must stay before
    // `handle_`, whose initializer reads it. The handle may be null, which send checks; the
    // destructor then returns nothing.
    Lease(Pool& pool, std::string key)
        : pool_(pool), key_(std::move(key)), handle_(pool_.acquire(key_)) {}
    ~Lease() {
      if (handle_ != nullptr) {
        pool_.release(handle_, std::move(key_));
      }
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    CURL* get() const { return handle_; }
    // The connections a handle keeps belong to the origin it last talked to.
    void set_key(std::string key) { key_ = std::move(key); }

   private:
    Pool& pool_;
    std::string key_;
    CURL* handle_;
  };

  // A share that could not be made is left null, and send reports it as a build error. `this`
  // becomes the user data of the lock callbacks, so the pool must stay at one address.
  explicit Pool(ClientOptions options) : options_(std::move(options)) {
    ensure_global_init();
    share_ = curl_share_init();
    if (share_ != nullptr) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Pool::lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  // The easy handles go first: curl refuses to free a share that a handle is still attached to.
  // Leased handles are back by now, since send holds the pool until its lease has ended.
  ~Pool() {
    for (IdleHandle& idle : idle_) {
      curl_easy_cleanup(idle.handle);
    }
    if (share_ != nullptr) {
      curl_share_cleanup(share_);
    }
  }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const ClientOptions& options() const { return options_; }
  CURLSH* share() const { return share_; }

 private:
  // A handle in this list belongs to the pool; while it is leased it is not in the list, so no two
  // requests use it at once.
  struct IdleHandle {
    CURL* handle;
    std::string key;
  };

  // A handle, preferably one that last talked to `key`; null when libcurl cannot make one.
  CURL* acquire(const std::string& key) {
    {
      const std::lock_guard lock(idle_mutex_);
      if (!idle_.empty()) {
        // Searched from the back, where release puts handles, so the most recently used match is
        // taken, whose connection is the likeliest to be still open.
        auto match = std::find_if(idle_.rbegin(), idle_.rend(),
                                  [&](const IdleHandle& idle) { return idle.key == key; });
        if (match == idle_.rend()) {
          // Without a match the newest idle handle is taken all the same; a new one is made only
          // when none is idle.
          match = idle_.rbegin();
        }
        CURL* handle = match->handle;
        // base() of a reverse iterator points one past its element, so it is advanced first: in a
        // list of three, rbegin() has base() at the end, and the next one's base() is the last
        // element. The handle was copied out above, because the erase invalidates `match`.
        idle_.erase(std::next(match).base());
        return handle;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* handle, std::string key) {
    {
      const std::lock_guard lock(idle_mutex_);
      // Once the list is full, the handle is closed along with its connections, outside the lock
      // so other requests need not wait for it. A maximum of 0 keeps none.
      if (idle_.size() < options_.max_idle_handles) {
        idle_.push_back(IdleHandle{handle, std::move(key)});
        return;
      }
    }
    curl_easy_cleanup(handle);
  }

  // One mutex for each kind of shared data, so DNS lookups and TLS sessions do not hold each other
  // up. The access argument is ignored: shared access locks exclusively too.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->share_locks_[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->share_locks_[static_cast<std::size_t>(data)].unlock();
  }

  // Constant, so concurrent requests read it without a lock. A Hop keeps pointers into it during a
  // transfer.
  const ClientOptions options_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks_;
  std::mutex idle_mutex_;
  std::vector<IdleHandle> idle_;
};

// Copies of a Client share this pool, and with it the idle connections, DNS answers and TLS
// sessions.
Client::Client(ClientOptions options) : pool_(std::make_shared<Pool>(std::move(options))) {}
Client::~Client() = default;
Client::Client(const Client&) = default;
Client& Client::operator=(const Client&) = default;

const ClientOptions& Client::options() const {
  return pool_->options();
}

Result<Response, Error> Client::get(std::string url, Headers headers) const {
  Request request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  return send(request);
}

namespace {

std::string pool_key(const std::optional<url::Url>& parsed, const std::string& raw,
                     const std::string& proxy) {
  // The proxy is part of the key because a direct connection cannot stand in for one through a
  // proxy. A URL our parser refused is keyed by its whole text.
  return (parsed ? origin_of(*parsed) : raw) + " via " + proxy;
}

// Sets every option of one hop on a freshly reset handle; returns an error text on failure.
std::optional<std::string> configure(CURL* handle, const ClientOptions& options, Hop& hop,
                                     const std::string& target, const std::string& proxy,
                                     const std::string& body, const CurlHeaderList& header_list,
                                     const CurlHeaderList& connect_to, milliseconds remaining,
                                     CURLSH* share, char* error_buffer) {
  const long total_ms = std::max<long>(kMinimumCurlTimeoutMs, remaining.count());
  // Connecting gets no more than what is left overall: with 3000 ms remaining and a connect
  // timeout of 10000 ms, curl is given 3000.
  const long connect_ms =
      std::max<long>(kMinimumCurlTimeoutMs, std::min(remaining, options.connect_timeout).count());
  const std::string protocols(kAllowedProtocols);

  bool ok = true;
  // After the first refused option the rest are skipped, and the one check at the end reports it.
  // Apart from the request body, curl copies the strings passed here, so `protocols` may be local.
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(handle, option, value) == CURLE_OK;
  };
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_SHARE, share);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, target.c_str());
  set(CURLOPT_PROTOCOLS_STR, protocols.c_str());
  set(CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed here, hop by hop
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_TIMEOUT_MS, total_ms);
  set(CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  // An empty proxy and an empty no-proxy list keep the environment's variables out entirely.
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // Left empty, curl keeps the certificate store it was built with.
  if (!options.ca_bundle_path.empty()) {
    set(CURLOPT_CAINFO, options.ca_bundle_path.c_str());
  }
  if (!options.user_agent.empty()) {
    set(CURLOPT_USERAGENT, options.user_agent.c_str());
  }
  set(CURLOPT_HTTPHEADER, header_list.get());
  if (connect_to.get() != nullptr) {
    set(CURLOPT_CONNECT_TO, connect_to.get());
  }
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&hop));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&hop));
  set(CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&hop));
  set(CURLOPT_NOPROGRESS, 0L);
  if (options.admit_connection) {
    hop.admit = &options.admit_connection;
    set(CURLOPT_PREREQFUNCTION, &on_connection);
    set(CURLOPT_PREREQDATA, static_cast<void*>(&hop));
  }
  // One option keeps an old connection from being used for this request, the other keeps this one
  // from being used for a later request.
  if (options.fresh_connection_per_request) {
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
  }

  switch (hop.method) {
    case Method::Get:
      set(CURLOPT_HTTPGET, 1L);
      break;
    case Method::Head:
      set(CURLOPT_NOBODY, 1L);
      break;
    default:
      // A custom request changes the method's name only; the POST options below set up the sending
      // of the body. A DELETE without a body therefore runs as curl's default GET under another
      // name.
      if (hop.method != Method::Post) {
        set(CURLOPT_CUSTOMREQUEST, method_name(hop.method).data());
      }
      // The size is given explicitly, so a body may hold NUL bytes. curl does not copy these
      // bytes: they must stay in place until the transfer ends, which send ensures by pointing at
      // the request's body or at its own empty string.
      if (method_sends_body(hop.method, body)) {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        set(CURLOPT_POSTFIELDS, body.data());
      }
      break;
  }
  if (!ok) {
    return std::string("libcurl refused an option of the request");
  }
  return std::nullopt;
}

// Builds the header lines curl sends, or explains why a caller's header cannot be sent.
std::optional<std::string> build_header_list(const Headers& headers, bool sends_body,
                                             CurlHeaderList& list) {
  for (const Header& header : headers) {
    if (!valid_header_name(header.name)) {
      return "invalid header name \"" + header.name + "\"";
    }
    if (!valid_header_value(header.value)) {
      return "the value of header " + header.name + " holds a line break";
    }
    // curl drops "Name:" with nothing after the colon; "Name;" sends it with an empty value.
    const std::string line =
        trim_ows(header.value).empty() ? header.name + ";" : header.name + ": " + header.value;
    if (!list.append(line)) {
      return std::string("out of memory for request headers");
    }
  }
  bool ok = true;
  // curl would otherwise label every body as a form and wait for "100 Continue" on large ones.
  if (sends_body && !has_header(headers, "Content-Type")) {
    // A name with nothing after the colon tells curl to leave out the header it would add by
    // itself.
    ok = list.append("Content-Type:");
  }
  if (!has_header(headers, "Expect")) {
    ok = ok && list.append("Expect:");
  }
  if (!ok) {
    return std::string("out of memory for request headers");
  }
  return std::nullopt;
}

}  // namespace

Result<Response, Error> Client::send(const Request& request) const {
  const WaitScope waiting;  // a worker lends its place while the transfer runs
  // Holds the pool for the whole call, even if this Client is assigned to or destroyed meanwhile.
  // Declared before the lease, so it is released after it.
  const std::shared_ptr<Pool> pool = pool_;
  const ClientOptions& options = pool->options();
  // Set once for all hops, so a chain of redirects cannot stretch the time allowed.
  const Clock::time_point deadline = Clock::now() + request.timeout.value_or(options.total_timeout);

  std::string current_url = request.url;
  std::optional<url::Url> parsed_url;
  // A URL our parser refuses is no error yet: curl gets the raw text and judges for itself.
  if (auto parsed = url::parse(current_url); parsed.ok()) {
    parsed_url = std::move(parsed).value();
  }
  Method method = request.method;
  const std::string no_body;
  const std::string* body = &request.body;  // a reload can carry megabytes; no copy
  Headers headers = request.headers;

  // Refused up front, since configure would otherwise leave the body out without a word.
  if (!method_sends_body(method, *body) && !body->empty()) {
    return fail(make_error(ErrorKind::Build, CURLE_OK,
                           std::string(method_name(method)) + " cannot carry a body", false));
  }
  if (pool->share() == nullptr) {
    return fail(make_error(ErrorKind::Build, CURLE_OK, "libcurl could not create a share", false));
  }

  // Asked again for each redirect target, as the bypass depends on the URL. An empty result means
  // a direct connection.
  auto proxy_for = [&](const std::string& target) {
    if (options.proxy.empty() || (options.bypass_proxy && options.bypass_proxy(target))) {
      return std::string();
    }
    return options.proxy;
  };
  std::string proxy = proxy_for(current_url);
  // Held across all hops, so a redirect within one origin can go over the same connection.
  Pool::Lease lease(*pool, pool_key(parsed_url, current_url, proxy));
  if (lease.get() == nullptr) {
    return fail(make_error(ErrorKind::Build, CURLE_OK, "libcurl could not create a handle", false));
  }

  Response response;
  // The loop ends because decide_redirect stops following once the count reaches max_redirects.
  for (int redirects_followed = 0;; ++redirects_followed) {
    if (request.cancel.stop_requested()) {
      return fail(make_error(ErrorKind::Cancelled, CURLE_OK, "the request was cancelled", false));
    }
    // The cast rounds down, so less than one millisecond left already counts as passed.
    const auto remaining = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) {
      return fail(make_error(ErrorKind::Timeout, CURLE_OK,
                             "the deadline passed while following redirects", false));
    }

    CurlHeaderList header_list;
    if (auto problem = build_header_list(headers, method_sends_body(method, *body), header_list)) {
      return fail(make_error(ErrorKind::Build, CURLE_OK, std::move(*problem), false));
    }

    CurlHeaderList connect_to;
    for (const std::string& entry : options.connect_to) {
      if (!connect_to.append(entry)) {
        return fail(
            make_error(ErrorKind::Build, CURLE_OK, "libcurl could not list connect-to", false));
      }
    }

    Hop hop;
    hop.request = &request;
    hop.redirects = &options.redirects;
    hop.parsed_url = parsed_url ? &*parsed_url : nullptr;
    hop.method = method;
    hop.redirects_followed = redirects_followed;

    CURL* handle = lease.get();
    // The options of the previous transfer point at a Hop, lists and an error buffer that no
    // longer exist. The reset clears them but keeps the handle's live connections.
    curl_easy_reset(handle);
    // Zeroed, so the detail is empty if curl writes nothing into it.
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    if (auto problem = configure(handle, options, hop, current_url, proxy, *body, header_list,
                                 connect_to, remaining, pool->share(), error_buffer.data())) {
      return fail(make_error(ErrorKind::Build, CURLE_OK, std::move(*problem), false));
    }
    const CURLcode code = curl_easy_perform(handle);
    // Done before any of the returns below, so a handle given back after a failure is also filed
    // under the origin it last asked.
    lease.set_key(pool_key(parsed_url, current_url, proxy));
    if (hop.exception) {
      std::rethrow_exception(hop.exception);
    }
    long connects = 0;
    if (curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK) {
      // Summed over the hops; a hop that reused a connection adds 0.
      response.connections_opened += static_cast<std::uint64_t>(connects);
    }

    const std::string detail(error_buffer.data());
    switch (hop.stop) {
      case Hop::Stop::TooLarge:
        return fail(make_error(
            ErrorKind::BodyTooLarge, code,
            "the body is larger than " + std::to_string(request.max_body_bytes) + " bytes", true));
      case Hop::Stop::Sink:
        return fail(
            make_error(ErrorKind::SinkStopped, code, "the body sink stopped the transfer", true));
      case Hop::Stop::Cancelled:
        return fail(
            make_error(ErrorKind::Cancelled, code, "the request was cancelled", hop.status_seen));
      case Hop::Stop::NotAdmitted:
        return fail(make_error(ErrorKind::Connect, code,
                               "the connection's peer is not one this client may ask", false));
      case Hop::Stop::Head:
      case Hop::Stop::None:
        break;
    }
    // Stopping at the head makes curl report an error as well, though the answer is wanted; it
    // must not be taken for a failure here.
    if (code != CURLE_OK && hop.stop != Hop::Stop::Head) {
      char* peer_address = nullptr;
      const bool reached_peer =
          curl_easy_getinfo(handle, CURLINFO_PRIMARY_IP, &peer_address) == CURLE_OK &&
          peer_address != nullptr && *peer_address != '\0';
      Error error = make_error(classify(code, detail, hop.head_complete, reached_peer), code,
                               detail, hop.status_seen);
      long os_error = 0;
      // Tells a port that refused the connection from other connect failures, such as an
      // unreachable network, which curl reports under the same code.
      error.refused = code == CURLE_COULDNT_CONNECT &&
                      curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK &&
                      os_error == ECONNREFUSED;
      return fail(std::move(error));
    }

    if (hop.follow) {
      // Following needs a parsed URL, so `parsed_url` and `follow_url` are both set here.
      const bool same_origin = parsed_url && origin_of(*parsed_url) == origin_of(*hop.follow_url);
      if (!same_origin) {
        // Credentials meant for one origin must not travel to another, nor its Host name.
        remove_headers(headers, {"Authorization", "Cookie", "Host"});
      }
      // A POST answered with 301, 302 or 303 goes on as a GET without a body, while a PUT does so
      // only for 303. HEAD stays HEAD, and 307 and 308 repeat the method and body unchanged.
      const bool to_get = (hop.status == 303 && method != Method::Head) ||
                          ((hop.status == 301 || hop.status == 302) && method == Method::Post);
      if (to_get) {
        method = Method::Get;
        body = &no_body;
        remove_headers(headers, {"Content-Type", "Content-Length"});
      }
      // The Hop still points at `parsed_url`, which may change now because the transfer is over
      // and the next pass makes a new Hop.
      current_url = std::move(hop.follow_target);
      parsed_url = std::move(hop.follow_url);
      proxy = proxy_for(current_url);
      continue;
    }

    // Reached by any complete answer that is not followed, error statuses and refused redirects
    // included; a refused redirect keeps its own status, headers and body.
    response.status = hop.status;
    response.headers = std::move(hop.headers);
    response.body = std::move(hop.body);
    response.final_url = std::move(current_url);
    response.redirects_followed = redirects_followed;
    response.redirect_refused = hop.redirect_refused;
    response.refused_target = std::move(hop.refused_target);
    response.body_skipped = hop.stop == Hop::Stop::Head;
    return response;
  }
}

}  // namespace quorvine::base::http
