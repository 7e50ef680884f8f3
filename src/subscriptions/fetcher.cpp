/*
 * Downloads one subscription over HTTP: it checks the address, picks a direct or proxied route,
 * sends the request under successive client identities and reads the body up to a size cap. Each
 * transfer runs on a pool thread that fills a shared Stream under its mutex, while the calling
 * thread waits there for the head and then for the pieces. for_task builds the fetcher for a
 * route; fetch then drives send_request, send and read_response in that order. One deadline and
 * one retry allowance span the whole fetch, whichever step uses them. Dropping or replacing an
 * Exchange stops its transfer, which is how abandoned responses end.
 */
#include "subscriptions/fetcher.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/sync.hpp"
#include "base/threads.hpp"
#include "base/utf8.hpp"
#include "kernel_app/runtime.hpp"
#include "kernel_app/runtime_app.hpp"
#include "store/known_secrets.hpp"
#include "subscriptions/transport_failure.hpp"

namespace quorvine::subscription_task {

using base::http::Error;
using base::http::Headers;
using base::http::ResponseHead;
using Clock = std::chrono::steady_clock;
using subscription::TransportFailure;

// The body of one response as the transfer thread hands it over, piece by piece.
struct Exchange::Stream {
  // Guards head, pieces, received, overflow, done and error, which pass from the transfer thread
  // to the reader.
  std::mutex mutex;
  // The _any variant is needed because the waits take a stop token, an overload that
  // std::condition_variable lacks.
  std::condition_variable_any changed;
  std::optional<ResponseHead> head;
  std::deque<std::string> pieces;
  // Counts accepted bytes, including pieces already taken from the queue, so the cap holds for the
  // whole body and not just for what is waiting.
  std::uint64_t received = 0;
  bool overflow = false;  // a piece would have passed the cap; the transfer stopped there
  // Set once the client's send has returned, whether it succeeded or failed. With the queue empty
  // and no overflow or error, it means the body is complete.
  bool done = false;
  std::optional<Error> error;
  std::stop_source stop;  // ends the transfer
  // Declared last so that it is destroyed first: its callback reaches `stop` through a raw pointer
  // to this Stream. A shared pointer there would make the Stream own itself and never be freed. It
  // is optional because a stop_callback can be neither copied nor moved and has to be built in
  // place.
  std::optional<std::stop_callback<std::function<void()>>> forward_cancel;
};

Exchange::Exchange(std::shared_ptr<Stream> stream, ResponseHead head)
    : stream_(std::move(stream)), head_(std::move(head)) {}

// The transfer thread holds its own reference to the Stream, so letting go of the pointer would
// not end the download; the stop request does. A moved-from Exchange has a null stream and does
// nothing here.
Exchange::~Exchange() {
  if (stream_) {
    stream_->stop.request_stop();  // nobody reads the rest
  }
}

// Moving the shared pointer leaves the source null, so destroying the source does not stop the
// transfer that has changed hands.
Exchange::Exchange(Exchange&&) noexcept = default;
// Written out because a defaulted assignment would release the old Stream without a stop request,
// leaving its transfer running. Assigning an Exchange with a null stream is how fetch discards a
// response early.
Exchange& Exchange::operator=(Exchange&& other) noexcept {
  if (this != &other) {
    if (stream_) {
      stream_->stop.request_stop();  // the replaced response is abandoned
    }
    stream_ = std::move(other.stream_);
    head_ = std::move(other.head_);
  }
  return *this;
}

namespace {

using subscription::kMaxBodyBytes;

bool is_success(int status) {
  return status >= 200 && status <= 299;
}

// Gives nothing for a missing or empty header or when a non-digit is met, so "12, 12" counts as
// undeclared.
std::optional<std::uint64_t> declared_length(const Headers& headers) {
  const auto value = base::http::header_value(headers, "Content-Length");
  if (!value || value->empty()) {
    return std::nullopt;
  }
  std::uint64_t length = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    // Saturates instead of wrapping, so an enormous length can't come out as a small one. The
    // limit is 1844674407370955160: times ten plus nine still fits in 64 bits, while one more
    // might not.
    if (length > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return length;
}

Result<FetchedSubscription> subscription_failure(std::string_view text) {
  return fail(AppError::subscription(std::string(text)));
}

// Follows https anywhere and plain http between loopback hosts; nothing that started elsewhere
// may be led into this machine or its link.
bool allow_redirect(const std::string& target, bool origin_is_loopback) {
  auto parsed = base::url::parse(target);
  if (!parsed.ok()) {
    return false;
  }
  const base::url::Url& url = parsed.value();
  // Tested before the scheme, so https does not excuse a local target. An origin on loopback skips
  // this test and may go on to any https address, or to http on a loopback host.
  if (!origin_is_loopback && subscription::is_local_address(url)) {
    return false;
  }
  if (url.scheme == "https") {
    return true;
  }
  return url.scheme == "http" && subscription::is_loopback_host(url) && origin_is_loopback;
}

// Statuses that ask for the same request again after a pause.
bool asks_for_retry(int status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

// Transport classes worth one more try; a certificate is refused the same way every time.
bool transient(TransportFailure::Class failure) {
  switch (failure) {
    case TransportFailure::Timeout:
    case TransportFailure::Dns:
    case TransportFailure::TlsHandshake:
    case TransportFailure::Connect:
    case TransportFailure::Interrupted:
      return true;
    case TransportFailure::Certificate:
    case TransportFailure::Other:
      break;
  }
  return false;
}

// A body read that failed this way may succeed when asked again.
bool transient_read_failure(const AppError& error) {
  // The failure is recognised by its exact text, so a reworded message or an added prefix on
  // either side would silently turn the retry off.
  const std::string& text = error.text();
  return text == TransportFailure::message(TransportFailure::Connect) ||
         text == subscription::kBodyIdle ||
         text == TransportFailure::message(TransportFailure::Interrupted) ||
         text == TransportFailure::message(TransportFailure::Timeout);
}

AppError status_failure(int status) {
  return AppError::subscription("HTTP " + std::to_string(status));
}

// The whole seconds of a delay the provider asked for, at least one.
std::uint64_t advised_seconds(std::chrono::milliseconds delay) {
  // The cast drops fractions: 2500 ms becomes 2, and 400 ms becomes 0, which is raised to 1.
  return std::max<std::uint64_t>(
      1,
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(delay).count()));
}

}  // namespace

// Lists the identities in the order fetch tries them, moving on after a 403. The list is never
// empty. An agent that matches neither built-in one gives four entries; a blank one is replaced by
// the default, which the loop then skips as a duplicate.
std::vector<ClientIdentity> client_identities(std::string_view user_agent) {
  std::string given(base::utf8::trim(user_agent));
  if (given.empty()) {
    given = kDefaultUserAgent;
  }
  std::vector<ClientIdentity> identities = {
      {.user_agent = given, .validators = true, .browser_headers = false},
      {.user_agent = given, .validators = false, .browser_headers = true},
  };
  for (std::string_view fixed : {kDefaultUserAgent, kLegacyUserAgent}) {
    if (given != fixed) {
      identities.push_back(
          {.user_agent = std::string(fixed), .validators = false, .browser_headers = true});
    }
  }
  return identities;
}

// Validators go out only for an identity that allows them, which is the first in the list; the
// later ones ask for the full content unconditionally.
base::http::Request identity_request(std::string_view url, const ClientIdentity& identity,
                                     const std::optional<std::string>& etag,
                                     const std::optional<std::string>& last_modified) {
  base::http::Request request;
  request.method = base::http::Method::Get;
  request.url = std::string(url);
  request.headers.push_back({"User-Agent", identity.user_agent});
  if (identity.browser_headers) {
    request.headers.push_back({"Accept", std::string(kBrowserAccept)});
    request.headers.push_back({"Accept-Language", std::string(kBrowserAcceptLanguage)});
    request.headers.push_back({"Cache-Control", "no-cache"});
  }
  if (identity.validators && etag) {
    request.headers.push_back({"If-None-Match", *etag});
  }
  if (identity.validators && last_modified) {
    request.headers.push_back({"If-Modified-Since", *last_modified});
  }
  return request;
}

// `runtime` is captured by reference and must outlive the returned environment, while `app` is
// copied. Phase and store are looked up when the functions are called, not here.
FetcherEnvironment fetcher_environment(runtime::MihomoRuntime& runtime,
                                       const runtime::AppHandle& app) {
  return FetcherEnvironment{
      .kernel_running =
          [&runtime, app] { return runtime.status(&app).phase == models::RuntimePhase::Running; },
      .open_store = [] { return storage::AppStorage::from_app(); },
      .trusted_ca_file = {},
  };
}

// Registration comes before any request is built, so even the first transport error finds the
// tokens known. A refused address is returned without being registered.
Result<base::url::Url> checked_subscription_url(std::string_view url) {
  auto checked = subscription::validate_subscription_url(url);
  if (!checked.ok()) {
    return checked;
  }
  // The tokens of both forms are masked wherever a kernel text or an error could repeat them.
  known_secrets::remember_subscription_url(url);
  known_secrets::remember_subscription_url(checked.value().href());
  return checked;
}

Status validate_user_agent(std::string_view user_agent) {
  // The unsigned cast matters where char is signed: a UTF-8 byte such as 0xE4 would otherwise be
  // negative and count as a control character. Tab, CR and LF are refused, since a line break
  // would split the header.
  const bool control = std::any_of(user_agent.begin(), user_agent.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (control) {
    return fail(AppError::invalid_input(std::string(kBadUserAgent)));
  }
  return {};
}

// `origin_is_loopback` must be the very flag that the client's redirect rule captured, because
// send writes it and the rule reads it.
SubscriptionFetcher::SubscriptionFetcher(std::shared_ptr<Task> task, base::http::Client client,
                                         std::shared_ptr<std::atomic<bool>> origin_is_loopback)
    : task_(std::move(task)),
      client_(std::move(client)),
      origin_is_loopback_(std::move(origin_is_loopback)),
      budget_(base::scaled(kDownloadBudget)),
      read_idle_(base::scaled(kReadIdleLimit)) {}

// Settles the route once for the whole task, so a kernel that starts or stops later does not
// change it. Fails on an unreadable store or settings, a missing or zero local proxy port, or a
// task that is already cancelled.
Result<SubscriptionFetcher> SubscriptionFetcher::for_task(const FetcherEnvironment& environment,
                                                          const DownloadOptions& options,
                                                          std::shared_ptr<Task> task) {
  // An environment without a kernel_running function counts as a stopped kernel.
  const bool running = environment.kernel_running && environment.kernel_running();
  std::string proxy;
  std::string label = "direct";
  switch (options.path) {
    case DownloadPath::FollowCore:
      if (running) {
        auto store = environment.open_store();
        if (!store.ok()) {
          return fail(std::move(store).error());
        }
        auto settings = store.value().settings();
        if (!settings.ok()) {
          return fail(std::move(settings).error());
        }
        proxy = "http://127.0.0.1:" + std::to_string(settings.value().mixed_port);
        label = "quorvine";
      }
      break;
    case DownloadPath::Direct:
      break;
    case DownloadPath::LocalProxy:
      if (!options.proxy_port || *options.proxy_port == 0) {
        return fail(AppError::invalid_input(std::string(kNeedProxyPort)));
      }
      proxy = "http://127.0.0.1:" + std::to_string(*options.proxy_port);
      label = "local_proxy";
      break;
  }

  // Lives on the heap because the redirect rule is built before the fetcher exists and has to keep
  // seeing the same flag after the fetcher is moved. Atomic because the calling thread sets it
  // while transfers run on another.
  auto origin_is_loopback = std::make_shared<std::atomic<bool>>(false);
  base::http::ClientOptions client_options;
  client_options.connect_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::scaled(kConnectTimeout));
  client_options.total_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::scaled(kRequestTimeout));
  client_options.proxy = proxy;
  if (!proxy.empty()) {
    // Decided per request and per hop: loopback hosts never go through a proxy.
    client_options.bypass_proxy = [](const std::string& target) {
      auto parsed = base::url::parse(target);
      return parsed.ok() && subscription::is_loopback_host(parsed.value());
    };
  }
  client_options.redirects.max_redirects = kMaxRedirects;
  client_options.redirects.allow = [origin_is_loopback](const std::string& target) {
    return allow_redirect(target, origin_is_loopback->load());
  };
  client_options.ca_bundle_path = environment.trusted_ca_file;
  client_options.max_idle_handles = 1;

