/*
 * Parses URLs, resolves relative ones against a base, writes them back as text and encodes text
 * for use inside them. run_parser cleans the input and hands it to Parser, a state machine that
 * reads one byte at a time and fills a Record; url_from then flattens the Record into a Url. A
 * base takes the opposite way through record_from first. Hosts go through parse_host, which
 * settles on IPv6, opaque, IPv4 or domain and stores the normalized spelling. The percent-encode
 * sets are shared by the parser and the public encoding functions, and the first Failure ends the
 * parse.
 */
#include "base/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <iterator>
#include <limits>
#include <memory>
#include <string>

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace quorvine::base::url {
namespace {

// Lies outside the byte values 0 to 255, so the end of input cannot be confused with a byte. This
// is why the classifiers take an int.
constexpr int kEof = -1;
constexpr std::uint64_t kMaxInputBytes = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kMaxPort = 65535;
constexpr std::size_t kIpv6Pieces = 8;
constexpr std::size_t kMaxIpv4Parts = 4;
constexpr std::uint8_t kMaxIpv4Byte = 255;
constexpr std::string_view kHexUpper = "0123456789ABCDEF";
constexpr std::string_view kHexLower = "0123456789abcdef";

// ---------------------------------------------------------------------------------------------
// Code point classes and percent-encoding

bool is_ascii_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_hex_digit(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alphanumeric(int c) {
  return is_ascii_alpha(c) || is_ascii_digit(c);
}
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// Callers test the character with is_ascii_hex_digit or an equally strict check first.
int hex_value(int c) {
  return hex_digit_value(static_cast<char>(c));
}

// `c > 0` keeps out kEof, which the cast would turn into an ordinary char, and NUL, which callers
// have to test themselves.
bool is_one_of(int c, std::string_view set) {
  return c > 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_forbidden_host_code_point(int c) {
  return c == 0 || is_one_of(c, "\t\n\r #/:<>?@[\\]^|");
}

// Applied after percent-decoding, so a '%' found here is a literal one: "a%25b" decodes to "a%b"
// and is refused.
bool is_forbidden_domain_code_point(int c) {
  return is_forbidden_host_code_point(c) || (c >= 0 && c <= 0x1F) || c == '%' || c == 0x7F;
}

// The standard's percent-encode sets, plus PathSegment: everything but the unreserved characters
// (letters, digits, "-._~"), so that a name stays one segment whatever router reads it and a '%'
// in it stays literal.
enum class EncodeSet {
  C0Control,
  Fragment,
  Query,
  SpecialQuery,
  Path,
  Userinfo,
  Component,
  Form,
  PathSegment
};

// The path, userinfo and component sets below build on this one in turn, so a character added here
// is encoded in all of them, and in form encoding too.
bool in_query_set(int c) {
  return is_one_of(c, " \"#<>");
}
bool in_path_set(int c) {
  return in_query_set(c) || is_one_of(c, "?`{}");
}
bool in_userinfo_set(int c) {
  return in_path_set(c) || is_one_of(c, "/:;=@[\\]^|");
}
bool in_component_set(int c) {
  return in_userinfo_set(c) || is_one_of(c, "$%&+,");
}

bool should_encode(unsigned char byte, EncodeSet set) {
  // Every set holds the C0 controls and everything above U+007E, so the bytes of a multi-byte
  // UTF-8 sequence are always encoded, one by one.
  if (byte < 0x20 || byte > 0x7E) {
    return true;
  }
  const int c = byte;
  switch (set) {
    case EncodeSet::C0Control:
      // Printable ASCII passes unchanged, including '%' and the space.
      return false;
    case EncodeSet::Fragment:
      return is_one_of(c, " \"<>`");
    case EncodeSet::Query:
      return in_query_set(c);
    case EncodeSet::SpecialQuery:
      return in_query_set(c) || c == '\'';
    case EncodeSet::Path:
      return in_path_set(c);
    case EncodeSet::Userinfo:
      return in_userinfo_set(c);
    case EncodeSet::Component:
      return in_component_set(c);
    case EncodeSet::Form:
      // On top of the component set this leaves only letters, digits and "*-._" unencoded. The
      // space never shows as %20 in form text because form_urlencode handles it first.
      return in_component_set(c) || is_one_of(c, "!'()~");
    case EncodeSet::PathSegment:
      return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               is_one_of(c, "-._~"));
  }
  return true;
}

void append_percent_encoded_byte(std::string& out, unsigned char byte) {
  out += '%';
  out += kHexUpper[byte >> 4U];
  out += kHexUpper[byte & 0x0FU];
}

// The sets from C0Control to Userinfo leave '%' alone, so escapes already in a URL pass through
// and "%41" stays "%41". Component, Form and PathSegment write '%' as "%25" and therefore expect
// plain text.
void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (should_encode(byte, set)) {
      append_percent_encoded_byte(out, byte);
    } else {
      out += c;
    }
  }
}

std::string encoded(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  append_encoded(out, text, set);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

bool is_single_dot_segment(std::string_view s) {
  return s == "." || equals_ignoring_ascii_case(s, "%2e");
}

// Path segments keep the escapes of the input, so the encoded spellings have to count as dots as
// well. Otherwise "/a/%2E%2E/b" would keep its middle segment instead of becoming "/b".
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ignoring_ascii_case(s, ".%2e") ||
         equals_ignoring_ascii_case(s, "%2e.") || equals_ignoring_ascii_case(s, "%2e%2e");
}

// Takes '|' as well as ':'; the path state rewrites the '|' to ':' when the letter opens a file
// path.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

// The drive must be a whole segment: "C|/x" and "C:" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || is_one_of(s[2], "/\\?#"));
}

