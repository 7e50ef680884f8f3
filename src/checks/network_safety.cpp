/*
 * Checks whether the outside network can be reached, either through the kernel's local proxy port
 * or over the TUN route, by requesting a small table of targets and comparing HTTP statuses. Each
 * request runs on the blocking pool and hands its result back through a shared queue; the results
 * are put in table order and assembled into a report. A report succeeds once one non-advisory
 * target passes, and the other failures become warnings. The local route is tried at most twice in
 * full, while the TUN route repeats only the targets worth repeating under one deadline for all
 * attempts. When no basic target passes, `require_connectivity` turns the report into an error
 * that also says whether trying again makes sense.
 */
#include "checks/network_safety.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "base/sync.hpp"
#include "base/threads.hpp"
#include "store/app_log.hpp"

namespace quorvine::network_safety {
namespace {

constexpr std::string_view kGoogleUrl = "https://www.gstatic.com/generate_204";
constexpr std::string_view kCloudflareUrl = "https://cp.cloudflare.com";
constexpr std::string_view kOpenAiUrl = "https://api.openai.com/v1/models";

// Changes only A to Z, whatever the locale, so the bytes of multi-byte characters in a message
// stay as they are.
std::string lowercase_ascii(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return lower;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string_view class_text(TransportFailure failure) {
  switch (failure) {
    case TransportFailure::Certificate:
      return "安全连接校验未通过";
    case TransportFailure::Timeout:
      return "连接或响应超时";
    case TransportFailure::Dns:
      return "DNS 解析失败";
    case TransportFailure::Tunnel:
      return "代理 CONNECT 隧道建立失败";
    case TransportFailure::TlsHandshakeInterrupted:
      return "TLS 握手期间连接中断";
    case TransportFailure::Tls:
      return "TLS 协议协商未通过";
    case TransportFailure::Connect:
      return "TCP/代理连接失败";
    case TransportFailure::Other:
      break;
  }
  return "网络传输失败";
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - since)
                                        .count());
}

using SteadyClock = std::chrono::steady_clock;

std::chrono::milliseconds scaled_ms(std::chrono::seconds duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::scaled(duration));
}

// Turns an exception from the client's constructor into an error Result, so the callers here need
// no `try` of their own.
Result<base::http::Client> build_client(base::http::ClientOptions options) {
  try {
    return base::http::Client(std::move(options));
  } catch (const std::exception& failure) {
    return fail(AppError::runtime(failure.what()));
  }
}

// Finished checks of one TUN attempt, in the order they finish.
struct Finished {
  std::mutex mutex;
  // The `_any` variant is needed because only it can wait with a stop token, as `run_attempt`
  // does.
  std::condition_variable_any ready;
  std::deque<std::pair<std::size_t, NetworkSafetyCheck>> queue;
};

// Starts `check_target` for each chosen target on the blocking pool; each result arrives in
// `finished` tagged with its target's index. `stop` abandons the requests still running.
std::shared_ptr<Finished> start_checks(const base::http::Client& client,
                                       const std::vector<SafetyTarget>& targets,
                                       const std::vector<std::size_t>& chosen,
                                       std::stop_token stop) {
  // Shared with every posted task: `run_attempt` may return while abandoned requests are still
  // ending, and they must find the mutex and queue alive.
  auto finished = std::make_shared<Finished>();
  for (const std::size_t index : chosen) {
    // The task captures its own client and target objects, not references to the caller's, since
    // it can outlive the attempt that posted it.
    const bool posted =
        base::blocking_pool().post([client, target = targets[index], index, finished, stop] {
          NetworkSafetyCheck check = check_target(client, target, stop);
          const std::lock_guard hold(finished->mutex);
          finished->queue.emplace_back(index, std::move(check));
          finished->ready.notify_all();
        });
    if (!posted) {
      // The process is ending: the check runs here rather than never.
      NetworkSafetyCheck check = check_target(client, targets[index], stop);
      const std::lock_guard hold(finished->mutex);
      finished->queue.emplace_back(index, std::move(check));
    }
  }
  return finished;
}

