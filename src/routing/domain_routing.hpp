#pragma once
// Domain routing: the stored document (local-routing/domains.json) with its draft and applied
// policies, the built-in service presets, the normalisation of domains and targets, and the rules
// it puts in front of the kernel configuration.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/yaml.hpp"
#include "store/config.hpp"
#include "store/error.hpp"
#include "store/record.hpp"

namespace quorvine::domain_routing {

inline constexpr std::size_t kMaxDomains = 100;
inline constexpr std::size_t kMaxTargetBytes = 2048;
inline constexpr std::uint32_t kSchemaVersion = 1;
// Where the document lives under the application-data folder.
inline constexpr std::string_view kFolder = "local-routing";
inline constexpr std::string_view kFileName = "domains.json";

// One domain-routing policy: the domains sent to one proxy group.
struct Policy {
  std::vector<std::string> domains;  // preset domains, then custom ones; normalised, no repeats
  std::string target;                // proxy group name; may be empty
  std::vector<std::string> tools;    // preset ids in the user's order
  std::vector<std::string> custom_domains;

  // The `openai` preset with an empty target.
  static Policy make_default();
};

inline auto record_table(record::Tag<Policy>) {
  return record::strict_table<Policy>(
      "Policy", record::required("domains", &Policy::domains),
      record::required("target", &Policy::target),
      // Explicitly empty when absent: a policy may be read over the default draft's values.
      record::optional("tools", &Policy::tools, std::vector<std::string>{}),
      record::optional("customDomains", &Policy::custom_domains, std::vector<std::string>{}));
}

// The stored document: the editor's draft, the policy last applied and whether it is in force.
struct Document {
  std::uint32_t schema_version = kSchemaVersion;
  std::uint64_t revision = 0;  // raised by one on every save and apply
  bool enabled = false;
  Policy draft = Policy::make_default();
  std::optional<Policy> applied;  // present whenever enabled

  // The document under `app_data`, checked, normalised and migrated; the default document when
  // there is no file. Nothing is written.
  static Result<Document> read(const std::filesystem::path& app_data);
  // Writes the whole document, creating its private folder.
  static Status write(const std::filesystem::path& app_data, const Document& document);
  // The optimistic revision step: refuses unless `expected` is the current revision.
  static Status bump(Document& document, std::uint64_t expected);
};

inline auto record_table(record::Tag<Document>) {
  return record::strict_table<Document>(
      "Document", record::required("schemaVersion", &Document::schema_version),
      record::required("revision", &Document::revision),
      record::required("enabled", &Document::enabled), record::required("draft", &Document::draft),
      record::optional("applied", &Document::applied, std::optional<Policy>{}));
}

// One built-in service preset.
struct Preset {
  std::string id;
  std::string name;
  std::vector<std::string> domains;  // already normalised
  std::string note;
  std::vector<std::string> sources;  // the maker's documentation the list follows
};

inline auto record_table(record::Tag<Preset>) {
  return record::strict_table<Preset>(
      "Preset", record::required("id", &Preset::id), record::required("name", &Preset::name),
      record::required("domains", &Preset::domains), record::required("note", &Preset::note),
      record::required("sources", &Preset::sources));
}

// What the page saves: presets chosen and domains as typed.
struct Selection {
  std::string target;
  std::vector<std::string> tools;
  std::vector<std::string> custom_domains;
};

inline auto record_table(record::Tag<Selection>) {
  return record::strict_table<Selection>(
      "Selection", record::required("target", &Selection::target),
      record::required("tools", &Selection::tools),
      record::required("customDomains", &Selection::custom_domains));
}

// The built-in presets, in their fixed order.
std::vector<Preset> registry();

// Checks and normalises `domains` and `target`; `tools` and `customDomains` pass unchanged.
Result<Policy> normalize(Policy policy);

// The policy of a selection: preset domains in the order of `tools`, then the custom domains.
Result<Policy> expand(const Selection& selection);

// The proxy-group names of a kernel configuration that may receive the traffic.
std::vector<std::string> targets(const base::yaml::Node& configuration);

// Puts one rule per applied domain in front of `rules` when routing is enabled; a target the
// configuration does not have gives REJECT rules and a warning.
Status merge(base::yaml::Node& configuration, const Document& document,
             config::ProfileSummary& summary);

// The builder's step: `document_json` is the document as the settings carry it (compact JSON,
// "null" when there is none).
Status merge_settings_document(base::yaml::Node& configuration, std::string_view document_json,
                               config::ProfileSummary& summary);

// The document under `app_data` as compact JSON, for the settings record.
Result<std::string> read_for_settings(const std::filesystem::path& app_data);

}  // namespace quorvine::domain_routing
