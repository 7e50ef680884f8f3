/*
 * Answers two questions about local TCP ports: whether the ports named in a configuration can be
 * bound on loopback, and whether a `netstat` listing shows nothing but closing sockets on a port.
 * The preflight parses the YAML, registers the controller secret for masking, then probes each
 * port with a short-lived listener; a caller's callback may overrule an "in use" answer. The
 * snapshot function runs the tool under a time and size limit and returns the kind of text that
 * the listing check reads. Apart from the registered secret, no state is kept between calls.
 */
#include "kernel/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/process.hpp"
#include "base/sync.hpp"
#include "base/utf8.hpp"
#include "base/yaml.hpp"
#include "base/yaml_edit.hpp"
#include "store/known_secrets.hpp"

namespace quorvine::runtime {
namespace {

using base::process::Fd;

constexpr std::uint32_t kMaxPort = 65535;
constexpr int kListenBacklog = 1;
// States such as LISTEN, ESTABLISHED and CLOSE_WAIT are not in this list and so count as holding
// the port.
constexpr std::array<std::string_view, 5> kClosingStates = {"CLOSING", "LAST_ACK", "TIME_WAIT",
                                                            "FIN_WAIT_1", "FIN_WAIT_2"};
constexpr std::array<std::string_view, 3> kOwnerHosts = {"*", "127.0.0.1", "::ffff:127.0.0.1"};
constexpr std::array<std::string_view, 3> kTcpProtocols = {"tcp4", "tcp6", "tcp46"};
// Zero-based columns of a line such as "tcp4 0 0 127.0.0.1.7890 127.0.0.1.52000 TIME_WAIT": field
// 3 is the local address, field 5 the state.
constexpr std::size_t kStateField = 5;
constexpr std::size_t kLocalAddressField = 3;

// Call it right after the failed system call, before anything else can overwrite errno. The
// generic category lets callers compare the result with std::errc values.
std::error_code last_error() {
  return {errno, std::generic_category()};
}

// Decimal digits, a leading '+' accepted, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value never exceeds 65535 before the next multiplication and
    // cannot overflow 32 bits however long the text is.
    if (value > kMaxPort) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint16_t>(value);
}

// A YAML 1.2 integer scalar (decimal, 0x, 0o) when it is 0 to 65535.
std::optional<std::uint16_t> integer_port(const base::yaml::Node& node) {
  // Anything but an integer scalar means "no port stated", which the preflight skips rather than
  // reports.
  if (!node.IsDefined() || !node.IsScalar() ||
      base::yaml::scalar_kind(node) != base::yaml::ScalarKind::Int) {
    return std::nullopt;
  }
  std::string_view text = node.Scalar();
  if (text.starts_with('-')) {
    return std::nullopt;
  }
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  int base_digits = 10;
  if (text.starts_with("0x")) {
    base_digits = 16;
    text.remove_prefix(2);
  } else if (text.starts_with("0o")) {
    base_digits = 8;
    text.remove_prefix(2);
  }
  std::uint32_t value = 0;
  for (const char c : text) {
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Rejects digits outside the base, such as 'a' in a decimal number or '8' after "0o".
    if (digit >= base_digits) {
      return std::nullopt;
    }
    // For "0x1F90" value runs through 1, 31, 505 and 8080.
    value = value * static_cast<std::uint32_t>(base_digits) + static_cast<std::uint32_t>(digit);
    if (value > kMaxPort) {
      return std::nullopt;
    }
  }
  // Catches a bare prefix such as "0x", which leaves no digits and would otherwise read as port 0.
  return text.empty() ? std::nullopt : std::optional<std::uint16_t>(value);
}

// A run of blanks counts as one separator, so the padding of aligned columns yields no empty
// fields. The fields are views into the line and live only as long as its text.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t' || line[pos] == '\v' ||
                                 line[pos] == '\f' || line[pos] == '\r')) {
      ++pos;
    }
    const std::size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t' && line[pos] != '\v' &&
           line[pos] != '\f' && line[pos] != '\r') {
      ++pos;
    }
    // Blanks at the end of the line leave start at the line's end, where there is no field to add.
    if (pos > start) {
      fields.push_back(line.substr(start, pos - start));
    }
  }
  return fields;
}

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& words) {
  for (const std::string_view word : words) {
    if (text == word) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::chrono::nanoseconds snapshot_budget() {
  // The larger value wins: a scaled limit of 75 ms still gives 750 ms, while one of 1500 ms is
  // kept.
  return std::max<std::chrono::nanoseconds>(base::scaled(kSnapshotLimit), kSnapshotLimit);
}

base::Status<std::error_code> bind_local_port(std::uint16_t port) {
  const Fd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_fd.valid()) {
    return base::fail(last_error());
  }
  const int reuse = 1;
  // Without address reuse, connections lingering in TIME_WAIT could make the bind fail although
  // nobody listens on the port.
  if (::setsockopt(socket_fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0) {
    return base::fail(last_error());
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return base::fail(last_error());
  }
  // With address reuse a successful bind alone does not prove the port is usable; a conflict may
  // show only here.
  if (::listen(socket_fd.get(), kListenBacklog) != 0) {
    return base::fail(last_error());
  }
  // The descriptor closes on return, so success reserves nothing: the port is open to any process
  // again.
  return base::Unit{};
}

// Any name other than kMixedPortName gets the controller wording. Both branches carry the
// PortInUse reason; only the text tells a taken port from one refused for another cause.
AppError port_startup_error(std::string_view name, std::uint16_t port,
                            const std::error_code& error) {
  const bool mixed = name == kMixedPortName;
  if (error == std::errc::address_in_use) {
    return AppError::startup(
        StartupReason::PortInUse,
        fmt::format(fmt::runtime(mixed ? kMixedPortTakenText : kControllerPortTakenText), port));
  }
  return AppError::startup(
      StartupReason::PortInUse,
      fmt::format(fmt::runtime(mixed ? kMixedPortRefusedText : kControllerPortRefusedText), port,
                  error.message()));
}

std::optional<std::uint16_t> controller_port(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  return parse_port(address.substr(colon + 1));
}

Result<PreflightResult> preflight_ports(std::string_view config_text,
                                        const ClosingOnlyCheck& closing_only) {
  auto parsed = base::yaml::parse(config_text);
  if (!parsed) {
    return fail(AppError::config(parsed.error()));
  }
  const base::yaml::Node& root = *parsed;
  if (!root.IsMap()) {
    return fail(AppError::config(std::string(kConfigRootText)));
  }
  // The kernel about to run answers to this secret: mask it in whatever it prints from now on.
  if (const base::yaml::Node secret = base::yaml::find(root, "secret");
      secret.IsDefined() && secret.IsScalar()) {
    known_secrets::set_controller_secret(secret.Scalar());
  }
  PreflightResult result = {
      PreflightPort{kMixedPortName, integer_port(base::yaml::find(root, "mixed-port"))},
      PreflightPort{kControllerPortName, std::nullopt}};
  const base::yaml::Node controller = base::yaml::find(root, "external-controller");
  if (controller.IsDefined() && controller.IsScalar() && base::yaml::is_string(controller)) {
    result[1].port = controller_port(controller.Scalar());
  }
  for (const PreflightPort& entry : result) {
    if (!entry.port) {
      continue;
    }
    if (auto bound = bind_local_port(*entry.port); !bound) {
      // The callback is asked only about an address in use; other errors, such as a denied
      // permission, fail at once. Testing closing_only first matters because calling an empty
      // std::function throws.
      if (bound.error() == std::errc::address_in_use && closing_only && closing_only(*entry.port)) {
        continue;
      }
      return fail(port_startup_error(entry.name, *entry.port, bound.error()));
    }
  }
  return result;
}

bool only_closing_tcp_sockets(std::string_view listing, std::uint16_t port) {
  bool seen = false;
  std::size_t start = 0;
  // The bound is inclusive so that text after the last newline is still read; a start of size + 1
  // ends the loop.
  while (start <= listing.size()) {
    const std::size_t end = listing.find('\n', start);
    std::string_view line =
        listing.substr(start, end == std::string_view::npos ? end : end - start);
    start = end == std::string_view::npos ? listing.size() + 1 : end + 1;
    const std::vector<std::string_view> fields = split_fields(line);
    if (fields.size() <= kLocalAddressField || !one_of(fields[0], kTcpProtocols)) {
      continue;
    }
    const std::string_view local = fields[kLocalAddressField];
    const std::size_t dot = local.rfind('.');
    if (dot == std::string_view::npos || !one_of(local.substr(0, dot), kOwnerHosts) ||
        parse_port(local.substr(dot + 1)) != port) {
      continue;
    }
    // One live socket settles the answer, and a matching line without a state column counts as
    // live.
    if (fields.size() <= kStateField || !one_of(fields[kStateField], kClosingStates)) {
      return false;
    }
    seen = true;
  }
  // Still false if no line matched: a listing that does not mention the port is no evidence that
  // closing sockets hold it.
  return seen;
}

Result<std::string> tcp_socket_snapshot_with(const std::filesystem::path& netstat,
                                             std::chrono::steady_clock::time_point deadline) {
  // Output goes to a file, not a pipe, so the child cannot block on a full pipe while this
  // function only polls for its exit.
  auto file = base::process::anonymous_temp_file();
  if (!file) {
    return fail(AppError::io(file.error().message()));
  }
  // The command takes over the duplicate; the first descriptor stays here for measuring and
  // reading the output.
  auto out = file->duplicate();
  if (!out) {
    return fail(AppError::io(out.error().message()));
  }
  base::process::Command command;
  command.program = netstat;
  command.args = {"-an", "-p", "tcp"};
  // Keeps the tool's wording independent of the user's locale, since the state names are compared
  // literally.
  command.env = {{"LC_ALL", "C"}};
  command.out = base::process::Output::file(std::move(*out));
  // A platform tool, not a kernel process: no admission gate.
  auto child = base::process::spawn(std::move(command));
  if (!child) {
    return fail(AppError::io(child.error().message()));
  }
  const auto limit = std::min(std::chrono::steady_clock::now() + snapshot_budget(), deadline);
  // Ends the child before reporting, so that no process is left behind. The outcome of the kill is
  // dropped because the caller gets the same error either way.
  const auto give_up = [&]() -> Result<std::string> {
    (void)child->kill_and_reap();
    return fail(AppError::io(std::string(kSnapshotFailedText)));
  };
  for (;;) {
    auto polled = child->try_wait();
    // Exit is examined before the time limit, so a run that has already finished successfully is
    // accepted even at the deadline.
    if (!polled || (*polled && !(*polled)->success())) {
      return give_up();
    }
    if (*polled) {
      break;
    }
    struct stat info {};
    // The size is watched during the run as well, so that runaway output is cut off without
    // waiting for the time limit.
    if (std::chrono::steady_clock::now() >= limit || ::fstat(file->get(), &info) != 0 ||
        static_cast<std::uint64_t>(info.st_size) > kMaxSnapshotBytes) {
      return give_up();
    }
    const base::WaitScope waiting;
    std::this_thread::sleep_for(base::scaled(kSnapshotPoll));
  }
  // Duplicated descriptors share one file offset, which the child's writes have moved to the end;
  // without the rewind the read would find nothing.
  if (::lseek(file->get(), 0, SEEK_SET) < 0) {
    return fail(AppError::io(last_error().message()));
  }
  std::string bytes;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t got = ::read(file->get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return fail(AppError::io(last_error().message()));
    }
    if (got == 0) {
      break;
    }
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
    // The child can still write between the last poll and its exit, so the limit is enforced again
    // on what is read.
    if (bytes.size() > kMaxSnapshotBytes) {
      return fail(AppError::io(std::string(kSnapshotTooLargeText)));
    }
  }
  return base::utf8::decode_lossy(bytes);
}

}  // namespace quorvine::runtime
