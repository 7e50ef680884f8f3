/*
 * Runs the kernel either as an own child process or through a TUN helper's session, and reports
 * its state. A start first claims the phase in admit(); start_process() then checks the ports,
 * writes and tests the configuration, spawns the child and publishes the run under the child's
 * lock. An exit is noticed when is_running() or status() polls, and the poll that finds it also
 * records the crash. Where locks nest, child_ comes first, then the lease, then the phase; new
 * code has to keep that order to avoid a deadlock.
 */
#include "kernel_app/runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/sync.hpp"
#include "kernel/binary_probe.hpp"
#include "kernel/controller_session.hpp"
#include "kernel_app/left_kernel.hpp"
#include "lifecycle/lifecycle.hpp"
#include "platform/code_signature.hpp"
#include "platform/process_integrity.hpp"

namespace quorvine::runtime {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLevelInfo = "info";
constexpr std::string_view kLevelError = "error";
constexpr std::string_view kStateRunning = "running";
constexpr std::string_view kStateStopped = "stopped";
// The helper's own words for a kernel that is not the signed bundle's.
constexpr std::string_view kForeignKernelText = "TUN 核心不属于当前签名应用";

bool file_exists(const fs::path& path) {
  std::error_code failed;
  return fs::exists(path, failed);
}

std::string phase_message(RuntimePhase phase, const std::optional<std::string>& last_error,
                          bool binary_available, std::string_view binary_part) {
  switch (phase) {
    case RuntimePhase::Validating:
      return std::string(kValidatingText);
    case RuntimePhase::Starting:
      return std::string(kStartingText);
    case RuntimePhase::Running:
      return std::string(kRunningText);
    case RuntimePhase::Stopping:
      return std::string(kStoppingText);
    case RuntimePhase::Crashed:
      return last_error ? *last_error : std::string(kCrashedText);
    // These three phases share the idle text, which depends on the executable: with one available
    // it is the stopped text, otherwise whatever binary_part says.
    case RuntimePhase::Uninitialized:
    case RuntimePhase::Stopped:
    case RuntimePhase::Recovering:
      break;
  }
  return binary_available ? std::string(kStoppedText) : std::string(binary_part);
}

// The kernel that receives the helper's device keeps the application's identity, so that no other
// program of the user can take the device out of it: only the kernel beside this executable,
// signed by the same team, is started so, from the very file that was checked (its descriptor).
base::Result<base::process::Fd, std::string> checked_device_kernel(const fs::path& binary) {
  namespace signing = platform::code_signature;
  auto self = signing::running_executable();
  if (!self) {
    return base::fail("the running executable is unknown: " + self.error().message());
  }
  const fs::path sibling = self->parent_path() / kKernelFileName;
  // Compared as normalised text without resolving links: "/a/./b" equals "/a/b", but a symbolic
  // link to the sibling under another name is refused.
  if (binary.lexically_normal() != sibling.lexically_normal()) {
    return base::fail(
        fmt::format("{} is not the bundle's kernel {}", binary.string(), sibling.string()));
  }
  // The required team comes from the application's own signature, so an application whose
  // signature cannot be read starts no device kernel on this path.
  auto own =
      signing::copy_signing_information(signing::StaticCode{*self, false}, signing::kDefaultFlags);
  if (!own) {
    return base::fail(
        fmt::format("the application's signature cannot be read (OSStatus {})", own.error()));
  }
  signing::Requirement requirement;
  requirement.identifier = std::string(kKernelFileName);
  requirement.team = own->identity.team;
  requirement.anchored = true;
  requirement.developer_id = true;
  auto opened = signing::open_valid_executable(binary, requirement);
  if (!opened) {
    return base::fail(fmt::format("{} does not carry the bundle's signature (OSStatus {})",
                                  binary.string(), opened.error()));
  }
  return std::move(*opened);
}

}  // namespace

// Keeps the count between 1 and the ring's capacity: 0 becomes 1, and a larger request is cut to
// the capacity.
std::size_t effective_log_limit(std::size_t limit) {
  return limit == 0 ? 1 : std::min(limit, kLogRingCapacity);
}

