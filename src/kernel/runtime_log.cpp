#include "kernel/runtime_log.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "base/utf8.hpp"
#include "store/app_log.hpp"
#include "store/known_secrets.hpp"

namespace quorvine::runtime {
namespace {

// Classification and hints look at no more of a line than this.
constexpr std::size_t kClassifyChars = 4096;
constexpr std::size_t kReadBufferBytes = 8192;
constexpr std::string_view kHidden = "[REDACTED]";

struct Hint {
  std::array<std::string_view, 3> words;
  std::string_view text;
};

constexpr std::array<Hint, 5> kHints = {{
    {{"certificate", "x509", ""}, "核心 TLS/证书校验失败；请核对时间、节点证书或网络检查软件"},
    {{"no such host", "dns resolve", "dns lookup"},
     "核心 DNS 解析失败；请检查节点域名和订阅 DNS 配置"},
    {{"timeout", "timed out", ""}, "核心网络连接或读取超时；不等同于模型流中断"},
    {{"connection reset", "broken pipe", "unexpected eof"},
     "核心连接被重置或提前关闭；不等同于模型流中断"},
    {{"connection refused", "actively refused", ""},
     "核心连接被拒绝；请核对节点服务、端口及本机防火墙"},
}};
constexpr std::string_view kGenericErrorHint =
    "核心报告错误；请结合当前会话的 Mihomo 日志检查（应用日志不持久化原始流量明细）";

// ---- redaction ----

// What a candidate position may start. Ties at one position go to the lower value.
enum class Shape : std::uint8_t { Url, QuotedKey, EscapedQuotedKey, Uuid, SecretField };

struct Candidate {
  std::size_t start;
  Shape shape;
};

enum PatternIndex : std::size_t {
  kUuid,
  kSecretFieldSingleQuoted,
  kSecretField,
  kQuotedDoubleQuoted,
  kQuotedSingleQuoted,
  kQuotedBare,
  kEscapedQuoted,
  kEscapedBare,
  kPatternCount,
};

// The anchored patterns of the shapes found by the scan; the URL is taken apart by hand.
// Group 1, where present, is the head kept in front of the mask.
std::array<std::string, kPatternCount> patterns() {
  // A bare key begins a word, except that any key ending in "token" counts (api_token=,
  // accessToken:); a quoted key is the whole quoted word ("x-auth-token", 'api_token').
  const std::string bare_key = R"((?:\b(?:secret|password|passwd|uuid)|token))";
  const std::string quoted_key = R"((?:[A-Za-z0-9_-]*token|secret|password|passwd|uuid))";
  // A quoted value runs to its closing quote, escapes included, or to the end of the text.
  const std::string single_quoted = R"([^'\\]*+(?:\\.[^'\\]*+)*+)";
  const std::string double_quoted = R"([^"\\]*+(?:\\.[^"\\]*+)*+)";
  std::array<std::string, kPatternCount> out;
  out[kUuid] = R"(\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b)";
  // `password = 'two words'`; otherwise the value up to white space, a quote, ',' or '}'.
  out[kSecretFieldSingleQuoted] = "(?i)(" + bare_key + R"(\s*[:=]\s*'))" + single_quoted;
  out[kSecretField] = "(?i)(" + bare_key + R"(\s*[:=]\s*["']?)[^\s"',}]+)";
  // `"password":"x"` and `{'password': 'x'}`, with the value's escapes; `"password": 12345`.
  out[kQuotedDoubleQuoted] = "(?i)([\"']" + quoted_key + R"(["']\s*:\s*"))" + double_quoted;
  out[kQuotedSingleQuoted] = "(?i)([\"']" + quoted_key + R"(["']\s*:\s*'))" + single_quoted;
  out[kQuotedBare] = "(?i)([\"']" + quoted_key + R"(["']\s*:\s*)[^\s"',}\]{\[]+)";
  // The same inside a quoted kernel message: `{\"password\":\"x\"}`.
  out[kEscapedQuoted] = R"re((?i)(\\")re" + quoted_key + R"re(\\"\s*:\s*\\")(?:[^"\\]|\\[^"])*)re";
  out[kEscapedBare] = R"re((?i)(\\")re" + quoted_key + R"re(\\"\s*:\s*)[^\s"',}\]{\[\\]+)re";
  return out;
}

