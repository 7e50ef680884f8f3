// Writes of the side documents, the subscription status with its observation merge, and the saved
// interface language.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "store/storage.hpp"
#include "store/subscription_errors.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::storage {
namespace {

using base::Timestamp;
using models::SubscriptionStatus;
using models::SubscriptionUsage;
using subscription_task::Phase;

// Binary mode keeps the bytes exact. A file that cannot be opened yields an empty string, so tests
// that depend on a file being absent check fs::exists instead.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Goes around the storage to plant a file as if it had been there before, defective content
// included. The mode of a new file follows the umask, not the storage's own choice.
void write_plain(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Uses lstat, so a symbolic link would be described itself rather than followed. A failure marks
// the test failed but still returns a zeroed struct, because a function returning a value cannot
// use ASSERT.
struct stat stat_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// The text must be a well-formed RFC 3339 time, since the result is unwrapped without a check.
Timestamp at(std::string_view text) {
  return base::parse_rfc3339(text).value();
}

// Success gives an empty string, so comparing with an expected refusal fails plainly when the call
// was accepted by mistake.
std::string message_of(const Status& status) {
  return status.ok() ? std::string() : status.error().display();
}

// Gives each test its own folder, storage and hand-driven clock. As the clock stands still, times
// stamped by the storage can be compared exactly.
class SideDocumentsTest : public ::testing::Test {
 protected:
  SideDocumentsTest() {
    auto opened = AppStorage::from_root(temp_.path() / "data");
    EXPECT_TRUE(opened.ok());
    storage_ = std::move(opened).value();
    // The storage receives the address of clock_, so the clock has to outlive it.
    storage_->set_clock_for_test(&clock_);
  }

  // Creates another profile on each call, which lets a loop give its cases separate folders within
  // one storage.
  base::Uuid new_profile() {
    const auto profile = storage_->create_profile("p", models::InlineSource{"p"});
    EXPECT_TRUE(profile.ok());
    return profile->id;
  }

  // The same folder opened again with an owner's checks.
  AppStorage with_checks(SideDocumentChecks checks) {
    // This is a second storage object on the same root, so what storage_ wrote is visible to it
    // and its refusals can be judged by looking at the shared files.
    auto opened = AppStorage::from_root(storage_->root(), std::move(checks));
    EXPECT_TRUE(opened.ok());
    opened->set_clock_for_test(&clock_);
    return std::move(opened).value();
  }

  fs::path status_path(const base::Uuid& id) const {
    return storage_->profile_dir(id) / "subscription-status.json";
  }

  // Declaration order matters. Members are destroyed in reverse, so storage_ goes first, then the
  // clock it was pointed at, and the folder last.
  test::TempDir temp_;
  base::ManualClockForTest clock_{at("2025-03-01T00:00:00Z")};
  std::optional<AppStorage> storage_;
};

TEST(SafeSubscriptionError, KeepsOnlyFixedTextsAStatusAndARefusalsReason) {
  struct Case {
    AppError error;
    std::string_view stored;
  };
  // A status is kept when it is a whole three-digit number in range: 404 and 503 survive, while
  // 4040, 099, 600 and 40 fall back to the general text. Text after the number is dropped, so
  // "HTTP 503 from ..." stores just "HTTP 503". "HTTP 50x timed out" has no valid status and is
  // therefore treated as a timeout, a match that ignores letter case. For refused content the
  // details win over the message, with addresses masked; a configuration error shows its reason
  // only when a description was attached.
  const Case cases[] = {
      {AppError::invalid_input("https://x/?token=1"), "订阅地址或请求参数无效；请检查订阅设置"},
      {AppError::not_found("profile 1"), "订阅本地数据读写失败；请检查本地记录"},
      {AppError::io("disk full"), "订阅本地数据读写失败；请检查本地记录"},
      {AppError::conflict("busy"), "订阅更新遇到状态冲突；请稍后重试"},
      {AppError::subscription("HTTP 404"), "订阅请求失败：HTTP 404；已保留原配置和用量记录"},
      {AppError::subscription("HTTP 503 from https://x/?token=1"),
       "订阅请求失败：HTTP 503；已保留原配置和用量记录"},
      {AppError::subscription("HTTP 4040"), "订阅请求失败；已保留原配置和用量记录"},
      {AppError::subscription("HTTP 099"), "订阅请求失败；已保留原配置和用量记录"},
      {AppError::subscription("HTTP 600"), "订阅请求失败；已保留原配置和用量记录"},
      {AppError::subscription("HTTP 40"), "订阅请求失败；已保留原配置和用量记录"},
      {AppError::subscription("订阅请求超时"), "订阅请求超时；已保留原配置和用量记录"},
      {AppError::subscription("operation TIMED OUT"), "订阅请求超时；已保留原配置和用量记录"},
      {AppError::subscription("HTTP 50x timed out"), "订阅请求超时；已保留原配置和用量记录"},
      {AppError::subscription("订阅连接意外中断"), "订阅请求失败；已保留原配置和用量记录"},
      // The server answered and its content was refused: said so, with the line and the
      // reader's reason where the check knew them; a secret in them masked.
      {AppError::subscription("订阅格式不是有效的 Clash / Mihomo YAML")
           .with_details("YAML 第 5 行解析失败：found a tab character"),
       "订阅内容未通过检查：YAML 第 5 行解析失败：found a tab character；已保留原配置和用量记录"},
      {AppError::subscription("订阅格式不是有效的 Clash / Mihomo YAML")
           .with_details("YAML 第 2 行解析失败：near https://x/?token=abc"),
       "订阅内容未通过检查：YAML 第 2 行解析失败：near "
       "[地址已隐藏]；已保留原配置和用量记录"},
      {AppError::subscription("订阅服务返回了网页而非配置"),
       "订阅内容未通过检查：订阅服务返回了网页而非配置；已保留原配置和用量记录"},
      {AppError::subscription("订阅内容超过 4 MiB 限制"),
       "订阅内容未通过检查：订阅内容超过 4 MiB 限制；已保留原配置和用量记录"},
      {AppError::config("bad"), "订阅配置校验或应用失败；已保留原配置和用量记录"},
      {AppError::config("第 7 行：unknown proxy type")
           .with_description("第 7 行：unknown proxy type"),
       "订阅配置校验或应用失败：第 7 行：unknown proxy type；已保留原配置和用量记录"},
      {AppError::runtime("bad"), "订阅配置校验或应用失败；已保留原配置和用量记录"},
      {AppError::platform("bad"), "订阅更新未完成；请稍后重试"},
      {AppError::update("bad"), "订阅更新未完成；请稍后重试"},
  };
  for (const Case& c : cases) {
    // The debug text names the failing case, because several inputs share the same stored text.
    EXPECT_EQ(subscription::safe_subscription_error(c.error), c.stored) << c.error.debug();
  }
}

// The times of the merge cases by name: the requests' starts and the clock's reading.
constexpr std::pair<std::string_view, std::string_view> kTimes[] = {
    {"T1", "2025-02-28T21:00:00Z"},  {"T1.5", "2025-02-28T21:30:00Z"},
    {"T2", "2025-02-28T22:00:00Z"},  {"T3", "2025-02-28T23:00:00Z"},
    {"NOW", "2025-03-01T00:00:00Z"},
};

// Looks up the short names used in the merge cases. They sort as T1 < T1.5 < T2 < T3 < NOW, and
// NOW equals the fixture's clock.
Timestamp time_named(std::string_view name) {
  for (const auto& [known, time] : kTimes) {
    if (known == name) {
      return at(time);
    }
  }
  // An unknown name is a typing error in a case. It is reported without stopping, and a default
  // time is returned so the function still has a value.
  ADD_FAILURE() << "no time named " << name;
  return {};
}

// Status JSON with the times written by name, as "T1".
std::string with_times(std::string text) {
  for (const auto& [name, time] : kTimes) {
    // The quotes belong to the search, so "T1" does not match the start of "T1.5" and plain text
    // containing T1 is left alone.
    const std::string quoted_name = '"' + std::string(name) + '"';
    const std::string quoted_time = '"' + std::string(time) + '"';
    // The search resumes behind the inserted time, so replaced text is not scanned again.
    for (auto found = text.find(quoted_name); found != std::string::npos;
         found = text.find(quoted_name, found + quoted_time.size())) {
      text.replace(found, quoted_name.size(), quoted_time);
    }
  }
  return text;
}

TEST_F(SideDocumentsTest, ObservationMerge) {
  // Describes a task still under way: it has a current phase but no failure_phase. When a failure
  // is recorded with it, the stored failurePhase falls back to Downloading.
  subscription_task::Snapshot downloading;
  downloading.path = "direct";
  downloading.attempt = 2;
  downloading.elapsed_ms = 1500;
  downloading.phase = Phase::Downloading;
  // Here failure_phase is set, so Connecting is stored rather than the current phase, Failed.
  subscription_task::Snapshot failed_connecting = downloading;
  failed_connecting.path = "local_proxy";
  failed_connecting.phase = Phase::Failed;
  failed_connecting.failure_phase = Phase::Connecting;
  // Passed to both successes and a failure, to show that a failed request does not overwrite
  // stored usage even when figures come along.
  const SubscriptionUsage new_usage{5, 6, 100, 1767225600};

  // One observation recorded on top of an optional earlier file. The first three time-bearing
  // inputs decide whether it is still current; the rest decide what it writes.
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // the file before
    // When set, it is the moment the profile's source changed. A request begun earlier describes
    // the old source: with T2 here and a start at T1, nothing is written.
    std::optional<std::string> source_updated_at;
    ObservationKind kind;
    std::string request_started_at;
    std::optional<SubscriptionUsage> usage;
    // Its presence is what makes the observation a failure. An outcome alone does not:
    // failed_connecting without a failure is recorded as a success.
    std::optional<AppError> failure;
    std::optional<subscription_task::Snapshot> outcome;
    std::optional<std::string> expected;  // the status after; none: nothing written
  };
  // An observation is ordered twice, against its own section (quota or config) and against the top
  // level, by requestStartedAt or, without it, checkedAt. A quota check from T1.5 is dropped
  // because the stored quota is from T2, although the top level is from T1. A download from T2
  // fills an empty config section but leaves a top level from T3 untouched, usage included. Equal
  // times count as current, so T2 over T2 is written. An old lastError moves to legacyLastError
  // once, and a config observation removes it.
  const Case cases[] = {
      {"first quota success takes the usage", std::nullopt, std::nullopt,
       ObservationKind::QuotaCheck, "T3", new_usage, std::nullopt, std::nullopt,
       R"({"quota":{"requestStartedAt":"T3","checkedAt":"NOW","lastSuccessAt":"NOW"},)"
       R"("requestStartedAt":"T3","checkedAt":"NOW",)"
       R"("usage":{"uploadBytes":5,"downloadBytes":6,"totalBytes":100,"expiresAt":1767225600},)"
       R"("usageUpdatedAt":"NOW"})"},
      {"quota older than the stored quota is dropped though the top level is older",
       R"({"quota":{"requestStartedAt":"T2"},"requestStartedAt":"T1"})", std::nullopt,
       ObservationKind::QuotaCheck, "T1.5", new_usage, std::nullopt, std::nullopt, std::nullopt},
      {"an observation without request time is ordered by checkedAt",
       R"({"quota":{"checkedAt":"T2"}})", std::nullopt, ObservationKind::QuotaCheck, "T1",
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"request begun before the source changed", std::nullopt, "T2",
       ObservationKind::ConfigDownload, "T1", std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"older download failure leaves the newer top level; phase falls back to the current",
       R"({"quota":{"requestStartedAt":"T3"},"requestStartedAt":"T3","usage":{"totalBytes":1}})",
       std::nullopt, ObservationKind::ConfigDownload, "T2", std::nullopt,
       AppError::subscription("HTTP 404"), downloading,
       R"({"config":{"requestStartedAt":"T2","checkedAt":"NOW",)"
       R"("lastError":"订阅请求失败：HTTP 404；已保留原配置和用量记录","path":"direct",)"
       R"("attempts":2,"elapsedMs":1500,"failurePhase":"Downloading"},)"
       R"("quota":{"requestStartedAt":"T3"},"requestStartedAt":"T3","usage":{"totalBytes":1}})"},
      {"top level without request time is ordered by checkedAt",
       R"({"config":{},"checkedAt":"T3"})", std::nullopt, ObservationKind::ConfigDownload, "T2",
       std::nullopt, std::nullopt, std::nullopt,
       R"({"config":{"requestStartedAt":"T2","checkedAt":"NOW","lastSuccessAt":"NOW"},)"
       R"("checkedAt":"T3"})"},
      {"a request begun at the same instant is not older",
       R"({"quota":{"requestStartedAt":"T2"},"requestStartedAt":"T2","usage":{"totalBytes":1}})",
       std::nullopt, ObservationKind::QuotaCheck, "T2", new_usage, std::nullopt, std::nullopt,
       R"({"quota":{"requestStartedAt":"T2","checkedAt":"NOW","lastSuccessAt":"NOW"},)"
       R"("requestStartedAt":"T2","checkedAt":"NOW",)"
       R"("usage":{"uploadBytes":5,"downloadBytes":6,"totalBytes":100,"expiresAt":1767225600},)"
       R"("usageUpdatedAt":"NOW"})"},
      {"legacy lastError is kept aside by the first observation",
       R"({"checkedAt":"T1","lastError":"旧错误","unknown":1})", std::nullopt,
       ObservationKind::QuotaCheck, "T2", std::nullopt, std::nullopt, std::nullopt,
       R"({"legacyLastError":"旧错误",)"
       R"("quota":{"requestStartedAt":"T2","checkedAt":"NOW","lastSuccessAt":"NOW"},)"
       R"("requestStartedAt":"T2","checkedAt":"NOW"})"},
      {"a legacy text already kept is not replaced", R"({"legacyLastError":"甲","lastError":"乙"})",
       std::nullopt, ObservationKind::QuotaCheck, "T2", std::nullopt, AppError::io("x"),
       std::nullopt,
       R"({"legacyLastError":"甲","quota":{"requestStartedAt":"T2","checkedAt":"NOW",)"
       R"("lastError":"订阅本地数据读写失败；请检查本地记录"},"requestStartedAt":"T2",)"
       R"("checkedAt":"NOW","lastError":"订阅本地数据读写失败；请检查本地记录"})"},
      {"a configuration observation clears the legacy text",
       R"({"legacyLastError":"旧错误","quota":{"checkedAt":"T1"}})", std::nullopt,
       ObservationKind::ConfigDownload, "T2", std::nullopt, std::nullopt, std::nullopt,
       R"({"config":{"requestStartedAt":"T2","checkedAt":"NOW","lastSuccessAt":"NOW"},)"
       R"("quota":{"checkedAt":"T1"},"requestStartedAt":"T2","checkedAt":"NOW"})"},
      {"a failure keeps the usage and the last success",
       R"({"quota":{"requestStartedAt":"T1","lastSuccessAt":"T1"},"requestStartedAt":"T1",)"
       R"("usage":{"totalBytes":1},"usageUpdatedAt":"T1"})",
       std::nullopt, ObservationKind::QuotaCheck, "T2", new_usage, AppError::io("x"),
       failed_connecting,
       R"({"quota":{"requestStartedAt":"T2","checkedAt":"NOW","lastSuccessAt":"T1",)"
       R"("lastError":"订阅本地数据读写失败；请检查本地记录","path":"local_proxy",)"
       R"("attempts":2,"elapsedMs":1500,"failurePhase":"Connecting"},)"
       R"("requestStartedAt":"T2","checkedAt":"NOW",)"
       R"("lastError":"订阅本地数据读写失败；请检查本地记录",)"
       R"("usage":{"totalBytes":1},"usageUpdatedAt":"T1"})"},
      {"a success clears the failure text and phase",
       R"({"quota":{"requestStartedAt":"T1","lastError":"x","path":"direct","attempts":3,)"
       R"("failurePhase":"Connecting"},"lastError":"x"})",
       std::nullopt, ObservationKind::QuotaCheck, "T2", std::nullopt, std::nullopt,
       failed_connecting,
       R"({"quota":{"requestStartedAt":"T2","checkedAt":"NOW","lastSuccessAt":"NOW",)"
       R"("path":"local_proxy","attempts":2,"elapsedMs":1500},)"
       R"("requestStartedAt":"T2","checkedAt":"NOW"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new profile per case keeps one case's status file from being merged into the next.
    const base::Uuid id = new_profile();
    if (c.source_updated_at) {
      auto profile = storage_->load_profile(id).value();
      // The change time goes through the saved profile, since the observation call takes no such
      // argument and has to find it there.
      profile.subscription_source_updated_at = time_named(*c.source_updated_at);
      ASSERT_TRUE(storage_->save_profile(profile).ok());
    }
    // The times are filled in before writing, and the same string is kept so that an ignored
    // observation can be checked byte for byte.
    const std::optional<std::string> stored =
        c.stored ? std::optional<std::string>(with_times(*c.stored)) : std::nullopt;
    if (stored) {
      write_plain(status_path(id), *stored);
    }
    const Status recorded = storage_->record_subscription_observation(
        id, c.usage, c.failure, time_named(c.request_started_at), c.kind, c.outcome);
    ASSERT_TRUE(recorded.ok()) << recorded.error().display();
    // An ignored observation still returns success. It must neither create a file where there was
    // none nor rewrite the one already there.
    if (!c.expected) {
      ASSERT_EQ(fs::exists(status_path(id)), stored.has_value());
      if (stored) {
        EXPECT_EQ(read_all(status_path(id)), *stored);
      }
      continue;
    }
    // Expected texts are compact for reading, while the file is pretty. Parsing and writing them
    // again brings both to one layout, so a case need not spell out line breaks or indentation.
    const auto expected = record::parse<SubscriptionStatus>(with_times(*c.expected));
    ASSERT_TRUE(expected.ok()) << expected.error();
    EXPECT_EQ(read_all(status_path(id)), record::write_pretty(*expected));
    // The mask drops the file type and keeps the permission bits. A file planted by write_plain
    // has the umask's mode, so this also shows that a rewrite sets 0600 instead of keeping the old
    // mode.
    EXPECT_EQ(stat_of(status_path(id)).st_mode & 07777, 0600U);
  }

  const base::Uuid missing = base::Uuid::v4();
  // A profile that does not exist is an error, unlike an outdated observation, which passes
  // silently.
  EXPECT_EQ(message_of(storage_->record_subscription_observation(
                missing, std::nullopt, std::nullopt, clock_.now(), ObservationKind::QuotaCheck,
                std::nullopt)),
            "资源不存在: profile " + missing.to_string());
}

TEST_F(SideDocumentsTest, StatusReadIsBoundedAndNeverFails) {
  const base::Uuid id = new_profile();
  EXPECT_FALSE(storage_->subscription_status(id).has_value());

  // Trailing spaces are valid JSON whitespace, so the text can grow to exactly the limit without
  // changing its meaning. The limit itself is accepted and one more space is refused, which pins
  // the comparison.
  std::string exact = R"({"lastError":"x"})";
  exact.resize(kSubscriptionStatusLimit, ' ');
  write_plain(status_path(id), exact);
  ASSERT_TRUE(storage_->subscription_status(id).has_value());
  EXPECT_EQ(storage_->subscription_status(id)->last_error, "x");

  // Two kinds of defect end the same way: a file one byte too long and a text cut off after its
  // key. Both read as no status rather than as an error, so a damaged file cannot block its
  // callers.
  for (const std::string& defective : {exact + " ", std::string(R"({"lastError":)")}) {
    write_plain(status_path(id), defective);
    EXPECT_FALSE(storage_->subscription_status(id).has_value()) << defective.size();
  }
  // The next observation starts afresh and replaces the defective file.
  ASSERT_TRUE(storage_
                  ->record_subscription_observation(id, std::nullopt, std::nullopt, clock_.now(),
                                                    ObservationKind::ConfigDownload, std::nullopt)
                  .ok());
  const auto status = storage_->subscription_status(id);
  ASSERT_TRUE(status.has_value());
  // Nothing from the damaged file is carried over; the cut-off text had a lastError key.
  EXPECT_FALSE(status->last_error.has_value());
  EXPECT_EQ(status->config->checked_at, clock_.now());
}

TEST_F(SideDocumentsTest, UserRulesBoundOnWrite) {
  user_rules::UserRulesDocument document;
  document.updated_at = clock_.now();
  document.rules.push_back(user_rules::UserRule{"1", true, "DOMAIN,a.example,DIRECT", ""});
  // With an empty note, the size is everything except the note. The letter n needs no escaping, so
  // a note of limit minus overhead letters makes the file exactly kUserRulesLimit bytes long.
  const std::size_t overhead = record::write_pretty(document).size();
  document.rules.front().note.assign(kUserRulesLimit - overhead, 'n');
  ASSERT_TRUE(storage_->save_user_rules(document).ok());
  EXPECT_EQ(fs::file_size(storage_->root() / "user-rules.json"), kUserRulesLimit);
  // Reading accepts the same size as writing; if the read bound were tighter, a saved document
  // could not be opened again.
  EXPECT_EQ(storage_->user_rules().value(), document);

  auto larger = document;
  // One letter more crosses the bound and must be refused before the file is touched.
  larger.rules.front().note += 'n';
  EXPECT_EQ(message_of(storage_->save_user_rules(larger)),
            "文件操作失败: 用户规则及历史总大小超过 16 MiB");

  // Just the user rules check is supplied; the other members of the struct keep their defaults. It
  // refuses whatever it is given, so the outcome depends on the storage asking it before writing.
  const AppStorage checked =
      with_checks({.user_rules = [](const user_rules::UserRulesDocument&) -> Status {
        return fail(AppError::io("用户规则存储格式无效；已保留原文件"));
      }});
  auto small = document;
  // The short note puts the document well within the bound, leaving the check as the one reason to
  // refuse. It would also shrink the file, so an unchanged size below proves that nothing was
  // written.
  small.rules.front().note = "n";
  EXPECT_EQ(message_of(checked.save_user_rules(small)),
            "文件操作失败: 用户规则存储格式无效；已保留原文件");
  EXPECT_EQ(fs::file_size(storage_->root() / "user-rules.json"), kUserRulesLimit);
}

TEST_F(SideDocumentsTest, ProgramListKeepsItsFirstPreUpgradeCopyOnce) {
  // The input claims schema version 1 on purpose: the saved file must carry 3 whatever the caller
  // sent, while revision and programs pass through.
  constexpr std::string_view kNew = R"({"schemaVersion":1,"revision":7,"programs":[{"id":"a"}]})";
  const std::string stored_pretty =
      "{\n  \"schemaVersion\": 3,\n  \"revision\": 7,\n  \"programs\": [\n    {\n      \"id\": "
      "\"a\"\n    }\n  ]\n}";
  // Pairs the version found on disk with whether a copy is expected. Version 3 is the one being
  // written, so replacing such a list is no upgrade.
  struct Case {
    std::uint32_t version;
    bool copied;
  };
  for (const Case c : {Case{1, true}, Case{2, true}, Case{3, false}}) {
    SCOPED_TRACE(c.version);
    const fs::path root = storage_->root();
    const fs::path list = root / "proxy-programs.json";
    // The old version is part of the name, so a copy from version 1 and one from version 2 can
    // stand side by side, and the cases can share one folder.
    const fs::path copy = root / ("proxy-programs.v" + std::to_string(c.version) + ".backup.json");
    // The odd spacing and the final line feed differ from what the storage writes, so the copy
    // matches only if the raw bytes were taken and not parsed and written again.
    const std::string old_bytes = "{ \"schemaVersion\": " + std::to_string(c.version) +
                                  ", \"revision\": 2, \"programs\": [] }\n";
    // The list is then made readable to others, so that the 0600 expected on the copy cannot have
    // come from the file it was taken from.
    write_plain(list, old_bytes);
    ::chmod(list.c_str(), 0644);
    const Status saved = storage_->save_programs(kNew);
    ASSERT_TRUE(saved.ok()) << saved.error().display();
    EXPECT_EQ(read_all(list), stored_pretty);
    ASSERT_EQ(fs::exists(copy), c.copied);
    if (c.copied) {
      // The copy holds revision 2, the list as it was before the save. The second save below
      // starts from revision 3 of the same version and must leave this one in place.
      EXPECT_EQ(read_all(copy), old_bytes);
      EXPECT_EQ(stat_of(copy).st_mode & 07777, 0600U);
      // A later list of the same version never replaces the first copy.
      write_plain(list, "{\"schemaVersion\":" + std::to_string(c.version) +
                            ",\"revision\":3,\"programs\":[]}");
      ASSERT_TRUE(storage_->save_programs(kNew).ok());
      EXPECT_EQ(read_all(copy), old_bytes);
    }
    // The copy is prepared under a temporary name. None may be left behind, whether a copy was
    // made, one already existed or none was needed.
    for (const auto& entry : fs::directory_iterator(root)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".programs-backup-"));
    }
  }
}

