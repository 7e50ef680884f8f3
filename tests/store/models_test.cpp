#include "store/models.hpp"

#include <gtest/gtest.h>

#include <cctype>

namespace quorvine::models {
namespace {

using app_update::UpdateSource;
using manual_outbound::ProxyMode;

constexpr std::string_view kRequiredSettings =
    R"({"schemaVersion":3,"theme":"dark","launchAtLogin":false,"networkMode":"system_proxy",)"
    R"("mixedPort":7890,"controllerPort":9090,"controllerSecret":"s3cret",)"
    R"("updateChannel":"stable","diagnosticsRetentionDays":7})";

// `kRequiredSettings` with `replacement` put in place of `key`'s "key":value pair.
std::string settings_with(std::string_view from, std::string_view to) {
  std::string text(kRequiredSettings);
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  return text;
}

TEST(AppSettingsRecord, DefaultRecordWritesTwentyOneKeysInOrder) {
  const AppSettings first = AppSettings::make_default();
  const AppSettings second = AppSettings::make_default();
  EXPECT_NE(first.controller_secret, second.controller_secret);
  ASSERT_EQ(first.controller_secret.size(), 48U);
  for (char c : first.controller_secret) {
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << first.controller_secret;
  }

  AppSettings fixed = first;
  fixed.controller_secret = "S";
  EXPECT_EQ(record::write_compact(fixed),
            R"({"manualOutbound":null,"proxyMode":"manual",)"
            R"("proxyModeRevision":"00000000-0000-0000-0000-000000000000","schemaVersion":3,)"
            R"("locale":"system","languageSelectionPending":false,"theme":"system",)"
            R"("launchAtLogin":false,"silentStartup":true,"restoreLastSession":true,)"
            R"("showGlobalTraffic":true,"networkMode":"manual","mixedPort":7890,)"
            R"("controllerPort":9090,"controllerSecret":"S","updateChannel":"stable",)"
            R"("autoCheckUpdates":true,"updateSource":"hk","autoDownloadUpdates":false,)"
            R"("diagnosticsRetentionDays":7,"appLogRetentionDays":3})");
}

TEST(AppSettingsRecord, FileWithOnlyRequiredKeysTakesTheReadDefaults) {
  const auto read = record::parse<AppSettings>(kRequiredSettings);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->proxy_mode, ProxyMode::Ai);  // a fresh record says manual
  EXPECT_EQ(read->locale, "zh-CN");            // a fresh record says system
  EXPECT_FALSE(read->manual_outbound.has_value());
  EXPECT_TRUE(read->proxy_mode_revision.is_nil());
  EXPECT_FALSE(read->language_selection_pending);
  EXPECT_TRUE(read->silent_startup);
  EXPECT_TRUE(read->restore_last_session);
  EXPECT_TRUE(read->show_global_traffic);
  EXPECT_TRUE(read->auto_check_updates);
  EXPECT_EQ(read->update_source, UpdateSource::Hk);
  EXPECT_FALSE(read->auto_download_updates);
  EXPECT_EQ(read->app_log_retention_days, 3);
  EXPECT_EQ(read->network_mode, NetworkMode::SystemProxy);
  EXPECT_EQ(read->controller_secret, "s3cret");
}

TEST(AppSettingsRecord, RefusesBadFilesWithTheReaderText) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"missing theme", settings_with(R"("theme":"dark",)", ""),
       "missing field `theme` at line 1 column 191"},
      {"network mode in another case", settings_with("system_proxy", "System_Proxy"),
       "unknown variant `System_Proxy`, expected one of `manual`, `system_proxy`, `tun` at line 1 "
       "column 84"},
      {"null where none is allowed",
       settings_with(R"("launchAtLogin":false)", R"("launchAtLogin":null)"),
       "invalid type: null, expected a boolean at line 1 column 54"},
      {"port above 65535", settings_with(R"("mixedPort":7890)", R"("mixedPort":65536)"),
       "invalid value: integer `65536`, expected u16 at line 1 column 102"},
      {"repeated key", settings_with(R"("theme":"dark")", R"("theme":"dark","theme":"light")"),
       "duplicate field `theme` at line 1 column 41"},
      {"trailing text", std::string(kRequiredSettings) + "\n}",
       "trailing characters at line 2 column 1"},
      {"retired source spelled wrong",
       settings_with("\"diagnosticsRetentionDays\"",
                     R"("updateSource":"Gitee","diagnosticsRetentionDays")"),
       "unknown variant `Gitee`, expected one of `github`, `github_accelerator`, `github_proxy`, "
       "`hk`, `auto`, `gitee` at line 1 column 199"},
      {"half a manual outbound",
       settings_with("{",
                     R"({"manualOutbound":{"profileId":"0f8e2b6c-1d3a-4c5e-9f70-a1b2c3d4e5f6"},)"),
       "missing field `nodeName` at line 1 column 70"},
  };
  for (const Case& c : cases) {
    const auto read = record::parse<AppSettings>(c.text);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name;
  }
}

