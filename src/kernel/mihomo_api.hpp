#pragma once
// The system's only client of the kernel's HTTP controller on the loopback address: readiness,
// the running configuration and rules, groups and nodes, delay probes, node choices, reloads, the
// routing mode and connections.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.hpp"
#include "base/json.hpp"
#include "base/yaml.hpp"
#include "kernel/controller_session.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "store/record.hpp"

namespace quorvine::node_test {

// A node's state in a node test; the measured probe yields one of the last four.
enum class NodeState : std::uint8_t { Pending, Testing, Passed, Timeout, Failed, Unavailable };

inline auto record_enum(record::Tag<NodeState>) {
  return record::enumeration<NodeState>("NodeState", {{NodeState::Pending, "pending"},
                                                      {NodeState::Testing, "testing"},
                                                      {NodeState::Passed, "passed"},
                                                      {NodeState::Timeout, "timeout"},
                                                      {NodeState::Failed, "failed"},
                                                      {NodeState::Unavailable, "unavailable"}});
}

}  // namespace quorvine::node_test

namespace quorvine::mihomo_api {

// Every request's bound unless a flavour or an operation sets another.
inline constexpr std::chrono::milliseconds kRequestLimit{10'000};
// Readiness is polled at most this often.
inline constexpr std::chrono::milliseconds kReadyPollInterval{150};
// The rule check's two reads share this bound.
inline constexpr std::chrono::milliseconds kRuleCheckLimit{3'000};
// The measured probe's request outlives the kernel's own test limit by this much.
inline constexpr std::chrono::milliseconds kMeasuredProbeMargin{1'000};

inline constexpr std::string_view kInvalidUrlText = "无效 Mihomo API URL";
inline constexpr std::string_view kStatusTextPrefix = "Mihomo API HTTP ";
inline constexpr std::string_view kStartupTimeoutText = "Mihomo API 启动超时";
inline constexpr std::string_view kGroupTimeoutText = "策略组读取超时，请刷新核对";
inline constexpr std::string_view kConfigTimeoutText = "核心入口配置读取超时，请刷新核对";
inline constexpr std::string_view kChoiceNotSentText = "节点请求无效，未发送";
inline constexpr std::string_view kRuleConfigInvalidText = "路由验收配置格式无效";
inline constexpr std::string_view kRuleCheckTimeoutText = "路由核对超时，请刷新状态后重试";
inline constexpr std::string_view kRuleReadFailedText =
    "路由核心状态读取失败，请检查核心后刷新状态";
inline constexpr std::string_view kRuleMismatchText =
    "路由规则与核心实际状态不一致，请重新应用或关闭路由";

// "核心拒绝节点操作（HTTP {status}）".
std::string refused_choice_text(int status);

// Outcome of a node-choice write the kernel did not refuse.
enum class ProxyWriteState : std::uint8_t { Accepted, Unknown };

inline auto record_enum(record::Tag<ProxyWriteState>) {
  return record::enumeration<ProxyWriteState>(
      "ProxyWriteState",
      {{ProxyWriteState::Accepted, "accepted"}, {ProxyWriteState::Unknown, "unknown"}});
}

// The stability loop's reading of a delay test.
struct HealthVerdict {
  enum class Kind : std::uint8_t { Healthy, TimedOut, Failed };
  Kind kind = Kind::Failed;
  std::uint64_t delay_ms = 0;  // set when healthy

  friend bool operator==(const HealthVerdict&, const HealthVerdict&) = default;
};

// The node test's reading of a delay test: passed (with the delay), timeout, failed or
// unavailable.
struct MeasuredProbe {
  node_test::NodeState state = node_test::NodeState::Unavailable;
  std::optional<std::uint64_t> delay_ms;  // set when passed

  friend bool operator==(const MeasuredProbe&, const MeasuredProbe&) = default;
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// `url` followed by "?" and the pairs form-encoded in their order (nothing appended without
// pairs).
std::string with_query(std::string url, const QueryPairs& pairs);

// The delay test's query: `url`, `timeout`, then `expected` when given.
QueryPairs delay_query(std::string_view test_url, std::uint64_t timeout_ms,
                       std::optional<std::string_view> expected);

// A leading domain rule of a configuration, type lower-cased without "-".
struct ExpectedRule {
  std::string type;
  std::string payload;
  std::string proxy;

  friend bool operator==(const ExpectedRule&, const ExpectedRule&) = default;
};

// What the running kernel must report after a configuration was applied: its mode, its number of
// rules and its leading DOMAIN / DOMAIN-WILDCARD rules.
class RuleExpectation {
 public:
  static Result<RuleExpectation> from_yaml(std::string_view yaml);

  // `configs` and `rules` are the answers of GET /configs and GET /rules.
  Status check(const base::json::Value& configs, const base::json::Value& rules) const;

  const std::string& mode() const { return mode_; }
  std::size_t rule_count() const { return rule_count_; }
  const std::vector<ExpectedRule>& leading_rules() const { return leading_rules_; }

 private:
  std::string mode_;
  std::size_t rule_count_ = 0;
  std::vector<ExpectedRule> leading_rules_;
};

// Why a routing-mode write failed. A time-out leaves it unknown whether the kernel applied it.
struct ModeWriteFailure {
  AppError error;
  bool timed_out = false;
};

// One client per use; copies share the HTTP client and its connection pool. Every operation
// blocks its caller for at most its bound and may run on many threads at once.
class MihomoApiClient {
 public:
  // The base of every flavour: "http://127.0.0.1:{port}/", no proxy of any kind, `limit` for one
  // whole request; `node_selection` returns redirects as they stand and never resends. While a
  // controller session is in force for `port`, its secret replaces `secret` and configuration
  // changes take its route. With a `kernel` (or the session's), a request is sent only on a
  // connection that kernel serves.
  static Result<MihomoApiClient> build_client(std::uint16_t port, std::string secret,
                                              std::chrono::milliseconds limit = kRequestLimit,
                                              bool node_selection = false,
                                              std::optional<SessionKernel> kernel = std::nullopt);
  // The plain flavour from the settings' controller port and secret.
  static Result<MihomoApiClient> create(const models::AppSettings& settings);
  static Result<MihomoApiClient> with_timeout(const models::AppSettings& settings,
                                              std::chrono::milliseconds limit);
  static Result<MihomoApiClient> for_node_selection(const models::AppSettings& settings);
  // The reload flavour; `device_config` is the supervisor's delegated device configuration while
  // the kernel runs on a helper-opened device, copied here and used for every reload.
  static Result<MihomoApiClient> for_reload(const models::AppSettings& settings,
                                            const std::optional<base::yaml::Node>& device_config);

  // A copy sharing the HTTP client.
  MihomoApiClient clone() const { return *this; }

  const std::string& base_url() const { return base_url_; }
  const std::optional<base::yaml::Node>& device_config() const { return device_config_; }
  std::chrono::milliseconds request_limit() const;

  // The base address with its path replaced by `segments`, each one percent-encoded path segment.
  Result<std::string> path_url(std::span<const std::string_view> segments) const;
  Result<std::string> path_url(std::initializer_list<std::string_view> segments) const;

  // GET of one segment ("version", "configs", "rules" ...), answered as JSON.
  Result<base::json::Value> get(std::string_view segment) const;
  // GET of one segment; a 2xx answer's body as it came, for a caller that parses it its own way.
  Result<std::string> get_text(std::string_view segment) const;
  // GET of a prepared address; a 2xx answer's body parsed as JSON.
  Result<base::json::Value> get_url(const std::string& url) const;
  Result<base::json::Value> rules() const;
  // GET /configs under the caller's limit.
  Result<base::json::Value> runtime_config(std::chrono::milliseconds limit) const;
  // Polls GET /version until it answers or `limit` passes; returns the version answer.
  Result<base::json::Value> wait_ready(std::chrono::milliseconds limit) const;
  // GET /proxies/{group} under the caller's limit.
  Result<base::json::Value> proxy_group(std::string_view group,
                                        std::chrono::milliseconds limit) const;

  Status select_proxy(std::string_view group, std::string_view node) const;
  // PUT the choice, or DELETE it without a node. Fails only when the request could not be built
  // or the kernel refused it; an unknown effect is `Unknown`.
  Result<ProxyWriteState> write_proxy_choice(std::string_view group,
                                             std::optional<std::string_view> node) const;
  // PUT /configs?force=true with the whole text, after putting the delegated device configuration
  // into it when the client carries one; through the session's route when it has one.
  Status reload_config(std::string_view yaml) const;
  Status set_mode(models::RoutingMode mode) const;
  // PATCH /configs with the mode alone, telling a time-out apart from other failures; through the
  // session's route when it has one.
  base::Result<base::Unit, ModeWriteFailure> write_mode(models::RoutingMode mode) const;
  Status close_connection(std::string_view id) const;

  // Delay test of one node for the stability loop, bounded by `request_limit`.
  HealthVerdict health_probe(std::string_view node, std::string_view test_url,
                             std::uint64_t timeout_ms, std::optional<std::string_view> expected,
                             std::chrono::milliseconds request_limit,
                             std::stop_token cancel = {}) const;
  // Delay test of one node for node testing, bounded by `timeout_ms` plus one second; a stop on
  // `cancel` drops the request (unavailable).
  MeasuredProbe measured_probe(std::string_view node, std::string_view test_url,
                               std::uint64_t timeout_ms, std::string_view expected,
                               std::stop_token cancel = {}) const;

  // Checks that the running kernel reports the mode, rule count and leading domain rules of
  // `yaml`.
  Status verify_rule_config(std::string_view yaml) const;

 private:
  MihomoApiClient(base::http::Client http, std::string base_url, std::string secret);

  base::http::Request request(base::http::Method method, std::string url) const;
  // Sends and applies the common answer handling: transport failures and statuses outside 2xx
  // become AppError::Runtime; a failed answer's body is not read.
  Result<base::http::Response> exchange(base::http::Request request) const;
  Result<base::json::Value> read_json(base::http::Request request) const;
  Result<base::json::Value> read_within(std::string url, std::chrono::milliseconds limit,
                                        std::string_view timeout_text) const;
  Result<base::http::Response> send_delay_test(std::string_view node, std::string_view test_url,
                                               std::uint64_t timeout_ms,
                                               std::optional<std::string_view> expected,
                                               std::chrono::milliseconds request_limit,
                                               std::stop_token cancel = {}) const;

  base::http::Client http_;
  std::string base_url_;
  std::string secret_;
  std::optional<base::yaml::Node> device_config_;
  std::shared_ptr<ConfigurationRoute> route_;
};

}  // namespace quorvine::mihomo_api
