#pragma once
// UTF-8 text helpers that work on Unicode scalar values, never on bytes.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvine::base::utf8 {

inline constexpr char32_t kReplacement = U'\uFFFD';

// True when the bytes are well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid(std::string_view bytes);

// Decodes bytes, replacing each maximal ill-formed subsequence with U+FFFD.
std::string decode_lossy(std::string_view bytes);

// Decodes the scalar value at `pos` and advances `pos` past it. An ill-formed sequence yields
// U+FFFD and advances by its maximal ill-formed prefix (at least one byte).
char32_t next(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of a scalar value (surrogates and values above U+10FFFF become U+FFFD).
void append(std::string& out, char32_t scalar);

// Number of scalar values.
std::size_t count(std::string_view text);

// The first `max_scalars` scalar values of the text.
std::string_view prefix(std::string_view text, std::size_t max_scalars);

// Unicode White_Space property.
bool is_white_space(char32_t scalar);

// General category Cc: U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t scalar);

// General category Cf (format characters: soft hyphen, zero-width space and joiners, bidi
// controls, the byte-order mark, tags, ...), from ICU's character data.
bool is_format(char32_t scalar);

// The ASCII letters A to Z made lower case; every other byte is kept as it is.
std::string ascii_lower(std::string_view text);

// Removes leading and trailing Unicode White_Space.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// The lines of a text, split at line feeds, each without a trailing carriage return; a final line
// feed starts no empty line.
std::vector<std::string_view> lines(std::string_view text);

}  // namespace quorvine::base::utf8