// Goes by the target's name, as a finished check does not carry the advisory flag. A wrong HTTP
// status has no `failure_kind` and is therefore not retryable.
bool retryable_basic(const NetworkSafetyCheck& check) {
  return !check.success && check.target != kOpenAiTarget && check.failure_kind &&
         retryable(*check.failure_kind);
}

// The same rule for the TUN route, read from the table's advisory flag. An empty slot, a pass, a
// wrong status such as 503 and a certificate failure all give false; a timeout on a basic target
// gives true.
bool worth_retrying(const std::optional<NetworkSafetyCheck>& slot, const SafetyTarget& target) {
  return slot && !target.advisory && !slot->success && slot->failure_kind &&
         retryable(*slot->failure_kind);
}

// Drops targets without a result and keeps table order. Gaps arise when an attempt ends early on
// the first basic pass.
std::vector<NetworkSafetyCheck> filled(
    const std::vector<std::optional<NetworkSafetyCheck>>& slots) {
  std::vector<NetworkSafetyCheck> checks;
  for (const auto& slot : slots) {
    if (slot) {
      checks.push_back(*slot);
    }
  }
  return checks;
}

// Stands in for a check that had no result at the deadline. Its latency is the configured limit,
// not a measured time, and its kind is Timeout, so it counts as retryable for a basic target.
NetworkSafetyCheck cut_at_deadline(const SafetyTarget& target) {
  NetworkSafetyCheck cut;
  cut.target = target.name;
  cut.url = target.url;
  cut.expected_status = target.expected_status;
  cut.latency_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kTunCheckLimit).count());
  cut.detail = std::string(kTunCheckCutText);
  cut.failure_kind = TransportFailure::Timeout;
  return cut;
}

// Done covers both an attempt whose checks all finished and one cut at the deadline. Stopped comes
// only from the caller's token.
enum class AttemptEnd { BasicPassed, Done, Stopped };

// One attempt: the chosen checks at once, each bounded by the deadline and handled as it
// finishes; with `stop_early` a basic target that passes ends the attempt there.
AttemptEnd run_attempt(const base::http::Client& client, const std::vector<SafetyTarget>& targets,
                       const std::vector<std::size_t>& chosen,
                       std::vector<std::optional<NetworkSafetyCheck>>& slots, bool stop_early,
                       SteadyClock::time_point deadline, std::stop_token stop) {
  // The requests listen to this source and not to the caller's token, so an early pass or the
  // deadline can abandon them without touching the caller's token. A stop by the caller reaches
  // them through the `request_stop` below.
  std::stop_source attempt;
  const auto finished = start_checks(client, targets, chosen, attempt.get_token());
  std::set<std::size_t> pending(chosen.begin(), chosen.end());
  while (!pending.empty()) {
    std::optional<std::pair<std::size_t, NetworkSafetyCheck>> next;
    {
      const base::WaitScope waiting;
      std::unique_lock hold(finished->mutex);
      // Wakes for a result, the deadline or the caller's stop. The queue is tested again
      // afterwards, so a result that is already there is handled before a stop or deadline takes
      // effect.
      finished->ready.wait_until(hold, stop, deadline, [&] { return !finished->queue.empty(); });
      if (!finished->queue.empty()) {
        // One result is taken per pass, and the lock is released before logging, so checks that
        // finish meanwhile are not held up.
        next = std::move(finished->queue.front());
        finished->queue.pop_front();
      }
    }
    // An empty queue here means stop or deadline. Either way the running requests are abandoned,
    // and results they still deliver are not read.
    if (!next) {
      attempt.request_stop();
      if (stop.stop_requested()) {
        return AttemptEnd::Stopped;
      }
      // Only targets still pending are overwritten. With google finished and cloudflare not,
      // google keeps its own result and cloudflare gets the cut one.
      for (const std::size_t index : pending) {
        NetworkSafetyCheck cut = cut_at_deadline(targets[index]);
        log_check(cut);
        slots[index] = std::move(cut);
      }
      return AttemptEnd::Done;
    }
    auto& [index, check] = *next;
    log_check(check);
    pending.erase(index);
    // Must be read before the check is moved into its slot on the next line.
    const bool basic_passed = check.success && !targets[index].advisory;
    slots[index] = std::move(check);
    // Targets still running keep what their slots held before: nothing in the first attempt, the
    // earlier failure in a later one.
    if (stop_early && basic_passed) {
      attempt.request_stop();
      return AttemptEnd::BasicPassed;
    }
  }
  return AttemptEnd::Done;
}

