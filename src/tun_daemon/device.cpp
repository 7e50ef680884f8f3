/*
 * Creates a TUN interface from the clone device, configures it with command-line tools and
 * switches its routes on and off through the same tools. A single tool run goes through command(),
 * while route work goes through batches that start together and are then waited for in order. Each
 * run is bounded by its own limit and by a thread's current deadline, whichever ends first. The
 * list of routes in a device records what it must still take out of the system table, so a removal
 * that fails stays listed and can be tried again. Routes leave before the descriptor closes,
 * because closing it makes the interface vanish.
 */
#include "tun_daemon/device.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/sync.hpp"
#include "base/utf8.hpp"
#include "platform/platform_root.hpp"
#include "tun_daemon/runtime.hpp"

namespace quorvine::tun_service::device {

namespace {

namespace fs = std::filesystem;
using base::process::Fd;

constexpr std::string_view kCloneDevice = "/dev/net/tun";
// The system numbers the interface: the first free one with this prefix.
constexpr const char* kNameTemplate = "utun%d";
constexpr std::string_view kOpenPrefix = "创建 TUN 接口失败：";
constexpr std::string_view kLookupPrefix = "读取 TUN 路由失败：";
constexpr std::string_view kInterfaceLabel = "interface: ";
constexpr std::string_view kNotInTable = "not in table";

// What of a tool's output is read: far more than the texts matched in it.
constexpr std::size_t kToolOutputBytes = 65536;

// Set by ToolDeadline and read in start(); being per thread, it bounds only tools started by the
// thread that holds the guard.
thread_local std::optional<std::chrono::steady_clock::time_point> tool_deadline;

// How a finished tool ended and what it wrote. A tool that exits with a failure still yields an
// Outcome; only one that could not start or be waited for yields an error.
struct Outcome {
  base::process::ExitStatus status;
  std::string out;
  std::string err;
};

// Reads from offset 0 with pread, so the file position left behind by the writing tool does not
// matter. A read error ends the text early and is not reported. The limit is tested before each
// read, so short reads can carry the text past it by less than one buffer.
std::string read_back(const Fd& fd) {
  std::string text;
  char buffer[4096];
  off_t at = 0;
  while (text.size() < kToolOutputBytes) {
    const ssize_t got = ::pread(fd.get(), buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
  return text;
}

// A tool started and not yet waited for, with its output in anonymous files, so that neither
// stream can block it.
struct Started {
  base::process::Child child;
  base::process::CapturedFiles files;
  // Owns the descriptor whose bare number the command carries, so it has to stay open until the
  // tool is spawned. It stays empty when the daemon is not root.
  Fd checked;
  // Counted from the start of this tool, not from the moment somebody begins to wait for it.
  std::chrono::steady_clock::time_point until;
};

base::Result<Started, std::string> start(const fs::path& root, std::string_view program,
                                         const std::vector<std::string>& args) {
  Fd checked;
  // Bounded: the runtime lock is held while a tool runs.
  std::chrono::nanoseconds limit = base::scaled(daemon::kCommandLimit);
  if (tool_deadline) {
    const auto left = *tool_deadline - std::chrono::steady_clock::now();
    // With no time left nothing is spawned, and the caller gets the same text as for a tool that
    // ran too long.
    if (left <= std::chrono::nanoseconds::zero()) {
      return base::fail(std::string(kToolTimedOutText));
    }
    // A deadline can only shorten the run: with 2 s left and a longer command limit, the tool gets
    // 2 s.
    limit = std::min<std::chrono::nanoseconds>(limit, left);
  }
  base::process::Command command;
  // The tool learns its platform root from the name it is started under.
  command.program = platform::under_root(root, program);
  if (::geteuid() == 0) {
    // Root runs only a file that nobody but root could have put there or changed, checked from
    // "/" and run through the descriptor it checked: root's own copies where launchd names them
    // (the platform root of a build an ordinary user made is the user's), else the platform
    // root's (root's alone in a build root made).
    fs::path file = command.program;
    if (const char* folder = std::getenv(kRootToolsVariable.data());
        folder != nullptr && fs::path(folder).is_absolute()) {
      // The program's leading slash has to go, since joining an absolute path would discard the
      // folder: "/a" with "/sbin/x" gives "/a/sbin/x" here, but plain "/sbin/x" without
      // relative_path().
      file = fs::path(folder) / fs::path(program).relative_path();
    }
    auto tool = base::open_only_root_changes("/", file.relative_path(), O_RDONLY);
    if (!tool) {
      if (tool.error() == std::errc::operation_not_permitted) {
        return base::fail(fmt::format(fmt::runtime(kUnsafeToolText), file.string()));
      }
      return base::fail(std::string(program) + "：" + tool.error().message());
    }
    command.program_fd = tool->get();
    command.die_with_parent = true;
    checked = std::move(*tool);
  }
  command.args = args;
  // Keeps the tools' messages untranslated, because remove_routes() matches English words in them.
  command.env = {{"LC_ALL", "C"}};
  auto files = base::process::capture_to_files(command);
  if (!files) {
    return base::fail(files.error().message());
  }
  // Taken before the spawn, so that a slow spawn uses up the tool's own time.
  const auto until = std::chrono::steady_clock::now() + limit;
  auto child = base::process::spawn(std::move(command));
  if (!child) {
    return base::fail(child.error().message());
  }
  return Started{std::move(*child), std::move(*files), std::move(checked), until};
}

// Waits for what is left of the tool's time, with zero as the floor when earlier waits in a batch
// have already used it up.
base::Result<Outcome, std::string> finish(Started& started) {
  const auto left = std::max<std::chrono::nanoseconds>(
      started.until - std::chrono::steady_clock::now(), std::chrono::nanoseconds::zero());
  auto ended = started.child.wait_for(left);
  // A failed wait and an expired one are treated alike: the child is killed and reaped so that it
  // neither runs on nor stays a zombie.
  if (!ended || !*ended) {
    (void)started.child.kill_and_reap();
    return base::fail(std::string(kToolTimedOutText));
  }
  return Outcome{**ended, read_back(started.files.out), read_back(started.files.err)};
}

base::Result<Outcome, std::string> run(const fs::path& root, std::string_view program,
                                       const std::vector<std::string>& args) {
  auto started = start(root, program, args);
  if (!started) {
    return base::fail(std::move(started).error());
  }
  return finish(*started);
}

// Starts one run of the tool for each list of arguments, then waits for them all: side by side,
// a busy machine slows the batch about as much as a single run, where one after another the
// request's tool budget could run out.
std::vector<base::Result<Outcome, std::string>> run_side_by_side(
    const fs::path& root, std::string_view program,
    const std::vector<std::vector<std::string>>& runs) {
  std::vector<base::Result<Started, std::string>> started;
  started.reserve(runs.size());
  for (const auto& args : runs) {
    // A failed start keeps its place in the list, so that outcome i belongs to argument list i;
    // callers rely on that.
    started.push_back(start(root, program, args));
  }
  std::vector<base::Result<Outcome, std::string>> outcomes;
  outcomes.reserve(runs.size());
  for (auto& one : started) {
    if (!one) {
      outcomes.push_back(base::fail(std::move(one).error()));
    } else {
      outcomes.push_back(finish(*one));
    }
  }
  return outcomes;
}

// Copies the trimmed view into a string before the decoded temporary it points into is gone.
std::string trimmed(std::string_view text) {
  return std::string(base::utf8::trim(base::utf8::decode_lossy(text)));
}

std::string tool_error(std::string_view program, std::string_view text) {
  return std::string(program) + "：" + std::string(text);
}

// A tool's run as a command's result: its own error text when it could not run or failed.
Status succeeded(std::string_view program, const base::Result<Outcome, std::string>& outcome) {
  if (!outcome) {
    return base::fail(tool_error(program, outcome.error()));
  }
  if (!outcome->status.success()) {
    // Only the error stream is quoted; a tool that failed silently leaves just its name and the
    // colon.
    return base::fail(tool_error(program, trimmed(outcome->err)));
  }
  return base::Unit{};
}

Status flush_dns_cache(const fs::path& root) {
  return command(root, kKillall, {"-HUP", "mDNSResponder"});
}

}  // namespace

ToolDeadline::ToolDeadline(std::chrono::steady_clock::time_point deadline)
    : previous_(tool_deadline) {
  // Nested guards can tighten the deadline but not extend it: inside one ending in 5 s, a guard of
  // 9 s still ends in 5 s and one of 3 s ends in 3 s.
  tool_deadline = previous_ ? std::min(*previous_, deadline) : deadline;
}

ToolDeadline::~ToolDeadline() {
  // Guards must end in the reverse order of their creation and on the same thread, or an outdated
  // deadline would be put back.
  tool_deadline = previous_;
}

Status command(const fs::path& platform_root, std::string_view program,
               const std::vector<std::string>& args) {
  return succeeded(program, run(platform_root, program, args));
}

// Accepts the prefix and a number that fits 32 bits, with leading zeros or one plus sign allowed:
// "utun007" and "utun+7" pass, "utun", "utun++7" and "utun4294967296" do not.
bool is_utun_name(std::string_view name) {
  constexpr std::string_view kPrefix = "utun";
  if (!name.starts_with(kPrefix)) {
    return false;
  }
  std::string_view number = name.substr(kPrefix.size());
  // from_chars takes no plus sign, so one is removed beforehand.
  if (number.starts_with('+')) {
    number.remove_prefix(1);
  }
  if (number.empty()) {
    return false;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  return error == std::errc() && end == number.data() + number.size();
}

// Stricter than is_utun_name(): one spelling per number and a length the kernel can hold. "utun0"
// passes, "utun07" and "utun+7" do not.
bool is_device_name(std::string_view name) {
  constexpr std::string_view kPrefix = "utun";
  if (name.size() > kInterfaceNameLimit || !name.starts_with(kPrefix)) {
    return false;
  }
  const std::string_view number = name.substr(kPrefix.size());
  if (number.empty() || (number.size() > 1 && number.front() == '0')) {
    return false;
  }
  for (char c : number) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  // Digits alone do not bound the value: "utun4294967296" has 14 characters and fits the name
  // limit, but overflows 32 bits and is refused here.
  return is_utun_name(name);
}

Device::Device(std::string name, Fd fd, bool ipv6, fs::path platform_root)
    : name_(std::move(name)),
      fd_(std::move(fd)),
      ipv6_(ipv6),
      platform_root_(std::move(platform_root)) {}

Device::Device(Device&& other) noexcept
    : name_(std::move(other.name_)),
      routes_(std::move(other.routes_)),
      fd_(std::move(other.fd_)),
      ipv6_(other.ipv6_),
      platform_root_(std::move(other.platform_root_)) {
  other.routes_.clear();
}

Device& Device::operator=(Device&& other) noexcept {
  if (this != &other) {
    // The device being replaced must take out its routes while its own name and list are still in
    // place; overwriting them first would leave those routes in the table with no owner.
    release();
    name_ = std::move(other.name_);
    routes_ = std::move(other.routes_);
    other.routes_.clear();
    fd_ = std::move(other.fd_);
    ipv6_ = other.ipv6_;
    platform_root_ = std::move(other.platform_root_);
  }
  return *this;
}

Device::~Device() {
  release();
}

void Device::release() {
  // Without a descriptor there is no interface to undo, so a second call does nothing. A removal
  // error is dropped, as the destructor has nobody to report it to.
  if (fd_.valid()) {
    (void)remove_routes();
    fd_.reset();
  }
}

// Any failure on the way also undoes the interface: before the Device exists the descriptor closes
// by itself, afterwards the destructor does it.
Result<Device> Device::open(bool ipv6, fs::path platform_root) {
  const auto failed = [](std::string_view error) {
    return base::fail(std::string(kOpenPrefix) + std::string(error));
  };
  // Close-on-exec keeps the tools from inheriting the descriptor, which would hold the interface
  // open after this process closed it.
  Fd fd(::open(std::string(kCloneDevice).c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) {
    return failed(std::strerror(errno));
  }
  ifreq request{};
  // Packets are bare IP packets, without an Ethernet header and without the extra information
  // bytes the driver would otherwise put in front.
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  static_assert(kInterfaceNameLimit == IFNAMSIZ - 1);
  std::strncpy(request.ifr_name, kNameTemplate, IFNAMSIZ - 1);
  if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) {
    return failed(std::strerror(errno));
  }
  // The kernel has replaced the template in the request with the name it chose; that name is
  // checked before it reaches a tool's arguments.
  const std::string name(request.ifr_name, ::strnlen(request.ifr_name, IFNAMSIZ));
  if (!base::utf8::is_valid(name) || !is_utun_name(name)) {
    return failed(kInvalidNameText);
  }
  Device device(name, std::move(fd), ipv6, std::move(platform_root));
  if (auto set = command(device.platform_root_, kIfconfig,
                         {name, "inet", std::string(kIpv4Address), std::string(kIpv4Address),
                          "netmask", std::string(kIpv4Netmask), "mtu", std::string(kMtu), "up"});
      !set) {
    return base::fail(std::move(set).error());
  }
  if (ipv6) {
    if (auto set = command(device.platform_root_, kIfconfig,
                           {name, "inet6", std::string(kIpv6Address), "prefixlen",
                            std::string(kIpv6PrefixLength), "alias"});
        !set) {
      return base::fail(std::move(set).error());
    }
  }
  return device;
}

bool Device::routes_complete() const {
  // Comparing counts is enough because set_active() records routes only from these fixed tables
  // and clears leftovers before adding.
  return routes_.size() == (ipv6_ ? kIpv4Routes.size() + kIpv6Routes.size() : kIpv4Routes.size());
}

// Switching on when the full set is recorded runs no tool. A partial set, left by a removal that
// failed, is removed first, and nothing is added if that fails again.
Status Device::set_active(bool active) {
  if (!active) {
    return remove_routes();
  }
  if (routes_complete()) {
    return base::Unit{};
  }
  if (auto removed = remove_routes(); !removed) {
    return removed;
  }
  std::vector<Route> table;
  for (std::string_view destination : kIpv4Routes) {
    table.emplace_back(kInet, destination);
  }
  if (ipv6_) {
    for (std::string_view destination : kIpv6Routes) {
      table.emplace_back(kInet6, destination);
    }
  }
  // Added side by side, as the switch-off removes them: one after another, 16 runs on a busy
  // machine could outlast the request's tool budget.
  std::vector<std::vector<std::string>> additions;
  for (const auto& [family, destination] : table) {
    additions.push_back(
        {"-n", "add", std::string(family), "-net", std::string(destination), "-interface", name_});
  }
  auto added = run_side_by_side(platform_root_, kRoute, additions);
  std::optional<std::string> failed;
  // The whole batch has run by now, so successes after a failure are recorded too; otherwise the
  // cleanup below would miss them. Only the first error is kept.
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (auto result = succeeded(kRoute, added[i]); result) {
      routes_.push_back(table[i]);
    } else if (!failed) {
      failed = std::move(result).error();
    }
  }
  if (failed) {
    // What was added goes again.
    auto cleaned = remove_routes();
    if (cleaned) {
      return base::fail(std::move(*failed));
    }
    // Routes the cleanup could not remove stay in the list, so the next switch or the destructor
    // tries them again.
    return base::fail(*failed + "（清理：" + cleaned.error() + "）");
  }
  (void)flush_dns_cache(platform_root_);
  return base::Unit{};
}

// Works in three steps: look up each recorded route, delete those that still point to this
// interface, and put back in the list those whose lookup or deletion failed.
Status Device::remove_routes() {
  std::vector<Route> taken = std::move(routes_);
  routes_.clear();
  // Newest first, as they were added; looked up side by side, then removed side by side.
  std::reverse(taken.begin(), taken.end());
  std::vector<std::vector<std::string>> lookups;
  for (const auto& [family, destination] : taken) {
    lookups.push_back({"-n", "get", std::string(family), "-net", std::string(destination)});
  }
  auto looked = run_side_by_side(platform_root_, kRoute, lookups);
  // Starting from success means that a route needs no deletion to count as gone, for example when
  // it is missing from the table or now leads through another interface.
  std::vector<Status> results(taken.size(), Status(base::Unit{}));
  std::vector<std::size_t> ours;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (!looked[i]) {
      results[i] = base::fail(std::string(kLookupPrefix) + looked[i].error());
    } else if (!looked[i]->status.success()) {
      // A missing route is the wanted end state; any other failure says nothing about the route,
      // so it is kept for another try.
      if (looked[i]->err.find(kNotInTable) == std::string::npos) {
        results[i] = base::fail(std::string(kLookupPrefix) + trimmed(looked[i]->err));
      }
    } else {
      std::string_view rest = looked[i]->out;
      std::optional<std::string> interface;
      while (!rest.empty() && !interface) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = base::utf8::trim(rest.substr(0, end));
        // The last line may lack a newline; the rest then becomes empty and ends the loop.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.starts_with(kInterfaceLabel)) {
          interface = std::string(base::utf8::trim(line.substr(kInterfaceLabel.size())));
        }
      }
      // Deleting only on a matching name leaves alone a route that somebody else has since set for
      // the same destination.
      if (interface && *interface == name_) {
        ours.push_back(i);
      }
    }
  }
  std::vector<std::vector<std::string>> deletions;
  for (const std::size_t i : ours) {
    deletions.push_back({"-n", "delete", std::string(taken[i].first), "-net",
                         std::string(taken[i].second), "-interface", name_});
  }
  auto deleted = run_side_by_side(platform_root_, kRoute, deletions);
  for (std::size_t k = 0; k < ours.size(); ++k) {
    // Deletion k belongs to route ours[k]: with ours holding 0 and 2, the second deletion decides
    // the result of route 2.
    results[ours[k]] = succeeded(kRoute, deleted[k]);
  }
  std::optional<std::string> pending;
  std::vector<Route> kept;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (!results[i]) {
      kept.push_back(taken[i]);
      // Later failures overwrite earlier ones. With A, B and C added and C and A failing, the walk
      // goes C, B, A, so A's error is reported and the list becomes A, C.
      pending = std::move(results[i]).error();
    }
  }
  // Kept routes go back in the order they were added.
  routes_.assign(kept.rbegin(), kept.rend());
  if (!taken.empty()) {
    (void)flush_dns_cache(platform_root_);
  }
  if (pending) {
    return base::fail(std::move(*pending));
  }
  return base::Unit{};
}

}  // namespace quorvine::tun_service::device
