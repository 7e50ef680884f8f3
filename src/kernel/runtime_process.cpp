/*
 * Runs the kernel binary for short jobs, checking a configuration and asking for its version, and
 * turns the outcome into one readable line or an AppError. Each run sends the child's output to a
 * file, starts the child through the lifecycle and polls it in bounded_wait, which can end it on
 * shutdown, cancellation, timeout or too much output. Only after the child has exited is the file
 * read back and a line picked from it. A failed check's line is also unquoted and masked. The last
 * two functions write files and set folders so that only the owner has access.
 */
#include "kernel/runtime_process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/sync.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "kernel/runtime_log.hpp"
#include "store/app_log.hpp"
#include "store/storage.hpp"

namespace quorvine::runtime {
namespace {

using base::process::Child;
using base::process::Command;
using base::process::ExitStatus;
using base::process::Fd;
using base::process::Output;

constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateFolderMode = 0700;
constexpr std::string_view kOutputFilePrefix = "validation-output-";
constexpr std::string_view kOutputFileSuffix = ".log";

// Callers pass errno straight in, before another library call can overwrite it.
AppError io_error(int error_number) {
  return AppError::io(std::error_code(error_number, std::generic_category()).message());
}

AppError io_error(const std::error_code& code) {
  return AppError::io(code.message());
}

// The child ends here on every failure of the wait.
AppError killed(Child& child, AppError error) {
  (void)child.kill_and_reap();
  return error;
}

using TimeoutText = std::string (*)(std::chrono::seconds);

// Polls until the child exits or a reason to stop it appears; every error return goes through
// killed, so the caller never gets an error with the child still running. The order of the checks
// decides which reason is reported: shutdown first, then cancellation, exit, time and size. A null
// `cancel` means the run cannot be cancelled.
Result<ExitStatus> bounded_wait(Child& child, const Fd& output, std::chrono::seconds limit,
                                const CancelFlag& cancel, const lifecycle::Lifecycle& lifecycle,
                                TimeoutText timeout_text) {
  const auto start = std::chrono::steady_clock::now();
  // Only the comparison uses the scaled limit; the message is built from the unscaled `limit`, so
  // it names the number of seconds the caller asked for.
  const auto scaled_limit = base::scaled(limit);
  const auto poll = base::scaled(kValidationPoll);
  for (;;) {
    if (!lifecycle.admitting()) {
      return fail(killed(child, AppError::conflict(std::string(kLifecycleStopText))));
    }
    if (cancel && cancel->load()) {
      return fail(killed(child, AppError::subscription(std::string(kCancelledText))));
    }
    // The outer result tells whether the poll itself worked, the inner optional whether the child
    // has ended; an empty optional means it is still running.
    auto polled = child.try_wait();
    if (!polled) {
      return fail(killed(child, AppError::runtime(polled.error().message())));
    }
    // A child that has exited wins over the time and size checks of the same poll.
    if (*polled) {
      return **polled;
    }
    // The child writes straight to the file, so its size is the only measure of how much was
    // printed. It is sampled once per poll, so the file can grow past the cap before the child is
    // stopped.
    struct stat info {};
    if (::fstat(output.get(), &info) != 0) {
      return fail(killed(child, io_error(errno)));
    }
    const bool over_cap = static_cast<std::uint64_t>(info.st_size) > kMaxOutputBytes;
    // When both limits are passed in the same poll, the text names the output cap rather than the
    // time.
    if (std::chrono::steady_clock::now() - start >= scaled_limit) {
      return fail(killed(
          child, AppError::runtime(over_cap ? std::string(kOutputCapText) : timeout_text(limit))));
    }
    if (over_cap) {
      return fail(killed(child, AppError::runtime(std::string(kOutputCapText))));
    }
    const base::WaitScope waiting;
    std::this_thread::sleep_for(poll);
  }
}

// Reads at most `max_bytes` starting at `offset`.
Result<std::string> read_at(const Fd& file, std::uint64_t offset, std::size_t max_bytes) {
  // The buffer is allocated at full size up front and cut to the bytes really read, so the result
  // is shorter than `max_bytes` when the file ends early and empty when `offset` is at or past the
  // end.
  std::string out(max_bytes, '\0');
  std::size_t filled = 0;
  while (filled < max_bytes) {
    // pread takes an explicit position and leaves the file offset alone, so reading does not
    // depend on where the child's writes left it. It may return fewer bytes than asked for, hence
    // the loop.
    const ssize_t got = ::pread(file.get(), out.data() + filled, max_bytes - filled,
                                static_cast<off_t>(offset + filled));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return fail(io_error(errno));
    }
    if (got == 0) {
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  out.resize(filled);
  return out;
}

// Standard output and error both into duplicates of `file`.
Status attach_output(Command& command, const Fd& file) {
  // Both duplicates are made before the command is touched, so a failure leaves it unchanged.
  // Duplicates of one open file share its offset, so the two streams follow one another in the
  // file instead of overwriting each other.
  auto out = file.duplicate();
  if (!out) {
    return fail(io_error(out.error()));
  }
  auto err = file.duplicate();
  if (!err) {
    return fail(io_error(err.error()));
  }
  command.out = Output::file(std::move(*out));
  command.err = Output::file(std::move(*err));
  return base::Unit{};
}

// Lines split at line feeds, a carriage return before the feed dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a", "b" and a last
  // empty line, and empty text gives one empty line, so the result is never empty.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (end == std::string_view::npos) {
      return lines;
    }
    start = end + 1;
  }
}

