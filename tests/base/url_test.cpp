#include "base/url.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvine::base::url {
namespace {

using nlohmann::ordered_json;

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::optional<unsigned> unicode_escape_at(std::string_view text, std::size_t pos) {
  constexpr std::size_t kEscapeLength = 6;
  if (pos + kEscapeLength > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') {
    return std::nullopt;
  }
  unsigned value = 0;
  for (std::size_t i = pos + 2; i < pos + kEscapeLength; ++i) {
    const int digit = hex_digit(text[i]);
    if (digit < 0) {
      return std::nullopt;
    }
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

// The data spells lone surrogates as JSON escapes, which the JSON reader refuses. The URL parser
// reads scalar values, where a lone surrogate is U+FFFD, so the escape is rewritten that way.
std::string replace_lone_surrogate_escapes(std::string_view text) {
  constexpr std::size_t kEscapeLength = 6;
  const auto is_high = [](unsigned v) { return v >= 0xD800 && v <= 0xDBFF; };
  const auto is_low = [](unsigned v) { return v >= 0xDC00 && v <= 0xDFFF; };
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] != '\\') {
      out += text[pos++];
      continue;
    }
    const std::optional<unsigned> value = unicode_escape_at(text, pos);
    if (!value) {
      out += text.substr(pos, 2);  // any other escape, "\\" included
      pos += 2;
      continue;
    }
    const std::optional<unsigned> next = unicode_escape_at(text, pos + kEscapeLength);
    if (is_high(*value) && next && is_low(*next)) {
      out += text.substr(pos, 2 * kEscapeLength);
      pos += 2 * kEscapeLength;
    } else if (is_high(*value) || is_low(*value)) {
      out += "\\uFFFD";
      pos += kEscapeLength;
    } else {
      out += text.substr(pos, kEscapeLength);
      pos += kEscapeLength;
    }
  }
  return out;
}

// Whether a missing suite fails instead of skipping (CI sets QUORVINE_REQUIRE_TESTDATA=1).
bool test_data_required() {
  const char* required = std::getenv("QUORVINE_REQUIRE_TESTDATA");
  return required != nullptr && std::string_view(required) != "" &&
         std::string_view(required) != "0";
}

// Reads one of the shared test suites kept beside the repository. Without it the calling test is
// skipped with a message naming the folder, or fails when the suites are required.
std::optional<ordered_json> load_test_data(std::string_view name) {
  const std::string path = std::string(QUORVINE_TESTDATA_DIR) + "/" + std::string(name);
  const std::optional<std::string> text = read_file(path);
  if (!text) {
    if (test_data_required()) {
      ADD_FAILURE() << "test data " << path << " is missing; it is kept beside the repository";
    } else {
      [&] {
        GTEST_SKIP() << "test data folder " << QUORVINE_TESTDATA_DIR << " has no " << name
                     << "; the public suites are kept beside the repository";
      }();
    }
    return std::nullopt;
  }
  return ordered_json::parse(replace_lone_surrogate_escapes(*text));
}

std::string describe(const Result<Url, Failure>& result) {
  if (!result) {
    return std::string("failure ") + std::string(failure_name(result.error()));
  }
  return result->href();
}

