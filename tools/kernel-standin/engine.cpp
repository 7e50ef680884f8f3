/*
 * Turns a parsed Config into a running engine: it loads the providers, registers nodes and groups,
 * then decides which outbound carries a connection and reports its state as JSON. build() fixes
 * the order, since groups take members from loaded providers and registered nodes. After that,
 * adopt_choices can bring over the choices of an earlier engine, and start_health_checks starts
 * detached threads that test groups once or at intervals. Routing, JSON and health checks look
 * outbounds up in the same registry.
 */
#include "engine.hpp"

#include <algorithm>
#include <set>
#include <thread>

#include "delay_test.hpp"
#include "log.hpp"
#include "regex.hpp"
#include "text.hpp"

namespace quorvine::kernel_standin {

namespace {

constexpr std::size_t kMaxProviderBody = 32 * 1024 * 1024;
constexpr auto kDownloadTimeout = std::chrono::seconds(10);
// Go's zero time, reported as updatedAt when no update time is known.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string vehicle_word(const std::string& vehicle) {
  if (vehicle == "http") {
    return "HTTP";
  }
  if (vehicle == "file") {
    return "File";
  }
  if (vehicle == "inline") {
    return "Inline";
  }
  return "Compatible";
}

// Applies a group's filter, exclude-filter and exclude-type to provider or included proxies.
class MemberFilter {
 public:
  // A pattern that is empty or does not compile leaves its pointer null, and accepts() then skips
  // that check.
  explicit MemberFilter(const GroupConfig& group) : exclude_type_(group.exclude_type) {
    if (!group.filter.empty()) {
      if (auto regex = Regex::compile(group.filter)) {
        keep_ = *regex;
      }
    }
    if (!group.exclude_filter.empty()) {
      if (auto regex = Regex::compile(group.exclude_filter)) {
        drop_ = *regex;
      }
    }
  }
  bool accepts(const ProxyConfig& proxy, const std::string& type_word) const {
    if ((keep_ && !keep_->search(proxy.name)) || (drop_ && drop_->search(proxy.name))) {
      return false;
    }
    // exclude-type is a list such as "ss | vmess": the words are trimmed and compared, ignoring
    // case, with both the configured type and the outbound's type_name().
    for (std::string_view word : split(exclude_type_, '|')) {
      word = trim(word);
      if (!word.empty() && (iequals(word, proxy.type) || iequals(word, type_word))) {
        return false;
      }
    }
    return true;
  }

 private:
  std::shared_ptr<const Regex> keep_;
  std::shared_ptr<const Regex> drop_;
  std::string exclude_type_;
};

}  // namespace

// config_ comes first because resolver_ reads its hosts, and registry_ is built from resolver_.
// The parameter is moved from, so the later initialisers must use config_.
Engine::Engine(Config config, const EngineOptions& options)
    : config_(std::move(config)),
      resolver_(config_.hosts, options.allow_remote),
      registry_(std::make_unique<OutboundRegistry>(resolver_)),
      stop_(std::make_shared<StopFlag>()) {}

Engine::~Engine() {
  stop_->stop();
}

std::shared_ptr<Engine> Engine::build(Config config, const EngineOptions& options) {
  std::shared_ptr<Engine> engine(new Engine(std::move(config), options));
  engine->load_providers();
  engine->build_outbounds();
  return engine;
}

// Dials directly, not through a registered outbound, so load_providers can use it before
// build_outbounds has run. The 10 seconds cover the dial and the exchange together, and the HTTP
// status is left to the caller.
base::Result<HttpResponse, std::string> Engine::download(const std::string& url) const {
  auto parsed = HttpUrl::parse(url);
  if (!parsed) {
    return base::fail(parsed.error());
  }
  const Deadline deadline = SteadyClock::now() + kDownloadTimeout;
  auto stream = registry_->dial_direct(Endpoint{parsed->host, parsed->port}, deadline);
  if (!stream) {
    return base::fail(stream.error().message);
  }
  HttpRequest request;
  request.headers = {{"User-Agent", config_.general.global_ua}};
  request.read_body = true;
  request.body_limit = kMaxProviderBody;
  auto response = http_exchange(std::move(*stream), *parsed, request, deadline);
  if (!response) {
    return base::fail(response.error().message);
  }
  return std::move(*response);
}