TEST(AppSettingsRecord, RetiredSourceReadsAsHkAndUnknownKeysAreDropped) {
  const auto read = record::parse<AppSettings>(
      settings_with("{", R"({"updateSource":"gitee","userRuleList":[{"rule":"x"}],)"));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->update_source, UpdateSource::Hk);
  const std::string written = record::write_pretty(*read);
  EXPECT_NE(written.find(R"("updateSource": "hk")"), std::string::npos);
  EXPECT_EQ(written.find("userRuleList"), std::string::npos);
  EXPECT_EQ(written.find("gitee"), std::string::npos);
}

TEST(PublicAppSettings, MergeKeepsWhatThePageCannotSet) {
  AppSettings stored = AppSettings::make_default();
  stored.proxy_mode = ProxyMode::Ai;
  stored.proxy_mode_revision = base::Uuid::v4();
  stored.language_selection_pending = true;
  stored.manual_outbound = manual_outbound::ManualOutbound{base::Uuid::v4(), "node", "id"};
  stored.user_rule_list = {user_rules::UserRule{"r1", true, "DOMAIN,a.example,DIRECT", ""}};
  stored.domain_routing_document = R"({"schemaVersion":1})";
  stored.silent_startup = false;

  PublicAppSettings sent_view = PublicAppSettings::from(stored);
  sent_view.theme = "purple";
  std::string sent = record::write_compact(sent_view);
  // The page also sends keys the view does not have, and leaves out an optional one.
  sent.replace(0, 1, R"({"controllerSecret":"stolen","proxyMode":"manual",)");
  sent.replace(sent.find(R"("silentStartup":false,)"), 22, "");
  const auto view = record::parse<PublicAppSettings>(sent);
  ASSERT_TRUE(view.ok()) << view.error();

  const AppSettings merged = PublicAppSettings::merge_secret(*view, stored);
  EXPECT_EQ(merged.controller_secret, stored.controller_secret);
  EXPECT_EQ(merged.proxy_mode, ProxyMode::Ai);
  EXPECT_EQ(merged.proxy_mode_revision, stored.proxy_mode_revision);
  EXPECT_TRUE(merged.language_selection_pending);
  EXPECT_EQ(merged.manual_outbound, stored.manual_outbound);
  EXPECT_EQ(merged.user_rule_list, stored.user_rule_list);
  EXPECT_EQ(merged.domain_routing_document, stored.domain_routing_document);
  EXPECT_EQ(merged.theme, "purple");
  EXPECT_TRUE(merged.silent_startup);  // absent from the view reads as true

  const std::string public_json = record::write_compact(PublicAppSettings::from(merged));
  EXPECT_EQ(public_json.find(stored.controller_secret), std::string::npos);
  EXPECT_EQ(public_json.find("proxyMode"), std::string::npos);
}

TEST(PublicAppSettings, ThePageMustSendLocaleAndTraffic) {
  std::string view = record::write_compact(PublicAppSettings::from(AppSettings::make_default()));
  view.replace(view.find(R"("showGlobalTraffic":true,)"), 25, "");
  const auto read = record::parse<PublicAppSettings>(view);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().substr(0, 33), "missing field `showGlobalTraffic`");
}

TEST(PersistentAppStateRecord, MinimalFileReadsWithNoActiveProfile) {
  const auto read = record::parse<PersistentAppState>(
      R"({"schemaVersion":3,"systemProxySnapshotPresent":false,"cleanShutdown":true})");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_FALSE(read->active_profile_id.has_value());
  EXPECT_FALSE(read->active_revision_id.has_value());
  EXPECT_FALSE(read->desired_running);
  EXPECT_FALSE(read->updated_at.has_value());
  EXPECT_EQ(record::write_compact(*read),
            R"({"schemaVersion":3,"activeProfileId":null,"activeRevisionId":null,)"
            R"("systemProxySnapshotPresent":false,"cleanShutdown":true,"desiredRunning":false,)"
            R"("updatedAt":null})");
}

