/*
 * Keeps the state of one TUN session and its log, and lets callers read both without waiting for
 * slow work. Reader threads cut kernel output into lines and append them to the ring, whose own
 * mutex makes the runtime lock unnecessary there. refresh_child compares the state with the real
 * processes and ends the session when they disagree. Unlocking the runtime publishes a view under
 * a second, briefly held mutex, and locking it takes in a heartbeat noted meanwhile. Status
 * replies are built from such a view and filtered by uid.
 */
#include "tun_daemon/runtime.hpp"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>
#include <utility>

#include "base/sync.hpp"
#include "base/utf8.hpp"
#include "kernel/runtime_log.hpp"
#include "platform/platform_root.hpp"
#include "platform/process_info.hpp"

namespace quorvine::tun_service::daemon {

namespace {

bool contains(std::string_view lower, std::string_view word) {
  return lower.find(word) != std::string_view::npos;
}

void push_line(LogRing& ring, Uid owner, std::string_view source, std::string_view line) {
  // The level is read from the raw line, so redaction cannot change it; only the redacted text is
  // stored.
  push_log(ring, owner, classify_line(line), source, runtime::redact(line));
}

void read_lines(const LogRingHandle& ring, Uid owner, const std::string& source,
                base::process::Fd pipe) {
  // Lives across reads, so a line split between two buffers is joined before it is logged.
  std::string line;
  bool overlong = false;
  char buffer[kReadBufferBytes];
  while (true) {
    const ssize_t got = ::read(pipe.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // Zero means every write end is closed; a read error other than EINTR ends the loop in the
    // same way.
    if (got <= 0) {
      break;
    }
    for (ssize_t index = 0; index < got; ++index) {
      const char c = buffer[index];
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') {
          line.pop_back();
        }
        push_line(*ring, owner, source, line);
        line.clear();
        overlong = false;
      } else if (line.size() < kMaxLineBytes) {
        // Of a 20000-byte line the first 16384 bytes are kept and 3616 dropped, and it is still
        // logged once, at its newline.
        line.push_back(c);
      } else {
        overlong = true;
      }
    }
  }
  // Output that ends without a newline would otherwise be lost, often the last words of a kernel
  // that died.
  if (!line.empty() || overlong) {
    push_line(*ring, owner, source, line);
  }
}

}  // namespace

void LogRing::append(Uid owner, TunRuntimeLog line) {
  std::lock_guard lock(mutex_);
  entries_.push_back(Entry{owner, std::move(line)});
  // The capacity is shared by all owners, so a talkative session can push out the entries of
  // another uid.
  while (entries_.size() > kLogRingCapacity) {
    entries_.pop_front();
  }
}

void push_log(LogRing& ring, Uid owner, std::string_view level, std::string_view source,
              std::string_view message) {
  ring.append(owner, TunRuntimeLog{base::now_utc(), std::string(level), std::string(source),
                                   std::string(message)});
}

std::vector<TunRuntimeLog> LogRing::newest(Uid owner, std::size_t limit) const {
  std::vector<TunRuntimeLog> found;
  std::lock_guard lock(mutex_);
  // Walking from the back makes the limit pick the latest entries; the reversed copy restores time
  // order. With entries 1 to 5 of one owner and a limit of 2, it finds 5 and 4 and returns 4, 5.
  for (auto entry = entries_.rbegin(); entry != entries_.rend() && found.size() < limit; ++entry) {
    if (entry->owner == owner) {
      found.push_back(entry->line);
    }
  }
  return {found.rbegin(), found.rend()};
}

std::optional<std::string> LogRing::recent_tun_error(Uid owner, base::Timestamp from) const {
  std::lock_guard lock(mutex_);
  std::size_t looked = 0;
  for (auto entry = entries_.rbegin(); entry != entries_.rend() && looked < kTunErrorScanEntries;
       ++entry, ++looked) {
    const TunRuntimeLog& line = entry->line;
    // Skipped entries still count towards the scan limit, so an error followed by 80 other lines
    // is no longer found. Helper entries are left out because they are not the kernel's own
    // reports.
    if (entry->owner != owner || line.level != "error" || line.source == kSourceHelper ||
        line.timestamp < from) {
      continue;
    }
    if (runtime::is_tun_setup_message(line.message)) {
      return line.message;
    }
  }
  return std::nullopt;
}

