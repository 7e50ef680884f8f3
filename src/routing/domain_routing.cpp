/*
 * Turns chosen presets and typed domains into a checked policy, keeps it in a JSON document with a
 * revision, and puts its rules ahead of the kernel's own. A selection goes through expand(), and a
 * stored document through Document::read; both rely on normalize() for spelling and limits. Only
 * the applied policy reaches merge(), so a draft has no effect on the kernel configuration.
 * Document::write does not compare revisions, so a caller that changes a document has to pass
 * bump() first.
 */
#include "routing/domain_routing.hpp"

#include <arpa/inet.h>

#include <cassert>
#include <limits>
#include <set>
#include <utility>

#include "base/utf8.hpp"
#include "base/yaml_edit.hpp"
#include "routing/local_routing_files.hpp"

namespace quorvine::domain_routing {

namespace {

namespace fs = std::filesystem;
namespace yaml = base::yaml;
namespace files = local_routing::files;

constexpr std::string_view kDamaged = "域名路由设置损坏，未自动重置";
constexpr std::string_view kInvalidState = "域名路由版本或状态无效";
constexpr std::string_view kLimits = "域名最多 100 条，目标组名称须有效";
constexpr std::string_view kNotADomain =
    "请填域名或 *.子域通配符；不支持 IP、端口、账号、查询参数或路径筛选。HTTPS "
    "下按域名覆盖所有路径";
constexpr std::string_view kRepeatedDomain = "域名名单重复，请合并后保存";
constexpr std::string_view kToolCount = "AI 工具数量无效";
constexpr std::string_view kRepeatedTool = "AI 工具重复";
constexpr std::string_view kUnknownTool = "AI 工具清单已变化，请重新读取";
constexpr std::string_view kRevisionChanged = "路由设置已变化，请重新读取；草稿未覆盖";
constexpr std::string_view kRevisionExhausted = "路由修订号已达上限";
constexpr std::string_view kNotSerialised = "保存域名路由失败";
constexpr std::string_view kEnabledWithoutApplied = "启用的域名路由缺少已应用设置";
constexpr std::string_view kRulesNotList = "rules 必须是数组";
constexpr std::string_view kMissingTarget =
    "域名路由目标组在当前配置中不存在；匹配流量拒绝连接，请重新选择出口或关闭域名路由";

// The DNS limits for a whole name and for one label. The "*." prefix is not counted, so a wildcard
// entry may reach 255 bytes.
constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;
constexpr std::string_view kHttpsScheme = "https://";
constexpr std::string_view kWildcardPrefix = "*.";
constexpr std::string_view kRejectTarget = "REJECT";
// Built-in policies of the kernel, never a target of their own.
constexpr std::string_view kBuiltinGroups[] = {"DIRECT", "REJECT", "GLOBAL"};

// The presets, compiled in: each service's own domains as its maker documents them.
constexpr std::string_view kRegistry = R"([
{"id":"openai","name":"OpenAI · ChatGPT / API",
 "domains":["openai.com","*.openai.com","chatgpt.com","*.chatgpt.com","oaistatic.com",
  "*.oaistatic.com","oaiusercontent.com","*.oaiusercontent.com","prodregistryv2.org",
  "*.prodregistryv2.org","featureassets.org","*.featureassets.org"],
 "note":"OpenAI 自有服务与资源域名；不自动包含共享登录、支付、客服或语音 IP。",
 "sources":["https://help.openai.com/en/articles/9247338-network-recommendations-for-chatgpt-errors-on-web-and-apps"]},
{"id":"claude","name":"Claude · 网页 / API",
 "domains":["claude.ai","*.claude.ai","claude.com","*.claude.com","anthropic.com","*.anthropic.com"],
 "note":"Claude 与 Anthropic 服务域名；第三方登录及共享资源仍沿用原规则。",
 "sources":["https://support.anthropic.com/en/articles/10440198-network-level-access-control"]},
{"id":"gemini","name":"Gemini · 网页 / AI Studio / API",
 "domains":["gemini.google.com","aistudio.google.com","generativelanguage.googleapis.com"],
 "note":"仅 Gemini 主入口及 API；不接管整个 Google 域名，Google 登录和共享资源可按需自定义。",
 "sources":["https://support.google.com/gemini/answer/13594961","https://ai.google.dev/gemini-api/docs"]}
])";

