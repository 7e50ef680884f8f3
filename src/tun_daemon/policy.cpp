#include "tun_daemon/policy.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>
#include <unordered_set>
#include <vector>

#include "base/utf8.hpp"
#include "base/yaml_edit.hpp"
#include "tun_daemon/device.hpp"

namespace quorvine::tun_service::daemon {

namespace {

namespace yaml = base::yaml;

constexpr std::string_view kLoopbackPrefix = "127.0.0.1:";
constexpr std::string_view kLoopbackAddress = "127.0.0.1";

// Top-level sections a root kernel must not carry, tested in this order.
constexpr std::array<std::string_view, 6> kForbiddenKeys = {
    "script", "listeners", "tunnels", "external-ui", "external-ui-url", "authentication"};

// Top-level options that open a listener beyond the controller and the ports bound to
// bind-address: sockets without the secret check, and inbounds of their own.
constexpr std::array<std::string_view, 7> kListenerKeys = {"external-controller-unix",
                                                           "external-controller-pipe",
                                                           "external-doh-server",
                                                           "ss-config",
                                                           "vmess-config",
                                                           "tcptun-config",
                                                           "udptun-config"};

// Options that let the kernel change the system beyond its device and routes: the clock, and
// firewall redirection. Each is refused unless it is off.
struct SystemOption {
  std::string_view section;
  std::string_view key;
  std::string_view name;
};
constexpr std::array<SystemOption, 2> kSystemOptions = {
    SystemOption{"ntp", "write-to-system", "ntp.write-to-system"},
    SystemOption{"tun", "auto-redirect", "tun.auto-redirect"}};

// Options of the device that reach past it: the routing table and rule the routes are written to
// (one of them could be the system's main table), and the firewall marks and address sets of the
// redirection. Each is refused unless it is left unset.
constexpr std::array<std::string_view, 6> kTunSystemKeys = {
    "iproute2-table-index",      "iproute2-rule-index", "auto-redirect-input-mark",
    "auto-redirect-output-mark", "route-address-set",   "route-exclude-address-set"};

// Sections that only change the system: the firewall's redirection rules and eBPF programs. Each
// of their options is refused unless it is unset or off.
constexpr std::array<std::string_view, 2> kSystemSections = {"iptables", "ebpf"};

constexpr std::array<std::string_view, 4> kPathKeys = {"ca", "certificate", "private-key",
                                                       "client-certificate"};

// Tags stand for the node inside them: every check below reads the node by its kind and text,
// whatever tag it carries.
std::optional<std::string_view> key_text(const yaml::Node& key) {
  if (key.IsScalar()) {
    return key.Scalar();
  }
  return std::nullopt;
}

yaml::Node lookup(const yaml::Node& mapping, std::string_view name) {
  for (const yaml::Entry& entry : mapping.entries()) {
    if (key_text(entry.first) == name) {
      return entry.second;
    }
  }
  return {};
}

bool is_bool(const yaml::Node& node, bool wanted) {
  if (!node.IsScalar() || yaml::scalar_kind(node) != yaml::ScalarKind::Bool) {
    return false;
  }
  const std::string_view text = node.Scalar();
  if (wanted) {
    return text == "true" || text == "True" || text == "TRUE";
  }
  return text == "false" || text == "False" || text == "FALSE";
}

bool is_loopback_listen(const yaml::Node& node) {
  return yaml::is_string(node) && node.Scalar().starts_with(kLoopbackPrefix);
}

// The port of a loopback address: decimal digits alone, from 1 to 65535. A kernel would take
// anything else its own way (port 0 as a port it picks), where the helper could not find it.
std::optional<std::uint16_t> loopback_port(const yaml::Node& node) {
  if (!is_loopback_listen(node)) {
    return std::nullopt;
  }
  const std::string_view digits = node.Scalar().substr(kLoopbackPrefix.size());
  std::uint32_t port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9' || error != std::errc() ||
      end != digits.data() + digits.size() || port == 0 ||
      port > std::numeric_limits<std::uint16_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

// Null, or a scalar with an empty text: an option left unset.
bool is_unset(const yaml::Node& node) {
  return !node.IsDefined() || node.IsNull() || (node.IsScalar() && node.Scalar().empty());
}

// Every mapping at every level holds each key once: the kernel would read one of them, and a
// check that read another would pass what the kernel runs.
Status reject_duplicate_keys(const yaml::Node& node) {
  if (node.IsSequence()) {
    for (const yaml::Node& item : node.items()) {
      if (auto checked = reject_duplicate_keys(item); !checked) {
        return checked;
      }
    }
    return base::Unit{};
  }
  if (!node.IsMap()) {
    return base::Unit{};
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(node.size());
  for (const yaml::Entry& entry : node.entries()) {
    if (auto text = key_text(entry.first); text && !seen.insert(*text).second) {
      return base::fail(fmt::format("特权 TUN 配置包含重复字段：{}", *text));
    }
    if (auto checked = reject_duplicate_keys(entry.second); !checked) {
      return checked;
    }
  }
  return base::Unit{};
}

Status check_listeners(const yaml::Node& root) {
  const yaml::Node tls = lookup(root, "external-controller-tls");
  if (!is_unset(tls) && !is_loopback_listen(tls)) {
    return base::fail(std::string("特权 TUN 控制端只能绑定 127.0.0.1"));
  }
  for (std::string_view key : kListenerKeys) {
    if (!is_unset(lookup(root, key))) {
      return base::fail(fmt::format("特权 TUN 配置禁止监听字段：{}", key));
    }
  }
  const yaml::Node tuic = lookup(root, "tuic-server");
  if (!is_unset(tuic) && !(tuic.IsMap() && (!lookup(tuic, "enable").IsDefined() ||
                                            is_bool(lookup(tuic, "enable"), false)))) {
    return base::fail(std::string("特权 TUN 配置禁止监听字段：tuic-server"));
  }
  const yaml::Node dns = lookup(root, "dns");
  if (dns.IsMap()) {
    const yaml::Node listen = lookup(dns, "listen");
    if (!is_unset(listen) && !is_loopback_listen(listen)) {
      return base::fail(std::string("特权 TUN 配置的 DNS 只能监听 127.0.0.1"));
    }
  }
  const yaml::Node secret = lookup(root, "secret");
  if (!secret.IsScalar() || secret.Scalar().empty()) {
    return base::fail(std::string("特权 TUN 配置必须设置控制端密钥"));
  }
  return base::Unit{};
}

// The device the kernel creates is one the helper could have made: a name the kernel picks itself
// (none given), or a utun name.
Status check_device(const yaml::Node& tun) {
  const yaml::Node device = lookup(tun, "device");
  if (is_unset(device) || (yaml::is_string(device) && device::is_device_name(device.Scalar()))) {
    return base::Unit{};
  }
  return base::fail(std::string("特权 TUN 配置的 tun.device 只能是 utun 加编号"));
}

Status refuse_system_change(std::string_view name) {
  return base::fail(fmt::format("特权 TUN 配置禁止修改系统设置：{}", name));
}

Status check_system_options(const yaml::Node& root) {
  for (std::string_view name : kSystemSections) {
    const yaml::Node section = lookup(root, name);
    if (is_unset(section)) {
      continue;
    }
    if (!section.IsMap()) {
      return refuse_system_change(name);
    }
    for (const yaml::Entry& entry : section.entries()) {
      if (!is_unset(entry.second) && !is_bool(entry.second, false)) {
        const auto key = key_text(entry.first);
        return refuse_system_change(fmt::format("{}.{}", name, key.value_or("")));
      }
    }
  }
  if (const yaml::Node tun = lookup(root, "tun"); tun.IsMap()) {
    for (std::string_view key : kTunSystemKeys) {
      if (!is_unset(lookup(tun, key))) {
        return refuse_system_change(fmt::format("tun.{}", key));
      }
    }
  }
  for (const SystemOption& option : kSystemOptions) {
    const yaml::Node section = lookup(root, option.section);
    if (!section.IsMap()) {
      continue;
    }
    const yaml::Node value = lookup(section, option.key);
    if (!is_unset(value) && !is_bool(value, false)) {
      return refuse_system_change(option.name);
    }
  }
  return base::Unit{};
}

bool is_path_key(std::string_view key) {
  if (key.find("path") != std::string_view::npos) {
    return true;
  }
  for (std::string_view name : kPathKeys) {
    if (key == name) {
      return true;
    }
  }
  return false;
}

bool is_unsafe_path(std::string_view text) {
  if (text.starts_with('/') || text.starts_with('~')) {
    return true;
  }
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find_first_of("/\\", start);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    if (text.substr(start, stop - start) == "..") {
      return true;
    }
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  return false;
}

base::Result<yaml::Node, std::string> parse_document(std::string_view bytes) {
  yaml::Limits limits;
  limits.max_depth = kConfigMaxDepth;
  limits.max_expanded_nodes = kConfigMaxNodes;
  limits.refuse_aliases = true;
  limits.refuse_merge_keys = true;
  // The policy refuses a repeated key itself, in words of its own, at every level.
  limits.refuse_duplicate_keys = false;
  return yaml::parse(bytes, limits);
}

}  // namespace

Result<std::string_view> read_config(const platform::xpc::Dictionary& request) {
  const platform::xpc::Data* data = request.get_data("config");
  if (data == nullptr) {
    return base::fail(std::string("缺少 TUN 配置"));
  }
  if (data->size() > kConfigLimit) {
    return base::fail(std::string("TUN 配置超过大小限制"));
  }
  return std::string_view(reinterpret_cast<const char*>(data->data()), data->size());
}

Status validate_config(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kConfigLimit) {
    return base::fail(fmt::format("TUN 配置大小必须在 1 到 {} 字节之间", kConfigLimit));
  }
  if (bytes.find('\0') != std::string_view::npos) {
    return base::fail(std::string("TUN 配置包含 NUL 字节"));
  }
  if (!base::utf8::is_valid(bytes)) {
    return base::fail(std::string("TUN 配置不是 UTF-8"));
  }
  auto parsed = parse_document(bytes);
  if (!parsed) {
    return base::fail(std::move(parsed.error()));
  }
  const yaml::Node& root = *parsed;
  if (auto checked = reject_duplicate_keys(root); !checked) {
    return checked;
  }
  if (!root.IsMap()) {
    return base::fail(std::string("TUN 配置根节点必须是对象"));
  }
  for (std::string_view key : kForbiddenKeys) {
    if (lookup(root, key).IsDefined()) {
      return base::fail(fmt::format("特权 TUN 配置禁止字段：{}", key));
    }
  }
  if (!is_bool(lookup(root, "allow-lan"), false)) {
    return base::fail(std::string("特权 TUN 配置必须关闭 allow-lan"));
  }
  const yaml::Node bind = lookup(root, "bind-address");
  if (!yaml::is_string(bind) || bind.Scalar() != kLoopbackAddress) {
    return base::fail(std::string("特权 TUN 配置只能绑定 127.0.0.1"));
  }
  const yaml::Node controller = lookup(root, "external-controller");
  if (!controller.IsDefined()) {
    return base::fail(std::string("特权 TUN 配置缺少本地控制地址"));
  }
  if (!is_loopback_listen(controller)) {
    return base::fail(std::string("特权 TUN 控制端只能绑定 127.0.0.1"));
  }
  if (!loopback_port(controller)) {
    return base::fail(std::string(kControllerPortText));
  }
  if (auto checked = check_listeners(root); !checked) {
    return checked;
  }
  const yaml::Node tun = lookup(root, "tun");
  if (!tun.IsMap()) {
    return base::fail(std::string("特权 TUN 配置缺少 tun 节点"));
  }
  if (!is_bool(lookup(tun, "enable"), true) || !is_bool(lookup(tun, "auto-route"), true)) {
    return base::fail(std::string("特权 TUN 配置必须显式启用 TUN 与自动路由"));
  }
  if (auto checked = check_device(tun); !checked) {
    return checked;
  }
  if (auto checked = check_system_options(root); !checked) {
    return checked;
  }
  return reject_unsafe_paths(root, std::nullopt);
}

std::optional<std::uint16_t> controller_port(std::string_view bytes) {
  auto parsed = parse_document(bytes);
  if (!parsed || !parsed->IsMap()) {
    return std::nullopt;
  }
  return loopback_port(lookup(*parsed, "external-controller"));
}

Result<std::string> with_controller(std::string_view bytes, std::uint16_t port,
                                    std::string_view secret) {
  auto parsed = parse_document(bytes);
  if (!parsed) {
    return base::fail(std::move(parsed.error()));
  }
  if (!parsed->IsMap()) {
    return base::fail(std::string("TUN 配置根节点必须是对象"));
  }
  if (port == 0) {
    return base::fail(std::string(kControllerPortText));
  }
  yaml::insert(*parsed, "external-controller",
               yaml::string_node(fmt::format("{}{}", kLoopbackPrefix, port)));
  yaml::insert(*parsed, "secret", yaml::string_node(secret));
  auto written = yaml::write(*parsed);
  if (!written) {
    return base::fail(std::move(written).error());
  }
  if (auto valid = validate_config(*written); !valid) {
    return base::fail(std::move(valid).error());
  }
  return std::move(*written);
}

Status reject_unsafe_paths(const yaml::Node& node, std::optional<std::string_view> key) {
  if (node.IsScalar()) {
    if (!key || !is_unsafe_path(node.Scalar())) {
      return base::Unit{};
    }
    std::string governing = base::utf8::ascii_lower(*key);
    if (is_path_key(governing)) {
      return base::fail(fmt::format("特权 TUN 配置拒绝不安全路径字段：{}", governing));
    }
    return base::Unit{};
  }
  if (node.IsSequence()) {
    for (const yaml::Node& item : node.items()) {
      if (auto checked = reject_unsafe_paths(item, key); !checked) {
        return checked;
      }
    }
    return base::Unit{};
  }
  if (node.IsMap()) {
    for (const yaml::Entry& entry : node.entries()) {
      if (auto checked = reject_unsafe_paths(entry.second, key_text(entry.first)); !checked) {
        return checked;
      }
    }
  }
  return base::Unit{};
}

}  // namespace quorvine::tun_service::daemon
