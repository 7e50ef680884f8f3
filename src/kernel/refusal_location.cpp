#include "kernel/refusal_location.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/yaml.hpp"

namespace quorvine::refusal_location {
namespace {

namespace yaml = base::yaml;

constexpr std::string_view kProxies = "proxies";
constexpr std::string_view kGroups = "proxy-groups";
constexpr std::string_view kRules = "rules";
constexpr std::string_view kName = "name";
// How many nodes one comparison may look at: the refused value is small, and a profile built to
// make the comparison slow is compared no further.
constexpr std::size_t kCompareBudget = 100'000;
// A line or a position is a few digits; more is not one of the kernel's places.
constexpr std::size_t kMaxDigits = 9;

// One step from a node into it: an entry's key, or a list's position.
struct Step {
  std::string key;
  std::optional<std::size_t> index;
};
using Path = std::vector<Step>;

struct Document {
  yaml::Node root;
  yaml::Lines lines;
};

std::optional<Document> read(std::string_view text) {
  Document document;
  auto parsed = yaml::parse(text, {}, document.lines);
  if (!parsed) {
    return std::nullopt;
  }
  document.root = std::move(parsed).value();
  return document;
}

std::size_t line_of(const Document& document, const yaml::Node& node) {
  const auto found = document.lines.find(node.id());
  return found == document.lines.end() ? 0 : found->second;
}

// The value of the first entry whose key is a scalar with this text.
yaml::Node entry(const yaml::Node& mapping, std::string_view key) {
  if (!mapping.IsMap()) {
    return {};
  }
  for (const yaml::Entry& each : mapping.entries()) {
    if (each.first.IsScalar() && each.first.Scalar() == key) {
      return each.second;
    }
  }
  return {};
}

std::optional<std::string> name_of(const yaml::Node& item) {
  const yaml::Node name = entry(item, kName);
  if (!name.IsScalar()) {
    return std::nullopt;
  }
  return std::string(name.Scalar());
}

bool same_scalar(const yaml::Node& a, const yaml::Node& b) {
  return yaml::scalar_kind(a) == yaml::scalar_kind(b) && a.Scalar() == b.Scalar();
}

// Whether two nodes read alike: the same kinds and texts, entries matched by key.
bool same(const yaml::Node& a, const yaml::Node& b, std::size_t& budget) {
  if (budget == 0 || !a.IsDefined() || !b.IsDefined() || a.Type() != b.Type()) {
    return false;
  }
  --budget;
  switch (a.Type()) {
    case yaml::NodeType::Null:
      return true;
    case yaml::NodeType::Scalar:
      return same_scalar(a, b);
    case yaml::NodeType::Sequence:
      if (a.size() != b.size()) {
        return false;
      }
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i], budget)) {
          return false;
        }
      }
      return true;
    case yaml::NodeType::Map:
      if (a.size() != b.size()) {
        return false;
      }
      for (const yaml::Entry& each : a.entries()) {
        if (!each.first.IsScalar() || !same(each.second, entry(b, each.first.Scalar()), budget)) {
          return false;
        }
      }
      return true;
  }
  return false;
}

// The profile's counterpart of the generated item at `index`: the node or group of the same name,
// the first rule of the same text, else the item at the same position.
yaml::Node counterpart(const yaml::Node& item, std::size_t index, const yaml::Node& list) {
  if (!list.IsSequence()) {
    return {};
  }
  if (const auto name = name_of(item)) {
    for (const yaml::Node& candidate : list.items()) {
      if (name_of(candidate) == name) {
        return candidate;
      }
    }
    return {};
  }
  if (item.IsScalar()) {
    for (const yaml::Node& candidate : list.items()) {
      if (candidate.IsScalar() && same_scalar(candidate, item)) {
        return candidate;
      }
    }
    return {};
  }
  return index < list.size() ? list[index] : yaml::Node();
}

// The profile's line of the generated node at `path`, when the profile holds that very value.
std::optional<std::size_t> profile_line(const Document& generated, const Document& profile,
                                        const Path& path) {
  yaml::Node made = generated.root;
  yaml::Node own = profile.root;
  for (const Step& step : path) {
    if (step.index) {
      if (!made.IsSequence() || *step.index >= made.size()) {
        return std::nullopt;
      }
      own = counterpart(made[*step.index], *step.index, own);
      made = made[*step.index];
    } else {
      made = entry(made, step.key);
      own = entry(own, step.key);
    }
    if (!own.IsDefined() || !made.IsDefined()) {
      return std::nullopt;
    }
  }
  std::size_t budget = kCompareBudget;
  const std::size_t line = line_of(profile, own);
  if (line == 0 || !same(made, own, budget)) {
    return std::nullopt;
  }
  return line;
}

// ---- the kernel's places ----

enum class ListKind { Proxy, Group, Rule };

struct Position {
  ListKind kind;
  std::size_t index;
};

