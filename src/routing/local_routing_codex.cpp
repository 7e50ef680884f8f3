#include "routing/local_routing_codex.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "base/sha256.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "routing/local_routing_files.hpp"
#include "routing/local_routing_settings.hpp"

namespace quorvine::local_routing::codex {

struct Document::Parsed {
  toml::table table;
  std::string bom;   // the skipped leading byte-order marks
  std::string body;  // the text after them, which the parser's positions count in
};

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoConfigFolder = "无法定位 Codex 配置目录";
constexpr std::string_view kRelativeHome = "CODEX_HOME 必须是绝对路径";
constexpr std::string_view kLeaseDamaged = "Codex 恢复记录损坏，请保留备份并手动核对";
constexpr std::string_view kUnparsable = "Codex TOML 配置无法解析，未覆盖";
constexpr std::string_view kUnparsableProvider = "配置无法解析";
constexpr std::string_view kUnparsableWarning =
    "Codex TOML 配置无法解析；接入与恢复会拒绝覆盖，请先修复配置。";
constexpr std::string_view kChangedWarning =
    "配置已被其他程序修改；Quorvine 不会覆盖冲突字段。请查看备份后恢复。";
constexpr std::string_view kProfileWarning =
    "检测到 Codex profile；其设置可能覆盖当前接入，请在新会话核对实际连接。";
constexpr std::string_view kSwitcherWarning = "当前使用 CC Switch 接入；恢复后仍需其路由服务运行。";
constexpr std::string_view kOtherFolder = "Codex 配置目录已变化，未向不同目录恢复";
constexpr std::string_view kRevisionChanged = "Codex 配置已变化，请刷新后重试";
constexpr std::string_view kNotOurs = "Codex 接入已被其他程序修改，未覆盖；原始备份仍保留";

constexpr std::string_view kDefaultProvider = "openai";
constexpr std::string_view kSwitcherMark = "cc-switch";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kProviderKey = "model_provider";
constexpr std::string_view kProvidersKey = "model_providers";
constexpr std::string_view kProfileKey = "profile";

files::Location config_location(const fs::path& config) {
  return {config.parent_path(), config.filename()};
}

files::Location lease_location(const fs::path& app_data) {
  return {app_data, fs::path(kFolder) / kLeaseFileName};
}

const toml::node* provider_entry(const toml::table& table, std::string_view provider) {
  const toml::table* providers = table[kProvidersKey].as_table();
  return providers == nullptr ? nullptr : providers->get(provider);
}

// The entry as TOML text; none when it is missing, so that a missing entry never equals an empty
// one.
std::optional<std::string> render(const toml::node* node) {
  if (node == nullptr) {
    return std::nullopt;
  }
  std::ostringstream out;
  node->visit([&out](const auto& concrete) { out << toml::toml_formatter(concrete); });
  return out.str();
}

// toml++ nests one table per part of a header or dotted key, with no limit, and walks the nesting
// recursively: a deep enough path overflows the stack.
constexpr std::size_t kMaxKeyParts = 128;

// Whether some header or key path in `text` has more than kMaxKeyParts parts. Strings and comments
// are skipped as TOML reads them; any key path lies between two of `=[]{},` or line ends, so the
// dots between those bound its parts from above.
bool has_deep_key(std::string_view text) {
  std::size_t dots = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      // A string: "..." and """...""" take escapes, '...' and '''...''' do not.
      const std::string_view end = text.substr(i, text.substr(i, 3) == std::string(3, c) ? 3 : 1);
      i += end.size();
      while (i < text.size() && text.substr(i, end.size()) != end &&
             (end.size() == 3 || text[i] != '\n')) {
        i += c == '"' && text[i] == '\\' ? 2 : 1;
      }
      if (i < text.size() && text[i] != '\n') {
        i += end.size();
        // A multi-line string may end in one or two of its quotes before the closing three.
        for (int extra = 0; end.size() == 3 && extra < 2 && i < text.size() && text[i] == c;
             ++extra) {
          ++i;
        }
      }
    } else if (c == '#') {
      i = std::min(text.find('\n', i), text.size());  // the line end still ends the path
    } else {
      if (c == '.' && ++dots >= kMaxKeyParts) {
        return true;
      }
      if (std::string_view("=[]{},\n").find(c) != std::string_view::npos) {
        dots = 0;
      }
      ++i;
    }
  }
  return false;
}