// Changes A to Z only, whatever the locale, so the bytes of multi-byte UTF-8 characters stay
// intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (const std::string_view word : words) {
    if (text.find(word) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string validation_timeout_text(std::chrono::seconds limit) {
  return fmt::format("Mihomo 配置校验超时（{} 秒），已终止校验进程", limit.count());
}

std::string version_timeout_text(std::chrono::seconds limit) {
  return fmt::format("Mihomo 版本检查超时（{} 秒），已终止检查进程", limit.count());
}

Result<Child> spawn_core_command(Command command, lifecycle::Purpose purpose) {
  return spawn_core_command(std::move(command), purpose, lifecycle::PROCESS_LIFECYCLE);
}

Result<Child> spawn_core_command(Command command, lifecycle::Purpose purpose,
                                 lifecycle::Lifecycle& lifecycle) {
  // A kernel left behind by a killed application would hold its ports against the next start.
  command.die_with_parent = true;
  command.own_process_group = true;
  // The spawn runs inside the callback given to the lifecycle, so it is the lifecycle that admits
  // or refuses a new child. The callback moves from `command` and can therefore run only once.
  return lifecycle.create_admitted(purpose, [&]() -> Result<Child> {
    auto child = base::process::spawn(std::move(command));
    if (!child) {
      return fail(io_error(child.error()));
    }
    return std::move(*child);
  });
}

Result<ExitStatus> wait_for_validation(Child& child, const Fd& output, std::chrono::seconds limit,
                                       const CancelFlag& cancel) {
  return wait_for_validation(child, output, limit, cancel, lifecycle::PROCESS_LIFECYCLE);
}

Result<ExitStatus> wait_for_validation(Child& child, const Fd& output, std::chrono::seconds limit,
                                       const CancelFlag& cancel,
                                       const lifecycle::Lifecycle& lifecycle) {
  return bounded_wait(child, output, limit, cancel, lifecycle, &validation_timeout_text);
}

// Uses the error_code overload because a destructor must not throw; a file that is missing or
// cannot be removed is ignored.
ValidationLogCleanup::~ValidationLogCleanup() {
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

Status run_validation_command_cancellable(Command command,
                                          const std::filesystem::path& output_folder,
                                          std::chrono::seconds limit, const CancelFlag& cancel) {
  return run_validation_command_cancellable(std::move(command), output_folder, limit, cancel,
                                            lifecycle::PROCESS_LIFECYCLE);
}

// Succeeds only when the child exits successfully. Otherwise the end of its output is read and
// becomes the text of the error.
Status run_validation_command_cancellable(Command command,
                                          const std::filesystem::path& output_folder,
                                          std::chrono::seconds limit, const CancelFlag& cancel,
                                          lifecycle::Lifecycle& lifecycle) {
  const std::filesystem::path output_path =
      output_folder / (std::string(kOutputFilePrefix) + base::Uuid::v4().to_string() +
                       std::string(kOutputFileSuffix));
  // Declared before the descriptor and the child, so it is destroyed after them: the file is
  // removed on every return path, once this function has closed its own descriptor.
  const ValidationLogCleanup cleanup(output_path);
  // O_EXCL refuses a name that already exists, so the output never lands in another file. O_RDWR
  // is needed because the same descriptor later reads the tail.
  const Fd output(
      ::open(output_path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, kPrivateFileMode));
  if (!output.valid()) {
    return fail(io_error(errno));
  }
  if (auto attached = attach_output(command, output); !attached) {
    return attached;
  }
  auto child = spawn_core_command(std::move(command), lifecycle::Purpose::Validation, lifecycle);
  if (!child) {
    // Whatever kind of error the spawn gave, only its text is kept and it is reported as a runtime
    // error.
    return fail(AppError::runtime(child.error().text()));
  }
  auto status = wait_for_validation(*child, output, limit, cancel, lifecycle);
  if (!status) {
    return fail(std::move(status).error());
  }
  if (status->success()) {
    return base::Unit{};
  }
  struct stat info {};
  if (::fstat(output.get(), &info) != 0) {
    return fail(io_error(errno));
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // Only the end is read, since the search for a diagnostic starts from the last line. With a tail
  // of 100 bytes, a 250-byte file is read from offset 150 and an 80-byte file from 0; the test
  // also keeps the unsigned subtraction from wrapping.
  const std::uint64_t offset = size > kOutputTailBytes ? size - kOutputTailBytes : 0;
  auto tail = read_at(output, offset, kOutputTailBytes);
  if (!tail) {
    return fail(std::move(tail).error());
  }
  std::string diagnostic = validation_diagnostic(*tail);
  // This tests whether a flag was supplied, not whether it is set. Only such runs report missing
  // geodata as a subscription error; the others get the kernel's own message.
  if (cancel) {
    const std::string lowered = ascii_lower(diagnostic);
    // Both word groups must match: "can't download GeoIP.dat" counts, while a rule error that
    // merely mentions geoip stays a kernel refusal.
    if (contains_any(lowered, {"geoip", "geosite", "mmdb"}) &&
        contains_any(lowered, {"download", "no such file", "not found"})) {
      return fail(AppError::subscription(std::string(kGeodataText)));
    }
  }
  return fail(AppError::kernel_refusal(std::move(diagnostic)));
}

Status validate_file_cancellable(const std::filesystem::path& kernel,
                                 const std::filesystem::path& folder,
                                 const std::filesystem::path& file, const CancelFlag& cancel) {
  Command command;
  command.program = kernel;
  command.args = {"-t", "-d", folder.string(), "-f", file.string()};
  return run_validation_command_cancellable(std::move(command), folder, kValidationLimit, cancel);
}

// Picks the last line that looks like an error, or else the last line that is not blank, or else a
// fixed text. The chosen view points into `text`, so `text` has to live until the message is
// copied out.
std::string validation_diagnostic(std::string_view output) {
  const std::string text = base::utf8::decode_lossy(output);
  const std::vector<std::string_view> lines = split_lines(text);
  std::optional<std::string_view> chosen;
  for (auto line = lines.rbegin(); line != lines.rend() && !chosen; ++line) {
    if (contains_any(ascii_lower(*line), {"level=fatal", "level=error", "error:"})) {
      chosen = *line;
    }
  }
  for (auto line = lines.rbegin(); line != lines.rend() && !chosen; ++line) {
    if (!base::utf8::trim(*line).empty()) {
      chosen = *line;
    }
  }
  if (!chosen) {
    return std::string(kDiagnosticFallback);
  }
  // Unquoting comes first so that masking sees the plain message, and masking comes before the
  // cut, which could otherwise split a secret so that its pattern no longer matches.
  std::string redacted = redact(kernel_message(*chosen));
  if (redacted.size() > kMaxDiagnosticBytes) {
    std::size_t cut = kMaxDiagnosticBytes;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to a
    // character's first byte. With a limit of 100 and a three-byte character at 99 to 101, byte
    // 100 is a continuation, the cut becomes 99 and the whole character goes.
    while (cut > 0 && (static_cast<unsigned char>(redacted[cut]) & 0xC0U) == 0x80U) {
      --cut;
    }
    redacted.resize(cut);
  }
  return redacted;
}

namespace {

// "4f" gives 4 * 16 + 15 = 79. Eight digits just fill the 32 bits, and unquote never passes more;
// one bad digit rejects the whole value.
std::optional<std::uint32_t> hex_value(std::string_view digits) {
  std::uint32_t value = 0;
  for (const char c : digits) {
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) {
      return std::nullopt;
    }
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

// A value the logger quoted as Go does (`%q`), from just after its opening quote; none when it
// is not closed.
std::optional<std::string> unquote(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      return out;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i == text.size()) {
      return std::nullopt;
    }
    // \xNN is a byte, \uNNNN and \UNNNNNNNN a character.
    const auto escaped = [&](std::size_t digits, bool byte) -> bool {
      // `i` stands on the letter, so the last digit is at i + digits and must lie inside the text.
      // In `\x41"` the letter is at 1 and the digits end at 3; `i` is left there and the loop's
      // own step moves on to the closing quote.
      if (i + digits >= text.size()) {
        return false;
      }
      const auto value = hex_value(text.substr(i + 1, digits));
      if (!value) {
        return false;
      }
      if (byte) {
        out.push_back(static_cast<char>(*value));
      } else {
        base::utf8::append(out, static_cast<char32_t>(*value));
      }
      i += digits;
      return true;
    };
    switch (text[i]) {
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'a':
      case 'b':
      case 'f':
      case 'v':
        // Controls the sanitiser drops anyway.
        break;
      case 'x':
      case 'u':
      case 'U':
        // A malformed escape keeps its letter and loses only the backslash, so `\xZZ` comes out as
        // `xZZ` and the rest of the message is still read.
        if (!escaped(text[i] == 'x' ? 2 : text[i] == 'u' ? 4 : 8, text[i] == 'x')) {
          out.push_back(text[i]);
        }
        break;
      default:
        // \" and \\ stand for the character itself.
        out.push_back(text[i]);
        break;
    }
  }
  return std::nullopt;
}

// A line break with the indentation after it becomes one space.
std::string one_line(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    while (i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t' ||
                                   text[i + 1] == '\r' || text[i + 1] == '\n')) {
      ++i;
    }
    // No space is added at the very start or after an existing one: "a \n  b" becomes "a b".
    if (!out.empty() && out.back() != ' ') {
      out.push_back(' ');
    }
  }
  return out;
}

}  // namespace

