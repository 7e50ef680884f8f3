#include "nodes/node_metadata.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "base/utf8.hpp"

namespace quorvine::node_metadata {
namespace {

constexpr char32_t kFullWidthFirst = U'\uFF01';  // full-width '!'
constexpr char32_t kFullWidthLast = U'\uFF5E';   // full-width '~'
constexpr char32_t kFullWidthOffset = 0xFEE0;
constexpr char32_t kIdeographicSpace = U'\u3000';
constexpr char32_t kAsciiLimit = 0x80;

constexpr char32_t kRegionalIndicatorA = 0x1F1E6;
constexpr char32_t kRegionalIndicatorZ = 0x1F1FF;

constexpr std::string_view kReasonUnknown = "地区未知，待确认";
constexpr std::string_view kReasonSupported = "名称地区在 API 支持名单内";
constexpr std::string_view kReasonUnsupported = "地区不在 API 支持名单内";
constexpr std::string_view kReasonRestricted = "地区有子区域限制，待确认";
constexpr std::string_view kReasonAmbiguous = "多地区冲突，待确认出口";

constexpr double kMinMultiplier = 0.01;
constexpr double kMaxMultiplier = 1000;

// A flag emoji spells the current ISO code, while the document keeps six historical codes on
// purpose; without this a German flag next to "德国" would read as two regions.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kFlagCodesInDocument = {{
    {"DE", "DD"},
    {"RS", "CS"},
    {"VU", "NH"},
    {"VN", "VD"},
    {"YE", "YD"},
    {"ZW", "RH"},
}};

// The rate patterns, tried in this order. `\s` stands for Unicode White_Space (see below). In the
// first, "倍" must not start the word "倍率": "02 倍率:0.5" numbers a node, it does not rate it 2.
constexpr std::array<std::string_view, 3> kRatePatterns = {
    R"((?P<n>[+-]?[0-9]+(?:\.[0-9]+)?)\s*(?:[x×]|倍(?!率)))",
    R"([x×]\s*(?P<n>[+-]?[0-9]+(?:\.[0-9]+)?))",
    R"(倍率\s*[:=]?\s*(?P<n>[+-]?[0-9]+(?:\.[0-9]+)?))",
};
constexpr char kRateGroup[] = "n";
// What every rate pattern needs besides "x".
constexpr std::string_view kTimesSign = "×";
constexpr std::string_view kRateWord = "倍";
// The whole match and group n.
constexpr std::uint32_t kRateOvectorPairs = 2;

// PCRE2's \s under UCP leaves out U+0085, so White_Space is spelled out in its place.
constexpr std::string_view kWhiteSpaceClass =
    R"([\x{9}-\x{D}\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A})"
    R"(\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])";

[[noreturn]] void stop(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool is_ascii_letter(char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
}

bool is_ascii_digit(char byte) {
  return byte >= '0' && byte <= '9';
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char byte) { return static_cast<unsigned char>(byte) < kAsciiLimit; });
}

// ---- region rules ----

RegionRules load_rules() {
  auto parsed = record::parse<RegionRules>(rules_document());
  if (!parsed) {
    stop("bundled region rules", parsed.error());
  }
  return std::move(parsed).value();
}

std::vector<Alias> build_aliases() {
  std::vector<Alias> pairs;
  for (const Region& region : rules().regions) {
    for (const std::string& alias : region.aliases) {
      pairs.push_back(Alias{normalize(alias), region.code});
    }
  }
  return pairs;
}

// The regions by code, the first of a code in document order; every parsed name looks one up.
const Region* find_region(std::string_view code) {
  static const std::unordered_map<std::string_view, const Region*> INDEX = [] {
    std::unordered_map<std::string_view, const Region*> index;
    for (const Region& region : rules().regions) {
      index.try_emplace(region.code, &region);
    }
    return index;
  }();
  const auto found = INDEX.find(code);
  return found == INDEX.end() ? nullptr : found->second;
}

