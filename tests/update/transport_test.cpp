#include "update/transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/utf8.hpp"
#include "checks/loopback_targets.hpp"
#include "support/scripted_servers.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::app_update::transport {
namespace {

using Category = UpdaterError::Category;

constexpr std::string_view kSignatureMessage = "更新文件签名验证未通过；未开始安装";

struct Expected {
  std::string_view kind;
  std::string message;
  std::optional<std::uint16_t> status;
  bool retryable;
  bool is_final;
};

void expect_failure(const TransportFailure& failure, const Expected& expected,
                    const std::string& what) {
  EXPECT_EQ(failure.error_kind, expected.kind) << what;
  EXPECT_EQ(failure.message, expected.message) << what;
  EXPECT_EQ(failure.http_status, expected.status) << what;
  EXPECT_EQ(failure.retryable, expected.retryable) << what;
  EXPECT_EQ(failure.is_final, expected.is_final) << what;
}

Expected http_status(std::uint16_t status, bool retryable) {
  return {"http", "下载服务返回 HTTP " + std::to_string(status), status, retryable, false};
}

const Expected kUnavailable{"http", "下载服务暂不可用", std::nullopt, false, false};

TEST(TransportFailure, DownloadStatusMessages) {
  const std::pair<std::string, Expected> cases[] = {
      {"503 Service Unavailable", http_status(503, true)},
      {"404 Not Found", http_status(404, false)},
      {"408 Request Timeout", http_status(408, true)},
      {"429 Too Many Requests", http_status(429, true)},
      {"500 Internal Server Error", http_status(500, true)},
      {"501 Not Implemented", http_status(501, false)},
      {"502 Bad Gateway", http_status(502, true)},
      {"504 Gateway Timeout", http_status(504, true)},
      {"403", http_status(403, false)},
      {"+503 Service Unavailable", http_status(503, true)},
      {"  503\tService Unavailable", http_status(503, true)},
      {"65535 Odd", http_status(65535, false)},
      {"", kUnavailable},
      {"   ", kUnavailable},
      {"Service Unavailable", kUnavailable},
      {"-503 Service Unavailable", kUnavailable},
      {"65536 Too Large", kUnavailable},
      {"5O3 Letter O", kUnavailable},
      {"0x1F7 Hex", kUnavailable},
  };
  for (const auto& [rest, expected] : cases) {
    const std::string message = std::string(kDownloadStatusPrefix) + rest;
    expect_failure(TransportFailure::from_updater(UpdaterError::network(message)), expected,
                   message);
  }
  expect_failure(TransportFailure::from_updater(UpdaterError::network("connection reset")),
                 kUnavailable, "no prefix");
  expect_failure(TransportFailure::from_updater(
                     UpdaterError::network("download request failed with status: 503")),
                 kUnavailable, "prefix in another case");
  // The updater's own wording of a status.
  const auto built =
      TransportFailure::from_updater(UpdaterError::download_status(503, "Service Unavailable"));
  expect_failure(built, http_status(503, true), "built");
  EXPECT_EQ(built.detail, "Download request failed with status: 503 Service Unavailable");
}

// The HTTP client's failure where nothing listened at the address.
UpdaterError refused_connection() {
  base::http::Error error;
  error.kind = base::http::ErrorKind::Connect;
  error.curl_code = 7;
  error.curl_text = "Couldn't connect to server";
  error.detail = "Failed to connect to 127.0.0.1 port 1: Couldn't connect to server";
  error.refused = true;
  return UpdaterError::from_http(error);
}

TEST(TransportFailure, ClientFailuresAndOtherErrors) {
  struct Case {
    std::string what;
    UpdaterError error;
    Expected expected;
  };
  const Expected certificate{"certificate", "下载连接的证书验证未通过；请检查系统时间或网络证书",
                             std::nullopt, false, true};
  const Expected timeout{"timeout", "连接或传输超时", std::nullopt, true, false};
  const Expected connection{"connection", "下载连接暂时中断", std::nullopt, true, false};
  const Case cases[] = {
      {"time-out", UpdaterError::http_client(ClientFailure::Timeout, "operation timed out"),
       timeout},
      {"no connection", UpdaterError::http_client(ClientFailure::Connect, "no route to host"),
       connection},
      {"refused",
       refused_connection(),
       {"connection", "下载服务器拒绝连接", std::nullopt, true, false}},
      {"request", UpdaterError::http_client(ClientFailure::Request, "error sending request"),
       connection},
      {"body", UpdaterError::http_client(ClientFailure::Body, "error decoding response body"),
       connection},
      {"unknown issuer, any case",
       UpdaterError::http_client(ClientFailure::Connect, "error sending request",
                                 {"tls handshake", "invalid peer: UNKNOWNISSUER"}),
       certificate},
      {"certificate before time-out",
       UpdaterError::http_client(ClientFailure::Timeout, "timed out", {"Certificate expired"}),
       certificate},
      {"certificate marks",
       UpdaterError::http_client(ClientFailure::Request, "x", {"CertValid", "NotValidForName"}),
       certificate},
      {"invalidpeer", UpdaterError::http_client(ClientFailure::Body, "InvalidPeerCertificate"),
       certificate},
      {"redirect refused",
       UpdaterError::redirect_refused("https://mirror.example/x"),
       {"redirect", "下载地址被重定向到官方发布地址以外；未开始安装", std::nullopt, false, true}},
      // An official address refused only for the number of redirects before it.
      {"redirects past their number",
       UpdaterError::redirect_refused("https://objects.githubusercontent.com/a"),
       {"redirect", "下载地址重定向次数过多；未开始安装", std::nullopt, false, true}},
      {"decoding",
       UpdaterError::http_client(ClientFailure::Decode, "invalid gzip stream"),
       {"decode", "下载内容无法解码；未开始安装", std::nullopt, false, true}},
      {"client build",
       UpdaterError::http_client(ClientFailure::Build, "builder error"),
       {"client", "无法创建更新下载连接；未开始安装", std::nullopt, false, true}},
      {"signature",
       UpdaterError::other("signature verification failed"),
       {"signature", std::string(kSignatureMessage), std::nullopt, false, true}},
      // A certificate word outside the HTTP client's own errors decides nothing.
      {"other naming a certificate",
       UpdaterError::other("key certificate mismatch"),
       {"signature", std::string(kSignatureMessage), std::nullopt, false, true}},
      {"network naming a certificate", UpdaterError::network("certificate"), kUnavailable},
  };
  for (const Case& c : cases) {
    expect_failure(TransportFailure::from_updater(c.error), c.expected, c.what);
  }
  EXPECT_TRUE(TransportFailure::from_updater(refused_connection()).refused);
  EXPECT_FALSE(TransportFailure::from_updater(cases[1].error).refused);
}

TEST(TransportFailure, DetailIsTheCutChainOfCauses) {
  std::vector<std::string> causes;
  for (int i = 1; i <= 8; ++i) {
    // 300 characters of three bytes each: cuts count characters, not bytes.
    causes.push_back(std::to_string(i) + std::string(299 * 3, '\0'));
    for (std::size_t at = 1; at < causes.back().size(); at += 3) {
      causes.back().replace(at, 3, "错");
    }
  }
  const auto failure = TransportFailure::from_updater(
      UpdaterError::http_client(ClientFailure::Timeout, "operation timed out", causes));
  const std::string_view arrow = " → ";
  std::vector<std::string> parts;
  std::string_view rest = failure.detail;
  for (std::size_t at = rest.find(arrow); at != std::string_view::npos; at = rest.find(arrow)) {
    parts.emplace_back(rest.substr(0, at));
    rest.remove_prefix(at + arrow.size());
  }
  parts.emplace_back(rest);
  ASSERT_EQ(parts.size(), 6U);  // its own text and the first five causes
  EXPECT_EQ(parts[0], "operation timed out");
  // Each cause is cut to 240 characters, and the whole detail to 1200.
  EXPECT_EQ(base::utf8::count(failure.detail), 1200U);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    EXPECT_EQ(base::utf8::count(parts[i]), i < 5 ? 240U : 1200U - 19 - 4 * 243 - 3) << i;
    EXPECT_TRUE(base::utf8::is_valid(parts[i])) << i;
    EXPECT_EQ(parts[i].front(), static_cast<char>('0' + i)) << i;
  }