// Every entry runs, with or without a base URL; there is nothing to skip.
TEST(UrlTestData, ParsesLikeTheWebPlatformTests) {
  const std::optional<ordered_json> data = load_test_data("urltestdata.json");
  if (!data) {
    return;
  }
  int ran = 0;
  int passed = 0;
  for (const ordered_json& entry : *data) {
    if (!entry.is_object()) {
      continue;  // a comment
    }
    ++ran;
    const auto input = entry.at("input").get<std::string>();
    std::optional<Url> base;
    if (!entry.at("base").is_null()) {
      Result<Url, Failure> parsed_base = parse(entry.at("base").get<std::string>());
      if (!parsed_base) {
        ADD_FAILURE() << "base of " << input << " does not parse: " << entry.at("base");
        continue;
      }
      base = std::move(*parsed_base);
    }
    const Result<Url, Failure> result = base ? parse(input, *base) : parse(input);
    std::string mismatch;
    if (entry.value("failure", false)) {
      if (result) {
        mismatch = "expected failure, got " + result->href();
      }
    } else if (!result) {
      mismatch = "expected " + entry.at("href").get<std::string>() + ", got " + describe(result);
    } else {
      const std::vector<std::pair<std::string_view, std::string>> parts = {
          {"href", result->href()},           {"protocol", result->protocol()},
          {"username", result->username},     {"password", result->password},
          {"host", result->host_with_port()}, {"hostname", result->hostname()},
          {"port", result->port_text()},      {"pathname", result->pathname()},
          {"search", result->search()},       {"hash", result->hash()},
      };
      for (const auto& [key, actual] : parts) {
        const auto expected = entry.at(std::string(key)).get<std::string>();
        if (actual != expected) {
          mismatch += std::string(key) + " \"" + actual + "\" != \"" + expected + "\"; ";
        }
      }
    }
    if (mismatch.empty()) {
      ++passed;
    } else {
      ADD_FAILURE() << "input " << ordered_json(input) << " base " << entry.at("base") << ": "
                    << mismatch;
    }
  }
  std::cout << "urltestdata.json: ran " << ran << ", passed " << passed << ", skipped 0\n";
  EXPECT_GT(ran, 0);
}