constexpr std::string_view kUuidMask = "[UUID]";

// Compiled once, anchored at the offset they are run from; never freed, since a reader thread
// may still mask during static destruction. A pattern that fails to compile stays null, and the
// text is then hidden whole.
const std::array<pcre2_code*, kPatternCount>& compiled_patterns() {
  static const std::array<pcre2_code*, kPatternCount> codes = [] {
    const std::array<std::string, kPatternCount> sources = patterns();
    std::array<pcre2_code*, kPatternCount> out{};
    for (std::size_t i = 0; i < kPatternCount; ++i) {
      int error_code = 0;
      PCRE2_SIZE error_offset = 0;
      out[i] = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(sources[i].data()), sources[i].size(),
                             PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED, &error_code, &error_offset,
                             nullptr);
      if (out[i] != nullptr) {
        pcre2_jit_compile(out[i], PCRE2_JIT_COMPLETE);
      }
    }
    return out;
  }();
  return codes;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

pcre2_match_data* thread_match_data() {
  thread_local const std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create(2, nullptr));
  return data.get();
}

// Thrown when matching itself fails (not "no match"): the caller hides the whole text.
struct MatchFailure {};

// The end of `pattern` matched at `start`, with the end of its head; none when it does not match.
struct Anchored {
  std::size_t end;
  std::size_t head_end;
};

std::optional<Anchored> match_at(std::size_t pattern, std::string_view text, std::size_t start) {
  const pcre2_code* code = compiled_patterns()[pattern];
  pcre2_match_data* data = thread_match_data();
  if (code == nullptr || data == nullptr) {
    throw MatchFailure{};
  }
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                             PCRE2_NO_UTF_CHECK, data, nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) {
    return std::nullopt;
  }
  if (rc < 0) {
    throw MatchFailure{};
  }
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  const std::size_t head_end = rc >= 2 && ovector[3] != PCRE2_UNSET ? ovector[3] : ovector[0];
  return Anchored{ovector[1], head_end};
}

// The length of the white-space character at `i` (PCRE2's Unicode \s), or 0.
std::size_t space_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t at) {
    return at < text.size() ? static_cast<unsigned char>(text[at]) : 0U;
  };
  const unsigned char c = byte(i);
  if (c == ' ' || (c >= '\t' && c <= '\r')) {
    return 1;
  }
  if (c < 0xC2U) {
    return 0;
  }
  const unsigned char c1 = byte(i + 1);
  const unsigned char c2 = byte(i + 2);
  if (c == 0xC2U && c1 == 0xA0U) {
    return 2;  // U+00A0
  }
  if ((c == 0xE1U && c1 == 0x9AU && c2 == 0x80U) ||  // U+1680
      (c == 0xE2U && c1 == 0x80U &&
       (c2 <= 0x8AU || c2 == 0xA8U || c2 == 0xA9U || c2 == 0xAFU)) ||  // U+2000-200A, 2028-9, 202F
      (c == 0xE2U && c1 == 0x81U && c2 == 0x9FU) ||                    // U+205F
      (c == 0xE3U && c1 == 0x80U && c2 == 0x80U)) {                    // U+3000
    return c2 >= 0x80U ? 3 : 0;
  }
  return 0;
}

// The first position at or after `i` holding white space or one of `stops`, or `text.size()`.
std::size_t find_stop(std::string_view text, std::size_t i, std::string_view stops) {
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (stops.find(c) != std::string_view::npos || space_length(text, i) != 0) {
      return i;
    }
  }
  return text.size();
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '.' || c == '-';
}

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_ascii_word_byte(char c) {
  return is_letter(c) || (c >= '0' && c <= '9') || c == '_';
}