// Compares exactly, so the scheme must already be in lower case, as the parser leaves it. The
// answer decides whether '\' acts as a slash, whether hosts are domains or opaque, and how quotes
// in a query are encoded.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// ---------------------------------------------------------------------------------------------
// Hosts

struct Host {
  std::string text;
  HostKind kind = HostKind::Empty;
};

// Gives at least one part, so callers may use back() without a check: "" yields one empty part and
// "a..b" yields "a", "" and "b". The views point into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// The IPv4 number parser; values that do not fit 32 bits saturate, which every caller refuses.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  // Above every limit the callers test, the largest being 2^32, and small enough that a further
  // multiplication by 16 fits in 64 bits. Digits of any number can therefore be read without
  // overflow.
  constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40U;
  if (text.empty()) {
    return std::nullopt;
  }
  // The prefix picks the radix: "0x1F" is 31, "010" is 8, and "08" is invalid because 8 is no
  // octal digit. A lone "0" stays decimal, and "0x" with nothing behind it counts as 0.
  std::uint64_t radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    const bool valid = radix == 16
                           ? is_ascii_hex_digit(c)
                           : (is_ascii_digit(c) && static_cast<std::uint64_t>(c - '0') < radix);
    if (!valid) {
      return std::nullopt;
    }
    value = std::min(value * radix + static_cast<std::uint64_t>(hex_value(c)), kSaturated);
  }
  return value;
}

// Decides whether a host has to be an IPv4 address. One trailing dot is ignored, so "1.2.3.4."
// qualifies. A last part made of digits counts even when it is no valid number: "a.08" gets true
// here and is then refused by parse_ipv4 rather than accepted as a domain.
bool ends_in_a_number(std::string_view text) {
  std::vector<std::string_view> parts = split(text, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) {
      return false;
    }
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<std::uint32_t, Failure> parse_ipv4(std::string_view text) {
  std::vector<std::string_view> parts = split(text, '.');
  if (parts.back().empty() && parts.size() > 1) {
    parts.pop_back();
  }
  if (parts.size() > kMaxIpv4Parts) {
    return fail(Failure::Ipv4TooManyParts);
  }
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const std::optional<std::uint64_t> number = parse_ipv4_number(part);
    if (!number) {
      return fail(Failure::Ipv4NonNumericPart);
    }
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > kMaxIpv4Byte) {
      return fail(Failure::Ipv4OutOfRangePart);
    }
  }
  // The last number fills all the bytes the earlier parts left.
  const std::size_t free_bytes = kMaxIpv4Parts + 1 - numbers.size();
  // Four parts leave one byte for the last number, two parts leave three bytes (limit 2^24) and a
  // single part leaves all four. That last limit is 2^32, hence the 64-bit shift.
  if (numbers.back() >= (std::uint64_t{1} << (8U * free_bytes))) {
    return fail(Failure::Ipv4OutOfRangePart);
  }
  // Earlier parts fill the address from the top byte down: "127.1" is 1 + (127 << 24), which is
  // 127.0.0.1.
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8U * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> static_cast<unsigned>(shift)) & 0xFFU);
    if (shift > 0) {
      out += '.';
    }
  }
  return out;
}

using Ipv6Address = std::array<std::uint16_t, kIpv6Pieces>;

// Takes the text between the brackets. Pieces are stored from the left as they are read, and
// `compress` remembers the index just after the "::"; the pieces read after that index are moved
// to the right end once the text is used up.
Result<Ipv6Address, Failure> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  const auto at = [&](std::size_t index) -> int {
    return index < input.size() ? static_cast<unsigned char>(input[index]) : kEof;
  };
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') {
      return fail(Failure::Ipv6InvalidCompression);
    }
    pointer += 2;
    // The "::" itself uses up one piece, so it stands for at least one zero.
    ++piece_index;
    compress = piece_index;
  }
  while (at(pointer) != kEof) {
    // Eight pieces are filled and text is left over.
    if (piece_index == kIpv6Pieces) {
      return fail(Failure::Ipv6TooManyPieces);
    }
    // The separator after a piece is consumed together with that piece, so a ':' at this point is
    // the second half of "::".
    if (at(pointer) == ':') {
      if (compress) {
        return fail(Failure::Ipv6MultipleCompression);
      }
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex_digit(at(pointer))) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(at(pointer)));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) {
        return fail(Failure::Ipv4InIpv6InvalidCodePoint);
      }
      // The digits just read as hexadecimal were the first decimal number of an embedded IPv4
      // address. Go back and read them again in base ten.
      pointer -= length;
      // The four IPv4 bytes need two free pieces.
      if (piece_index > kIpv6Pieces - 2) {
        return fail(Failure::Ipv4InIpv6TooManyPieces);
      }
      std::size_t numbers_seen = 0;
      while (at(pointer) != kEof) {
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < kMaxIpv4Parts) {
            ++pointer;
          } else {
            return fail(Failure::Ipv4InIpv6InvalidCodePoint);
          }
        }
        if (!is_ascii_digit(at(pointer))) {
          return fail(Failure::Ipv4InIpv6InvalidCodePoint);
        }
        std::optional<std::uint32_t> ipv4_piece;
        while (is_ascii_digit(at(pointer))) {
          const auto digit = static_cast<std::uint32_t>(at(pointer) - '0');
          if (!ipv4_piece) {
            ipv4_piece = digit;
          } else if (*ipv4_piece == 0) {
            return fail(Failure::Ipv4InIpv6InvalidCodePoint);
          } else {
            ipv4_piece = *ipv4_piece * 10 + digit;
          }
          if (*ipv4_piece > kMaxIpv4Byte) {
            return fail(Failure::Ipv4InIpv6OutOfRangePart);
          }
          ++pointer;
        }
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) {
          ++piece_index;
        }
      }
      if (numbers_seen != kMaxIpv4Parts) {
        return fail(Failure::Ipv4InIpv6TooFewParts);
      }
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // A single ':' may not end the address. "1::" passes, because its second ':' is still there
      // to be read in the next round.
      if (at(pointer) == kEof) {
        return fail(Failure::Ipv6InvalidCodePoint);
      }
    } else if (at(pointer) != kEof) {
      return fail(Failure::Ipv6InvalidCodePoint);
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // Move the pieces after "::" to the end; the zeros in between are the compressed run.
    std::size_t swaps = piece_index - *compress;
    // For "1::2" the pieces are 1, 0, 2 with `compress` at 2, so one swap takes the 2 from index 2
    // to index 7. Working from the back keeps the moved pieces in order.
    piece_index = kIpv6Pieces - 1;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != kIpv6Pieces) {
    return fail(Failure::Ipv6TooFewPieces);
  }
  return address;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  // Compress the first longest run of two or more zero pieces.
  std::optional<std::size_t> compress;
  // Starting at 1 leaves a lone zero piece written out as "0". The strict comparison below keeps
  // the earlier of two equally long runs.
  std::size_t best_length = 1;
  for (std::size_t start = 0; start < kIpv6Pieces;) {
    if (address[start] != 0) {
      ++start;
      continue;
    }
    std::size_t end = start;
    while (end < kIpv6Pieces && address[end] == 0) {
      ++end;
    }
    if (end - start > best_length) {
      best_length = end - start;
      compress = start;
    }
    start = end;
  }
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < kIpv6Pieces; ++i) {
    if (ignore_zero && address[i] == 0) {
      continue;
    }
    ignore_zero = false;
    if (compress == i) {
      // Past the first piece, the piece before has already written one ':', so a second completes
      // the "::".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string hex;
    std::uint32_t piece = address[i];
    // Takes the lowest digit first and inserts at the front. The loop body runs at least once, so
    // that a zero piece is written as "0" instead of nothing.
    do {
      hex.insert(hex.begin(), kHexLower[piece & 0xFU]);
      piece >>= 4U;
    } while (piece != 0);
    out += hex;
    if (i != kIpv6Pieces - 1) {
      out += ':';
    }
  }
  out += ']';
  return out;
}

