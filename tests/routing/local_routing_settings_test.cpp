// The retired relay's settings document on real files: defaults, strict reading, the allow-list
// and the outbound proxy check as tables of cases.
#include "routing/local_routing_settings.hpp"

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quorvine::local_routing {
namespace {

namespace fs = std::filesystem;

// These texts are compared in full with the error text, so a change of wording in the settings
// code needs the same change here.
constexpr std::string_view kDamaged = "路由设置损坏，未自动重置";
constexpr std::string_view kVersionOrToken = "路由设置版本或访问令牌无效";
// The adjacent literals join into one string with no line break between them.
constexpr std::string_view kAllowlistInvalid =
    "路由名单最多 100 条 HTTPS URL；请使用域名和普通路径，不含账号、查询参数、片段、编码路径或"
    "相对路径";
constexpr std::string_view kRepeated = "路由名单存在重复 URL，请合并后保存";
constexpr std::string_view kListenPort = "路由端口应为 1024–65535，且不能与代理端口相同";
constexpr std::string_view kProxyNotUrl = "出站代理地址无效";
constexpr std::string_view kProxyRefused =
    "仅支持带明确端口的本机 HTTP(S)/SOCKS5 代理；不能含账号、路径或指向路由自身";
// The letters are in both cases on purpose: a stored token may use either, while a freshly made
// one is checked further down for lower case.
constexpr std::string_view kToken = "0123456789abcdef0123456789ABCDEF";

// Binary mode keeps the bytes as stored, which the exact comparisons need. A file that cannot be
// opened reads as an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The version goes in without quotes, so "1" becomes a JSON number. Both extras are pasted in
// after an existing field and must start with a comma: settings_extra lands inside the settings
// object, document_extra after the token. The base text has no allowedUrls, so a row can add the
// list or leave it absent.
std::string document_text(std::string_view version, std::string_view token,
                          std::string_view settings_extra = "",
                          std::string_view document_extra = "") {
  return std::string(R"({"schemaVersion":)") + std::string(version) +
         R"(,"revision":4,"enabled":true,"settings":{"listenPort":15800,"mode":"native",)"
         R"("upstream":"openai_api","outboundProxy":"")" +
         std::string(settings_extra) + R"(},"accessToken":")" + std::string(token) + "\"" +
         std::string(document_extra) + "}";
}

class RouteDocumentTest : public ::testing::Test {
 protected:
  // The path is only computed. No folder is made here, so a test can check that reading leaves the
  // disk untouched.
  fs::path data() const { return temp_.path() / "data"; }
  fs::path file() const { return data() / "local-routing" / "settings.json"; }
  // Replaces any earlier content. The stream is a temporary that closes at the end of its
  // statement, so the text is on disk before the next read opens the file.
  void put(const std::string& text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }

  test::TempDir temp_;
};

TEST_F(RouteDocumentTest, MissingFileReadsAsDefaultWithFreshTokenAndCreatesNothing) {
  // Two reads in a row show that the token is made anew each time, because the first read stored
  // nothing for the second to find.
  auto first = RouteDocument::read(data());
  auto second = RouteDocument::read(data());
  ASSERT_TRUE(first && second) << first.error().debug();
  EXPECT_EQ(first->revision, 0u);
  EXPECT_FALSE(first->enabled);
  EXPECT_EQ(first->schema_version, 2u);
  EXPECT_EQ(first->settings, RouteSettings{});
  EXPECT_EQ(first->settings.listen_port, 15731);
  EXPECT_EQ(first->settings.mode, RouteMode::Compatible);
  EXPECT_EQ(first->settings.upstream, Upstream::Chatgpt);
  ASSERT_EQ(first->settings.allowed_urls.size(), 2u);
  EXPECT_EQ(first->settings.allowed_urls[0].url, "https://chatgpt.com/backend-api/codex");
  EXPECT_EQ(first->settings.allowed_urls[1].url, "https://api.openai.com/v1");
  EXPECT_EQ(first->access_token.size(), 32u);
  // Finding no character outside the set means the token is made up of lower-case hex digits
  // alone.
  EXPECT_EQ(first->access_token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first->access_token, second->access_token);
  EXPECT_FALSE(fs::exists(data()));
}

TEST_F(RouteDocumentTest, WritesPrettyPrivateFileThatReadsBack) {
  RouteDocument document = RouteDocument::make_default();
  // Seven differs from the default revision of 0, so a write that dropped the field would show up.
  document.revision = 7;
  // Just the data folder is made here; the local-routing folder below it is left for write() to
  // create.
  fs::create_directories(data());
  auto written = RouteDocument::write(document, data());
  ASSERT_TRUE(written) << written.error().debug();
  const std::string text = slurp(file());
  // This pins the two-space indent and the order of the first fields, and the next check rules out
  // a newline after the closing brace.
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 2,\n  \"revision\": 7,")) << text;
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(fs::status(file().parent_path()).permissions(), fs::perms::owner_all);
  auto read = RouteDocument::read(data());
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_EQ(read->revision, 7u);
  EXPECT_EQ(read->access_token, document.access_token);
  EXPECT_EQ(read->settings, document.settings);
}

