/*
 * Turns YAML text into a checked Config, or into one error string worded like the kernel's. The
 * text is loaded and its merge keys are applied first; then one reader per section runs in a fixed
 * order, because groups are checked against proxies and providers, and rules against all of these.
 * The small getters tell an absent key from a badly typed one, so a struct's default survives when
 * a key is absent. The first failure ends the parse and no partial Config is returned. A
 * provider's own document goes through the same loader and proxy reader.
 */
#include "config.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "base/sha256.hpp"
#include "expected_status.hpp"
#include "regex.hpp"
#include "text.hpp"

namespace quorvine::kernel_standin {

namespace {

// Either the parsed value or the finished message; callers may only add a prefix to that message.
template <typename T>
using ParseResult = base::Result<T, std::string>;

constexpr std::int64_t kMaxPort = 65535;
// Upper bound for a fixed x-standin-delay-ms: 3600 * 1000 = 3,600,000 ms, one hour.
constexpr std::int64_t kMaxTimeoutMs = 3600 * 1000;

// Names that groups and rules may refer to without any declaration, and that no proxy or group may
// take for itself. The match is case-sensitive, so "direct" is not one of them.
const std::set<std::string, std::less<>>& builtin_outbounds() {
  static const std::set<std::string, std::less<>> kNames = {"DIRECT", "REJECT", "REJECT-DROP",
                                                            "PASS", "COMPATIBLE"};
  return kNames;
}

// Fields each proxy type needs beyond name, type, server and port.
const std::map<std::string, std::vector<std::string>, std::less<>>& proxy_types() {
  // A type that is not listed here is refused by read_proxy. An empty list means no extra fields,
  // not no fields: http still needs server and port. The tuic entry is empty because its
  // credentials are alternatives, which read_proxy checks separately.
  static const std::map<std::string, std::vector<std::string>, std::less<>> kTypes = {
      {"ss", {"cipher", "password"}},
      {"ssr", {"cipher", "password", "obfs", "protocol"}},
      {"vmess", {"uuid", "cipher"}},
      {"vless", {"uuid"}},
      {"trojan", {"password"}},
      {"hysteria", {}},
      {"hysteria2", {"password"}},
      {"tuic", {}},
      {"http", {}},
      {"socks5", {}},
      {"snell", {"psk"}},
      {"ssh", {"username"}},
      {"mieru", {"username", "password"}},
      {"anytls", {"password"}},
      {"wireguard", {"private-key", "ip"}},
      {"direct", {}},
      {"dns", {}},
  };
  return kTypes;
}

// yaml-cpp counts lines from 0, while messages count from 1.
int line_of(const YAML::Node& node) {
  return node.Mark().line + 1;
}

// Works out the tag name to show in an error message. Collections and null are settled first,
// since the later steps look at scalar text. yaml-cpp gives a quoted scalar the tag "!", so "8080"
// in quotes is reported as !!str while a plain 8080 is !!int. A plain scalar that is neither an
// integer nor one of the six boolean spellings falls through to !!str.
std::string yaml_tag(const YAML::Node& node) {
  if (node.IsSequence()) {
    return "!!seq";
  }
  if (node.IsMap()) {
    return "!!map";
  }
  if (node.IsNull()) {
    return "!!null";
  }
  if (node.Tag() == "!") {
    return "!!str";
  }
  const std::string& text = node.Scalar();
  if (parse_integer(text)) {
    return "!!int";
  }
  if (text == "true" || text == "false" || text == "True" || text == "False" || text == "TRUE" ||
      text == "FALSE") {
    return "!!bool";
  }
  return "!!str";
}

std::string unmarshal_error(const YAML::Node& node, std::string_view go_type) {
  std::string shown = yaml_tag(node);
  if (node.IsScalar()) {
    // As the kernel's YAML decoder: a value over 10 bytes shows its first 7 and "...".
    constexpr std::size_t kShownWhole = 10;
    constexpr std::size_t kShownPrefix = 7;
    const std::string& value = node.Scalar();
    shown +=
        " `" + (value.size() > kShownWhole ? value.substr(0, kShownPrefix) + "..." : value) + "`";
  }
  return "yaml: unmarshal errors:\n  line " + std::to_string(line_of(node)) +
         ": cannot unmarshal " + shown + " into " + std::string(go_type);
}

// A key written with no value is null and counts as absent, so "port:" alone keeps the default. A
// node that is not a map has no keys at all, which lets callers pass a nested section without
// checking its kind. The const reference matters too: indexing a const yaml-cpp node does not add
// the missing key.
bool present(const YAML::Node& map, std::string_view key) {
  if (!map.IsMap()) {
    return false;
  }
  const YAML::Node node = map[std::string(key)];
  return node.IsDefined() && !node.IsNull();
}

// There are three outcomes: an empty optional for an absent key, a number, or an error text.
// Callers need the first one apart from the others to keep their defaults.
ParseResult<std::optional<std::int64_t>> get_int(const YAML::Node& map, std::string_view key) {
  if (!present(map, key)) {
    return std::optional<std::int64_t>();
  }
  const YAML::Node node = map[std::string(key)];
  // The tag "!" marks a quoted scalar, so port: "7890" is an error although its text is a number.
  if (node.IsScalar() && node.Tag() != "!") {
    if (const auto value = parse_integer(node.Scalar())) {
      return std::optional<std::int64_t>(*value);
    }
  }
  return base::fail(unmarshal_error(node, "int"));
}

// Only the true and false spellings below count. Words such as yes or on are refused, and so is a
// quoted "true".
ParseResult<std::optional<bool>> get_bool(const YAML::Node& map, std::string_view key) {
  if (!present(map, key)) {
    return std::optional<bool>();
  }
  const YAML::Node node = map[std::string(key)];
  if (node.IsScalar() && node.Tag() != "!") {
    const std::string& text = node.Scalar();
    if (text == "true" || text == "True" || text == "TRUE") {
      return std::optional<bool>(true);
    }
    if (text == "false" || text == "False" || text == "FALSE") {
      return std::optional<bool>(false);
    }
  }
  return base::fail(unmarshal_error(node, "bool"));
}

// Takes the text of any scalar, quoted or not, so secret: 123 yields "123". Only sequences and
// maps are refused, since null was already treated as absent.
ParseResult<std::optional<std::string>> get_string(const YAML::Node& map, std::string_view key) {
  if (!present(map, key)) {
    return std::optional<std::string>();
  }
  const YAML::Node node = map[std::string(key)];
  if (!node.IsScalar()) {
    return base::fail(unmarshal_error(node, "string"));
  }
  return std::optional<std::string>(node.Scalar());
}

// An absent key and an empty sequence both give an empty list, so callers cannot tell them apart.
// One item that is not a scalar fails the whole list, and the error names that item's line.
ParseResult<std::vector<std::string>> get_string_list(const YAML::Node& map, std::string_view key) {
  std::vector<std::string> out;
  if (!present(map, key)) {
    return out;
  }
  const YAML::Node node = map[std::string(key)];
  if (!node.IsSequence()) {
    return base::fail(unmarshal_error(node, "[]string"));
  }
  for (const YAML::Node& item : node) {
    if (!item.IsScalar()) {
      return base::fail(unmarshal_error(item, "string"));
    }
    out.push_back(item.Scalar());
  }
  return out;
}

// Assigns when present; keeps `target` otherwise. Returns the error text or nothing.
template <typename T, typename Getter>
std::optional<std::string> read_into(T& target, const YAML::Node& map, std::string_view key,
                                     Getter getter) {
  // Two layers are unwrapped here: the outer result says whether the value had the right type, the
  // inner optional whether the key was there.
  auto value = getter(map, key);
  if (!value) {
    return value.error();
  }
  if (*value) {
    // The cast lets one template serve fields of differing types, and does no range check. When
    // the target is itself an optional, as with `mode` in read_general, it ends up filled only if
    // the key was given, so the caller can tell an absent key from a bad word.
    target = static_cast<T>(**value);
  }
  return std::nullopt;
}

// Runs a read that yields an optional error and, if there is one, returns it from the enclosing
// function, which must therefore have a result type that base::fail converts to. The do/while
// makes it a single statement. The text goes out unchanged: in readers that have a fail_with
// lambda, errors raised through this macro do not get that lambda's prefix.
#define QUORVINE_TRY(expression)              \
  do {                                        \
    if (auto failure = (expression)) {        \
      return base::fail(std::move(*failure)); \
    }                                         \
  } while (false)

// The range is checked on the 64-bit value, before it is narrowed. Without that, 70000 would be
// stored as 70000 - 65536 = 4464. Zero is in range here, unlike in a proxy's own port.
std::optional<std::string> read_port(std::uint16_t& target, const YAML::Node& root,
                                     std::string_view key) {
  auto value = get_int(root, key);
  if (!value) {
    return value.error();
  }
  if (*value) {
    if (**value < 0 || **value > kMaxPort) {
      return std::string(key) + " " + std::to_string(**value) + " out of range [0, 65535]";
    }
    target = static_cast<std::uint16_t>(**value);
  }
  return std::nullopt;
}

// Leaves `tun` untouched when the section is absent. A section that is present but not a map is an
// error, as the getters alone would find no keys in it and quietly keep the defaults.
std::optional<std::string> read_tun(TunSettings& tun, const YAML::Node& root) {
  if (!present(root, "tun")) {
    return std::nullopt;
  }
  const YAML::Node node = root["tun"];
  if (!node.IsMap()) {
    return unmarshal_error(node, "config.RawTun");
  }
  if (auto error = read_into(tun.enable, node, "enable", get_bool)) {
    return error;
  }
  std::optional<std::string> stack;
  if (auto error = read_into(stack, node, "stack", get_string)) {
    return error;
  }
  if (stack) {
    // The stack name is matched without regard to case but stored in one fixed spelling, so
    // "GVISOR" becomes "gVisor". The error quotes the text as it was written.
    const std::string lower = ascii_lower(*stack);
    if (lower == "gvisor") {
      tun.stack = "gVisor";
    } else if (lower == "system") {
      tun.stack = "System";
    } else if (lower == "mixed") {
      tun.stack = "Mixed";
    } else {
      return "invalid tcpip stack mode: " + *stack;
    }
  }
  // Braces evaluate their items from left to right, and all of them run before the loop looks at
  // the first result. Several bad keys therefore report the one listed first, and fields after it
  // may already have been assigned; the caller drops the whole result on error.
  for (auto error : {read_into(tun.device, node, "device", get_string),
                     read_into(tun.auto_route, node, "auto-route", get_bool),
                     read_into(tun.auto_detect_interface, node, "auto-detect-interface", get_bool),
                     read_into(tun.strict_route, node, "strict-route", get_bool),
                     read_into(tun.file_descriptor, node, "file-descriptor", get_int),
                     read_into(tun.mtu, node, "mtu", get_int)}) {
    if (error) {
      return error;
    }
  }
  auto hijack = get_string_list(node, "dns-hijack");
  if (!hijack) {
    return hijack.error();
  }
  tun.dns_hijack = std::move(*hijack);
  // Can only be checked once the loop above has stored the number. Zero passes.
  if (tun.file_descriptor < 0) {
    return "invalid tun file-descriptor " + std::to_string(tun.file_descriptor);
  }
  return std::nullopt;
}

// Fills General from the top-level keys, then applies the caller's overrides, then checks the
// controller address. Each read leaves the struct's default in place when its key is absent.
ParseResult<General> read_general(const YAML::Node& root, const ParseOptions& options) {
  General general;
  // Pairs each key with the field it fills. The ports are read in this order, so with two bad
  // ports the first one listed here is reported.
  for (const auto& [key, target] : std::vector<std::pair<std::string_view, std::uint16_t*>>{
           {"port", &general.port},
           {"socks-port", &general.socks_port},
           {"redir-port", &general.redir_port},
           {"tproxy-port", &general.tproxy_port},
           {"mixed-port", &general.mixed_port}}) {
    QUORVINE_TRY(read_port(*target, root, key));
  }
  QUORVINE_TRY(read_into(general.allow_lan, root, "allow-lan", get_bool));
  QUORVINE_TRY(read_into(general.bind_address, root, "bind-address", get_string));
  // Held as an optional so that an absent mode keeps the default while an unknown word is refused.
  // log-level below works the same way.
  std::optional<std::string> mode;
  QUORVINE_TRY(read_into(mode, root, "mode", get_string));
  if (mode) {
    const auto parsed = parse_mode(*mode);
    if (!parsed) {
      return base::fail(std::string("invalid mode"));
    }
    general.mode = *parsed;
  }
  std::optional<std::string> level;
  QUORVINE_TRY(read_into(level, root, "log-level", get_string));
  if (level) {
    const auto parsed = parse_level(*level);
    if (!parsed) {
      return base::fail(std::string("invalid log-level"));
    }
    general.log_level = *parsed;
  }
  QUORVINE_TRY(read_into(general.ipv6, root, "ipv6", get_bool));
  QUORVINE_TRY(read_into(general.external_controller, root, "external-controller", get_string));
  QUORVINE_TRY(read_into(general.secret, root, "secret", get_string));
  QUORVINE_TRY(read_into(general.unified_delay, root, "unified-delay", get_bool));
  QUORVINE_TRY(read_into(general.tcp_concurrent, root, "tcp-concurrent", get_bool));
  QUORVINE_TRY(read_into(general.find_process_mode, root, "find-process-mode", get_string));
  QUORVINE_TRY(read_into(general.interface_name, root, "interface-name", get_string));
  QUORVINE_TRY(read_into(general.routing_mark, root, "routing-mark", get_int));
  QUORVINE_TRY(read_into(general.global_ua, root, "global-ua", get_string));
  // For profile and sniffer just one key each is read. If such a section is not a map, the getter
  // finds nothing in it and the default stays, without an error.
  if (present(root, "profile")) {
    QUORVINE_TRY(read_into(general.store_selected, root["profile"], "store-selected", get_bool));
  }
  if (present(root, "sniffer")) {
    QUORVINE_TRY(read_into(general.sniffing, root["sniffer"], "enable", get_bool));
  }
  // enhanced-mode is checked but not stored. Unlike the tun stack it must match exactly, so
  // "Fake-IP" is refused.
  if (present(root, "dns")) {
    std::optional<std::string> enhanced;
    QUORVINE_TRY(read_into(enhanced, root["dns"], "enhanced-mode", get_string));
    if (enhanced && *enhanced != "fake-ip" && *enhanced != "redir-host" && *enhanced != "normal") {
      return base::fail(std::string("invalid mode"));
    }
  }
  QUORVINE_TRY(read_tun(general.tun, root));

  // Overrides come after the file's values and before the checks below, so the address that is
  // checked is the one that will be in force. An empty override means the file's value stays.
  if (!options.external_controller_override.empty()) {
    general.external_controller = options.external_controller_override;
  }
  if (!options.secret_override.empty()) {
    general.secret = options.secret_override;
  }
  if (!general.external_controller.empty()) {
    const auto address = split_host_port(general.external_controller);
    if (!address) {
      return base::fail("invalid external-controller address: " + general.external_controller);
    }
    // Only the port numbers are compared, so mixed-port 9090 clashes with a controller on port
    // 9090 whatever its host. Port 0 is left out of the comparison.
    if (general.mixed_port != 0 && address->port == general.mixed_port) {
      return base::fail("mixed-port " + std::to_string(general.mixed_port) +
                        " conflicts with external-controller " + general.external_controller);
    }
  }
  return general;
}

// Reads how a proxy should answer a delay test: a number of milliseconds or one of four words, in
// any case. "120" gives Kind::Fixed with 120, while "-1" and "3600001" fall through to the error
// at the end. Quoted values work too, since only the text is looked at. The third member, the HTTP
// status, stays empty here and is filled in by read_proxy.
ParseResult<std::optional<DelayAnswer>> read_standin_delay(const YAML::Node& map) {
  constexpr std::string_view kKey = "x-standin-delay-ms";
  if (!present(map, kKey)) {
    return std::optional<DelayAnswer>();
  }
  const YAML::Node node = map[std::string(kKey)];
  if (node.IsScalar()) {
    const std::string text = ascii_lower(node.Scalar());
    if (text == "fail") {
      return std::optional<DelayAnswer>(DelayAnswer{DelayAnswer::Kind::Fail, 0, std::nullopt});
    }
    if (text == "timeout") {
      return std::optional<DelayAnswer>(DelayAnswer{DelayAnswer::Kind::Timeout, 0, std::nullopt});
    }
    if (text == "hang") {
      return std::optional<DelayAnswer>(DelayAnswer{DelayAnswer::Kind::Hang, 0, std::nullopt});
    }
    if (text == "bad-body") {
      return std::optional<DelayAnswer>(DelayAnswer{DelayAnswer::Kind::BadBody, 0, std::nullopt});
    }
    const auto value = parse_integer(text);
    if (value && *value >= 0 && *value <= kMaxTimeoutMs) {
      return std::optional<DelayAnswer>(
          DelayAnswer{DelayAnswer::Kind::Fixed, static_cast<int>(*value), std::nullopt});
    }
  }
  return base::fail("invalid " + std::string(kKey) +
                    " (a number of ms, fail, timeout, hang or bad-body)");
}

// The type is read first because it decides which other fields are needed. Missing fields are then
// reported in a fixed order: type, name, server, port, and then the type's own list.
ParseResult<ProxyConfig> read_proxy(const YAML::Node& node) {
  if (!node.IsMap()) {
    return base::fail(unmarshal_error(node, "map[string]any"));
  }
  ProxyConfig settings;
  const auto type = get_string(node, "type");
  // An absent type and one that is not a scalar give the same message.
  if (!type || !*type) {
    return base::fail(std::string("missing type"));
  }
  settings.type = ascii_lower(**type);
  const auto known = proxy_types().find(settings.type);
  if (known == proxy_types().end()) {
    return base::fail("unsupport proxy type: " + **type);
  }
  std::optional<std::string> name;
  QUORVINE_TRY(read_into(name, node, "name", get_string));
  if (!name || name->empty()) {
    return base::fail(std::string("key 'name' missing"));
  }
  settings.name = *name;
  // direct and dns connect to no server of their own. A wireguard proxy with peers, or a hysteria2
  // proxy with ports, is excused from both server and port, not only from the one its alternative
  // replaces.
  const bool needs_endpoint = settings.type != "direct" && settings.type != "dns";
  const bool endpoint_alternative = (settings.type == "wireguard" && present(node, "peers")) ||
                                    (settings.type == "hysteria2" && present(node, "ports"));
  if (needs_endpoint && !endpoint_alternative) {
    for (std::string_view key : {"server", "port"}) {
      if (!present(node, key)) {
        return base::fail("key '" + std::string(key) + "' missing");
      }
    }
  }
  for (const std::string& key : known->second) {
    if (!present(node, key)) {
      return base::fail("key '" + key + "' missing");
    }
  }
  // tuic is satisfied by a token, or by uuid and password together. Any shortfall gives the one
  // message about uuid.
  if (settings.type == "tuic" && !present(node, "token") &&
      !(present(node, "uuid") && present(node, "password"))) {
    return base::fail(std::string("key 'uuid' missing"));
  }
  QUORVINE_TRY(read_into(settings.server, node, "server", get_string));
  std::optional<std::int64_t> port;
  QUORVINE_TRY(read_into(port, node, "port", get_int));
  if (port) {
    // Here 0 is refused, as this is a port to connect to. If the key is absent, which the checks
    // above allow for some types, the field keeps its default.
    if (*port < 1 || *port > kMaxPort) {
      return base::fail("invalid port " + std::to_string(*port));
    }
    settings.port = static_cast<std::uint16_t>(*port);
  }
  QUORVINE_TRY(read_into(settings.username, node, "username", get_string));
  QUORVINE_TRY(read_into(settings.password, node, "password", get_string));
  QUORVINE_TRY(read_into(settings.tls, node, "tls", get_bool));
  // The type's default has to be set before the read below, so that an explicit "udp: false" on a
  // hysteria proxy wins. In the other order the file's choice would be overwritten.
  settings.udp = settings.type == "direct" || settings.type == "dns" ||
                 settings.type == "hysteria" || settings.type == "hysteria2" ||
                 settings.type == "tuic" || settings.type == "wireguard";
  QUORVINE_TRY(read_into(settings.udp, node, "udp", get_bool));
  QUORVINE_TRY(read_into(settings.tfo, node, "tfo", get_bool));
  QUORVINE_TRY(read_into(settings.mptcp, node, "mptcp", get_bool));
  QUORVINE_TRY(read_into(settings.uot, node, "udp-over-tcp", get_bool));
  QUORVINE_TRY(read_into(settings.dialer_proxy, node, "dialer-proxy", get_string));
  QUORVINE_TRY(read_into(settings.interface_name, node, "interface-name", get_string));
  QUORVINE_TRY(read_into(settings.routing_mark, node, "routing-mark", get_int));
  if (present(node, "smux")) {
    QUORVINE_TRY(read_into(settings.smux, node["smux"], "enabled", get_bool));
  }
  // Follows from the type alone; no key in the file changes it.
  settings.xudp = settings.type == "vmess" || settings.type == "vless";
  auto delay = read_standin_delay(node);
  if (!delay) {
    return base::fail(delay.error());
  }
  settings.standin_delay = *delay;
  // The status is stored inside the delay answer, so it has to come after standin_delay is set,
  // and a status without x-standin-delay-ms is refused. Values from 100 to 599 are accepted.
  if (present(node, "x-standin-status")) {
    const auto status = node["x-standin-status"].IsScalar()
                            ? parse_integer(node["x-standin-status"].Scalar())
                            : std::nullopt;
    if (!status || *status < 100 || *status > 599 || !settings.standin_delay) {
      return base::fail(std::string(
          "invalid x-standin-status (an HTTP status beside x-standin-delay-ms)"));
    }
    settings.standin_delay->status = static_cast<int>(*status);
  }
  return settings;
}

// Takes the list node itself rather than a parent and a key, so it serves the main document, an
// inline provider's payload and a provider document alike. An undefined or null list is an empty
// one.
ParseResult<std::vector<ProxyConfig>> read_proxy_list(const YAML::Node& list) {
  std::vector<ProxyConfig> proxies;
  if (!list.IsDefined() || list.IsNull()) {
    return proxies;
  }
  if (!list.IsSequence()) {
    return base::fail(unmarshal_error(list, "[]map[string]any"));
  }
  // Names must be unique within this one list. Each call starts with a fresh set, so an inline
  // provider may reuse a name from the top-level proxies.
  std::set<std::string, std::less<>> seen;
  int index = 0;
  for (const YAML::Node& item : list) {
    auto proxy = read_proxy(item);
    if (!proxy) {
      return base::fail("proxy " + std::to_string(index) + ": " + proxy.error());
    }
    // insert().second is false when the name was already there. A proxy named after a built-in
    // outbound gets the same message as a true duplicate.
    if (is_builtin_outbound(proxy->name) || !seen.insert(proxy->name).second) {
      return base::fail("proxy " + proxy->name + " is the duplicate name");
    }
    proxies.push_back(std::move(*proxy));
    ++index;
  }
  return proxies;
}

ParseResult<std::vector<std::pair<std::string, std::vector<std::string>>>> read_hosts(
    const YAML::Node& root) {
  std::vector<std::pair<std::string, std::vector<std::string>>> hosts;
  if (!present(root, "hosts")) {
    return hosts;
  }
  const YAML::Node node = root["hosts"];
  if (!node.IsMap()) {
    return base::fail(unmarshal_error(node, "map[string]any"));
  }
  for (const auto& entry : node) {
    const std::string name = ascii_lower(entry.first.Scalar());
    std::vector<std::string> values;
    if (entry.second.IsScalar()) {
      values.push_back(entry.second.Scalar());
    } else if (entry.second.IsSequence()) {
      for (const YAML::Node& value : entry.second) {
        if (!value.IsScalar()) {
          return base::fail("hosts: " + name + ": " + unmarshal_error(value, "string"));
        }
        values.push_back(value.Scalar());
      }
    } else {
      return base::fail("hosts: " + name + ": " + unmarshal_error(entry.second, "string"));
    }
    hosts.emplace_back(name, std::move(values));
  }
  return hosts;
}

// Without the section the struct's defaults are returned as they are. The default test URL is
// filled in only when the section exists but names no url.
ParseResult<HealthCheckConfig> read_health_check(const YAML::Node& provider) {
  HealthCheckConfig settings;
  if (!present(provider, "health-check")) {
    return settings;
  }
  const YAML::Node node = provider["health-check"];
  QUORVINE_TRY(read_into(settings.enable, node, "enable", get_bool));
  QUORVINE_TRY(read_into(settings.url, node, "url", get_string));
  QUORVINE_TRY(read_into(settings.interval, node, "interval", get_int));
  QUORVINE_TRY(read_into(settings.timeout, node, "timeout", get_int));
  if (present(node, "expected-status")) {
    settings.expected_status = node["expected-status"].Scalar();
  }
  // Runs even if the key is absent, so the struct's default must itself be a form that
  // parse_expected_status accepts.
  if (!parse_expected_status(settings.expected_status)) {
    return base::fail("invalid expected-status: " + settings.expected_status);
  }
  if (settings.url.empty()) {
    settings.url = std::string(kDefaultTestUrl);
  }
  return settings;
}

// Names the file after the first 32 hex digits of the URL's SHA-256, so the same URL maps to the
// same file on every run. The result is relative, for example "rules/" plus 32 digits plus
// ".yaml", and resolve_safe_path then places it under the home directory.
std::string default_provider_path(std::string_view folder, std::string_view url) {
  return std::string(folder) + "/" + base::sha256_hex(url).substr(0, 32) + ".yaml";
}

// Reads each entry of the map in document order; the key becomes the provider's name. Filling the
// vehicle comes first, because it decides whether url, path or payload matters.
ParseResult<std::vector<ProxyProviderConfig>> read_proxy_providers(const YAML::Node& root,
                                                                   const ParseOptions& options) {
  std::vector<ProxyProviderConfig> providers;
  if (!present(root, "proxy-providers")) {
    return providers;
  }
  const YAML::Node node = root["proxy-providers"];
  if (!node.IsMap()) {
    return base::fail(unmarshal_error(node, "map[string]map[string]any"));
  }
  for (const auto& entry : node) {
    ProxyProviderConfig settings;
    settings.name = entry.first.Scalar();
    const YAML::Node body = entry.second;
    // Captures `settings` by reference, so the name must be set before the first call, as it is
    // above.
    auto fail_with = [&](const std::string& why) {
      return base::fail("parse proxy provider " + settings.name + " error: " + why);
    };
    if (!body.IsMap()) {
      return fail_with(unmarshal_error(body, "map[string]any"));
    }
    QUORVINE_TRY(read_into(settings.vehicle, body, "type", get_string));
    settings.vehicle = ascii_lower(settings.vehicle);
    // An absent type leaves the struct's default in place, and that default then faces this same
    // check.
    if (settings.vehicle != "http" && settings.vehicle != "file" && settings.vehicle != "inline") {
      return fail_with("unsupported vehicle type: " + settings.vehicle);
    }
    QUORVINE_TRY(read_into(settings.url, body, "url", get_string));
    if (settings.vehicle == "http" && settings.url.empty()) {
      return fail_with("key 'url' missing");
    }
    std::string path;
    QUORVINE_TRY(read_into(path, body, "path", get_string));
    if (settings.vehicle == "file" && path.empty()) {
      return fail_with("key 'path' missing");
    }
    // An inline provider has no file, so even a path that was given is not resolved or stored. A
    // file provider without a path was refused above, so the default path is reached only for
    // http.
    if (settings.vehicle != "inline") {
      if (path.empty()) {
        path = default_provider_path("proxies", settings.url);
      }
      auto resolved = resolve_safe_path(path, options);
      if (!resolved) {
        return fail_with(resolved.error());
      }
      settings.path = *resolved;
    }
    QUORVINE_TRY(read_into(settings.interval, body, "interval", get_int));
    QUORVINE_TRY(read_into(settings.filter, body, "filter", get_string));
    QUORVINE_TRY(read_into(settings.exclude_filter, body, "exclude-filter", get_string));
    QUORVINE_TRY(read_into(settings.exclude_type, body, "exclude-type", get_string));
    // Compiles the patterns only to find a bad one while the configuration is being read. The
    // compiled form is dropped and the text is what gets stored.
    for (const std::string* pattern : {&settings.filter, &settings.exclude_filter}) {
      if (!pattern->empty()) {
        if (auto regex = Regex::compile(*pattern); !regex) {
          return fail_with(regex.error());
        }
      }
    }
    if (present(body, "override")) {
      QUORVINE_TRY(
          read_into(settings.additional_prefix, body["override"], "additional-prefix", get_string));
    }
    auto health = read_health_check(body);
    if (!health) {
      return fail_with(health.error());
    }
    settings.health_check = std::move(*health);
    if (settings.vehicle == "inline") {
      // An inline provider with no payload gets an empty proxy list, since read_proxy_list accepts
      // an undefined node.
      auto proxies = read_proxy_list(body["payload"]);
      if (!proxies) {
        return fail_with(proxies.error());
      }
      settings.inline_proxies = std::move(*proxies);
    }
    providers.push_back(std::move(settings));
  }
  return providers;
}

// Follows the same path as read_proxy_providers for vehicle, url and path, and adds behavior and
// format. The words for type, behavior and format are lowered before they are compared, so
// "Domain" is accepted and stored as "domain".
ParseResult<std::vector<RuleProviderConfig>> read_rule_providers(const YAML::Node& root,
                                                                 const ParseOptions& options) {
  std::vector<RuleProviderConfig> providers;
  if (!present(root, "rule-providers")) {
    return providers;
  }
  const YAML::Node node = root["rule-providers"];
  if (!node.IsMap()) {
    return base::fail(unmarshal_error(node, "map[string]map[string]any"));
  }
  for (const auto& entry : node) {
    RuleProviderConfig settings;
    settings.name = entry.first.Scalar();
    const YAML::Node body = entry.second;
    auto fail_with = [&](const std::string& why) {
      return base::fail("parse rule provider " + settings.name + " error: " + why);
    };
    if (!body.IsMap()) {
      return fail_with(unmarshal_error(body, "map[string]any"));
    }
    QUORVINE_TRY(read_into(settings.vehicle, body, "type", get_string));
    settings.vehicle = ascii_lower(settings.vehicle);
    if (settings.vehicle != "http" && settings.vehicle != "file" && settings.vehicle != "inline") {
      return fail_with("unsupported vehicle type: " + settings.vehicle);
    }
    QUORVINE_TRY(read_into(settings.behavior, body, "behavior", get_string));
    settings.behavior = ascii_lower(settings.behavior);
    if (settings.behavior != "domain" && settings.behavior != "ipcidr" &&
        settings.behavior != "classical") {
      return fail_with("unsupported behavior type: " + settings.behavior);
    }
    // Set before the read, so an absent format means yaml.
    settings.format = "yaml";
    QUORVINE_TRY(read_into(settings.format, body, "format", get_string));
    settings.format = ascii_lower(settings.format);
    if (settings.format != "yaml" && settings.format != "text" && settings.format != "mrs") {
      return fail_with("unsupported format type: " + settings.format);
    }
    QUORVINE_TRY(read_into(settings.url, body, "url", get_string));
    if (settings.vehicle == "http" && settings.url.empty()) {
      return fail_with("key 'url' missing");
    }
    std::string path;
    QUORVINE_TRY(read_into(path, body, "path", get_string));
    if (settings.vehicle == "file" && path.empty()) {
      return fail_with("key 'path' missing");
    }
    if (settings.vehicle != "inline") {
      if (path.empty()) {
        path = default_provider_path("rules", settings.url);
      }
      auto resolved = resolve_safe_path(path, options);
      if (!resolved) {
        return fail_with(resolved.error());
      }
      settings.path = *resolved;
    }
    QUORVINE_TRY(read_into(settings.interval, body, "interval", get_int));
    // Read for every vehicle, not just inline, so a payload of the wrong shape is an error in an
    // http provider too.
    auto payload = get_string_list(body, "payload");
    if (!payload) {
      return fail_with(payload.error());
    }
    settings.payload = std::move(*payload);
    providers.push_back(std::move(settings));
  }
  return providers;
}

// Reads one group on its own; whether its members exist is left to read_groups, which knows all
// names. `index` is the zero-based position and serves only the messages. Until the name is known,
// an error can point to nothing but that position.
ParseResult<GroupConfig> read_group(const YAML::Node& node, std::size_t index) {
  GroupConfig settings;
  std::optional<std::string> name;
  QUORVINE_TRY(read_into(name, node, "name", get_string));
  if (!name || name->empty()) {
    return base::fail("proxy group " + std::to_string(index) + ": missing name");
  }
  settings.name = *name;
  auto fail_with = [&](const std::string& why) {
    return base::fail("proxy group[" + std::to_string(index) + "]: " + settings.name + ": " + why);
  };
  QUORVINE_TRY(read_into(settings.type, node, "type", get_string));
  settings.type = ascii_lower(settings.type);
  static const std::set<std::string, std::less<>> kTypes = {"select", "url-test", "fallback",
                                                            "load-balance", "relay"};
  if (!kTypes.contains(settings.type)) {
    return fail_with("unsupported type: " + settings.type);
  }
  // Both lists are read before either is checked. If both are malformed, the error for proxies is
  // the one reported.
  auto proxies = get_string_list(node, "proxies");
  auto use = get_string_list(node, "use");
  if (!proxies || !use) {
    return fail_with(!proxies ? proxies.error() : use.error());
  }
  settings.proxies = std::move(*proxies);
  settings.use = std::move(*use);
  QUORVINE_TRY(read_into(settings.url, node, "url", get_string));
  QUORVINE_TRY(read_into(settings.interval, node, "interval", get_int));
  QUORVINE_TRY(read_into(settings.tolerance, node, "tolerance", get_int));
  QUORVINE_TRY(read_into(settings.timeout, node, "timeout", get_int));
  if (present(node, "expected-status")) {
    settings.expected_status = node["expected-status"].Scalar();
  }
  if (!parse_expected_status(settings.expected_status)) {
    return fail_with("expected-status " + settings.expected_status + " is invalid");
  }
  QUORVINE_TRY(read_into(settings.default_selected, node, "default-selected", get_string));
  QUORVINE_TRY(read_into(settings.strategy, node, "strategy", get_string));
  QUORVINE_TRY(read_into(settings.hidden, node, "hidden", get_bool));
  QUORVINE_TRY(read_into(settings.icon, node, "icon", get_string));
  QUORVINE_TRY(read_into(settings.filter, node, "filter", get_string));
  QUORVINE_TRY(read_into(settings.exclude_filter, node, "exclude-filter", get_string));
  QUORVINE_TRY(read_into(settings.exclude_type, node, "exclude-type", get_string));
  bool include_all = false;
  QUORVINE_TRY(read_into(include_all, node, "include-all", get_bool));
  QUORVINE_TRY(read_into(settings.include_all_proxies, node, "include-all-proxies", get_bool));
  QUORVINE_TRY(read_into(settings.include_all_providers, node, "include-all-providers", get_bool));
  // include-all switches on both flags. Being an OR, it also wins over an explicit
  // "include-all-proxies: false".
  settings.include_all_proxies = settings.include_all_proxies || include_all;
  settings.include_all_providers = settings.include_all_providers || include_all;
  for (const std::string* pattern : {&settings.filter, &settings.exclude_filter}) {
    if (!pattern->empty()) {
      if (auto regex = Regex::compile(*pattern); !regex) {
        return fail_with(regex.error());
      }
    }
  }
  // Has to follow the merging of include-all above: a group whose only source is "include-all:
  // true" passes because of it.
  if (settings.proxies.empty() && settings.use.empty() && !settings.include_all_proxies &&
      !settings.include_all_providers) {
    return fail_with("`use` or `proxies` missing");
  }
  // These three types get a default test URL and interval. The interval test looks at the key and
  // not at the number, so an explicit "interval: 0" is kept, while an absent or null one gets the
  // default. A select or relay group keeps whatever it had.
  if (settings.type == "url-test" || settings.type == "fallback" ||
      settings.type == "load-balance") {
    if (settings.url.empty()) {
      settings.url = std::string(kDefaultTestUrl);
    }
    if (!present(node, "interval")) {
      settings.interval = kDefaultHealthIntervalSeconds;
    }
  }
  return settings;
}

// Finds a cycle among group references; the error lists the groups caught in it.
std::optional<std::string> find_group_loop(const std::vector<GroupConfig>& groups) {
  // A topological sort: count how often each group is listed by others, then keep removing groups
  // that no remaining group lists. What cannot be removed is in a cycle or below one. With A
  // listing B, and B listing A and C, every count is 1, nothing can start, and the error names A,
  // B and C. A group that lists itself is caught in the same way. The pointers stay valid because
  // `groups` is not changed during the call.
  std::map<std::string, const GroupConfig*, std::less<>> by_name;
  for (const GroupConfig& group : groups) {
    by_name[group.name] = &group;
  }
  std::map<std::string, int, std::less<>> in_degree;
  for (const GroupConfig& group : groups) {
    in_degree.try_emplace(group.name, 0);
    for (const std::string& member : group.proxies) {
      // Members that are plain proxies or built-ins cannot lead back to a group, so they are left
      // out of the count. A member listed twice counts twice here and is taken off twice below,
      // which balances.
      if (by_name.contains(member)) {
        ++in_degree[member];
      }
    }
  }
  std::vector<std::string> ready;
  for (const auto& [name, degree] : in_degree) {
    if (degree == 0) {
      ready.push_back(name);
    }
  }
  while (!ready.empty()) {
    const std::string name = ready.back();
    ready.pop_back();
    // The lookup cannot yield a null pointer, since only group names ever enter in_degree and so
    // `ready`.
    for (const std::string& member : by_name[name]->proxies) {
      if (by_name.contains(member) && --in_degree[member] == 0) {
        ready.push_back(member);
      }
    }
  }
  std::string stuck;
  // Walks the groups and not the sorted map, so the names appear in file order.
  for (const GroupConfig& group : groups) {
    if (in_degree[group.name] > 0) {
      stuck += (stuck.empty() ? "" : " ") + group.name;
    }
  }
  if (stuck.empty()) {
    return std::nullopt;
  }
  return "loop is detected in ProxyGroup, please check following ProxyGroups: [" + stuck + "]";
}

ParseResult<std::vector<GroupConfig>> read_groups(
    const YAML::Node& root, const std::vector<ProxyConfig>& proxies,
    const std::vector<ProxyProviderConfig>& providers) {
  std::vector<GroupConfig> groups;
  if (!present(root, "proxy-groups")) {
    return groups;
  }
  const YAML::Node list = root["proxy-groups"];
  if (!list.IsSequence()) {
    return base::fail(unmarshal_error(list, "[]map[string]any"));
  }
  // Starts with the proxy names because proxies and groups share one set of names: a group may not
  // be called the same as a proxy.
  std::set<std::string, std::less<>> names;
  for (const ProxyConfig& proxy : proxies) {
    names.insert(proxy.name);
  }
  std::size_t index = 0;
  for (const YAML::Node& item : list) {
    if (!item.IsMap()) {
      return base::fail(unmarshal_error(item, "map[string]any"));
    }
    auto group = read_group(item, index);
    if (!group) {
      return base::fail(group.error());
    }
    if (is_builtin_outbound(group->name) || !names.insert(group->name).second) {
      return base::fail("proxy group " + group->name + ": the duplicate name");
    }
    groups.push_back(std::move(*group));
    ++index;
  }
  // A second pass, run after every name has been collected, lets a group list another that is
  // declared further down. Members may be proxies, groups or built-ins; `use` entries must match a
  // declared proxy provider.
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const GroupConfig& group = groups[i];
    const std::string prefix = "proxy group[" + std::to_string(i) + "]: " + group.name + ": ";
    for (const std::string& member : group.proxies) {
      if (!names.contains(member) && !is_builtin_outbound(member)) {
        return base::fail(prefix + "'" + member + "' not found");
      }
    }
    for (const std::string& provider : group.use) {
      const bool known = std::any_of(
          providers.begin(), providers.end(),
          [&](const ProxyProviderConfig& settings) { return settings.name == provider; });
      if (!known) {
        return base::fail(prefix + "'" + provider + "' not found");
      }
    }
  }
  // Comes last so that an unknown member is reported before any loop.
  if (auto loop = find_group_loop(groups)) {
    return base::fail("topological sort failed: " + *loop);
  }
  return groups;
}

// Expects `config` to hold its proxies, groups and rule providers already, since a rule's target
// and rule set are looked up there.
ParseResult<std::vector<Rule>> read_rules(const YAML::Node& root, const Config& config) {
  std::vector<Rule> rules;
  if (!present(root, "rules")) {
    return rules;
  }
  const YAML::Node list = root["rules"];
  if (!list.IsSequence()) {
    return base::fail(unmarshal_error(list, "[]string"));
  }
  // GLOBAL is a valid target although it is neither declared nor among the built-in outbounds.
  std::set<std::string, std::less<>> targets = {"GLOBAL"};
  for (const ProxyConfig& proxy : config.proxies) {
    targets.insert(proxy.name);
  }
  for (const GroupConfig& group : config.groups) {
    targets.insert(group.name);
  }
  RuleSyntax syntax;
  // Gives parse_rule a way to ask about rule sets without knowing Config. The lambda refers to
  // `config`, so `syntax` must not outlive this call.
  syntax.rule_set_exists = [&](const std::string& name) {
    return std::any_of(config.rule_providers.begin(), config.rule_providers.end(),
                       [&](const RuleProviderConfig& settings) { return settings.name == name; });
  };
  std::size_t index = 0;
  for (const YAML::Node& item : list) {
    if (!item.IsScalar()) {
      return base::fail(unmarshal_error(item, "string"));
    }
    const std::string line = item.Scalar();
    // Both errors below share this prefix, which has the zero-based position and the rule as it
    // was written, for example "rules[0] [...] error: ".
    const std::string prefix = "rules[" + std::to_string(index) + "] [" + line + "] error: ";
    auto rule = parse_rule(line, syntax);
    if (!rule) {
      return base::fail(prefix + rule.error());
    }
    if (!targets.contains(rule->target) && !is_builtin_outbound(rule->target)) {
      return base::fail(prefix + "proxy [" + rule->target + "] not found");
    }
    rules.push_back(std::move(*rule));
    ++index;
  }
  return rules;
}

// The error_code overload keeps a folder that is missing or unreadable from throwing; it simply
// counts as not having the file.
bool any_file_exists(const std::filesystem::path& folder,
                     std::initializer_list<std::string_view> names) {
  std::error_code ignored;
  return std::any_of(names.begin(), names.end(), [&](std::string_view name) {
    return std::filesystem::is_regular_file(folder / name, ignored);
  });
}

// Checks for data files only if the caller asks for it and some rule needs them, so a
// configuration without such rules passes with an empty home directory. Any one of the listed file
// names is enough. No download is tried here; the message is returned straight away.
std::optional<std::string> check_geodata(const Config& config, const ParseOptions& options) {
  if (!options.require_geodata) {
    return std::nullopt;
  }
  const bool geoip = std::any_of(config.rules.begin(), config.rules.end(), uses_geoip);
  const bool geosite = std::any_of(config.rules.begin(), config.rules.end(), uses_geosite);
  if (geoip && !any_file_exists(options.home_dir,
                                {"Country.mmdb", "geoip.metadb", "GeoIP.dat", "geoip.dat"})) {
    return "can't initial GeoIP: can't download MMDB: context deadline exceeded";
  }
  if (geosite && !any_file_exists(options.home_dir, {"GeoSite.dat", "geosite.dat"})) {
    return "can't initial GeoSite: can't download GeoSite.dat: context deadline exceeded";
  }
  return std::nullopt;
}

// yaml-cpp tags a plain scalar "?" and a quoted one "!", so a quoted "<<" stays an ordinary key.
bool is_merge_key(const YAML::Node& key) {
  return key.IsScalar() && key.Scalar() == "<<" &&
         (key.Tag() == "?" || key.Tag() == "tag:yaml.org,2002:merge");
}

// Applies merge keys as the kernel's YAML reader does: a mapping's own keys win, then the merged
// mappings in order, their entries taking the place of the `<<` entry. Mappings named by a merge
// come earlier in the text, so a walk that finishes every child before its parent has them
// merged already; `done` holds each node once, however many aliases name it.
std::optional<std::string> apply_merge_keys(YAML::Node node, std::set<const void*>& done) {
  if (!node.IsMap() && !node.IsSequence()) {
    return std::nullopt;
  }
  // yaml-cpp keeps no node identity; a node's tag lives in the data its aliases share.
  if (!done.insert(&node.Tag()).second) {
    return std::nullopt;
  }
  if (node.IsSequence()) {
    for (const YAML::Node& item : node) {
      if (auto error = apply_merge_keys(item, done)) {
        return error;
      }
    }
    return std::nullopt;
  }
  // Collects the entries before anything is changed, so that the map is not altered while it is
  // being walked. Copied YAML nodes are handles to shared data, so this does not duplicate the
  // values, and changes made through `node` reach the caller's tree.
  std::vector<std::pair<YAML::Node, YAML::Node>> entries;
  bool merges = false;
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (auto error = apply_merge_keys(it->second, done)) {
      return error;
    }
    merges = merges || is_merge_key(it->first);
    entries.emplace_back(it->first, it->second);
  }
  if (!merges) {
    return std::nullopt;
  }
  // The mapping's own keys are entered first, so they win wherever the "<<" stands. For {a: 1, <<:
  // [{a: 2, b: 3}, {b: 4, c: 5}]} the result is a: 1, b: 3, c: 5.
  std::set<std::string> seen;
  for (const auto& [key, value] : entries) {
    if (!is_merge_key(key) && key.IsScalar()) {
      seen.insert(key.Scalar());
    }
  }
  std::vector<std::pair<YAML::Node, YAML::Node>> merged;
  const auto take = [&](const YAML::Node& source) {
    for (auto it = source.begin(); it != source.end(); ++it) {
      // The first source to offer a key wins, as later inserts of it fail. Keys that are not
      // scalars cannot be compared this way and are all taken.
      if (!it->first.IsScalar() || seen.insert(it->first.Scalar()).second) {
        merged.emplace_back(it->first, it->second);
      }
    }
  };
  for (const auto& [key, value] : entries) {
    if (!is_merge_key(key)) {
      merged.emplace_back(key, value);
      continue;
    }
    const std::string refused = "yaml: line " + std::to_string(line_of(value)) +
                                ": map merge requires map or sequence of maps as the value";
    if (value.IsMap()) {
      take(value);
    } else if (value.IsSequence()) {
      for (const YAML::Node& item : value) {
        if (!item.IsMap()) {
          return refused;
        }
        take(item);
      }
    } else {
      return refused;
    }
  }
  // The map is emptied and refilled so that merged entries land where the "<<" stood. force_insert
  // appends without looking for an existing key; the `seen` set is what prevents duplicates.
  for (const auto& [key, value] : entries) {
    node.remove(key);
  }
  for (const auto& [key, value] : merged) {
    node.force_insert(key, value);
  }
  return std::nullopt;
}