// ---- region evidence ----

struct Match {
  std::string_view code;
  std::size_t start = 0;
  std::size_t end = 0;
  std::string_view alias;
};

struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string_view code;
};

// An ASCII alias must not run into ASCII letters on either side, so "hk" is found in "hk01" and
// "香港hk" but not in "hkt". A byte test suffices: bytes of non-ASCII characters are never letters.
bool accepted_at(std::string_view text, std::size_t start, std::size_t end, bool ascii_alias) {
  if (!ascii_alias) {
    return true;
  }
  const bool letter_before = start > 0 && is_ascii_letter(text[start - 1]);
  const bool letter_after = end < text.size() && is_ascii_letter(text[end]);
  return !letter_before && !letter_after;
}

// Aliases by their first two characters, so that a name is walked once and each place is tried
// only against the aliases that can start there. ASCII first characters, most of a name, are
// looked up in a table.
constexpr char32_t kNoSecond = 0x110000;  // past Unicode: a one-character alias

struct Start {
  char32_t second = kNoSecond;
  std::uint32_t alias = 0;  // position in ALIASES
};

struct AliasIndex {
  std::array<std::vector<Start>, kAsciiLimit> by_ascii_first;
  std::unordered_map<char32_t, std::vector<Start>> by_first;
  std::vector<bool> ascii;  // per position

  const std::vector<Start>* starting_with(char32_t first) const {
    if (first < kAsciiLimit) {
      const std::vector<Start>& bucket = by_ascii_first[first];
      return bucket.empty() ? nullptr : &bucket;
    }
    const auto bucket = by_first.find(first);
    return bucket == by_first.end() ? nullptr : &bucket->second;
  }
};

AliasIndex build_alias_index() {
  AliasIndex index;
  const std::vector<Alias>& pairs = aliases();
  for (std::uint32_t at = 0; at < pairs.size(); ++at) {
    const std::string_view alias = pairs[at].alias;
    index.ascii.push_back(is_ascii(alias));
    if (alias.empty()) {
      continue;
    }
    std::size_t pos = 0;
    const char32_t first = base::utf8::next(alias, pos);
    const char32_t second = pos < alias.size() ? base::utf8::next(alias, pos) : kNoSecond;
    (first < kAsciiLimit ? index.by_ascii_first[first] : index.by_first[first])
        .push_back(Start{second, at});
  }
  return index;
}

const AliasIndex& alias_index() {
  static const AliasIndex INDEX = build_alias_index();
  return INDEX;
}

struct Occurrence {
  std::uint32_t alias = 0;
  std::size_t start = 0;
};

void add_alias_matches(std::string_view text, std::vector<Match>& matches) {
  const std::vector<Alias>& pairs = aliases();
  const AliasIndex& index = alias_index();
  std::vector<Occurrence> found;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const std::vector<Start>* bucket = index.starting_with(base::utf8::next(text, pos));
    if (bucket == nullptr) {
      continue;
    }
    std::size_t after = pos;
    const char32_t second = after < text.size() ? base::utf8::next(text, after) : kNoSecond;
    for (const Start& candidate : *bucket) {
      if ((candidate.second == second || candidate.second == kNoSecond) &&
          text.substr(start).starts_with(pairs[candidate.alias].alias)) {
        found.push_back(Occurrence{candidate.alias, start});
      }
    }
  }
  // Alias by alias in document order, each left to right: the order in which a search per alias
  // meets them, which the stable sort of accept_matches keeps among equal lengths.
  std::sort(found.begin(), found.end(), [](const Occurrence& left, const Occurrence& right) {
    return left.alias != right.alias ? left.alias < right.alias : left.start < right.start;
  });
  std::optional<std::uint32_t> current;
  std::size_t search_from = 0;
  for (const Occurrence& occurrence : found) {
    if (occurrence.alias != current) {
      current = occurrence.alias;
      search_from = 0;
    }
    // A search continues after an occurrence, accepted or not, so overlapping ones are not seen.
    if (occurrence.start < search_from) {
      continue;
    }
    const Alias& pair = pairs[occurrence.alias];
    const std::size_t end = occurrence.start + pair.alias.size();
    search_from = end;
    if (accepted_at(text, occurrence.start, end, index.ascii[occurrence.alias])) {
      matches.push_back(Match{pair.code, occurrence.start, end, pair.alias});
    }
  }
}

