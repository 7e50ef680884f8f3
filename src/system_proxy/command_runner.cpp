/*
 * Runs command-line tools with a deadline and a bound on how many run at once, and returns their
 * output in the order asked. run_commands fills free places through start_commands, polls the
 * running children, and turns each end into text or an error with finished_output; when nothing
 * has ended it sleeps in wait_for_an_end. Each command owns one slot of the results, addressed by
 * its index, whatever order they end in. ToolReads sits on top and remembers answers, so a
 * repeated read does not run the tool again.
 */
#include "system_proxy/command_runner.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/process.hpp"
#include "base/sync.hpp"
#include "base/utf8.hpp"
#include "platform/platform_root.hpp"

namespace quorvine::system_proxy {

namespace {

namespace process = base::process;

// Set per thread, so the starter threads do not see it. run_commands reads it once on the calling
// thread and hands the value down as an argument.
thread_local std::optional<SteadyTime> g_command_deadline;

std::filesystem::path program_path(std::string_view program) {
  if (program == kNetworksetup) {
    return platform::application_system_path(kNetworksetupPath);
  }
  if (program == kRoute) {
    return platform::application_system_path(kRoutePath);
  }
  return std::filesystem::path(program);
}

AppError platform_error(std::string_view program, const std::error_code& code) {
  return AppError::platform(std::string(program) + ": " + code.message());
}

// Reads at most `limit` bytes from the start of the file.
Result<std::string> read_prefix(const process::Fd& file, std::size_t limit) {
  if (::lseek(file.get(), 0, SEEK_SET) < 0) {
    return fail(AppError::from_errno(errno));
  }
  std::string bytes(limit, '\0');
  std::size_t filled = 0;
  // One read may return less than asked, so the loop goes on until the limit or the end of the
  // file. Output beyond the limit is dropped without an error.
  while (filled < limit) {
    const ssize_t got = ::read(file.get(), bytes.data() + filled, limit - filled);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return fail(AppError::from_errno(errno));
    }
    if (got == 0) {
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

std::optional<SteadyTime> command_deadline() {
  return g_command_deadline;
}

ScopedCommandDeadline::ScopedCommandDeadline(SteadyTime deadline) : previous_(g_command_deadline) {
  // The new deadline replaces an outer one even when it is later. Scopes must end in reverse order
  // on the thread that opened them, or the wrong value is restored.
  g_command_deadline = deadline;
}

ScopedCommandDeadline::~ScopedCommandDeadline() {
  g_command_deadline = previous_;
}

namespace {

// One started command, the files its output goes to, and a descriptor that becomes readable
// when it ends (invalid where the system has none).
struct Started {
  std::size_t index = 0;
  process::Child child;
  process::Fd out;
  process::Fd err;
  process::Fd ended;
};

// Sleeps until one of the commands ends, at most one poll interval and never past `deadline`:
// a tool that ends in a millisecond is not left waiting for the rest of the interval.
void wait_for_an_end(const std::vector<Started>& running, SteadyTime deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::nanoseconds::zero()) {
    return;
  }
  // Rounded up: with 0.4 ms left, rounding down would give 0, poll would return at once and
  // run_commands would spin until the deadline.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
      std::min<std::chrono::nanoseconds>(kCommandPollInterval, left));
  const base::WaitScope waiting;
  std::vector<pollfd> ends;
  for (const Started& started : running) {
    // One command without a descriptor turns the whole wait into a plain sleep, since poll would
    // not notice that command's end.
    if (!started.ended.valid()) {
      std::this_thread::sleep_for(wait);
      return;
    }
    ends.push_back(pollfd{.fd = started.ended.get(), .events = POLLIN, .revents = 0});
  }
  (void)::poll(ends.data(), ends.size(), static_cast<int>(wait.count()));
}

Result<Started> start_command(std::size_t index, const CommandLine& line) {
  process::Command command;
  command.program = program_path(line.program);
  command.args = line.args;
  // Must come before spawn, which takes the command with its redirections. With files instead of
  // pipes a tool cannot block on a full pipe while nobody reads.
  auto files = process::capture_to_files(command);
  if (!files) {
    return fail(AppError::from_io(files.error()));
  }
  auto child = process::spawn(std::move(command));
  if (!child) {
    return fail(platform_error(line.program, child.error()));
  }
  // The pid still belongs to this child, even if it has already ended, because it has not been
  // reaped. On failure the call gives -1, an invalid descriptor, and the waiting falls back to
  // sleeping.
  process::Fd ended(static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0)));
  return Started{.index = index,
                 .child = std::move(*child),
                 .out = std::move(files->out),
                 .err = std::move(files->err),
                 .ended = std::move(ended)};
}

Result<std::string> finished_output(const Started& started, std::string_view program,
                                    const process::ExitStatus& exit) {
  // Output of a successful command must be valid UTF-8, while bad bytes in an error text are
  // merely replaced. A failing route that prints "no entry" and a newline yields "route no entry".
  if (exit.success()) {
    auto text = read_prefix(started.out, kStdoutLimit);
    if (!text) {
      return text;
    }
    if (!base::utf8::is_valid(*text)) {
      return fail(AppError::io("stream did not contain valid UTF-8"));
    }
    return text;
  }
  auto text = read_prefix(started.err, kStderrLimit);
  if (!text) {
    return fail(std::move(text).error());
  }
  const std::string message = base::utf8::decode_lossy(*text);
  return fail(
      AppError::platform(std::string(program) + " " + std::string(base::utf8::trim(message))));
}

// Starts the commands at `indices`, several at once: a start waits until the child has become
// the tool, and on a loaded machine that wait is as long as the tool's whole run, so one thread
// starting a batch in turn would spend the read's budget on the waits alone.
void start_commands(const std::vector<CommandLine>& lines, const std::vector<std::size_t>& indices,
                    SteadyTime deadline, std::vector<std::optional<Result<std::string>>>& results,
                    std::vector<Started>& running) {
  std::mutex guard;
  // Each increment hands out a position once, so no two threads write the same slot of results and
  // that vector needs no lock. The shared running list grows and does need one.
  std::atomic<std::size_t> cursor{0};
  const auto work = [&] {
    for (std::size_t taken = cursor++; taken < indices.size(); taken = cursor++) {
      const std::size_t index = indices[taken];
      // Tested before every start, as earlier starts may have used up the time. The slot still
      // gets an error, because run_commands expects all of them filled.
      if (std::chrono::steady_clock::now() >= deadline) {
        results[index] = fail(AppError::platform(std::string(kDeadlinePassedText)));
        continue;
      }
      auto started = start_command(index, lines[index]);
      if (!started) {
        results[index] = fail(std::move(started).error());
        continue;
      }
      const std::lock_guard lock(guard);
      running.push_back(std::move(*started));
    }
  };
  // The calling thread is one of the starters, hence the minus one: a single command needs no
  // helper. indices must not be empty, or the subtraction would wrap around; the caller checks
  // that.
  const std::size_t helpers = std::min(indices.size(), kConcurrentStarts) - 1;
  {
    // Leaving this block joins the helpers, so results and running are complete on return and
    // nothing still uses the local lock or cursor.
    std::vector<std::jthread> starters;
    starters.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) {
      // Without another thread this one starts the rest by itself.
      try {
        starters.emplace_back(work);
      } catch (const std::system_error&) {
        break;
      }
    }
    work();
  }
}

}  // namespace

