/*
 * Turns the text printed by `networksetup` and `route` into records, and reads or writes one
 * service's proxy settings by running those tools. Command line builders and parsers are kept
 * apart from execution, so a caller can queue reads in a ToolReads and parse the outputs later.
 * Parsing goes through output_lines, which hands out views into the output, and results that
 * outlive the output are copied into strings. Choosing the active services runs from the listing
 * to the default route, and to the services' addresses when the route settles nothing. The first
 * failing command ends an operation with its error, except for the route read.
 */
#include "system_proxy/services.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "system_proxy/command_runner.hpp"

namespace quorvine::system_proxy {

namespace {

// Both a service line and its hardware-port line open with "(", so this prefix is what tells them
// apart. It is compared with exact letter case.
constexpr std::string_view kHardwarePortPrefix = "(Hardware Port:";
constexpr std::string_view kDeviceMarker = ", Device:";
constexpr std::string_view kNoBypassMarker = "There aren't any";
constexpr std::string_view kPacEnabledLine = "enabled: yes";
constexpr std::string_view kDiscoveryOnLine = "auto proxy discovery: on";
constexpr std::string_view kNullUrl = "(null)";
constexpr std::uint32_t kMaxPort = 65535;

using base::utf8::trim;

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

// A "key: value" line split at its first colon; a line without one is all key.
std::pair<std::string_view, std::string_view> key_value(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return {trim(line), {}};
  }
  return {trim(line.substr(0, colon)), trim(line.substr(colon + 1))};
}

// Letter case is ignored in both comparisons, so "None" and "FE80::1" are turned down just as
// "none" and "fe80::1" are.
bool is_real_value(std::string_view value, std::string_view link_local_prefix) {
  return !value.empty() && !equals_ignoring_ascii_case(value, "none") &&
         !starts_with_ignoring_ascii_case(value, link_local_prefix);
}

// A service line of the service order: its name and whether it is enabled; none for a line that
// is not one.
std::optional<MacNetworkServiceEntry> service_line(std::string_view line) {
  if (line.empty() || !line.starts_with('(') || line.starts_with(kHardwarePortPrefix)) {
    return std::nullopt;
  }
  // The first ")" closes the order number, so parentheses inside a name survive: "(3) LAN (USB)"
  // leaves "LAN (USB)".
  const std::size_t close = line.find(')');
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = trim(line.substr(close + 1));
  const bool enabled = !rest.starts_with('*');
  while (rest.starts_with('*')) {
    rest.remove_prefix(1);
  }
  return MacNetworkServiceEntry{
      .service = std::string(trim(rest)), .device = {}, .enabled = enabled};
}

}  // namespace

// Only A to Z are folded, by adding 32, whatever the locale; bytes of non-ASCII letters must match
// exactly. The four-iterator std::equal also makes texts of different length unequal without
// reading past the shorter one.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](char x, char y) { return lower(x) == lower(y); });
}

// The views point into `output`, so its buffer must outlive them. Empty lines are kept, but a
// final line feed adds none: "a\r\n\nb\n" gives "a", "" and "b", and empty output gives no lines.
std::vector<std::string_view> output_lines(std::string_view output) {
  std::vector<std::string_view> lines;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // Without a line feed after it, a carriage return at the very end of the output is not part of
    // a line ending and stays in the line.
    if (line.ends_with('\r') && end != std::string_view::npos) {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (end == std::string_view::npos) {
      break;
    }
    output.remove_prefix(end + 1);
  }
  return lines;
}

// A service is held in `pending` until its hardware-port line supplies the device, and only then
// becomes an entry. "(1) Wi-Fi" followed by "(Hardware Port: Wi-Fi, Device: en0)" gives service
// "Wi-Fi" with device "en0". A service followed by another service, or by the end of the output,
// is dropped.
std::vector<MacNetworkServiceEntry> parse_service_order(std::string_view output) {
  std::vector<MacNetworkServiceEntry> entries;
  std::optional<MacNetworkServiceEntry> pending;
  for (std::string_view line : output_lines(output)) {
    line = trim(line);
    if (line.empty() || !line.starts_with('(')) {
      continue;
    }
    if (line.size() >= kHardwarePortPrefix.size() && line.starts_with(kHardwarePortPrefix)) {
      // A hardware-port line with no service waiting has nothing to describe, so it adds no entry.
      if (!pending) {
        continue;
      }
      std::string_view device;
      if (const std::size_t marker = line.find(kDeviceMarker); marker != std::string_view::npos) {
        device = trim(line.substr(marker + kDeviceMarker.size()));
        // The line's closing parenthesis comes after the device: "en0)" becomes "en0", and a bare
        // ")" becomes empty, the same result as for a line without the marker.
        while (device.ends_with(')')) {
          device.remove_suffix(1);
        }
        device = trim(device);
      }
      pending->device = std::string(device);
      entries.push_back(std::move(*pending));
      // Moving the value out leaves the optional engaged, so without this reset a second
      // hardware-port line would add another entry from the moved-from service.
      pending.reset();
      continue;
    }
    if (auto service = service_line(line)) {
      pending = std::move(*service);
    }
  }
  return entries;
}

