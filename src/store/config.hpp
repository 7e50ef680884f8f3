#pragma once
// Looking at a kernel profile (Mihomo YAML) without changing or running it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/yaml.hpp"
#include "store/error.hpp"
#include "store/record.hpp"

namespace quorvine::config {

inline constexpr std::string_view kProfileFormat = "clash-meta/mihomo-yaml";

// What a profile holds, for the page and for the records that carry it.
struct ProfileSummary {
  std::string format = std::string(kProfileFormat);
  std::uint64_t node_count = 0;
  std::uint64_t proxy_group_count = 0;
  std::uint64_t proxy_provider_count = 0;
  std::uint64_t rule_count = 0;
  std::uint64_t rule_provider_count = 0;
  bool dns_configured = false;
  bool tun_configured = false;
  std::vector<std::string> node_protocols;           // distinct, ascending byte order
  std::vector<std::string> proxy_group_types;        // distinct, ascending byte order
  std::vector<std::string> unsupported_group_types;  // distinct, ascending byte order
  std::vector<std::string> warnings;                 // in the order they were found

  friend bool operator==(const ProfileSummary&, const ProfileSummary&) = default;
};

inline auto record_table(record::Tag<ProfileSummary>) {
  using S = ProfileSummary;
  return record::table<S>("ProfileSummary", record::required("format", &S::format),
                          record::required("nodeCount", &S::node_count),
                          record::required("proxyGroupCount", &S::proxy_group_count),
                          record::required("proxyProviderCount", &S::proxy_provider_count),
                          record::required("ruleCount", &S::rule_count),
                          record::required("ruleProviderCount", &S::rule_provider_count),
                          record::required("dnsConfigured", &S::dns_configured),
                          record::required("tunConfigured", &S::tun_configured),
                          record::required("nodeProtocols", &S::node_protocols),
                          record::required("proxyGroupTypes", &S::proxy_group_types),
                          record::required("unsupportedGroupTypes", &S::unsupported_group_types),
                          record::required("warnings", &S::warnings));
}

// Parses `text` (one YAML document, guarded against hostile nesting and aliases) and summarises
// it. Fails only with `inspect_failure` of the reader's refusal or with
// "Mihomo 配置根节点必须是 YAML 对象"; everything else wrong with the profile becomes a warning.
base::Result<ProfileSummary, std::string> inspect_profile(std::string_view text);
// The same for a document already parsed with `base::yaml::parse` (merge keys applied), so that a
// caller that goes on to edit the document reads the text once.
base::Result<ProfileSummary, std::string> inspect_document(const base::yaml::Node& root);
// The failure of `inspect_profile` for a text that does not parse.
std::string parse_failure(std::string_view reader_error);
// Where and why a text stops reading as YAML, as its writer is told: "YAML 第 N
// 行解析失败：reason", the line counted in the text the writer has, `skipped_lines` read past
// before the parsed part included; `parse_failure` of the reason when the reader gave no place.
std::string parse_failure_at(const base::yaml::ParseFailure& failure,
                             std::size_t skipped_lines = 0);
// Why `inspect_profile` refuses a text that does not parse: "Mihomo YAML 解析失败: 第 N
// 行：reason", the one place the reader names, counted as `parse_failure_at` counts it.
std::string inspect_failure(const base::yaml::ParseFailure& failure);

// Field helpers. Tags are looked through; duplicate keys resolve to the first entry.

// The text of value[key] when `value` is a mapping and that entry is a string.
std::optional<std::string> string_field(const base::yaml::Node& value, std::string_view key);
// The mapping at value[key]; an empty mapping (a fresh one, so that no caller can alter a shared
// value) when the entry is missing or not a mapping.
base::yaml::Node mapping_field(const base::yaml::Node& value, std::string_view key);
// The items of the sequence at value[key], in document order; empty when missing or no sequence.
std::vector<base::yaml::Node> sequence_field(const base::yaml::Node& value, std::string_view key);
// True when `value` is a mapping with an entry `key`, whatever its value (null included).
bool has_field(const base::yaml::Node& value, std::string_view key);

// True for a node name that is a line of subscription information disguised as a node
// ("剩余流量：…", "Expire Date …").
bool is_subscription_metadata_node_name(std::string_view name);

// ---- page command ----

struct InspectMihomoYamlArgs {
  std::string source;
};

inline auto record_table(record::Tag<InspectMihomoYamlArgs>) {
  return record::table<InspectMihomoYamlArgs>(
      "InspectMihomoYamlArgs", record::required("source", &InspectMihomoYamlArgs::source));
}

// `inspect_mihomo_yaml`: a failure is a Config error converted through `dto` (one log line).
base::Result<ProfileSummary, AppErrorDto> inspect_mihomo_yaml(const InspectMihomoYamlArgs& args);

}  // namespace quorvine::config
