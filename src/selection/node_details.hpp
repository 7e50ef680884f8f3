#pragma once
// The route a proxy group's traffic takes in the running kernel, down to the node, and what that
// node is: the kernel's view of it, its entry in the active profile's source with the server
// masked, and its recent delays. Reads only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/yaml.hpp"
#include "store/error.hpp"
#include "store/record.hpp"
#include "store/storage.hpp"

namespace quorvine::node_details {

inline constexpr std::size_t kMaxGroupChars = 256;
inline constexpr std::size_t kMaxRoute = 16;
inline constexpr std::size_t kMaxHistory = 10;

inline constexpr std::string_view kInvalidGroupText = "代理组名称无效";
inline constexpr std::string_view kNoActiveProfileText = "没有活动配置";
inline constexpr std::string_view kNoActiveRevisionText = "没有活动配置版本";
inline constexpr std::string_view kNoProxyListText = "Mihomo 没有返回代理列表";
inline constexpr std::string_view kEmptyRouteText = "当前代理链为空";

struct NodeDelaySample {
  std::optional<std::string> time;
  std::uint32_t delay_ms = 0;

  friend bool operator==(const NodeDelaySample&, const NodeDelaySample&) = default;
};

inline auto record_table(record::Tag<NodeDelaySample>) {
  using S = NodeDelaySample;
  return record::table<S>("NodeDelaySample", record::required("time", &S::time),
                          record::required("delayMs", &S::delay_ms));
}

struct CurrentNodeDetails {
  std::string group;
  std::string node_name;
  std::vector<std::string> route_chain;
  std::string node_type;
  std::optional<bool> alive;
  std::optional<bool> udp;
  std::optional<bool> uot;
  std::optional<bool> xudp;
  std::optional<bool> tfo;
  std::optional<bool> mptcp;
  std::optional<bool> smux;
  std::optional<std::string> provider_name;
  std::optional<std::string> masked_server;
  std::optional<std::uint16_t> port;
  std::optional<std::string> network;
  std::optional<std::string> tls;
  std::optional<std::string> dialer_proxy;
  std::optional<std::string> interface;
  std::vector<NodeDelaySample> history;
  std::optional<std::uint32_t> last_delay_ms;
};

inline auto record_table(record::Tag<CurrentNodeDetails>) {
  using D = CurrentNodeDetails;
  return record::table<D>(
      "CurrentNodeDetails", record::required("group", &D::group),
      record::required("nodeName", &D::node_name), record::required("routeChain", &D::route_chain),
      record::required("nodeType", &D::node_type), record::required("alive", &D::alive),
      record::required("udp", &D::udp), record::required("uot", &D::uot),
      record::required("xudp", &D::xudp), record::required("tfo", &D::tfo),
      record::required("mptcp", &D::mptcp), record::required("smux", &D::smux),
      record::required("providerName", &D::provider_name),
      record::required("maskedServer", &D::masked_server), record::required("port", &D::port),
      record::required("network", &D::network), record::required("tls", &D::tls),
      record::required("dialerProxy", &D::dialer_proxy),
      record::required("interface", &D::interface), record::required("history", &D::history),
      record::required("lastDelayMs", &D::last_delay_ms));
}

struct CurrentNodeDetailsArgs {
  std::string group;
};

inline auto record_table(record::Tag<CurrentNodeDetailsArgs>) {
  return record::table<CurrentNodeDetailsArgs>(
      "CurrentNodeDetailsArgs", record::required("group", &CurrentNodeDetailsArgs::group));
}

// A YAML mapping's value under `key`, tags looked through: a string as it is, an integer as its
// decimal text, anything else none.
std::optional<std::string> yaml_string(const base::yaml::Node& entry, std::string_view key);
// A JSON object's string under `key` when its trimmed form is not empty; returned untrimmed.
std::optional<std::string> non_empty_json_string(const base::json::Value& entry,
                                                 std::string_view key);
// Appends the samples of one kernel history array.
void append_history(const base::json::Value& value, std::vector<NodeDelaySample>& samples);
// Orders by time (none first, then byte order; stable), drops repeats of the sample before, keeps
// the last ten.
void collect_history(std::vector<NodeDelaySample>& samples);
// The server text as the page may show it.
std::string mask_server(std::string_view server);

// The whole derivation over the kernel's two answers (`providers` may be null) and the source.
// `group` is looked up as given first, then trimmed; the reply names the group found.
Result<CurrentNodeDetails> build_current_node_details(std::string_view group,
                                                      const base::json::Value& proxies,
                                                      const base::json::Value& providers,
                                                      std::string_view source_text);

// The command: the active profile's source and the running kernel's view of `group`.
Result<CurrentNodeDetails> get_current_node_details(const storage::AppStorage& storage,
                                                    std::string_view group);

}  // namespace quorvine::node_details