// Turns yaml-cpp's exceptions into an error result, so callers need no try block. Merge keys are
// applied here, before any reader runs, and the getters can then treat inherited keys like any
// others.
ParseResult<YAML::Node> load_yaml(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& error) {
    return base::fail("yaml: line " + std::to_string(error.mark.line + 1) + ": " + error.msg);
  }
  std::set<const void*> done;
  if (auto error = apply_merge_keys(root, done)) {
    return base::fail(std::move(*error));
  }
  return root;
}

}  // namespace

std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::Rule:
      return "rule";
    case Mode::Global:
      return "global";
    case Mode::Direct:
      return "direct";
  }
  // Reached only by a value outside the enumerators; the switch has no default so that a compiler
  // can warn about a newly added mode.
  return "rule";
}

// Compares with mode_name instead of a list of its own, so the spellings live in one place. Case
// is ignored: "Global" gives Mode::Global.
std::optional<Mode> parse_mode(std::string_view text) {
  const std::string lower = ascii_lower(text);
  for (Mode mode : {Mode::Rule, Mode::Global, Mode::Direct}) {
    if (lower == mode_name(mode)) {
      return mode;
    }
  }
  return std::nullopt;
}

bool is_builtin_outbound(std::string_view name) {
  return builtin_outbounds().contains(name);
}

