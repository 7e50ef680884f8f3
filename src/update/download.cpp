/*
 * Downloads an offered update package over an ordered list of paths, verifies it and leaves it in
 * the manager's session for installation. `download_app_update` takes the operation slot, checks
 * the offer and walks the paths; `recover` runs one path's attempts with their delays and records;
 * `download_once` makes a single attempt. Within an attempt a detached thread receives the body,
 * `BackgroundDigests` hashes it as it grows, and the calling thread watches for a cancel, a wrong
 * size, a stall and a spent budget. One time budget spans all the paths.
 */
#include "update/download.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/http.hpp"
#include "base/sha256.hpp"
#include "base/uuid.hpp"
#include "store/app_log.hpp"
#include "update/minisign.hpp"

#ifndef QUORVINE_UPDATE_PUBLIC_KEY
#define QUORVINE_UPDATE_PUBLIC_KEY ""
#endif

namespace quorvine::app_update {

namespace {

using Clock = std::chrono::steady_clock;
using transport::TransportFailure;
namespace kind = transport::kind;

// Also a signal: `download_app_update` compares the error text of `recover` with this one to
// recognise a cancel during the retry delay, so both places must use the same constant.
constexpr std::string_view kCancelledText = "下载已取消；当前应用与代理保持运行";
// Used when the budget is gone before a path starts; the next text is for a budget that runs out
// within an attempt or a retry delay.
constexpr std::string_view kBudgetBeforeText = "本次下载等待时间已到，请稍后重试";
constexpr std::string_view kBudgetDuringText =
    "本次下载等待时间已到，请稍后重试；当前应用与代理保持运行";
constexpr std::string_view kNoPathText = "更新路径暂不可用，请重新检查更新";
constexpr std::string_view kSizeFlagText = "更新包大小与发布清单不符；未开始安装";
constexpr std::string_view kVerifiedText = "更新签名与 SHA-256 验证通过";

AppError update_error(std::string_view text) {
  return AppError::update(std::string(text));
}

std::uint8_t attempts_on(UpdateSource path) {
  return path == UpdateSource::Hk ? 2 : 1;
}

std::string network_path_label(UpdateSource path, const std::optional<std::string>& proxy) {
  if (path == UpdateSource::Hk && proxy) {
    return std::string(kHkThroughProxyLabel);
  }
  return std::string(label(path));
}

// Clamped at zero, because a `since` later than now would turn into a huge number in the unsigned
// result.
std::uint64_t elapsed_ms(Clock::time_point since) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
  return elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
}

// Waits `delay`, looking at the cancel flag and the budget every watch interval; false when one
// of them ends the wait.
bool wait_watching(AppUpdateManager& manager, std::chrono::milliseconds delay,
                   std::chrono::milliseconds watch, Clock::time_point deadline) {
  // With a delay of 1,000 ms and a watch of 50 ms the flags are looked at about twenty times. The
  // last sleep is cut to what is left of the delay, and a zero delay returns true without a look.
  const auto until = Clock::now() + delay;
  while (Clock::now() < until) {
    if (manager.cancel_requested().load() || Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(watch, until - Clock::now()));
  }
  return true;
}

// The whole value must be one decimal number that fits 64 bits. An empty value, "12x" or an
// overflowing one counts as no length at all, which leaves the size check to the byte count in the
// sink.
std::optional<std::uint64_t> content_length(const base::http::Headers& headers) {
  const auto value = base::http::header_value(headers, "Content-Length");
  if (!value) {
    return std::nullopt;
  }
  std::uint64_t length = 0;
  const auto [end, failure] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (failure != std::errc{} || end != value->data() + value->size()) {
    return std::nullopt;
  }
  return length;
}

// The size goes first, so that a short or long package is reported as such and not as a digest
// mismatch.
Status verify_digest(const Candidate& candidate, std::uint64_t size, const std::string& digest) {
  if (size != candidate.size) {
    return base::fail(update_error("更新包大小与清单不符，请重新下载；未执行安装"));
  }
  if (digest != candidate.sha256) {
    return base::fail(update_error("更新包 SHA-256 校验失败，请重新下载；未执行安装"));
  }
  return base::Unit{};
}

// Whether two paths offer the same bytes under the same signature. The source and the address are
// left out of the comparison, as they differ from path to path.
bool same_package(const Candidate& a, const Candidate& b) {
  return a.version == b.version && a.platform_key == b.platform_key && a.sha256 == b.sha256 &&
         a.size == b.size && a.update.signature == b.update.signature;
}

// Maps the pages of a buffer in, leaving their bytes alone.
void map_pages_in(const char* data, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  // madvise wants a start on a page boundary, so the address is rounded down: with 4,096-byte
  // pages 0x12345 becomes 0x12000. The length is then counted from the rounded start, so the end
  // stays where the caller put it.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto from = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
  const auto to = reinterpret_cast<std::uintptr_t>(data) + size;
  // A hint: where unsupported, the receiver's writes fault the pages in.
  (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

// Why the watch stopped a transfer.
enum class Stopped { No, Cancel, Size, Idle, Budget };

// Digests the package beside the transfer while it arrives, one thread per digest, so the SHA-256
// and the digest of a prehashed signature cost the transfer nothing: the receiver appends to a
// buffer with room for the whole package, which never moves, and publishes how far it got; the
// workers hash what is published. A third thread maps the buffer's memory in a little ahead of
// the receiver.
class BackgroundDigests {
 public:
  // The buffer must outlive this object and stay in place until finish() has returned, and the
  // same holds for the verifier. A null `verifier` means no signature thread.
  BackgroundDigests(const char* buffer, std::size_t capacity, minisign::Verifier* verifier)
      : buffer_(buffer),
        sha_worker_([this] { run([this](std::string_view piece) { sha_.update(piece); }); }),
        pager_([this, capacity] {
          // The receiver seldom stops for a page fault, and memory is never taken far ahead of
          // what arrived.
          std::size_t mapped = 0;
          // `mapped` only grows, so no range is mapped twice, and the clamp keeps the mapping
          // inside the buffer. When the first 512 KiB are published, the mapping moves from 4 MiB
          // to 4.5 MiB.
          const auto map_until = [&](std::size_t end) {
            end = std::min(capacity, end);
            if (end > mapped) {
              map_pages_in(buffer_ + mapped, end - mapped);
              mapped = end;
            }
          };
          map_until(kMapAhead);
          run([&](std::string_view piece) {
            map_until(static_cast<std::size_t>(piece.data() + piece.size() - buffer_) +
                      kMapAhead);
          });
        }) {
    if (verifier != nullptr) {
      signature_worker_ = std::thread([this, verifier] {
        run([verifier](std::string_view piece) { verifier->update(piece); });
      });
    }
  }
  // The workers read the buffer and this object's members, so they are joined here too when an
  // abandoned transfer never came to finish().
  ~BackgroundDigests() { finish(); }
  BackgroundDigests(const BackgroundDigests&) = delete;
  BackgroundDigests& operator=(const BackgroundDigests&) = delete;

  // Publishes the bytes written so far; the workers are woken once per step, not per chunk.
  void advance(std::size_t available) {
    // At 300 KiB nothing is published; at 600 KiB all 600 are, and the next step comes at 1,112
    // KiB or later. A tail shorter than a step stays unpublished until settle().
    if (available - announced_ < kWakeStep) {
      return;
    }
    announced_ = available;
    {
      std::lock_guard lock(mutex_);
      available_ = available;
    }
    wake_.notify_all();
  }

  // The last bytes written, before finish().
  void settle(std::size_t available) {
    // Wakes nobody: finish() follows and does so. Without this call the digest would miss the
    // bytes received since the last step.
    std::lock_guard lock(mutex_);
    available_ = available;
  }

  // Waits for the workers to hash everything published; the SHA-256 of it.
  std::string finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    wake_.notify_all();
    for (std::thread* worker : {&sha_worker_, &pager_, &signature_worker_}) {
      if (worker->joinable()) {
        worker->join();
      }
    }
    // finish() runs twice for a completed transfer, once from `download_once` and once from the
    // destructor. The kept value spares `sha_` a second finalisation.
    if (!hex_) {
      hex_ = sha_.finish_hex();
    }
    return *hex_;
  }

 private:
  static constexpr std::size_t kWakeStep = 512 * 1024;
  static constexpr std::size_t kMapAhead = 4 * 1024 * 1024;

  template <typename Digest>
  void run(Digest digest) {
    // Each worker has its own `done`, so a slow digest holds up neither the others nor the
    // receiver.
    std::size_t done = 0;
    while (true) {
      std::size_t until = 0;
      bool last = false;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return available_ > done || finished_; });
        // Both values are read under one lock: a worker that sees `finished_` also sees the final
        // `available_`, so its last piece reaches the end. That piece may be empty.
        until = available_;
        last = finished_;
      }
      // Hashed outside the lock. This needs no copy, because bytes below `available_` are not
      // written again and were in the buffer before the number was published.
      digest(std::string_view(buffer_ + done, until - done));
      done = until;
      if (last) {
        return;
      }
    }
  }

  const char* buffer_;
  std::size_t announced_ = 0;  // the receiver's side only
  base::Sha256 sha_;
  std::optional<std::string> hex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::size_t available_ = 0;
  bool finished_ = false;
  // The threads are declared after the members they use: members are built in this order, and the
  // first two threads start running within the initialiser list.
  std::thread sha_worker_;
  std::thread pager_;
  std::thread signature_worker_;
};

}  // namespace

