/*
 * Pins down three separate rules for subscription addresses and downloads, each with a table or a
 * few literals. The first decides which addresses may be used at all and with which refusal text,
 * the second which hosts count as local, and the third which JSON is accepted as download options.
 */
#include "subscriptions/url_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvine::subscription {
namespace {

TEST(SubscriptionUrlPolicy, AcceptsHttpsAnywhereAndHttpOnlyOnLoopbackHosts) {
  struct Case {
    std::string text;
    std::optional<std::string> refusal;  // none: accepted
  };
  const std::vector<Case> cases = {
      {"https://provider.example/sub?token=1", std::nullopt},
      {"https://10.0.0.8:8443/sub", std::nullopt},
      {"http://localhost:8080/sub", std::nullopt},
      {"http://LOCALHOST/sub", std::nullopt},
      {"http://127.0.0.1/sub", std::nullopt},
      {"http://[::1]:7890/sub", std::nullopt},
      {"http://127.0.0.2/sub", std::string(kRemoteNeedsHttps)},
      {"http://provider.example/sub", std::string(kRemoteNeedsHttps)},
      {"ftp://provider.example/sub", std::string(kUnsupportedScheme)},
      {"file:///etc/passwd", std::string(kUnsupportedScheme)},
      {"", "relative URL without a base"},
      {"https://provider.example:99999/", "invalid port number"},
      {" https://provider.example/", std::nullopt},  // the parser strips C0 space itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = validate_subscription_url(c.text);
    if (!c.refusal) {
      EXPECT_TRUE(result.ok());
      // An accepted address has no error to read, so the checks below are left to the refused
      // ones.
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), AppError::Kind::InvalidInput);
    EXPECT_EQ(result.error().text(), *c.refusal);
  }
}

TEST(SubscriptionUrlPolicy, LocalAddressesCoverLoopbackLinkLocalAndUnspecified) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://127.0.0.1/", true},       {"https://127.9.9.9/", true},
      {"https://localhost/", true},       {"https://admin.localhost/", true},
      {"https://169.254.169.254/", true}, {"https://0.0.0.0/", true},
      {"https://[::1]/", true},           {"https://[::]/", true},
      {"https://[fe80::1]/", true},       {"https://[::ffff:127.0.0.1]/", true},
      {"https://10.0.0.1/", false},       {"https://provider.example/", false},
      {"https://[2001:db8::1]/", false},  {"https://localhost.example/", false},
  };
  for (const auto& [text, local] : cases) {
    EXPECT_EQ(is_local_address(base::url::parse(text).value()), local) << text;
  }
}

TEST(SubscriptionUrlPolicy, DownloadOptionsReadStrictly) {
  using subscription_task::DownloadOptions;
  using subscription_task::DownloadPath;
  // An empty object is valid and yields the defaults, so both fields are optional.
  const auto empty = record::parse<DownloadOptions>("{}").value();
  EXPECT_EQ(empty.path, DownloadPath::FollowCore);
  EXPECT_EQ(empty.proxy_port, std::nullopt);
  const auto local = record::parse<DownloadOptions>(R"({"path":"local_proxy","proxyPort":7890})");
  EXPECT_EQ(local.value().path, DownloadPath::LocalProxy);
  EXPECT_EQ(local.value().proxy_port, 7890);
  // A port of 0 reads; the client builder refuses it.
  EXPECT_TRUE(record::parse<DownloadOptions>(R"({"path":"local_proxy","proxyPort":0})").ok());
  // Strict means that an unknown key or path name fails the whole parse, as does a port outside 0
  // to 65535: 65536 is one too many.
  for (const char* bad : {R"({"path":"direct","extra":1})", R"({"path":"kernel"})",
                          R"({"proxyPort":65536})", R"({"proxyPort":-1})"}) {
    EXPECT_FALSE(record::parse<DownloadOptions>(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace quorvine::subscription