void Engine::load_providers() {
  const Downloader downloader = [this](const std::string& url) { return download(url); };
  for (const ProxyProviderConfig& settings : config_.proxy_providers) {
    LoadedProxyProvider loaded = load_proxy_provider(settings, downloader, false);
    // A failed load is logged and the provider is still kept, so the API can list it and one bad
    // source does not end the build.
    if (!loaded.error.empty()) {
      logger().error("initial proxy provider " + settings.name + " error: " + loaded.error);
    }
    proxy_providers_.push_back(std::move(loaded));
  }
  for (const RuleProviderConfig& settings : config_.rule_providers) {
    LoadedRuleProvider loaded = load_rule_provider(settings, downloader);
    if (!loaded.error.empty()) {
      logger().error("initial rule provider " + settings.name + " error: " + loaded.error);
    }
    rule_providers_.emplace(settings.name, std::move(loaded));
  }
}

// Member order is the explicit list, then the providers in use, then the two include-all sources.
// A name keeps its first place: proxies A, B and a provider with B, C give A, B, C.
std::vector<std::string> Engine::expand_members(const GroupConfig& group) const {
  std::vector<std::string> members;
  std::set<std::string, std::less<>> seen;
  auto add = [&](const std::string& name) {
    if (seen.insert(name).second) {
      members.push_back(name);
    }
  };
  const MemberFilter filter(group);
  auto add_filtered = [&](const ProxyConfig& proxy) {
    // The lookup supplies the type name for the filter, so nodes must be registered before a group
    // is expanded.
    const Outbound* outbound = registry_->find(proxy.name);
    if (outbound != nullptr && filter.accepts(proxy, outbound->type_name())) {
      add(proxy.name);
    }
  };
  // Names listed by hand bypass the filter and are not looked up.
  for (const std::string& name : group.proxies) {
    add(name);
  }
  for (const std::string& provider : group.use) {
    for (const LoadedProxyProvider& loaded : proxy_providers_) {
      if (loaded.settings.name == provider) {
        std::for_each(loaded.proxies.begin(), loaded.proxies.end(), add_filtered);
      }
    }
  }
  if (group.include_all_proxies) {
    std::for_each(config_.proxies.begin(), config_.proxies.end(), add_filtered);
  }
  if (group.include_all_providers) {
    for (const LoadedProxyProvider& loaded : proxy_providers_) {
      std::for_each(loaded.proxies.begin(), loaded.proxies.end(), add_filtered);
    }
  }
  return members;
}