TEST(NetworkModeText, LogNames) {
  EXPECT_EQ(log_text(NetworkMode::Manual), "Manual");
  EXPECT_EQ(log_text(NetworkMode::SystemProxy), "SystemProxy");
  EXPECT_EQ(log_text(NetworkMode::Tun), "Tun");
}

TEST(ProfileSourceRecord, FormsTheReaderAcceptsAndRefuses) {
  struct Case {
    const char* text;
    const char* error;  // empty: reads as the inline source "x"
  };
  const Case cases[] = {
      {R"({"label":"x","type":"inline"})", ""},
      {R"({"type":"inline","label":"x","extra":1})", ""},
      {R"(["inline","x"])", ""},
      {R"(["inline"])",
       "invalid length 0, expected struct variant ProfileSource::Inline with 1 element at line 1 "
       "column 9"},
      {R"(["inline","x","y"])", "trailing characters at line 1 column 15"},
      {R"("inline")",
       "invalid type: string \"inline\", expected internally tagged enum ProfileSource at line 1 "
       "column 8"},
      {"null",
       "invalid type: null, expected internally tagged enum ProfileSource at line 1 column 4"},
      {R"({"type":"ftp"})",
       "unknown variant `ftp`, expected one of `remote_subscription`, `local_file`, `inline` at "
       "line 1 column 14"},
      {R"({"label":"x"})", "missing field `type` at line 1 column 13"},
      {"[]", "missing field `type` at line 1 column 1"},
      {R"({"type":"inline"})", "missing field `label` at line 1 column 17"},
      {R"({"type":"inline","type":"inline","label":"x"})",
       "duplicate field `type` at line 1 column 23"},
  };
  for (const Case& c : cases) {
    const auto read = record::parse<ProfileSource>(c.text);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(read.ok()) << c.text << ": " << read.error();
      EXPECT_EQ(std::get<InlineSource>(*read).label, "x");
    } else {
      ASSERT_FALSE(read.ok()) << c.text;
      EXPECT_EQ(read.error(), c.error) << c.text;
    }
  }
  const auto remote = record::parse<ProfileSource>(
      R"(["remote_subscription","https://example.com/s?t=1","clash.meta"])");
  ASSERT_TRUE(remote.ok()) << remote.error();
  EXPECT_EQ(record::write_compact(*remote),
            R"({"type":"remote_subscription","url":"https://example.com/s?t=1",)"
            R"("user_agent":"clash.meta"})");
}

constexpr std::string_view kSixKeyProfile =
    R"({"schemaVersion":3,"id":"0F8E2B6C-1D3A-4C5E-9F70-A1B2C3D4E5F6","displayName":"家",)"
    R"("source":{"type":"local_file","source_path":"/tmp/a.yaml"},)"
    R"("createdAt":"2024-01-02T03:04:05Z","updatedAt":"2024-01-02T03:04:05.250Z"})";

TEST(ProfileRecordFile, SixKeysReadAndWriteBackAsEleven) {
  const auto read = record::parse<ProfileRecord>(kSixKeyProfile);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->routing_mode, RoutingMode::Rule);
  EXPECT_FALSE(read->active_revision_id.has_value());
  EXPECT_EQ(record::write_pretty(*read),
            "{\n"
            "  \"schemaVersion\": 3,\n"
            "  \"id\": \"0f8e2b6c-1d3a-4c5e-9f70-a1b2c3d4e5f6\",\n"
            "  \"displayName\": \"家\",\n"
            "  \"source\": {\n"
            "    \"type\": \"local_file\",\n"
            "    \"source_path\": \"/tmp/a.yaml\"\n"
            "  },\n"
            "  \"subscriptionSourceUpdatedAt\": null,\n"
            "  \"routingMode\": \"rule\",\n"
            "  \"openaiPolicy\": {\n"
            "    \"stabilityEnabled\": false,\n"
            "    \"enabled\": false,\n"
            "    \"autoMaintain\": false,\n"
            "    \"maxNodes\": 10,\n"
            "    \"selectedNodes\": [],\n"
            "    \"candidateCount\": 0,\n"
            "    \"healthyCount\": 0,\n"
            "    \"lastBenchmarkedAt\": null,\n"
            "    \"benchmarkVersion\": 1,\n"
            "    \"independentBackup\": false\n"
            "  },\n"
            "  \"activeRevisionId\": null,\n"
            "  \"lastKnownGoodRevisionId\": null,\n"
            "  \"createdAt\": \"2024-01-02T03:04:05Z\",\n"
            "  \"updatedAt\": \"2024-01-02T03:04:05.250Z\"\n"
            "}");
}