// What the kernel says of the value it refused, to tell it from others on its line: the YAML tag
// and the start of the text, as in "cannot unmarshal !!str `8443` into int".
struct Hint {
  std::string tag;
  std::string shown;
};

struct Mention {
  std::size_t line;
  Hint hint;
};

bool is_space(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// Runs of white space as one space, none at the ends.
std::string one_line(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (is_space(c)) {
      if (!out.empty() && out.back() != ' ') {
        out.push_back(' ');
      }
    } else {
      out.push_back(c);
    }
  }
  while (!out.empty() && out.back() == ' ') {
    out.pop_back();
  }
  return out;
}

// The number at `at`, moving past it.
std::optional<std::size_t> number_at(std::string_view text, std::size_t& at) {
  std::size_t value = 0;
  const std::size_t start = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < kMaxDigits) {
    value = value * 10 + static_cast<std::size_t>(text[at] - '0');
    ++at;
  }
  if (at == start || (at < text.size() && text[at] >= '0' && text[at] <= '9')) {
    return std::nullopt;
  }
  return value;
}

bool literal_at(std::string_view text, std::size_t& at, std::string_view literal) {
  if (text.substr(at, literal.size()) != literal) {
    return false;
  }
  at += literal.size();
  return true;
}

// "proxy 3: ", "proxy group[0]: " or "rules[2] " at the start of the reason: the position in the
// generated list, taken off the reason.
std::optional<Position> take_position(std::string& reason) {
  static constexpr std::pair<std::string_view, ListKind> kStarts[] = {
      {"proxy group[", ListKind::Group}, {"proxy ", ListKind::Proxy}, {"rules[", ListKind::Rule}};
  for (const auto& [start, kind] : kStarts) {
    std::size_t at = 0;
    if (!literal_at(reason, at, start)) {
      continue;
    }
    const auto index = number_at(reason, at);
    const std::string_view end = kind == ListKind::Proxy   ? ": "
                                 : kind == ListKind::Group ? "]: "
                                                           : "] ";
    if (!index || !literal_at(reason, at, end)) {
      continue;
    }
    reason.erase(0, at);
    return Position{kind, *index};
  }
  return std::nullopt;
}

Hint hint_in(std::string_view text) {
  constexpr std::string_view kUnmarshal = "cannot unmarshal !!";
  Hint hint;
  std::size_t at = text.find(kUnmarshal);
  if (at == std::string_view::npos) {
    return hint;
  }
  at += kUnmarshal.size() - 2;
  const std::size_t tag_end = text.find_first_of(" `", at);
  hint.tag =
      std::string(text.substr(at, tag_end == std::string_view::npos ? text.npos : tag_end - at));
  if (tag_end != std::string_view::npos && text.substr(tag_end, 2) == " `") {
    const std::size_t close = text.find('`', tag_end + 2);
    if (close != std::string_view::npos) {
      hint.shown = std::string(text.substr(tag_end + 2, close - tag_end - 2));
    }
  }
  return hint;
}

// Every "line N: " (or "line N, column M: ") the kernel wrote, taken off the reason, with what
// it says of the value on that line.
std::vector<Mention> take_lines(std::string& reason) {
  constexpr std::string_view kLine = "line ";
  std::vector<Mention> mentions;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t from = 0;
  while ((from = reason.find(kLine, from)) != std::string::npos) {
    std::size_t at = from + kLine.size();
    const bool word_start = from == 0 || reason[from - 1] == ' ';
    const auto line = number_at(reason, at);
    if (word_start && line) {
      std::size_t column = at;
      if (literal_at(reason, column, ", column ") && number_at(reason, column)) {
        at = column;
      }
      if (at < reason.size() && reason[at] == ':') {
        ++at;
        if (at < reason.size() && reason[at] == ' ') {
          ++at;
        }
        spans.emplace_back(from, at);
        mentions.push_back(Mention{*line, {}});
      }
    }
    from += kLine.size();
  }
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const std::size_t end = i + 1 < spans.size() ? spans[i + 1].first : reason.size();
    mentions[i].hint =
        hint_in(std::string_view(reason).substr(spans[i].second, end - spans[i].second));
  }
  for (auto span = spans.rbegin(); span != spans.rend(); ++span) {
    reason.erase(span->first, span->second - span->first);
  }
  return mentions;
}

// ---- the generated configuration's node on a line ----

struct Found {
  Path path;
  yaml::Node node;
};

// The values (not keys) that begin on `line`, with their paths; at most `budget` nodes looked at.
void collect(const Document& document, const yaml::Node& node, std::size_t line, Path& path,
             std::vector<Found>& found, std::size_t& budget) {
  if (budget == 0) {
    return;
  }
  --budget;
  if (line_of(document, node) == line) {
    found.push_back(Found{path, node});
  }
  if (node.IsSequence()) {
    for (std::size_t i = 0; i < node.size(); ++i) {
      path.push_back(Step{{}, i});
      collect(document, node[i], line, path, found, budget);
      path.pop_back();
    }
  } else if (node.IsMap()) {
    for (const yaml::Entry& each : node.entries()) {
      if (!each.first.IsScalar()) {
        continue;
      }
      path.push_back(Step{std::string(each.first.Scalar()), std::nullopt});
      collect(document, each.second, line, path, found, budget);
      path.pop_back();
    }
  }
}