// Longest first; an alias inside a longer accepted one is dropped unless it names another region
// on exactly the same text ("congo" is both CG and CD).
std::vector<Match> accept_matches(std::vector<Match> matches) {
  std::stable_sort(matches.begin(), matches.end(), [](const Match& left, const Match& right) {
    return left.end - left.start > right.end - right.start;
  });
  std::vector<Span> spans;
  std::vector<Match> accepted;
  for (const Match& match : matches) {
    const bool covered = std::any_of(spans.begin(), spans.end(), [&match](const Span& span) {
      const bool around = span.start <= match.start && span.end >= match.end;
      const bool same_span = span.start == match.start && span.end == match.end;
      return around && (!same_span || span.code == match.code);
    });
    if (covered) {
      continue;
    }
    spans.push_back(Span{match.start, match.end, match.code});
    accepted.push_back(match);
  }
  return accepted;
}

std::string_view code_in_document(std::string_view flag_code) {
  for (const auto& [current, historical] : kFlagCodesInDocument) {
    if (flag_code == current) {
      return historical;
    }
  }
  return flag_code;
}

// Pairs of regional indicator symbols; any other character drops a pending half.
void add_flags(std::string_view text, std::vector<std::string>& regions,
               std::vector<std::string>& evidence) {
  std::optional<char> pending;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t scalar = base::utf8::next(text, pos);
    if (scalar < kRegionalIndicatorA || scalar > kRegionalIndicatorZ) {
      pending.reset();
      continue;
    }
    const char letter = static_cast<char>('A' + (scalar - kRegionalIndicatorA));
    if (!pending) {
      pending = letter;
      continue;
    }
    const std::string flag_code{*pending, letter};
    pending.reset();
    evidence.push_back(flag_code);
    regions.emplace_back(code_in_document(flag_code));
  }
}

RegionEvidence evidence_of_normalized(std::string_view text) {
  std::vector<Match> found;
  add_alias_matches(text, found);
  RegionEvidence result;
  for (const Match& match : accept_matches(std::move(found))) {
    result.regions.emplace_back(match.code);
    result.evidence.emplace_back(match.alias);
  }
  add_flags(text, result.regions, result.evidence);
  // A name holds a handful at most, so sorting small lists beats building ordered sets.
  // std::string orders by unsigned bytes, which is the order the record promises.
  for (std::vector<std::string>* list : {&result.regions, &result.evidence}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return result;
}

// ---- rates ----

struct RatePattern {
  const pcre2_code* code = nullptr;
  std::uint32_t group = 0;
};

std::string with_white_space_class(std::string_view pattern) {
  constexpr std::string_view kShorthand = R"(\s)";
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at = pattern.find(kShorthand); at != std::string_view::npos;
       at = pattern.find(kShorthand, pos)) {
    out.append(pattern.substr(pos, at - pos));
    out.append(kWhiteSpaceClass);
    pos = at + kShorthand.size();
  }
  out.append(pattern.substr(pos));
  return out;
}

