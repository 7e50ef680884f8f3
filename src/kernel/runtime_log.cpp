#include "kernel/runtime_log.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "base/utf8.hpp"
#include "store/app_log.hpp"

namespace quorvine::runtime {
namespace {

// Classification and hints look at no more of a line than this.
constexpr std::size_t kClassifyChars = 4096;
constexpr std::size_t kReadBufferBytes = 8192;
constexpr std::string_view kHidden = "[REDACTED]";

struct Rule {
  std::string_view pattern;
  std::string_view replacement;
};

constexpr std::array<Rule, 5> kRules = {{
    {redact_rules::URL_QUERY, redact_rules::URL_QUERY_REPLACEMENT},
    {redact_rules::UUID, redact_rules::UUID_REPLACEMENT},
    {redact_rules::SECRET_FIELD, redact_rules::SECRET_FIELD_REPLACEMENT},
    {redact_rules::URL_USERINFO, redact_rules::URL_USERINFO_REPLACEMENT},
    {redact_rules::JSON_SECRET_KEY, redact_rules::JSON_SECRET_KEY_REPLACEMENT},
}};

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

// Compiled once; never freed, since a reader thread may still mask during static destruction.
// A pattern that fails to compile stays null, and redact then hides the whole text.
const std::array<pcre2_code*, kRules.size()>& compiled_rules() {
  static const std::array<pcre2_code*, kRules.size()> codes = [] {
    std::array<pcre2_code*, kRules.size()> out{};
    for (std::size_t i = 0; i < kRules.size(); ++i) {
      int error_code = 0;
      PCRE2_SIZE error_offset = 0;
      out[i] = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kRules[i].pattern.data()),
                             kRules[i].pattern.size(), PCRE2_UTF | PCRE2_UCP, &error_code,
                             &error_offset, nullptr);
      if (out[i] != nullptr) {
        pcre2_jit_compile(out[i], PCRE2_JIT_COMPLETE);
      }
    }
    return out;
  }();
  return codes;
}

// One global substitution. Fails closed: should matching fail, the text is hidden.
std::string substitute(const pcre2_code* code, const std::string& text,
                       std::string_view replacement) {
  if (code == nullptr) {
    return std::string(kHidden);
  }
  std::string out(text.size() + text.size() / 2 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = out.size();
    const int rc = pcre2_substitute(
        code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK, nullptr,
        nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
        reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (rc >= 0) {
      out.resize(length);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) {
      return std::string(kHidden);
    }
    out.resize(length);
  }
  return std::string(kHidden);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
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
  const std::string line = base::utf8::decode_lossy(raw);
  push_log(*ring, classify_line(line), source, line);
}

}  // namespace

std::string redact(std::string_view text) {
  const auto& codes = compiled_rules();
  std::string result =
      base::utf8::is_valid(text) ? std::string(text) : base::utf8::decode_lossy(text);
  for (std::size_t i = 0; i < kRules.size(); ++i) {
    result = substitute(codes[i], result, kRules[i].replacement);
  }
  return result;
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
  if (line.find("level=error") != std::string_view::npos ||
      line.find("level=fatal") != std::string_view::npos) {
    return "error";
  }
  if (line.find("level=warn") != std::string_view::npos) {
    return "warn";
  }
  return "info";
}

std::string_view hint_for(std::string_view level, std::string_view message) {
  if (level != "warning" && level != "error" && level != "warn") {
    return {};
  }
  const std::string lowered = ascii_lower(base::utf8::prefix(message, kClassifyChars));
  for (const Hint& hint : kHints) {
    for (const std::string_view word : hint.words) {
      if (!word.empty() && lowered.find(word) != std::string::npos) {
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

}  // namespace quorvine::runtime