TEST(ProfileRecordFile, NullAndIdentifierRules) {
  std::string with_null(kSixKeyProfile);
  with_null.insert(1, R"("activeRevisionId":null,)");
  EXPECT_TRUE(record::parse<ProfileRecord>(with_null).ok());

  std::string null_mode(kSixKeyProfile);
  null_mode.insert(1, R"("routingMode":null,)");
  EXPECT_EQ(record::parse<ProfileRecord>(null_mode).error(),
            "invalid type: null, expected enum RoutingMode at line 1 column 19");

  std::string bad_id(kSixKeyProfile);
  bad_id.replace(bad_id.find("0F8E2B6C"), 8, "../../..");
  EXPECT_EQ(record::parse<ProfileRecord>(bad_id).error().substr(0, 18), "invalid character:");

  EXPECT_EQ(
      record::parse<ProfileRecord>(R"([3,"0f8e2b6c-1d3a-4c5e-9f70-a1b2c3d4e5f6","x"])").error(),
      "invalid length 3, expected struct ProfileRecord with 11 elements at line 1 column 45");
}

TEST(PublicProfileRecordView, ShowsOnlyTheSubscriptionHost) {
  struct Case {
    const char* url;
    const char* host;
  };
  const Case cases[] = {
      {"https://user:pass@SUB.Example.COM:8443/path/x?token=abc#f", "sub.example.com"},
      {"sub.example.com/path?token=abc", "remote-subscription"},
      {"mailto:someone@example.com", "remote-subscription"},
      {"http://[::1]:8080/", "[::1]"},
      {"http://[2001:db8:0:0:0:0:0:1]/", "[2001:db8::1]"},
      {"https://Bücher.example/", "xn--bcher-kva.example"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"file:///etc/hosts", ""},
      {"http://exa mple.com/", "remote-subscription"},
  };
  for (const Case& c : cases) {
    ProfileRecord profile = *record::parse<ProfileRecord>(kSixKeyProfile);
    profile.source = RemoteSubscriptionSource{c.url, "clash.meta"};
    profile.subscription_source_updated_at = profile.created_at;
    const std::string view = record::write_compact(PublicProfileRecord::from(profile));
    EXPECT_NE(view.find(std::string(R"("source":{"type":"remote_subscription","host":")") + c.host +
                        R"(","user_agent":"clash.meta"})"),
              std::string::npos)
        << c.url << " -> " << view;
    EXPECT_EQ(view.find("subscriptionSourceUpdatedAt"), std::string::npos);
    EXPECT_EQ(view.find("token"), std::string::npos);
  }
}

constexpr std::string_view kRevision =
    R"({"schemaVersion":3,"id":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
    R"("profileId":"0f8e2b6c-1d3a-4c5e-9f70-a1b2c3d4e5f6","sourceSha256":"aa","effectiveSha256":"bb",)"
    R"("fetchedAt":"2024-01-02T03:04:05Z","subscription":null,)"
    R"("validation":{"valid":true,"warnings":["w"],"errors":[],"nativeCoreValidated":true}})";

TEST(ConfigRevisionFile, OptionalPolicyAndRequiredValidation) {
  const auto read = record::parse<ConfigRevision>(kRevision);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->openai_policy.max_nodes, 10);
  EXPECT_EQ(read->validation.warnings, std::vector<std::string>{"w"});

  std::string without_validation(kRevision);
  without_validation.erase(without_validation.find(R"(,"validation")"));
  without_validation += "}";
  EXPECT_EQ(record::parse<ConfigRevision>(without_validation).error().substr(0, 26),
            "missing field `validation`");

  EXPECT_EQ(record::parse<ValidationReport>(R"({"valid":true,"warnings":[],"errors":[]})").error(),
            "missing field `nativeCoreValidated` at line 1 column 40");
}

