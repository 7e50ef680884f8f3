/*
 * Loads, checks and saves the route settings document, and derives the outbound proxy address from
 * it. Loading gives a fresh default when the file is absent, but reports an error for a file that
 * exists and fails a check, and it writes nothing in either case. Allowlist URLs are brought to
 * one spelling on load, so that repeated entries can be found by comparing text. bump changes only
 * the document in memory; the caller has to pass it to write for the new revision to be kept.
 */
#include "routing/local_routing_settings.hpp"

#include <limits>
#include <set>
#include <utility>

#include "base/random.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "routing/local_routing_files.hpp"

namespace quorvine::local_routing {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDamaged = "路由设置损坏，未自动重置";
constexpr std::string_view kVersionOrToken = "路由设置版本或访问令牌无效";
constexpr std::string_view kNotSerialised = "无法保存路由设置";
constexpr std::string_view kRevisionExhausted = "路由设置版本已达上限";
constexpr std::string_view kListenPort = "路由端口应为 1024–65535，且不能与代理端口相同";
constexpr std::string_view kProxyNotUrl = "出站代理地址无效";
constexpr std::string_view kProxyRefused =
    "仅支持带明确端口的本机 HTTP(S)/SOCKS5 代理；不能含账号、路径或指向路由自身";
constexpr std::string_view kAllowlistInvalid =
    "路由名单最多 100 条 HTTPS URL；请使用域名和普通路径，不含账号、查询参数、片段、编码路径或"
    "相对路径";
constexpr std::string_view kAllowlistRepeated = "路由名单存在重复 URL，请合并后保存";

constexpr std::string_view kChatgptCodexUrl = "https://chatgpt.com/backend-api/codex";
constexpr std::string_view kOpenaiApiUrl = "https://api.openai.com/v1";
constexpr std::size_t kAccessTokenLength = 32;

files::Location settings_location(const fs::path& app_data) {
  return {app_data, fs::path(kFolder) / kSettingsFileName};
}

bool is_access_token(std::string_view token) {
  if (token.size() != kAccessTokenLength) {
    return false;
  }
  for (const char c : token) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) {
      return false;
    }
  }
  return true;
}

// Asks for 16, half the token length, because one byte is written as two hex digits; read refuses
// a token that is not 32 digits long.
std::string new_access_token() {
  return base::random_hex(kAccessTokenLength / 2);
}

bool has_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (base::utf8::is_white_space(base::utf8::next(text, pos))) {
      return true;
    }
  }
  return false;
}

// Compares whole pieces between slashes: "a/../b" is refused, while "a..b" passes.
bool has_dot_segment(std::string_view text) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    const std::string_view piece = text.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece == "." || piece == "..") {
      return true;
    }
    if (slash == std::string_view::npos) {
      return false;
    }
    start = slash + 1;
  }
}

std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') {
    text.pop_back();
  }
  return text;
}

Result<std::string> normalize_url(std::string_view raw) {
  // These checks look at the text as entered because parsing a URL can resolve dot segments and
  // rewrite characters, after which they could no longer be seen. Refusing "%" also keeps out
  // encoded forms such as "%2e%2e".
  const std::string_view text = base::utf8::trim(raw);
  if (text.size() > allowlist::kMaxUrlBytes ||
      text.find_first_of("#%?\\") != std::string_view::npos || has_white_space(text) ||
      has_dot_segment(text)) {
    return fail(allowlist::invalid());
  }
  auto parsed = base::url::parse(text);
  if (!parsed) {
    return fail(allowlist::invalid());
  }
  base::url::Url url = std::move(parsed).value();
  if (url.scheme != "https" || url.host_kind != base::url::HostKind::Domain ||
      !url.username.empty() || !url.password.empty() || url.query || url.fragment) {
    return fail(allowlist::invalid());
  }
  url.path = strip_trailing_slashes(std::move(url.path));
  if (url.path.empty()) {
    url.path = "/";
  }
  return strip_trailing_slashes(url.href());
}

}  // namespace

