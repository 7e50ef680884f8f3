// Kernel output: line levels, application-log hints, masking of secrets and the bounded ring.

#include "kernel/runtime_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "store/app_log.hpp"
#include "store/known_secrets.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::runtime {
namespace {

class RuntimeLogTest : public ::testing::Test {
 protected:
  std::vector<app_log::Entry> journal_entries() const {
    const auto entries = journal_.entries();
    return {entries.begin(), entries.end()};
  }

  test::TempDir dir_;
  app_log::ScopedJournalForTest journal_{(dir_.path() / "app-log-v1.json").string(), 3,
                                         base::Clock::system()};
  LogRing ring_;
};

TEST(RuntimeLogLevel, MarkersAreExactAndCaseSensitive) {
  struct Case {
    std::string_view line;
    std::string_view level;
  };
  const Case cases[] = {
      {R"(time="x" level=fatal msg="Start TUN listening error")", "error"},
      {R"(time="x" level=error msg="dial failed")", "error"},
      {R"(time="x" level=warning msg="slow")", "warn"},
      {R"(time="x" level=warn msg="slow")", "warn"},
      {R"(time="x" level=ERROR msg="shouting")", "info"},
      {"plain text without a marker", "info"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_line(c.line), c.level) << c.line;
  }
}

TEST_F(RuntimeLogTest, HintsFollowTheTableOrderAndTheLevel) {
  struct Case {
    std::string_view level;
    std::string_view message;
    std::string_view hint;  // empty: none
    std::uint8_t app_level;
  };
  const Case cases[] = {
      // First row wins when a line names both a certificate and a time-out.
      {"error", "x509: certificate expired; i/o timeout",
       "核心 TLS/证书校验失败；请核对时间、节点证书或网络检查软件", 2},
      {"warn", "lookup example.com: no such host",
       "核心 DNS 解析失败；请检查节点域名和订阅 DNS 配置", 1},
      {"warning", "read: Connection Timed Out", "核心网络连接或读取超时；不等同于模型流中断", 1},
      {"warn", "write: broken pipe", "核心连接被重置或提前关闭；不等同于模型流中断", 1},
      {"error", "dial: connection refused", "核心连接被拒绝；请核对节点服务、端口及本机防火墙", 2},
      {"error", "something odd",
       "核心报告错误；请结合当前会话的 Mihomo 日志检查（应用日志不持久化原始流量明细）", 2},
      {"warn", "something odd", "", 0},
      {"info", "no such host", "", 0},
  };
  for (const Case& c : cases) {
    const std::size_t before = journal_.entries().size();
    push_log(ring_, c.level, kSourceStderr, c.message);
    const auto entries = journal_entries();
    if (c.hint.empty()) {
      EXPECT_EQ(entries.size(), before) << c.message;
      continue;
    }
    ASSERT_EQ(entries.size(), before + 1) << c.message;
    EXPECT_EQ(entries.back().message, c.hint);
    EXPECT_EQ(entries.back().level, c.app_level);
    EXPECT_EQ(entries.back().source, static_cast<std::uint8_t>(app_log::LogSource::CoreNetwork));
  }
  // Every line reaches the ring whatever its hint.
  EXPECT_EQ(ring_.size(), std::size(cases));
}

TEST_F(RuntimeLogTest, HintLooksOnlyAtTheFirst4096Characters) {
  const std::string late = std::string(4096, 'a') + " no such host";
  push_log(ring_, "warn", kSourceStdout, late);
  EXPECT_TRUE(journal_.entries().empty());
}

TEST_F(RuntimeLogTest, TheApplicationsOwnLinesGoToTheLogAsTheyAreAndToTheRingMasked) {
  const std::string line = "kernel exited; token=abc123";
  push_log(ring_, "error", kSourceRuntime, line);
  const auto entries = journal_entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].message, app_log::sanitize(line));
  EXPECT_EQ(entries[0].source, static_cast<std::uint8_t>(app_log::LogSource::Runtime));
  EXPECT_EQ(entries[0].level, static_cast<std::uint8_t>(app_log::LogLevel::Error));
  const auto stored = ring_.newest(1);
  ASSERT_EQ(stored.size(), 1U);
  EXPECT_EQ(stored[0].message, "kernel exited; token=[REDACTED]");
  EXPECT_EQ(stored[0].source, "runtime");
  EXPECT_EQ(stored[0].level, "error");
}

