#include "system_proxy/command_runner.hpp"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/process.hpp"
#include "base/sync.hpp"
#include "base/utf8.hpp"
#include "platform/platform_root.hpp"

namespace quorvine::system_proxy {

namespace {

namespace process = base::process;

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
  g_command_deadline = deadline;
}

ScopedCommandDeadline::~ScopedCommandDeadline() {
  g_command_deadline = previous_;
}

Result<std::string> run_command(std::string_view program, const std::vector<std::string>& args) {
  const SteadyTime deadline =
      g_command_deadline.value_or(std::chrono::steady_clock::now() + base::scaled(kCommandTimeout));
  if (std::chrono::steady_clock::now() >= deadline) {
    return fail(AppError::platform(std::string(kDeadlinePassedText)));
  }

  // The child writes into its own duplicates; ours stay open to read back (and close on return).
  auto out = process::anonymous_temp_file();
  if (!out) {
    return fail(AppError::from_io(out.error()));
  }
  auto err = process::anonymous_temp_file();
  if (!err) {
    return fail(AppError::from_io(err.error()));
  }
  auto out_for_child = out->duplicate();
  if (!out_for_child) {
    return fail(AppError::from_io(out_for_child.error()));
  }
  auto err_for_child = err->duplicate();
  if (!err_for_child) {
    return fail(AppError::from_io(err_for_child.error()));
  }

  process::Command command;
  command.program = program_path(program);
  command.args = args;
  command.out = process::Output::file(std::move(*out_for_child));
  command.err = process::Output::file(std::move(*err_for_child));
  auto child = process::spawn(std::move(command));
  if (!child) {
    return fail(platform_error(program, child.error()));
  }

  process::ExitStatus exit;
  for (;;) {
    auto polled = child->try_wait();
    if (!polled) {
      (void)child->kill_and_reap();
      return fail(platform_error(program, polled.error()));
    }
    if (*polled) {
      exit = **polled;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // A failed kill is ignored: the reap below waits for the end either way.
      (void)child->kill_and_reap();
      return fail(AppError::platform(std::string(kCommandTimedOutText)));
    }
    const base::WaitScope waiting;
    std::this_thread::sleep_for(kCommandPollInterval);
  }

  if (exit.success()) {
    auto text = read_prefix(*out, kStdoutLimit);
    if (!text) {
      return text;
    }
    if (!base::utf8::is_valid(*text)) {
      return fail(AppError::io("stream did not contain valid UTF-8"));
    }
    return text;
  }
  auto text = read_prefix(*err, kStderrLimit);
  if (!text) {
    return fail(std::move(text).error());
  }
  const std::string message = base::utf8::decode_lossy(*text);
  return fail(
      AppError::platform(std::string(program) + " " + std::string(base::utf8::trim(message))));
}

}  // namespace quorvine::system_proxy
