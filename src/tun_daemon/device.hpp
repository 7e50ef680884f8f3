#pragma once
// The utun device of a delegated TUN session: a TUN interface with fixed addresses, and the routes
// that cover every address above 1.0.0.0 (and 100:: with IPv6) through it without touching the
// default route. The tools run at their macOS paths under the platform root.

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.hpp"
#include "base/result.hpp"

namespace quorvine::tun_service::device {

template <typename T>
using Result = base::Result<T, std::string>;
using Status = base::Status<std::string>;

// Where launchd tells the helper root's own copies of the tools are, when it names a folder.
inline constexpr std::string_view kRootToolsVariable = "QUORVINE_ROOT_TOOLS";
inline constexpr std::string_view kUnsafeToolText =
    "拒绝以 root 身份运行可被他人更改的系统工具：{}";
inline constexpr std::string_view kIfconfig = "/sbin/ifconfig";
inline constexpr std::string_view kRoute = "/sbin/route";
inline constexpr std::string_view kKillall = "/usr/bin/killall";

inline constexpr std::string_view kIpv4Address = "198.18.0.1";
inline constexpr std::string_view kIpv4Netmask = "255.255.255.252";
inline constexpr std::string_view kMtu = "9000";
inline constexpr std::string_view kIpv6Address = "fdfe:dcba:9876::1";
inline constexpr std::string_view kIpv6PrefixLength = "126";

inline constexpr std::string_view kInet = "-inet";
inline constexpr std::string_view kInet6 = "-inet6";
inline constexpr std::array<std::string_view, 8> kIpv4Routes = {
    "1.0.0.0/8",  "2.0.0.0/7",  "4.0.0.0/6",  "8.0.0.0/5",
    "16.0.0.0/4", "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1"};
inline constexpr std::array<std::string_view, 8> kIpv6Routes = {
    "100::/8", "200::/7", "400::/6", "800::/5", "1000::/4", "2000::/3", "4000::/2", "8000::/1"};

inline constexpr std::string_view kInvalidNameText = "系统没有返回有效的 utun 接口";
// What a tool that did not end within its time says, after its program.
inline constexpr std::string_view kToolTimedOutText = "未在时限内完成";

// One installed route: family ("-inet" or "-inet6") and destination.
using Route = std::pair<std::string_view, std::string_view>;

// While it lives, every tool this thread runs ends by `deadline` at the latest (killed then, or
// not started once it has passed): the tools of one request share the time its client waits.
class ToolDeadline {
 public:
  explicit ToolDeadline(std::chrono::steady_clock::time_point deadline);
  ~ToolDeadline();
  ToolDeadline(const ToolDeadline&) = delete;
  ToolDeadline& operator=(const ToolDeadline&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> previous_;
};

// Runs `program` (a macOS path, resolved under `platform_root`) with "LC_ALL" "C" and null input,
// within 10 s and the thread's tool deadline; the error names the program and carries its
// trimmed standard error, or says it did not end in time.
Status command(const std::filesystem::path& platform_root, std::string_view program,
               const std::vector<std::string>& args);

// "utun" followed by a decimal number that fits in 32 bits (a leading "+" allowed).
bool is_utun_name(std::string_view name);

// The longest interface name the system takes.
inline constexpr std::size_t kInterfaceNameLimit = 15;

// A name this layer's devices carry: "utun" and the system's number written plainly (digits
// only, no leading zero), within the interface-name limit and 32 bits.
bool is_device_name(std::string_view name);

class Device {
 public:
  // Creates the interface (the system picks its number), gives it its addresses and brings it up.
  static Result<Device> open(bool ipv6, std::filesystem::path platform_root);

  Device(Device&& other) noexcept;
  Device& operator=(Device&& other) noexcept;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  // Removes the routes (errors ignored), then closes the descriptor.
  ~Device();

  const std::string& name() const { return name_; }
  const std::vector<Route>& routes() const { return routes_; }
  bool ipv6() const { return ipv6_; }
  int fd() const { return fd_.get(); }
  // Every route of the table is installed (8, or 16 with IPv6).
  bool routes_complete() const;

  // Switches the routes on (all or none) or off.
  Status set_active(bool active);
  // Removes the routes this device installed, newest first; one that fails stays for later.
  Status remove_routes();

 private:
  Device(std::string name, base::process::Fd fd, bool ipv6, std::filesystem::path platform_root);
  void release();

  std::string name_;
  std::vector<Route> routes_;
  base::process::Fd fd_;
  bool ipv6_ = false;
  std::filesystem::path platform_root_;
};

}  // namespace quorvine::tun_service::device