TEST_F(SideDocumentsTest, ProgramListRefusals) {
  const fs::path list = storage_->root() / "proxy-programs.json";
  constexpr std::string_view kSmall = R"({"schemaVersion":3,"revision":1,"programs":[]})";

  // The padding alone is as long as the limit, so with the JSON around it the text is certainly
  // too large, whichever layout is measured.
  std::string huge = R"({"schemaVersion":3,"revision":1,"programs":[")";
  huge.append(kProgramsLimit, 'x');
  huge += R"("]})";
  EXPECT_EQ(message_of(storage_->save_programs(huge)), "文件操作失败: 程序代理清单超过大小限制");
  EXPECT_FALSE(fs::exists(list));

  // The version is required in the input even though its value is replaced on saving. Column 28 is
  // the closing brace, where the reader notices the missing key.
  EXPECT_EQ(message_of(storage_->save_programs(R"({"revision":1,"programs":[]})")),
            "输入错误: missing field `schemaVersion` at line 1 column 28");

  // The same small list passes the storage's own rules, so the refusal and its message come from
  // the owner's check. The list file must still not exist afterwards.
  const AppStorage checked = with_checks({.programs = [](std::string_view) -> Status {
    return fail(AppError::invalid_input("程序清单包含重复 ID"));
  }});
  EXPECT_EQ(message_of(checked.save_programs(kSmall)), "输入错误: 程序清单包含重复 ID");
  EXPECT_FALSE(fs::exists(list));

  // A stored list that cannot be read is not replaced.
  write_plain(list, "{}");
  // Growing the file with truncate fills it with zero bytes, giving one byte above the limit
  // without writing that much data. Saving has to read the old list first to learn its version, so
  // it stops here rather than replace something it could not examine.
  ASSERT_EQ(::truncate(list.c_str(), static_cast<off_t>(kProgramsLimit + 1)), 0);
  EXPECT_EQ(message_of(storage_->save_programs(kSmall)), "文件操作失败: 程序代理清单超过大小限制");
  EXPECT_EQ(fs::file_size(list), kProgramsLimit + 1);
}