bool fits(const yaml::Node& node, const Hint& hint) {
  if (hint.tag == "!!map") {
    return node.IsMap();
  }
  if (hint.tag == "!!seq") {
    return node.IsSequence();
  }
  if (hint.tag == "!!null") {
    return node.IsNull();
  }
  if (!node.IsScalar()) {
    return false;
  }
  if (hint.shown.empty()) {
    return true;
  }
  const std::string_view text = node.Scalar();
  constexpr std::string_view kCut = "...";
  if (hint.shown.ends_with(kCut)) {
    return text.starts_with(
        std::string_view(hint.shown).substr(0, hint.shown.size() - kCut.size()));
  }
  return text == hint.shown;
}

// The paths of the one value the kernel meant on `line`; none when the line holds several that
// fit what it said.
std::vector<Path> refused_on(const Document& generated, const Mention& mention) {
  std::vector<Found> found;
  Path path;
  // Every node once, and each alias as the copy it stands for: as many as the parse allowed.
  std::size_t budget = yaml::Limits{}.max_expanded_nodes;
  collect(generated, generated.root, mention.line, path, found, budget);
  std::vector<Found> chosen;
  for (Found& each : found) {
    if (mention.hint.tag.empty() ? each.node.IsScalar() : fits(each.node, mention.hint)) {
      chosen.push_back(std::move(each));
    }
  }
  if (chosen.empty() && mention.hint.tag.empty()) {
    chosen = std::move(found);
  }
  std::vector<Path> paths;
  for (Found& each : chosen) {
    if (!each.node.is(chosen.front().node)) {
      return {};
    }
    paths.push_back(std::move(each.path));
  }
  return paths;
}

// The node or group that the generated list's item at `path` (or under it) is, by name.
void name_owner(const Document& generated, const Path& path, Refusal& refusal) {
  if (path.size() < 2 || path[0].index || !path[1].index) {
    return;
  }
  const bool proxy = path[0].key == kProxies;
  if (!proxy && path[0].key != kGroups) {
    return;
  }
  const yaml::Node list = entry(generated.root, path[0].key);
  if (!list.IsSequence() || *path[1].index >= list.size()) {
    return;
  }
  auto name = name_of(list[*path[1].index]);
  if (!name) {
    return;
  }
  (proxy ? refusal.proxy : refusal.group) = std::move(name);
}

Path list_path(const Position& position) {
  const std::string_view key = position.kind == ListKind::Proxy   ? kProxies
                               : position.kind == ListKind::Group ? kGroups
                                                                  : kRules;
  return Path{Step{std::string(key), std::nullopt}, Step{{}, position.index}};
}

}  // namespace

Refusal locate(std::string_view diagnostic, std::string_view generated_text,
               std::string_view profile_text) {
  Refusal refusal;
  refusal.reason = one_line(diagnostic);
  const std::optional<Position> position = take_position(refusal.reason);
  const std::vector<Mention> mentions = take_lines(refusal.reason);
  if (refusal.reason.empty()) {
    refusal.reason = one_line(diagnostic);
  }
  const std::optional<Document> generated = read(generated_text);
  const std::optional<Document> profile = read(profile_text);
  if (!generated || !profile) {
    return refusal;
  }
  if (!mentions.empty()) {
    const std::vector<Path> paths = refused_on(*generated, mentions.front());
    for (const Path& path : paths) {
      if (auto line = profile_line(*generated, *profile, path)) {
        refusal.line = line;
        return refusal;
      }
    }
    if (!paths.empty()) {
      name_owner(*generated, paths.front(), refusal);
    }
  } else if (position && position->kind == ListKind::Rule) {
    // A rule is one line: its own line is the place.
    refusal.line = profile_line(*generated, *profile, list_path(*position));
  }
  if (!refusal.line && !refusal.proxy && !refusal.group && position) {
    name_owner(*generated, list_path(*position), refusal);
  }
  return refusal;
}

std::string sentence(const Refusal& refusal) {
  if (refusal.line) {
    return fmt::format("配置第 {} 行未通过 Mihomo 校验：{}", *refusal.line, refusal.reason);
  }
  if (refusal.proxy) {
    return fmt::format("节点 {} 未通过 Mihomo 校验：{}", *refusal.proxy, refusal.reason);
  }
  if (refusal.group) {
    return fmt::format("策略组 {} 未通过 Mihomo 校验：{}", *refusal.group, refusal.reason);
  }
  return fmt::format("配置未通过 Mihomo 校验：{}", refusal.reason);
}

}  // namespace quorvine::refusal_location