// Percent-encodes the code points that would end the host, so that all of the input is the host.
std::string encode_host_ending_code_points(std::string_view input) {
  std::string out;
  for (const char c : input) {
    switch (c) {
      case ':':
        out += "%3A";
        break;
      case '/':
        out += "%2F";
        break;
      case '?':
        out += "%3F";
        break;
      case '#':
        out += "%23";
        break;
      case '\\':
        out += "%5C";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Entries run as the web-platform test does, through the host of "https://<input>/x" with the
// host-ending code points percent-encoded. Skipped: the empty input, which cannot be a host.
TEST(UrlTestData, MapsHostsLikeTheIdnaTests) {
  const std::optional<ordered_json> data = load_test_data("IdnaTestV2.json");
  if (!data) {
    return;
  }
  int ran = 0;
  int passed = 0;
  int skipped = 0;
  for (const ordered_json& entry : *data) {
    if (!entry.is_object()) {
      continue;
    }
    const auto input = entry.at("input").get<std::string>();
    if (input.empty()) {
      ++skipped;
      continue;
    }
    ++ran;
    const Result<Url, Failure> result =
        parse("https://" + encode_host_ending_code_points(input) + "/x");
    const ordered_json& output = entry.at("output");
    bool ok = false;
    if (output.is_null()) {
      ok = !result;
    } else {
      const auto host = output.get<std::string>();
      ok = result && result->hostname() == host && result->pathname() == "/x" &&
           result->href() == "https://" + host + "/x";
    }
    if (ok) {
      ++passed;
    } else {
      ADD_FAILURE() << "input " << ordered_json(input) << " (" << entry.value("comment", "")
                    << "): expected " << output << ", got " << describe(result);
    }
  }
  std::cout << "IdnaTestV2.json: ran " << ran << ", passed " << passed << ", skipped " << skipped
            << "\n";
  EXPECT_GT(ran, 0);
}

TEST(UrlParse, GivesTheHostAsTheParserSerialisesIt) {
  struct Case {
    std::string_view input;
    std::optional<std::string_view> host;  // none: the URL has no host
    HostKind kind;
    std::optional<std::uint16_t> port;
  };
  const std::vector<Case> cases = {
      {"https://User:Secret@Sub.EXAMPLE.com:8443/a/b?token=1#f", "sub.example.com",
       HostKind::Domain, 8443},
      {"https://example.com:443/", "example.com", HostKind::Domain, std::nullopt},
      {"http://example.com:443/", "example.com", HostKind::Domain, 443},
      {"http://[::1]:8080/", "[::1]", HostKind::Ipv6, 8080},
      {"http://[0:0:0:0:0:FFFF:7F00:1]/", "[::ffff:7f00:1]", HostKind::Ipv6, std::nullopt},
      {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]", HostKind::Ipv6, std::nullopt},
      {"http://[1:0:0:2:0:0:3:4]/", "[1::2:0:0:3:4]", HostKind::Ipv6, std::nullopt},
      {"http://[1:0:2:0:3:0:4:5]/", "[1:0:2:0:3:0:4:5]", HostKind::Ipv6, std::nullopt},
      {"https://B\xC3\xBC"
       "cher.example/",
       "xn--bcher-kva.example", HostKind::Domain, std::nullopt},
      {"https://%E4%BE%8B.example/", "xn--fsq.example", HostKind::Domain, std::nullopt},
      {"http://0x7f.1/", "127.0.0.1", HostKind::Ipv4, std::nullopt},
      {"http://017700000001/", "127.0.0.1", HostKind::Ipv4, std::nullopt},
      {"http://LOCALHOST./", "localhost.", HostKind::Domain, std::nullopt},
      {"file:///tmp/a.yaml", "", HostKind::Empty, std::nullopt},
      {"sc://", "", HostKind::Empty, std::nullopt},
      {"sc://Opaque%41/", "Opaque%41", HostKind::Opaque, std::nullopt},
      {"mailto:x@y", std::nullopt, HostKind::None, std::nullopt},
      {"data:text/plain,hello", std::nullopt, HostKind::None, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const Result<Url, Failure> url = parse(c.input);
    ASSERT_TRUE(url) << failure_name(url.error());
    EXPECT_EQ(url->host, c.host ? std::optional<std::string>(*c.host) : std::nullopt);
    EXPECT_EQ(url->host_kind, c.kind);
    EXPECT_EQ(url->port, c.port);
  }
}

TEST(UrlParse, NamesWhyItRefusesInput) {
  struct Case {
    std::string_view input;
    Failure failure;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"example.com/sub", Failure::MissingSchemeNonRelativeUrl, "relative URL without a base"},
      {"", Failure::MissingSchemeNonRelativeUrl, "relative URL without a base"},
      {"http:///", Failure::HostMissing, "empty host"},
      {"https://user@/", Failure::HostMissing, "empty host"},
      {"http://:80/", Failure::HostMissing, "empty host"},
      {"https://%C2%AD/", Failure::EmptyHost, "empty host"},
      {"https://xn--a.example/", Failure::IdnaError, "invalid international domain name"},
      {"https://exa mple.com/", Failure::DomainInvalidCodePoint, "invalid domain character"},
      {"https://exa%25mple.com/", Failure::DomainInvalidCodePoint, "invalid domain character"},
      {"sc://a<b/", Failure::HostInvalidCodePoint, "invalid domain character"},
      {"http://example.com:8a/", Failure::PortInvalid, "invalid port number"},
      {"http://example.com:65536/", Failure::PortOutOfRange, "invalid port number"},
      {"http://1.2.3.256/", Failure::Ipv4OutOfRangePart, "invalid IPv4 address"},
      {"http://1.2.3.4.5/", Failure::Ipv4TooManyParts, "invalid IPv4 address"},
      {"http://example.123/", Failure::Ipv4NonNumericPart, "invalid IPv4 address"},
      {"http://[::1/", Failure::Ipv6Unclosed, "invalid IPv6 address"},
      {"http://[1::2::3]/", Failure::Ipv6MultipleCompression, "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7]/", Failure::Ipv6TooFewPieces, "invalid IPv6 address"},
      {"http://[::1.2.3.256]/", Failure::Ipv4InIpv6OutOfRangePart, "invalid IPv6 address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const Result<Url, Failure> url = parse(c.input);
    ASSERT_FALSE(url) << url->href();
    EXPECT_EQ(url.error(), c.failure) << failure_name(url.error());
    EXPECT_EQ(failure_message(url.error()), c.message);
  }
}

TEST(UrlParse, HostsOfManyShortNonAsciiLabels) {
  const auto repeat = [](std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
      out += unit;
    }
    return out;
  };
  // Near the bound: every label grows from two bytes to seven, far beyond twice the input.
  const Result<Url, Failure> near = parse("https://" + repeat("\u00E9.", 1300) + "a/");
  ASSERT_TRUE(near) << failure_name(near.error());
  EXPECT_EQ(near->hostname(), repeat("xn--9ca.", 1300) + "a");

  // A megabyte of them is refused before the mapping, whose cost grows with the square of the
  // label count. The bound is generous; the cost of the refusal is linear and small.
  const std::string huge = "https://" + repeat("\u00E9.", 350'000) + "a/";
  const auto started = std::chrono::steady_clock::now();
  const Result<Url, Failure> refused = parse(huge);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Failure::IdnaError);
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(UrlParse, ReadsIllFormedUtf8AsReplacementCharacters) {
  const Result<Url, Failure> url = parse("http://example.com/a\xFF?b\xC3");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "http://example.com/a%EF%BF%BD?b%EF%BF%BD");
}

TEST(UrlEncode, KeepsAPathSegmentWhole) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"a.b", "a.b"},
      {"GLOBAL", "GLOBAL"},
      {"~-_.", "~-_."},
      {"!$&'()*+,;=:@", "%21%24%26%27%28%29%2A%2B%2C%3B%3D%3A%40"},
      {"[a]^|", "%5Ba%5D%5E%7C"},
      {"Auto Select", "Auto%20Select"},
      {"a/b", "a%2Fb"},
      {"a\\b", "a%5Cb"},
      {"a?b#c", "a%3Fb%23c"},
      {"100%", "100%25"},
      {"%2e", "%252e"},
      {"<`{x}`>\"", "%3C%60%7Bx%7D%60%3E%22"},
      {"\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5 Tokyo", "%F0%9F%87%AF%F0%9F%87%B5%20Tokyo"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(encode_path_segment(text), expected) << text;
  }
}

TEST(UrlEncode, EncodedSegmentParsesBackAsOneSegment) {
  const std::vector<std::string_view> names = {
      "a/b", "a\\b", "q?x=1#frag", "50% off", "%2e%2E", "\xF0\x9F\x9A\x80 fast/slow",
  };
  for (const std::string_view name : names) {
    const std::string href =
        "http://127.0.0.1:9090/proxies/" + encode_path_segment(name) + "/delay";
    const Result<Url, Failure> url = parse(href);
    ASSERT_TRUE(url) << href;
    EXPECT_EQ(url->href(), href);
    EXPECT_EQ(url->query, std::nullopt) << href;
    const std::string_view path = url->path;
    constexpr std::string_view kPrefix = "/proxies/";
    constexpr std::string_view kSuffix = "/delay";
    ASSERT_TRUE(path.starts_with(kPrefix) && path.ends_with(kSuffix)) << path;
    const std::string_view segment =
        path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
    EXPECT_EQ(segment.find('/'), std::string_view::npos) << path;
    EXPECT_EQ(percent_decode(segment), name);
  }
}

TEST(UrlEncode, FormEncodesBytes) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"a b", "a+b"},
      {"*-._", "*-._"},
      {"AZaz09", "AZaz09"},
      {"~", "%7E"},
      {"!'()", "%21%27%28%29"},
      {"a+b=c&d", "a%2Bb%3Dc%26d"},
      {"http://x/?q", "http%3A%2F%2Fx%2F%3Fq"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(form_urlencode(text), expected) << text;
  }
  EXPECT_EQ(form_urlencode_pairs({{"url", "http://x/?a=1&b"}, {"timeout", "5000"}, {"", ""}}),
            "url=http%3A%2F%2Fx%2F%3Fa%3D1%26b&timeout=5000&=");
  EXPECT_EQ(form_urlencode_pairs({}), "");
}

TEST(UrlEncode, PercentDecodesOnlyCompleteEscapes) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"%41%62", "Ab"},
      {"%e2%82%AC", "\xE2\x82\xAC"},
      {"a+b", "a+b"},
      {"%zz%4", "%zz%4"},
      {"100%", "100%"},
      {"%%41", "%A"},
      {"%00", std::string_view("\0", 1)},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(percent_decode(text), expected) << text;
  }
}

}  // namespace
}  // namespace quorvine::base::url
