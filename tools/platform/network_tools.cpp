/*
 * Plays several macOS command line tools against a network state stored under a platform root.
 * Control enters at run_tool, which picks the root, records the call, may get a fault back,
 * dispatches on the program name and prints the resulting ToolOutput. Proxy setters pass a small
 * edit to change_proxies, which applies it to one service inside a locked state update; getters
 * read the state once and format it. The Protocol table ties each proxy option to a key prefix, so
 * setters and getters meet on the same stored keys. Tool functions return their text instead of
 * printing it, which lets a fault replace or pad it first.
 */
#include "network_tools.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/files.hpp"
#include "platform/network_state.hpp"
#include "platform/platform_root.hpp"
#include "platform/system_configuration.hpp"
#include "standin_control.hpp"

namespace quorvine::platform_tools {

namespace {

namespace fs = std::filesystem;
namespace state = platform::network_state;
using Json = base::json::Value;

// Also returned when the preferences lock, a state read or a state update fails, so callers tell
// these cases apart by the error text, not by the code.
constexpr int kUsageExit = 1;
constexpr int kUnknownServiceExit = 4;
constexpr int kNoRouteExit = 1;
constexpr unsigned long kMaxPort = 65535;

const char* const kParametersInvalid = "** Error: The parameters were not valid.\n";

// The three proxy protocols by their getter and setter options.
struct Protocol {
  // Options are compared whole with the first argument, so "-setwebproxy" does not catch
  // "-setwebproxystate", and the order of the table rows does not matter.
  std::string_view getter;
  std::string_view setter;
  std::string_view state_option;
  std::string_view key;  // "HTTP", "HTTPS" or "SOCKS"
};

constexpr Protocol kProtocols[] = {
    {"-getwebproxy", "-setwebproxy", "-setwebproxystate", "HTTP"},
    {"-getsecurewebproxy", "-setsecurewebproxy", "-setsecurewebproxystate", "HTTPS"},
    {"-getsocksfirewallproxy", "-setsocksfirewallproxy", "-setsocksfirewallproxystate", "SOCKS"},
};

// Returns the first row the predicate accepts, or null. The pointer goes into a constant table
// that lives as long as the program, so callers may keep it and capture it in lambdas.
template <typename Pick>
const Protocol* protocol_where(Pick pick) {
  for (const Protocol& protocol : kProtocols) {
    if (pick(protocol)) {
      return &protocol;
    }
  }
  return nullptr;
}

ToolOutput usage() {
  return {kUsageExit, "", kParametersInvalid};
}

// Exit code 4 is kept for this case, so a caller can tell a missing service from bad arguments,
// which end with 1.
ToolOutput unknown_service(std::string_view name) {
  return {kUnknownServiceExit, "", std::string(name) + " is not a recognized network service.\n"};
}

// Builds the dictionary key: "HTTPS" and "Port" give "HTTPSPort". Getters and setters both build
// their keys here, so a new suffix has to be used on both sides.
std::string key_of(std::string_view protocol, std::string_view suffix) {
  return std::string(protocol) + std::string(suffix);
}

// The service's "Proxies" dictionary as a getter sees it.
Json proxies_of(const state::Service& service) {
  // A service with no dictionary, or with a value that is not an object, reads as an empty one, so
  // the getters can look up keys without a check of their own. Nothing is stored back.
  if (service.proxies && service.proxies->is_object()) {
    return *service.proxies;
  }
  return Json::object();
}

// Only the integer 1 counts as on. A missing key, a boolean true, the string "1" and the number 2
// all read as off.
bool number_is_one(const Json& proxies, const std::string& key) {
  const auto found = proxies.find(key);
  return found != proxies.end() && found->is_number_integer() && found->get<std::int64_t>() == 1;
}

// A stored value printed as networksetup prints it: strings as they are, numbers in decimal.
std::string printed(const Json& proxies, const std::string& key, std::string_view absent) {
  const auto found = proxies.find(key);
  if (found == proxies.end()) {
    return std::string(absent);
  }
  if (found->is_string()) {
    return found->get<std::string>();
  }
  if (found->is_number()) {
    return found->dump();
  }
  // A value of another type, such as null, a boolean or a list, is treated like a missing key.
  return std::string(absent);
}

// A service with nothing stored prints "Enabled: No" and "Port: 0". The authentication line is
// fixed, as no stored key feeds it.
ToolOutput get_proxy(const state::Service& service, const Protocol& protocol) {
  const Json proxies = proxies_of(service);
  std::string out;
  out += std::string("Enabled: ") +
         (number_is_one(proxies, key_of(protocol.key, "Enable")) ? "Yes" : "No") + "\n";
  out += "Server: " + printed(proxies, key_of(protocol.key, "Proxy"), "") + "\n";
  out += "Port: " + printed(proxies, key_of(protocol.key, "Port"), "0") + "\n";
  out += "Authenticated Proxy Enabled: 0\n";
  return {0, out, ""};
}

ToolOutput get_bypass(const state::Service& service) {
  const Json proxies = proxies_of(service);
  std::string out;
  if (const auto list = proxies.find(state::keys::kExceptionsList);
      list != proxies.end() && list->is_array()) {
    for (const Json& entry : *list) {
      // Entries that are not strings are skipped. If that leaves no text at all, the sentence
      // about missing domains is printed, just as for a missing list.
      if (entry.is_string()) {
        out += entry.get<std::string>() + "\n";
      }
    }
  }
  if (out.empty()) {
    out = "There aren't any bypass domains set on " + service.name + ".\n";
  }
  return {0, out, ""};
}

ToolOutput get_auto_proxy_url(const state::Service& service) {
  const Json proxies = proxies_of(service);
  std::string url = printed(proxies, std::string(state::keys::kAutoConfigUrl), "");
  // With no URL text to show, the placeholder is printed, and the enabled line still reports its
  // own key independently.
  if (url.empty()) {
    url = "(null)";
  }
  const bool on = number_is_one(proxies, std::string(state::keys::kAutoConfigEnable));
  return {0, "URL: " + url + "\nEnabled: " + (on ? "Yes" : "No") + "\n", ""};
}

ToolOutput get_auto_discovery(const state::Service& service) {
  const bool on =
      number_is_one(proxies_of(service), std::string(state::keys::kAutoDiscoveryEnable));
  return {0, std::string("Auto Proxy Discovery: ") + (on ? "On" : "Off") + "\n", ""};
}

// Only the two addresses come from the state. The mask is the same constant for any IPv4 address,
// and the router and IPv6 mode lines never vary.
ToolOutput get_info(const state::Service& service) {
  std::string out = "Manual Configuration\n";
  out += "IP address: " + (service.ipv4.empty() ? std::string("none") : service.ipv4) + "\n";
  out += "Subnet mask: " + std::string(service.ipv4.empty() ? "none" : "255.255.255.0") + "\n";
  out += "Router: none\n";
  out += "IPv6: Automatic\n";
  out += "IPv6 IP address: " + (service.ipv6.empty() ? std::string("none") : service.ipv6) + "\n";
  out += "IPv6 Router: none\n";
  return {0, out, ""};
}

ToolOutput list_service_order(const state::State& current) {
  std::string out = "An asterisk (*) denotes that a network service is disabled.\n";
  int number = 0;
  for (const state::Service& service : current.services) {
    // Numbering starts at 1 and counts disabled services too, so a disabled second service prints
    // as "(2) *" followed by its name.
    ++number;
    out += "(" + std::to_string(number) + ") " + (service.enabled ? "" : "*") + service.name + "\n";
    out += "(Hardware Port: " + service.hardware_port + ", Device: " + service.device + ")\n\n";
  }
  return {0, out, ""};
}

// Accepts one to five decimal digits and nothing else, so signs and spaces are refused. The length
// limit keeps the value at 99999 or less, which std::stoul can always hold. "8080" gives 8080,
// "00080" gives 80, and "65536" passes the digit check but fails the range check that protects the
// narrowing cast.
std::optional<std::uint16_t> port_argument(const std::string& text) {
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const unsigned long value = std::stoul(text);
  if (value > kMaxPort) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Changes one service's "Proxies" dictionary under the preferences lock, as networksetup does.
ToolOutput change_proxies(const fs::path& root, const std::string& name,
                          const std::function<void(Json&)>& change) {
  auto session = platform::system_configuration::Preferences::create(root, "networksetup");
  // The lock is taken before the state is read, so the read, the edit and the write form one step
  // for other holders of this lock. If it can't be had, the state is left untouched.
  if (!session || !session->lock(true)) {
    return {kUsageExit, "", "networksetup: cannot lock the network preferences\n"};
  }
  // Set from inside the update callback, because an unknown service is not an error of the update
  // itself. It is looked at only after the update has succeeded.
  bool found = false;
  const auto written = state::update(root, [&](state::State& current) -> base::Status<std::string> {
    state::Service* service = state::find_by_name(current, name);
    if (service == nullptr) {
      return {};
    }
    found = true;
    // The edit needs an object to write keys into, so a missing or malformed dictionary is first
    // replaced with the defaults. An existing object is kept, and keys the edit does not name stay
    // as they were.
    if (!service->proxies || !service->proxies->is_object()) {
      service->proxies = state::default_proxies();
    }
    change(*service->proxies);
    return {};
  });
  // Released before the result is examined, so that the failure paths below give up the lock as
  // well.
  session->unlock();
  if (!written) {
    return {kUsageExit, "", written.error() + "\n"};
  }
  if (!found) {
    return unknown_service(name);
  }
  // A default ToolOutput is success: exit code 0 and no text on either stream.
  return {};
}

// Accepts three spellings of each word; others, such as "oN" or "1", give no value, which the
// caller turns into the usage error. The result is an integer because number_is_one reads the
// stored flag back as one.
std::optional<int> on_off(const std::string& text) {
  if (text == "on" || text == "On" || text == "ON") {
    return 1;
  }
  if (text == "off" || text == "Off" || text == "OFF") {
    return 0;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> root_from_invocation(std::string_view invoked,
                                             std::string_view macos_path) {
  // The invoked path must be strictly longer than the macOS path: "/tmp/r/usr/sbin/networksetup"
  // gives "/tmp/r", while a plain "/usr/sbin/networksetup" or a bare program name gives nothing
  // and leaves the choice to the caller's fallbacks.
  if (invoked.size() > macos_path.size() && invoked.ends_with(macos_path)) {
    return fs::path(invoked.substr(0, invoked.size() - macos_path.size()));
  }
  return std::nullopt;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    // A short write is continued with the rest of the text. Zero also ends the loop, since without
    // progress it could spin forever.
    if (written <= 0) {
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Options are tried in a fixed order: the listing, which takes no service, then the setters, which
// read the state under their own lock, then the getters. Each branch checks its own argument count
// before it touches the state.
ToolOutput networksetup(const fs::path& root, const std::vector<std::string>& args) {
  if (args.empty()) {
    return usage();
  }
  const std::string& option = args[0];
  if (option == "-listnetworkserviceorder") {
    if (args.size() != 1) {
      return usage();
    }
    auto current = state::read(root);
    if (!current) {
      return {kUsageExit, "", current.error() + "\n"};
    }
    return list_service_order(*current);
  }
  if (args.size() < 2) {
    return usage();
  }
  const std::string& name = args[1];

  // Setters.
  if (const Protocol* protocol =
          protocol_where([&](const Protocol& p) { return p.setter == option; })) {
    // The expected form is option, service, server, port. A wrong count and a bad port both leave
    // this empty, so one test covers them.
    const auto port = args.size() == 4 ? port_argument(args[3]) : std::nullopt;
    if (!port) {
      return usage();
    }
    const std::string server = args[2];
    return change_proxies(root, name, [&](Json& proxies) {
      // Server and port change together in one update, so no reader sees one without the other.
      // The "Enable" key is written only by the state option below.
      proxies[key_of(protocol->key, "Proxy")] = server;
      proxies[key_of(protocol->key, "Port")] = *port;
    });
  }
  if (const Protocol* protocol =
          protocol_where([&](const Protocol& p) { return p.state_option == option; })) {
    const auto on = args.size() == 3 ? on_off(args[2]) : std::nullopt;
    if (!on) {
      return usage();
    }
    return change_proxies(root, name,
                          [&](Json& proxies) { proxies[key_of(protocol->key, "Enable")] = *on; });
  }
  if (option == "-setproxybypassdomains") {
    if (args.size() < 3) {
      return usage();
    }
    Json list = Json::array();
    // The single word "Empty" clears the list. Next to other domains it is an ordinary entry:
    // "Empty" followed by "a.test" stores both.
    if (!(args.size() == 3 && args[2] == "Empty")) {
      for (std::size_t i = 2; i < args.size(); ++i) {
        list.push_back(args[i]);
      }
    }
    return change_proxies(root, name, [&](Json& proxies) {
      proxies[std::string(state::keys::kExceptionsList)] = list;
    });
  }

  // Getters: exactly the option and the service.
  if (args.size() != 2) {
    return usage();
  }
  auto current = state::read(root);
  if (!current) {
    return {kUsageExit, "", current.error() + "\n"};
  }
  const state::Service* service = state::find_by_name(*current, name);
  const Protocol* getter = protocol_where([&](const Protocol& p) { return p.getter == option; });
  const bool known = getter != nullptr || option == "-getproxybypassdomains" ||
                     option == "-getinfo" || option == "-getautoproxyurl" ||
                     option == "-getproxyautodiscovery";
  // The option is judged before the service, so an unknown option with an unknown service gives
  // the usage error with code 1, not code 4.
  if (!known) {
    return usage();
  }
  if (service == nullptr) {
    return unknown_service(name);
  }
  if (getter != nullptr) {
    return get_proxy(*service, *getter);
  }
  if (option == "-getproxybypassdomains") {
    return get_bypass(*service);
  }
  if (option == "-getinfo") {
    return get_info(*service);
  }
  if (option == "-getautoproxyurl") {
    return get_auto_proxy_url(*service);
  }
  // Reached only for "-getproxyautodiscovery", the one known option left. An option added to the
  // check above needs its own branch before this line.
  return get_auto_discovery(*service);
}

ToolOutput route(const fs::path& root, const std::vector<std::string>& args) {
  // Device forms have "-net" as their fourth argument and are handed on whole, without a look at
  // the stored state. Anything else must match the three words below exactly.
  if (args.size() >= 5 && args[0] == "-n" && args[3] == "-net") {
    return route_device(args);
  }
  if (args != std::vector<std::string>{"-n", "get", "default"}) {
    return {kUsageExit, "", "usage: route -n get default\n"};
  }
  auto current = state::read(root);
  if (!current) {
    return {kUsageExit, "", current.error() + "\n"};
  }
  // An empty interface name stands for having no default route.
  if (current->default_route_interface.empty()) {
    return {kNoRouteExit, "", "route: writing to routing socket: not in table\n"};
  }
  std::string out;
  out += "   route to: default\n";
  out += "destination: default\n";
  out += "       mask: default\n";
  out += "  interface: " + current->default_route_interface + "\n";
  out += "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n";
  out += " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n";
  out += "       0         0         0         0         0         0      1500         0 \n";
  return {0, out, ""};
}

ToolOutput launchctl_print_disabled(const std::vector<std::string>& args) {
  // rfind with start position 0 is a prefix test, so "gui/501" passes and "user/501" does not. The
  // part after the slash does not affect the answer.
  if (args.size() != 2 || args[0] != "print-disabled" || args[1].rfind("gui/", 0) != 0) {
    return {64, "", "Usage: launchctl print-disabled gui/<uid>\n"};
  }
  return {0, "disabled services = {\n}\n", ""};
}

int run_tool(std::string_view macos_path, int argc, char** argv, Handler own) {
  fs::path root = platform::build_platform_root();
  // The invoked path wins over the environment variable, and that wins over the build's root. An
  // empty variable counts as unset.
  if (auto invoked = root_from_invocation(argc > 0 ? argv[0] : "", macos_path)) {
    root = std::move(*invoked);
  } else if (const char* variable = std::getenv("QUORVINE_PLATFORM_ROOT");
             variable != nullptr && *variable != '\0') {
    root = variable;
  }
  // The name comes from the macOS path given by the caller, not from argv[0], so a renamed or
  // linked binary still behaves as the same tool.
  const std::string program = fs::path(macos_path).filename().string();
  // Skips the program name. With an argc of 0 both iterators are equal and the list is empty.
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);

  // Run as root, a tool takes its test controls (the call log, planted faults) only from a folder
  // nobody but root could have changed, all the way from "/", and only through the descriptor of
  // that check: the platform root of a build an ordinary user made is the user's, who could
  // otherwise link root's writes anywhere or plant what root reads. Root's tests keep theirs in
  // folders of root's.
  std::optional<Fault> fault;
  if (::geteuid() != 0) {
    fault = record_call(root, program, args);
  } else if (root.is_absolute()) {
    // Both paths are made relative because joining an absolute path with operator/ would drop the
    // root in front of it. A root of "/tmp/r" gives "tmp/r/private/var/quorvine-standin", opened
    // from "/".
    auto control = base::open_only_root_changes(
        "/", (root / fs::path(kControlFolder).relative_path()).relative_path(),
        O_RDONLY | O_DIRECTORY);
    // The descriptor has to stay open until the call is recorded, as the /proc path works only
    // while it is. If the check fails, the run goes on with no log entry and no fault.
    if (control) {
      fault =
          record_call_in(fs::path("/proc/self/fd") / std::to_string(control->get()), program, args);
    }
  }
  ToolOutput output;
  if (fault && fault->sleep_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(fault->sleep_ms));
  }
  // The presence of an exit code decides, not its value, so a planted 0 also skips the real work.
  // It takes precedence over a planted standard output, which is then printed along with it.
  if (fault && fault->exit_code) {
    output = {*fault->exit_code, fault->stdout_text.value_or(""), fault->stderr_text};
  } else if (fault && fault->stdout_text) {
    output = {0, *fault->stdout_text, ""};
  } else {
    if (program == "route") {
      output = route(root, args);
    } else if (program == "ifconfig") {
      output = ifconfig(args);
    } else if (program == "killall") {
      output = killall(args);
    } else if (program == "open") {
      output = own ? own(args) : usage();
    } else if (program == "launchctl") {
      output = launchctl_print_disabled(args);
    } else {
      // The default branch: a program name not listed above is handled as networksetup.
      output = networksetup(root, args);
    }
  }
  // Padding applies to real and planted output alike. With 10 bytes of output and a size of 100,
  // 90 characters are added; longer output is never cut.
  if (fault && output.out.size() < fault->stdout_bytes) {
    output.out.append(fault->stdout_bytes - output.out.size(), 'x');
  }
  write_all(STDOUT_FILENO, output.out);
  write_all(STDERR_FILENO, output.err);
  return output.exit_code;
}

}  // namespace quorvine::platform_tools