// ---- the format-preserving edit ----

// The body's lines as byte offsets: line n (1-based) starts at starts[n - 1].
struct Lines {
  std::string_view text;
  std::vector<std::size_t> starts;

  explicit Lines(std::string_view body) : text(body) {
    starts.push_back(0);
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (body[i] == '\n') {
        starts.push_back(i + 1);
      }
    }
    if (starts.size() > 1 && starts.back() == body.size()) {
      starts.pop_back();  // a final line feed starts no line
    }
  }
  std::size_t count() const { return starts.size(); }
  std::size_t begin(std::size_t line) const { return starts[line - 1]; }
  std::size_t end(std::size_t line) const {
    return line < starts.size() ? starts[line] : text.size();
  }
  std::string_view trimmed(std::size_t line) const {
    std::string_view content = text.substr(begin(line), end(line) - begin(line));
    const auto first = content.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
      return {};
    }
    const auto last = content.find_last_not_of(" \t\r\n");
    return content.substr(first, last - first + 1);
  }
  bool blank(std::size_t line) const { return trimmed(line).empty(); }
  bool comment_or_blank(std::size_t line) const {
    const std::string_view content = trimmed(line);
    return content.empty() || content.front() == '#';
  }
  bool valid(std::size_t line) const { return line >= 1 && line <= count(); }
  // The byte offset of a parser position; its columns count code points.
  std::optional<std::size_t> offset(const toml::source_position& position) const {
    if (!valid(position.line) || position.column < 1) {
      return std::nullopt;
    }
    std::size_t pos = begin(position.line);
    for (toml::source_index column = 1; column < position.column; ++column) {
      if (pos >= text.size()) {
        return std::nullopt;
      }
      base::utf8::next(text, pos);
    }
    return pos;
  }
};

bool is_table_array(const toml::array& array) {
  return !array.empty() && std::all_of(array.begin(), array.end(), [](const toml::node& element) {
    const toml::table* table = element.as_table();
    return table != nullptr && !table->is_inline();
  });
}

// The lines that define `node`: its key-value lines, and the headers of its sections.
void collect_lines(const toml::node& node, const Lines& lines, std::set<std::size_t>& out) {
  const toml::source_region& source = node.source();
  if (const toml::table* table = node.as_table(); table != nullptr && !table->is_inline()) {
    if (lines.valid(source.begin.line) && lines.trimmed(source.begin.line).starts_with('[')) {
      out.insert(source.begin.line);
    }
    for (const auto& [key, child] : *table) {
      collect_lines(child, lines, out);
    }
    return;
  }
  if (const toml::array* array = node.as_array(); array != nullptr && is_table_array(*array)) {
    for (const toml::node& element : *array) {
      collect_lines(element, lines, out);
    }
    return;
  }
  // A key, its '=' and the start of its value share one line; the value may go on.
  for (std::size_t line = source.begin.line; line <= source.end.line; ++line) {
    if (lines.valid(line)) {
      out.insert(line);
    }
  }
}

// Comments and blank lines between two lines of the entry went with it.
void close_gaps(const Lines& lines, std::set<std::size_t>& removed) {
  std::vector<std::size_t> ordered(removed.begin(), removed.end());
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    bool only_notes = true;
    for (std::size_t line = ordered[i] + 1; line < ordered[i + 1] && only_notes; ++line) {
      only_notes = lines.comment_or_blank(line);
    }
    if (only_notes) {
      for (std::size_t line = ordered[i] + 1; line < ordered[i + 1]; ++line) {
        removed.insert(line);
      }
    }
  }
}

// A blank line that separated a removed block from what follows is not left doubled or trailing.
void drop_separators(const Lines& lines, std::set<std::size_t>& removed) {
  std::vector<std::size_t> extra;
  for (const std::size_t line : removed) {
    if (removed.contains(line - 1) || line < 2 || !lines.blank(line - 1)) {
      continue;
    }
    std::size_t after = line;
    while (removed.contains(after + 1)) {
      ++after;
    }
    if (after == lines.count() || lines.blank(after + 1)) {
      extra.push_back(line - 1);
    }
  }
  removed.insert(extra.begin(), extra.end());
}

