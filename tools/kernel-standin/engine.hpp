#pragma once
// One loaded configuration at work: its outbounds, providers and rules, the routing decision for
// a connection, and the groups' periodic health checks. A reload builds a new engine.

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "outbound.hpp"
#include "providers.hpp"
#include "resolver.hpp"
#include "rules.hpp"
#include "stop_flag.hpp"

namespace quorvine::kernel_standin {

struct EngineOptions {
  bool allow_remote = false;
};

class Engine : public RuleSetLookup, public std::enable_shared_from_this<Engine> {
 public:
  // Loads providers (downloads included) and builds the outbounds; never fails: provider
  // problems are logged, as the kernel does.
  static std::shared_ptr<Engine> build(Config config, const EngineOptions& options);
  ~Engine() override;

  const Config& config() const { return config_; }
  const OutboundRegistry& outbounds() const { return *registry_; }
  const Resolver& resolver() const { return resolver_; }
  const StopFlag& stop_flag() const { return *stop_; }

  struct Decision {
    const Outbound* outbound = nullptr;
    std::string rule_type;  // CamelCase; empty outside rule mode
    std::string rule_payload;
  };
  Decision decide(Metadata& metadata, Mode mode) const;

  const RuleSet* find_rule_set(const std::string& name) const override;

  nlohmann::json proxies_json() const;
  nlohmann::json rules_json() const;
  nlohmann::json proxy_providers_json() const;
  std::optional<nlohmann::json> proxy_provider_json(const std::string& name) const;
  nlohmann::json rule_providers_json() const;
  const LoadedProxyProvider* proxy_provider(const std::string& name) const;
  // Subscription usage kept across a rebuild that read the provider from its file.
  void keep_subscription(const std::string& provider, const SubscriptionInfo& info);

  // Copies group choices (selections and pins) of an older engine where they still apply.
  void adopt_choices(const Engine& previous);

  void start_health_checks();
  // Ends the health checks; running tests finish within their time-outs.
  void stop();

  // A download through DIRECT with the kernel's user agent, for providers.
  base::Result<HttpResponse, std::string> download(const std::string& url) const;

 private:
  Engine(Config config, const EngineOptions& options);
  void load_providers();
  void build_outbounds();
  std::vector<std::string> expand_members(const GroupConfig& group) const;
  nlohmann::json provider_entry(const std::string& name, const std::string& vehicle,
                                const std::vector<std::string>& members, const std::string& url,
                                const std::string& expected,
                                const std::optional<base::Timestamp>& updated,
                                const std::optional<SubscriptionInfo>& subscription) const;

  Config config_;
  Resolver resolver_;
  std::unique_ptr<OutboundRegistry> registry_;
  std::vector<LoadedProxyProvider> proxy_providers_;
  std::map<std::string, LoadedRuleProvider> rule_providers_;
  std::shared_ptr<StopFlag> stop_;
};

}  // namespace quorvine::kernel_standin