// Deliberately never freed: callers on any thread may use the patterns until the process ends.
RatePattern compile_rate_pattern(std::string_view pattern) {
  const std::string source = with_white_space_class(pattern);
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                   PCRE2_UTF | PCRE2_UCP, &error_code, &error_offset, nullptr);
  if (code == nullptr) {
    constexpr std::size_t kMessageCapacity = 256;
    std::array<PCRE2_UCHAR, kMessageCapacity> message{};
    pcre2_get_error_message(error_code, message.data(), message.size());
    stop("bundled rate patterns", reinterpret_cast<const char*>(message.data()));
  }
  // Interpreted, not compiled to machine code: the helper refuses a process with code in
  // anonymous memory. Names are screened first (name_rate), so the proxy list is no slower.
  const int group =
      pcre2_substring_number_from_name(code, reinterpret_cast<PCRE2_SPTR>(kRateGroup));
  if (group <= 0 || static_cast<std::uint32_t>(group) >= kRateOvectorPairs) {
    stop("bundled rate patterns", "no group n");
  }
  return RatePattern{code, static_cast<std::uint32_t>(group)};
}

const std::array<RatePattern, 3>& patterns() {
  static const std::array<RatePattern, 3> PATTERNS = {
      compile_rate_pattern(kRatePatterns[0]),
      compile_rate_pattern(kRatePatterns[1]),
      compile_rate_pattern(kRatePatterns[2]),
  };
  return PATTERNS;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// A rate glued to a word, a number or a decimal point ("v1.2x", "2x3x") is not a rate.
bool glued(std::string_view text, std::size_t start, std::size_t end) {
  const auto joins = [](char byte) {
    return byte == '.' || is_ascii_digit(byte) || is_ascii_letter(byte);
  };
  return (start > 0 && joins(text[start - 1])) || (end < text.size() && joins(text[end]));
}

// The number of group n, or nothing when it is not a usable multiplier.
std::optional<double> read_multiplier(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  double value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Out of range means overflow (not finite) or underflow (below the minimum): invalid either way.
  if (error != std::errc{} || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  if (!std::isfinite(value) || value < kMinMultiplier || value > kMaxMultiplier) {
    return std::nullopt;
  }
  return value;
}

NodeMetadata metadata_from(RegionEvidence found, const NameRate& rate) {
  NodeMetadata metadata;
  metadata.regions = std::move(found.regions);
  metadata.evidence = std::move(found.evidence);
  metadata.region_status = RegionStatus::Unknown;
  metadata.region_reason = kReasonUnknown;
  if (metadata.regions.size() > 1) {
    metadata.region_status = RegionStatus::Ambiguous;
    metadata.region_reason = kReasonAmbiguous;
  } else if (const Region* region =
                 metadata.regions.size() == 1 ? find_region(metadata.regions.front()) : nullptr) {
    metadata.region_status = region->status;
    switch (region->status) {
      case RegionStatus::Supported:
        metadata.region_reason = kReasonSupported;
        break;
      case RegionStatus::Unsupported:
        metadata.region_reason = kReasonUnsupported;
        break;
      case RegionStatus::Restricted:
        metadata.region_reason = kReasonRestricted;
        break;
      case RegionStatus::Unknown:
        metadata.region_reason = kReasonUnknown;
        break;
      case RegionStatus::Ambiguous:
        metadata.region_reason = kReasonAmbiguous;
        break;
    }
  }
  metadata.eligible = metadata.region_status == RegionStatus::Supported;
  const RegionRules& document = rules();
  metadata.rule_version = document.version;
  metadata.rule_source = document.source;
  metadata.checked_at = document.checked_at;
  metadata.name_multiplier = rate.multiplier;
  metadata.multiplier_source = rate.source;
  return metadata;
}

}  // namespace

const RegionRules& rules() {
  static const RegionRules RULES = load_rules();
  return RULES;
}

const std::vector<Alias>& aliases() {
  static const std::vector<Alias> ALIASES = build_aliases();
  return ALIASES;
}

std::string normalize(std::string_view name) {
  std::string folded;
  folded.reserve(name.size());
  // Whether a character beyond A-Z changes when lowercased. Names are mostly ASCII, CJK, flags
  // and symbols, which have no case: there lowering A-Z is the whole full mapping.
  bool cased = false;
  std::size_t pos = 0;
  while (pos < name.size()) {
    char32_t scalar = base::utf8::next(name, pos);
    if (scalar >= kFullWidthFirst && scalar <= kFullWidthLast) {
      scalar -= kFullWidthOffset;
    } else if (scalar == kIdeographicSpace) {
      scalar = U' ';
    }
    if (scalar >= U'A' && scalar <= U'Z') {
      scalar += U'a' - U'A';
    } else if (scalar >= kAsciiLimit && !cased) {
      cased = u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_CHANGES_WHEN_LOWERCASED);
    }
    base::utf8::append(folded, scalar);
  }
  if (!cased) {
    return folded;
  }
  // The full mapping, with its contexts (a final sigma, for one), over the whole name.
  std::string lowered;
  icu::UnicodeString::fromUTF8(folded).toLower(icu::Locale::getRoot()).toUTF8String(lowered);
  return lowered;
}