TEST_F(SideDocumentsTest, CostPreferencesRefuseWhatTheirReadWouldRefuse) {
  const base::Uuid id = new_profile();
  const fs::path file = storage_->profile_dir(id) / "openai-costs.json";
  // The input is compact and the file pretty, but the value 1.5 and the order of keys have to
  // survive the change of layout.
  ASSERT_TRUE(
      storage_->save_openai_costs(id, R"({"revision":1,"mode":"value","nodes":{"a":1.5}})").ok());
  EXPECT_EQ(
      read_all(file),
      "{\n  \"revision\": 1,\n  \"mode\": \"value\",\n  \"nodes\": {\n    \"a\": 1.5\n  }\n}");
  // Loading turns the pretty file back into compact text, so callers get the form they passed in
  // and do not see the layout on disk.
  EXPECT_EQ(storage_->load_profile(id)->openai_policy.cost_preferences,
            R"({"revision":1,"mode":"value","nodes":{"a":1.5}})");

  // The pretty file is 13 bytes besides the padding: `{`, `  "n": ""`, `}` and two line feeds.
  constexpr std::size_t kPrettyOverhead = 13;
  // Builds compact input whose pretty form has the requested size: for a size of 20, seven letters
  // are added to the 13 fixed bytes. The bound applies to the file as written, not to the shorter
  // input.
  const auto padded = [](std::size_t pretty_size) {
    return R"({"n":")" + std::string(pretty_size - kPrettyOverhead, 'x') + R"("})";
  };
  ASSERT_TRUE(storage_->save_openai_costs(id, padded(kCostPreferencesLimit)).ok());
  EXPECT_EQ(fs::file_size(file), kCostPreferencesLimit);
  // The profile is loaded again because the file is read along with it. A file that could be
  // written but not read would make the whole profile fail to load.
  EXPECT_TRUE(storage_->load_profile(id).ok());

  // The file at its size limit is kept as the reference; each refusal below must leave these bytes
  // as they are.
  const std::string kept = read_all(file);
  const base::Uuid missing = base::Uuid::v4();
  struct Case {
    const char* name;
    base::Uuid profile;
    std::string preferences;
    std::string error;
  };
  // The first case is a single byte above the size accepted just before. The last names a profile
  // that does not exist but valid preferences, so the missing profile is the sole reason to
  // refuse.
  const Case cases[] = {
      {"above the read's bound", id, padded(kCostPreferencesLimit + 1),
       "文件操作失败: 节点成本清单过大"},
      {"not an object", id, "[]", "文件操作失败: invalid type: expected a map"},
      {"not JSON", id, "{", "文件操作失败: EOF while parsing an object at line 1 column 1"},
      {"owner's check", id, R"({"maxMultiplier":0})",
       "输入错误: 倍率需在 0.01～1000 之间，最多设置 300 个显式节点"},
      {"missing profile", missing, "{}", "资源不存在: profile " + missing.to_string()},
  };
  // Refuses by searching for one key, which lets the other cases get past it and fail for their
  // own reasons.
  const AppStorage checked = with_checks({.cost_preferences = [](std::string_view json) -> Status {
    if (json.find("maxMultiplier") != std::string_view::npos) {
      return fail(AppError::invalid_input("倍率需在 0.01～1000 之间，最多设置 300 个显式节点"));
    }
    return {};
  }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(checked.save_openai_costs(c.profile, c.preferences)), c.error);
    // The file belongs to the existing profile. It is compared in the missing profile case too, to
    // show that the refusal did not reach another folder.
    EXPECT_EQ(read_all(file), kept);
  }
}