std::vector<RuntimeLog> merge_helper_logs(std::vector<RuntimeLog> local,
                                          const std::vector<TunRuntimeLog>& helper,
                                          std::size_t limit) {
  for (const TunRuntimeLog& line : helper) {
    local.push_back(RuntimeLog{.timestamp = line.timestamp,
                               .level = line.level,
                               .source = std::string(kHelperSourcePrefix) + line.source,
                               .message = line.message});
  }
  // The sort is stable, so lines with equal timestamps keep their order, the local ones before the
  // helper's, which were appended after them.
  std::stable_sort(local.begin(), local.end(), [](const RuntimeLog& a, const RuntimeLog& b) {
    return a.timestamp < b.timestamp;
  });
  // Drops from the old end: of 5 sorted lines with a limit of 3, the first 2 go.
  if (local.size() > limit) {
    local.erase(local.begin(), local.end() - static_cast<std::ptrdiff_t>(limit));
  }
  return local;
}

// The hooks are optional. Their users here test for null, so a runtime without them can still
// start and stop its own child.
void MihomoRuntime::register_connection_feedback(std::shared_ptr<ConnectionFeedbackHook> feedback) {
  neighbours_.lock()->connection_feedback = std::move(feedback);
}

void MihomoRuntime::register_node_tests(std::shared_ptr<NodeTestHook> node_tests) {
  neighbours_.lock()->node_tests = std::move(node_tests);
}

void MihomoRuntime::register_tun_helper(std::shared_ptr<TunHelperHook> helper) {
  neighbours_.lock()->tun_helper = std::move(helper);
}

std::shared_ptr<TunHelperHook> MihomoRuntime::tun_helper() const {
  return neighbours_.get().tun_helper;
}

Result<RuntimeStatus> MihomoRuntime::start(const AppHandle& app, std::string_view config_text) {
  return admitted_start([&] { return start_process(app, config_text, std::nullopt); });
}

Status MihomoRuntime::admit() {
  // Asked before the phase is looked at, because the poll records an exit nobody has noticed yet.
  // A kernel that died unseen thereby moves from Running to Crashed, which admits a new start;
  // otherwise its old phase would be refused as busy.
  auto running = is_running();
  if (!running) {
    return fail(std::move(running).error());
  }
  if (*running) {
    return fail(AppError::conflict(std::string(kAlreadyRunningText)));
  }
  auto phase = phase_.lock();
  switch (*phase) {
    case RuntimePhase::Validating:
    case RuntimePhase::Starting:
    case RuntimePhase::Running:
    case RuntimePhase::Stopping:
    case RuntimePhase::Recovering:
      return fail(AppError::conflict(std::string(kPhaseBusyText)));
    case RuntimePhase::Uninitialized:
    case RuntimePhase::Stopped:
    case RuntimePhase::Crashed:
      // Set under the same lock, so that of two concurrent starts only one passes.
      *phase = RuntimePhase::Validating;
      break;
  }
  return {};
}

Result<RuntimeStatus> MihomoRuntime::admitted_start(
    const std::function<Result<RuntimeStatus>()>& body) {
  if (Status admitted = admit(); !admitted) {
    return fail(std::move(admitted).error());
  }
  // A TUN session that ended without a stop (its heartbeat gave up) would otherwise be taken for
  // the new run's: its failure would report the new kernel as crashed.
  if (tun_lease_.get().has_value() || tun_pid_.get().has_value()) {
    (void)end_tun_session();
  }
  // The body runs with the phase already claimed as Validating, so a competing start is refused
  // while it works.
  auto result = body();
  if (result) {
    return result;
  }
  const AppError& error = result.error();
  // Both locks are held until the phase is written, so no child or lease can appear between the
  // test and the change. If either exists, the phase stays as the body left it, because a kernel
  // may be running.
  auto child = child_.lock();
  auto lease = tun_lease_.lock();
  if (!child->has_value() && !lease->has_value()) {
    auto phase = phase_.lock();
    if (*phase == RuntimePhase::Validating || *phase == RuntimePhase::Starting) {
      // Refused before any kernel ran: nothing crashed, the kernel stays stopped, and the reason
      // is kept for the status.
      last_error_.set(redact(error.display()));
      *phase = RuntimePhase::Stopped;
    }
  }
  return result;
}