namespace {

// The key a test puts in place of the built-in one, shared by the whole process and guarded by its
// own mutex.
struct KeyOverride {
  std::mutex mutex;
  std::optional<std::string> key;
};

KeyOverride& key_override() {
  static KeyOverride instance;
  return instance;
}

}  // namespace

// The override if a test has set one, else the key compiled in. `download_once` does not call
// this; it reads the key in its environment.
std::string build_public_key() {
  KeyOverride& override_key = key_override();
  const std::lock_guard lock(override_key.mutex);
  return override_key.key.value_or(std::string(QUORVINE_UPDATE_PUBLIC_KEY));
}

UpdateKeyForTest::UpdateKeyForTest(std::string public_key) {
  KeyOverride& override_key = key_override();
  const std::lock_guard lock(override_key.mutex);
  override_key.key = std::move(public_key);
}

UpdateKeyForTest::~UpdateKeyForTest() {
  KeyOverride& override_key = key_override();
  const std::lock_guard lock(override_key.mutex);
  // Clears the override and does not bring back an earlier one, so two of these objects should not
  // overlap.
  override_key.key.reset();
}

// Hashes a complete package in one go and applies the same size and SHA-256 comparison as a
// running download. The signature is no part of it.
Status verify_download(const Candidate& candidate, std::string_view package) {
  return verify_digest(candidate, package.size(), base::sha256_hex(package));
}

