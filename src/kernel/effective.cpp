/*
 * Turns a stored profile's text and the user's settings into the configuration text for the
 * kernel. The build parses once and edits that one node tree in place; each stage receives the
 * same document, and stages that adjust the profile append warnings to the same summary. Repeated
 * keys are dropped first, then the inbound options are removed and the application's own values
 * forced, then come the TUN and DNS sections, the proxy groups and the steps the caller supplied.
 * The tree is written back to text last, so a refusal at any stage returns an error and no partly
 * edited configuration.
 */
#include "kernel/effective.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "base/utf8.hpp"
#include "base/yaml.hpp"
#include "base/yaml_edit.hpp"
#include "store/proxy_mode.hpp"

namespace quorvine::effective {
namespace {

namespace yaml = base::yaml;

constexpr std::string_view kEqualPorts = "mixed port 与 controller port 不能相同";
constexpr std::string_view kRootNotMapping = "配置根节点必须是 YAML 对象";
constexpr std::string_view kScriptRefused = "MVP 不接受包含 script 的远程配置";
constexpr std::string_view kProfileNotMapping = "profile 必须是 YAML 对象";
constexpr std::string_view kIpv6NotBoolean = "TUN 预检失败：ipv6 必须为 true 或 false";

// The placeholder takes the number of distinct names removed, not of entries: two nodes sharing
// one name count once.
constexpr std::string_view kPseudoNodesRemoved = "已从有效配置排除 {} 个订阅状态伪节点";
constexpr std::string_view kHealthChecksFilled =
    "已为 {} 个自动代理组补齐健康检查默认值；保留订阅自定义检测参数";

constexpr std::string_view kDnsNotMapping = "TUN DNS 预检失败：dns 必须是对象";
// The placeholder takes the key below `dns`, so a bad `enable` is reported as `dns.enable`.
constexpr std::string_view kDnsNotBoolean = "TUN DNS 预检失败：dns.{} 必须为 true 或 false";
constexpr std::string_view kDnsNotList = "TUN DNS 预检失败：dns.{} 必须是地址列表";
constexpr std::string_view kDnsBadEntry = "TUN DNS 预检失败：dns.{} 包含空地址或非字符串值";
constexpr std::string_view kDnsRespectRules =
    "TUN DNS 预检失败：respect-rules 已启用，请配置独立的 proxy-server-nameserver，"
    "避免节点域名解析依赖代理自身";
constexpr std::string_view kDnsListenNotString = "TUN DNS 预检失败：dns.listen 必须是字符串";
constexpr std::string_view kDnsBuiltIn =
    "TUN 运行配置已启用内置 DNS 以处理 DNS 劫持；原始订阅未修改";
constexpr std::string_view kDnsDefaults =
    "TUN DNS 的 {} 未配置，运行配置采用内核默认解析器；原始订阅未修改";
constexpr std::string_view kDnsListenClosed =
    "TUN 仅使用内置 DNS 劫持，运行配置未开放额外 DNS 监听端口；原始订阅未修改";

// Listeners, controller and authentication options that only the application may set, in the
// order they are removed.
constexpr std::array<std::string_view, 16> kInboundKeys = {
    "port",
    "socks-port",
    "redir-port",
    "tproxy-port",
    "external-controller-unix",
    "external-controller-pipe",
    "external-controller-tls",
    "external-controller-cors",
    "external-ui",
    "external-ui-url",
    "authentication",
    "skip-auth-prefixes",
    "lan-allowed-ips",
    "lan-disallowed-ips",
    "listeners",
    "tunnels",
};

// Root keys the builder reads or writes beyond those it removes or forces; of each only the first
// copy is kept.
constexpr std::array<std::string_view, 13> kExaminedRootKeys = {"script",
                                                                "profile",
                                                                "keep-alive-idle",
                                                                "keep-alive-interval",
                                                                "disable-keep-alive",
                                                                "tun",
                                                                "ipv6",
                                                                "dns",
                                                                "proxies",
                                                                "proxy-groups",
                                                                "rules",
                                                                "sub-rules",
                                                                "find-process-mode"};

// Keys of `dns` that the builder reads; of each only the first copy is kept.
constexpr std::array<std::string_view, 8> kExaminedDnsKeys = {
    "enable",   "respect-rules",           "nameserver",        "default-nameserver",
    "fallback", "proxy-server-nameserver", "direct-nameserver", "listen"};

// Serves as the forced `bind-address` and as the host of `external-controller`, so both stay on
// this machine.
constexpr std::string_view kLoopbackAddress = "127.0.0.1";

// The keep-alive values are defaults, not forced: a profile that sets either key keeps its own
// number.
constexpr std::int64_t kKeepAliveIdleSeconds = 30;
constexpr std::int64_t kKeepAliveIntervalSeconds = 15;

constexpr std::string_view kTunStack = "mixed";
// A unique-local /126, which spans four addresses. It is written unless the profile turns `ipv6`
// off.
constexpr std::array<std::string_view, 1> kTunInet6Address = {"fdfe:dcba:9876::1/126"};
constexpr std::array<std::string_view, 2> kTunDnsHijack = {"any:53", "tcp://any:53"};

constexpr std::string_view kUrlTestType = "url-test";
constexpr std::string_view kFallbackType = "fallback";
constexpr std::int64_t kHealthCheckExpectedStatus = 204;
constexpr std::int64_t kHealthCheckIntervalSeconds = 300;
// In milliseconds, unlike the interval above it, which is in seconds: a check may take 8 s and is
// repeated every 300 s.
constexpr std::int64_t kHealthCheckTimeoutMs = 8000;
constexpr std::int64_t kHealthCheckMaxFailedTimes = 2;
constexpr std::int64_t kUrlTestToleranceMs = 150;

AppError config_error(std::string_view text) {
  return AppError::config(std::string(text));
}

// The switch has no default case, and the return after it covers a value outside the three
// enumerators, which is treated as rule mode.
std::string_view mode_text(models::RoutingMode mode) {
  switch (mode) {
    case models::RoutingMode::Rule:
      return "rule";
    case models::RoutingMode::Global:
      return "global";
    case models::RoutingMode::Direct:
      return "direct";
  }
  return "rule";
}

// A missing key gives an undefined node, while a key written with nothing after it gives a null
// one. Both count as not set, so a bare `dns:` line is handled like a profile without DNS.
bool absent_or_null(const yaml::Node& value) {
  return !value.IsDefined() || yaml::is_null(value);
}

// A DNS listen address ("host:port", "[v6]:port") whose host is a loopback IP literal.
bool is_loopback_listen(std::string_view address) {
  // Starts as the whole text, which stays the host when there is neither a bracket nor a colon.
  // The copy is also needed because inet_pton takes a null-terminated string, which a view does
  // not promise.
  std::string host(address);
  if (address.starts_with('[')) {
    // For "[::1]:53" the closing bracket is at index 4, so the three characters from index 1 give
    // "::1". Without a closing bracket the address counts as exposed.
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    host = address.substr(1, close - 1);
  } else if (const std::size_t colon = address.rfind(':'); colon != std::string_view::npos) {
    host = address.substr(0, colon);
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  // Names are not resolved, so even "localhost" ends here and its listener is closed.
  return false;
}

// A subscription's DNS server must not listen beyond this machine: `allow-lan: false` does not
// cover it. In TUN mode `prepare_tun_dns` closes every listener; in the other modes only one
// reachable from the network is closed.
void close_exposed_dns_listener(yaml::Node& document, config::ProfileSummary& summary) {
  // The node is a handle onto the document's own data: the edits below reach the document without
  // putting `dns` back.
  yaml::Node dns = yaml::find(document, "dns");
  if (!yaml::is_mapping(dns)) {
    return;
  }
  // Must come before `listen` is read; otherwise a second copy of the key could survive the check
  // made on the first.
  yaml::keep_first(dns, kExaminedDnsKeys);
  const yaml::Node listen = yaml::find(dns, "listen");
  if (absent_or_null(listen)) {
    return;
  }
  const std::optional<std::string_view> address = yaml::as_string(listen);
  // An empty address opens no listener and needs no warning. A value that is not a string falls
  // through and is overwritten, whereas prepare_tun_dns refuses it.
  if (address && (address->empty() || is_loopback_listen(*address))) {
    return;
  }
  yaml::insert(dns, "listen", yaml::string_node(""));
  summary.warnings.emplace_back(kDnsListenClosed);
}

// The test is whether the value reads as a boolean, not whether it is true, so an explicit `false`
// passes, as does an absent or null key.
Status check_dns_boolean(const yaml::Node& dns, std::string_view key) {
  const yaml::Node value = yaml::find(dns, key);
  if (!absent_or_null(value) && !yaml::as_bool(value)) {
    return fail(AppError::config(fmt::format(kDnsNotBoolean, key)));
  }
  return {};
}

// Fills a resolver list that is empty or missing with `defaults`, announcing it.
Status complete_server_list(yaml::Node& dns, std::string_view key,
                            std::span<const std::string_view> defaults,
                            config::ProfileSummary& summary) {
  // A malformed list is an error and is not replaced by the defaults; those go in just for a
  // missing, null or empty list.
  auto servers = dns_server_list(dns, key);
  if (!servers) {
    return fail(std::move(servers).error());
  }
  if (servers->empty()) {
    yaml::insert(dns, key, yaml::string_list(defaults));
    summary.warnings.push_back(fmt::format(kDnsDefaults, key));
  }
  return {};
}

// Health-check defaults of an automatic group; what the subscription set is kept.
void fill_health_check(yaml::Node& group, bool url_test) {
  if (yaml::insert_if_absent(group, "url", yaml::string_node(kHealthCheckUrl))) {
    // A group's own check URL may answer with any status; 204 belongs to the default URL.
    yaml::insert_if_absent(group, "expected-status", yaml::int_node(kHealthCheckExpectedStatus));
  }
  // Each key is tested on its own, so a group that sets only `interval: 600` keeps it and still
  // receives the 8000 ms timeout and the limit of 2 failures.
  yaml::insert_if_absent(group, "interval", yaml::int_node(kHealthCheckIntervalSeconds));
  yaml::insert_if_absent(group, "timeout", yaml::int_node(kHealthCheckTimeoutMs));
  yaml::insert_if_absent(group, "max-failed-times", yaml::int_node(kHealthCheckMaxFailedTimes));
  if (url_test) {
    yaml::insert_if_absent(group, "tolerance", yaml::int_node(kUrlTestToleranceMs));
  }
  yaml::insert_if_absent(group, "lazy", yaml::bool_node(false));
}

// Makes sure `profile` is a mapping and forces `store-selected` in it, even over an explicit
// `false`. Other keys of the table are left alone.
Status apply_profile_table(yaml::Node& document) {
  const yaml::Node profile = yaml::find(document, "profile");
  if (absent_or_null(profile)) {
    yaml::insert(document, "profile", yaml::mapping_node());
  } else if (!yaml::is_mapping(profile)) {
    return fail(config_error(kProfileNotMapping));
  }
  // Looked up again because the handle above may still be the undefined or null node from before
  // the insertion.
  yaml::Node table = yaml::find(document, "profile");
  yaml::insert(table, "store-selected", yaml::bool_node(true));
  return {};
}

Status apply_tun_section(yaml::Node& document, models::NetworkMode network_mode,
                         config::ProfileSummary& summary) {
  // The subscription's own `tun` is dropped in every network mode, so none of its options can mix
  // with the keys set below.
  yaml::swap_remove(document, "tun");
  yaml::Node tun = yaml::mapping_node();
  if (network_mode != models::NetworkMode::Tun) {
    close_exposed_dns_listener(document, summary);
    yaml::insert(tun, "enable", yaml::bool_node(false));
    yaml::insert(document, "tun", tun);
    return {};
  }
  // Runs before the section is built because the hijack entries below send DNS queries to the
  // resolver this call checks and completes.
  if (Status prepared = prepare_tun_dns(document, summary); !prepared) {
    return prepared;
  }
  // An absent or null `ipv6` counts as on, the same reading with_device_config uses when it
  // compares a configuration with a device. A value that is not a boolean is refused here instead
  // of being taken as on.
  bool ipv6 = true;
  if (const yaml::Node value = yaml::find(document, "ipv6"); !absent_or_null(value)) {
    const std::optional<bool> flag = yaml::as_bool(value);
    if (!flag) {
      return fail(config_error(kIpv6NotBoolean));
    }
    ipv6 = *flag;
  }
  yaml::insert(tun, "enable", yaml::bool_node(true));
  yaml::insert(tun, "stack", yaml::string_node(kTunStack));
  yaml::insert(tun, "auto-route", yaml::bool_node(true));
  yaml::insert(tun, "auto-detect-interface", yaml::bool_node(true));
  // The key is written in both cases: `ipv6: false` gives an empty list rather than no key.
  yaml::insert(tun, "inet6-address",
               ipv6 ? yaml::string_list(kTunInet6Address) : yaml::sequence_node());
  yaml::insert(tun, "dns-hijack", yaml::string_list(kTunDnsHijack));
  yaml::insert(document, "tun", tun);
  return {};
}

}  // namespace

void insert(yaml::Node& mapping, std::string_view key, const yaml::Node& value) {
  yaml::insert(mapping, key, value);
}

Result<std::vector<std::string>> dns_server_list(const yaml::Node& dns, std::string_view key) {
  const yaml::Node value = yaml::find(dns, key);
  std::vector<std::string> servers;
  if (absent_or_null(value)) {
    return servers;
  }
  if (!yaml::is_sequence(value)) {
    return fail(AppError::config(fmt::format(kDnsNotList, key)));
  }
  for (const yaml::Node& item : value) {
    const std::optional<std::string_view> server = yaml::as_string(item);
    // Trimming serves the blank test alone; an accepted entry is returned with its surrounding
    // spaces. One bad entry refuses the whole list.
    if (!server || base::utf8::trim(*server).empty()) {
      return fail(AppError::config(fmt::format(kDnsBadEntry, key)));
    }
    servers.emplace_back(*server);
  }
  return servers;
}

Status prepare_tun_dns(yaml::Node& document, config::ProfileSummary& summary) {
  const yaml::Node existing = yaml::find(document, "dns");
  if (absent_or_null(existing)) {
    yaml::insert(document, "dns", yaml::mapping_node());
  } else if (!yaml::is_mapping(existing)) {
    return fail(config_error(kDnsNotMapping));
  }
  // Fetched after the insertion above, so that it refers to the mapping now in the document and
  // the edits below land there.
  yaml::Node dns = yaml::find(document, "dns");
  yaml::keep_first(dns, kExaminedDnsKeys);

  // Checked before `enable` is overwritten, so an unreadable value is reported to the user rather
  // than silently replaced.
  for (const std::string_view key : {"enable", "respect-rules"}) {
    if (Status checked = check_dns_boolean(dns, key); !checked) {
      return checked;
    }
  }
  // Comparing the optional with true makes a missing value and an explicit `false` alike: both
  // bring the warning, and a profile that already enables DNS gets none.
  if (yaml::as_bool(yaml::find(dns, "enable")) != true) {
    summary.warnings.emplace_back(kDnsBuiltIn);
  }
  yaml::insert(dns, "enable", yaml::bool_node(true));

  if (Status done = complete_server_list(dns, "nameserver", kDefaultNameservers, summary); !done) {
    return done;
  }
  if (Status done =
          complete_server_list(dns, "default-nameserver", kDefaultBootstrapNameservers, summary);
      !done) {
    return done;
  }
  std::vector<std::string> proxy_server_nameservers;
  // These lists are validated but never filled in, since they may be left out. The proxy server
  // list is kept for the `respect-rules` check that follows.
  for (const std::string_view key : {"fallback", "proxy-server-nameserver", "direct-nameserver"}) {
    auto servers = dns_server_list(dns, key);
    if (!servers) {
      return fail(std::move(servers).error());
    }
    if (key == "proxy-server-nameserver") {
      proxy_server_nameservers = std::move(*servers);
    }
  }
  // With `respect-rules` on, resolver traffic itself follows the routing rules. Finding a proxy
  // node's address could then require that same proxy, so a separate resolver list is demanded.
  if (yaml::as_bool(yaml::find(dns, "respect-rules")) == true && proxy_server_nameservers.empty()) {
    return fail(config_error(kDnsRespectRules));
  }

  const yaml::Node listen = yaml::find(dns, "listen");
  if (!absent_or_null(listen)) {
    const std::optional<std::string_view> address = yaml::as_string(listen);
    if (!address) {
      return fail(config_error(kDnsListenNotString));
    }
    if (!address->empty()) {
      summary.warnings.emplace_back(kDnsListenClosed);
    }
  }
  // Written even when the profile has no `listen`; the warning above is kept for a profile whose
  // non-empty address is really being dropped.
  yaml::insert(dns, "listen", yaml::string_node(""));
  return {};
}

void normalize_proxy_groups(yaml::Node& document, config::ProfileSummary& summary) {
  // The transparent comparator lets the member lookup below use a string view without building a
  // string for each one.
  std::set<std::string, std::less<>> pseudo_nodes;
  if (yaml::Node proxies = yaml::find(document, "proxies"); yaml::is_sequence(proxies)) {
    // The predicate also records each name it removes, so this pass must finish before the groups
    // are walked. Entries that are not mappings or have no readable name stay.
    yaml::remove_items(proxies, [&](const yaml::Node& node) {
      if (!yaml::is_mapping(node)) {
        return false;
      }
      const std::optional<std::string_view> name = yaml::as_string(yaml::find(node, "name"));
      if (!name || !config::is_subscription_metadata_node_name(*name)) {
        return false;
      }
      pseudo_nodes.emplace(*name);
      return true;
    });
  }

  std::size_t automatic_groups = 0;
  if (const yaml::Node groups = yaml::find(document, "proxy-groups"); yaml::is_sequence(groups)) {
    // The loop variable is a copy of the handle, not of the group, so changes made through it
    // reach the document.
    for (yaml::Node group : groups) {
      if (!yaml::is_mapping(group)) {
        continue;
      }
      // Without this the groups would still name nodes just taken out of `proxies`. It applies to
      // groups of every type, ahead of the type test, so a manual selection group is cleaned too.
      if (yaml::Node members = yaml::find(group, "proxies");
          !pseudo_nodes.empty() && yaml::is_sequence(members)) {
        yaml::remove_items(members, [&](const yaml::Node& member) {
          const std::optional<std::string_view> name = yaml::as_string(member);
          return name && pseudo_nodes.contains(*name);
        });
      }
      const std::optional<std::string_view> type = yaml::as_string(yaml::find(group, "type"));
      if (!type || (*type != kUrlTestType && *type != kFallbackType)) {
        continue;
      }
      ++automatic_groups;
      fill_health_check(group, *type == kUrlTestType);
    }
  }

  if (!pseudo_nodes.empty()) {
    summary.warnings.push_back(fmt::format(kPseudoNodesRemoved, pseudo_nodes.size()));
  }
  if (automatic_groups != 0) {
    summary.warnings.push_back(fmt::format(kHealthChecksFilled, automatic_groups));
  }
}

Result<EffectiveConfig> build_effective_config_with_policy(std::string_view profile_text,
                                                           const models::AppSettings& settings,
                                                           models::RoutingMode routing_mode,
                                                           const models::OpenAiPolicy* policy,
                                                           const Steps& steps) {
  // Both listeners are bound to the same loopback address, so one port cannot serve them both.
  // Checked before any parsing, as it depends on the settings alone.
  if (settings.mixed_port == settings.controller_port) {
    return fail(config_error(kEqualPorts));
  }
  // One parse serves the summary and the edits; merge keys are applied by then, so every check
  // below sees the keys the kernel will see.
  auto parsed = yaml::parse_reporting(profile_text);
  if (!parsed) {
    // The text is the user's own, so its lines are the ones the user's editor shows.
    const yaml::ParseFailure& failure = parsed.error();
    return fail(AppError::config(config::parse_failure(failure.description))
                    .with_details(config::parse_failure_at(failure)));
  }
  yaml::Node document = std::move(parsed).value();
  // Taken before any edit, so the summary starts from the subscription as it arrived; later stages
  // add their warnings to it.
  auto inspected = config::inspect_document(document);
  if (!inspected) {
    return fail(AppError::config(std::move(inspected).error()));
  }
  EffectiveConfig result{.yaml = {}, .summary = std::move(inspected).value()};
  if (!yaml::is_mapping(document)) {
    return fail(config_error(kRootNotMapping));
  }
  // A repeated key would let a later copy reach the kernel past the checks of the first.
  yaml::keep_first(document, kExaminedRootKeys);
  // The key's presence is enough to refuse the profile, whatever its value.
  if (yaml::contains(document, "script")) {
    return fail(config_error(kScriptRefused));
  }

  for (const std::string_view key : kInboundKeys) {
    yaml::swap_remove(document, key);
  }
  yaml::insert(document, "mixed-port", yaml::int_node(settings.mixed_port));
  yaml::insert(document, "allow-lan", yaml::bool_node(false));
  yaml::insert(document, "bind-address", yaml::string_node(kLoopbackAddress));
  yaml::insert(document, "external-controller",
               yaml::string_node(fmt::format("{}:{}", kLoopbackAddress, settings.controller_port)));
  yaml::insert(document, "secret", yaml::string_node(settings.controller_secret));
  yaml::insert(document, "mode", yaml::string_node(mode_text(routing_mode)));

  if (Status done = apply_profile_table(document); !done) {
    return fail(std::move(done).error());
  }
  yaml::insert_if_absent(document, "keep-alive-idle", yaml::int_node(kKeepAliveIdleSeconds));
  yaml::insert_if_absent(document, "keep-alive-interval",
                         yaml::int_node(kKeepAliveIntervalSeconds));
  yaml::insert_if_absent(document, "disable-keep-alive", yaml::bool_node(false));

  if (Status done = apply_tun_section(document, settings.network_mode, result.summary); !done) {
    return fail(std::move(done).error());
  }
  // Runs ahead of the caller's steps, so the policy step sees a node list already free of pseudo
  // nodes.
  normalize_proxy_groups(document, result.summary);

  if (Status done = manual_outbound::require_profile(settings); !done) {
    return fail(std::move(done).error());
  }
  // The step itself is tested last because calling an empty std::function throws. It receives the
  // original profile text besides the edited document, as the policy's preferences are resolved
  // against that text.
  if (policy != nullptr && settings.proxy_mode == manual_outbound::ProxyMode::Ai &&
      policy->enabled && steps.apply_openai_policy) {
    if (Status done = steps.apply_openai_policy(document, *policy, profile_text, routing_mode,
                                                result.summary);
        !done) {
      return fail(std::move(done).error());
    }
  }
  if (steps.merge_user_rules) {
    if (Status done = steps.merge_user_rules(document, settings.user_rule_list, result.summary);
        !done) {
      return fail(std::move(done).error());
    }
  }
  // Each of these two steps puts its rules in front of `rules`, so the later one wins the first
  // place: domain routing comes ahead of the user's rules, and those ahead of what was there
  // before. Swapping the calls would change which rule matches first.
  if (steps.merge_domain_routing) {
    if (Status done =
            steps.merge_domain_routing(document, settings.domain_routing_document, result.summary);
        !done) {
      return fail(std::move(done).error());
    }
  }

  // Serialised after the last step, because edits to the tree made later would not appear in the
  // text.
  auto text = yaml::write(document);
  if (!text) {
    return fail(AppError::config(std::move(text).error()));
  }
  result.yaml = std::move(text).value();
  return result;
}

}  // namespace quorvine::effective
