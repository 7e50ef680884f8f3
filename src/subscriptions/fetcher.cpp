#include "subscriptions/fetcher.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <stop_token>
#include <utility>

#include "base/sync.hpp"
#include "base/threads.hpp"
#include "base/utf8.hpp"
#include "kernel_app/runtime.hpp"
#include "kernel_app/runtime_app.hpp"
#include "subscriptions/transport_failure.hpp"

namespace quorvine::subscription_task {

using base::http::Error;
using base::http::Headers;
using base::http::ResponseHead;
using Clock = std::chrono::steady_clock;

// The body of one response as the transfer thread hands it over, piece by piece.
struct Exchange::Stream {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::optional<ResponseHead> head;
  std::deque<std::string> pieces;
  std::uint64_t received = 0;
  bool overflow = false;  // a piece would have passed the cap; the transfer stopped there
  bool done = false;
  std::optional<Error> error;
  std::stop_source stop;  // ends the transfer
  std::optional<std::stop_callback<std::function<void()>>> forward_cancel;
};

Exchange::Exchange(std::shared_ptr<Stream> stream, ResponseHead head)
    : stream_(std::move(stream)), head_(std::move(head)) {}

Exchange::~Exchange() {
  if (stream_) {
    stream_->stop.request_stop();  // nobody reads the rest
  }
}

Exchange::Exchange(Exchange&&) noexcept = default;
Exchange& Exchange::operator=(Exchange&&) noexcept = default;

namespace {

using subscription::kMaxBodyBytes;

bool is_success(int status) {
  return status >= 200 && status <= 299;
}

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
  if (!origin_is_loopback && subscription::is_local_address(url)) {
    return false;
  }
  if (url.scheme == "https") {
    return true;
  }
  return url.scheme == "http" && subscription::is_loopback_host(url) && origin_is_loopback;
}

}  // namespace

FetcherEnvironment fetcher_environment(runtime::MihomoRuntime& runtime,
                                       const runtime::AppHandle& app) {
  return FetcherEnvironment{
      .kernel_running =
          [&runtime, app] { return runtime.status(&app).phase == models::RuntimePhase::Running; },
      .open_store = [] { return storage::AppStorage::from_app(); },
      .trusted_ca_file = {},
  };
}

Status validate_user_agent(std::string_view user_agent) {
  const bool control = std::any_of(user_agent.begin(), user_agent.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (control) {
    return fail(AppError::invalid_input(std::string(kBadUserAgent)));
  }
  return {};
}

SubscriptionFetcher::SubscriptionFetcher(std::shared_ptr<Task> task, base::http::Client client,
                                         std::shared_ptr<std::atomic<bool>> origin_is_loopback)
    : task_(std::move(task)),
      client_(std::move(client)),
      origin_is_loopback_(std::move(origin_is_loopback)),
      budget_(base::scaled(kDownloadBudget)),
      read_idle_(base::scaled(kReadIdleLimit)) {}

Result<SubscriptionFetcher> SubscriptionFetcher::for_task(const FetcherEnvironment& environment,
                                                          const DownloadOptions& options,
                                                          std::shared_ptr<Task> task) {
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
    task->path(label);
    if (task->cancelled()) {
      return fail(AppError::subscription(std::string(kCancelledMessage)));
    }
  }
  return fetcher;
}

base::Result<Exchange, SendFailure> SubscriptionFetcher::send(base::http::Request request,
                                                              Clock::time_point deadline) const {
  if (auto parsed = base::url::parse(request.url); parsed.ok()) {
    origin_is_loopback_->store(subscription::is_loopback_host(parsed.value()));
  } else {
    origin_is_loopback_->store(false);
  }

  auto stream = std::make_shared<Exchange::Stream>();
  const std::stop_token cancelled = task_ ? task_->cancellation() : std::stop_token();
  stream->forward_cancel.emplace(
      cancelled, std::function<void()>([stream = stream.get()] { stream->stop.request_stop(); }));
  Exchange exchange(stream, {});

  request.cancel = stream->stop.get_token();
  request.max_body_bytes = std::numeric_limits<std::uint64_t>::max();  // the sink keeps the cap
  request.on_head = [stream](const ResponseHead& head) {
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
      if (stream->received + piece.size() > kMaxBodyBytes) {
        stream->overflow = true;
      } else {
        stream->received += piece.size();
        stream->pieces.emplace_back(piece);
      }
    }
    stream->changed.notify_all();
    return !stream->overflow;
  };

  // The transfer runs on its own thread so that a cancellation or the budget ends the wait at
  // once; it stops by itself soon after its stop is requested.
  const base::http::Client client = client_;
  const bool posted =
      base::blocking_pool().post([stream, client, request = std::move(request)]() mutable {
        auto result = client.send(request);
        {
          const std::lock_guard lock(stream->mutex);
          stream->done = true;
          if (!result.ok()) {
            stream->error = std::move(result).error();
          } else if (!stream->head) {
            stream->head = ResponseHead{result.value().status, result.value().headers};
          }
        }
        stream->changed.notify_all();
      });
  if (!posted) {
    Error error;
    error.kind = base::http::ErrorKind::Other;
    error.detail = "the transfer could not be started";
    return base::fail(SendFailure{SendFailure::Transport, std::move(error)});
  }

  std::unique_lock lock(stream->mutex);
  const bool arrived = stream->changed.wait_until(
      lock, cancelled, deadline, [&] { return stream->head.has_value() || stream->done; });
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
    body.reserve(*declared);
  }
  for (;;) {
    std::unique_lock lock(stream.mutex);
    const auto now = Clock::now();
    if (now >= deadline) {
      return fail(subscription::subscription_timeout_error());
    }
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
    if (!stream.pieces.empty()) {
      std::string piece = std::move(stream.pieces.front());
      stream.pieces.pop_front();
      lock.unlock();
      const std::uint64_t before = body.size() / subscription::kProgressStep;
      body.append(piece);
      if (task_ && body.size() / subscription::kProgressStep > before) {
        task_->bytes(body.size());
      }
      continue;
    }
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
  if (!base::utf8::is_valid(body)) {
    return subscription_failure(subscription::kNotUtf8);
  }
  if (task_) {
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
  fetched.length = body.size();
  fetched.body = std::move(body);
  return fetched;
}

}  // namespace quorvine::subscription_task