struct Edit {
  std::size_t begin;
  std::size_t end;
  std::string replacement;
};

bool is_section(const toml::node& node) {
  const toml::table* table = node.as_table();
  const toml::array* array = node.as_array();
  return (table != nullptr && !table->is_inline()) || (array != nullptr && is_table_array(*array));
}

// A top-level key's item as written: from the key to the end of its value and of the comment
// after it, without the line end. None for a section, which has no such line.
std::optional<std::pair<std::size_t, std::size_t>> item_span(const Document::Parsed& parsed,
                                                             std::string_view name) {
  const Lines lines(parsed.body);
  for (const auto& [key, node] : parsed.table) {
    if (key.str() != name) {
      continue;
    }
    const auto begin = lines.offset(key.source().begin);
    const auto end = lines.offset(node.source().end);
    if (is_section(node) || !begin || !end || *end < *begin) {
      return std::nullopt;
    }
    const std::string_view body = parsed.body;
    std::size_t at = *end;
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) {
      ++at;
    }
    if (at < body.size() && body[at] == '#') {
      return std::pair{*begin, std::min(body.find_first_of("\r\n", at), body.size())};
    }
    return std::pair{*begin, *end};
  }
  return std::nullopt;
}

// The value text of `node` as written in `from`, or an inline rendering of a section.
std::string value_text(const toml::node& node, const Document::Parsed& from) {
  const Lines lines(from.body);
  const toml::table* table = node.as_table();
  if (!is_section(node)) {
    const auto begin = lines.offset(node.source().begin);
    const auto end = lines.offset(node.source().end);
    if (begin && end && *begin <= *end) {
      return std::string(from.body.substr(*begin, *end - *begin));
    }
  }
  std::ostringstream out;
  if (table != nullptr) {
    toml::table copy = *table;
    copy.is_inline(true);
    out << toml::toml_formatter(copy);
  } else {
    node.visit([&out](const auto& concrete) { out << toml::toml_formatter(concrete); });
  }
  return out.str();
}

// The current file with the attach undone: `model_provider` as in the original (or gone), the
// entry "lanefold" out of a `model_providers` section, and the section out when it is left empty
// and the original had none. Everything else stays as written.
Result<std::string> edit(const Document::Parsed& current, const Document::Parsed& original) {
  const Lines lines(current.body);
  std::vector<Edit> edits;
  std::set<std::size_t> removed;

  toml::table expected = current.table;
  const toml::node* current_provider = current.table.get(kProviderKey);
  const toml::node* original_provider = original.table.get(kProviderKey);
  assert(current_provider != nullptr);  // an owned file names the relay's provider
  {
    const toml::source_region& source = current_provider->source();
    if (original_provider != nullptr) {
      const auto begin = lines.offset(source.begin);
      const auto end = lines.offset(source.end);
      if (!begin || !end || *end < *begin) {
        return fail(AppError::config(std::string(kUnparsable)));
      }
      // The original item comes back as it was written, its spacing and comment too; a section
      // there has no line of its own and comes back as an inline value.
      const auto current_item = item_span(current, kProviderKey);
      const auto original_item = item_span(original, kProviderKey);
      if (current_item && original_item) {
        edits.push_back({current_item->first, current_item->second,
                         original.body.substr(original_item->first,
                                              original_item->second - original_item->first)});
      } else {
        edits.push_back({*begin, *end, value_text(*original_provider, original)});
      }
      toml::table original_copy = original.table;
      expected.insert_or_assign(kProviderKey, std::move(*original_copy.get(kProviderKey)));
    } else {
      for (std::size_t line = source.begin.line; line <= source.end.line; ++line) {
        removed.insert(line);
      }
      expected.erase(kProviderKey);
    }
  }

  const toml::table* providers = current.table[kProvidersKey].as_table();
  if (providers != nullptr && !providers->is_inline()) {
    std::set<std::size_t> entry;
    if (const toml::node* lanefold = providers->get(kProvider); lanefold != nullptr) {
      collect_lines(*lanefold, lines, entry);
    }
    toml::table* expected_providers = expected[kProvidersKey].as_table();
    expected_providers->erase(kProvider);
    if (expected_providers->empty() && !original.table.contains(kProvidersKey)) {
      const std::size_t header = providers->source().begin.line;
      if (lines.valid(header) && lines.trimmed(header).starts_with('[')) {
        entry.insert(header);
      }
      expected.erase(kProvidersKey);
    }
    close_gaps(lines, entry);
    removed.insert(entry.begin(), entry.end());
  }
  drop_separators(lines, removed);
  for (const std::size_t line : removed) {
    edits.push_back({lines.begin(line), lines.end(line), {}});
  }
  std::sort(edits.begin(), edits.end(),
            [](const Edit& a, const Edit& b) { return a.begin < b.begin; });

  std::string body;
  std::size_t at = 0;
  for (const Edit& each : edits) {
    if (each.begin < at) {
      return fail(AppError::config(std::string(kUnparsable)));
    }
    body.append(current.body, at, each.begin - at);
    body += each.replacement;
    at = each.end;
  }
  body.append(current.body, at, std::string::npos);

  // The splice must mean exactly the intended edit; anything else is refused, not written.
  auto written = parse(body);
  if (!written || written->parsed().table != expected) {
    return fail(AppError::config(std::string(kUnparsable)));
  }
  return current.bom + body;
}