  const auto long_text = TransportFailure::from_updater(
      UpdaterError::other(std::string(500, 'a'), {std::string(500, 'b'), std::string(500, 'c'),
                                                  std::string(500, 'd'), std::string(500, 'e')}));
  EXPECT_EQ(base::utf8::count(long_text.detail), 1200U);

  // Addresses and credentials do not reach the detail.
  const auto sanitized = TransportFailure::from_updater(
      UpdaterError::http_client(ClientFailure::Connect, "error sending request",
                                {"https://user:secret@mirror.example.test/v1/file?token=abc"}));
  EXPECT_EQ(sanitized.detail.find("secret"), std::string::npos) << sanitized.detail;
  EXPECT_EQ(sanitized.detail.find("token=abc"), std::string::npos) << sanitized.detail;
}

TEST(TransportFailure, MadeByTheDownloadHasNoDetail) {
  const auto failure = TransportFailure::create("idle", "下载暂时没有进展", true, false);
  EXPECT_EQ(failure.error_kind, "idle");
  EXPECT_EQ(failure.message, "下载暂时没有进展");
  EXPECT_TRUE(failure.detail.empty());
  EXPECT_EQ(failure.http_status, std::nullopt);
  EXPECT_TRUE(failure.retryable);
  EXPECT_FALSE(failure.is_final);
}

TEST(TransportFailure, StageAndNextPathByKind) {
  struct Row {
    std::optional<std::string_view> kind;
    std::string_view stage;
    bool next_path;
  };
  const Row rows[] = {
      {"timeout", "download", true},     {"connection", "download", true},
      {"http", "download", true},        {"certificate", "download", false},
      {"signature", "verify", false},    {"redirect", "download", false},
      {"decode", "download", false},     {"client", "download", false},
      {"idle", "download", false},       {"cancelled", "download", false},
      {"integrity", "verify", false},    {"identity", "verify", false},
      {"state", "download", false},      {"budget", "download", false},
      {std::nullopt, "download", false},
  };
  for (const Row& row : rows) {
    const std::string what(row.kind.value_or("<none>"));
    if (row.kind) {
      EXPECT_EQ(stage_of(*row.kind), row.stage) << what;
    }
    EXPECT_EQ(continues_with_next_path(row.kind), row.next_path) << what;
  }
}

