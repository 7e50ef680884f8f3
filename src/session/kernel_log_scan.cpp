#include "session/kernel_log_scan.hpp"

#include <algorithm>
#include <array>

namespace quorvine::session {
namespace {

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

std::string lowercase_ascii(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return lower;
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
  const std::string lower = lowercase_ascii(message);
  const std::vector<std::string_view> words = words_of(lower);
  if (about_a_connection(lower, words)) {
    return false;
  }
  return std::any_of(words.begin(), words.end(), [](std::string_view word) {
    return names_tun_device(word) || names_routes(word);
  });
}

std::optional<std::string> find_tun_setup_failure(const std::vector<runtime::RuntimeLog>& lines,
                                                  base::Timestamp started_at) {
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (line->timestamp < started_at || line->level != "error") {
      continue;
    }
    if (is_tun_setup_message(line->message)) {
      return line->message;
    }
  }
  return std::nullopt;
}

}  // namespace quorvine::session