// Nothing is published to child_ until the spawn has succeeded. An earlier failure simply returns
// with the phase at Validating or Starting, which admitted_start() turns back into Stopped. A
// given device_fd is inherited by the kernel.
Result<RuntimeStatus> MihomoRuntime::start_process(const AppHandle& app,
                                                   std::string_view config_text,
                                                   std::optional<std::uint32_t> device_fd) {
  const auto binary = resolve_binary(&app);
  if (!binary) {
    return fail(AppError::runtime(std::string(kNoKernelText)));
  }
  // Each call of the predicate takes a new socket listing with its own deadline. A failed listing
  // answers false, so a port is not taken for merely closing without evidence.
  auto ports = preflight_ports(config_text, [](std::uint16_t port) {
    auto listing = tcp_socket_snapshot(std::chrono::steady_clock::now() + snapshot_budget());
    return listing.ok() && only_closing_tcp_sockets(*listing, port);
  });
  if (!ports) {
    return fail(std::move(ports).error());
  }
  auto folder = runtime_directory(app);
  if (!folder) {
    return fail(std::move(folder).error());
  }
  const fs::path config = *folder / kActiveConfigName;
  // The file holds the controller secret: private before its first byte, never a link or a FIFO.
  if (auto written = write_private_file(config, config_text); !written) {
    return fail(std::move(written).error());
  }
  // The test reads the file just written, so it cannot move ahead of the write. No cancel flag is
  // passed; the time, output and lifecycle limits of the bounded wait still end it.
  if (auto valid = validate_file_cancellable(*binary, *folder, config, nullptr); !valid) {
    return fail(std::move(valid).error());
  }

  // Open while the child starts: the program is this descriptor's file.
  base::process::Fd checked_kernel;
  // Applies only to a start with a device under an application that carries an identity. Other
  // starts run the resolved path without this check.
  if (device_fd && platform::process_integrity::carries_identity()) {
    auto checked = checked_device_kernel(*binary);
    if (!checked) {
      // The exact reason goes to the log, while the caller gets the fixed text.
      push_log(*log_ring_, kLevelError, kSourceRuntime, checked.error());
      return fail(AppError::runtime(std::string(kForeignKernelText)));
    }
    checked_kernel = std::move(*checked);
  }

  set_phase(RuntimePhase::Starting);
  if (auto feedback = neighbours_.get().connection_feedback) {
    feedback->starting(app);
  }
  // A kernel whose version cannot be read still runs; the status then shows no version.
  std::optional<std::string> version;
  if (auto probed = binary_version(*binary)) {
    version = std::move(*probed);
  }

  base::process::Command command;
  command.program = *binary;
  command.args = {"-d", folder->string(), "-f", config.string()};
  command.out = base::process::Output::pipe();
  command.err = base::process::Output::pipe();
  if (device_fd) {
    // inherit_fd is a signed int: 4294967295 would become -1 in the cast, so a number above
    // INT_MAX is answered as a bad descriptor instead.
    if (*device_fd > static_cast<std::uint32_t>(INT_MAX)) {
      return fail(AppError::runtime(std::generic_category().message(EBADF)));
    }
    command.inherit_fd = static_cast<int>(*device_fd);
  }
  if (checked_kernel.valid()) {
    command.program_fd = checked_kernel.get();
    command.keep_identity = true;
  }
  // This exact value also names the run: crashed_run() compares it to tell this run from a later
  // one.
  const base::Timestamp started_at = base::now_utc();
  auto spawned = spawn_core_command(std::move(command), lifecycle::Purpose::Runtime);
  if (!spawned) {
    return fail(AppError::runtime(spawned.error().text()));
  }
  // The id and both pipes are taken while spawned still owns the child, which is moved into child_
  // below. An unread pipe would fill up and block the kernel's writes.
  const auto pid = static_cast<std::uint32_t>(spawned->pid());
  spawn_log_reader(log_ring_, std::string(kSourceStdout), spawned->take_stdout());
  spawn_log_reader(log_ring_, std::string(kSourceStderr), spawned->take_stderr());

  // Kept only while this run lasts; the next start ends it if the application dies first.
  (void)left_kernel::remember(*folder, pid);
  {
    // The whole run is recorded before anyone can see the child: an exit noticed earlier would
    // be overwritten as running, its reason and start time lost to the crash monitor.
    auto child = child_.lock();
    *child = std::move(*spawned);
    // The ports are kept only for a device run, where end_tun_session() can give them a release
    // deadline. Another run clears what an earlier session left.
    if (device_fd) {
      tun_ports_.set(TunPorts{.entries = *ports, .release_deadline = std::nullopt});
    } else {
      tun_ports_.set(std::nullopt);
    }
    binary_path_.set(*binary);
    recorded_version_.set(std::move(version));
    config_path_.set(config);
    started_at_.set(started_at);
    last_error_.set(std::nullopt);
    set_phase(RuntimePhase::Running);
  }
  push_log(*log_ring_, kLevelInfo, kSourceRuntime,
           "Mihomo started with pid " + std::to_string(pid));
  // Called after the block above has released child_, because status() locks it itself.
  return status(&app);
}