// Works on the text of the path alone, so the file need not exist. With home /h, "a/../b" becomes
// /h/b and is accepted, while "../x" becomes /x and is refused. The path must be normalised before
// the test, or a ".." in the middle would go unnoticed.
base::Result<std::filesystem::path, std::string> resolve_safe_path(const std::string& path,
                                                                   const ParseOptions& options) {
  std::filesystem::path resolved(path);
  if (!resolved.is_absolute()) {
    resolved = options.home_dir / resolved;
  }
  resolved = resolved.lexically_normal();
  auto inside = [&](const std::filesystem::path& folder) {
    const std::filesystem::path relative = resolved.lexically_relative(folder.lexically_normal());
    // Comparing the first component, and not a string prefix, keeps /home2/x from passing as part
    // of /home: its relative form is ../home2/x. The folder itself gives "." and passes. An empty
    // result means the two paths cannot be related, for example a relative and an absolute one.
    return !relative.empty() && *relative.begin() != "..";
  };
  if (inside(options.home_dir) ||
      std::any_of(options.safe_paths.begin(), options.safe_paths.end(), inside)) {
    return resolved;
  }
  std::string allowed = "[" + options.home_dir.string();
  for (const auto& folder : options.safe_paths) {
    allowed += " " + folder.string();
  }
  allowed += "]";
  return base::fail("path is not subpath of home directory or SAFE_PATHS: " + resolved.string() +
                    " \n allowed paths: " + allowed);
}