struct IdnaDeleter {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// UTS #46 as the URL Standard's "domain to ASCII" with beStrict false configures it. ICU has no
// switches for CheckHyphens and VerifyDnsLength, so their errors are masked instead.
const UIDNA* url_idna() {
  // Opened on first use and shared by all threads from then on. If opening fails, the null pointer
  // is kept, and domain_to_ascii refuses any host that needs ICU for the rest of the process.
  static const std::unique_ptr<UIDNA, IdnaDeleter> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return std::unique_ptr<UIDNA, IdnaDeleter>(U_SUCCESS(status) ? opened : nullptr);
  }();
  return idna.get();
}

// A domain longer than this (in UTF-8 bytes, after percent-decoding) is refused before ICU sees it.
constexpr std::size_t kMaxIdnaInputBytes = 4096;

constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Spares plain ASCII hosts the cost of ICU. Labels starting with "xn--" are ASCII too but hold
// encoded text that ICU has to validate, so they count in any letter case.
bool needs_idna(std::string_view domain) {
  if (std::any_of(domain.begin(), domain.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return true;
  }
  for (const std::string_view label : split(domain, '.')) {
    if (equals_ignoring_ascii_case(label.substr(0, 4), "xn--")) {
      return true;
    }
  }
  return false;
}

Result<std::string, Failure> domain_to_ascii(std::string_view domain) {
  std::string result;
  if (!needs_idna(domain)) {
    // ASCII without Punycode labels only gets lower-cased by UTS #46 in this configuration.
    result.reserve(domain.size());
    std::transform(domain.begin(), domain.end(), std::back_inserter(result), ascii_lower);
  } else {
    // ICU's mapping is quadratic in hosts of many short labels; no real host comes near this.
    if (domain.size() > kMaxIdnaInputBytes) {
      return fail(Failure::IdnaError);
    }
    const UIDNA* idna = url_idna();
    if (idna == nullptr) {
      return fail(Failure::IdnaError);
    }
    // Room for the worst case, so that ICU runs once: UTS #46 maps one code point (three bytes
    // when it expands that far) to at most 18, Punycode writes each in at most 13 digits for
    // labels within the bound, and every label of two bytes or more may gain "xn--".
    constexpr std::size_t kMaxMappedPerCodePoint = 18;
    constexpr std::size_t kMaxPunycodeDigits = 13;
    constexpr std::size_t kMaxOutputPerInputByte =
        kMaxMappedPerCodePoint * kMaxPunycodeDigits / 3 + 4;
    // The factor comes to 18 * 13 / 3 + 4 = 82, so the longest accepted domain of 4096 bytes asks
    // for 335,888 bytes, well within ICU's 32-bit lengths.
    result.resize(domain.size() * kMaxOutputPerInputByte + 16);
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t length = uidna_nameToASCII_UTF8(
        idna, domain.data(), static_cast<std::int32_t>(domain.size()), result.data(),
        static_cast<std::int32_t>(result.size()), &info, &status);
    // `status` tells whether the call itself worked, `info.errors` what is wrong with the domain.
    // Both need checking, since a bad label leaves `status` at success.
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) {
      return fail(Failure::IdnaError);
    }
    result.resize(static_cast<std::size_t>(length));
  }
  // A domain that was not empty can still map to nothing, such as one consisting of a soft hyphen.
  // The empty-label error is masked above, so it is caught here.
  if (result.empty()) {
    return fail(Failure::EmptyHost);
  }
  return result;
}