// Extracts the msg field of a log line such as `level=fatal msg="bad\nport"`, giving `bad port`. A
// line without both fields in that order, or whose message is empty or not closed, is returned
// whole, so no text is lost.
std::string kernel_message(std::string_view line) {
  constexpr std::string_view kLevel = "level=";
  constexpr std::string_view kMessage = "msg=";
  // Keys are found at the start of a field: the line's start or after a space.
  const auto field_at = [&](std::string_view key) {
    for (std::size_t at = line.find(key); at != std::string_view::npos;
         at = line.find(key, at + 1)) {
      // Without this test a key such as "loglevel=" would be taken for "level=". The search goes
      // on one character later after a false match.
      if (at == 0 || line[at - 1] == ' ') {
        return at;
      }
    }
    return std::string_view::npos;
  };
  const std::size_t level = field_at(kLevel);
  const std::size_t message = field_at(kMessage);
  if (level == std::string_view::npos || message == std::string_view::npos || message < level) {
    return std::string(line);
  }
  const std::string_view value = line.substr(message + kMessage.size());
  // An unquoted value ends at the first space; when there is none, find returns npos and substr
  // takes the rest of the line.
  if (!value.starts_with('"')) {
    const std::string_view bare = value.substr(0, value.find(' '));
    return bare.empty() ? std::string(line) : std::string(bare);
  }
  const std::optional<std::string> unquoted = unquote(value.substr(1));
  if (!unquoted || unquoted->empty()) {
    return std::string(line);
  }
  return one_line(*unquoted);
}

