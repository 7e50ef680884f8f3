#pragma once
// The retired relay's settings document (local-routing/settings.json): its settings, the URL
// allow-list, the revision step and the check of the outbound proxy address.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.hpp"
#include "store/record.hpp"

namespace quorvine::local_routing {

inline constexpr std::string_view kFolder = "local-routing";
inline constexpr std::string_view kSettingsFileName = "settings.json";
inline constexpr std::uint32_t kSettingsSchemaVersion = 2;
inline constexpr std::uint16_t kDefaultListenPort = 15731;
// The lowest port the relay may listen on: below it lie the privileged ports.
inline constexpr std::uint16_t kLowestListenPort = 1024;

// The relay's request mode; kept and shown, nothing acts on it.
enum class RouteMode { Native, Compatible };
// Which OpenAI service the relay fronted.
enum class Upstream { Chatgpt, OpenaiApi };

inline auto record_enum(record::Tag<RouteMode>) {
  return record::enumeration<RouteMode>(
      "RouteMode", {{RouteMode::Native, "native"}, {RouteMode::Compatible, "compatible"}});
}

inline auto record_enum(record::Tag<Upstream>) {
  return record::enumeration<Upstream>(
      "Upstream", {{Upstream::Chatgpt, "chatgpt"}, {Upstream::OpenaiApi, "openai_api"}});
}

namespace allowlist {

inline constexpr std::size_t kMaxRules = 100;
inline constexpr std::size_t kMaxUrlBytes = 2048;

// One allowed HTTPS URL.
struct Rule {
  std::string url;
  bool enabled = true;

  friend bool operator==(const Rule&, const Rule&) = default;
};

inline auto record_table(record::Tag<Rule>) {
  return record::strict_table<Rule>("Rule", record::required("url", &Rule::url),
                                    record::required("enabled", &Rule::enabled));
}

// The two rules a new document starts with: the ChatGPT web service's Codex path, then the
// OpenAI API.
std::vector<Rule> default_rules();

// The rules with trimmed, parsed and normalised URLs, in the given order; the first bad rule's
// error otherwise.
Result<std::vector<Rule>> normalize(std::vector<Rule> rules);

// The one error of every malformed allow-list entry.
AppError invalid();

}  // namespace allowlist

struct RouteSettings {
  std::uint16_t listen_port = kDefaultListenPort;
  RouteMode mode = RouteMode::Compatible;
  Upstream upstream = Upstream::Chatgpt;
  std::string outbound_proxy;  // empty: the kernel's mixed port
  std::vector<allowlist::Rule> allowed_urls = allowlist::default_rules();

  friend bool operator==(const RouteSettings&, const RouteSettings&) = default;
};

inline auto record_table(record::Tag<RouteSettings>) {
  using S = RouteSettings;
  return record::strict_table<S>(
      "RouteSettings", record::required("listenPort", &S::listen_port),
      record::required("mode", &S::mode), record::required("upstream", &S::upstream),
      record::required("outboundProxy", &S::outbound_proxy),
      record::optional("allowedUrls", &S::allowed_urls, allowlist::default_rules()));
}

// The stored document. Its access token is never shown to the page.
struct RouteDocument {
  std::uint32_t schema_version = kSettingsSchemaVersion;
  std::uint64_t revision = 0;
  bool enabled = false;
  RouteSettings settings;
  std::string access_token;

  // The document under `app_data`, checked and normalised, always at schema version 2; the
  // default document when there is no file. Nothing is written.
  static Result<RouteDocument> read(const std::filesystem::path& app_data);
  // Stores the whole document, creating its private folder; it is not checked here.
  static Status write(const RouteDocument& document, const std::filesystem::path& app_data);
  // A new document with a fresh access token.
  static RouteDocument make_default();
  // Raises the revision by one; refuses at the largest value, leaving it unchanged.
  static Status bump(RouteDocument& document);
  // Checks the listen port and the outbound proxy against the kernel's mixed port; the proxy text
  // as it was taken (the outbound proxy, or the mixed port's address when that is empty).
  static Result<std::string> proxy_url(const RouteDocument& document, std::uint16_t mixed_port);
};

inline auto record_table(record::Tag<RouteDocument>) {
  using D = RouteDocument;
  return record::strict_table<D>(
      "RouteDocument", record::required("schemaVersion", &D::schema_version),
      record::required("revision", &D::revision), record::required("enabled", &D::enabled),
      record::required("settings", &D::settings),
      record::required("accessToken", &D::access_token));
}

}  // namespace quorvine::local_routing