// For schemes that are not special. The text is neither decoded nor lower-cased nor tried as an
// IPv4 address; only controls and non-ASCII bytes are encoded. An empty host is allowed and marked
// as such.
Result<Host, Failure> parse_opaque_host(std::string_view input) {
  for (const char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
      return fail(Failure::HostInvalidCodePoint);
    }
  }
  Host host{encoded(input, EncodeSet::C0Control), HostKind::Opaque};
  if (host.text.empty()) {
    host.kind = HostKind::Empty;
  }
  return host;
}

// Brackets are looked at first because they mean IPv6 under any scheme. serialize_ipv6 puts them
// back, so the stored text is ready for href.
Result<Host, Failure> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) {
      return fail(Failure::Ipv6Unclosed);
    }
    Result<Ipv6Address, Failure> address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) {
      return fail(address.error());
    }
    return Host{serialize_ipv6(*address), HostKind::Ipv6};
  }
  if (is_opaque) {
    return parse_opaque_host(input);
  }
  // The host and file-host states deal with an empty buffer themselves before they call this for a
  // special scheme.
  assert(!input.empty());
  // The order matters: escapes are decoded first, then malformed UTF-8 is replaced, then the
  // domain is mapped. "%65xample.com" thus becomes "example.com", and the check below sees
  // characters that only appeared through decoding, such as a '/' from "%2F".
  Result<std::string, Failure> ascii = domain_to_ascii(utf8::decode_lossy(percent_decode(input)));
  if (!ascii) {
    return fail(ascii.error());
  }
  for (const char c : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return fail(Failure::DomainInvalidCodePoint);
    }
  }
  // Tested on the mapped text, so "0X7F.1" has become "0x7f.1" and reads as 127.0.0.1. There is no
  // falling back to a domain: "example.1" ends in a number and fails.
  if (ends_in_a_number(*ascii)) {
    Result<std::uint32_t, Failure> address = parse_ipv4(*ascii);
    if (!address) {
      return fail(address.error());
    }
    return Host{serialize_ipv4(*address), HostKind::Ipv4};
  }
  return Host{std::move(*ascii), HostKind::Domain};
}

// ---------------------------------------------------------------------------------------------
// The basic URL parser

// The URL record while parsing: the path as a list of segments, as the standard keeps it.
struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  // No host and an empty host differ: href writes "//" for the empty one and leaves it out when
  // there is none.
  std::optional<Host> host;
  std::optional<std::uint16_t> port;
  std::vector<std::string> path;
  // When set, `path` stays empty, and as a base the record accepts only a fragment reference.
  std::optional<std::string> opaque_path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const { return is_special_scheme(scheme); }

  // Drops the last segment for "..". An empty path stays empty, so ".." cannot climb above the
  // root, and a file path that is only "C:" keeps its drive.
  void shorten_path() {
    assert(!opaque_path);
    if (scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
      return;
    }
    if (!path.empty()) {
      path.pop_back();
    }
  }
};

Record record_from(const Url& url) {
  Record record;
  record.scheme = url.scheme;
  record.username = url.username;
  record.password = url.password;
  if (url.host) {
    record.host = Host{*url.host, url.host_kind};
  }
  record.port = url.port;
  if (url.has_opaque_path) {
    record.opaque_path = url.path;
  } else if (!url.path.empty()) {
    // The leading '/' is removed before splitting, since url_from writes one in front of every
    // segment: "/a/b" becomes "a" and "b", and "/" becomes one empty segment.
    const std::string_view path = url.path;
    for (const std::string_view segment : split(path.substr(path.front() == '/' ? 1 : 0), '/')) {
      record.path.emplace_back(segment);
    }
  }
  record.query = url.query;
  record.fragment = url.fragment;
  return record;
}

// The reverse of record_from. It moves the strings out, so the record must not be used afterwards.
Url url_from(Record&& record) {
  Url url;
  url.scheme = std::move(record.scheme);
  url.username = std::move(record.username);
  url.password = std::move(record.password);
  if (record.host) {
    url.host = std::move(record.host->text);
    url.host_kind = record.host->kind;
  }
  url.port = record.port;
  if (record.opaque_path) {
    url.path = std::move(*record.opaque_path);
    url.has_opaque_path = true;
  } else {
    for (const std::string& segment : record.path) {
      url.path += '/';
      url.path += segment;
    }
  }
  url.query = std::move(record.query);
  url.fragment = std::move(record.fragment);
  return url;
}

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

using Step = Status<Failure>;

// Good for one parse, since run moves the record out. Apart from the base, everything the states
// exchange is in the members: `buffer_` collects the current piece of text, `pointer_` is the byte
// being looked at, and `url_` grows as pieces are completed.
class Parser {
 public:
  // The input is copied, so a temporary may be passed. The base is only pointed to and has to
  // outlive the parser; null means that there is none.
  Parser(std::string_view input, const Record* base) : input_(input), base_(base) {}