// The pointer leads into `targets` and lives no longer than that vector; null when no target has
// the name.
const SafetyTarget* find_target(const std::vector<SafetyTarget>& targets, std::string_view name) {
  for (const SafetyTarget& target : targets) {
    if (target.name == name) {
      return &target;
    }
  }
  return nullptr;
}

}  // namespace

// Built once on the first call, so the reference stays valid afterwards. The third target expects
// 401 because the request carries no login: that answer already proves the interface can be
// reached. Being advisory, it cannot make a report succeed on its own.
const std::vector<SafetyTarget>& default_targets() {
  static const std::vector<SafetyTarget> targets = {
      {.name = "google", .url = std::string(kGoogleUrl), .expected_status = 204, .advisory = false},
      {.name = "cloudflare",
       .url = std::string(kCloudflareUrl),
       .expected_status = 204,
       .advisory = false},
      {.name = std::string(kOpenAiTarget),
       .url = std::string(kOpenAiUrl),
       .expected_status = 401,
       .advisory = true},
  };
  return targets;
}

// True for failures that can pass by themselves, such as a timeout or a broken connect. A rejected
// certificate or failed TLS negotiation would most likely end the same way again.
bool retryable(TransportFailure failure) {
  switch (failure) {
    case TransportFailure::Timeout:
    case TransportFailure::TlsHandshakeInterrupted:
    case TransportFailure::Dns:
    case TransportFailure::Tunnel:
    case TransportFailure::Connect:
      return true;
    case TransportFailure::Certificate:
    case TransportFailure::Tls:
    case TransportFailure::Other:
      break;
  }
  return false;
}

// Sorts an error by its kind and by words in its message, the first matching branch winning, so
// the order of the branches matters. "TLS handshake: unexpected EOF" has both TLS words and a
// closed connection and becomes TlsHandshakeInterrupted, which is retryable; "TLS protocol
// version" without a closed connection becomes Tls, which is not.
Classified transport_error(const base::http::Error& error) {
  const std::string cause = error.message();
  const std::string lower = lowercase_ascii(cause);
  const bool closed = contains(lower, "eof") || contains(lower, "connection reset") ||
                      contains(lower, "connection aborted") || contains(lower, "broken pipe") ||
                      contains(lower, "connection closed before message completed") ||
                      error.kind == base::http::ErrorKind::Interrupted;
  const bool tls_words = contains(lower, "tls") || contains(lower, "handshake");
  TransportFailure failure = TransportFailure::Other;
  // Tested first because certificate messages often mention TLS or a handshake too. With a closed
  // connection they would otherwise be taken for an interrupted handshake and retried.
  if (error.kind == base::http::ErrorKind::Certificate || contains(lower, "certificate") ||
      contains(lower, "invalid peer") || contains(lower, "certnotvalid")) {
    failure = TransportFailure::Certificate;
  } else if (error.kind == base::http::ErrorKind::Timeout) {
    failure = TransportFailure::Timeout;
  } else if (error.kind == base::http::ErrorKind::Dns || contains(lower, "dns") ||
             contains(lower, "resolve")) {
    failure = TransportFailure::Dns;
  } else if (contains(lower, "tunnel")) {
    failure = TransportFailure::Tunnel;
  } else if (tls_words && closed) {
    failure = TransportFailure::TlsHandshakeInterrupted;
  } else if (tls_words || error.kind == base::http::ErrorKind::Tls) {
    failure = TransportFailure::Tls;
  } else if (error.kind == base::http::ErrorKind::Connect || closed) {
    failure = TransportFailure::Connect;
  }
  std::string detail(class_text(failure));
  if (!cause.empty()) {
    // The cause comes from outside and ends up in logs, warnings and error texts, so it goes
    // through `sanitize` here, once for all of them.
    detail += "：" + app_log::sanitize(cause);
  }
  return Classified{.failure = failure, .detail = std::move(detail)};
}