TEST_F(SideDocumentsTest, ManualNodeNames) {
  const base::Uuid id = new_profile();
  const fs::path file = storage_->profile_dir(id) / "openai-selection.json";
  constexpr std::string_view kInvalid = "输入错误: 节点名称无效";
  struct Case {
    const char* name;
    // No value means that no node is chosen by hand; it is stored as the JSON word null, which
    // differs from the refused empty name.
    std::optional<std::string> node;
    std::string file_or_error;  // the file written, or the refusal
    bool accepted;
  };
  // Length is counted in bytes, with 2048 accepted and 2049 not. The written form has a bound of
  // its own: 2048 quotes double when escaped and gain two enclosing quotes, 4098 bytes in all,
  // which is refused, while 2048 plain letters take 2050 and pass. Control characters are refused
  // beyond ASCII as well, as U+0085 shows. Other text, such as 香港 or é, is written raw.
  const Case cases[] = {
      {"empty", "", std::string(kInvalid), false},
      {"2049 bytes", std::string(2049, 'a'), std::string(kInvalid), false},
      {"tab", "香港\t01", std::string(kInvalid), false},
      {"U+0085", "香港\u008501", std::string(kInvalid), false},
      {"U+007F", "a\x7f", std::string(kInvalid), false},
      {"not UTF-8", "a\xff", std::string(kInvalid), false},
      {"2048 quotes outgrow the read's bound", std::string(2048, '"'),
       "文件操作失败: OpenAI 手动选择记录超过大小限制", false},
      {"2048 bytes", std::string(2048, 'a'), '"' + std::string(2048, 'a') + '"', true},
      {"only quote and backslash escaped", "香港 \"01\" \\ / é", R"("香港 \"01\" \\ / é")", true},
      {"none", std::nullopt, "null", true},
  };
  // Gives the refused cases, which come first, a file whose bytes can be compared.
  ASSERT_TRUE(storage_->save_openai_manual_node(id, "before").ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken again for each case, since an accepted name changes the file for those that follow.
    const std::string before = read_all(file);
    const Status saved = storage_->save_openai_manual_node(id, c.node);
    if (!c.accepted) {
      EXPECT_EQ(message_of(saved), c.file_or_error);
      // A refusal keeps the previous choice instead of clearing it.
      EXPECT_EQ(read_all(file), before);
      continue;
    }
    ASSERT_TRUE(saved.ok()) << saved.error().display();
    EXPECT_EQ(read_all(file), c.file_or_error);
    // Reading back must return the original name, so the escaping is undone, and null must come
    // back as no value rather than as text.
    EXPECT_EQ(storage_->openai_manual_node(id).value(), c.node);
  }
  const base::Uuid missing = base::Uuid::v4();
  EXPECT_EQ(message_of(storage_->save_openai_manual_node(missing, "a")),
            "资源不存在: profile " + missing.to_string());
}