// Sets a flag and returns at once; the download ends when its watch, its retry delay or the path
// loop next looks at the flag. In any phase but "downloading" the request is dropped.
void cancel_app_update(AppUpdateManager& manager) {
  const bool downloading =
      manager.with_session([](Session& session) { return session.status.phase == "downloading"; });
  if (downloading) {
    manager.cancel_requested().store(true);
  }
}

namespace transport {

// Adds one attempt to the status and writes one log line. A null `failure` means success: it
// clears the status's error kind and logs "code=ok http=None", while a refused status 503 logs
// "http=Some(503)".
void record(AppUpdateManager& manager, UpdateSource source, std::uint8_t number,
            std::string_view stage, Clock::time_point started, const TransportFailure* failure,
            std::string_view result) {
  const std::uint64_t elapsed = elapsed_ms(started);
  // The log line is written with the manager's mutex held. That mutex is not recursive, so nothing
  // called from here may enter `with_session` again.
  manager.with_session([&](Session& session) {
    AppUpdateStatus& status = session.status;
    UpdateAttempt attempt;
    attempt.source = source;
    attempt.result = std::string(result);
    attempt.stage = std::string(stage);
    attempt.number = number;
    attempt.elapsed_ms = elapsed;
    // The count comes from the status, which `download_once` brought up to date before it
    // returned.
    attempt.received_bytes = status.downloaded_bytes;
    if (failure != nullptr) {
      attempt.error_kind = std::string(failure->error_kind);
      attempt.http_status = failure->http_status;
      if (!failure->detail.empty()) {
        attempt.detail = failure->detail;
      }
    }
    status.error_kind = attempt.error_kind;
    const std::string http =
        attempt.http_status ? fmt::format("Some({})", *attempt.http_status) : std::string("None");
    app_log::record(failure != nullptr ? app_log::LogLevel::Error : app_log::LogLevel::Warn,
                    app_log::LogSource::App,
                    fmt::format("update task={} source={} phase={} attempt={} elapsed_ms={} "
                                "bytes={} code={} http={} {} {}",
                                status.task_id, log_name(source), stage, number, elapsed,
                                attempt.received_bytes, attempt.error_kind.value_or("ok"), http,
                                result, attempt.detail.value_or("")));
    status.attempts.push_back(std::move(attempt));
  });
}

// One attempt on one path. The outcome holds a spent budget, a package or a failure, and `recover`
// looks at them in that order. Nothing is recorded here; that is left to the caller.
AttemptOutcome download_once(const UpdateEnvironment& environment, AppUpdateManager& manager,
                             const Candidate& candidate, UpdateSource path,
                             const std::optional<std::string>& local_proxy,
                             std::chrono::milliseconds stall, Clock::time_point deadline) {
  const auto failed = [](TransportFailure failure) {
    AttemptOutcome outcome;
    outcome.failure = std::move(failure);
    return outcome;
  };
  const auto identity = [&](std::string message) {
    return failed(TransportFailure::create(kind::kIdentity, std::move(message), false, true));
  };
  const auto cancelled = [&] {
    return failed(TransportFailure::create(kind::kCancelled, "下载已取消", false, true));
  };
  const auto integrity = [&](std::string message) {
    return failed(TransportFailure::create(kind::kIntegrity, std::move(message), false, true));
  };

  // The attempt's own copy of the update handle.
  const updater::Release handle = candidate.update;
  if (manager.cancel_requested().load()) {
    return cancelled();
  }

  // The identity of the package, before any byte is fetched.
  const auto raw = base::json::Value::parse(handle.raw_json, nullptr, false);
  // The facts are derived afresh from the release's raw JSON and must agree with the candidate, so
  // a candidate that no longer fits its release ends here without a request.
  auto facts = validate_asset(path, candidate.platform_key, handle.version, handle.package, raw);
  if (!facts.ok()) {
    return identity(facts.error().text());
  }
  auto version = parse_version(handle.version);
  if (facts->sha256 != candidate.sha256 || facts->size != candidate.size || !version.ok()) {
    return identity("更新目标身份已变化，请重新检查下载中心");
  }
  if (*version != candidate.version || handle.package != candidate.update.package ||
      handle.signature != candidate.update.signature) {
    return identity("更新下载地址或签名已变化，请重新检查下载中心");
  }

  // The key and the signature are read now so the digest a prehashed signature covers is
  // computed as the bytes arrive; a failure to read them is reported once the body is in.
  std::optional<std::string> signature_problem;
  std::optional<minisign::Verifier> verifier;
  auto key = minisign::parse_public_key(environment.public_key);
  auto signature = minisign::parse_signature(handle.signature);
  if (!key.ok()) {
    signature_problem = "the update public key cannot be read: " + key.error();
  } else if (!signature.ok()) {
    signature_problem = "the package signature cannot be read: " + signature.error();
  } else {
    verifier.emplace(*key, std::move(*signature));
  }

  base::http::ClientOptions options;
  options.connect_timeout = handle.settings.connect_timeout;
  // A zero or negative timeout in the handle means none was set, and the general limit applies.
  options.total_timeout =
      handle.download_timeout.count() > 0 ? handle.download_timeout : kCandidateDownloadLimit;
  options.ca_bundle_path = handle.settings.ca_bundle_path;
  // Hk and GithubProxy use the local proxy when there is one; any other path connects directly
  // even then.
  const bool via_proxy =
      (path == UpdateSource::GithubProxy || path == UpdateSource::Hk) && local_proxy.has_value();
  if (via_proxy) {
    options.proxy = *local_proxy;
  } else {
    // The mapping stands in for name resolution, which a proxy does on its side.
    options.connect_to = handle.settings.connect_to;
  }
  if (handle.settings.official_redirects) {
    options.redirects = redirect_policy();
  }
  const base::http::Client client(std::move(options));

  // Shared with the transfer's thread, which an attempt that must stop at once leaves behind: a
  // silent connection notices the stop only at libcurl's next progress call, up to a second later.
  struct Transfer {
    // The digest workers get pointers into `verifier` and `body`, so both are declared before
    // `digests`. Destruction runs the other way round and joins the workers while the memory is
    // still there.
    Transfer(std::uint64_t size, std::optional<minisign::Verifier> signature_check)
        : verifier(std::move(signature_check)),
          body(static_cast<std::size_t>(size)),
          digests(body.data(), body.capacity(), verifier ? &*verifier : nullptr) {}
    std::optional<minisign::Verifier> verifier;
    // Counts what arrived, including the chunk that went past the expected size, so it can exceed
    // what `body` holds.
    std::atomic<std::uint64_t> received{0};
    // Milliseconds since the transfer began. It starts at zero, so connecting and waiting for the
    // head count as idle time as well.
    std::atomic<std::int64_t> last_progress_ms{0};
    std::atomic<bool> size_flag{false};
    std::atomic<bool> abandoned{false};
    // Not atomic: the transfer's thread writes it, and it is read after `ended` has been seen
    // under the mutex.
    std::optional<int> refused_status;
    // Room for the whole package, taken by the bytes as they arrive: the digest workers read
    // what the receiver has written.
    PackageBuffer body;
    BackgroundDigests digests;
    std::stop_source stop;
    std::mutex mutex;
    std::condition_variable_any ended_cv;
    bool ended = false;
    std::optional<base::Result<base::http::Response, base::http::Error>> answer;
  };
  auto transfer = std::make_shared<Transfer>(candidate.size, std::move(verifier));
  const auto transfer_start = Clock::now();
  const std::uint64_t size = candidate.size;

  base::http::Request request;
  request.url = candidate.url;
  request.cancel = transfer->stop.get_token();
  request.timeout = client.options().total_timeout;
  // No limit here, so that the sink's comparison with `size` is what ends an oversized body and
  // gives it the size error.
  request.max_body_bytes = std::numeric_limits<std::uint64_t>::max();
  // A plain pointer is enough for the callbacks, because the thread that runs them holds the
  // shared transfer for as long as it sends.
  Transfer* t = transfer.get();
  // Refuses the response before its body: for a status outside 200 to 299, which is kept for the
  // message, or for a stated length other than the expected size. A missing or unreadable length
  // passes.
  request.on_head = [t, size](const base::http::ResponseHead& head) {
    if (head.status < 200 || head.status > 299) {
      t->refused_status = head.status;
      return false;
    }
    if (const auto length = content_length(head.headers); length && *length != size) {
      t->size_flag.store(true);
      return false;
    }
    return true;
  };
  request.sink = [t, size, transfer_start](std::string_view chunk) {
    if (t->abandoned.load()) {
      return false;
    }
    const std::uint64_t before = t->received.load();
    // Saturates, so a sum that would wrap round still compares as larger than `size`.
    const std::uint64_t total = chunk.size() > std::numeric_limits<std::uint64_t>::max() - before
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : before + chunk.size();
    t->received.store(total);
    if (!chunk.empty()) {
      t->last_progress_ms.store(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - transfer_start)
              .count());
    }
    if (total > size) {
      t->size_flag.store(true);
      return false;
    }
    (void)t->body.append(chunk);  // fits: checked against the size above
    t->digests.advance(t->body.size());
    return true;
  };
  // Detached, so that a stopped attempt returns without waiting for the connection. The closure
  // shares ownership of the transfer, which therefore lives until the send has returned.
  std::thread([transfer, client, request = std::move(request)] {
    auto answer = client.send(request);
    {
      std::lock_guard lock(transfer->mutex);
      transfer->answer = std::move(answer);
      transfer->ended = true;
    }
    transfer->ended_cv.notify_all();
  }).detach();