Result<base::http::Client> tun_client() {
  return tun_client_trusting({});
}

// Sets no proxy, unlike `local_client_options`: the request is meant to take the system's own
// route, which is what the TUN check tests.
Result<base::http::Client> tun_client_trusting(const std::string& trusted_ca_file) {
  base::http::ClientOptions options;
  options.connect_timeout = scaled_ms(kTunConnectTimeout);
  options.total_timeout = scaled_ms(kRequestTimeout);
  options.redirects.max_redirects = kMaxRedirects;
  options.fresh_connection_per_request = true;
  options.ca_bundle_path = trusted_ca_file;
  return build_client(std::move(options));
}

// Runs all targets at once and waits for every one. There is no deadline here; the client's
// timeouts bound each request. A stop does not end the wait itself but makes the requests give up,
// and each still delivers a result. An empty table returns at once.
std::vector<NetworkSafetyCheck> run_checks(const base::http::Client& client,
                                           const std::vector<SafetyTarget>& targets,
                                           std::stop_token stop) {
  std::vector<std::size_t> all(targets.size());
  for (std::size_t index = 0; index < all.size(); ++index) {
    all[index] = index;
  }
  const auto finished = start_checks(client, targets, all, std::move(stop));
  std::vector<std::optional<NetworkSafetyCheck>> slots(targets.size());
  {
    const base::WaitScope waiting;
    std::unique_lock hold(finished->mutex);
    finished->ready.wait(hold, [&] { return finished->queue.size() == targets.size(); });
    // Turns finishing order back into table order: results arriving for targets 2, 0, 1 are
    // returned as 0, 1, 2.
    for (auto& [index, check] : finished->queue) {
      slots[index] = std::move(check);
    }
  }
  return filled(slots);
}

// Does one request and never reports an error of its own: a transport failure is classified into
// the check. `failure_kind` is set only then, so an answer with the wrong status leaves it empty,
// and that is what keeps such answers from being retried.
NetworkSafetyCheck check_target(const base::http::Client& client, const SafetyTarget& target,
                                std::stop_token stop) {
  NetworkSafetyCheck check;
  check.target = target.name;
  check.url = target.url;
  check.expected_status = target.expected_status;
  base::http::Request request;
  request.url = target.url;
  request.cancel = std::move(stop);
  // The head decides; the body is never read.
  request.on_head = [](const base::http::ResponseHead&) { return false; };
  const auto started = std::chrono::steady_clock::now();
  auto answer = client.send(request);
  // Measured before the outcome is examined, so failures carry their duration as well.
  check.latency_ms = elapsed_ms(started);
  if (!answer.ok()) {
    Classified classified = transport_error(answer.error());
    check.failure_kind = classified.failure;
    check.detail = std::move(classified.detail);
    return check;
  }
  const int status = answer.value().status;
  check.actual_status = static_cast<std::uint16_t>(status);
  check.success = status == target.expected_status;
  if (!check.success) {
    // The 401 text is reached only when 401 was the expected status, as any mismatch is caught by
    // the branch above.
    check.detail = fmt::format("期望 HTTP {}，实际 HTTP {}", target.expected_status, status);
  } else if (status == 401) {
    check.detail = "HTTP 401：仅证明接口可达，未验证登录或模型请求";
  } else {
    check.detail = fmt::format("HTTP {}", status);
  }
  return check;
}