// The caller must hold the lock of child_ and pass its content. Emptying child makes the record
// happen once per exit, since the next poll finds no child. The text goes to the log and to
// last_error_, from where the status message of a crashed run takes it.
std::string MihomoRuntime::record_exit_locked(std::optional<base::process::Child>& child,
                                              const base::process::ExitStatus& exit) {
  std::string text = "Mihomo exited with " + exit.text();
  child.reset();
  forget_left_kernel();
  phase_.set(RuntimePhase::Crashed);
  push_log(*log_ring_, kLevelError, kSourceRuntime, text);
  last_error_.set(text);
  return text;
}

// With no helper kernel recorded the answer is false, so a missing record is not taken for a
// crash. The flag that prevents a second report is cleared by end_tun_session().
bool MihomoRuntime::helper_kernel_gone() {
  const auto kernel = tun_kernel_.get();
  if (!kernel || mihomo_api::kernel_present(*kernel)) {
    return false;
  }
  // Recorded once, as an exit of the own kernel is: the run crashed.
  if (!tun_kernel_ended_.exchange(true)) {
    push_log(*log_ring_, kLevelError, kSourceRuntime,
             "Privileged TUN Mihomo with pid " + std::to_string(kernel->pid) + " is gone");
    last_error_.set(std::string(kTunCoreNotRunningText));
    phase_.set(RuntimePhase::Crashed);
  }
  return true;
}

Result<bool> MihomoRuntime::is_running() {
  // The helper's session counts as running only with a known pid, no heartbeat failure and its
  // kernel still present; otherwise the own child decides. The order matters too:
  // helper_kernel_gone() may record a crash, and it is not asked once the heartbeat has failed.
  if (tun_pid_.get().has_value() && !tun_heartbeat_->get().failure.has_value() &&
      !helper_kernel_gone()) {
    return true;
  }
  auto child = child_.lock();
  if (!child->has_value()) {
    return false;
  }
  auto ended = (*child)->try_wait();
  // A failed poll proves neither state, so it is passed on as an error, and admit() refuses the
  // start on it.
  if (!ended) {
    return fail(AppError::runtime(ended.error().message()));
  }
  if (!ended->has_value()) {
    return true;
  }
  record_exit_locked(*child, **ended);
  return false;
}

Result<RuntimeStatus> MihomoRuntime::stop(const AppHandle* app) {
  // Without an application handle the neighbours are not told, but the kernel is ended all the
  // same.
  if (app != nullptr) {
    const Neighbours neighbours = neighbours_.get();
    if (neighbours.node_tests) {
      neighbours.node_tests->invalidate();
    }
    if (neighbours.connection_feedback) {
      neighbours.connection_feedback->invalidate(*app);
    }
  }
  // Set before anything is torn down, so that a start arriving meanwhile is refused as busy even
  // once the kernel has gone.
  set_phase(RuntimePhase::Stopping);
  // The error is held back rather than returned at once: the own child still has to end and the
  // phase has to reach Stopped even when the helper fails.
  std::optional<AppError> lease_error = end_tun_session();

  {
    auto child = child_.lock();
    if (child->has_value()) {
      // Read first, as the log line needs it after the child has been killed. The wait that
      // follows the kill reaps the process, so that no zombie stays behind.
      const pid_t pid = (*child)->pid();
      // The kernel keeps no state worth a graceful end, so no terminate signal comes first.
      (*child)->kill();
      (void)(*child)->wait();
      push_log(*log_ring_, kLevelInfo, kSourceRuntime,
               "Mihomo stopped with pid " + std::to_string(pid));
      child->reset();
      forget_left_kernel();
    }
  }
  // Without a start time, crashed_run() answers false for this run, so a deliberate stop is not
  // reported as a crash.
  started_at_.set(std::nullopt);
  set_phase(RuntimePhase::Stopped);
  RuntimeStatus result = status(app);
  if (lease_error) {
    return fail(std::move(*lease_error));
  }
  return result;
}