  // The received bytes reach the status at every wake-up of the watch, which the page reads.
  const auto publish = [&] {
    const std::uint64_t received = transfer->received.load();
    manager.with_session([&](Session& session) { session.status.downloaded_bytes = received; });
  };
  // The watch: cancel, size flag, stall and the path loop's budget, every watch interval.
  Stopped stopped = Stopped::No;
  {
    std::unique_lock lock(transfer->mutex);
    // Returns true as soon as the transfer has ended, and false after each watch interval without
    // an end, which is when the looks below are made.
    while (!transfer->ended_cv.wait_for(lock, environment.limits.watch,
                                        [&] { return transfer->ended; })) {
      publish();
      const auto now = Clock::now();
      const auto since_start =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - transfer_start).count();
      // With the last byte at 12,000 ms and a stall limit of 45,000 ms, the first look at or after
      // 57,000 ms stops the transfer. A chunk may land after `now` was taken, hence the floor of
      // zero.
      const auto idle = std::max<std::int64_t>(0, since_start - transfer->last_progress_ms.load());
      // The order settles which reason is reported when several hold at once: a cancel wins over a
      // wrong size, that over a stall, and the budget comes last.
      if (manager.cancel_requested().load()) {
        stopped = Stopped::Cancel;
      } else if (transfer->size_flag.load()) {
        stopped = Stopped::Size;
      } else if (idle >= stall.count()) {
        stopped = Stopped::Idle;
      } else if (now >= deadline) {
        stopped = Stopped::Budget;
      }
      if (stopped != Stopped::No) {
        break;
      }
    }
  }
  if (stopped != Stopped::No) {
    // The flag makes the sink refuse the next chunk, and the stop request reaches a connection on
    // which nothing arrives.
    transfer->abandoned.store(true);
    transfer->stop.request_stop();
  }
  publish();
  PackageBuffer body;
  std::string sha256;
  std::optional<base::Result<base::http::Response, base::http::Error>> answer;
  const bool size_flag = transfer->size_flag.load();
  if (stopped == Stopped::No) {
    // The order matters: the tail is published, the workers hash it and end, and then the buffer
    // they were reading is moved out. After a stop the buffer stays with the transfer, whose
    // thread may still be writing to it.
    transfer->digests.settle(transfer->body.size());
    sha256 = transfer->digests.finish();
    std::lock_guard lock(transfer->mutex);
    answer = std::move(transfer->answer);
    body = std::move(transfer->body);
  }
  switch (stopped) {
    case Stopped::Cancel:
      return cancelled();
    case Stopped::Size:
      return integrity(std::string(kSizeFlagText));
    case Stopped::Idle:
      return failed(TransportFailure::create(kind::kIdle, "下载暂时没有进展", true, false));
    case Stopped::Budget: {
      // A spent budget carries no failure, so `recover` adds no attempt record for it.
      AttemptOutcome outcome;
      outcome.budget_spent = true;
      return outcome;
    }
    case Stopped::No:
      break;
  }
  // Looked at before the answer, because a transfer that a callback broke off would otherwise be
  // reported by whatever the client made of the interruption.
  if (size_flag) {
    return integrity(std::string(kSizeFlagText));
  }
  if (!answer->ok()) {
    return failed(TransportFailure::from_updater(UpdaterError::from_http(answer->error())));
  }
  if ((*answer)->redirect_refused && handle.settings.official_redirects) {
    return failed(
        TransportFailure::from_updater(UpdaterError::redirect_refused((*answer)->refused_target)));
  }
  if (const auto status = transfer->refused_status) {
    return failed(TransportFailure::from_updater(
        UpdaterError::download_status(*status, reason_phrase(*status))));
  }

  // The whole body is in: the signature first, as the updater checks it.
  if (signature_problem) {
    return failed(TransportFailure::from_updater(UpdaterError::other(*signature_problem)));
  }
  // The verifier is present here: it was left out exactly when `signature_problem` was set, and
  // that case has returned above.
  if (auto verified = transfer->verifier->finish(body.view()); !verified.ok()) {
    return failed(
        TransportFailure::from_updater(UpdaterError::other("minisign: " + verified.error())));
  }
  // A cancel that came in while the last bytes were being hashed or checked still counts; after
  // this point the package is kept.
  if (manager.cancel_requested().load()) {
    return cancelled();
  }
  manager.with_session([](Session& session) { session.status.stage = "verify"; });
  if (auto checked = verify_digest(candidate, body.size(), sha256); !checked.ok()) {
    return integrity(checked.error().text());
  }
  AttemptOutcome outcome;
  outcome.package.emplace(std::move(body));
  return outcome;
}

}  // namespace transport