// Success needs one passing target that the table lists as not advisory. With google timed out,
// cloudflare at 204 and the OpenAI target at 403, the report succeeds and carries two warnings. A
// check whose name is not in `targets` cannot make it succeed, but its failure is warned about as
// a basic one.
NetworkSafetyReport assemble_report(std::string proxy_endpoint,
                                    std::vector<NetworkSafetyCheck> checks,
                                    const std::vector<SafetyTarget>& targets) {
  NetworkSafetyReport report;
  for (const NetworkSafetyCheck& check : checks) {
    const SafetyTarget* target = find_target(targets, check.target);
    if (check.success) {
      report.success = report.success || (target != nullptr && !target->advisory);
      continue;
    }
    if (target != nullptr && target->advisory) {
      report.warnings.push_back(
          fmt::format("OpenAI 专项检测未通过: {}；不影响基础连通性判定", check.detail));
    } else {
      report.warnings.push_back(
          fmt::format("基础连通性检测目标 {} 未通过: {}", check.target, check.detail));
    }
  }
  // The checks are moved only now, since the loop above still reads them.
  report.proxy_endpoint = std::move(proxy_endpoint);
  report.checks = std::move(checks);
  return report;
}

// ---- the local route ----

std::string local_proxy_address(std::uint16_t mixed_port) {
  // The http scheme describes the hop to the proxy on this machine; the targets keep their own
  // https addresses.
  return fmt::format("http://127.0.0.1:{}", mixed_port);
}

base::http::ClientOptions local_client_options(std::uint16_t mixed_port,
                                               const std::string& trusted_ca_file) {
  base::http::ClientOptions options;
  options.proxy = local_proxy_address(mixed_port);
  options.connect_timeout = scaled_ms(kLocalConnectTimeout);
  options.total_timeout = scaled_ms(kRequestTimeout);
  options.redirects.max_redirects = kMaxRedirects;
  options.fresh_connection_per_request = true;
  options.ca_bundle_path = trusted_ca_file;
  return options;
}

// One pass over the targets. An error means only that the client could not be built; failed checks
// stay inside the report, and judging them is left to the caller.
Result<NetworkSafetyReport> inspect_local_proxy(const models::AppSettings& settings,
                                                const Reach& reach, std::stop_token stop) {
  std::string proxy = local_proxy_address(settings.mixed_port);
  auto client = build_client(local_client_options(settings.mixed_port, reach.trusted_ca_file));
  if (!client) {
    return fail(std::move(client).error());
  }
  std::vector<NetworkSafetyCheck> checks = run_checks(*client, reach.targets, stop);
  // Abandoned checks say nothing about the route.
  for (const NetworkSafetyCheck& check : checks) {
    if (!stop.stop_requested()) {
      log_check(check);
    }
  }
  return assemble_report(std::move(proxy), std::move(checks), reach.targets);
}

Result<NetworkSafetyReport> verify_local_proxy(const models::AppSettings& settings,
                                               const Reach& reach) {
  auto report = inspect_local_proxy(settings, reach);
  if (!report) {
    return report;
  }
  // Tries again only when no basic target passed and at least one basic failure may be temporary.
  // A timeout beside a certificate failure leads to a second pass; two certificate failures go
  // straight to the verdict.
  if (!report->success && std::ranges::any_of(report->checks, retryable_basic)) {
    app_log::record(app_log::LogLevel::Warn, app_log::LogSource::NetworkPreflight, kLocalRetryText);
    // The empty stop token can never be stopped, so this pause cannot be cut short.
    base::sleep_for({}, base::scaled(kLocalRetryPause));
    // The second pass checks every target again and replaces the first report whole, unlike the
    // TUN route, which keeps earlier results.
    report = inspect_local_proxy(settings, reach);
    if (!report) {
      return report;
    }
  }
  // The command does not look at the kernel, so the verdict claims nothing about it.
  return require_connectivity(std::move(report).value(), kLocalPrefix, KernelClaim::Unknown);
}

// ---- the TUN route ----