base::Result<Config, std::string> parse_config(std::string_view text, const ParseOptions& options) {
  // Catches blank text only. A document with nothing but YAML comments loads as null and is
  // refused by the map check below.
  if (trim(text).empty()) {
    return base::fail(std::string("configuration file is empty"));
  }
  auto loaded = load_yaml(text);
  if (!loaded) {
    return base::fail(loaded.error());
  }
  // Being const, the root can be indexed by a missing key without gaining it; root["proxies"]
  // below is then simply undefined.
  const YAML::Node root = *loaded;
  if (!root.IsMap()) {
    return base::fail(unmarshal_error(root, "config.RawConfig"));
  }
  Config config;
  auto general = read_general(root, options);
  if (!general) {
    return base::fail(general.error());
  }
  config.general = std::move(*general);
  auto hosts = read_hosts(root);
  if (!hosts) {
    return base::fail(hosts.error());
  }
  config.hosts = std::move(*hosts);
  auto proxies = read_proxy_list(root["proxies"]);
  if (!proxies) {
    return base::fail(proxies.error());
  }
  config.proxies = std::move(*proxies);
  auto providers = read_proxy_providers(root, options);
  if (!providers) {
    return base::fail(providers.error());
  }
  config.proxy_providers = std::move(*providers);
  // Needs the proxies and providers moved into `config` above. Likewise, read_rules further down
  // reads groups and rule providers out of `config`, so these steps cannot be reordered.
  auto groups = read_groups(root, config.proxies, config.proxy_providers);
  if (!groups) {
    return base::fail(groups.error());
  }
  config.groups = std::move(*groups);
  auto rule_providers = read_rule_providers(root, options);
  if (!rule_providers) {
    return base::fail(rule_providers.error());
  }
  config.rule_providers = std::move(*rule_providers);
  auto rules = read_rules(root, config);
  if (!rules) {
    return base::fail(rules.error());
  }
  config.rules = std::move(*rules);
  // Looks at the parsed rules, so it has to be the last step.
  if (auto error = check_geodata(config, options)) {
    return base::fail(std::move(*error));
  }
  return config;
}

// Reads the document that a proxy provider delivers. "proxies: []" gives an empty list, but an
// empty text or a "proxies:" without a value is refused, as null counts as absent.
base::Result<std::vector<ProxyConfig>, std::string> parse_provider_document(std::string_view text) {
  auto loaded = load_yaml(text);
  if (!loaded) {
    return base::fail(loaded.error());
  }
  if (!loaded->IsMap() || !present(*loaded, "proxies")) {
    return base::fail(std::string("file must have a `proxies` field"));
  }
  return read_proxy_list((*loaded)["proxies"]);
}

#undef QUORVINE_TRY

}  // namespace quorvine::kernel_standin