namespace allowlist {

std::vector<Rule> default_rules() {
  return {Rule{std::string(kChatgptCodexUrl), true}, Rule{std::string(kOpenaiApiUrl), true}};
}

AppError invalid() {
  return AppError::invalid_input(std::string(kAllowlistInvalid));
}

// One bad or repeated URL fails the whole list; no shortened list is returned.
Result<std::vector<Rule>> normalize(std::vector<Rule> rules) {
  if (rules.size() > kMaxRules) {
    return fail(invalid());
  }
  std::set<std::string, std::less<>> seen;
  for (Rule& rule : rules) {
    auto normalized = normalize_url(rule.url);
    if (!normalized) {
      return fail(std::move(normalized).error());
    }
    // Compares the normalized text, so ".../v1" and ".../v1/" on the same host collide, whatever
    // the rest of each rule says.
    if (!seen.insert(*normalized).second) {
      return fail(AppError::invalid_input(std::string(kAllowlistRepeated)));
    }
    rule.url = std::move(normalized).value();
  }
  return rules;
}

}  // namespace allowlist

RouteDocument RouteDocument::make_default() {
  RouteDocument document;
  // The token is drawn anew on each call. Until a default is written, every read of an absent file
  // returns a different one.
  document.access_token = new_access_token();
  return document;
}

Result<RouteDocument> RouteDocument::read(const fs::path& app_data) {
  auto text = files::read_optional(settings_location(app_data));
  if (!text) {
    return fail(std::move(text).error());
  }
  if (!text->has_value()) {
    return make_default();
  }
  // One JSON object: the record reader's array form is not this file's format.
  if (!base::utf8::trim_start(**text).starts_with('{')) {
    return fail(AppError::config(std::string(kDamaged)));
  }
  auto parsed = record::parse<RouteDocument>(**text);
  // The parser's own error is replaced by one general message, and the file stays as it is.
  if (!parsed) {
    return fail(AppError::config(std::string(kDamaged)));
  }
  RouteDocument document = std::move(parsed).value();
  // Both schema versions are read the same way. The document is marked with the current version
  // below, but the file keeps its old number until the next write.
  if ((document.schema_version != 1 && document.schema_version != 2) ||
      !is_access_token(document.access_token)) {
    return fail(AppError::config(std::string(kVersionOrToken)));
  }
  auto rules = allowlist::normalize(std::move(document.settings.allowed_urls));
  if (!rules) {
    return fail(std::move(rules).error());
  }
  document.settings.allowed_urls = std::move(rules).value();
  document.schema_version = kSettingsSchemaVersion;
  return document;
}

Status RouteDocument::write(const RouteDocument& document, const fs::path& app_data) {
  std::string text = record::write_pretty(document);
  // A JSON object takes at least two characters, so empty text means that serialising failed;
  // stopping here keeps the existing file from being replaced by an empty one.
  if (text.empty()) {
    return fail(AppError::config(std::string(kNotSerialised)));
  }
  return files::write_document(settings_location(app_data), text);
}

Status RouteDocument::bump(RouteDocument& document) {
  // One more increment would wrap the unsigned counter to 0, making the newest document look like
  // the oldest. On failure the revision is unchanged.
  if (document.revision == std::numeric_limits<std::uint64_t>::max()) {
    return fail(AppError::conflict(std::string(kRevisionExhausted)));
  }
  ++document.revision;
  return {};
}

Result<std::string> RouteDocument::proxy_url(const RouteDocument& document,
                                             std::uint16_t mixed_port) {
  const std::uint16_t listen_port = document.settings.listen_port;
  // The upper bound of 65535 needs no test because the type cannot hold more.
  if (listen_port < kLowestListenPort || listen_port == mixed_port) {
    return fail(AppError::invalid_input(std::string(kListenPort)));
  }
  std::string text = document.settings.outbound_proxy;
  if (text.empty()) {
    text = "http://127.0.0.1:" + std::to_string(mixed_port);
  }
  auto parsed = base::url::parse(text);
  if (!parsed) {
    return fail(AppError::invalid_input(std::string(kProxyNotUrl)));
  }
  const base::url::Url& url = parsed.value();
  const std::string host = url.host.value_or("");
  const bool loopback = host == "127.0.0.1" || host == "localhost" || host == "[::1]";
  const bool proxy_scheme = url.scheme == "http" || url.scheme == "https" ||
                            url.scheme == "socks5" || url.scheme == "socks5h";
  const bool plain = url.username.empty() && url.password.empty() && !url.query && !url.fragment &&
                     (url.path.empty() || url.path == "/");
  // The port's presence is tested before it is read. A proxy on the listen port would send the
  // route's outgoing traffic back into itself.
  if (!loopback || !proxy_scheme || !url.port || !plain || *url.port == listen_port) {
    return fail(AppError::invalid_input(std::string(kProxyRefused)));
  }
  // Returns the text as it was set, not the parsed form.
  return text;
}

}  // namespace quorvine::local_routing