Result<NetworkSafetyReport> inspect_tun_with_retry(const base::http::Client& client,
                                                   const TunProgress& progress, bool stop_early,
                                                   const TunRetry& retry, KernelClaim claim) {
  const std::vector<SafetyTarget>& targets = retry.targets;
  // One deadline covers all attempts and the pauses between them. One given by the caller is used
  // as it is, without scaling.
  const auto deadline = retry.deadline.value_or(SteadyClock::now() + base::scaled(kTunCheckLimit));
  const auto stopped = [] { return fail(AppError::runtime(std::string(kTunCheckStoppedText))); };
  const auto report_of = [&targets](const std::vector<std::optional<NetworkSafetyCheck>>& slots) {
    return assemble_report(std::string(kTunEndpoint), filled(slots), targets);
  };
  // Kept across attempts: a target that is not chosen again keeps its last result, so the final
  // report covers them all.
  std::vector<std::optional<NetworkSafetyCheck>> slots(targets.size());
  // Number of the last attempt that really started, for the error text. It stays 0 when the
  // deadline had passed before the first.
  int begun = 0;
  for (int attempt = 1; attempt <= kTunAttempts; ++attempt) {
    if (attempt > 1) {
      const auto pause = base::scaled(kTunAttemptPause);
      // A pause that would reach the deadline is not begun, as no time would be left for checks;
      // the verdict then uses the results so far.
      if (SteadyClock::now() + pause >= deadline) {
        break;
      }
      if (!base::sleep_for(retry.stop, pause)) {
        return stopped();
      }
    }
    if (SteadyClock::now() >= deadline) {
      break;
    }
    begun = attempt;
    if (progress) {
      // The argument is false for the first attempt and true for every repeat.
      progress(attempt > 1);
    }
    app_log::record(app_log::LogLevel::Info, app_log::LogSource::NetworkPreflight,
                    fmt::format("TUN 外网检查：第 {}/{} 次；总时限 {} 秒", attempt, kTunAttempts,
                                kTunCheckLimit.count()));
    std::vector<std::size_t> chosen;
    for (std::size_t index = 0; index < targets.size(); ++index) {
      // The first attempt takes every target, later ones only basic targets with a retryable
      // failure. If google timed out, cloudflare answered 503 and the OpenAI target failed on DNS,
      // the second attempt runs google alone.
      if (attempt == 1 || worth_retrying(slots[index], targets[index])) {
        chosen.push_back(index);
      }
    }
    const AttemptEnd end =
        run_attempt(client, targets, chosen, slots, stop_early, deadline, retry.stop);
    if (end == AttemptEnd::Stopped) {
      return stopped();
    }
    NetworkSafetyReport report = report_of(slots);
    // With `stop_early` the report returned here may lack targets that had not finished;
    // `finish_tun_diagnostics` can add them later.
    if (end == AttemptEnd::BasicPassed || report.success) {
      return report;
    }
    bool again = false;
    for (std::size_t index = 0; index < targets.size(); ++index) {
      again = again || worth_retrying(slots[index], targets[index]);
    }
    // Ends the loop before the last attempt when nothing left could change, for example when both
    // basic targets failed on their certificates.
    if (!again) {
      break;
    }
  }
  // Every report with a passing basic target has returned from the loop, so this call always
  // yields the error.
  return require_connectivity(report_of(slots),
                              fmt::format("TUN 外网健康检查失败（已检查 {} 次，最多 {} 秒）", begun,
                                          kTunCheckLimit.count()),
                              claim);
}

Result<NetworkSafetyReport> verify_tun_route(const base::http::Client& client,
                                             const TunRetry& retry) {
  return verify_tun_route_with_progress(client, {}, retry);
}

// Does not stop early, so every target gets a result before success is reported, as far as the
// deadline allows.
Result<NetworkSafetyReport> verify_tun_route_with_progress(const base::http::Client& client,
                                                           const TunProgress& progress,
                                                           const TunRetry& retry) {
  // The command does not look at the kernel, so the verdict claims nothing about it.
  return inspect_tun_with_retry(client, progress, false, retry, KernelClaim::Unknown);
}

// Ends on the first basic target that passes, so startup does not wait for slower ones. The
// Started claim makes a failure say that the kernel is running, which the caller must have made
// sure of.
Result<NetworkSafetyReport> verify_tun_startup(const base::http::Client& client,
                                               const TunProgress& progress, const TunRetry& retry) {
  return inspect_tun_with_retry(client, progress, true, retry, KernelClaim::Started);
}

