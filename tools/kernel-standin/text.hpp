#pragma once
// Small text helpers shared by the stand-in's parsers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvine::kernel_standin {

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool iequals(std::string_view a, std::string_view b);

// Removes ASCII white space at both ends.
std::string_view trim(std::string_view text);

// Splits at every occurrence of `separator`; empty parts are kept.
std::vector<std::string_view> split(std::string_view text, char separator);

// "\xNN" for one byte, as Go's quoting writes it.
std::string hex_escape(unsigned char byte);

// A whole decimal integer (optional leading '-'), nothing else; none when it does not fit.
std::optional<std::int64_t> parse_integer(std::string_view text);

// Percent-decoding of one URL component; '+' becomes a space only when `plus_is_space`.
// None for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

// Case-insensitive glob: '*' matches any run of characters, '?' exactly one.
bool wildcard_match(std::string_view pattern, std::string_view text);

// A host and port as written in "host:port" or "[v6]:port"; none when malformed.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<HostPort> split_host_port(std::string_view text);

// "host:port", bracketing IPv6 hosts.
std::string join_host_port(std::string_view host, std::uint16_t port);

}  // namespace quorvine::kernel_standin