// start_process() puts the configuration directly in the runtime folder, so the parent of its path
// is the folder that holds the record. Before any configuration is recorded there is nothing to
// forget.
void MihomoRuntime::forget_left_kernel() {
  if (const auto config = config_path_.get()) {
    left_kernel::forget(config->parent_path());
  }
}

// Not a pure read: an exit or a lost session found while polling is recorded as a crash before the
// reply is built.
RuntimeStatus MihomoRuntime::status(const AppHandle* app) {
  RuntimePhase reported = RuntimePhase::Uninitialized;
  std::optional<std::uint32_t> pid;
  {
    auto child = child_.lock();
    // Read under the child's lock, where an exit is recorded together with its phase: read
    // before it, the phase of a kernel whose exit another reader records meanwhile would show it
    // running without a process.
    reported = phase_.get();
    if (child->has_value()) {
      pid = static_cast<std::uint32_t>((*child)->pid());
      auto ended = (*child)->try_wait();
      // A failed poll is reported as a crash, but the child and its pid are kept, since nothing
      // shows that the process has ended.
      if (!ended) {
        last_error_.set(ended.error().message());
        phase_.set(RuntimePhase::Crashed);
        reported = RuntimePhase::Crashed;
      } else if (!ended->has_value()) {
        // A living child outranks the recorded phase: between the start of a stop and the kill,
        // the reply still says running.
        reported = RuntimePhase::Running;
      } else {
        record_exit_locked(*child, **ended);
        reported = RuntimePhase::Crashed;
        pid.reset();
      }
    }
  }

  const auto lease = tun_lease_.get();
  const bool helper_session = lease.has_value() && !lease->empty();
  if (helper_session) {
    const auto helper_pid = tun_pid_.get();
    // The own child's pid has precedence; the helper's only fills the gap.
    if (!pid) {
      pid = helper_pid;
    }
    // Failures are tested before success. A helper pid may turn the reply to running only when
    // neither the heartbeat nor the kernel has failed, and it does not hide a crash of the own
    // child found above.
    if (auto failure = tun_heartbeat_->get().failure) {
      last_error_.set(std::move(failure));
      phase_.set(RuntimePhase::Crashed);
      reported = RuntimePhase::Crashed;
    } else if (helper_kernel_gone()) {
      reported = RuntimePhase::Crashed;
      pid.reset();
    } else if (helper_pid && reported != RuntimePhase::Crashed) {
      reported = RuntimePhase::Running;
    }
  }

  RuntimeStatus out;
  const auto recorded_path = binary_path_.get();
  std::optional<fs::path> found;
  std::string_view binary_part = kBinaryReadyText;
  // The executable of the last run is preferred while its file exists; only without it is the
  // kernel looked up again. During a run or a helper session the version recorded at the start is
  // given, otherwise the cached one for that path, which may be none.
  if (recorded_path && file_exists(*recorded_path)) {
    out.binary_available = true;
    // The cache is only read here: status must never start a process.
    out.version =
        pid || helper_session ? recorded_version_.get() : version_cache().version(*recorded_path);
  } else {
    found = resolve_binary(app);
    if (!found) {
      binary_part = kNoKernelText;
    } else {
      out.binary_available = true;
      out.version = version_cache().version(*found);
    }
  }
  if (recorded_path) {
    out.binary_path = recorded_path->string();
  } else if (found) {
    out.binary_path = found->string();
  }
  if (const auto config = config_path_.get()) {
    out.config_path = config->string();
  }
  out.started_at = started_at_.get();
  // Read after the polls, so that a crash recorded by this very call already shows its reason in
  // the message.
  out.last_error = last_error_.get();
  out.pid = pid;
  out.phase = reported;
  out.message = phase_message(reported, out.last_error, out.binary_available, binary_part);
  out.state = reported == RuntimePhase::Running ? kStateRunning : kStateStopped;
  return out;
}

bool MihomoRuntime::crashed_run(base::Timestamp started_at) {
  // A different or missing start time means that the watched run was stopped or replaced.
  // Answering false keeps a watcher of the old run from reporting the new one.
  const auto recorded = started_at_.get();
  if (!recorded || *recorded != started_at) {
    return false;
  }
  // Records an exit that has just happened; the answer itself is not needed.
  (void)is_running();
  if (phase_.get() == RuntimePhase::Crashed) {
    return true;
  }
  // Asked separately because is_running() takes a heartbeat failure into account without writing
  // the Crashed phase; status() is what writes it.
  return tun_heartbeat_->get().failure.has_value();
}