  Result<Record, Failure> run() {
    for (;; ++pointer_) {
      const Step step = dispatch(current());
      if (!step) {
        return fail(step.error());
      }
      if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) {
        break;
      }
    }
    return std::move(url_);
  }

 private:
  int current() const { return at(pointer_); }
  int at(std::ptrdiff_t index) const {
    if (index < 0 || index >= static_cast<std::ptrdiff_t>(input_.size())) {
      return kEof;
    }
    return static_cast<unsigned char>(input_[static_cast<std::size_t>(index)]);
  }
  std::string_view from_pointer() const {
    return std::string_view(input_).substr(static_cast<std::size_t>(pointer_));
  }
  // Looks at what follows the current byte. The bounds test is needed because at kEof the next
  // index is past the size, where substr would throw.
  bool remaining_starts_with(std::string_view prefix) const {
    const auto next = static_cast<std::size_t>(pointer_ + 1);
    return next <= input_.size() && std::string_view(input_).substr(next).starts_with(prefix);
  }
  // Depends on the scheme already stored in `url_`, so a state must set that before it asks.
  bool is_slash(int c) const { return c == '/' || (url_.is_special() && c == '\\'); }
  bool ends_authority(int c) const { return c == kEof || c == '?' || c == '#' || is_slash(c); }
  bool base_is_file() const { return base_ != nullptr && base_->scheme == "file"; }

  Step dispatch(int c) {
    switch (state_) {
      case State::SchemeStart:
        return scheme_start(c);
      case State::Scheme:
        return scheme(c);
      case State::NoScheme:
        return no_scheme(c);
      case State::SpecialRelativeOrAuthority:
        return special_relative_or_authority(c);
      case State::PathOrAuthority:
        return path_or_authority(c);
      case State::Relative:
        return relative(c);
      case State::RelativeSlash:
        return relative_slash(c);
      case State::SpecialAuthoritySlashes:
        return special_authority_slashes(c);
      case State::SpecialAuthorityIgnoreSlashes:
        return special_authority_ignore_slashes(c);
      case State::Authority:
        return authority(c);
      case State::Host:
        return host(c);
      case State::Port:
        return port(c);
      case State::File:
        return file(c);
      case State::FileSlash:
        return file_slash(c);
      case State::FileHost:
        return file_host(c);
      case State::PathStart:
        return path_start(c);
      case State::Path:
        return path(c);
      case State::OpaquePath:
        return opaque_path(c);
      case State::Query:
        return query(c);
      case State::Fragment:
        return fragment(c);
    }
    return {};
  }

  // Moves to `state` and has it look at the current code point again.
  Step reconsume_in(State state) {
    state_ = state;
    --pointer_;
    return {};
  }

  Step scheme_start(int c) {
    if (is_ascii_alpha(c)) {
      buffer_ += ascii_lower(static_cast<char>(c));
      state_ = State::Scheme;
      return {};
    }
    // Nothing is consumed, so no_scheme sees the same byte.
    return reconsume_in(State::NoScheme);
  }

  Step scheme(int c) {
    if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
      buffer_ += ascii_lower(static_cast<char>(c));
      return {};
    }
    if (c != ':') {
      // Not a scheme after all: start over from the first code point.
      buffer_.clear();
      state_ = State::NoScheme;
      // The loop adds one before the next step, which then reads index 0.
      pointer_ = -1;
      return {};
    }
    url_.scheme = std::move(buffer_);
    // A moved-from string has no guaranteed content, and the next states expect an empty buffer.
    buffer_.clear();
    if (url_.scheme == "file") {
      state_ = State::File;
    } else if (url_.is_special() && base_ != nullptr && base_->scheme == url_.scheme) {
      state_ = State::SpecialRelativeOrAuthority;
    } else if (url_.is_special()) {
      state_ = State::SpecialAuthoritySlashes;
    } else if (remaining_starts_with("/")) {
      state_ = State::PathOrAuthority;
      // Skips the slash just looked at, so path_or_authority starts on the byte after it.
      ++pointer_;
    } else {
      url_.opaque_path = "";
      state_ = State::OpaquePath;
    }
    return {};
  }

  Step no_scheme(int c) {
    if (base_ == nullptr) {
      return fail(Failure::MissingSchemeNonRelativeUrl);
    }
    if (base_->opaque_path && c != '#') {
      return fail(Failure::RelativeUrlWithOpaqueBase);
    }
    // Only "#..." gets here. Path and query come from the opaque base, and the fragment is
    // replaced.
    if (base_->opaque_path) {
      url_.scheme = base_->scheme;
      url_.opaque_path = base_->opaque_path;
      url_.query = base_->query;
      url_.fragment = "";
      state_ = State::Fragment;
      return {};
    }
    return reconsume_in(base_is_file() ? State::File : State::Relative);
  }

  Step special_relative_or_authority(int c) {
    if (c == '/' && remaining_starts_with("/")) {
      state_ = State::SpecialAuthorityIgnoreSlashes;
      ++pointer_;
      return {};
    }
    return reconsume_in(State::Relative);
  }

  Step path_or_authority(int c) {
    if (c == '/') {
      state_ = State::Authority;
      return {};
    }
    return reconsume_in(State::Path);
  }

  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  Step relative(int c) {
    assert(!base_is_file());
    // Set before is_slash is asked, because '\' is a slash only under a special scheme.
    url_.scheme = base_->scheme;
    if (is_slash(c)) {
      state_ = State::RelativeSlash;
      return {};
    }
    // Starts as a copy of the base without its fragment and replaces what the reference provides.
    // Against "/a/b?x", an empty reference keeps path and query, "?y" keeps the path, and "d"
    // drops the query and the last segment to give "/a/d".
    copy_authority_from_base();
    url_.path = base_->path;
    url_.query = base_->query;
    if (c == '?') {
      url_.query = "";
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment = "";
      state_ = State::Fragment;
    } else if (c != kEof) {
      url_.query.reset();
      url_.shorten_path();
      return reconsume_in(State::Path);
    }
    return {};
  }

  // A second slash means that the reference names its own authority and takes only the scheme from
  // the base. Otherwise the base's authority is kept, and the path begins empty, since "/x"
  // replaces it whole.
  Step relative_slash(int c) {
    if (url_.is_special() && (c == '/' || c == '\\')) {
      state_ = State::SpecialAuthorityIgnoreSlashes;
    } else if (c == '/') {
      state_ = State::Authority;
    } else {
      copy_authority_from_base();
      return reconsume_in(State::Path);
    }
    return {};
  }

  Step special_authority_slashes(int c) {
    if (c == '/' && remaining_starts_with("/")) {
      state_ = State::SpecialAuthorityIgnoreSlashes;
      ++pointer_;
      return {};
    }
    return reconsume_in(State::SpecialAuthorityIgnoreSlashes);
  }

  Step special_authority_ignore_slashes(int c) {
    if (c != '/' && c != '\\') {
      return reconsume_in(State::Authority);
    }
    return {};
  }

  // Collects text until it is clear whether it was credentials or the host. An '@' turns the
  // buffer into credentials; a delimiter or the end means that the buffer is the host, with its
  // port.
  Step authority(int c) {
    if (c == '@') {
      if (at_sign_seen_) {
        // Another '@' shows that the previous one was part of the credentials, so it is put back
        // in encoded form: "a@b@h" has the user name "a%40b" and the host "h".
        buffer_.insert(0, "%40");
      }
      at_sign_seen_ = true;
      for (const char code_point : buffer_) {
        // The first ':' divides user name from password and is dropped. Later ones belong to the
        // password and are encoded as "%3A".
        if (code_point == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        std::string& target = password_token_seen_ ? url_.password : url_.username;
        append_encoded(target, std::string_view(&code_point, 1), EncodeSet::Userinfo);
      }
      buffer_.clear();
      return {};
    }
    if (ends_authority(c)) {
      if (at_sign_seen_ && buffer_.empty()) {
        return fail(Failure::HostMissing);
      }
      // Parse what followed the last '@' again, as the host.
      pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      // The extra one in the subtraction makes up for the loop's increment, so the host state
      // begins on the first byte that was in the buffer.
      buffer_.clear();
      state_ = State::Host;
      return {};
    }
    buffer_ += static_cast<char>(c);
    return {};
  }

  Step set_host_from_buffer() {
    Result<Host, Failure> parsed = parse_host(buffer_, !url_.is_special());
    if (!parsed) {
      return fail(parsed.error());
    }
    url_.host = std::move(*parsed);
    buffer_.clear();
    return {};
  }

  Step host(int c) {
    // Inside brackets a ':' separates IPv6 pieces and does not start a port.
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) {
        return fail(Failure::HostMissing);
      }
      state_ = State::Port;
      return set_host_from_buffer();
    }
    if (ends_authority(c)) {
      // Steps back so that path_start sees the delimiter itself, or kEof.
      --pointer_;
      if (url_.is_special() && buffer_.empty()) {
        return fail(Failure::HostMissing);
      }
      state_ = State::PathStart;
      return set_host_from_buffer();
    }
    if (c == '[') {
      inside_brackets_ = true;
    } else if (c == ']') {
      inside_brackets_ = false;
    }
    buffer_ += static_cast<char>(c);
    return {};
  }

  Step port(int c) {
    if (is_ascii_digit(c)) {
      buffer_ += static_cast<char>(c);
      return {};
    }
    if (!ends_authority(c)) {
      return fail(Failure::PortInvalid);
    }
    if (!buffer_.empty()) {
      std::uint32_t number = 0;
      for (const char digit : buffer_) {
        number = number * 10 + static_cast<std::uint32_t>(digit - '0');
        // Tested after each digit, so the number stays at or below 655,359 and cannot overflow,
        // however many digits follow. Leading zeros do no harm.
        if (number > kMaxPort) {
          return fail(Failure::PortOutOfRange);
        }
      }
      const auto value = static_cast<std::uint16_t>(number);
      if (default_port(url_.scheme) == value) {
        url_.port.reset();
      } else {
        url_.port = value;
      }
      buffer_.clear();
    }
    return reconsume_in(State::PathStart);
  }

  Step file(int c) {
    url_.scheme = "file";
    url_.host = Host{};
    if (c == '/' || c == '\\') {
      state_ = State::FileSlash;
      return {};
    }
    if (!base_is_file()) {
      return reconsume_in(State::Path);
    }
    url_.host = base_->host;
    url_.path = base_->path;
    url_.query = base_->query;
    if (c == '?') {
      url_.query = "";
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment = "";
      state_ = State::Fragment;
    } else if (c != kEof) {
      url_.query.reset();
      if (!starts_with_windows_drive_letter(from_pointer())) {
        url_.shorten_path();
      } else {
        url_.path.clear();
      }
      return reconsume_in(State::Path);
    }
    return {};
  }

  Step file_slash(int c) {
    if (c == '/' || c == '\\') {
      state_ = State::FileHost;
      return {};
    }
    if (base_is_file()) {
      url_.host = base_->host;
      if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path.empty() &&
          is_normalized_windows_drive_letter(base_->path[0])) {
        url_.path.push_back(base_->path[0]);
      }
    }
    return reconsume_in(State::Path);
  }

  // File URLs have no credentials or port, so ':' is collected like any other byte. That lets "C:"
  // be recognized as a drive, while "h:80" is refused by parse_host for its ':'.
  Step file_host(int c) {
    if (!(c == kEof || c == '/' || c == '\\' || c == '?' || c == '#')) {
      buffer_ += static_cast<char>(c);
      return {};
    }
    --pointer_;
    if (is_windows_drive_letter(buffer_)) {
      // "file://C:/" names a drive, not a host; the path state takes the buffer as it is.
      state_ = State::Path;
      return {};
    }
    state_ = State::PathStart;
    if (buffer_.empty()) {
      url_.host = Host{};
      return {};
    }
    Result<Host, Failure> parsed = parse_host(buffer_, !url_.is_special());
    if (!parsed) {
      return fail(parsed.error());
    }
    if (parsed->text == "localhost") {
      *parsed = Host{};
    }
    url_.host = std::move(*parsed);
    buffer_.clear();
    return {};
  }

  Step path_start(int c) {
    if (url_.is_special()) {
      state_ = State::Path;
      if (c != '/' && c != '\\') {
        --pointer_;
      }
    } else if (c == '?') {
      url_.query = "";
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment = "";
      state_ = State::Fragment;
    } else if (c != kEof) {
      state_ = State::Path;
      if (c != '/') {
        --pointer_;
      }
    }
    return {};
  }

  // Gathers one segment in `buffer_`, encoding byte by byte, and files it when a slash, '?', '#'
  // or the end arrives.
  Step path(int c) {
    if (!(c == kEof || c == '?' || c == '#' || is_slash(c))) {
      const auto byte = static_cast<char>(c);
      append_encoded(buffer_, std::string_view(&byte, 1), EncodeSet::Path);
      return {};
    }
    const bool slash = is_slash(c);
    if (is_double_dot_segment(buffer_)) {
      url_.shorten_path();
      if (!slash) {
        // When a dot segment comes last, an empty segment keeps the closing slash: "/a/b/.." gives
        // "/a/". Followed by a slash, it needs none, because the next segment supplies it.
        url_.path.emplace_back();
      }
    } else if (is_single_dot_segment(buffer_)) {
      if (!slash) {
        url_.path.emplace_back();
      }
    } else {
      // Only the first segment of a file path can be a drive. Writing ':' here is what lets
      // shorten_path recognize and keep it later.
      if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) {
        buffer_[1] = ':';
      }
      url_.path.push_back(std::move(buffer_));
    }
    buffer_.clear();
    if (c == '?') {
      url_.query = "";
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment = "";
      state_ = State::Fragment;
    }
    return {};
  }

  // The text is kept almost as written: dots, slashes and inner spaces have no special meaning,
  // and only controls and non-ASCII bytes are encoded.
  Step opaque_path(int c) {
    if (c == '?') {
      url_.query = "";
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment = "";
      state_ = State::Fragment;
    } else if (c != kEof) {
      const auto byte = static_cast<char>(c);
      append_encoded(*url_.opaque_path, std::string_view(&byte, 1), EncodeSet::C0Control);
    }
    return {};
  }

  Step query(int c) {
    if (c != '#' && c != kEof) {
      buffer_ += static_cast<char>(c);
      return {};
    }
    // The states that lead here set `query` to "" first, so the dereference is valid. Under a
    // special scheme a single quote is encoded as well: "?a'b" becomes "a%27b".
    append_encoded(*url_.query, buffer_,
                   url_.is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
    buffer_.clear();
    if (c == '#') {
      url_.fragment = "";
      state_ = State::Fragment;
    }
    return {};
  }

  // Runs to the end of the input. A further '#' is ordinary text, so "#a#b" gives "a#b". As with
  // the query, `fragment` must be set before this state is entered.
  Step fragment(int c) {
    if (c != kEof) {
      const auto byte = static_cast<char>(c);
      append_encoded(*url_.fragment, std::string_view(&byte, 1), EncodeSet::Fragment);
    }
    return {};
  }

  std::string input_;
  const Record* base_;
  Record url_;
  State state_ = State::SchemeStart;
  // Shared by the states, which hand it on empty. The exception is file_host, which leaves a drive
  // letter in it as the start of the first path segment.
  std::string buffer_;
  // Signed, because it is -1 between steps when the first byte is to be read again.
  std::ptrdiff_t pointer_ = 0;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

bool is_c0_control_or_space(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

// The input as the state machine reads it: well-formed UTF-8, without leading and trailing C0
// controls and spaces, and without any tab or newline.
std::string clean_input(std::string_view input) {
  std::string text = utf8::is_valid(input) ? std::string(input) : utf8::decode_lossy(input);
  std::string_view trimmed = text;
  while (!trimmed.empty() && is_c0_control_or_space(trimmed.front())) {
    trimmed.remove_prefix(1);
  }
  while (!trimmed.empty() && is_c0_control_or_space(trimmed.back())) {
    trimmed.remove_suffix(1);
  }
  std::string out;
  out.reserve(trimmed.size());
  for (const char c : trimmed) {
    if (c != '\t' && c != '\n' && c != '\r') {
      out += c;
    }
  }
  return out;
}

Result<Url, Failure> run_parser(std::string_view input, const Record* base) {
  // Measured on the raw input, before clean_input makes its copies.
  if (input.size() > kMaxInputBytes) {
    return fail(Failure::InputTooLong);
  }
  Result<Record, Failure> record = Parser(clean_input(input), base).run();
  if (!record) {
    return fail(record.error());
  }
  return url_from(std::move(*record));
}

}  // namespace

// Several failures share a name, so the value cannot be recovered from it. The switch has no
// default label, which lets a compiler with switch warnings point out a newly added value that is
// missing here.
std::string_view failure_name(Failure failure) {
  switch (failure) {
    case Failure::MissingSchemeNonRelativeUrl:
    case Failure::RelativeUrlWithOpaqueBase:
      return "missing-scheme-non-relative-URL";
    case Failure::HostMissing:
      return "host-missing";
    case Failure::EmptyHost:
    case Failure::IdnaError:
      return "domain-to-ASCII";
    case Failure::DomainInvalidCodePoint:
      return "domain-invalid-code-point";
    case Failure::HostInvalidCodePoint:
      return "host-invalid-code-point";
    case Failure::Ipv4TooManyParts:
      return "IPv4-too-many-parts";
    case Failure::Ipv4NonNumericPart:
      return "IPv4-non-numeric-part";
    case Failure::Ipv4OutOfRangePart:
      return "IPv4-out-of-range-part";
    case Failure::Ipv6Unclosed:
      return "IPv6-unclosed";
    case Failure::Ipv6InvalidCompression:
      return "IPv6-invalid-compression";
    case Failure::Ipv6TooManyPieces:
      return "IPv6-too-many-pieces";
    case Failure::Ipv6MultipleCompression:
      return "IPv6-multiple-compression";
    case Failure::Ipv6InvalidCodePoint:
      return "IPv6-invalid-code-point";
    case Failure::Ipv6TooFewPieces:
      return "IPv6-too-few-pieces";
    case Failure::Ipv4InIpv6TooManyPieces:
      return "IPv4-in-IPv6-too-many-pieces";
    case Failure::Ipv4InIpv6InvalidCodePoint:
      return "IPv4-in-IPv6-invalid-code-point";
    case Failure::Ipv4InIpv6OutOfRangePart:
      return "IPv4-in-IPv6-out-of-range-part";
    case Failure::Ipv4InIpv6TooFewParts:
      return "IPv4-in-IPv6-too-few-parts";
    case Failure::PortInvalid:
      return "port-invalid";
    case Failure::PortOutOfRange:
      return "port-out-of-range";
    case Failure::InputTooLong:
      return "input-too-long";
  }
  return "unknown";
}

// Coarser than failure_name: all IPv4 failures share one text, as do all IPv6 ones.
std::string_view failure_message(Failure failure) {
  switch (failure) {
    case Failure::MissingSchemeNonRelativeUrl:
      return "relative URL without a base";
    case Failure::RelativeUrlWithOpaqueBase:
      return "relative URL with a cannot-be-a-base base";
    case Failure::HostMissing:
    case Failure::EmptyHost:
      return "empty host";
    case Failure::IdnaError:
      return "invalid international domain name";
    case Failure::DomainInvalidCodePoint:
    case Failure::HostInvalidCodePoint:
      return "invalid domain character";
    case Failure::Ipv4TooManyParts:
    case Failure::Ipv4NonNumericPart:
    case Failure::Ipv4OutOfRangePart:
      return "invalid IPv4 address";
    case Failure::Ipv6Unclosed:
    case Failure::Ipv6InvalidCompression:
    case Failure::Ipv6TooManyPieces:
    case Failure::Ipv6MultipleCompression:
    case Failure::Ipv6InvalidCodePoint:
    case Failure::Ipv6TooFewPieces:
    case Failure::Ipv4InIpv6TooManyPieces:
    case Failure::Ipv4InIpv6InvalidCodePoint:
    case Failure::Ipv4InIpv6OutOfRangePart:
    case Failure::Ipv4InIpv6TooFewParts:
      return "invalid IPv6 address";
    case Failure::PortInvalid:
    case Failure::PortOutOfRange:
      return "invalid port number";
    case Failure::InputTooLong:
      return "URLs more than 4 GB are not supported";
  }
  return "invalid URL";
}

// Expects a lower-case scheme. "file" gets nothing although it is special. The port state uses
// this to leave out a port that adds no information.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  constexpr std::uint16_t kHttpPort = 80;
  constexpr std::uint16_t kHttpsPort = 443;
  constexpr std::uint16_t kFtpPort = 21;
  if (scheme == "http" || scheme == "ws") {
    return kHttpPort;
  }
  if (scheme == "https" || scheme == "wss") {
    return kHttpsPort;
  }
  if (scheme == "ftp") {
    return kFtpPort;
  }
  return std::nullopt;
}