TEST(Redact, MasksQueriesIdentifiersSecretsUserinfoAndJsonKeys) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"GET https://sub.example.com/api/v1?token=abc&x=1 done",
       "GET https://sub.example.com/api/v1?[REDACTED] done"},
      {"see http://example.com/path kept", "see http://example.com/path kept"},
      {"id 123E4567-e89b-12d3-a456-426614174000 here", "id [UUID] here"},
      {"uuid: 123e4567-e89b-12d3-a456-426614174000", "uuid: [REDACTED]"},
      {"password = 'hunter2' next", "password = '[REDACTED]' next"},
      {"Token:abc,def", "Token:[REDACTED],def"},
      {"{secret: s3cr3t}", "{secret: [REDACTED]}"},
      {"dial socks5://alice:pa55@10.0.0.1:1080 failed",
       "dial socks5://[REDACTED]@10.0.0.1:1080 failed"},
      {"proxy https://bob@example.com/x", "proxy https://[REDACTED]@example.com/x"},
      {R"({"password":"x y","name":"n"})", R"({"password":"[REDACTED]","name":"n"})"},
      {R"({"Secret": "a\"b"})", R"({"Secret": "[REDACTED]"})"},
      {R"("token" : "t")", R"("token" : "[REDACTED]")"},
      {"nothing secret here", "nothing secret here"},
      // The userinfo ends at the last '@' before the host.
      {"https://user:p@ss@host/", "https://[REDACTED]@host/"},
      {"fetch https://u:p@w@h.example/sub?token=1 x",
       "fetch https://[REDACTED]@h.example/sub?[REDACTED] x"},
      // A quoted key inside a kernel message, its quotes escaped.
      {R"(level=error msg="reply {\"password\":\"x\",\"n\":1}")",
       R"(level=error msg="reply {\"password\":\"[REDACTED]\",\"n\":1}")"},
      {R"(msg="{\"token\": 42}")", R"(msg="{\"token\": [REDACTED]}")"},
      // A bare value after a quoted key.
      {R"({"password": 123456789})", R"({"password": [REDACTED]})"},
      {R"({"uuid":true,"name":"n"})", R"({"uuid":[REDACTED],"name":"n"})"},
      // A URL without a query keeps its path, where the other shapes are still masked.
      {"GET http://h/123e4567-e89b-12d3-a456-426614174000/x ok", "GET http://h/[UUID]/x ok"},
      {"https://h/a/123e4567-e89b-12d3-a456-426614174000?q=1", "https://h/a/[UUID]?[REDACTED]"},
      {"socks5://h:1/p?token=abc", "socks5://h:1/p?token=[REDACTED]"},
      {"see http://a/http://b@c/x?q=1 http://d",
       "see http://a/http://[REDACTED]@c/x?[REDACTED] http://d"},
      // Unicode white space ends a value and a query.
      {"a\u3000password=x\u3000y", "a\u3000password=[REDACTED]\u3000y"},
      {"https://h/p?q=1\u3000next", "https://h/p?[REDACTED]\u3000next"},
      // Single-quoted values are masked to their closing quote, keys quoted either way.
      {"{'password': 'single'}", "{'password': '[REDACTED]'}"},
      {"{'password': 'two words', 'name': 'n'}", "{'password': '[REDACTED]', 'name': 'n'}"},
      {R"({'secret': 'a\'b', "token": 'x'})", R"({'secret': '[REDACTED]', "token": '[REDACTED]'})"},
      {"{'uuid': 42, 'n': 1}", "{'uuid': [REDACTED], 'n': 1}"},
      {"password: 'a b' next", "password: '[REDACTED]' next"},
      // Any key ending in token, quoted or not.
      {R"({"api_token":"t0k2"})", R"({"api_token":"[REDACTED]"})"},
      {R"({"x-auth-token": "a b", "n": 1})", R"({"x-auth-token": "[REDACTED]", "n": 1})"},
      {R"({"a_token_token":"x"})", R"({"a_token_token":"[REDACTED]"})"},
      {R"(msg="{\"refresh_token\":\"r\"}")", R"(msg="{\"refresh_token\":\"[REDACTED]\"}")"},
      {"api_token=xyz accessToken: abc", "api_token=[REDACTED] accessToken: [REDACTED]"},
      {"tokenizer=abc tokens: 3", "tokenizer=abc tokens: 3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact(c.in), c.out) << c.in;
  }
}

TEST(Redact, KnownSecretsAreMaskedWhateverSurroundsThem) {
  known_secrets::clear_for_test();
  const std::string secret = "Zq7vN2kLm9Xp4Rt8Wb3Yc6Hd1Fg5Js0A";
  EXPECT_EQ(redact("bad secret" + secret + "here"), "bad secret" + secret + "here");
  known_secrets::set_controller_secret(secret);
  EXPECT_EQ(redact("bad secret" + secret + "here"), "bad secret[REDACTED]here");
  EXPECT_EQ(redact("rules[0] [MATCH," + secret + "] error: proxy [" + secret + "] not found"),
            "rules[0] [MATCH,[REDACTED]] error: proxy [[REDACTED]] not found");
  // A zero-width space inside it: the line keeps its other characters, the secret goes whole.
  EXPECT_EQ(redact("proxy [node-Zq7vN​" + secret.substr(5) + "] not found​"),
            "proxy [node-[REDACTED]] not found​");
  known_secrets::remember_subscription_url("https://sub.example/api?token=tok%2Bv4lue&flag=1");
  EXPECT_EQ(redact("fetch /api/tok+v4lue failed; key tok%2Bv4lue"),
            "fetch /api/[REDACTED] failed; key [REDACTED]");
  known_secrets::clear_for_test();
  EXPECT_EQ(redact("bad " + secret), "bad " + secret);
}

TEST(Redact, InvalidUtf8IsDecodedNotDropped) {
  EXPECT_EQ(redact("a\xff password=x"), "a\xEF\xBF\xBD password=[REDACTED]");
}

TEST(LogRingTest, KeepsTheNewest2000Lines) {
  LogRing ring;
  for (int i = 0; i < 2001; ++i) {
    ring.append(RuntimeLog{
        .timestamp = {}, .level = "info", .source = "stdout", .message = std::to_string(i)});
  }
  const auto lines = ring.newest(5000);
  ASSERT_EQ(lines.size(), 2000U);
  EXPECT_EQ(lines.front().message, "1");
  EXPECT_EQ(lines.back().message, "2000");
}

TEST(LogRingTest, PageFormHasItsKeysInOrder) {
  const RuntimeLog line{.timestamp = base::parse_rfc3339("2024-05-06T07:08:09Z").value(),
                        .level = "warn",
                        .source = "stderr",
                        .message = "m"};
  EXPECT_EQ(
      runtime_logs_json({line}),
      R"([{"timestamp":"2024-05-06T07:08:09Z","level":"warn","source":"stderr","message":"m"}])");
  EXPECT_EQ(runtime_logs_json({}), "[]");
}

}  // namespace
}  // namespace quorvine::runtime
