#pragma once
// The configuration file: the keys the stand-in understands, read and checked the way the
// kernel's test mode checks them, with the kernel's error texts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "log.hpp"
#include "rules.hpp"

namespace quorvine::kernel_standin {

enum class Mode { Rule, Global, Direct };
std::string_view mode_name(Mode mode);
std::optional<Mode> parse_mode(std::string_view text);

inline constexpr std::string_view kDefaultTestUrl = "https://www.gstatic.com/generate_204";
inline constexpr int kDefaultTestTimeoutMs = 5000;
inline constexpr int kDefaultHealthIntervalSeconds = 300;

struct TunSettings {
  bool enable = false;
  std::string stack = "gVisor";  // emitted as gVisor, System or Mixed
  std::string device;
  bool auto_route = false;
  bool auto_detect_interface = false;
  bool strict_route = false;
  std::vector<std::string> dns_hijack;
  int file_descriptor = 0;
  int mtu = 0;
};

struct General {
  std::uint16_t port = 0;
  std::uint16_t socks_port = 0;
  std::uint16_t redir_port = 0;
  std::uint16_t tproxy_port = 0;
  std::uint16_t mixed_port = 0;
  bool allow_lan = false;
  std::string bind_address = "*";
  Mode mode = Mode::Rule;
  Level log_level = Level::Info;
  bool ipv6 = true;
  std::string external_controller;
  std::string secret;
  bool unified_delay = false;
  bool tcp_concurrent = false;
  bool sniffing = false;
  std::string find_process_mode = "strict";
  std::string interface_name;
  int routing_mark = 0;
  bool store_selected = false;
  std::string global_ua = "clash.meta";
  TunSettings tun;
};

// The stand-in-only answer of a node's delay test (`x-standin-delay-ms`).
struct DelayAnswer {
  // Hang holds the request until the client leaves or the kernel stops; BadBody answers 200 with
  // a body that is no delay.
  enum class Kind { Fixed, Fail, Timeout, Hang, BadBody };
  Kind kind = Kind::Fixed;
  int ms = 0;
  // `x-standin-status`: the HTTP status the node's target answers with; a delay test whose
  // `expected` refuses it fails as the kernel's does (503). None: any `expected` is met.
  std::optional<int> status;
};

struct ProxyConfig {
  std::string name;
  std::string type;  // lower case as written: ss, vmess, http, socks5, direct, ...
  std::string server;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  bool tls = false;
  bool udp = false;
  bool tfo = false;
  bool mptcp = false;
  bool smux = false;
  bool uot = false;
  bool xudp = false;
  std::string dialer_proxy;
  std::string interface_name;
  int routing_mark = 0;
  std::optional<DelayAnswer> standin_delay;
  std::string provider_name;  // set on proxies that come from a provider
};

struct GroupConfig {
  std::string name;
  std::string type;  // select, url-test, fallback, load-balance, relay
  std::vector<std::string> proxies;
  std::vector<std::string> use;
  std::string url;
  int interval = 0;  // seconds
  int tolerance = 0;
  int timeout = kDefaultTestTimeoutMs;
  std::string expected_status = "*";
  std::string default_selected;
  std::string strategy;
  bool hidden = false;
  std::string icon;
  std::string filter;
  std::string exclude_filter;
  std::string exclude_type;
  bool include_all_proxies = false;
  bool include_all_providers = false;
};

struct HealthCheckConfig {
  bool enable = false;
  std::string url;
  int interval = 0;
  int timeout = kDefaultTestTimeoutMs;
  std::string expected_status = "*";
};

struct ProxyProviderConfig {
  std::string name;
  std::string vehicle;  // http, file, inline
  std::string url;
  std::filesystem::path path;
  int interval = 0;
  std::string filter;
  std::string exclude_filter;
  std::string exclude_type;
  std::string additional_prefix;
  HealthCheckConfig health_check;
  std::vector<ProxyConfig> inline_proxies;
};

struct RuleProviderConfig {
  std::string name;
  std::string vehicle;   // http, file, inline
  std::string behavior;  // domain, ipcidr, classical
  std::string format;    // yaml, text, mrs
  std::string url;
  std::filesystem::path path;
  int interval = 0;
  std::vector<std::string> payload;
};

struct Config {
  General general;
  std::vector<ProxyConfig> proxies;
  std::vector<GroupConfig> groups;  // configuration order
  std::vector<ProxyProviderConfig> proxy_providers;
  std::vector<RuleProviderConfig> rule_providers;
  std::vector<Rule> rules;
  // hosts: name (exact, "+.suffix" or "*.pattern") -> addresses or one alias name
  std::vector<std::pair<std::string, std::vector<std::string>>> hosts;
};

struct ParseOptions {
  std::filesystem::path home_dir;
  std::vector<std::filesystem::path> safe_paths;  // SAFE_PATHS
  bool require_geodata = false;
  std::string external_controller_override;
  std::string secret_override;
};

// The kernel's built-in outbounds, usable by name in groups and rules.
bool is_builtin_outbound(std::string_view name);

// Parses and checks a whole configuration. The error is the text the kernel logs.
base::Result<Config, std::string> parse_config(std::string_view text, const ParseOptions& options);

// The `proxies` list of a provider's document.
base::Result<std::vector<ProxyConfig>, std::string> parse_provider_document(std::string_view text);

// A path relative to the home folder resolved, then checked against the allowed folders; the
// error is the kernel's safe-path text.
base::Result<std::filesystem::path, std::string> resolve_safe_path(const std::string& path,
                                                                   const ParseOptions& options);

}  // namespace quorvine::kernel_standin