// Completes a report that ended early: only targets without a check are requested, and existing
// results are kept. The client is built first, so a failure to build it is returned even when
// nothing is missing.
Result<NetworkSafetyReport> finish_tun_diagnostics(NetworkSafetyReport report, const Reach& reach,
                                                   std::stop_token stop) {
  auto client = tun_client_trusting(reach.trusted_ca_file);
  if (!client) {
    return fail(std::move(client).error());
  }
  const std::vector<SafetyTarget>& table = reach.targets;
  std::vector<SafetyTarget> missing;
  for (const SafetyTarget& target : table) {
    const bool present = std::ranges::any_of(report.checks, [&](const NetworkSafetyCheck& check) {
      return check.target == target.name;
    });
    if (!present) {
      missing.push_back(target);
    }
  }
  std::vector<NetworkSafetyCheck> checks = std::move(report.checks);
  if (!missing.empty()) {
    // The loop owns the returned vector, so each check can be moved out after it is logged.
    for (NetworkSafetyCheck& check : run_checks(*client, missing, std::move(stop))) {
      log_check(check);
      checks.push_back(std::move(check));
    }
  }
  // Names outside the table sort before all others.
  const auto position = [&table](const NetworkSafetyCheck& check) -> std::ptrdiff_t {
    const auto found = std::ranges::find_if(
        table, [&](const SafetyTarget& target) { return target.name == check.target; });
    return found == table.end() ? -1 : found - table.begin();
  };
  // Puts appended checks at their place in the table. Cloudflare and google, with the OpenAI
  // target added last, become google, cloudflare, OpenAI. Being stable, the sort keeps the order
  // of checks that share a position.
  std::ranges::stable_sort(checks, {}, position);
  // Success and warnings are worked out again from the full list; the warnings of the incoming
  // report are not carried over.
  return assemble_report(std::move(report.proxy_endpoint), std::move(checks), table);
}

// ---- the command ----

Result<NetworkSafetyReport> run_network_safety_check(const storage::AppStorage& store,
                                                     const Reach& reach) {
  auto settings = store.settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  // Every mode other than Tun is checked through the local proxy port.
  if (settings->network_mode != models::NetworkMode::Tun) {
    return verify_local_proxy(*settings, reach);
  }
  auto client = tun_client_trusting(reach.trusted_ca_file);
  if (!client) {
    return fail(std::move(client).error());
  }
  return verify_tun_route(*client, TunRetry{.targets = reach.targets});
}

// Passes a successful report on unchanged, warnings included, and turns any other into a preflight
// error that names each failed check. The error's retry flag is true as soon as one failure other
// than the OpenAI target's is retryable: a google timeout sets it even beside a cloudflare
// certificate failure.
Result<NetworkSafetyReport> require_connectivity(NetworkSafetyReport report,
                                                 std::string_view prefix, KernelClaim claim) {
  if (report.success) {
    return report;
  }
  std::string list;
  bool again = false;
  for (const NetworkSafetyCheck& check : report.checks) {
    if (check.success) {
      continue;
    }
    if (!list.empty()) {
      list += "; ";
    }
    list += check.target + ": " + check.detail;
    again = again ||
            (check.target != kOpenAiTarget && check.failure_kind && retryable(*check.failure_kind));
  }
  // The claim changes only the wording, so that a failure does not state something about the
  // kernel that nobody looked at.
  const std::string_view verdict = claim == KernelClaim::Started
                                       ? "本地核心已启动，但基础连通性目标均未通过"
                                       : "基础连通性目标均未通过";
  return fail(AppError::network_preflight(
      fmt::format("{}，{}: {}。请在“日志 → "
                  "应用日志”查看原因，并检查所选节点、系统时间及安全软件；未跳过安全预检",
                  prefix, verdict, list),
      again));
}

// Passing checks are logged at Info and failed ones at Warn, advisory targets included, so a Warn
// line alone does not mean that the route failed.
void log_check(const NetworkSafetyCheck& check) {
  app_log::record(check.success ? app_log::LogLevel::Info : app_log::LogLevel::Warn,
                  app_log::LogSource::NetworkPreflight,
                  fmt::format("{}；{}；{} ms", check.target, check.detail, check.latency_ms));
}

}  // namespace quorvine::network_safety