std::optional<user_rules::RunningIdentity> MihomoRuntime::running_identity() {
  // The poll comes first, so that a child that has exited is dropped before its pid could be
  // handed out. The run may still end between the following steps, so each value is tested again.
  const auto running = is_running();
  if (!running || !*running) {
    return std::nullopt;
  }
  const auto started_at = started_at_.get();
  if (!started_at) {
    return std::nullopt;
  }
  std::optional<std::uint32_t> pid;
  {
    auto child = child_.lock();
    if (child->has_value()) {
      pid = static_cast<std::uint32_t>((*child)->pid());
    }
  }
  if (!pid) {
    pid = tun_pid_.get();
  }
  if (!pid) {
    return std::nullopt;
  }
  return user_rules::RunningIdentity{.process_id = *pid, .started_at = *started_at};
}

void MihomoRuntime::set_phase(RuntimePhase phase) {
  phase_.set(phase);
}

std::optional<base::yaml::Node> MihomoRuntime::device_config() {
  auto config = delegated_device_config_.lock();
  if (!config->has_value()) {
    return std::nullopt;
  }
  // A deep copy: YAML nodes share their data otherwise.
  return (**config).clone();
}

// Releases all that belongs to the helper's session. Each part is taken out of its holder, so a
// repeated call finds no lease and reports no error.
std::optional<AppError> MihomoRuntime::end_tun_session() {
  stop_tun_heartbeat();
  delegated_device_config_.take();
  if (const auto session = controller_session_.take()) {
    mihomo_api::close_controller_session(*session);
  }
  device_proxy_active_.store(false);

  std::optional<AppError> lease_error;
  if (const auto lease = tun_lease_.take()) {
    const auto helper = tun_helper();
    // A lease without a registered helper cannot be given back, so it counts as an unreachable
    // helper and yields an error.
    const base::Status<std::string> ended =
        helper ? helper->stop_lease(*lease)
               : base::Status<std::string>(base::fail(std::string(kHelperUnreachableText)));
    if (!ended) {
      lease_error = AppError::runtime(ended.error());
    }
    // The ports return with a deadline only when the helper confirmed the end and none was set
    // before; otherwise they stay removed.
    auto ports = tun_ports_.take();
    if (ports && !ports->release_deadline && ended.ok()) {
      ports->release_deadline = std::chrono::steady_clock::now() +
                                base::scaled(std::chrono::nanoseconds(kTunPortReleaseWindow));
      tun_ports_.set(std::move(ports));
    }
  }
  // Cleared whatever the helper answered; a pid left here would let is_running() go on counting
  // the session as alive.
  tun_pid_.set(std::nullopt);
  tun_kernel_.set(std::nullopt);
  tun_kernel_ended_.store(false);
  return lease_error;
}

void MihomoRuntime::stop_tun_heartbeat() {
  {
    // The failure is cleared in the same lock as the generation step, as is_running(), status()
    // and crashed_run() would otherwise hold it against the next run.
    auto heartbeat = tun_heartbeat_->lock();
    ++heartbeat->generation;
    heartbeat->failure.reset();
  }
  // The flag is only raised; nothing here waits for its reader to finish.
  if (const auto flag = tun_heartbeat_stop_.take()) {
    flag->store(true);
  }
}

std::vector<RuntimeLog> MihomoRuntime::logs(std::size_t limit) {
  const std::size_t count = effective_log_limit(limit);
  // Taking count lines from each side is enough, since the newest count of both together cannot
  // reach further back in either. With 100 asked, up to 200 are merged and the newest 100 kept.
  std::vector<RuntimeLog> local = log_ring_->newest(count);
  const bool helper_has_lines = tun_lease_.get().has_value() || tun_pid_.get().has_value();
  std::vector<TunRuntimeLog> helper_lines;
  if (helper_has_lines) {
    if (const auto helper = tun_helper()) {
      // The helper's lines are a bonus: an unreachable helper leaves the local lines alone.
      if (auto answered = helper->logs(count)) {
        helper_lines = std::move(*answered);
      }
    }
  }
  return merge_helper_logs(std::move(local), helper_lines, count);
}

// Empties the local ring only; lines held by the helper are not touched and can appear in logs()
// again.
void MihomoRuntime::clear_logs() {
  log_ring_->clear();
}

}  // namespace quorvine::runtime