TEST(RedirectRule, OnlyOfficialAssetOrigins) {
  const std::string download =
      "/nolbrek/quorvine/releases/download/v0.7.55/Quorvine_0.7.55_x64.app.tar.gz";
  const std::pair<std::string, bool> cases[] = {
      {"https://objects.githubusercontent.com/github-production-release-asset/1?sig=x", true},
      {"https://release-assets.githubusercontent.com/abc", true},
      {"https://github.com" + download, true},
      {"HTTPS://OBJECTS.GITHUBUSERCONTENT.COM/a", true},
      {"http://objects.githubusercontent.com/a", false},
      {"https://objects.githubusercontent.com:443/a", false},
      {"https://objects.githubusercontent.com:8443/a", false},
      {"https://user@objects.githubusercontent.com/a", false},
      {"https://user:pw@objects.githubusercontent.com/a", false},
      {"https://:pw@objects.githubusercontent.com/a", false},
      {"https://objects.githubusercontent.com.evil.test/a", false},
      {"https://evil.objects.githubusercontent.com/a", false},
      {"https://github.com/nolbrek/quorvine/releases/tag/v0.7.55", false},
      {"https://github.com/other/quorvine/releases/download/v0.7.55/x", false},
      {"https://github.com/nolbrek/quorvine/releases/download/../../../other/x", false},
      {"https://github.com/nolbrek/quorvine/releases/download/%2e%2e/%2e%2e/x", false},
      {"https://github.com/nolbrek/quorvine/releases/downloadx/v1/x", false},
      {"https://api.github.com/repos/nolbrek/quorvine/releases/latest", false},
      {"https://127.0.0.1/a", false},
      {"ftp://objects.githubusercontent.com/a", false},
      {"https:objects.githubusercontent.com/a", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& [target, allowed] : cases) {
    EXPECT_EQ(redirect_allowed(target), allowed) << target;
  }
  const auto policy = redirect_policy();
  EXPECT_EQ(policy.max_redirects, 3);
  ASSERT_TRUE(policy.allow);
  EXPECT_TRUE(policy.allow("https://github.com" + download));
  EXPECT_FALSE(policy.allow("https://127.0.0.1/a"));
}

// The rule and the classification on real exchanges of the project's HTTP client.
class TransportOnLoopback : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kScaledTimeout{300};

  base::http::Client client() const {
    base::http::ClientOptions options;
    options.connect_timeout = kScaledTimeout;
    options.total_timeout = kScaledTimeout;
    options.ca_bundle_path = targets_.ca_file().string();
    options.redirects = redirect_policy();
    return base::http::Client(options);
  }

  TransportFailure fetch_failure(const std::string& url) const {
    const auto answer = client().get(url);
    EXPECT_FALSE(answer.ok()) << url;
    if (answer.ok()) {
      return {};
    }
    return TransportFailure::from_updater(UpdaterError::from_http(answer.error()));
  }

  test::LoopbackTargets targets_;
};

TEST_F(TransportOnLoopback, RedirectOutsideTheAssetOriginsIsRefused) {
  test::TempDir ca_dir;
  test::ThrowawayCa ca(ca_dir.path());
  test::ScriptedServer server(&ca);
  test::ScriptedResponse redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", server.url("/package")}};
  server.script("/manifest", redirect);
  test::ScriptedResponse package;
  package.body = "package";
  server.script("/package", package);

  base::http::ClientOptions options;
  options.ca_bundle_path = ca.ca_file().string();
  options.redirects = redirect_policy();
  const auto answer = base::http::Client(options).get(server.url("/manifest"));
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_TRUE(answer->redirect_refused);
  EXPECT_EQ(answer->refused_target, server.url("/package"));
  for (const auto& seen : server.requests()) {
    EXPECT_NE(seen.path, "/package");
  }
}

TEST_F(TransportOnLoopback, TransportErrorsAreClassified) {
  const auto refused = fetch_failure(targets_.closed_url("/"));
  EXPECT_EQ(refused.error_kind, "connection") << refused.detail;
  EXPECT_TRUE(refused.retryable);

  const auto started = std::chrono::steady_clock::now();
  const auto silent = fetch_failure(targets_.black_hole_url("/"));
  EXPECT_EQ(silent.error_kind, "timeout") << silent.detail;
  EXPECT_TRUE(silent.retryable);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  const auto untrusted = fetch_failure(targets_.untrusted_url("/ok"));
  EXPECT_EQ(untrusted.error_kind, "certificate") << untrusted.detail;
  EXPECT_TRUE(untrusted.is_final);
  EXPECT_FALSE(untrusted.detail.empty());
}

}  // namespace
}  // namespace quorvine::app_update::transport