TEST(SubscriptionStatusFile, EmptyObjectAndBounds) {
  const auto empty = record::parse<SubscriptionStatus>("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(record::write_compact(*empty),
            R"({"legacyLastError":null,"config":null,"quota":null,"requestStartedAt":null,)"
            R"("checkedAt":null,"lastError":null,"usage":null,"usageUpdatedAt":null})");

  const auto config_only =
      record::parse<SubscriptionStatus>(R"({"config":{"checkedAt":"2024-01-02T03:04:05Z"}})");
  ASSERT_TRUE(config_only.ok()) << config_only.error();
  EXPECT_EQ(config_only->config->attempts, 0);
  EXPECT_EQ(config_only->config->elapsed_ms, 0U);
  EXPECT_FALSE(config_only->config->path.has_value());

  struct Case {
    const char* text;
    const char* error;
  };
  const Case failures[] = {
      {R"({"config":{"attempts":256}})",
       "invalid value: integer `256`, expected u8 at line 1 column 25"},
      {R"({"config":{"attempts":null}})", "invalid type: null, expected u8 at line 1 column 26"},
      {R"({"usage":{"uploadBytes":-1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 26"},
  };
  for (const Case& c : failures) {
    EXPECT_EQ(record::parse<SubscriptionStatus>(c.text).error(), c.error) << c.text;
  }

  EXPECT_EQ(record::parse<SubscriptionMetadata>(R"({"etag":"x"})").error(),
            "missing field `bytes` at line 1 column 12");
  const auto zero = record::parse<SubscriptionMetadata>(R"({"bytes":0})");
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(*zero, SubscriptionMetadata{});
  EXPECT_EQ(record::parse<SubscriptionMetadata>(R"({"bytes":null})").error(),
            "invalid type: null, expected u64 at line 1 column 13");

  const std::string usage =
      R"({"uploadBytes":null,"downloadBytes":9007199254740991,"totalBytes":null,"expiresAt":253402300799})";
  EXPECT_EQ(record::write_compact(*record::parse<SubscriptionUsage>(usage)), usage);
}

TEST(OpenAiPolicyRecord, DefaultsBoundsAndMemoryOnlyFields) {
  const auto empty = record::parse<OpenAiPolicy>("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(record::write_compact(*empty), record::write_compact(OpenAiPolicy{}));
  EXPECT_EQ(empty->benchmark_version, 1U);
  EXPECT_EQ(empty->max_nodes, 10);

  EXPECT_EQ(record::parse<OpenAiPolicy>(R"({"maxNodes":0})")->max_nodes, 0);
  EXPECT_EQ(record::parse<OpenAiPolicy>(R"({"maxNodes":300})").error(),
            "invalid value: integer `300`, expected u8 at line 1 column 15");
  EXPECT_EQ(record::parse<OpenAiPolicy>(R"({"candidateCount":-1})").error(),
            "invalid value: integer `-1`, expected u64 at line 1 column 20");
  EXPECT_TRUE(record::parse<OpenAiPolicy>("[true,true]").ok());

  const auto short_node = record::parse<OpenAiNodeScore>(
      R"({"name":"n","latencyMs":1,"jitterMs":0,"score":50.5,"checkedAt":"2024-01-02T03:04:05Z"})");
  ASSERT_TRUE(short_node.ok()) << short_node.error();
  EXPECT_EQ(short_node->connection_samples, 0U);
  EXPECT_FALSE(short_node->quality_score.has_value());
  EXPECT_EQ(
      record::parse<OpenAiNodeScore>(R"(["n",1,0,null,50.5])").error(),
      "invalid length 5, expected struct OpenAiNodeScore with 9 elements at line 1 column 18");
  EXPECT_EQ(record::parse<OpenAiNodeScore>(
                R"({"name":"n","latencyMs":1,"jitterMs":0,"checkedAt":"2024-01-02T03:04:05Z"})")
                .error()
                .substr(0, 21),
            "missing field `score`");

  OpenAiPolicy policy;
  policy.cost_preferences = R"({"revision":4})";
  policy.manual_node = "香港 01";
  const std::string written = record::write_compact(policy);
  EXPECT_EQ(written, record::write_compact(OpenAiPolicy{}));
  const auto back = record::parse<OpenAiPolicy>(written);
  EXPECT_EQ(back->cost_preferences, kDefaultCostPreferences);
  EXPECT_FALSE(back->manual_node.has_value());
}

}  // namespace
}  // namespace quorvine::models