// Returns an owned copy because the trimmed view points into the local `text`.
std::optional<std::string> first_non_empty_line(std::string_view output) {
  const std::string text = base::utf8::decode_lossy(output);
  for (const std::string_view line : split_lines(text)) {
    const std::string_view trimmed = base::utf8::trim(line);
    if (!trimmed.empty()) {
      return std::string(trimmed);
    }
  }
  return std::nullopt;
}

// Starts the kernel on every call and takes the first non-blank line of its combined output as the
// version. The run has a time limit but no cancel flag.
Result<std::string> binary_version_uncached(const std::filesystem::path& kernel) {
  auto file = base::process::anonymous_temp_file();
  if (!file) {
    return fail(io_error(file.error()));
  }
  Command command;
  command.program = kernel;
  command.args = {"-v"};
  if (auto attached = attach_output(command, *file); !attached) {
    return fail(std::move(attached).error());
  }
  auto child = spawn_core_command(std::move(command), lifecycle::Purpose::Version);
  if (!child) {
    return fail(AppError::io(child.error().text()));
  }
  auto status = bounded_wait(*child, *file, kVersionLimit, nullptr, lifecycle::PROCESS_LIFECYCLE,
                             &version_timeout_text);
  if (!status) {
    return fail(std::move(status).error());
  }
  // Reads from the start, unlike the validation run, because the version is taken from the first
  // line.
  auto output = read_at(*file, 0, kOutputTailBytes);
  if (!output) {
    return fail(std::move(output).error());
  }
  const std::string status_text = status->text();
  // The exit is logged before the status is judged, so a failed check leaves a warning in the
  // application log as well as the returned error.
  app_log::record(status->success() ? app_log::LogLevel::Info : app_log::LogLevel::Warn,
                  app_log::LogSource::Runtime,
                  "core_process purpose=version action=exit status=" + status_text);
  if (!status->success()) {
    return fail(AppError::runtime(fmt::format("核心版本检查未完成（{}）", status_text)));
  }
  auto line = first_non_empty_line(*output);
  if (!line) {
    return fail(AppError::runtime(std::string(kNoVersionText)));
  }
  return std::move(*line);
}