// Needs no pairing as parse_service_order does: service_line already refuses hardware-port lines,
// so a service counts even when no such line follows it.
std::vector<std::string> parse_listed_services(std::string_view output) {
  std::vector<std::string> names;
  for (const std::string_view line : output_lines(output)) {
    if (auto service = service_line(trim(line))) {
      names.push_back(std::move(service->service));
    }
  }
  return names;
}

std::optional<std::string> parse_default_interface(std::string_view output) {
  for (const std::string_view line : output_lines(output)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    const std::string_view value = trim(line.substr(colon + 1));
    // An "interface" line with nothing after its colon does not end the search; a later one may
    // still name the interface. "  interface: en0" gives "en0".
    if (trim(line.substr(0, colon)) == "interface" && !value.empty()) {
      return std::string(value);
    }
  }
  return std::nullopt;
}

bool has_real_address(std::string_view output) {
  for (const std::string_view line : output_lines(output)) {
    if (line.find(':') == std::string_view::npos) {
      continue;
    }
    const auto [key, value] = key_value(line);
    if (key == "IP address" && is_real_value(value, "169.254.")) {
      return true;
    }
    if (key == "IPv6 IP address" && is_real_value(value, "fe80:")) {
      return true;
    }
  }
  return false;
}

// Zero stands for both a written 0 and an unusable value, and mac_set_proxy takes it as no port.
// "+8080" gives 8080; "+", "++1" and "80a" give 0.
std::uint16_t parse_port(std::string_view value) {
  if (value.starts_with('+')) {
    value.remove_prefix(1);
  }
  if (value.empty()) {
    return 0;
  }
  std::uint32_t port = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') {
      return 0;
    }
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after every digit keeps the sum from overflowing on long input: it is at most 65535
    // * 10 + 9 = 655359 here, well within 32 bits. "65536" is refused at its last digit.
    if (port > kMaxPort) {
      return 0;
    }
  }
  return static_cast<std::uint16_t>(port);
}

// Keys are compared whole, so a line such as "Authenticated Proxy Enabled: 0" cannot overwrite
// `enabled`. Unknown keys are passed over, a repeated key keeps its last value, and a missing one
// leaves the field's default; no output is treated as an error.
ProxyProtocolState parse_proxy(std::string_view output) {
  ProxyProtocolState state;
  for (const std::string_view line : output_lines(output)) {
    const auto [key, value] = key_value(line);
    if (key == "Enabled") {
      state.enabled = equals_ignoring_ascii_case(value, "yes");
    } else if (key == "Server") {
      state.server = std::string(value);
    } else if (key == "Port") {
      state.port = parse_port(value);
    }
  }
  return state;
}

std::vector<std::string> parse_bypass(std::string_view output) {
  std::vector<std::string> entries;
  // The tool reports an empty list with a sentence, which would otherwise be taken for a bypass
  // entry.
  if (output.find(kNoBypassMarker) != std::string_view::npos) {
    return entries;
  }
  for (const std::string_view line : output_lines(output)) {
    const std::string_view entry = trim(line);
    if (!entry.empty()) {
      entries.emplace_back(entry);
    }
  }
  return entries;
}

namespace {

// Only the ends of a line are trimmed: " Enabled: Yes " matches "enabled: yes", but a second space
// after the colon does not.
bool has_line(std::string_view output, std::string_view wanted) {
  const auto lines = output_lines(output);
  return std::any_of(lines.begin(), lines.end(), [&](std::string_view line) {
    return equals_ignoring_ascii_case(trim(line), wanted);
  });
}

}  // namespace

bool says_pac_enabled(std::string_view output) {
  return has_line(output, kPacEnabledLine);
}

bool says_discovery_on(std::string_view output) {
  return has_line(output, kDiscoveryOnLine);
}

// The PAC switch and its URL are read independently, so a URL that is configured but switched off
// is still kept in the state.
AutoProxyState parse_auto_proxy(std::string_view url_output, std::string_view discovery_output) {
  AutoProxyState state{.pac_enabled = says_pac_enabled(url_output),
                       .pac_url = {},
                       .discovery = says_discovery_on(discovery_output)};
  for (const std::string_view line : output_lines(url_output)) {
    const auto [key, value] = key_value(line);
    if (key == "URL" && value != kNullUrl) {
      state.pac_url = std::string(value);
    }
  }
  return state;
}

CommandLine service_order_read() {
  return {.program = std::string(kNetworksetup), .args = {"-listnetworkserviceorder"}};
}

CommandLine default_route_read() {
  return {.program = std::string(kRoute), .args = {"-n", "get", "default"}};
}

CommandLine info_read(std::string_view service) {
  return {.program = std::string(kNetworksetup), .args = {"-getinfo", std::string(service)}};
}

CommandLine proxy_read(std::string_view service, std::string_view getter) {
  return {.program = std::string(kNetworksetup),
          .args = {std::string(getter), std::string(service)}};
}

CommandLine bypass_read(std::string_view service) {
  return {.program = std::string(kNetworksetup),
          .args = {"-getproxybypassdomains", std::string(service)}};
}