TEST_F(RouteDocumentTest, ReadsVersionOneAndChecksVersionAndToken) {
  struct Case {
    std::string text;
    std::string_view error;  // empty: reads
  };
  // The first three rows read: version 1, version 2, and white space around the document. A token
  // must be exactly 32 hex digits, so 31, 33, a dash and a "g" are refused. Unknown fields at each
  // level, a rule lacking "enabled", a repeated key and trailing text count as damage, while a
  // plain http rule gets the allow-list's own error.
  const std::vector<Case> cases = {
      {document_text("1", kToken), ""},
      {document_text("2", kToken), ""},
      {"  " + document_text("2", kToken) + "\n", ""},
      {document_text("0", kToken), kVersionOrToken},
      {document_text("3", kToken), kVersionOrToken},
      {document_text("2", "0123456789abcdef0123456789abcde"), kVersionOrToken},
      {document_text("2", "0123456789abcdef0123456789abcdef0"), kVersionOrToken},
      {document_text("2", "01234567-9abcdef0123456789abcdef"), kVersionOrToken},
      {document_text("2", "0123456789abcdeg0123456789abcdef"), kVersionOrToken},
      {document_text("2", kToken, "", R"(,"extra":1)"), kDamaged},
      {document_text("2", kToken, R"(,"extra":1)"), kDamaged},
      {document_text("2", kToken, R"(,"allowedUrls":[{"url":"https://a.example"}])"), kDamaged},
      {document_text("2", kToken,
                     R"(,"allowedUrls":[{"url":"https://a.example","enabled":true,"x":1}])"),
       kDamaged},
      {document_text("2", kToken) + "x", kDamaged},
      {"", kDamaged},
      {"[]", kDamaged},
      {R"({"schemaVersion":2,"schemaVersion":2})", kDamaged},
      {document_text("2", kToken, R"(,"allowedUrls":[{"url":"http://a.example","enabled":true}])"),
       kAllowlistInvalid},
  };
  for (const Case& c : cases) {
    put(c.text);
    auto read = RouteDocument::read(data());
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().debug();
      // The version 1 row expects 2 as well, so an old document is raised to the current version
      // while it is read.
      EXPECT_EQ(read->schema_version, 2u);
      EXPECT_EQ(read->revision, 4u);
      EXPECT_TRUE(read->enabled);
      EXPECT_EQ(read->settings.upstream, Upstream::OpenaiApi);
      // None of the rows that read contains allowedUrls, so the rules must have been filled in by
      // the reader.
      EXPECT_EQ(read->settings.allowed_urls, allowlist::default_rules()) << "absent list: defaults";
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().text(), c.error) << c.text;
      EXPECT_EQ(slurp(file()), c.text) << "a damaged document is never rewritten";
    }
  }
}

TEST_F(RouteDocumentTest, BumpStopsAtTheLargestRevision) {
  RouteDocument document = RouteDocument::make_default();
  ASSERT_TRUE(RouteDocument::bump(document));
  EXPECT_EQ(document.revision, 1u);
  // One more than 18446744073709551615 would wrap to 0, and an old revision could then match
  // again. bump() has to refuse instead.
  document.revision = std::numeric_limits<std::uint64_t>::max();
  auto bumped = RouteDocument::bump(document);
  ASSERT_FALSE(bumped);
  EXPECT_EQ(bumped.error().code(), "STATE_CONFLICT");
  EXPECT_EQ(bumped.error().text(), "路由设置版本已达上限");
  // The failed call must leave the document as it was, not half changed.
  EXPECT_EQ(document.revision, std::numeric_limits<std::uint64_t>::max());
}

TEST(AllowlistTest, NormalisesOrRefusesEachUrl) {
  struct Case {
    std::string url;
    std::string normalized;  // empty: the allow-list error
  };
  const std::vector<Case> cases = {
      {"  https://Example.COM:443/a/b//  ", "https://example.com/a/b"},
      {"https://example.com/", "https://example.com"},
      {"https://example.com", "https://example.com"},
      {"https://example.com:8443/x", "https://example.com:8443/x"},
      {"https://bücher.example/v1", "https://xn--bcher-kva.example/v1"},
      {"https://example.com/a%20b", ""},
      {"https://example.com/a?b", ""},
      {"https://example.com/a#b", ""},
      {"https://example.com\\a", ""},
      {"https://example.com/a b", ""},
      {"https://example.com/a/../b", ""},
      {"https://example.com/./b", ""},
      {"http://example.com/a", ""},
      {"https://127.0.0.1/a", ""},
      {"https://[::1]/a", ""},
      {"https://user@example.com/a", ""},
      {"not a url", ""},
      {"https://" + std::string(2040, 'a') + ".com", ""},
  };
  for (const Case& c : cases) {
    // The flag goes in as false, so a normaliser that rebuilt rules with an enabled flag would be
    // caught below.
    auto rules = allowlist::normalize({{c.url, false}});
    if (c.normalized.empty()) {
      ASSERT_FALSE(rules) << c.url;
      EXPECT_EQ(rules.error().text(), kAllowlistInvalid) << c.url;
      EXPECT_EQ(rules.error().code(), "INVALID_INPUT");
    } else {
      ASSERT_TRUE(rules) << c.url << ": " << rules.error().debug();
      EXPECT_EQ(rules->at(0).url, c.normalized) << c.url;
      EXPECT_FALSE(rules->at(0).enabled) << "a disabled rule stays disabled";
    }
  }
}

TEST(AllowlistTest, BoundsTheListAndRefusesDuplicatesAfterNormalising) {
  std::vector<allowlist::Rule> hundred;
  // host0 to host99 make exactly 100 rules, the largest list accepted. The next one, host100, is
  // valid and distinct, so its refusal comes from the count alone.
  for (int i = 0; i < 100; ++i) {
    hundred.push_back({"https://host" + std::to_string(i) + ".example/p", true});
  }
  EXPECT_TRUE(allowlist::normalize(hundred));
  hundred.push_back({"https://host100.example/p", true});
  auto too_many = allowlist::normalize(hundred);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().text(), kAllowlistInvalid);

  auto repeated =
      allowlist::normalize({{"https://a.example/v1", true}, {"https://A.example/v1/", false}});
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().text(), kRepeated);
}