std::optional<std::string> endpoint(const toml::table& table, std::string_view provider) {
  const toml::node* entry = provider_entry(table, provider);
  const toml::table* fields = entry == nullptr ? nullptr : entry->as_table();
  const std::optional<std::string> base_url =
      fields == nullptr ? std::nullopt : (*fields)["base_url"].value<std::string>();
  if (!base_url) {
    return std::nullopt;
  }
  auto url = base::url::parse(*base_url);
  if (!url) {
    return std::nullopt;
  }
  std::string text = url->scheme + "://" + (url->host ? *url->host : std::string("?"));
  if (url->port) {
    text += ":" + std::to_string(*url->port);
  }
  return text;
}

bool same_text(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

}  // namespace

Result<fs::path> config_path(const std::optional<std::string>& codex_home,
                             const std::optional<fs::path>& home) {
  fs::path folder;
  if (codex_home) {
    folder = fs::path(*codex_home);
  } else if (home) {
    folder = *home / ".codex";
  } else {
    return fail(AppError::io(std::string(kNoConfigFolder)));
  }
  if (!folder.is_absolute()) {
    return fail(AppError::invalid_input(std::string(kRelativeHome)));
  }
  return folder / kConfigFileName;
}

Result<fs::path> config_path(const std::optional<fs::path>& home) {
  const char* codex_home = std::getenv("CODEX_HOME");
  return config_path(codex_home == nullptr ? std::nullopt : std::optional<std::string>(codex_home),
                     home);
}

Result<std::optional<Lease>> read_lease(const fs::path& app_data) {
  auto text = files::read_optional(lease_location(app_data));
  if (!text) {
    return fail(std::move(text).error());
  }
  if (!text->has_value()) {
    return std::optional<Lease>();
  }
  if (!base::utf8::trim_start(**text).starts_with('{')) {
    return fail(AppError::config(std::string(kLeaseDamaged)));
  }
  auto lease = record::parse<Lease>(**text);
  if (!lease) {
    return fail(AppError::config(std::string(kLeaseDamaged)));
  }
  return std::optional<Lease>(std::move(lease).value());
}

Result<bool> has_lease(const fs::path& app_data) {
  auto lease = read_lease(app_data);
  if (!lease) {
    return fail(std::move(lease).error());
  }
  return lease->has_value();
}

