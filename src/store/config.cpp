/*
 * Turns a Mihomo YAML profile into a ProfileSummary: counts, distinct type names and warnings.
 * Text enters at inspect_mihomo_yaml, is parsed in inspect_profile and is counted in
 * inspect_document, which callers holding a parsed document can use directly. Only unreadable YAML
 * or a root that is no mapping fails; other findings are appended to the warnings and the walk
 * goes on. Keys are looked up through find_entry, so the helpers agree on what a present key is.
 */
#include "store/config.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <span>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "base/yaml.hpp"
#include "store/app_log.hpp"

namespace quorvine::config {
namespace {

constexpr std::string_view kParseFailed = "Mihomo YAML 解析失败: ";
constexpr std::string_view kRootNotMapping = "Mihomo 配置根节点必须是 YAML 对象";
constexpr std::string_view kNoNodes = "配置中没有 proxies 或 proxy-providers";
constexpr std::string_view kUnsupportedGroups = "存在尚未纳入第一版 UI 的代理组类型: ";
constexpr std::string_view kScriptFound = "检测到 script，第一版仅保留原始配置，不执行脚本";
constexpr std::string_view kControllerFound =
    "订阅包含 external-controller，应用会覆盖为本机回环地址并使用独立 secret";

// The group types the page knows how to show.
constexpr std::array<std::string_view, 3> kSupportedGroupTypes = {"select", "url-test", "fallback"};

// Searched for in a name whose ASCII letters were already lowered, so Latin markers must be
// written in lower case here or they can't match. Punctuation is not folded, hence the entries
// with both the ASCII and the full-width colon.
constexpr std::array<std::string_view, 15> kMetadataMarkers = {
    "剩余流量",          "距离下次重置",  "下次重置",    "套餐到期",   "订阅到期",
    "建议：感到卡顿",    "建议:感到卡顿", "到期时间",    "官网:",      "官网：",
    "traffic remaining", "reset in",      "expire date", "expiration", "subscription info"};

// The value of the first entry named `key`, or an undefined node.
base::yaml::Node find_entry(const base::yaml::Node& mapping, std::string_view key) {
  for (const base::yaml::Entry& entry : mapping.entries()) {
    // Text alone is not enough: a key spelled the same but not a string is passed over.
    if (entry.first.Scalar() == key && base::yaml::is_string(entry.first)) {
      return entry.second;
    }
  }
  // Undefined differs from an entry whose value is null, and has_field relies on that difference.
  return {};
}

// The set has already dropped duplicates and iterates in ascending byte order, which is the order
// ProfileSummary promises for its lists.
std::vector<std::string> sorted(const std::set<std::string>& values) {
  return {values.begin(), values.end()};
}

std::string join(const std::set<std::string>& values, std::string_view separator) {
  std::string out;
  // A flag rather than a test for empty output, because an empty string can be the first value:
  // {"", "relay"} gives ", relay".
  bool first = true;
  for (const std::string& value : values) {
    if (!first) {
      out += separator;
    }
    first = false;
    out += value;
  }
  return out;
}

// For example, ("节点", 2, "缺少 type") gives "节点 2 缺少 type".
std::string numbered(std::string_view what, std::size_t number, std::string_view problem) {
  return std::string(what) + " " + std::to_string(number) + " " + std::string(problem);
}

}  // namespace

std::optional<std::string> string_field(const base::yaml::Node& value, std::string_view key) {
  const base::yaml::Node entry = find_entry(value, key);
  // A missing entry and one of another type end alike, so `type: 5` on a node is later warned
  // about as a missing type.
  if (!base::yaml::is_string(entry)) {
    return std::nullopt;
  }
  return std::string(entry.Scalar());
}

base::yaml::Node mapping_field(const base::yaml::Node& value, std::string_view key) {
  base::yaml::Node entry = find_entry(value, key);
  if (!entry.IsMap()) {
    return base::yaml::Node::map();
  }
  return entry;
}

std::vector<base::yaml::Node> sequence_field(const base::yaml::Node& value, std::string_view key) {
  const base::yaml::Node entry = find_entry(value, key);
  const std::span<const base::yaml::Node> items = entry.items();
  // Copies the nodes out of the span, so the result does not depend on the storage the span looks
  // at.
  return {items.begin(), items.end()};
}

bool has_field(const base::yaml::Node& value, std::string_view key) {
  return find_entry(value, key).IsDefined();
}

std::string parse_failure(std::string_view reader_error) {
  return std::string(kParseFailed) + std::string(reader_error);
}

std::string parse_failure_at(const base::yaml::ParseFailure& failure, std::size_t skipped_lines) {
  if (failure.line == 0) {
    return parse_failure(failure.reason_told(skipped_lines));
  }
  return fmt::format("YAML 第 {} 行解析失败：{}", failure.line + skipped_lines,
                     failure.reason_told(skipped_lines));
}

std::string inspect_failure(const base::yaml::ParseFailure& failure) {
  if (failure.line == 0) {
    return parse_failure(failure.reason_told());
  }
  return parse_failure(fmt::format("第 {} 行：{}", failure.line, failure.reason_told()));
}

base::Result<ProfileSummary, std::string> inspect_profile(std::string_view text) {
  auto parsed = base::yaml::parse_reporting(text);
  if (!parsed) {
    return base::fail(inspect_failure(parsed.error()));
  }
  // `parsed` stays alive for the whole call, and the summary holds strings of its own, so nothing
  // refers to the document after the return.
  return inspect_document(*parsed);
}

base::Result<ProfileSummary, std::string> inspect_document(const base::yaml::Node& root) {
  if (!root.IsMap()) {
    return base::fail(std::string(kRootNotMapping));
  }

  // Spans into the document, which outlives them.
  const std::span<const base::yaml::Node> proxies = find_entry(root, "proxies").items();
  const std::span<const base::yaml::Node> groups = find_entry(root, "proxy-groups").items();
  const std::span<const base::yaml::Node> rules = find_entry(root, "rules").items();
  // Going through mapping_field makes size() zero for a missing or wrongly typed section:
  // `proxy-providers` written as a list counts as no providers.
  const base::yaml::Node proxy_providers = mapping_field(root, "proxy-providers");
  const base::yaml::Node rule_providers = mapping_field(root, "rule-providers");

  ProfileSummary summary;
  std::set<std::string> protocols;
  std::set<std::string> group_types;
  std::set<std::string> unsupported;

  for (std::size_t i = 0; i < proxies.size(); ++i) {
    const base::yaml::Node& node = proxies[i];
    const std::size_t number = i + 1;
    if (!node.IsMap()) {
      // One warning stands for the whole entry, as its fields can't be checked. It still counts in
      // node_count, which is the length of the list.
      summary.warnings.push_back(numbered("节点", number, "不是对象"));
      continue;
    }
    if (auto type = string_field(node, "type")) {
      protocols.insert(std::move(*type));
    } else {
      summary.warnings.push_back(numbered("节点", number, "缺少 type"));
    }
    // Presence is enough here: `server:` with a null value raises no warning. A node lacking
    // several keys gets one warning for each, in this order.
    for (const std::string_view key : {"name", "server", "port"}) {
      if (!has_field(node, key)) {
        summary.warnings.push_back(numbered("节点", number, "缺少 " + std::string(key)));
      }
    }
  }

  for (std::size_t i = 0; i < groups.size(); ++i) {
    const base::yaml::Node& group = groups[i];
    const std::size_t number = i + 1;
    if (!group.IsMap()) {
      summary.warnings.push_back(numbered("代理组", number, "不是对象"));
      continue;
    }
    if (auto type = string_field(group, "type")) {
      if (std::find(kSupportedGroupTypes.begin(), kSupportedGroupTypes.end(), *type) ==
          kSupportedGroupTypes.end()) {
        // Must copy, and must come before the next insert, which moves the string away. The
        // comparison above is exact, so "Select" counts as unsupported.
        unsupported.insert(*type);
      }
      group_types.insert(std::move(*type));
    } else {
      summary.warnings.push_back(numbered("代理组", number, "缺少 type"));
    }
  }

  // Either source of nodes is enough. A proxies list with only malformed entries is not empty, so
  // it does not raise this warning.
  if (proxies.empty() && proxy_providers.size() == 0) {
    summary.warnings.emplace_back(kNoNodes);
  }
  if (!unsupported.empty()) {
    summary.warnings.push_back(std::string(kUnsupportedGroups) + join(unsupported, ", "));
  }
  if (has_field(root, "script")) {
    summary.warnings.emplace_back(kScriptFound);
  }
  if (has_field(root, "external-controller")) {
    summary.warnings.emplace_back(kControllerFound);
  }

  summary.node_count = proxies.size();
  summary.proxy_group_count = groups.size();
  summary.proxy_provider_count = proxy_providers.size();
  summary.rule_count = rules.size();
  summary.rule_provider_count = rule_providers.size();
  // Tells that the key is there, not that the feature is on: `dns:` with null or with `enable:
  // false` also gives true.
  summary.dns_configured = has_field(root, "dns");
  summary.tun_configured = has_field(root, "tun");
  summary.node_protocols = sorted(protocols);
  summary.proxy_group_types = sorted(group_types);
  summary.unsupported_group_types = sorted(unsupported);
  return summary;
}

bool is_subscription_metadata_node_name(std::string_view name) {
  std::string folded(base::utf8::trim(name));
  // Works on bytes: those of multi-byte UTF-8 characters lie outside A to Z, so Chinese text
  // passes unchanged while "Expire Date" becomes "expire date".
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  for (const std::string_view marker : kMetadataMarkers) {
    // A marker may stand anywhere in the name, not just at its start.
    if (folded.find(marker) != std::string::npos) {
      return true;
    }
  }
  return false;
}

base::Result<ProfileSummary, AppErrorDto> inspect_mihomo_yaml(const InspectMihomoYamlArgs& args) {
  auto summary = inspect_profile(args.source);
  if (!summary) {
    // Told to the editor's user as it is: what is wrong with the text and where, not what to do
    // with the running proxy.
    std::string told = std::move(summary).error();
    // The description replaces the general advice of the Config kind, and the details replace
    // display(), so both show the reason without the "配置处理失败: " prefix.
    return base::fail(dto(AppError::config(told).with_description(told).with_details(told)));
  }
  return std::move(summary).value();
}

}  // namespace quorvine::config
