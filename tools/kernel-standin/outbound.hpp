#pragma once
// Outbounds: the built-ins, the configured nodes and the groups, with their delay histories, the
// choices groups make, and the dialling of a connection through a chain of them.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/time.hpp"
#include "config.hpp"
#include "net.hpp"
#include "resolver.hpp"
#include "rules.hpp"

namespace quorvine::kernel_standin {

struct Endpoint {
  std::string host;  // a name or an IP literal
  std::uint16_t port = 0;
};

struct DialError {
  enum class Kind { Failed, TimedOut, Rejected, Dropped };
  Kind kind = Kind::Failed;
  std::string message;
};

using DialResult = base::Result<UniqueFd, DialError>;
// Opens a stream to an endpoint before a deadline.
using Dialer = std::function<DialResult(const Endpoint&, Deadline)>;

// Delay-test results of one outbound, overall and per test URL.
class DelayHistory {
 public:
  static constexpr std::size_t kMaxSamples = 10;
  static constexpr std::uint16_t kUnknownDelay = 0xffff;

  // A delay of 0 records a failed test.
  void record(const std::string& url, std::uint16_t delay);
  bool alive() const;
  // The result for that URL when one was tested, else the overall state.
  bool alive_for(const std::string& url) const;
  // The last delay for that URL, or kUnknownDelay when untested or dead.
  std::uint16_t last_delay_for(const std::string& url) const;
  nlohmann::json history_json() const;
  nlohmann::json extra_json() const;

 private:
  struct Sample {
    base::Timestamp time;
    std::uint16_t delay = 0;
  };
  struct PerUrl {
    bool alive = true;
    std::deque<Sample> history;
  };
  static nlohmann::json samples_json(const std::deque<Sample>& samples);

  mutable std::mutex mutex_;
  bool alive_ = true;
  std::deque<Sample> history_;
  std::map<std::string, PerUrl> extra_;
};

enum class OutboundKind {
  Direct,
  Reject,
  RejectDrop,
  Pass,
  Compatible,
  HttpProxy,
  Socks5Proxy,
  Inert,  // accepted node types that cannot carry traffic here
  Selector,
  UrlTest,
  Fallback,
  LoadBalance,
  Relay,
};

class OutboundRegistry;

class Outbound {
 public:
  Outbound(std::string name, OutboundKind kind, std::string type_name);
  virtual ~Outbound() = default;
  Outbound(const Outbound&) = delete;
  Outbound& operator=(const Outbound&) = delete;

  const std::string& name() const { return name_; }
  OutboundKind kind() const { return kind_; }
  // The controller's type word: Direct, Reject, Http, Shadowsocks, Selector, URLTest, ...
  const std::string& type_name() const { return type_name_; }
  const std::string& id() const { return id_; }
  bool is_group() const;
  DelayHistory& history() const { return history_; }

  // The configured stand-in delay answer (`x-standin-delay-ms`), if any.
  virtual std::optional<DelayAnswer> standin_delay() const { return std::nullopt; }
  virtual std::string dialer_proxy() const { return {}; }
  // Opens a stream to `target` through this outbound, reaching its own server through `lower`.
  virtual DialResult open(const Endpoint& target, const Dialer& lower, Deadline deadline) const;
  virtual nlohmann::json to_json(const OutboundRegistry& registry) const;

 protected:
  nlohmann::json common_json() const;

 private:
  std::string name_;
  OutboundKind kind_;
  std::string type_name_;
  std::string id_;
  mutable DelayHistory history_;
};

// A configured node (`proxies:` or a provider's).
class ProxyNode : public Outbound {
 public:
  explicit ProxyNode(ProxyConfig settings);
  const ProxyConfig& settings() const { return settings_; }
  std::optional<DelayAnswer> standin_delay() const override { return settings_.standin_delay; }
  std::string dialer_proxy() const override { return settings_.dialer_proxy; }
  DialResult open(const Endpoint& target, const Dialer& lower, Deadline deadline) const override;
  nlohmann::json to_json(const OutboundRegistry& registry) const override;

 private:
  DialResult open_http(const Endpoint& target, UniqueFd fd, Deadline deadline) const;
  DialResult open_socks5(const Endpoint& target, UniqueFd fd, Deadline deadline) const;

  ProxyConfig settings_;
};

class Group : public Outbound {
 public:
  Group(GroupConfig settings, std::vector<std::string> members, const OutboundRegistry& registry);

  const GroupConfig& settings() const { return settings_; }
  const std::vector<std::string>& members() const { return members_; }
  // Selector, URLTest and Fallback accept a choice through the controller.
  bool selectable() const;
  bool has_now() const { return selectable(); }
  // The member in use now; empty for load-balance and relay.
  std::string now() const;
  std::string fixed() const;
  // Selects (Selector) or pins (URLTest, Fallback); false when not a member.
  bool select(const std::string& member);
  void clear_fixed();
  // The member one connection goes through.
  std::string pick(const Metadata* metadata) const;
  // The URL the group's own health checks use.
  const std::string& test_url() const { return settings_.url; }

  nlohmann::json to_json(const OutboundRegistry& registry) const override;

 private:
  std::string url_test_choice() const;
  std::string fallback_choice() const;
  std::string first_alive() const;
  bool member_alive(const std::string& member) const;
  std::uint16_t member_delay(const std::string& member) const;

  GroupConfig settings_;
  std::vector<std::string> members_;
  const OutboundRegistry& registry_;
  mutable std::mutex mutex_;
  std::string selected_;         // Selector
  mutable std::string fixed_;    // URLTest, Fallback (Fallback clears a dead pin)
  mutable std::string fastest_;  // URLTest's last choice, kept within the tolerance
  mutable std::size_t round_robin_ = 0;
};

// The outbounds a connection passes: `hops` nest outermost first and the last reaches the target;
// `chain` names them the controller's way, carrying node first and the routed-to name last.
struct RoutePlan {
  std::vector<const Outbound*> hops;
  std::vector<std::string> chain;
};

class OutboundRegistry {
 public:
  explicit OutboundRegistry(const Resolver& resolver) : resolver_(resolver) {}

  // Keeps the first outbound of a name; later ones of the same name are dropped.
  void add(std::unique_ptr<Outbound> outbound);
  const Outbound* find(std::string_view name) const;
  Group* find_group(std::string_view name) const;
  const std::vector<const Outbound*>& ordered() const { return ordered_; }

  // The node whose delay state a group shows: groups follow their current choice.
  const Outbound& effective(const Outbound& outbound) const;
  base::Result<RoutePlan, DialError> plan(const Outbound& top, const Metadata* metadata) const;
  DialResult dial(const RoutePlan& plan, const Endpoint& target, Deadline deadline) const;
  // A plain connection from this host, resolving names through `hosts` first.
  DialResult dial_direct(const Endpoint& target, Deadline deadline) const;

 private:
  std::optional<DialError> walk(const Outbound& outbound, const Metadata* metadata, int depth,
                                RoutePlan& plan) const;

  const Resolver& resolver_;
  std::map<std::string, std::unique_ptr<Outbound>, std::less<>> by_name_;
  std::vector<const Outbound*> ordered_;
};

// Builds a built-in outbound (DIRECT, REJECT, REJECT-DROP, PASS, COMPATIBLE).
std::unique_ptr<Outbound> make_builtin(std::string_view name);

}  // namespace quorvine::kernel_standin