Result<Document> parse(const std::optional<std::string>& text) {
  auto parsed = std::make_shared<Document::Parsed>();
  std::string_view body = text ? std::string_view(*text) : std::string_view();
  while (body.starts_with(kByteOrderMark)) {
    body.remove_prefix(kByteOrderMark.size());
    parsed->bom += kByteOrderMark;
  }
  parsed->body = std::string(body);
  if (has_deep_key(parsed->body)) {
    return fail(AppError::config(std::string(kUnparsable)));
  }
  try {
    parsed->table = toml::parse(parsed->body);
  } catch (const std::exception&) {
    return fail(AppError::config(std::string(kUnparsable)));
  }
  return Document(std::move(parsed));
}

std::string revision(const std::optional<std::string>& text) {
  return base::sha256_hex(text ? "true:" + *text : std::string("false:"));
}

bool owns(const Document& current, const Document& installed) {
  const toml::table& table = current.parsed().table;
  const std::optional<std::string> provider = table[kProviderKey].value<std::string>();
  if (provider != kProvider) {
    return false;
  }
  return render(provider_entry(table, kProvider)) ==
         render(provider_entry(installed.parsed().table, kProvider));
}

Result<CodexStatus> status(const fs::path& config, const fs::path& app_data) {
  auto text = files::read_optional(config_location(config));
  if (!text) {
    return fail(std::move(text).error());
  }
  auto lease = read_lease(app_data);
  if (!lease) {
    return fail(std::move(lease).error());
  }
  CodexStatus out;
  out.config_revision = revision(*text);
  out.has_backup = lease->has_value();
  if (*lease) {
    out.backup_path = (app_data / kFolder / (*lease)->backup_name).string();
  }
  auto document = parse(*text);
  if (!document) {
    out.provider = std::string(kUnparsableProvider);
    out.warning = std::string(kUnparsableWarning);
    return out;
  }
  const toml::table& table = document->parsed().table;
  out.provider = table[kProviderKey].value<std::string>().value_or(std::string(kDefaultProvider));
  out.endpoint = endpoint(table, out.provider);
  if (*lease && fs::path((*lease)->config_path) == config) {
    auto installed = parse((*lease)->installed);
    out.attached = installed && owns(*document, *installed);
  }
  if (*lease && !out.attached) {
    out.warning = std::string(kChangedWarning);
  } else if (table.contains(kProfileKey)) {
    out.warning = std::string(kProfileWarning);
  } else if (out.provider.find(kSwitcherMark) != std::string::npos) {
    out.warning = std::string(kSwitcherWarning);
  }
  return out;
}

Status restore(const fs::path& config, const fs::path& app_data,
               const std::optional<std::string>& expected_revision) {
  auto read = read_lease(app_data);
  if (!read) {
    return fail(std::move(read).error());
  }
  if (!read->has_value()) {
    return {};
  }
  const Lease& lease = **read;
  if (fs::path(lease.config_path) != config) {
    return fail(AppError::conflict(std::string(kOtherFolder)));
  }
  const files::Location location = config_location(config);
  auto current_text = files::read_optional(location);
  if (!current_text) {
    return fail(std::move(current_text).error());
  }
  if (expected_revision && *expected_revision != revision(*current_text)) {
    return fail(AppError::conflict(std::string(kRevisionChanged)));
  }
  if (!same_text(*current_text, lease.original)) {
    auto current = parse(*current_text);
    if (!current) {
      return fail(std::move(current).error());
    }
    auto installed = parse(lease.installed);
    if (!installed) {
      return fail(std::move(installed).error());
    }
    if (!owns(*current, *installed)) {
      return fail(AppError::conflict(std::string(kNotOurs)));
    }
    std::string next;
    if (*current_text == lease.installed) {
      // Untouched since the attach: the original bytes come back exactly.
      next = lease.original.value_or(std::string());
    } else {
      auto original = parse(lease.original);
      if (!original) {
        return fail(std::move(original).error());
      }
      auto edited = edit(current->parsed(), original->parsed());
      if (!edited) {
        return fail(std::move(edited).error());
      }
      next = std::move(edited).value();
    }
    // The file is the user's: it keeps its mode (and owner) instead of becoming private.
    if (Status written =
            files::compare_and_write(location, *current_text, next, files::Permissions::KeepTarget);
        !written) {
      return written;
    }
  }
  return files::remove_file(lease_location(app_data));
}

}  // namespace quorvine::local_routing::codex