namespace {

// The recovery of one path: its attempts with their records.
base::Result<AppUpdateStatus, AppError> recover(const UpdateEnvironment& environment,
                                                AppUpdateManager& manager,
                                                const Candidate& candidate, UpdateSource path,
                                                const std::optional<std::string>& local_proxy,
                                                const RecoveryPolicy& policy, bool& budget_spent) {
  const std::string path_label(label(path));
  std::string path_message = "更新来源暂不可用，请稍后重试；当前应用与代理保持运行";
  // One deadline for all the attempts on this path and the delays between them; a retry gets no
  // fresh time.
  const auto deadline = Clock::now() + policy.remaining_budget;
  for (std::uint8_t n = 1; n <= policy.attempts; ++n) {
    const auto started = Clock::now();
    std::optional<AppError> page_failure;
    manager.with_session([&](Session& session) {
      AppUpdateStatus& status = session.status;
      status.stage = "download";
      status.message = fmt::format("正在从 {} 下载（第 {}/{} 次）", path_label, n, policy.attempts);
      status.attempt = n;
      status.max_attempts = policy.attempts;
      status.downloaded_bytes = 0;
      status.total_bytes = candidate.size;
      // The page shows the source in use, so the source and the release link follow the path. An
      // address that cannot be built is carried out of the callback and ends the path before a
      // request is made.
      if (status.info) {
        auto page = official_release_url(path, "v" + candidate.update.version);
        if (!page.ok()) {
          page_failure = std::move(page).error();
          return;
        }
        status.info->source = path;
        status.info->release_url = std::move(*page);
      }
    });
    if (page_failure) {
      return base::fail(std::move(*page_failure));
    }
    auto outcome = transport::download_once(environment, manager, candidate, path, local_proxy,
                                            policy.stall, deadline);
    if (outcome.budget_spent) {
      budget_spent = true;
      return base::fail(update_error(kBudgetDuringText));
    }
    if (outcome.package) {
      transport::record(manager, path, n, "verified", started, nullptr, kVerifiedText);
      auto ready = manager.with_session([&](Session& session) {
        // The offer becomes the candidate of the path that worked, so a later download of the same
        // offer starts there.
        session.candidates = {candidate};
        session.package = std::make_pair(candidate, std::move(*outcome.package));
        AppUpdateStatus& status = session.status;
        status.phase = "ready";
        status.stage = "verified";
        status.message.reset();
        status.error_kind.reset();
        return status;
      });
      // The package waits for its install in a file of its own in the application-data folder,
      // written once the answer is out; without a folder it stays in memory.
      if (auto store = environment.open_store(); store.ok()) {
        manager.keep_package_in(store->root());
      }
      return ready;
    }
    const TransportFailure& failure = *outcome.failure;
    const std::string_view stage = transport::stage_of(failure.error_kind);
    manager.with_session([&](Session& session) { session.status.stage = std::string(stage); });
    transport::record(manager, path, n, stage, started, &failure, failure.message);
    path_message = fmt::format("{}：{}；请稍后重试。尚未开始安装，当前应用与代理保持运行",
                               path_label, failure.message);
    // A final failure ends the path whatever attempts are left, with its bare message. The others
    // get the path's name and the advice to try later.
    if (failure.is_final) {
      return base::fail(AppError::update(failure.message));
    }
    if (!failure.retryable || n == policy.attempts) {
      return base::fail(AppError::update(path_message));
    }
    manager.with_session([&](Session& session) {
      session.status.stage = "retrying";
      session.status.message = fmt::format("{}，即将重试 {}（{}/{}）", failure.message, path_label,
                                           n + 1, policy.attempts);
    });
    // After the first attempt this waits one unit, 1,000 ms by default. False means a cancel or
    // the deadline, and the flag tells which.
    if (!wait_watching(manager, policy.retry_unit * n, environment.limits.watch, deadline)) {
      if (manager.cancel_requested().load()) {
        return base::fail(update_error(kCancelledText));
      }
      budget_spent = true;
      return base::fail(update_error(kBudgetDuringText));
    }
  }
  // Reached only with a policy of zero attempts, since the last attempt returns from within the
  // loop.
  return base::fail(AppError::update(path_message));
}

}  // namespace