TEST_F(SideDocumentsTest, LocalePreference) {
  user_rules::UserRulesDocument rules;
  rules.updated_at = clock_.now();
  rules.rules.push_back(user_rules::UserRule{"1", true, "DOMAIN,a.example,DIRECT", ""});
  // The rules are saved through their own document, yet the settings returned later must include
  // them, so a change of language may not hand back settings with an empty rule list.
  ASSERT_TRUE(storage_->save_user_rules(rules).ok());
  const fs::path file = storage_->root() / "settings.json";
  struct Case {
    const char* name;
    std::string stored_locale;
    bool pending;
    std::string preference;
    bool writes;
  };
  // Choosing the language already in use still has to write when the selection is pending, because
  // that flag must be cleared. With nothing pending there is no difference to store and the file
  // is left alone.
  const Case cases[] = {
      {"same language still pending", "en", true, "en", true},
      {"same language, nothing pending", "en", false, "en", false},
      {"another language", "en", false, "ja", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the current settings and changes two members, so the rest, the controller secret
    // among them, stays as the storage made it.
    auto settings = storage_->settings().value();
    settings.locale = c.stored_locale;
    settings.language_selection_pending = c.pending;
    ASSERT_TRUE(storage_->save_settings(settings).ok());
    // Read after the setup has saved its own settings; taken earlier, that write would be mistaken
    // for one made by the call under test.
    const ino_t inode_before = stat_of(file).st_ino;

    const auto saved = storage_->save_locale_preference(c.preference);
    ASSERT_TRUE(saved.ok()) << saved.error().display();
    EXPECT_EQ(saved->locale, c.preference);
    EXPECT_FALSE(saved->language_selection_pending);
    EXPECT_EQ(saved->user_rule_list, rules.rules);
    // Every write replaces the file, so an unchanged inode means nothing was written.
    EXPECT_EQ(stat_of(file).st_ino != inode_before, c.writes);
    // The returned value could be right while the file is not, so the settings are read again from
    // storage.
    const auto reread = storage_->settings().value();
    EXPECT_EQ(reread.locale, c.preference);
    EXPECT_FALSE(reread.language_selection_pending);
    // Saving the language rewrites the whole settings file, so a member that has nothing to do
    // with it is checked for loss.
    EXPECT_EQ(reread.controller_secret, settings.controller_secret);
  }
}

}  // namespace
}  // namespace quorvine::storage