// Replaces the file's content in place. There is no O_TRUNC in the open, because the old content
// must stay until the type check has passed, and O_NOFOLLOW makes a symbolic link at the last path
// component fail.
Status write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  // Never blocks on what stands in the file's place: a FIFO without a reader fails at once
  // (ENXIO), and anything but a regular file is refused before a byte is written.
  const Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                       kPrivateFileMode));
  if (!file.valid()) {
    return fail(errno == ENXIO ? AppError::io(std::string(kNotRegularFileText)) : io_error(errno));
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return fail(io_error(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return fail(AppError::io(std::string(kNotRegularFileText)));
  }
  // Private before its first byte, even when an older copy had wider permissions.
  if (::fchmod(file.get(), kPrivateFileMode) != 0 || ::ftruncate(file.get(), 0) != 0) {
    return fail(io_error(errno));
  }
  while (!bytes.empty()) {
    const ssize_t put = ::write(file.get(), bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put < 0) {
      return fail(io_error(errno));
    }
    // write may take only part of the bytes; the view shrinks by what was written and the loop
    // ends when it is empty. Empty input just leaves an empty file.
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return base::Unit{};
}

Status set_private_directory_permissions(const std::filesystem::path& folder) {
  // The owner keeps the execute bit because a folder cannot be entered without it.
  if (::chmod(folder.c_str(), kPrivateFolderMode) != 0) {
    return fail(storage::write_error(folder, std::error_code(errno, std::generic_category())));
  }
  return base::Unit{};
}

}  // namespace quorvine::runtime