bool Url::is_special() const {
  return is_special_scheme(scheme);
}

// The port shows only when it is not the scheme's default, because the parser does not store that
// one.
std::string Url::host_with_port() const {
  if (!host) {
    return "";
  }
  return port ? *host + ":" + std::to_string(*port) : *host;
}

std::string Url::port_text() const {
  return port ? std::to_string(*port) : "";
}

std::string Url::search() const {
  return query && !query->empty() ? "?" + *query : "";
}

std::string Url::hash() const {
  return fragment && !fragment->empty() ? "#" + *fragment : "";
}

// Joins the stored parts without encoding anything, so they must already be in encoded form, as
// the parser leaves them. A password without a user name is written as ":pw@".
std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ":" + password;
      }
      out += '@';
    }
    out += host_with_port();
  } else if (!has_opaque_path && path.starts_with("//")) {
    // Without "/." the first empty segment would read back as an authority.
    out += "/.";
  }
  out += path;
  if (query) {
    out += "?" + *query;
  }
  if (fragment) {
    out += "#" + *fragment;
  }
  return out;
}

Result<Url, Failure> parse(std::string_view input) {
  return run_parser(input, nullptr);
}

// The record is a local that the parser points to; it lives until run_parser has returned, and the
// result holds its own copies.
Result<Url, Failure> parse(std::string_view input, const Url& base) {
  const Record base_record = record_from(base);
  return run_parser(input, &base_record);
}

std::string encode_path_segment(std::string_view text) {
  if (text == ".") {
    return "%2E";
  }
  if (text == "..") {
    return "%2E%2E";
  }
  // Takes plain text, not text that is already encoded: "a/b%" becomes "a%2Fb%25".
  return encoded(text, EncodeSet::PathSegment);
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Must come before the set test, which would write "%20". A real '+' is encoded, so the two
    // stay apart: "a b+c" becomes "a+b%2Bc".
    if (c == ' ') {
      out += '+';
    } else if (should_encode(static_cast<unsigned char>(c), EncodeSet::Form)) {
      append_percent_encoded_byte(out, static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// Keeps the given order and any repeated names; no pairs give an empty string. Separators inside
// names and values are encoded, so q = "a&b" followed by an empty n gives "q=a%26b&n=".
std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) {
      out += '&';
    }
    first = false;
    out += form_urlencode(name);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits behind it is copied as it stands, so "%4" and "%zz" survive.
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) &&
        is_ascii_hex_digit(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      // Together with the loop's increment this passes the whole escape, so decoded output is not
      // decoded again: "%2541" gives "%41". The result may be any bytes, not necessarily valid
      // UTF-8.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace quorvine::base::url