  SubscriptionFetcher fetcher(task, base::http::Client(std::move(client_options)),
                              std::move(origin_is_loopback));
  if (task) {
    // The provisional route; fetch changes it to "direct" for a loopback address, which bypasses
    // the proxy.
    task->path(label);
    if (task->cancelled()) {
      return fail(AppError::subscription(std::string(kCancelledMessage)));
    }
  }
  return fetcher;
}

// Returns as soon as the response head is there, usually with the body still arriving. The failure
// kind tells a cancellation and a spent budget from a transport error, and only the last carries
// an Error.
base::Result<Exchange, SendFailure> SubscriptionFetcher::send(base::http::Request request,
                                                              Clock::time_point deadline) const {
  // Set before the transfer is posted, so redirects are judged against this request's own origin.
  // The flag is shared by the whole fetcher, so two sends must not overlap.
  if (auto parsed = base::url::parse(request.url); parsed.ok()) {
    origin_is_loopback_->store(subscription::is_loopback_host(parsed.value()));
  } else {
    origin_is_loopback_->store(false);
  }

  auto stream = std::make_shared<Exchange::Stream>();
  const std::stop_token cancelled = task_ ? task_->cancellation() : std::stop_token();
  // If the task is already cancelled, the callback runs right here and the transfer starts out
  // stopped. Without a task the token is empty and never fires.
  stream->forward_cancel.emplace(
      cancelled, std::function<void()>([stream = stream.get()] { stream->stop.request_stop(); }));
  // Built before the transfer starts so that each early return below destroys it and thereby
  // requests the stop.
  Exchange exchange(stream, {});

  request.cancel = stream->stop.get_token();
  request.max_body_bytes = std::numeric_limits<std::uint64_t>::max();  // the sink keeps the cap
  request.on_head = [stream](const ResponseHead& head) {
    // The body of a non-2xx answer, or one declared above the cap, is not wanted. The head is
    // stored all the same, so the waiter still gets the status; read_response repeats the length
    // test and reports the excess.
    bool more = is_success(head.status);
    if (more) {
      const auto declared = declared_length(head.headers);
      more = !declared || *declared <= kMaxBodyBytes;
    }
    {
      const std::lock_guard lock(stream->mutex);
      stream->head = head;
    }
    stream->changed.notify_all();
    return more;
  };
  request.sink = [stream](std::string_view piece) {
    {
      const std::lock_guard lock(stream->mutex);
      // A body of exactly the cap passes. With 10 bytes of room left, a 10-byte piece is queued
      // and an 11-byte one is dropped whole and sets overflow.
      if (stream->received + piece.size() > kMaxBodyBytes) {
        stream->overflow = true;
      } else {
        stream->received += piece.size();
        stream->pieces.emplace_back(piece);
      }
    }
    stream->changed.notify_all();
    // Read without the lock because nothing but this sink writes the flag.
    return !stream->overflow;
  };

  // The transfer runs on its own thread so that a cancellation or the budget ends the wait at
  // once; it stops by itself soon after its stop is requested.
  const base::http::Client client = client_;
  // The job owns the Stream, a copy of the client and the request, so it can outlast both this
  // call and the fetcher.
  const bool posted =
      base::blocking_pool().post([stream, client, request = std::move(request)]() mutable {
        auto result = client.send(request);
        {
          const std::lock_guard lock(stream->mutex);
          stream->done = true;
          if (!result.ok()) {
            // Once done is set, either head or error has a value; the waiter relies on this when
            // it dereferences error. The branch below covers a send that succeeded without
            // reporting a head.
            stream->error = std::move(result).error();
          } else if (!stream->head) {
            stream->head = ResponseHead{result.value().status, result.value().headers};
          }
        }
        stream->changed.notify_all();
      });
  // No thread will ever set done in this case, so waiting would only use up the budget.
  if (!posted) {
    Error error;
    error.kind = base::http::ErrorKind::Other;
    error.detail = "the transfer could not be started";
    return base::fail(SendFailure{SendFailure::Transport, std::move(error)});
  }

  const base::WaitScope waiting;
  std::unique_lock lock(stream->mutex);
  const bool arrived = stream->changed.wait_until(
      lock, cancelled, deadline, [&] { return stream->head.has_value() || stream->done; });
  // Checked before `arrived`, because a stopped wait also returns false and would pass for a
  // timeout. It also lets a cancellation win over a head that has just come in.
  if (cancelled.stop_requested()) {
    return base::fail(SendFailure{SendFailure::Cancelled, {}});
  }
  if (!arrived) {
    return base::fail(SendFailure{SendFailure::TimedOut, {}});
  }
  if (!stream->head) {
    return base::fail(SendFailure{SendFailure::Transport, *stream->error});
  }
  exchange.head_ = *stream->head;
  lock.unlock();
  return exchange;
}

// Gathers the queued pieces into one string, then checks it for emptiness, text encoding and
// content, in that order. The exchange must come from a successful send, since its stream is
// dereferenced unchecked.
Result<FetchedSubscription> SubscriptionFetcher::read_response(Exchange& exchange,
                                                               Clock::time_point deadline) const {
  const auto declared = declared_length(exchange.headers());
  if (declared && *declared > kMaxBodyBytes) {
    return subscription_failure(subscription::kTooLarge);
  }
  const std::stop_token cancelled = task_ ? task_->cancellation() : std::stop_token();
  Exchange::Stream& stream = *exchange.stream_;
  std::string body;
  if (declared) {
    // The length was held to the cap just above, so a false header can't force a larger
    // allocation.
    body.reserve(*declared);
  }
  for (;;) {
    const base::WaitScope waiting;
    std::unique_lock lock(stream.mutex);
    const auto now = Clock::now();
    if (now >= deadline) {
      return fail(subscription::subscription_timeout_error());
    }
    // Waits for the shorter of the remaining budget and the idle limit, and starts afresh after
    // each piece. Say the limit is 10 s: with 40 s left, a silent 10 s gives the idle error, which
    // fetch may retry; with 4 s left, the wait ends at the deadline and gives the timeout error.
    const auto wait = std::min<Clock::duration>(deadline - now, read_idle_);
    const bool ready = stream.changed.wait_for(lock, cancelled, wait, [&] {
      return !stream.pieces.empty() || stream.overflow || stream.done;
    });
    if (cancelled.stop_requested()) {
      return subscription_failure(kCancelledMessage);
    }
    if (!ready) {
      if (Clock::now() < deadline) {
        return subscription_failure(subscription::kBodyIdle);
      }
      return fail(subscription::subscription_timeout_error());
    }
    // Pieces go first, so done is acted on only when the queue is empty; testing it earlier would
    // cut off the tail of the body.
    if (!stream.pieces.empty()) {
      std::string piece = std::move(stream.pieces.front());
      stream.pieces.pop_front();
      // Released before the append so that the transfer thread can queue the next piece meanwhile.
      lock.unlock();
      // Reports only when a step boundary is crossed. With a step of 100, growing from 90 to 120
      // reports 120, and a jump from 120 to 370 reports once, as 370.
      const std::uint64_t before = body.size() / subscription::kProgressStep;
      body.append(piece);
      if (task_ && body.size() / subscription::kProgressStep > before) {
        task_->bytes(body.size());
      }
      continue;
    }
    // Tested before error, because refusing a piece may also make the client's send fail, and the
    // size is the real cause.
    if (stream.overflow) {
      return subscription_failure(subscription::kTooLarge);
    }
    if (stream.error) {
      return fail(subscription::subscription_transport_error(*stream.error));
    }
    break;  // done, every piece taken
  }

  if (body.empty()) {
    return subscription_failure(subscription::kEmptyBody);
  }
  if (!subscription::is_text(body)) {
    return subscription_failure(subscription::kNotUtf8);
  }
  if (task_) {
    // Reports the exact total, since the last bytes may not have crossed a step.
    task_->bytes(body.size());
    task_->phase(Phase::Checking);
  }
  if (auto checked = subscription::validate_content(body); !checked.ok()) {
    return fail(std::move(checked).error());
  }
  FetchedSubscription fetched;
  const Headers& headers = exchange.headers();
  fetched.usage = subscription::response_usage(headers);
  fetched.content_type = subscription::printable_header(headers, "Content-Type");
  fetched.entity_tag = subscription::printable_header(headers, "ETag");
  fetched.last_modified = subscription::printable_header(headers, "Last-Modified");
  // Taken before the move below, which leaves `body` without a dependable size.
  fetched.length = body.size();
  fetched.body = std::move(body);
  return fetched;
}

// Each pass of the loop sends the request again for one of three reasons: a 403 moves to the next
// identity, while a retryable status or a broken read repeats the same one. The last two share the
// single retry with send_request. Four identities therefore mean at most five requests, not
// counting redirects.
Result<FetchedSubscription> SubscriptionFetcher::fetch(
    std::string_view url, std::string_view user_agent, const std::optional<std::string>& etag,
    const std::optional<std::string>& last_modified) const {
  auto checked = checked_subscription_url(url);
  if (!checked.ok()) {
    return fail(std::move(checked).error());
  }
  const std::string address = checked.value().href();
  const std::vector<ClientIdentity> identities = client_identities(user_agent);
  // Checks each identity before the first request, so a bad agent fails without any network
  // traffic.
  for (const ClientIdentity& identity : identities) {
    if (Status valid = validate_user_agent(identity.user_agent); !valid.ok()) {
      return fail(std::move(valid).error());
    }
  }
  if (task_ && subscription::is_loopback_host(checked.value())) {
    task_->path("direct");
  }

  // Fixed once; identity changes, pauses and repeated reads all draw on the same budget.
  const Clock::time_point deadline = Clock::now() + budget_;
  bool retry_available = true;
  std::size_t position = 0;
  for (;;) {
    const base::http::Request request =
        identity_request(address, identities[position], etag, last_modified);
    auto sent = send_request(request, deadline, retry_available);
    if (!sent.ok()) {
      return fail(std::move(sent).error());
    }
    Exchange exchange = std::move(sent).value();
    const int status = exchange.status();
    if (task_) {
      task_->response(static_cast<std::uint16_t>(status));
    }

    if (status == 403) {
      // Moves on without spending the retry or pausing. With four identities, the fourth 403
      // brings position to 4 and ends the fetch with "HTTP 403".
      if (++position == identities.size()) {
        return fail(status_failure(status));
      }
      continue;
    }
    if (asks_for_retry(status)) {
      // Has to be read before the exchange is replaced below, which discards the headers.
      const std::chrono::milliseconds delay = subscription::retry_delay(exchange.headers());
      if (task_ && base::http::header_value(exchange.headers(), "Retry-After")) {
        task_->retry_after(advised_seconds(delay));
      }
      exchange = Exchange(nullptr, {});  // its body is never read
      auto again = retry(delay, deadline, retry_available);
      if (!again.ok()) {
        return fail(std::move(again).error());
      }
      // No retry left, or the delay doesn't fit the budget: the provider's status is reported, not
      // a timeout.
      if (!again.value()) {
        return fail(status_failure(status));
      }
      continue;
    }
    if (status == 304) {
      // Without a validator there is no earlier content that "not modified" could refer to.
      if (!etag && !last_modified) {
        return subscription_failure(kNoFirstContent);
      }
      FetchedSubscription unchanged;
      unchanged.not_modified = true;
      // The caller's validators are handed back unchanged, while the usage is taken from this
      // response.
      unchanged.entity_tag = etag;
      unchanged.last_modified = last_modified;
      unchanged.usage = subscription::response_usage(exchange.headers());
      return unchanged;
    }
    if (!is_success(status)) {
      return fail(status_failure(status));
    }

    if (task_) {
      task_->phase(Phase::Downloading);
    }
    auto read = read_response(exchange, deadline);
    // `read` is kept so that its own error can still be returned if no retry is possible. A repeat
    // starts again with an empty body.
    if (read.ok() || !transient_read_failure(read.error())) {
      return read;
    }
    exchange = Exchange(nullptr, {});  // the partial body is dropped
    auto again = retry(kTransientRetryDelay, deadline, retry_available);
    if (!again.ok()) {
      return fail(std::move(again).error());
    }
    if (!again.value()) {
      return read;
    }
  }
}

// Sends until a head arrives, at most twice. Any status counts as success here; judging it is left
// to fetch. `retry_available` belongs to the caller, so a retry spent here is gone for the whole
// fetch.
Result<Exchange> SubscriptionFetcher::send_request(const base::http::Request& request,
                                                   Clock::time_point deadline,
                                                   bool& retry_available) const {
  for (;;) {
    if (Clock::now() >= deadline) {
      return fail(subscription::subscription_timeout_error());
    }
    if (task_) {
      // Looked at before the request is announced to the task, so a cancelled task does not
      // announce another one.
      if (task_->cancelled()) {
        return fail(AppError::subscription(std::string(kCancelledMessage)));
      }
      task_->request();
    }
    auto sent = send(request, deadline);
    if (sent.ok()) {
      return std::move(sent).value();
    }
    const SendFailure& failure = sent.error();
    switch (failure.kind) {
      case SendFailure::Cancelled:
        return fail(AppError::subscription(std::string(kCancelledMessage)));
      case SendFailure::TimedOut:
        return fail(subscription::subscription_timeout_error());
      case SendFailure::Transport:
        break;
    }
    const TransportFailure::Class failure_class = TransportFailure::classify(failure.error);
    if (!retry_available || !transient(failure_class)) {
      return fail(subscription::subscription_transport_error(failure.error));
    }
    retry_available = false;
    // If the pause would use up the remaining time, the transport error is returned, which says
    // more than the timeout that would follow.
    if (deadline - Clock::now() <= kTransientRetryDelay) {
      return fail(subscription::subscription_transport_error(failure.error));
    }
    if (Status paused = pause(kTransientRetryDelay); !paused.ok()) {
      return fail(std::move(paused).error());
    }
  }
}

// True means the pause is over and the caller should ask again; false means no retry, and the
// caller reports its own failure; an error means the task was cancelled.
Result<bool> SubscriptionFetcher::retry(std::chrono::nanoseconds delay, Clock::time_point deadline,
                                        bool& retry_available) const {
  if (!retry_available) {
    return false;
  }
  // A delay that doesn't fit is refused at once: 30 s asked with 20 s left returns false without
  // waiting, and the retry stays unspent.
  if (delay >= deadline - Clock::now()) {
    return false;
  }
  retry_available = false;
  if (Status paused = pause(delay); !paused.ok()) {
    return fail(std::move(paused).error());
  }
  return true;
}

// Without a task nothing can cancel the wait, so it sleeps out the delay. With one, a cancellation
// ends the pause early and becomes the error.
Status SubscriptionFetcher::pause(std::chrono::nanoseconds delay) const {
  if (!task_) {
    (void)base::sleep_for({}, delay);
    return {};
  }
  task_->phase(Phase::Retrying);
  if (task_->cancelled() || task_->wait_for_cancellation(delay)) {
    return fail(AppError::subscription(std::string(kCancelledMessage)));
  }
  return {};
}

}  // namespace quorvine::subscription_task