bool is_ascii_control_or_c1(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool has_control(std::string_view text) {
  // `next` moves `pos` past a whole code point. Testing bytes instead would refuse ordinary text:
  // U+4E00 is E4 B8 80, and its last byte lies in the C1 range.
  for (std::size_t pos = 0; pos < text.size();) {
    if (is_ascii_control_or_c1(base::utf8::next(text, pos))) {
      return true;
    }
  }
  return false;
}

bool is_ip_address(const std::string& host) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms; only the return value is
  // used.
  unsigned char address[16];
  return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

bool valid_label(std::string_view label) {
  // The empty test comes first because front() and back() need at least one character.
  if (label.empty() || label.size() > kMaxLabelBytes || label.front() == '-' ||
      label.back() == '-') {
    return false;
  }
  // Only ASCII letters, digits and hyphens pass, so an internationalised name has to be given in
  // its "xn--" form.
  for (const char c : label) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '-') {
      return false;
    }
  }
  return true;
}

bool valid_host(const std::string& host) {
  if (host.size() > kMaxHostBytes || host.find('.') == std::string::npos || is_ip_address(host)) {
    return false;
  }
  // For "a.example.com" the labels start at 0, 2 and 10. A trailing dot leaves an empty last
  // label, which valid_label() refuses.
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label =
        std::string_view(host).substr(start, dot == std::string::npos ? dot : dot - start);
    if (!valid_label(label)) {
      return false;
    }
    if (dot == std::string::npos) {
      return true;
    }
    start = dot + 1;
  }
}

// One entry in its stored form, or none when it is not a domain or "*." wildcard.
std::optional<std::string> normalize_domain(std::string_view given) {
  std::string text(base::utf8::trim(given));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (text.starts_with(kHttpsScheme)) {
    text.erase(0, kHttpsScheme.size());
  }
  if (text.ends_with("/*")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('/')) {
    text.pop_back();
  }
  // The prefix is removed for the check alone; the returned text keeps it. A second wildcard, as
  // in "*.*.example.com", fails as a label.
  const std::string host =
      text.starts_with(kWildcardPrefix) ? text.substr(kWildcardPrefix.size()) : text;
  if (!valid_host(host)) {
    return std::nullopt;
  }
  return text;
}

// A missing or unusable target routes to REJECT: a name holding "," would be split by the
// kernel into a different rule.
bool usable_target(const std::string& target, const std::vector<std::string>& eligible) {
  if (target.find(',') != std::string::npos) {
    return false;
  }
  for (const std::string& name : eligible) {
    if (name == target) {
      return true;
    }
  }
  return false;
}

files::Location document_location(const fs::path& app_data) {
  return {app_data, fs::path(kFolder) / kFileName};
}

}  // namespace

Policy Policy::make_default() {
  Selection selection;
  // This id must stay in kRegistry, or expand() fails and the assertion stops a debug build.
  selection.tools = {"openai"};
  auto policy = expand(selection);
  assert(policy);
  return std::move(policy).value();
}

std::vector<Preset> registry() {
  auto presets = record::parse<std::vector<Preset>>(kRegistry);
  assert(presets);
  return std::move(presets).value();
}