void LogRing::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::string_view classify_line(std::string_view line) {
  const std::string lower = base::utf8::ascii_lower(line);
  // Errors are tested first, so a line holding both markers is an error. The warn marker also
  // matches "level=warning".
  if (contains(lower, "level=error") || contains(lower, "level=fatal")) {
    return "error";
  }
  if (contains(lower, "level=warn")) {
    return "warn";
  }
  return "info";
}

bool spawn_log_reader(LogRingHandle ring, Uid owner, base::process::Fd pipe, std::string source) {
  try {
    // The thread is detached, so it must own all it uses: its share of the ring, the pipe and the
    // source name.
    std::thread([ring = std::move(ring), owner, pipe = std::move(pipe),
                 source = std::move(source)]() mutable {
      read_lines(ring, owner, source, std::move(pipe));
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::optional<KernelIdentity> read_kernel_identity(std::uint32_t pid) {
  const auto info = platform::process_info::bsd_info(static_cast<pid_t>(pid));
  if (!info) {
    return std::nullopt;
  }
  return KernelIdentity{pid, info->uid, info->start_seconds, info->start_microseconds};
}

std::filesystem::path HelperRuntime::default_platform_root() {
  return platform::build_platform_root();
}

bool HelperRuntime::kernel_running() const {
  return child.has_value() ||
         (delegated && delegated->kernel && delegated->device.routes_complete());
}

base::Status<std::string> HelperRuntime::clear_device_routes() {
  if (!delegated) {
    return base::Unit{};
  }
  // Both steps run even when the first fails, so a proxy that cannot be restored does not leave
  // the routes in place. If both fail, only the proxy's error is returned.
  auto restored = delegated->proxy.restore();
  auto switched = delegated->device.set_active(false);
  if (!restored) {
    return restored;
  }
  return switched;
}

bool HelperRuntime::owned_by(Uid caller) const {
  return !runs() || (owner_uid && *owner_uid == caller);
}

void HelperRuntime::set_last_error(Uid owner, std::string text) {
  last_error = OwnedText{owner, std::move(text)};
}

void HelperRuntime::log(std::string_view level, std::string_view message) {
  // Without an owner the entry is dropped, so a session's last message must be logged before
  // owner_uid is cleared.
  if (owner_uid) {
    push_log(*logs, *owner_uid, level, kSourceHelper, message);
  }
}

std::optional<std::string> HelperRuntime::recent_tun_error() const {
  if (!owner_uid || !start_began) {
    return std::nullopt;
  }
  return logs->recent_tun_error(*owner_uid, *start_began);
}

void HelperRuntime::refresh_child(bool scan_tun_errors) {
  if (delegated && delegated->kernel) {
    const KernelIdentity& bound = *delegated->kernel;
    // An unreadable identity compares unequal too, so a vanished pid and a reused one both end the
    // session.
    if (read_kernel_identity(bound.pid) != bound) {
      stop_child(kDelegatedKernelGoneReason);
    }
  }
  if (!child) {
    return;
  }
  auto ended = child->try_wait();
  const Uid owner = owner_uid.value_or(0);
  // A failed wait does not prove that the kernel exited: the error is recorded and the session
  // kept.
  if (!ended) {
    set_last_error(owner, ended.error().message());
    return;
  }
  // The kernel is already reaped here, so the fields are cleared directly instead of killing it
  // through stop_child. The log entry needs the owner and therefore comes first.
  if (*ended) {
    std::string text = "特权 Mihomo 已退出：" + (*ended)->text();
    log("error", text);
    set_last_error(owner, std::move(text));
    child.reset();
    controller.reset();
    owner_uid.reset();
    lease.reset();
    heartbeat.reset();
    return;
  }
  if (!scan_tun_errors) {
    return;
  }
  if (auto found = recent_tun_error()) {
    set_last_error(owner, *found);
    stop_child("检测到 TUN 运行错误");
  }
}

void HelperRuntime::stop_child(std::string_view reason) {
  if (delegated) {
    // The device goes first; the lease is restored as the session's value ends.
    { const device::Device dropped = std::move(delegated->device); }
    delegated.reset();
  }
  if (child) {
    // Read now because the child may be moved into the reaping thread before the PID is logged.
    const pid_t pid = child->pid();
    (void)child->kill();
    // The runtime lock is held during this wait, so it is bounded.
    auto reaped = child->wait_for(base::scaled(kCommandLimit));
    if (!reaped || !*reaped) {
      // A kernel stuck in the system is reaped off the lock, by a thread of its own.
      try {
        std::thread([stuck = std::move(*child)]() mutable {
          (void)stuck.kill_and_reap();
        }).detach();
      } catch (const std::system_error&) {
        daemon_log(3, "无法回收特权 Mihomo 进程");
      }
    }
    log("info", std::string(reason) + "，PID " + std::to_string(pid));
    // Still needed after the move above: a moved-from optional value stays engaged, and runs()
    // would go on reporting a kernel.
    child.reset();
    controller.reset();
  }
  owner_uid.reset();
  lease.reset();
  heartbeat.reset();
}

RuntimeView HelperRuntime::view() const {
  RuntimeView view;
  view.runs = runs();
  view.kernel_running = kernel_running();
  if (child) {
    view.pid = static_cast<std::uint32_t>(child->pid());
  } else if (view.kernel_running) {
    // Without a child, kernel_running() is true only when a delegated kernel is bound, so this
    // access has a value.
    view.pid = delegated->kernel->pid;
  }
  view.owner_uid = owner_uid;
  view.lease = lease;
  view.staged_for = staged_for;
  view.version = version;
  view.config_path = config_path;
  view.last_error = last_error;
  return view;
}

void Runtime::lock() {
  mutex_.lock();
  // Taken in before the new holder looks at the state, so the watchdog does not judge a session by
  // an outdated heartbeat.
  take_renewal();
}

bool Runtime::try_lock() {
  if (!mutex_.try_lock()) {
    return false;
  }
  take_renewal();
  return true;
}

void Runtime::unlock() {
  {
    // The view is stored before the mutex is released, so it matches what this holder left. The
    // order is mutex_ first, then view_mutex_; taking them the other way round could deadlock.
    std::lock_guard hold(view_mutex_);
    view_ = state.view();
  }
  mutex_.unlock();
}

RuntimeView Runtime::current() {
  // Must not be called by a thread that already holds the lock, since trying a std::mutex one owns
  // is undefined.
  std::unique_lock lock(*this, std::try_to_lock);
  if (lock.owns_lock()) {
    state.refresh_child();
    return state.view();
  }
  std::lock_guard hold(view_mutex_);
  return view_;
}

void Runtime::note_renewal(std::string lease, AwakeInstant at) {
  std::lock_guard hold(view_mutex_);
  // One slot is enough: a later renewal replaces an earlier one, and take_renewal checks the
  // lease.
  renewal_ = Renewal{std::move(lease), at};
}

void Runtime::take_renewal() {
  std::optional<Renewal> noted;
  {
    std::lock_guard hold(view_mutex_);
    // Emptied whether or not it applies, so a renewal for an ended session cannot linger.
    noted = std::exchange(renewal_, std::nullopt);
  }
  // Only the session it was made for, and only forward: a renewal made under the lock since
  // counts as well.
  if (noted && state.runs() && state.lease == noted->lease && state.heartbeat &&
      state.heartbeat->last_renewal < noted->at) {
    // Uses the time the heartbeat arrived, not the time the lock came free, and clears the count
    // of stale checks.
    state.heartbeat = SessionHeartbeat{noted->at, std::nullopt, 0};
  }
}

Runtime& runtime() {
  // Never deleted, so detached threads can still use it while the process exits.
  static Runtime* const instance = new Runtime();
  return *instance;
}

base::Result<RuntimeSnapshot, std::string> snapshot_of(const RuntimeView& view, Uid caller) {
  if (!view.owned_by(caller)) {
    return base::fail(std::string(kOtherUserText));
  }
  RuntimeSnapshot snapshot;
  snapshot.running = view.kernel_running;
  snapshot.pid = view.pid;
  // An empty staged_for equals no uid, so nothing is shown before a first staging.
  if (view.staged_for == caller) {
    snapshot.version = view.version;
    if (view.config_path) {
      snapshot.config_path = base::utf8::decode_lossy(view.config_path->native());
    }
  }
  if (view.last_error && view.last_error->owner == caller) {
    snapshot.last_error = view.last_error->text;
  }
  return snapshot;
}

base::Result<RuntimeSnapshot, std::string> runtime_status(Runtime& runtime, Uid caller) {
  return snapshot_of(runtime.current(), caller);
}

base::Result<RuntimeSnapshot, std::string> runtime_status(Uid caller) {
  return runtime_status(runtime(), caller);
}

void daemon_log(int priority, std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  // A NUL byte would cut the text short in c_str(), so such a text goes to standard error only,
  // which prints it up to that byte.
  if (text.find('\0') == std::string_view::npos) {
    const std::string copy(text);
    ::syslog(priority, "%s", copy.c_str());
  }
}

}  // namespace quorvine::tun_service::daemon
