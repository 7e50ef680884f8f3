#pragma once
// The client of one subscription download: the path it takes (through the running kernel,
// directly, or through a local proxy), its limits and redirect policy, a send raced with the
// task's cancellation, and the bounded read of the response body.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.hpp"
#include "guard/subscription_task.hpp"
#include "store/error.hpp"
#include "store/storage.hpp"
#include "subscriptions/response.hpp"
#include "subscriptions/url_policy.hpp"

namespace quorvine::runtime {
class MihomoRuntime;
struct AppHandle;
}  // namespace quorvine::runtime

namespace quorvine::subscription_task {

using subscription::FetchedSubscription;

inline constexpr std::string_view kNeedProxyPort = "请填写已运行的本地 HTTP 代理端口";
inline constexpr std::string_view kBadUserAgent = "订阅客户端标识包含无效字符";
inline constexpr std::string_view kNoFirstContent = "订阅服务未返回首次添加所需内容";

// The user agents tried after the caller's own when a provider answers 403.
inline constexpr std::string_view kDefaultUserAgent = "clash.meta";
inline constexpr std::string_view kLegacyUserAgent = "ClashforWindows/0.20.39";
inline constexpr std::string_view kBrowserAccept =
    "application/yaml, text/yaml, text/plain, application/octet-stream;q=0.9, */*;q=0.5";
inline constexpr std::string_view kBrowserAcceptLanguage = "zh-CN,zh;q=0.9,en;q=0.6";
// The pause before the one retry after a transport failure or a broken body.
inline constexpr std::chrono::milliseconds kTransientRetryDelay{200};

// Design limits of one download; each is waited for through base::scaled.
inline constexpr std::chrono::seconds kDownloadBudget{60};
inline constexpr std::chrono::seconds kReadIdleLimit{15};
inline constexpr std::chrono::seconds kConnectTimeout{15};
inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr int kMaxRedirects = 4;

// What building a fetcher needs of the application.
struct FetcherEnvironment {
  // Whether the kernel supervisor's phase is running now.
  std::function<bool()> kernel_running;
  // The application-data store, read for the mixed port only when the kernel runs.
  std::function<Result<storage::AppStorage>()> open_store;
  // A CA bundle trusted in place of the system store; set only by tests with a throw-away CA.
  std::string trusted_ca_file;
};

// The application's environment: the supervisor's status and the per-user store.
FetcherEnvironment fetcher_environment(runtime::MihomoRuntime& runtime,
                                       const runtime::AppHandle& app);

// The subscription URL as the policy accepts it; its href(), not the text as typed, is what is
// requested (the parser drops surrounding spaces and tabs and encodes what a request line cannot
// carry).
Result<base::url::Url> checked_subscription_url(std::string_view url);

// Nothing, or INVALID_INPUT: a user agent with a control character would inject header lines.
Status validate_user_agent(std::string_view user_agent);

// One way of presenting the client to a provider: the user agent, whether the caller's stored
// validators go with it, and whether it sends the browser-like headers.
struct ClientIdentity {
  std::string user_agent;
  bool validators = false;
  bool browser_headers = false;

  friend bool operator==(const ClientIdentity&, const ClientIdentity&) = default;
};

// The identities one download tries in turn, the caller's user agent (trimmed; "clash.meta" when
// blank) first.
std::vector<ClientIdentity> client_identities(std::string_view user_agent);

// The GET of `url` as `identity` presents it, headers in their fixed order.
base::http::Request identity_request(std::string_view url, const ClientIdentity& identity,
                                     const std::optional<std::string>& etag,
                                     const std::optional<std::string>& last_modified);

// The head of one response whose body may still be on its way.
class Exchange {
 public:
  struct Stream;
  Exchange(std::shared_ptr<Stream> stream, base::http::ResponseHead head);
  ~Exchange();
  Exchange(Exchange&&) noexcept;
  Exchange& operator=(Exchange&&) noexcept;

  int status() const { return head_.status; }
  const base::http::Headers& headers() const { return head_.headers; }

 private:
  friend class SubscriptionFetcher;
  std::shared_ptr<Stream> stream_;
  base::http::ResponseHead head_;
};

// Why a send produced no response.
struct SendFailure {
  enum Kind { Cancelled, TimedOut, Transport } kind = Transport;
  base::http::Error error;  // for Transport
};

class SubscriptionFetcher {
 public:
  // Chooses the path (the kernel's state is read once, now), builds the client and records the
  // path label on the task; fails when the options are incomplete or the task is already
  // cancelled.
  static Result<SubscriptionFetcher> for_task(const FetcherEnvironment& environment,
                                              const DownloadOptions& options,
                                              std::shared_ptr<Task> task);

  const std::shared_ptr<Task>& task() const { return task_; }
  std::chrono::nanoseconds budget() const { return budget_; }
  std::chrono::nanoseconds read_idle() const { return read_idle_; }
  const base::http::Client& client() const { return client_; }

  // Downloads the subscription behind `url`: identity after identity while the provider answers
  // 403, the caller's validators with the first, one shared retry for a transient failure or a
  // status that asks for one, everything within the download budget. `etag` and
  // `last_modified` come from an earlier download; a 304 then gives the not-modified result.
  Result<FetchedSubscription> fetch(std::string_view url, std::string_view user_agent,
                                    const std::optional<std::string>& etag,
                                    const std::optional<std::string>& last_modified) const;

  // One request to its response of any status, reported to the task as an attempt. A transient
  // transport failure is sent once more after a short pause while `retry_available` holds (and
  // uses it up).
  Result<Exchange> send_request(const base::http::Request& request,
                                std::chrono::steady_clock::time_point deadline,
                                bool& retry_available) const;

  // Pauses for `delay` and answers true when the one retry is still available and the pause
  // ends before `deadline`; false, without pausing, otherwise. Fails when the task is cancelled.
  Result<bool> retry(std::chrono::nanoseconds delay, std::chrono::steady_clock::time_point deadline,
                     bool& retry_available) const;

  // Waits `delay`, with a task in the retrying phase and given up on cancellation.
  Status pause(std::chrono::nanoseconds delay) const;

  // Sends one request and waits for the head of its final response, at most until `deadline`,
  // giving up at once when the task is cancelled. The body is read by read_response.
  base::Result<Exchange, SendFailure> send(base::http::Request request,
                                           std::chrono::steady_clock::time_point deadline) const;

  // Reads and checks the body of a successful response: at most 4 MiB, no piece awaited longer
  // than the read-idle limit or past `deadline`, progress every 64 KiB, UTF-8, the content's shape.
  Result<FetchedSubscription> read_response(Exchange& exchange,
                                            std::chrono::steady_clock::time_point deadline) const;

 private:
  SubscriptionFetcher(std::shared_ptr<Task> task, base::http::Client client,
                      std::shared_ptr<std::atomic<bool>> origin_is_loopback);

  std::shared_ptr<Task> task_;
  base::http::Client client_;
  // Whether the request being sent started at a loopback host; the redirect policy asks it.
  std::shared_ptr<std::atomic<bool>> origin_is_loopback_;
  std::chrono::nanoseconds budget_;
  std::chrono::nanoseconds read_idle_;
};

}  // namespace quorvine::subscription_task