// A byte of a quoted key word: "api_token", "x-auth-token".
bool is_key_byte(char c) {
  return is_ascii_word_byte(c) || c == '-';
}

bool starts_with_ascii_ci(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) {
    return false;
  }
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != word[i]) {
      return false;
    }
  }
  return true;
}

bool starts_secret_key(std::string_view text, std::size_t at) {
  return starts_with_ascii_ci(text, at, "token") || starts_with_ascii_ci(text, at, "secret") ||
         starts_with_ascii_ci(text, at, "passw") || starts_with_ascii_ci(text, at, "uuid");
}

// The bytes at which find_candidates looks further.
constexpr std::array<bool, 256> kTriggerBytes = [] {
  std::array<bool, 256> table{};
  for (const unsigned char c : std::string_view(":-tTsSpPuU")) {
    table[c] = true;
  }
  return table;
}();

// Every position in [from, text.size()) where a masked shape may begin, in text order.
std::vector<Candidate> find_candidates(std::string_view text, std::size_t from) {
  std::vector<Candidate> found;
  bool unordered = false;
  const auto push = [&](std::size_t start, Shape shape) {
    unordered = unordered || (!found.empty() && start < found.back().start);
    found.push_back(Candidate{start, shape});
  };
  // The start of the key word holding the last "token" seen, so that a run of them is walked
  // back over once, not once per "token".
  std::size_t last_token = std::string_view::npos;
  std::size_t last_key_start = 0;
  const auto key_start = [&](std::size_t at) {
    std::size_t start = at;
    while (start > from && start != last_token && is_key_byte(text[start - 1])) {
      --start;
    }
    if (start == last_token) {
      start = last_key_start;
    }
    last_token = at;
    last_key_start = start;
    return start;
  };
  for (std::size_t i = from; i < text.size(); ++i) {
    if (!kTriggerBytes[static_cast<unsigned char>(text[i])]) {
      continue;
    }
    // A key begins a word: after an ASCII letter, digit or '_' it cannot match; a key ending in
    // "token" is the exception.
    if (text[i] != ':' && text[i] != '-' && i > 0 && is_ascii_word_byte(text[i - 1]) &&
        !((text[i] == 't' || text[i] == 'T') && starts_with_ascii_ci(text, i, "token"))) {
      continue;
    }
    switch (text[i]) {
      case ':':
        if (i + 2 < text.size() && text[i + 1] == '/' && text[i + 2] == '/') {
          std::size_t start = i;
          while (start > from && is_scheme_char(text[start - 1])) {
            --start;
          }
          while (start < i && !is_letter(text[start])) {
            ++start;
          }
          if (start < i) {
            push(start, Shape::Url);
          }
        }
        break;
      case '-':
        if (i >= from + 8 && i + 28 <= text.size() &&
            std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i - 8),
                        text.begin() + static_cast<std::ptrdiff_t>(i), is_hex)) {
          push(i - 8, Shape::Uuid);
        }
        break;
      case 't':
      case 'T':
      case 's':
      case 'S':
      case 'p':
      case 'P':
      case 'u':
      case 'U':
        if (starts_secret_key(text, i)) {
          const std::size_t key = starts_with_ascii_ci(text, i, "token") ? key_start(i) : i;
          if (key >= from + 2 && text[key - 1] == '"' && text[key - 2] == '\\') {
            push(key - 2, Shape::EscapedQuotedKey);
          } else if (key >= from + 1 && (text[key - 1] == '"' || text[key - 1] == '\'')) {
            push(key - 1, Shape::QuotedKey);
          }
          push(i, Shape::SecretField);
        }
        break;
      default:
        break;
    }
  }
  if (unordered) {
    std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
      return a.start != b.start ? a.start < b.start : a.shape < b.shape;
    });
  }
  return found;
}

