#pragma once
// Page commands that hand one request straight to the kernel's controller and return its answer
// unchanged: the rule list, the open connections, the delay tests of a node and of a group, and
// closing a connection. Each builds a fresh client from the stored settings.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "kernel/mihomo_api.hpp"
#include "store/error.hpp"
#include "store/record.hpp"
#include "store/storage.hpp"

namespace quorvine::controller_commands {

// A public HTTPS connectivity check that answers 204.
inline constexpr std::string_view kDefaultTestUrl = "https://www.gstatic.com/generate_204";
inline constexpr std::uint32_t kDefaultTimeoutMs = 5'000;
inline constexpr std::uint32_t kMinTimeoutMs = 1'000;
inline constexpr std::uint32_t kMaxTimeoutMs = 30'000;

struct TestProxyDelayArgs {
  std::string proxy;
  std::optional<std::string> url;
  std::optional<std::uint32_t> timeout_ms;
};

inline auto record_table(record::Tag<TestProxyDelayArgs>) {
  using A = TestProxyDelayArgs;
  return record::table<A>("TestProxyDelayArgs", record::required("proxy", &A::proxy),
                          record::optional("url", &A::url),
                          record::optional("timeoutMs", &A::timeout_ms));
}

struct TestProxyGroupArgs {
  std::string group;
  std::optional<std::string> url;
  std::optional<std::string> expected_status;
  std::optional<std::uint32_t> timeout_ms;
};

inline auto record_table(record::Tag<TestProxyGroupArgs>) {
  using A = TestProxyGroupArgs;
  return record::table<A>("TestProxyGroupArgs", record::required("group", &A::group),
                          record::optional("url", &A::url),
                          record::optional("expectedStatus", &A::expected_status),
                          record::optional("timeoutMs", &A::timeout_ms));
}

struct CloseConnectionArgs {
  std::string connection_id;
};

inline auto record_table(record::Tag<CloseConnectionArgs>) {
  using A = CloseConnectionArgs;
  return record::table<A>("CloseConnectionArgs",
                          record::required("connectionId", &A::connection_id));
}

// The kernel's test limit: 5000 when absent, then kept within 1000..30000.
std::uint32_t settle_timeout_ms(std::optional<std::uint32_t> timeout_ms);

// The query of both delay tests: `url` (the default only when absent), `timeout`, then `expected`
// when given.
mihomo_api::QueryPairs delay_test_query(const std::optional<std::string>& url,
                                        std::optional<std::uint32_t> timeout_ms,
                                        const std::optional<std::string>& expected_status);

using Reply = base::Result<base::json::Value, AppErrorDto>;

// Each builds its client from the settings `storage` holds at the call.
Reply get_rules(const storage::AppStorage& storage);
Reply get_connections(const storage::AppStorage& storage);
Reply test_proxy_delay(const storage::AppStorage& storage, const TestProxyDelayArgs& args);
Reply test_proxy_group(const storage::AppStorage& storage, const TestProxyGroupArgs& args);
// Answers JSON null.
Reply close_connection(const storage::AppStorage& storage, const CloseConnectionArgs& args);

}  // namespace quorvine::controller_commands
