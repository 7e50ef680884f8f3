// Pasted or loaded text turned into user rules.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "base/yaml.hpp"
#include "config_tx/user_rules.hpp"
#include "store/record.hpp"

namespace quorvine::user_rules {
namespace {

// Turns text into rules in two passes over the same input. One pass collects the rule strings,
// through the YAML parser or line by line, as the first content line decides. The other walks the
// raw lines and gives each rule line a slot that holds the metadata written above it, if there is
// any. parse_text then joins strings and slots by position, which is why their counts must agree
// once metadata is present, and hands the result to normalize_rules.
constexpr std::string_view kTooLargeMessage = "规则文本超过 512 KiB 或行数限制";
constexpr std::string_view kOrphanMetadataMessage = "规则元数据缺少对应规则";
constexpr std::string_view kYamlUnreadableMessage =
    "规则 YAML 解析失败；仅接受规则字符串数组或 rules 字段";
constexpr std::string_view kOtherFieldMessage = "仅接受包含 rules 数组的 YAML；不接受其他配置字段";
constexpr std::string_view kWholeConfigMessage = "仅接受规则数组或单独 rules 字段；不接受完整配置";
constexpr std::string_view kItemNotStringMessage = "rules 中每项必须为单行规则字符串";
// The limit is spelled out in the text while the check uses kMaxRules, so change both together.
constexpr std::string_view kTooManyRulesMessage = "用户规则最多 1000 条";
constexpr std::string_view kMetadataRepeatedMessage = "规则元数据重复或未跟随规则";
constexpr std::string_view kMetadataInvalidMessage = "规则元数据无效";
constexpr std::string_view kTrailingMetadataMessage = "最后一条规则元数据缺少对应规则";
constexpr std::string_view kOnePerLineMessage = "带元数据的文本需每行一条规则";

constexpr std::string_view kRulesKey = "rules";
constexpr std::string_view kRulesLine = "rules:";
constexpr std::string_view kDocumentStart = "---";
constexpr std::string_view kListItemStart = "- ";
constexpr char kComment = '#';
// Editors on some systems save UTF-8 text with a byte-order mark in front.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// What the marker's JSON may carry.
struct TextMetadata {
  // These defaults match what parse_text gives a rule that has no metadata.
  std::string id;
  bool enabled = true;
  std::string note;
};

auto record_table(record::Tag<TextMetadata>) {
  return record::strict_table<TextMetadata>("TextMetadata",
                                            record::optional("id", &TextMetadata::id),
                                            record::optional("enabled", &TextMetadata::enabled),
                                            record::optional("note", &TextMetadata::note));
}

AppError invalid(std::string_view message) {
  return AppError::invalid_input(std::string(message));
}

// Split at line feeds (a carriage return before one goes with it), each line trimmed. A final
// line feed starts no further line; an empty text has none.
std::vector<std::string_view> trimmed_lines(std::string_view text) {
  // The lines are views into the caller's text, which must outlive them. Blank lines in the middle
  // are kept and count toward the line limit: "a\r\n\r\nb\n" gives "a", "" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    // Unicode white space, as the rule grammar trims: text pasted from an input method often
    // starts with U+3000 or U+00A0.
    lines.push_back(base::utf8::trim(line));
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool is_content(std::string_view line) {
  return !line.empty() && line.front() != kComment;
}
bool is_metadata(std::string_view line) {
  return line.starts_with(kMetadataMarker);
}

// Needs a non-empty line, since it reads the first character; parse_text passes only a line that
// is_content accepted. A dash counts only with a space after it, so "-x" is read as plain text.
bool chooses_yaml(std::string_view first) {
  return first.starts_with(kRulesLine) || first.starts_with(kListItemStart) ||
         first.front() == '[' || first.front() == '{' || first == kDocumentStart;
}

// An explicit tag other than the non-specific "!".
bool tagged(const base::yaml::Node& node) {
  const std::string_view tag = node.Tag();
  return !tag.empty() && tag != "!";
}

Result<std::vector<std::string>> yaml_rule_texts(std::string_view text) {
  auto parsed = base::yaml::parse(text);
  if (!parsed) {
    return fail(invalid(kYamlUnreadableMessage));
  }
  const base::yaml::Node& root = *parsed;
  base::yaml::Node items;
  if (!tagged(root) && root.IsSequence()) {
    items = root;
  } else if (!tagged(root) && root.IsMap() && root.size() == 1) {
    const base::yaml::Entry& entry = root.entries().front();
    const base::yaml::Node value = entry.second;
    if (!entry.first.IsScalar() || entry.first.Scalar() != kRulesKey || !value.IsSequence()) {
      return fail(invalid(kOtherFieldMessage));
    }
    items = value;
  } else {
    return fail(invalid(kWholeConfigMessage));
  }
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const base::yaml::Node& item : items) {
    if (!base::yaml::is_string(item)) {
      return fail(invalid(kItemNotStringMessage));
    }
    texts.emplace_back(item.Scalar());
  }
  return texts;
}

// One metadata slot per rule line of the text, in order.
Result<std::vector<std::optional<TextMetadata>>> metadata_slots(
    const std::vector<std::string_view>& lines) {
  // `pending` carries metadata down to the next rule line, across blank lines and comments. A
  // marker followed by rules A and B gives two slots, the first filled and the second empty.
  std::vector<std::optional<TextMetadata>> slots;
  std::optional<TextMetadata> pending;
  for (std::string_view line : lines) {
    if (line.empty()) {
      continue;
    }
    // Tested before the comment check below, so that a marker which itself starts with "#" is not
    // skipped as a comment.
    if (is_metadata(line)) {
      if (pending) {
        return fail(invalid(kMetadataRepeatedMessage));
      }
      auto metadata =
          record::parse<TextMetadata>(base::utf8::trim(line.substr(kMetadataMarker.size())));
      if (!metadata) {
        return fail(invalid(kMetadataInvalidMessage));
      }
      pending = std::move(metadata).value();
      continue;
    }
    if (line.front() == kComment || line == kDocumentStart || line == kRulesLine) {
      continue;
    }
    // The exchange empties `pending`, so metadata applies to one rule line and a later marker is
    // not taken for a repeat.
    slots.push_back(std::exchange(pending, std::nullopt));
  }
  if (pending) {
    return fail(invalid(kTrailingMetadataMessage));
  }
  return slots;
}

}  // namespace

Result<std::vector<UserRule>> parse_text(std::string_view text) {
  // Removed before the size check, so the mark's three bytes do not count toward the limit.
  if (text.starts_with(kByteOrderMark)) {
    text.remove_prefix(kByteOrderMark.size());
  }
  if (text.size() > kMaxImportBytes) {
    return fail(invalid(kTooLargeMessage));
  }
  const std::vector<std::string_view> lines = trimmed_lines(text);
  if (lines.size() > kMaxImportLines) {
    return fail(invalid(kTooLargeMessage));
  }
  // Text with only blank lines and comments is a valid empty list, but metadata with no rule to
  // describe is an error.
  const auto first = std::ranges::find_if(lines, is_content);
  if (first == lines.end()) {
    if (std::ranges::any_of(lines, is_metadata)) {
      return fail(invalid(kOrphanMetadataMessage));
    }
    return std::vector<UserRule>{};
  }

  std::vector<std::string> texts;
  if (chooses_yaml(*first)) {
    // The parser gets the whole text, not the trimmed lines, because indentation carries meaning
    // in YAML.
    auto read = yaml_rule_texts(text);
    if (!read) {
      return fail(std::move(read).error());
    }
    texts = std::move(read).value();
  } else {
    for (std::string_view line : lines) {
      if (is_content(line)) {
        texts.emplace_back(line);
      }
    }
  }
  if (texts.size() > kMaxRules) {
    return fail(invalid(kTooManyRulesMessage));
  }

  auto slots = metadata_slots(lines);
  if (!slots) {
    return fail(std::move(slots).error());
  }
  const bool any_metadata =
      std::ranges::any_of(*slots, [](const auto& s) { return s.has_value(); });
  // Slots count lines and texts count rules. `rules: [a, b]` has one slot and two texts, which is
  // accepted without metadata; with a marker above it, position could not tell which rule is
  // meant, so it is refused.
  if (any_metadata && slots->size() != texts.size()) {
    return fail(invalid(kOnePerLineMessage));
  }

  std::vector<UserRule> rules;
  rules.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    UserRule rule{.id = "", .enabled = true, .rule = std::move(texts[i]), .note = ""};
    // Without metadata the slots may be fewer than the texts, so the index is checked first.
    if (i < slots->size() && (*slots)[i].has_value()) {
      rule.id = (*slots)[i]->id;
      rule.enabled = (*slots)[i]->enabled;
      rule.note = (*slots)[i]->note;
    }
    rules.push_back(std::move(rule));
  }
  // The same function that validate_storage compares stored rules against has the last word here,
  // and its failure is returned unchanged.
  return normalize_rules(rules);
}

}  // namespace quorvine::user_rules