void Engine::build_outbounds() {
  for (std::string_view name : {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"}) {
    registry_->add(make_builtin(name));
  }
  for (const ProxyConfig& proxy : config_.proxies) {
    registry_->add(std::make_unique<ProxyNode>(proxy));
  }
  for (const LoadedProxyProvider& loaded : proxy_providers_) {
    for (const ProxyConfig& proxy : loaded.proxies) {
      registry_->add(std::make_unique<ProxyNode>(proxy));
    }
  }
  bool has_global = false;
  for (const GroupConfig& group : config_.groups) {
    has_global = has_global || group.name == "GLOBAL";
    registry_->add(std::make_unique<Group>(group, expand_members(group), *registry_));
  }
  if (!has_global) {
    GroupConfig global;
    global.name = "GLOBAL";
    global.type = "select";
    // Without a configured GLOBAL, this one offers DIRECT, REJECT, the configured proxies and the
    // groups, in that order; nodes from providers are not added.
    global.proxies = {"DIRECT", "REJECT"};
    for (const ProxyConfig& proxy : config_.proxies) {
      global.proxies.push_back(proxy.name);
    }
    for (const GroupConfig& group : config_.groups) {
      global.proxies.push_back(group.name);
    }
    registry_->add(std::make_unique<Group>(global, global.proxies, *registry_));
  }
}

// Direct and Global skip the rules, and their empty type and payload show that no rule matched.
// Otherwise the first matching rule with a registered target wins, and DIRECT is the fallback.
Engine::Decision Engine::decide(Metadata& metadata, Mode mode) const {
  if (mode == Mode::Direct) {
    return Decision{registry_->find("DIRECT"), "", ""};
  }
  if (mode == Mode::Global) {
    return Decision{registry_->find("GLOBAL"), "", ""};
  }
  MatchContext context(
      metadata, [this](const std::string& host) { return resolver_.resolve_first(host); }, this);
  for (const Rule& rule : config_.rules) {
    if (!rule.condition->match(context)) {
      continue;
    }
    if (rule.target == "PASS") {
      continue;  // PASS skips to the next rule
    }
    // A rule whose target is not registered is passed over like PASS, and the search goes on with
    // the next rule.
    const Outbound* outbound = registry_->find(rule.target);
    if (outbound != nullptr) {
      return Decision{outbound, rule.condition->type_name(), rule.condition->payload()};
    }
  }
  return Decision{registry_->find("DIRECT"), "", ""};
}

const RuleSet* Engine::find_rule_set(const std::string& name) const {
  const auto it = rule_providers_.find(name);
  return it == rule_providers_.end() ? nullptr : it->second.rules.get();
}

nlohmann::json Engine::proxies_json() const {
  nlohmann::json proxies = nlohmann::json::object();
  for (const Outbound* outbound : registry_->ordered()) {
    proxies[outbound->name()] = outbound->to_json(*registry_);
  }
  return {{"proxies", std::move(proxies)}};
}

nlohmann::json Engine::rules_json() const {
  nlohmann::json rules = nlohmann::json::array();
  for (std::size_t i = 0; i < config_.rules.size(); ++i) {
    const Rule& rule = config_.rules[i];
    rules.push_back({{"index", i},
                     {"type", rule.condition->type_name()},
                     {"payload", rule.condition->payload()},
                     {"proxy", rule.target},
                     {"size", -1}});
  }
  return {{"rules", std::move(rules)}};
}

nlohmann::json Engine::provider_entry(const std::string& name, const std::string& vehicle,
                                      const std::vector<std::string>& members,
                                      const std::string& url, const std::string& expected,
                                      const std::optional<base::Timestamp>& updated,
                                      const std::optional<SubscriptionInfo>& subscription) const {
  nlohmann::json proxies = nlohmann::json::array();
  for (const std::string& member : members) {
    if (const Outbound* outbound = registry_->find(member)) {
      proxies.push_back(outbound->to_json(*registry_));
    }
  }
  // Stays JSON null without subscription data, so the subscriptionInfo key is present either way.
  nlohmann::json info = nullptr;
  if (subscription) {
    info = {{"Upload", subscription->upload},
            {"Download", subscription->download},
            {"Total", subscription->total},
            {"Expire", subscription->expire}};
  }
  return {{"name", name},
          {"type", "Proxy"},
          {"vehicleType", vehicle},
          {"proxies", std::move(proxies)},
          {"testUrl", url},
          {"expectedStatus", expected},
          {"updatedAt", updated ? base::format_rfc3339(*updated) : std::string(kZeroTime)},
          {"subscriptionInfo", std::move(info)}};
}

// Three sources write into one object, and a later one replaces an entry of the same name: loaded
// providers, then groups without use, then "default".
nlohmann::json Engine::proxy_providers_json() const {
  nlohmann::json providers = nlohmann::json::object();
  for (const LoadedProxyProvider& loaded : proxy_providers_) {
    std::vector<std::string> names;
    for (const ProxyConfig& proxy : loaded.proxies) {
      names.push_back(proxy.name);
    }
    const HealthCheckConfig& health = loaded.settings.health_check;
    providers[loaded.settings.name] =
        provider_entry(loaded.settings.name, vehicle_word(loaded.settings.vehicle), names,
                       health.enable ? health.url : "", health.expected_status, loaded.updated_at,
                       loaded.subscription);
  }
  for (const GroupConfig& group : config_.groups) {
    if (!group.use.empty()) {
      continue;
    }
    // The members come from the built group because it has the expanded list, while the configured
    // one may hold only include flags and filters.
    const Group* built = registry_->find_group(group.name);
    providers[group.name] = provider_entry(group.name, "Compatible", built->members(), group.url,
                                           group.expected_status, std::nullopt, std::nullopt);
  }
  std::vector<std::string> all;
  for (const ProxyConfig& proxy : config_.proxies) {
    all.push_back(proxy.name);
  }
  providers["default"] =
      provider_entry("default", "Compatible", all, "", "*", std::nullopt, std::nullopt);
  return {{"providers", std::move(providers)}};
}

// Renders the whole provider list and picks one entry, so the answer matches proxy_providers_json,
// groups and "default" included.
std::optional<nlohmann::json> Engine::proxy_provider_json(const std::string& name) const {
  nlohmann::json all = proxy_providers_json();
  if (!all["providers"].contains(name)) {
    return std::nullopt;
  }
  return all["providers"][name];
}

// Finds loaded providers only, not groups or "default". The pointer leads into the
// proxy_providers_ vector, so it holds only while the engine lives and the vector does not grow.
const LoadedProxyProvider* Engine::proxy_provider(const std::string& name) const {
  for (const LoadedProxyProvider& loaded : proxy_providers_) {
    if (loaded.settings.name == name) {
      return &loaded;
    }
  }
  return nullptr;
}

// Fills a gap only: subscription data that is already there is not overwritten.
void Engine::keep_subscription(const std::string& provider, const SubscriptionInfo& info) {
  for (LoadedProxyProvider& loaded : proxy_providers_) {
    if (loaded.settings.name == provider && !loaded.subscription) {
      loaded.subscription = info;
    }
  }
}

nlohmann::json Engine::rule_providers_json() const {
  nlohmann::json providers = nlohmann::json::object();
  for (const auto& [name, loaded] : rule_providers_) {
    // A new behavior or format needs an entry in these maps, as at() throws std::out_of_range for
    // a missing key.
    static const std::map<std::string, std::string> kBehavior = {
        {"domain", "Domain"}, {"ipcidr", "IPCIDR"}, {"classical", "Classical"}};
    static const std::map<std::string, std::string> kFormat = {
        {"yaml", "YamlRule"}, {"text", "TextRule"}, {"mrs", "MrsRule"}};
    providers[name] = {{"behavior", kBehavior.at(loaded.settings.behavior)},
                       {"format", kFormat.at(loaded.settings.format)},
                       {"name", name},
                       {"ruleCount", loaded.rules->size()},
                       {"type", "Rule"},
                       {"vehicleType", vehicle_word(loaded.settings.vehicle)},
                       {"updatedAt", loaded.updated_at ? base::format_rfc3339(*loaded.updated_at)
                                                       : std::string(kZeroTime)}};
  }
  return {{"providers", std::move(providers)}};
}

// Must run after build(), when the registry holds the groups. A choice is carried over only
// between groups with the same name and kind.
void Engine::adopt_choices(const Engine& previous) {
  for (const Outbound* outbound : registry_->ordered()) {
    Group* group = registry_->find_group(outbound->name());
    const Group* old = previous.registry_->find_group(outbound->name());
    if (group == nullptr || old == nullptr || group->kind() != old->kind()) {
      continue;
    }
    // A selector's current pick is its state, so now() is copied. For the other kinds only a
    // non-empty fixed() is carried, and an automatic pick is left behind.
    if (group->kind() == OutboundKind::Selector) {
      group->select(old->now());
    } else if (!old->fixed().empty()) {
      group->select(old->fixed());
    }
  }
}

// Needs an engine already owned by a shared_ptr, as build() returns it, or shared_from_this()
// throws.
void Engine::start_health_checks() {
  for (const Outbound* outbound : registry_->ordered()) {
    const auto kind = outbound->kind();
    if (kind != OutboundKind::UrlTest && kind != OutboundKind::Fallback &&
        kind != OutboundKind::LoadBalance) {
      continue;
    }
    // Detached: a reload must not wait for a round in flight; the thread keeps the engine alive.
    std::thread([self = shared_from_this(), name = outbound->name()] {
      const Group* group = self->registry_->find_group(name);
      const GroupConfig& settings = group->settings();
      DelayTestRequest request;
      request.url = settings.url;
      request.timeout = std::chrono::milliseconds(settings.timeout);
      request.expected = parse_expected_status(settings.expected_status).value_or(ExpectedStatus());
      request.user_agent = self->config_.general.global_ua;
      // The first round runs at once. The pause is counted from the end of a round: with an
      // interval of 300 and a round of 5 seconds, rounds start 305 seconds apart. An interval of 0
      // gives a single round, and stop() ends the pause early.
      do {
        test_group_members(*self->registry_, *group, request, *self->stop_);
      } while (settings.interval > 0 &&
               !self->stop_->wait_for(std::chrono::seconds(settings.interval)));
    }).detach();
  }
}

// Health-check threads hold a shared_ptr to the engine, so the destructor cannot run while they
// loop. This call is what ends them, so it must come before the last outside reference is dropped.
void Engine::stop() {
  stop_->stop();
}

}  // namespace quorvine::kernel_standin
