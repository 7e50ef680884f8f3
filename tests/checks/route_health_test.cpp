/*
 * Runs `probe` against a scripted callback in place of a kernel, and checks the JSON text of
 * reports and diagnostics and the conversion to epoch seconds. The callback takes its answers from
 * the front of a queue and records the status demanded by each call, so a case checks the number
 * and the kind of delay tests as well as the final report. A manual clock fixes the time that goes
 * into the report.
 */
#include "checks/route_health.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <vector>

namespace quorvine::route_health {
namespace {

using Kind = DelayAnswer::Kind;
using namespace std::chrono_literals;

TEST(RouteHealthTest, TwoStepProbeMapsTheKernelsAnswers) {
  struct Case {
    std::string_view name;
    // The list must hold exactly as many answers as `probe` asks for. The callback takes one per
    // call, and a leftover answer fails the case.
    std::vector<DelayAnswer> answers;  // first test, then the second when asked
    ProbeState state;
    std::optional<std::uint64_t> latency;
  };
  const Case cases[] = {
      {"a delay passes", {{Kind::Delay, 120}}, ProbeState::Passed, 120},
      {"nothing usable at first", {{Kind::Unusable, 0}}, ProbeState::Unknown, std::nullopt},
      {"reached without the status",
       {{Kind::TimedOut, 0}, {Kind::Delay, 340}},
       ProbeState::HttpUnverified,
       340},
      {"two time-outs",
       {{Kind::TimedOut, 0}, {Kind::TimedOut, 0}},
       ProbeState::Failed,
       std::nullopt},
      {"a time-out, then nothing usable",
       {{Kind::TimedOut, 0}, {Kind::Unusable, 0}},
       ProbeState::Unknown,
       std::nullopt},
  };
  // The extra 999 ms show that the time is cut down to whole seconds: 1'700'000'000.999 is
  // reported as 1'700'000'000, not rounded up.
  const base::ManualClockForTest clock(base::Timestamp(1'700'000'000s + 999ms));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<DelayAnswer> left(c.answers.begin(), c.answers.end());
    std::vector<std::optional<std::uint16_t>> asked;
    const ProbeReport report = probe(
        Target::OpenaiApi,
        [&](std::optional<std::uint16_t> expected) {
          asked.push_back(expected);
          const DelayAnswer answer = left.front();
          left.pop_front();
          return answer;
        },
        clock);
    EXPECT_TRUE(left.empty()) << "every scripted answer was asked for";
    // The first test demands 401 for this target. After a time-out the second demands nothing, so
    // its delay of 340 shows a reachable host with an unproven status, hence `HttpUnverified`.
    EXPECT_EQ(asked.front(), std::optional<std::uint16_t>(401));
    if (asked.size() == 2) {
      EXPECT_EQ(asked[1], std::nullopt) << "the second test demands no status";
    }
    EXPECT_EQ(report, (ProbeReport{
                          .latency_ms = c.latency, .checked_at = 1'700'000'000, .state = c.state}));
  }
}

TEST(RouteHealthTest, RecordsAreWrittenWithEveryKeyInOrder) {
  // A default report still writes all its keys: a missing latency becomes `null` and is not left
  // out.
  EXPECT_EQ(record::write_compact(ProbeReport{}),
            R"({"state":"unknown","checkedAt":0,"latencyMs":null})");
  EXPECT_EQ(record::write_compact(ProbeReport{
                .latency_ms = 88, .checked_at = 5, .state = ProbeState::HttpUnverified}),
            R"({"state":"http_unverified","checkedAt":5,"latencyMs":88})");
  // The negative timestamp is written as it is, unlike the time of a probe, which stops at zero.
  const Diagnostic diagnostic{.timestamp = -3,
                              .category = Failure::RateOrQuota,
                              .code = "c",
                              .message = "m",
                              .target = Target::Chatgpt,
                              .stage = "s",
                              .elapsed_ms = 7,
                              .http_status = std::nullopt,
                              .attribution = "a"};
  EXPECT_EQ(record::write_compact(diagnostic),
            R"({"timestamp":-3,"category":"rate_or_quota","code":"c","message":"m",)"
            R"("target":"chatgpt","stage":"s","elapsedMs":7,"httpStatus":null,"attribution":"a"})");
  EXPECT_EQ(expected_status(Target::Chatgpt), 200);
  EXPECT_TRUE(target_url(Target::Chatgpt).ends_with("/robots.txt"));
  EXPECT_TRUE(target_url(Target::OpenaiApi).ends_with("/v1/models"));
}

TEST(RouteHealthTest, ProbeBeforeTheEpochIsCheckedAtZero) {
  // One day before the epoch is -86'400 s, which must become 0 and not wrap round to a huge
  // unsigned number.
  const base::ManualClockForTest clock(base::Timestamp(-86'400s));
  const ProbeReport report = probe(
      Target::Chatgpt,
      [](auto) {
        return DelayAnswer{Kind::Delay, 10};
      },
      clock);
  EXPECT_EQ(report.checked_at, 0U);
  // 1500 ms is cut to 1 s.
  EXPECT_EQ(epoch_seconds(base::Timestamp(1500ms)), 1U);
}

}  // namespace
}  // namespace quorvine::route_health