Result<std::vector<std::string>> mac_active_physical_network_services(ToolReads& reads) {
  const CommandLine listing = service_order_read();
  const CommandLine default_route = default_route_read();
  // Both reads are queued before either output is asked for, which lets them run together; the
  // outputs are then fetched with the same command lines.
  reads.prefetch({listing, default_route});
  auto order = reads.output(listing);
  if (!order) {
    return fail(std::move(order).error());
  }
  std::vector<MacNetworkServiceEntry> kept;
  for (MacNetworkServiceEntry& entry : parse_service_order(*order)) {
    if (entry.enabled && !entry.device.empty()) {
      kept.push_back(std::move(entry));
    }
  }

  // The services on the default route's device, when the route names one of theirs.
  if (const auto route = reads.output(default_route)) {
    // A failed route read, a route without an interface, or an interface that belongs to no kept
    // service (a VPN tunnel, for example) is no error: control falls through to the address check.
    if (const auto interface = parse_default_interface(*route)) {
      std::vector<std::string> on_route;
      for (const MacNetworkServiceEntry& entry : kept) {
        if (entry.device == *interface) {
          on_route.push_back(entry.service);
        }
      }
      if (!on_route.empty()) {
        return on_route;
      }
    }
  }

  // Otherwise the services with a real address, or all kept ones when none has one.
  std::vector<CommandLine> info_reads;
  // One read is added per kept service, without skipping, because the loop below pairs
  // info_reads[i] with kept[i].
  for (const MacNetworkServiceEntry& entry : kept) {
    info_reads.push_back(info_read(entry.service));
  }
  reads.prefetch(info_reads);
  std::vector<std::string> addressed;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    auto info = reads.output(info_reads[i]);
    // Unlike the route, a failed address read fails the whole call, so the result never rests on a
    // partly checked list.
    if (!info) {
      return fail(std::move(info).error());
    }
    if (has_real_address(*info)) {
      addressed.push_back(kept[i].service);
    }
  }
  if (!addressed.empty()) {
    return addressed;
  }
  std::vector<std::string> all;
  for (MacNetworkServiceEntry& entry : kept) {
    all.push_back(std::move(entry.service));
  }
  return all;
}

Result<std::vector<std::string>> mac_active_physical_network_services(std::size_t at_once) {
  ToolReads reads(at_once);
  return mac_active_physical_network_services(reads);
}

Result<std::vector<std::string>> mac_listed_network_services() {
  const CommandLine line = service_order_read();
  auto output = run_command(line.program, line.args);
  if (!output) {
    return fail(std::move(output).error());
  }
  return parse_listed_services(*output);
}

Result<ProxyProtocolState> mac_get_proxy(std::string_view service, std::string_view getter) {
  const CommandLine line = proxy_read(service, getter);
  auto output = run_command(line.program, line.args);
  if (!output) {
    return fail(std::move(output).error());
  }
  return parse_proxy(*output);
}

// The order matters: setting a server with `networksetup` also turns that proxy on, so the switch
// comes last to leave a disabled state off. With an empty server or port 0 only the switch is
// written, and the service keeps the server and port it had.
Status mac_set_proxy(std::string_view service, const ProxyOptions& options,
                     const ProxyProtocolState& state) {
  if (!state.server.empty() && state.port != 0) {
    auto set = run_command(kNetworksetup, {std::string(options.setter), std::string(service),
                                           state.server, std::to_string(state.port)});
    if (!set) {
      return fail(std::move(set).error());
    }
  }
  auto switched = run_command(kNetworksetup, {std::string(options.state), std::string(service),
                                              state.enabled ? "on" : "off"});
  // An error at this point can follow a successful server write, so a caller that undoes the
  // change has to restore both.
  if (!switched) {
    return fail(std::move(switched).error());
  }
  return {};
}

Result<AutoProxyState> mac_get_auto_proxy(std::string_view service) {
  auto url = run_command(kNetworksetup, {"-getautoproxyurl", std::string(service)});
  if (!url) {
    return fail(std::move(url).error());
  }
  auto discovery = run_command(kNetworksetup, {"-getproxyautodiscovery", std::string(service)});
  if (!discovery) {
    return fail(std::move(discovery).error());
  }
  return parse_auto_proxy(*url, *discovery);
}

Result<std::vector<std::string>> mac_get_bypass(std::string_view service) {
  const CommandLine line = bypass_read(service);
  auto output = run_command(line.program, line.args);
  if (!output) {
    return fail(std::move(output).error());
  }
  return parse_bypass(*output);
}

Status mac_set_bypass(std::string_view service, const std::vector<std::string>& entries) {
  std::vector<std::string> args{"-setproxybypassdomains", std::string(service)};
  if (entries.empty()) {
    // The option needs at least one argument after the service, and this word is how the tool is
    // told to clear the list.
    args.emplace_back("Empty");
  } else {
    args.insert(args.end(), entries.begin(), entries.end());
  }
  auto set = run_command(kNetworksetup, args);
  if (!set) {
    return fail(std::move(set).error());
  }
  return {};
}

}  // namespace quorvine::system_proxy