Result<Policy> normalize(Policy policy) {
  // Sizes and control characters are checked before trimming, so a target ending in a line feed is
  // refused, not repaired. An empty target passes.
  if (policy.domains.size() > kMaxDomains || policy.target.size() > kMaxTargetBytes ||
      has_control(policy.target)) {
    return fail(AppError::invalid_input(std::string(kLimits)));
  }
  std::set<std::string> seen;
  for (std::string& entry : policy.domains) {
    auto normalized = normalize_domain(entry);
    if (!normalized) {
      return fail(AppError::invalid_input(std::string(kNotADomain)));
    }
    if (!seen.insert(*normalized).second) {
      return fail(AppError::invalid_input(std::string(kRepeatedDomain)));
    }
    entry = std::move(*normalized);
  }
  policy.target = std::string(base::utf8::trim(policy.target));
  return policy;
}

Result<Policy> expand(const Selection& selection) {
  const std::vector<Preset> presets = registry();
  // Ids may not repeat, so a list longer than the registry cannot be valid.
  if (selection.tools.size() > presets.size()) {
    return fail(AppError::invalid_input(std::string(kToolCount)));
  }
  std::vector<std::string> collected;
  std::set<std::string> chosen;
  for (const std::string& id : selection.tools) {
    if (!chosen.insert(id).second) {
      return fail(AppError::invalid_input(std::string(kRepeatedTool)));
    }
    const Preset* preset = nullptr;
    for (const Preset& candidate : presets) {
      if (candidate.id == id) {
        preset = &candidate;
      }
    }
    if (preset == nullptr) {
      return fail(AppError::invalid_input(std::string(kUnknownTool)));
    }
    collected.insert(collected.end(), preset->domains.begin(), preset->domains.end());
  }
  // The typed domains are normalised on their own first: a repeat among them is an error, while
  // one that matches a preset domain is merely dropped below.
  auto custom = normalize(Policy{selection.custom_domains, selection.target, {}, {}});
  if (!custom) {
    return fail(std::move(custom).error());
  }
  collected.insert(collected.end(), custom->domains.begin(), custom->domains.end());
  std::vector<std::string> domains;
  std::set<std::string> seen;
  // The first occurrence wins, which keeps the order. The "openai" preset plus "chatgpt.com" and
  // "example.com" collects 14 entries and keeps 13.
  for (std::string& domain : collected) {
    if (seen.insert(domain).second) {
      domains.push_back(std::move(domain));
    }
  }
  // The second pass applies the limit of 100 to presets and custom domains together.
  // `custom_domains` keeps entries that a preset also covers, so the user's list survives as a
  // whole.
  return normalize(Policy{std::move(domains), std::move(custom->target), selection.tools,
                          std::move(custom->domains)});
}

Result<Document> Document::read(const fs::path& app_data) {
  auto text = files::read_optional(document_location(app_data));
  if (!text) {
    return fail(std::move(text).error());
  }
  // Only a missing file gives the default document; a failed read was returned as an error above.
  if (!text->has_value()) {
    return Document{};
  }
  auto parsed = record::parse<Document>(**text);
  if (!parsed) {
    return fail(AppError::config(std::string(kDamaged)));
  }
  Document document = std::move(parsed).value();
  if (document.schema_version != kSchemaVersion || (document.enabled && !document.applied)) {
    return fail(AppError::config(std::string(kInvalidState)));
  }
  // A draft that fails normalisation fails the whole read, even if the applied policy is good.
  auto draft = normalize(std::move(document.draft));
  if (!draft) {
    return fail(std::move(draft).error());
  }
  document.draft = std::move(draft).value();
  // Drafts written before presets existed hold only their domains: those were all the user's.
  if (document.draft.tools.empty() && document.draft.custom_domains.empty()) {
    document.draft.custom_domains = document.draft.domains;
  }
  // The applied policy needs no migration, since merge() uses only its domains and target.
  if (document.applied) {
    auto applied = normalize(std::move(*document.applied));
    if (!applied) {
      return fail(std::move(applied).error());
    }
    document.applied = std::move(applied).value();
  }
  return document;
}