void mask_range(std::string_view text, std::size_t from, std::string& out);

// `scheme://userinfo@host/path?query`: the userinfo (up to the last '@' before the host) and,
// for http and https, the query are masked; what lies between is masked as any other text.
// None when there is nothing to mask.
// The end of the last path scanned, kept across the URLs of one range: URLs nested in one
// another's path share it, so a line of many of them is still read once.
struct PathEndMemo {
  std::size_t from = std::string_view::npos;
  std::size_t end = 0;
};

std::optional<std::size_t> mask_url(std::string_view text, std::size_t start, PathEndMemo& memo,
                                    std::string& out) {
  const std::size_t colon = text.find("://", start);
  const std::size_t after_scheme = colon + 3;
  const std::size_t authority_end = find_stop(text, after_scheme, "/?#");
  // The userinfo ends at the last '@' of the authority.
  const std::size_t at_in_authority =
      text.substr(after_scheme, authority_end - after_scheme).rfind('@');
  const bool has_userinfo = at_in_authority != std::string_view::npos && at_in_authority > 0;
  const std::size_t host = has_userinfo ? after_scheme + at_in_authority + 1 : after_scheme;
  const std::string_view scheme = text.substr(start, after_scheme - start);
  const bool http = scheme.ends_with("http://") || scheme.ends_with("https://");
  if (memo.from == std::string_view::npos || after_scheme < memo.from || after_scheme > memo.end) {
    memo = PathEndMemo{after_scheme, find_stop(text, after_scheme, "?")};
  }
  const std::size_t path_end = memo.end;
  const bool masks_query = http && path_end > after_scheme && path_end + 1 < text.size() &&
                           text[path_end] == '?' && space_length(text, path_end + 1) == 0;
  if (!has_userinfo && !masks_query) {
    return std::nullopt;
  }
  out.append(scheme);
  if (has_userinfo) {
    out += kHidden;
    out += '@';
  }
  if (!masks_query) {
    return host;
  }
  mask_range(text.substr(0, path_end), host, out);
  out += '?';
  out += kHidden;
  return find_stop(text, path_end + 1, "");
}

// Masks one candidate; its end, or none when the shape does not match there.
std::optional<std::size_t> mask_candidate(std::string_view text, const Candidate& candidate,
                                          PathEndMemo& memo, std::string& out) {
  const auto masked = [&](std::optional<Anchored> match,
                          std::string_view mask) -> std::optional<std::size_t> {
    if (!match) {
      return std::nullopt;
    }
    out.append(text.substr(candidate.start, match->head_end - candidate.start));
    out += mask;
    return match->end;
  };
  switch (candidate.shape) {
    case Shape::Url:
      return mask_url(text, candidate.start, memo, out);
    case Shape::Uuid:
      return masked(match_at(kUuid, text, candidate.start), kUuidMask);
    case Shape::SecretField:
      if (auto quoted =
              masked(match_at(kSecretFieldSingleQuoted, text, candidate.start), kHidden)) {
        return quoted;
      }
      return masked(match_at(kSecretField, text, candidate.start), kHidden);
    case Shape::QuotedKey:
      for (const PatternIndex pattern : {kQuotedDoubleQuoted, kQuotedSingleQuoted, kQuotedBare}) {
        if (auto quoted = masked(match_at(pattern, text, candidate.start), kHidden)) {
          return quoted;
        }
      }
      return std::nullopt;
    case Shape::EscapedQuotedKey:
      if (auto quoted = masked(match_at(kEscapedQuoted, text, candidate.start), kHidden)) {
        return quoted;
      }
      return masked(match_at(kEscapedBare, text, candidate.start), kHidden);
  }
  return std::nullopt;
}