TEST(ProxyUrlTest, AcceptsOnlyAnExplicitLoopbackProxy) {
  struct Case {
    std::uint16_t listen_port;
    std::string outbound;
    std::string_view error;  // empty: accepted, answering `answer`
    std::string answer = {};
  };
  // An empty setting falls back to the local proxy port, 7890 here. Port 80 for http and 443 for
  // https are refused even when written out, with the same error as no port at all. 15731 would
  // send the relay to itself, 99999 is beyond the port range and so no valid URL, and the last two
  // rows fail on the listening port: 1023 is too low and 7890 is the proxy's own.
  const std::vector<Case> cases = {
      {15731, "", "", "http://127.0.0.1:7890"},
      {15731, "socks5h://[::1]:1080", "", "socks5h://[::1]:1080"},
      {15731, "https://localhost:8443/", "", "https://localhost:8443/"},
      {15731, "socks5://127.0.0.1:1080", "", "socks5://127.0.0.1:1080"},
      {15731, "http://127.0.0.1:80", kProxyRefused},
      {15731, "https://127.0.0.1:443", kProxyRefused},
      {15731, "http://127.0.0.1", kProxyRefused},
      {15731, "http://user@127.0.0.1:8080", kProxyRefused},
      {15731, "http://127.0.0.1:8080/proxy", kProxyRefused},
      {15731, "http://127.0.0.1:8080/?q", kProxyRefused},
      {15731, "http://10.0.0.1:8080", kProxyRefused},
      {15731, "ftp://127.0.0.1:2121", kProxyRefused},
      {15731, "http://127.0.0.1:15731", kProxyRefused},
      {15731, "http://127.0.0.1:99999", kProxyNotUrl},
      {15731, "127.0.0.1:8080x", kProxyNotUrl},
      {1023, "", kListenPort},
      {7890, "", kListenPort},
  };
  for (const Case& c : cases) {
    RouteDocument document = RouteDocument::make_default();
    document.settings.listen_port = c.listen_port;
    document.settings.outbound_proxy = c.outbound;
    auto checked = RouteDocument::proxy_url(document, 7890);
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << c.outbound << ": " << checked.error().debug();
      // An accepted address comes back exactly as entered, including the final slash of the https
      // row.
      EXPECT_EQ(*checked, c.answer);
    } else {
      ASSERT_FALSE(checked) << c.outbound;
      EXPECT_EQ(checked.error().text(), c.error) << c.outbound;
      EXPECT_EQ(checked.error().code(), "INVALID_INPUT");
    }
  }
}

}  // namespace
}  // namespace quorvine::local_routing