base::Result<AppUpdateStatus, AppErrorDto> download_app_update(const UpdateEnvironment& environment,
                                                               AppUpdateManager& manager,
                                                               std::string_view version_tag) {
  // Held until the function returns, so the slot stays taken on every way out below.
  auto operation = manager.begin();
  if (!operation.ok()) {
    return base::fail(operation.error().dto());
  }
  const std::optional<std::vector<Candidate>> offer =
      manager.with_session([&](Session& session) -> std::optional<std::vector<Candidate>> {
        AppUpdateStatus& status = session.status;
        // The version asked for must still be the one on offer. Test and reset share one lock, and
        // a refusal leaves the status and any verified package as they were.
        if (!status.info || !status.info->available || status.info->latest_version != version_tag) {
          return std::nullopt;
        }
        session.package.reset();
        status.retry_install = false;
        status.task_id = base::Uuid::v4().to_string();
        status.message.reset();
        status.error_kind.reset();
        status.phase = "downloading";
        status.stage = "download";
        status.attempts.clear();
        status.error.reset();
        return session.candidates;
      });
  if (!offer) {
    return base::fail(update_error("更新版本已变化或不是新版本，请重新检查").dto());
  }
  const auto end_with = [&](const AppError& error) {
    return base::fail(manager.finish_error(error));
  };
  // An offer of no candidate or of several names no single package to compare the other paths
  // with.
  if (offer->size() != 1) {
    return end_with(update_error("更新目标不唯一，请重新检查更新"));
  }
  const Candidate& verified = offer->front();
  auto proxy = proxy_for_update(environment);
  if (!proxy.ok()) {
    return end_with(proxy.error());
  }
  const std::optional<std::string>& local_proxy = *proxy;
  // The budget counts from here, so the release checks on later paths use it up as well as the
  // transfers.
  const auto started = Clock::now();
  AppError last_error = update_error(kNoPathText);

  // Paths that come before the verified source in the order are not tried. If the source is not in
  // the order, the loop does not run and the text set above is the result.
  const auto first = std::find(kSourceOrder.begin(), kSourceOrder.end(), verified.source);
  for (auto it = first; it != kSourceOrder.end(); ++it) {
    const UpdateSource path = *it;
    if (path == UpdateSource::GithubProxy && !local_proxy) {
      continue;
    }
    if (manager.cancel_requested().load()) {
      return end_with(update_error(kCancelledText));
    }
    // Declared outside the branch, because `path_candidate` below may refer to it until the end of
    // this round.
    std::optional<Candidate> rechecked;
    // The offer was checked on its own source only, so another path has to show the same release
    // before its package is fetched.
    if (path != verified.source) {
      manager.with_session([](Session& session) { session.status.stage = "recovering"; });
      auto checked =
          check_source("v" + verified.update.version, local_proxy, path, environment.network,
                       [&manager] { return manager.cancel_requested().load(); });
      if (manager.cancel_requested().load()) {
        return end_with(update_error(kCancelledText));
      }
      if (!checked.ok()) {
        const AppError failure = std::move(checked).error();
        // A path whose check fails is listed among the channels with its reason, and the next one
        // is tried.
        manager.with_session([&](Session& session) {
          if (session.status.info) {
            UpdateChannelStatus channel;
            channel.source = path;
            channel.error = app_log::sanitize(failure.display());
            session.status.info->channels.push_back(std::move(channel));
          }
        });
        last_error = failure;
        continue;
      }
      if (!same_package(*checked, verified)) {
        manager.with_session([](Session& session) {
          session.status.error_kind = std::string(transport::kind::kIdentity);
        });
        // Ends the download and tries no further path: the same version with another digest, size
        // or signature is not the package that was offered.
        return end_with(update_error("备用路径的更新包与已核对版本不一致；请重新检查更新"));
      }
      rechecked = std::move(*checked);
    }
    const Candidate& path_candidate = rechecked ? *rechecked : verified;

    const auto spent = Clock::now() - started;
    if (spent >= environment.limits.budget) {
      return end_with(update_error(kBudgetBeforeText));
    }
    // With a budget of 600,000 ms and 240,000 spent, this path gets 360,000.
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(environment.limits.budget - spent);
    manager.with_session([&](Session& session) {
      session.status.network_path = network_path_label(path, local_proxy);
    });

    RecoveryPolicy policy{environment.limits.stall, remaining, environment.limits.retry_unit,
                          attempts_on(path)};
    bool budget_spent = false;
    auto recovered =
        recover(environment, manager, path_candidate, path, local_proxy, policy, budget_spent);
    if (recovered.ok()) {
      return std::move(*recovered);
    }
    // A cancel during the retry delay is settled here, because the status still holds the error
    // kind of the attempt before it. A cancel during a transfer has been recorded with a kind of
    // its own.
    if (manager.cancel_requested().load() && recovered.error().text() == kCancelledText) {
      return end_with(recovered.error());
    }
    if (budget_spent) {
      // `recover` recorded nothing for the spent budget, so the kind is set here, in place of one
      // an earlier attempt may have left.
      manager.with_session([](Session& session) {
        session.status.error_kind = std::string(transport::kind::kBudget);
      });
      return end_with(recovered.error());
    }
    // Decided by the error kind that the last attempt's record put in the status.
    const bool next = manager.with_session([](Session& session) {
      return transport::continues_with_next_path(session.status.error_kind);
    });
    if (!next) {
      return end_with(recovered.error());
    }
    last_error = std::move(recovered).error();
  }
  // No path delivered: the page gets the reason of the last one that was tried.
  return end_with(last_error);
}

}  // namespace quorvine::app_update