// Appends text[from, end) to `out` with every shape masked, leftmost first, without overlap.
void mask_range(std::string_view text, std::size_t from, std::string& out) {
  std::size_t copied = from;
  PathEndMemo memo;
  for (const Candidate& candidate : find_candidates(text, from)) {
    if (candidate.start < copied) {
      continue;
    }
    std::string replacement;
    if (const auto end = mask_candidate(text, candidate, memo, replacement)) {
      out.append(text.substr(copied, candidate.start - copied));
      out += replacement;
      copied = *end;
    }
  }
  out.append(text.substr(copied));
}

// Where a cut at `limit` bytes lands on the start of a UTF-8 character.
std::size_t char_boundary(std::string_view text, std::size_t limit) {
  if (limit >= text.size()) {
    return text.size();
  }
  while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0U) == 0x80U) {
    --limit;
  }
  return limit;
}

void push_raw_line(const LogRingHandle& ring, std::string_view source, std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') {
    raw.remove_suffix(1);
  }
  // The markers are ASCII, so invalid bytes never change the level; redact decodes them.
  push_log(*ring, classify_line(raw), source, raw);
}

}  // namespace

std::string redact(std::string_view text) {
  // Known secrets go first, whatever surrounds them; then one pass masks every shape.
  std::string decoded;
  if (!base::utf8::is_valid(text)) {
    decoded = base::utf8::decode_lossy(text);
    text = decoded;
  }
  const std::optional<std::string> masked = known_secrets::mask_if_found(text);
  const std::string_view source = masked ? std::string_view(*masked) : text;
  std::string out;
  out.reserve(source.size());
  try {
    mask_range(source, 0, out);
  } catch (const MatchFailure&) {
    return std::string(kHidden);
  }
  return out;
}

std::string runtime_logs_json(const std::vector<RuntimeLog>& lines) {
  return record::write_compact(lines);
}

void LogRing::append(RuntimeLog line) {
  const std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
  while (lines_.size() > kLogRingCapacity) {
    lines_.pop_front();
  }
}

std::vector<RuntimeLog> LogRing::newest(std::size_t limit) const {
  const std::lock_guard lock(mutex_);
  const std::size_t count = std::min(limit, lines_.size());
  return {lines_.end() - static_cast<std::ptrdiff_t>(count), lines_.end()};
}

void LogRing::clear() {
  const std::lock_guard lock(mutex_);
  lines_.clear();
}

std::size_t LogRing::size() const {
  const std::lock_guard lock(mutex_);
  return lines_.size();
}

std::string_view classify_line(std::string_view line) {
  constexpr std::string_view kMarker = "level=";
  bool warn = false;
  // One pass over the markers: an error or fatal one anywhere wins over a warning.
  for (std::size_t at = line.find(kMarker); at != std::string_view::npos;
       at = line.find(kMarker, at + 1)) {
    const std::string_view word = line.substr(at + kMarker.size());
    if (word.starts_with("error") || word.starts_with("fatal")) {
      return "error";
    }
    warn = warn || word.starts_with("warn");
  }
  return warn ? "warn" : "info";
}