RegionEvidence region_evidence(std::string_view name) {
  return evidence_of_normalized(normalize(name));
}

bool eligible(std::string_view name) {
  const RegionEvidence found = region_evidence(name);
  if (found.regions.size() != 1) {
    return false;
  }
  const Region* region = find_region(found.regions.front());
  return region != nullptr && region->status == RegionStatus::Supported;
}

NodeMetadata parse(std::string_view name) {
  const std::string normalized = normalize(name);
  return metadata_from(evidence_of_normalized(normalized), name_rate(normalized));
}

NameRate name_rate(std::string_view normalized_name) {
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(normalized_name.data());
  // The text reaches PCRE2 unchecked, so anything not well-formed is decoded first.
  std::string repaired;
  if (!base::utf8::is_valid(normalized_name)) {
    repaired = base::utf8::decode_lossy(normalized_name);
    normalized_name = repaired;
    subject = reinterpret_cast<PCRE2_SPTR>(repaired.data());
  }
  // Every pattern needs one of these: most names have none and skip the matching (which runs
  // interpreted).
  if (normalized_name.find('x') == std::string_view::npos &&
      normalized_name.find(kTimesSign) == std::string_view::npos &&
      normalized_name.find(kRateWord) == std::string_view::npos) {
    return NameRate{std::nullopt, RateSource::Unknown};
  }
  std::vector<double> values;
  bool invalid = false;
  // One block for the three patterns, each of which has a single group.
  const MatchData data(pcre2_match_data_create(kRateOvectorPairs, nullptr));
  for (const RatePattern& pattern : patterns()) {
    std::size_t offset = 0;
    while (offset < normalized_name.size()) {
      const int rc = pcre2_match(pattern.code, subject, normalized_name.size(), offset,
                                 PCRE2_NO_UTF_CHECK, data.get(), nullptr);
      if (rc < 0) {
        // No match, or a matching limit that these short patterns never reach.
        break;
      }
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
      const std::size_t start = ovector[0];
      const std::size_t end = ovector[1];
      assert(end > start);  // every pattern needs at least one character
      offset = end;
      if (glued(normalized_name, start, end)) {
        continue;
      }
      const std::size_t group_start = ovector[2 * pattern.group];
      const std::size_t group_end = ovector[2 * pattern.group + 1];
      const auto value =
          read_multiplier(normalized_name.substr(group_start, group_end - group_start));
      if (!value) {
        invalid = true;
      } else if (std::find(values.begin(), values.end(), *value) == values.end()) {
        values.push_back(*value);
      }
    }
  }
  if (invalid) {
    return NameRate{std::nullopt, RateSource::Invalid};
  }
  if (values.empty()) {
    return NameRate{std::nullopt, RateSource::Unknown};
  }
  if (values.size() == 1) {
    return NameRate{values.front(), RateSource::Name};
  }
  return NameRate{std::nullopt, RateSource::Conflict};
}

}  // namespace quorvine::node_metadata