Status Document::write(const fs::path& app_data, const Document& document) {
  std::string text = record::write_pretty(document);
  // Checked before the file is touched, so a failed serialisation does not replace the stored
  // document.
  if (text.empty()) {
    return fail(AppError::io(std::string(kNotSerialised)));
  }
  return files::write_document(document_location(app_data), text);
}

// Changes the document in memory only, and leaves it as it was on a conflict.
Status Document::bump(Document& document, std::uint64_t expected) {
  if (expected != document.revision) {
    return fail(AppError::conflict(std::string(kRevisionChanged)));
  }
  // Wrapping to 0 would let a long outdated revision match again.
  if (document.revision == std::numeric_limits<std::uint64_t>::max()) {
    return fail(AppError::conflict(std::string(kRevisionExhausted)));
  }
  ++document.revision;
  return {};
}

std::vector<std::string> targets(const yaml::Node& configuration) {
  std::vector<std::string> names;
  const yaml::Node groups = yaml::find(configuration, "proxy-groups");
  // With no group list the result is empty, and merge() then falls back to REJECT.
  if (!groups.IsSequence()) {
    return names;
  }
  for (const yaml::Node& group : groups) {
    const auto name = yaml::as_string(yaml::find(group, "name"));
    if (!name) {
      continue;
    }
    bool builtin = false;
    for (const std::string_view reserved : kBuiltinGroups) {
      builtin = builtin || *name == reserved;
    }
    if (!builtin) {
      names.emplace_back(*name);
    }
  }
  return names;
}

Status merge(yaml::Node& configuration, const Document& document, config::ProfileSummary& summary) {
  if (!document.enabled) {
    return {};
  }
  if (!document.applied) {
    return fail(AppError::config(std::string(kEnabledWithoutApplied)));
  }
  const Policy& applied = *document.applied;
  // Starting from REJECT means a lost target blocks the listed domains; without these rules they
  // would fall through to the rules further down.
  std::string target(kRejectTarget);
  if (usable_target(applied.target, targets(configuration))) {
    target = applied.target;
  } else {
    summary.warnings.emplace_back(kMissingTarget);
  }
  std::optional<yaml::Node> rules = yaml::list_entry(configuration, "rules");
  if (!rules) {
    return fail(AppError::config(std::string(kRulesNotList)));
  }
  std::vector<yaml::Node> domain_rules;
  domain_rules.reserve(applied.domains.size());
  // With target "Proxy", "*.example.com" gives "DOMAIN-WILDCARD,*.example.com,Proxy" and
  // "example.com" gives "DOMAIN,example.com,Proxy".
  for (const std::string& domain : applied.domains) {
    const std::string_view type =
        domain.starts_with(kWildcardPrefix) ? "DOMAIN-WILDCARD" : "DOMAIN";
    domain_rules.push_back(yaml::string_node(std::string(type) + "," + domain + "," + target));
  }
  // The kernel takes the first rule that matches, so these must precede the existing ones. The
  // count is taken afterwards to include them.
  yaml::prepend(*rules, domain_rules);
  summary.rule_count = rules->size();
  return {};
}

Status merge_settings_document(yaml::Node& configuration, std::string_view document_json,
                               config::ProfileSummary& summary) {
  // Expects the JSON that read_for_settings() produces, already normalised; normalize() is not run
  // again here.
  auto parsed = record::parse<std::optional<Document>>(document_json);
  if (!parsed) {
    return fail(AppError::config(std::string(kDamaged)));
  }
  if (!*parsed) {
    return {};
  }
  return merge(configuration, **parsed, summary);
}

// A missing file yields the default, disabled document here, not "null".
Result<std::string> read_for_settings(const fs::path& app_data) {
  auto document = Document::read(app_data);
  if (!document) {
    return fail(std::move(document).error());
  }
  return record::write_compact(*document);
}

}  // namespace quorvine::domain_routing