std::string_view hint_for(std::string_view level, std::string_view message) {
  if (level != "warning" && level != "error" && level != "warn") {
    return {};
  }
  // At most 4096 characters of up to 4 bytes each, lowered on the stack.
  const std::string_view head = base::utf8::prefix(message, kClassifyChars);
  std::array<char, kClassifyChars * 4> buffer;  // NOLINT: filled below before it is read
  std::transform(head.begin(), head.end(), buffer.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  const std::string_view lowered(buffer.data(), head.size());
  for (const Hint& hint : kHints) {
    for (const std::string_view word : hint.words) {
      if (!word.empty() && lowered.find(word) != std::string_view::npos) {
        return hint.text;
      }
    }
  }
  return level == "error" ? kGenericErrorHint : std::string_view();
}

void push_log(LogRing& ring, std::string_view level, std::string_view source,
              std::string_view message) {
  if (source == kSourceRuntime) {
    app_log::record(level == "error" ? app_log::LogLevel::Error : app_log::LogLevel::Info,
                    app_log::LogSource::Runtime, message);
  } else if (const std::string_view hint = hint_for(level, message); !hint.empty()) {
    app_log::record(level == "error" ? app_log::LogLevel::Error : app_log::LogLevel::Warn,
                    app_log::LogSource::CoreNetwork, hint);
  }
  ring.append(RuntimeLog{.timestamp = base::now_utc(),
                         .level = std::string(level),
                         .source = std::string(source),
                         .message = redact(message)});
}

void drain_log_stream(const LogRingHandle& ring, std::string_view source,
                      base::process::Fd stream) {
  std::array<char, kReadBufferBytes> buffer{};
  std::string pending;
  // Set while the rest of an over-long line is being skipped up to its line feed.
  bool skipping = false;
  for (;;) {
    const ssize_t got = ::read(stream.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      const std::size_t newline = chunk.find('\n');
      const std::string_view segment = chunk.substr(0, newline);
      if (!skipping) {
        const std::size_t room = kMaxLineBytes - pending.size();
        if (segment.size() > room) {
          pending.append(segment.substr(0, room));
          pending.resize(char_boundary(pending, kMaxLineBytes));
          push_raw_line(ring, source, pending);
          pending.clear();
          skipping = true;
        } else {
          pending.append(segment);
        }
      }
      if (newline == std::string_view::npos) {
        break;
      }
      if (!skipping) {
        push_raw_line(ring, source, pending);
      }
      pending.clear();
      skipping = false;
      chunk.remove_prefix(newline + 1);
    }
  }
  if (!skipping && !pending.empty()) {
    push_raw_line(ring, source, pending);
  }
}

bool spawn_log_reader(LogRingHandle ring, std::string source, base::process::Fd stream) {
  try {
    std::thread([ring = std::move(ring), source = std::move(source),
                 stream = std::move(stream)]() mutable {
      drain_log_stream(ring, source, std::move(stream));
    }).detach();
    return true;
  } catch (const std::system_error&) {
    // The lambda, and with it the read end, is gone: the kernel gets EPIPE instead of blocking.
    return false;
  }
}

namespace {

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Runs of ASCII letters and digits; everything else separates words.
std::vector<std::string_view> words_of(std::string_view lower) {
  std::vector<std::string_view> words;
  std::size_t begin = 0;
  while (begin < lower.size()) {
    while (begin < lower.size() && !is_word_char(lower[begin])) {
      ++begin;
    }
    std::size_t end = begin;
    while (end < lower.size() && is_word_char(lower[end])) {
      ++end;
    }
    if (end > begin) {
      words.push_back(lower.substr(begin, end - begin));
    }
    begin = end;
  }
  return words;
}

bool digits_only(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool names_tun_device(std::string_view word) {
  if (word.starts_with("utun")) {
    return digits_only(word.substr(4));
  }
  if (word.starts_with("tun")) {
    return digits_only(word.substr(3));
  }
  return false;
}

bool names_routes(std::string_view word) {
  return word == "route" || word == "routes" || word == "routing";
}

// Connection lines and dial errors name a node or a host, not the device.
bool about_a_connection(std::string_view lower, const std::vector<std::string_view>& words) {
  constexpr std::array<std::string_view, 3> kConnectionPhrases = {"-->", "no route to host",
                                                                  "network is unreachable"};
  for (std::string_view phrase : kConnectionPhrases) {
    if (lower.find(phrase) != std::string_view::npos) {
      return true;
    }
  }
  return std::find(words.begin(), words.end(), "dial") != words.end();
}

}  // namespace

bool is_tun_setup_message(std::string_view message) {
  const std::string lower = base::utf8::ascii_lower(message);
  const std::vector<std::string_view> words = words_of(lower);
  if (about_a_connection(lower, words)) {
    return false;
  }
  return std::any_of(words.begin(), words.end(), [](std::string_view word) {
    return names_tun_device(word) || names_routes(word);
  });
}

}  // namespace quorvine::runtime
