#pragma once
// URLs as the WHATWG URL Standard parses and serialises them, and the percent-encoders callers use
// to build request paths and form data.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace quorvine::base::url {

// Why the parser refused its input: the standard's validation errors that are failures.
enum class Failure {
  MissingSchemeNonRelativeUrl,  // no scheme and no base URL
  RelativeUrlWithOpaqueBase,    // no scheme and a base with an opaque path ("about:blank")
  HostMissing,                  // "http://", "http://user@/", "http://:80"
  EmptyHost,                    // a domain that maps to nothing ("http://%C2%AD/")
  IdnaError,                    // domain to ASCII failed
  DomainInvalidCodePoint,       // a forbidden domain code point in a domain
  HostInvalidCodePoint,         // a forbidden host code point in an opaque host
  Ipv4TooManyParts,
  Ipv4NonNumericPart,
  Ipv4OutOfRangePart,
  Ipv6Unclosed,
  Ipv6InvalidCompression,
  Ipv6TooManyPieces,
  Ipv6MultipleCompression,
  Ipv6InvalidCodePoint,
  Ipv6TooFewPieces,
  Ipv4InIpv6TooManyPieces,
  Ipv4InIpv6InvalidCodePoint,
  Ipv4InIpv6OutOfRangePart,
  Ipv4InIpv6TooFewParts,
  PortInvalid,
  PortOutOfRange,
  InputTooLong,  // 4 GiB or more
};

// The standard's name of the error, e.g. "port-out-of-range" ("input-too-long" for InputTooLong,
// which the standard does not name).
std::string_view failure_name(Failure failure);

// A short English description for messages, e.g. "invalid port number". Related kinds share one
// text: every IPv6 kind is "invalid IPv6 address", every host-missing kind "empty host".
std::string_view failure_message(Failure failure);

enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

// A parsed URL: the standard's URL record with its host and path already serialised.
struct Url {
  std::string scheme;  // lower case, without ':'
  std::string username;
  std::string password;
  std::optional<std::string> host;  // "example.com", "127.0.0.1", "[::1]", an opaque host, or ""
  HostKind host_kind = HostKind::None;
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default port
  std::string path;                   // "/a/b", or the opaque path ("mailto:x@y" has "x@y")
  bool has_opaque_path = false;
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  bool is_special() const;
  std::string href() const;
  // The host and, when not default, ":port"; empty without a host.
  std::string host_with_port() const;

  // The accessors of the web platform's URL object.
  std::string protocol() const { return scheme + ":"; }
  std::string hostname() const { return host.value_or(""); }
  std::string port_text() const;
  const std::string& pathname() const { return path; }
  std::string search() const;
  std::string hash() const;

  friend bool operator==(const Url&, const Url&) = default;
};

// The scheme's default port, if it is a special scheme with one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses an absolute URL. The input is UTF-8; ill-formed sequences count as U+FFFD.
Result<Url, Failure> parse(std::string_view input);
// Parses a URL that may be relative to `base`.
Result<Url, Failure> parse(std::string_view input, const Url& base);

// Percent-encodes text so that it stays exactly one path segment: every byte but the unreserved
// characters (letters, digits, "-._~") is encoded, and a segment "." or ".." becomes "%2E" or
// "%2E%2E" so that a client that removes dot segments (curl does) keeps it. A WHATWG parser still
// takes "%2E" for a dot segment, so send the result as built instead of parsing it again.
std::string encode_path_segment(std::string_view text);

// The application/x-www-form-urlencoded byte serializer: ' ' becomes '+', alphanumerics and "*-._"
// stay, every other byte is percent-encoded.
std::string form_urlencode(std::string_view text);

// "name=value" pairs joined with '&', both sides form-encoded.
std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

// Replaces each "%XX" with its byte; a '%' without two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace quorvine::base::url
