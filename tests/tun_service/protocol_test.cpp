/*
 * Checks three parts of the helper protocol: the clamp on a requested number of log lines, the
 * reading of a reply's status, and the JSON form of a log record. Each test hands in made-up
 * values and compares what comes back, so no helper has to run.
 */
#include "tun_service/protocol.hpp"

#include <gtest/gtest.h>

#include "base/time.hpp"

namespace quorvine::tun_service::protocol {
namespace {

TEST(HelperProtocol, LogLimitIsClamped) {
  const struct {
    std::uint64_t asked;
    std::uint64_t sent;
  } cases[] = {{0, 1}, {1, 1}, {7, 7}, {2000, 2000}, {2001, 2000}, {5000, 2000}, {~0ULL, 2000}};
  // Both ends are inclusive: 0 is raised to 1, 2000 passes unchanged, and 2001 and the largest
  // 64-bit value both come back as 2000.
  for (const auto& row : cases) {
    EXPECT_EQ(clamp_log_limit(row.asked), row.sent) << row.asked;
  }
}

TEST(HelperProtocol, OnlyAnInt64StatusOfZeroIsASuccess) {
  const auto status_of = [](auto fill) {
    platform::xpc::Dictionary reply;
    fill(reply);
    return reply_status(reply);
  };
  EXPECT_EQ(status_of([](auto& r) { r.set_int64("status", 0); }), ReplyStatus::Success);
  EXPECT_EQ(status_of([](auto& r) { r.set_int64("status", 1); }), ReplyStatus::Failure);
  EXPECT_EQ(status_of([](auto& r) { r.set_int64("status", -1); }), ReplyStatus::Failure);
  // A missing status, or a zero stored under another type, has to read as Unknown, not Success:
  // the type counts as much as the value.
  EXPECT_EQ(status_of([](auto&) {}), ReplyStatus::Unknown);
  EXPECT_EQ(status_of([](auto& r) { r.set_uint64("status", 0); }), ReplyStatus::Unknown);
  EXPECT_EQ(status_of([](auto& r) { r.set_string("status", "0"); }), ReplyStatus::Unknown);
}

TEST(HelperProtocol, LogRecordsAreWrittenCompactlyWithUtcTimestamps) {
  // Offsets are turned into UTC, so 05:06:07.120+01:00 is written as 04:06:07.120Z, and the
  // fraction keeps 0, 3, 6 or 9 digits.
  const struct {
    const char* timestamp;
    const char* written;
  } cases[] = {
      {"2026-03-04T05:06:07Z", "2026-03-04T05:06:07Z"},
      {"2026-03-04T05:06:07.120+01:00", "2026-03-04T04:06:07.120Z"},
      {"2026-03-04T05:06:07.000001Z", "2026-03-04T05:06:07.000001Z"},
      {"2026-03-04T05:06:07.123456789Z", "2026-03-04T05:06:07.123456789Z"},
  };
  for (const auto& row : cases) {
    const auto timestamp = base::parse_rfc3339(row.timestamp);
    ASSERT_TRUE(timestamp.ok()) << row.timestamp;
    const TunRuntimeLog entry{*timestamp, "info", "stdout", "line \"1\""};
    EXPECT_EQ(record::write_compact(entry),
              std::string(R"({"timestamp":")") + row.written +
                  R"(","level":"info","source":"stdout","message":"line \"1\""})");
    // Reading the text back must give an equal record, nanoseconds and escaped quotes included.
    const auto read = record::parse<TunRuntimeLog>(record::write_compact(entry));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, entry);
  }
}

}  // namespace
}  // namespace quorvine::tun_service::protocol
