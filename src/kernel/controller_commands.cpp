/*
 * Relays page commands to the kernel's controller. Each command hands a callable to one shared
 * helper, which builds the client, runs the callable and converts its failure, so the callables
 * deal only in unconverted errors. Both delay tests go through the same path and query builders,
 * differing in the collection name and in whether an expected status can be sent. Nothing is kept
 * between calls.
 */
#include "kernel/controller_commands.hpp"

#include <algorithm>

#include "kernel/api_client.hpp"
#include "store/app_log.hpp"

namespace quorvine::controller_commands {

namespace json = base::json;
using mihomo_api::MihomoApiClient;

namespace {

// Builds the client, runs `send` with it, and converts a failure at the boundary.
template <typename Send>
Reply with_client(const storage::AppStorage& storage, Send send) {
  auto client = api_client(storage);
  if (!client) {
    // Already converted by the client builder, so it passes through as it is; only a failure of
    // the request itself needs converting below.
    return base::fail(std::move(client).error());
  }
  Result<json::Value> answer = send(*client);
  if (!answer) {
    return base::fail(dto(std::move(answer).error()));
  }
  return std::move(answer).value();
}

// Joins collection, name and "delay" as separate path segments, and adds the query only once the
// path was built.
Result<json::Value> delay_test(const MihomoApiClient& client, std::string_view collection,
                               std::string_view name, mihomo_api::QueryPairs query) {
  auto url = client.path_url({collection, name, "delay"});
  if (!url) {
    return fail(std::move(url).error());
  }
  return client.get_url(mihomo_api::with_query(std::move(url).value(), query));
}

}  // namespace

std::uint32_t settle_timeout_ms(std::optional<std::uint32_t> timeout_ms) {
  // Absent gives 5000, 200 is raised to 1000 and 60000 is cut to 30000; zero counts as a given
  // value and becomes 1000.
  return std::clamp(timeout_ms.value_or(kDefaultTimeoutMs), kMinTimeoutMs, kMaxTimeoutMs);
}

mihomo_api::QueryPairs delay_test_query(const std::optional<std::string>& url,
                                        std::optional<std::uint32_t> timeout_ms,
                                        const std::optional<std::string>& expected_status) {
  // An empty text is the caller's choice and goes out as it is; only an absent one is defaulted.
  const std::string test_url = url.value_or(std::string(kDefaultTestUrl));
  std::optional<std::string_view> expected;
  if (expected_status) {
    // A view into the caller's string, which outlives this call; an absent status stays absent.
    expected = *expected_status;
  }
  return mihomo_api::delay_query(test_url, settle_timeout_ms(timeout_ms), expected);
}

Reply get_rules(const storage::AppStorage& storage) {
  return with_client(storage, [](const MihomoApiClient& client) { return client.rules(); });
}

Reply get_connections(const storage::AppStorage& storage) {
  return with_client(storage,
                     [](const MihomoApiClient& client) { return client.get("connections"); });
}

Reply test_proxy_delay(const storage::AppStorage& storage, const TestProxyDelayArgs& args) {
  // Capturing by reference is fine because the helper runs the callable before it returns.
  return with_client(storage, [&](const MihomoApiClient& client) {
    return delay_test(client, "proxies", args.proxy,
                      delay_test_query(args.url, args.timeout_ms, std::nullopt));
  });
}

Reply test_proxy_group(const storage::AppStorage& storage, const TestProxyGroupArgs& args) {
  return with_client(storage, [&](const MihomoApiClient& client) {
    return delay_test(client, "group", args.group,
                      delay_test_query(args.url, args.timeout_ms, args.expected_status));
  });
}

Reply close_connection(const storage::AppStorage& storage, const CloseConnectionArgs& args) {
  // The return type is spelled out because the two returns below have different types.
  return with_client(storage, [&](const MihomoApiClient& client) -> Result<json::Value> {
    auto closed = client.close_connection(args.connection_id);
    if (!closed) {
      return fail(std::move(closed).error());
    }
    return json::Value(nullptr);
  });
}

}  // namespace quorvine::controller_commands