std::vector<Result<std::string>> run_commands(const std::vector<CommandLine>& lines,
                                              std::size_t at_once) {
  // One deadline covers the whole list, including commands still waiting for a place; it is not
  // renewed for each command.
  const SteadyTime deadline =
      g_command_deadline.value_or(std::chrono::steady_clock::now() + base::scaled(kCommandTimeout));
  // With 0 no command would ever start and the loop below would never end.
  at_once = std::max<std::size_t>(at_once, 1);
  std::vector<std::optional<Result<std::string>>> results(lines.size());
  std::vector<Started> running;
  std::size_t next = 0;
  while (next < lines.size() || !running.empty()) {
    std::vector<std::size_t> batch;
    // With at_once 4 and three still running, one more is taken; results do not wait for a whole
    // batch to end.
    while (next < lines.size() && running.size() + batch.size() < at_once) {
      batch.push_back(next++);
    }
    if (!batch.empty()) {
      start_commands(lines, batch, deadline, results, running);
    }
    bool progressed = false;
    for (auto it = running.begin(); it != running.end();) {
      const std::string_view program = lines[it->index].program;
      // The end is tested before the deadline, so a command that has finished counts even when the
      // loop reaches it late.
      auto polled = it->child.try_wait();
      if (!polled) {
        (void)it->child.kill_and_reap();
        results[it->index] = fail(platform_error(program, polled.error()));
      } else if (*polled) {
        results[it->index] = finished_output(*it, program, **polled);
      } else if (std::chrono::steady_clock::now() >= deadline) {
        // A failed kill is ignored: the reap below waits for the end either way.
        (void)it->child.kill_and_reap();
        results[it->index] = fail(AppError::platform(std::string(kCommandTimedOutText)));
      } else {
        ++it;
        continue;
      }
      // erase returns the element after the removed one, so the loop must not advance again.
      it = running.erase(it);
      progressed = true;
    }
    // After an end the loop goes straight round to fill the free place; it sleeps only when
    // nothing changed.
    if (!running.empty() && !progressed) {
      wait_for_an_end(running, deadline);
    }
  }
  std::vector<Result<std::string>> out;
  out.reserve(results.size());
  for (auto& result : results) {
    // The slot is always filled by now: by a failed start, a wait error, an end or the time-out.
    out.push_back(std::move(*result));
  }
  return out;
}

Result<std::string> run_command(std::string_view program, const std::vector<std::string>& args) {
  auto results = run_commands({CommandLine{.program = std::string(program), .args = args}}, 1);
  return std::move(results.front());
}

void ToolReads::prefetch(const std::vector<CommandLine>& lines) {
  // Without parallel runs a prefetch gains nothing; output then runs each command when it is first
  // asked for.
  if (at_once_ <= 1) {
    return;
  }
  std::vector<CommandLine> missing;
  for (const CommandLine& line : lines) {
    // Skips commands already answered and repeats within this list. Arguments are compared in
    // order, so the same ones in another order are a different command.
    const bool seen = done_.contains({line.program, line.args}) ||
                      std::any_of(missing.begin(), missing.end(), [&](const CommandLine& other) {
                        return other.program == line.program && other.args == line.args;
                      });
    if (!seen) {
      missing.push_back(line);
    }
  }
  auto results = run_commands(missing, at_once_);
  for (std::size_t i = 0; i < missing.size(); ++i) {
    done_.emplace(Key{std::move(missing[i].program), std::move(missing[i].args)},
                  std::move(results[i]));
  }
}

Result<std::string> ToolReads::output(const CommandLine& line) {
  if (const auto found = done_.find({line.program, line.args}); found != done_.end()) {
    return found->second;
  }
  auto result = run_command(line.program, line.args);
  // Failures are remembered like successes, so asking this object again returns the same error
  // without another run.
  done_.emplace(Key{line.program, line.args}, result);
  return result;
}

}  // namespace quorvine::system_proxy
