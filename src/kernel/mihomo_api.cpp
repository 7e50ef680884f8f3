/*
 * Builds HTTP clients for the kernel's controller on the loopback address and turns its answers
 * into values, verdicts or errors. The factories go through build_client, which fixes limits,
 * redirects and secret; after that path_url makes an address, request adds the bearer header, and
 * the result is sent. Calls that need only success or an error text go through exchange, while
 * those that must tell time-outs or particular statuses apart call http_.send themselves. Reloads
 * and mode changes bypass HTTP when the client holds a session route. RuleExpectation needs no
 * connection: from_yaml records what should be live, check compares it with two answers, and
 * verify_rule_config fetches both in parallel and joins the steps.
 */
#include "kernel/mihomo_api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>

#include "base/sync.hpp"
#include "base/url.hpp"
#include "base/yaml.hpp"
#include "base/yaml_edit.hpp"
#include "kernel/device_config.hpp"
#include "store/known_secrets.hpp"

namespace quorvine::mihomo_api {

namespace http = base::http;
namespace json = base::json;
namespace yaml = base::yaml;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kLoopbackHost = "127.0.0.1";
constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr std::string_view kJsonContentType = "application/json";
constexpr int kFirstSuccessStatus = 200;
constexpr int kLastSuccessStatus = 299;
// Delay tests take 200 alone as a result; the other calls accept the whole 2xx range.
constexpr int kOkStatus = 200;
constexpr int kDelayTestFailedStatus = 503;
constexpr int kDelayTestTimedOutStatus = 504;
// Statuses by which the kernel refuses a node choice; 402 is deliberately not one of them.
constexpr int kRefusingStatuses[] = {400, 401, 403, 404, 405};

constexpr std::string_view kDefaultMode = "rule";
constexpr std::string_view kDomainRule = "DOMAIN";
constexpr std::string_view kDomainWildcardRule = "DOMAIN-WILDCARD";
// A rule with a fourth field, such as "DOMAIN,a.com,DIRECT,x", has four parts and so does not
// count as a leading domain rule.
constexpr std::size_t kRuleParts = 3;

bool is_success(int status) {
  return status >= kFirstSuccessStatus && status <= kLastSuccessStatus;
}

std::string status_text(int status) {
  return fmt::format("{}{}", kStatusTextPrefix, status);
}

AppError transport_error(const http::Error& error) {
  return AppError::runtime(error.message());
}

// Rounds up so that a limit with a fraction is not shortened: 2.5 ms becomes 3 ms.
milliseconds ceil_ms(std::chrono::nanoseconds duration) {
  return std::chrono::ceil<milliseconds>(duration);
}

Result<json::Value> parse_json(std::string_view body) {
  json::Reader reader(body);
  json::Value value;
  if (!reader.read_value(value) || !reader.finish()) {
    return fail(AppError::runtime(reader.error()));
  }
  return value;
}

// A JSON body; an exception of the encoder (text that is not UTF-8) is its failure text.
base::Result<std::string, std::string> json_body(const json::Value& value) {
  try {
    return value.dump();
  } catch (const std::exception& failure) {
    return base::fail(std::string(failure.what()));
  }
}

// The delay that counts: an unsigned integer `delay` with 1 <= delay <= the test limit.
std::optional<std::uint64_t> counting_delay(std::string_view body, std::uint64_t timeout_ms) {
  // With a limit of 5000, a delay of 5000 counts while 0 and 5001 do not. A value held as signed,
  // floating or text is rejected as well, and so is a body that is not a JSON object.
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  const auto found = parsed->find("delay");
  if (found == parsed->end() || !found->is_number_unsigned()) {
    return std::nullopt;
  }
  const auto delay = found->get<std::uint64_t>();
  if (delay < 1 || delay > timeout_ms) {
    return std::nullopt;
  }
  return delay;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  // Blank text must leave here: substr with a start of npos would throw.
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// The parts are views into the argument, so it must outlive them. Empty parts are kept: "a,,b"
// gives three, and empty text gives one empty part, so the result is never empty.
std::vector<std::string_view> split_trimmed(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    // Without a further separator `at` is npos and substr takes the whole rest, so the last part
    // is stored before the loop returns.
    parts.push_back(trim(text.substr(0, at)));
    if (at == std::string_view::npos) {
      return parts;
    }
    text.remove_prefix(at + 1);
  }
}

// Changes A to Z only, independent of the locale, so the bytes of multi-byte UTF-8 characters stay
// as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

// A leading DOMAIN or DOMAIN-WILDCARD rule ("TYPE,payload,proxy", upper case as written).
std::optional<ExpectedRule> leading_domain_rule(const yaml::Node& entry) {
  const auto text = yaml::as_string(entry);
  if (!text) {
    return std::nullopt;
  }
  const auto parts = split_trimmed(*text, ',');
  // The type is compared in its written case, so "domain,a.com,DIRECT" is not recognised and ends
  // the leading run.
  if (parts.size() != kRuleParts || (parts[0] != kDomainRule && parts[0] != kDomainWildcardRule)) {
    return std::nullopt;
  }
  // The hyphen is dropped because the live side is only lower-cased before comparison:
  // "DOMAIN-WILDCARD" becomes "domainwildcard", which a live "DomainWildcard" also becomes.
  std::string type;
  for (const char c : parts[0]) {
    if (c != '-') {
      type.push_back(c);
    }
  }
  return ExpectedRule{ascii_lower(type), std::string(parts[1]), std::string(parts[2])};
}

// A missing key or a value that is not text counts as unequal, not as an error. The comparison is
// exact, including case.
bool text_equals(const json::Value& object, std::string_view key, std::string_view expected) {
  const auto found = object.find(std::string(key));
  return found != object.end() && found->is_string() &&
         found->get_ref<const std::string&>() == expected;
}

// Only the type ignores case; payload and proxy must match byte for byte.
bool live_rule_matches(const json::Value& live, const ExpectedRule& expected) {
  if (!live.is_object()) {
    return false;
  }
  const auto type = live.find("type");
  if (type == live.end() || !type->is_string() ||
      ascii_lower(type->get_ref<const std::string&>()) != expected.type) {
    return false;
  }
  return text_equals(live, "payload", expected.payload) &&
         text_equals(live, "proxy", expected.proxy);
}

}  // namespace

std::string refused_choice_text(int status) {
  return fmt::format("核心拒绝节点操作（HTTP {}）", status);
}

std::string with_query(std::string url, const QueryPairs& pairs) {
  if (pairs.empty()) {
    return url;
  }
  // The address must not carry a query yet, since "?" is added without looking; what path_url
  // returns has none.
  return url + "?" + base::url::form_urlencode_pairs(pairs);
}

QueryPairs delay_query(std::string_view test_url, std::uint64_t timeout_ms,
                       std::optional<std::string_view> expected) {
  QueryPairs pairs{{"url", std::string(test_url)}, {"timeout", std::to_string(timeout_ms)}};
  // Only an absent value leaves the pair out; a present but empty one is still sent.
  if (expected) {
    pairs.emplace_back("expected", std::string(*expected));
  }
  return pairs;
}

// ---- RuleExpectation ----

Result<RuleExpectation> RuleExpectation::from_yaml(std::string_view yaml_text) {
  auto parsed = yaml::parse(yaml_text);
  if (!parsed) {
    return fail(AppError::config(std::string(kRuleConfigInvalidText)));
  }
  const yaml::Node& root = *parsed;
  RuleExpectation expectation;
  const auto mode = yaml::as_string(yaml::find(root, "mode"));
  // A configuration without a readable mode is expected to run in "rule" mode.
  expectation.mode_ = std::string(mode.value_or(kDefaultMode));
  const yaml::Node rules = yaml::find(root, "rules");
  // When the rules are absent or not a sequence the count stays 0, and check then accepts only an
  // empty live list.
  if (rules.IsDefined() && yaml::is_sequence(rules)) {
    expectation.rule_count_ = rules.size();
    for (const yaml::Node& entry : rules) {
      auto rule = leading_domain_rule(entry);
      if (!rule) {
        // Stopping here, rather than skipping the entry, keeps index i of leading_rules_ equal to
        // the rule's position in the kernel's list. For DOMAIN, DOMAIN-SUFFIX, DOMAIN the run
        // holds one rule while the count is three.
        break;
      }
      expectation.leading_rules_.push_back(std::move(*rule));
    }
  }
  return expectation;
}

// Each deviation, including an answer of the wrong shape, gives the same conflict error, so
// callers cannot learn from it which part differed.
Status RuleExpectation::check(const json::Value& configs, const json::Value& rules) const {
  const auto mismatch = [] { return fail(AppError::conflict(std::string(kRuleMismatchText))); };
  if (!configs.is_object() || !text_equals(configs, "mode", mode_)) {
    return mismatch();
  }
  if (!rules.is_object()) {
    return mismatch();
  }
  const auto live = rules.find("rules");
  // The count covers the whole list, while content is compared only for the leading run. A changed
  // rule behind that run goes unnoticed as long as the number stays the same.
  if (live == rules.end() || !live->is_array() || live->size() != rule_count_) {
    return mismatch();
  }
  // from_yaml stores no more leading rules than it counted, so after the size test this is the
  // length of the leading run; the minimum keeps the index inside both lists.
  const std::size_t compared = std::min(live->size(), leading_rules_.size());
  for (std::size_t i = 0; i < compared; ++i) {
    if (!live_rule_matches((*live)[i], leading_rules_[i])) {
      return mismatch();
    }
  }
  return base::Unit{};
}

// ---- construction ----

MihomoApiClient::MihomoApiClient(http::Client http, std::string base_url, std::string secret)
    : http_(std::move(http)), base_url_(std::move(base_url)), secret_(std::move(secret)) {}

Result<MihomoApiClient> MihomoApiClient::build_client(std::uint16_t port, std::string secret,
                                                      milliseconds limit, bool node_selection,
                                                      std::optional<SessionKernel> kernel) {
  // The secret in use is masked in every kernel text and error from now on.
  known_secrets::set_controller_secret(secret);
  // Stays null without a session; reload_config and write_mode then talk HTTP.
  std::shared_ptr<ConfigurationRoute> route;
  // A session in force for this port wins over the arguments: its secret, route and kernel replace
  // what the caller passed.
  if (std::optional<ControllerSession> session = controller_session(port)) {
    secret = std::move(session->secret);
    route = std::move(session->route);
    kernel = std::move(session->kernel);
  }
  std::string base_url = fmt::format("http://{}:{}/", kLoopbackHost, port);
  // Parsed only to reject an unusable address early; the text itself is what the client stores,
  // and path_url parses it again for each address.
  auto parsed = base::url::parse(base_url);
  if (!parsed) {
    return fail(AppError::runtime(std::string(base::url::failure_message(parsed.error()))));
  }
  http::ClientOptions options;
  // Connecting shares the limit of the whole request, so neither phase can outlast it.
  // request_limit later reads total_timeout back from these options.
  options.total_timeout = limit;
  options.connect_timeout = limit;
  options.proxy.clear();  // never a proxy; the client ignores the environment's as well
  if (kernel) {
    // The session's secret goes to its own kernel only: a connection another listener serves
    // (the port taken once the kernel is gone) carries nothing.
    options.admit_connection = [kernel = std::move(*kernel),
                                port](const http::ConnectionEnds& ends) {
      // The peer port must be the controller's before the kernel is asked about this connection,
      // which its local port tells apart from others to the same listener.
      return ends.peer_port == port && kernel_serves(kernel, port, ends.local_port);
    };
  }
  if (node_selection) {
    // A redirect answer is returned as it stands, and no request is ever resent: each goes on
    // a connection of its own, so a write reaches the kernel at most once.
    options.redirects.max_redirects = 0;
    options.fresh_connection_per_request = true;
  }
  // An exception while the HTTP client is set up becomes an ordinary error result, so callers of
  // the factories have one way of failing to handle.
  try {
    MihomoApiClient client(http::Client(std::move(options)), std::move(base_url),
                           std::move(secret));
    // Set after construction because the constructor takes no route. Copies of the client share
    // the route through the pointer.
    client.route_ = std::move(route);
    return client;
  } catch (const std::exception& failure) {
    return fail(AppError::runtime(failure.what()));
  }
}

Result<MihomoApiClient> MihomoApiClient::create(const models::AppSettings& settings) {
  return build_client(settings.controller_port, settings.controller_secret);
}

Result<MihomoApiClient> MihomoApiClient::with_timeout(const models::AppSettings& settings,
                                                      milliseconds limit) {
  return build_client(settings.controller_port, settings.controller_secret, limit);
}

Result<MihomoApiClient> MihomoApiClient::for_node_selection(const models::AppSettings& settings) {
  // The limit is the default one, spelled out because it stands before the selection flag in the
  // parameter list.
  return build_client(settings.controller_port, settings.controller_secret, kRequestLimit, true);
}

Result<MihomoApiClient> MihomoApiClient::for_reload(
    const models::AppSettings& settings, const std::optional<yaml::Node>& device_config) {
  auto client = build_client(settings.controller_port, settings.controller_secret);
  // Copying a YAML node only makes another handle to the same data, hence clone. A client that
  // could not be built is handed back with its error untouched.
  if (client && device_config) {
    // A deep copy: the supervisor's mapping may change after this client was built.
    client->device_config_ = (*device_config).clone();
  }
  return client;
}

milliseconds MihomoApiClient::request_limit() const {
  return http_.options().total_timeout;
}

Result<std::string> MihomoApiClient::path_url(std::span<const std::string_view> segments) const {
  auto base = base::url::parse(base_url_);
  // An address with an opaque path has no segments to append to.
  if (!base || base->has_opaque_path) {
    return fail(AppError::runtime(std::string(kInvalidUrlText)));
  }
  std::string url = base->scheme + "://" + base->host_with_port();
  if (segments.empty()) {
    url += "/";
  }
  for (const std::string_view segment : segments) {
    url += "/";
    // Encoding each segment separately keeps a "/" inside a group or node name from splitting it
    // into two segments.
    url += base::url::encode_path_segment(segment);
  }
  return url;
}

Result<std::string> MihomoApiClient::path_url(
    std::initializer_list<std::string_view> segments) const {
  // The span only borrows the list's array, which lives until the caller's full expression ends
  // and so outlasts this call.
  return path_url(std::span<const std::string_view>(segments.begin(), segments.size()));
}

// ---- requests ----

http::Request MihomoApiClient::request(http::Method method, std::string url) const {
  // No timeout is set here: the client's own limit holds unless the calling operation sets one.
  // The head filter is likewise a default, which send_delay_test replaces.
  http::Request request;
  request.method = method;
  request.url = std::move(url);
  // Sent also when the secret is empty: "Bearer " with nothing after it.
  request.headers.push_back({"Authorization", std::string(kBearerPrefix) + secret_});
  // A failed answer's body is never needed.
  request.on_head = [](const http::ResponseHead& head) { return is_success(head.status); };
  return request;
}

Result<http::Response> MihomoApiClient::exchange(http::Request request) const {
  auto response = http_.send(request);
  if (!response) {
    return fail(transport_error(response.error()));
  }
  // The head filter only stops the body from being read; the answer still arrives here, so its
  // status has to be tested again. A 404 becomes "Mihomo API HTTP 404".
  if (!is_success(response->status)) {
    return fail(AppError::runtime(status_text(response->status)));
  }
  return std::move(response).value();
}

Result<json::Value> MihomoApiClient::read_json(http::Request request) const {
  auto response = exchange(std::move(request));
  if (!response) {
    return fail(std::move(response).error());
  }
  // The body must be JSON even on success, so an empty 2xx answer is an error here. Writes
  // therefore use exchange and leave the body alone.
  return parse_json(response->body);
}

Result<json::Value> MihomoApiClient::get_url(const std::string& url) const {
  return read_json(request(http::Method::Get, url));
}

Result<json::Value> MihomoApiClient::get(std::string_view segment) const {
  auto url = path_url({segment});
  if (!url) {
    return fail(std::move(url).error());
  }
  return get_url(*url);
}

Result<std::string> MihomoApiClient::get_text(std::string_view segment) const {
  auto url = path_url({segment});
  if (!url) {
    return fail(std::move(url).error());
  }
  auto response = exchange(request(http::Method::Get, std::move(url).value()));
  if (!response) {
    return fail(std::move(response).error());
  }
  return std::move(response->body);
}

Result<json::Value> MihomoApiClient::rules() const {
  return get("rules");
}

Result<json::Value> MihomoApiClient::read_within(std::string url, milliseconds limit,
                                                 std::string_view timeout_text) const {
  // The caller's limit bounds the request only where it is shorter than the client's own; when
  // the client's limit runs out first, its own description stands.
  const bool caller_bound = limit <= request_limit();
  http::Request read = request(http::Method::Get, std::move(url));
  // With a client limit of 10000 ms, a caller's 3000 is used and its expiry gives timeout_text; a
  // caller's 20000 is cut to 10000 and expiry gives the transport's own text.
  read.timeout = std::min(limit, request_limit());
  // Sent directly because exchange reduces a failure to its text, and the kind is needed below to
  // recognise a time-out.
  auto response = http_.send(read);
  if (!response) {
    if (caller_bound && response.error().kind == http::ErrorKind::Timeout) {
      return fail(AppError::runtime(std::string(timeout_text)));
    }
    return fail(transport_error(response.error()));
  }
  if (!is_success(response->status)) {
    return fail(AppError::runtime(status_text(response->status)));
  }
  return parse_json(response->body);
}

Result<json::Value> MihomoApiClient::runtime_config(milliseconds limit) const {
  auto url = path_url({"configs"});
  if (!url) {
    return fail(std::move(url).error());
  }
  return read_within(std::move(url).value(), limit, kConfigTimeoutText);
}

Result<json::Value> MihomoApiClient::proxy_group(std::string_view group, milliseconds limit) const {
  auto url = path_url({"proxies", group});
  if (!url) {
    return fail(std::move(url).error());
  }
  return read_within(std::move(url).value(), limit, kGroupTimeoutText);
}

Result<json::Value> MihomoApiClient::wait_ready(milliseconds limit) const {
  using Clock = std::chrono::steady_clock;
  // Taken before any work, so building the address counts against the limit; the steady clock
  // ignores changes of the system time.
  const auto deadline = Clock::now() + limit;
  auto url = path_url({"version"});
  if (!url) {
    return fail(std::move(url).error());
  }
  // Remembers the latest failed attempt, which says more in the final error than a bare time-out
  // text.
  std::optional<std::string> last_failure;
  while (true) {
    // Whole milliseconds only: a bound below one cannot carry a request.
    const milliseconds left = std::chrono::floor<milliseconds>(deadline - Clock::now());
    // With 0.4 ms left this is already zero. A zero or negative limit ends here too, without a
    // single request.
    if (left <= milliseconds::zero()) {
      break;
    }
    http::Request probe = request(http::Method::Get, *url);
    // One attempt may use all the time left, so a connection that hangs is not cut short and
    // retried.
    probe.timeout = left;
    auto response = http_.send(probe);
    if (!response && response.error().kind == http::ErrorKind::Timeout) {
      // The failure of an earlier attempt is kept: after a 503 followed by a hanging attempt, the
      // caller reads the 503.
      break;  // the time left ran out inside the attempt
    }
    // A 2xx answer that does not parse is treated like a refused connection or an error status: it
    // is noted and the poll goes on, as the kernel may still be starting.
    if (response && is_success(response->status)) {
      auto version = parse_json(response->body);
      if (version) {
        return version;
      }
      last_failure = version.error().text();
    } else {
      last_failure =
          response ? status_text(response->status) : transport_error(response.error()).text();
    }
    // Never sleeps past the deadline: with 60 ms left the pause is 60 instead of 150. The inner
    // maximum turns an already passed deadline into zero.
    const auto pause = std::min<Clock::duration>(
        kReadyPollInterval, std::max<Clock::duration>(deadline - Clock::now(), {}));
    const base::WaitScope waiting;
    std::this_thread::sleep_for(pause);
  }
  // The transfer's own timer may end a fraction of a millisecond early: the wait still lasts
  // until its deadline.
  std::this_thread::sleep_until(deadline);
  // The general start-up text appears only when no attempt ended with a failure other than a
  // time-out.
  return fail(AppError::runtime(last_failure.value_or(std::string(kStartupTimeoutText))));
}

// ---- writes ----

Status MihomoApiClient::select_proxy(std::string_view group, std::string_view node) const {
  auto url = path_url({"proxies", group});
  if (!url) {
    return fail(std::move(url).error());
  }
  // Encoded before the request is made, so a name that is not valid UTF-8 fails with nothing sent.
  auto body = json_body(json::Value{{"name", node}});
  if (!body) {
    return fail(AppError::runtime(std::move(body).error()));
  }
  http::Request put = request(http::Method::Put, std::move(url).value());
  put.headers.push_back({"Content-Type", std::string(kJsonContentType)});
  put.body = std::move(body).value();
  auto response = exchange(std::move(put));
  // A transport failure is an error here even though the kernel may have applied the choice;
  // write_proxy_choice keeps that case apart.
  if (!response) {
    return fail(std::move(response).error());
  }
  return base::Unit{};
}

Result<ProxyWriteState> MihomoApiClient::write_proxy_choice(
    std::string_view group, std::optional<std::string_view> node) const {
  auto url = path_url({"proxies", group});
  if (!url) {
    return fail(std::move(url).error());
  }
  http::Request write =
      request(node ? http::Method::Put : http::Method::Delete, std::move(url).value());
  // Without a node the request is a DELETE and carries neither body nor content type.
  if (node) {
    auto body = json_body(json::Value{{"name", *node}});
    if (!body) {
      return fail(AppError::runtime(std::string(kChoiceNotSentText)));
    }
    write.headers.push_back({"Content-Type", std::string(kJsonContentType)});
    write.body = std::move(body).value();
  }
  auto response = http_.send(write);
  if (!response) {
    // A request that could not be built never left, so this is a definite failure and not an
    // unknown effect.
    if (response.error().kind == http::ErrorKind::Build) {
      return fail(AppError::runtime(std::string(kChoiceNotSentText)));
    }
    // The write may have reached the kernel before the failure.
    return ProxyWriteState::Unknown;
  }
  const int status = response->status;
  if (is_success(status)) {
    return ProxyWriteState::Accepted;
  }
  // A 204 has returned Accepted above, a 404 is a definite refusal and so an error, and a 402 or
  // 500 falls through to Unknown because it does not settle whether the choice took effect.
  if (std::ranges::find(kRefusingStatuses, status) != std::end(kRefusingStatuses)) {
    return fail(AppError::runtime(refused_choice_text(status)));
  }
  return ProxyWriteState::Unknown;
}

Status MihomoApiClient::reload_config(std::string_view yaml_text) const {
  std::string payload(yaml_text);
  // Merged before the way of delivery is chosen, so the session route and the HTTP request carry
  // the same text. If merging fails, nothing is sent.
  if (device_config_) {
    auto with_device = runtime::with_device_config(yaml_text, *device_config_);
    if (!with_device) {
      return fail(std::move(with_device).error());
    }
    payload = std::move(with_device).value();
  }
  // The route's result is final; there is no fallback to HTTP when it fails.
  if (route_) {
    return route_->reload(payload);
  }
  auto url = path_url({"configs"});
  if (!url) {
    return fail(std::move(url).error());
  }
  auto body = json_body(json::Value{{"path", ""}, {"payload", std::move(payload)}});
  if (!body) {
    return fail(AppError::runtime(std::move(body).error()));
  }
  http::Request put =
      request(http::Method::Put, with_query(std::move(url).value(), {{"force", "true"}}));
  put.headers.push_back({"Content-Type", std::string(kJsonContentType)});
  put.body = std::move(body).value();
  auto response = exchange(std::move(put));
  if (!response) {
    return fail(std::move(response).error());
  }
  return base::Unit{};
}

// Drops the time-out flag; callers that must know whether the mode may still have changed use
// write_mode.
Status MihomoApiClient::set_mode(models::RoutingMode mode) const {
  auto written = write_mode(mode);
  if (!written) {
    return fail(std::move(written).error().error);
  }
  return base::Unit{};
}

base::Result<base::Unit, ModeWriteFailure> MihomoApiClient::write_mode(
    models::RoutingMode mode) const {
  // The time-out flag can be true on the HTTP way only; a failure of the route is reported with
  // false.
  if (route_) {
    if (Status set = route_->set_mode(mode); !set) {
      return base::fail(ModeWriteFailure{std::move(set).error(), false});
    }
    return base::Unit{};
  }
  auto url = path_url({"configs"});
  if (!url) {
    return base::fail(ModeWriteFailure{std::move(url).error(), false});
  }
  http::Request patch = request(http::Method::Patch, std::move(url).value());
  patch.headers.push_back({"Content-Type", std::string(kJsonContentType)});
  // The encoder runs without the json_body guard, so this relies on the spelling of a mode being
  // valid UTF-8; otherwise the exception would leave the method.
  patch.body = json::Value{{"mode", record::spelling(mode)}}.dump();
  // Sent directly because exchange would lose the error kind that sets timed_out. An answered
  // status outside 2xx is no time-out, so it carries false.
  auto response = http_.send(patch);
  if (!response) {
    const bool timed_out = response.error().kind == http::ErrorKind::Timeout;
    return base::fail(ModeWriteFailure{transport_error(response.error()), timed_out});
  }
  if (!is_success(response->status)) {
    return base::fail(ModeWriteFailure{AppError::runtime(status_text(response->status)), false});
  }
  return base::Unit{};
}

Status MihomoApiClient::close_connection(std::string_view id) const {
  auto url = path_url({"connections", id});
  if (!url) {
    return fail(std::move(url).error());
  }
  auto response = exchange(request(http::Method::Delete, std::move(url).value()));
  if (!response) {
    return fail(std::move(response).error());
  }
  return base::Unit{};
}

// ---- probes ----

Result<http::Response> MihomoApiClient::send_delay_test(std::string_view node,
                                                        std::string_view test_url,
                                                        std::uint64_t timeout_ms,
                                                        std::optional<std::string_view> expected,
                                                        milliseconds request_limit,
                                                        std::stop_token cancel) const {
  auto url = path_url({"proxies", node, "delay"});
  if (!url) {
    return fail(std::move(url).error());
  }
  http::Request probe =
      request(http::Method::Get,
              with_query(std::move(url).value(), delay_query(test_url, timeout_ms, expected)));
  // Two limits are at work: timeout_ms is passed to the kernel for its test, while this one bounds
  // our own exchange with it.
  probe.timeout = request_limit;
  probe.cancel = std::move(cancel);
  // Replaces the 2xx filter, since only a 200 carries a delay to read. Other answers arrive with
  // their status and no body worth parsing.
  probe.on_head = [](const http::ResponseHead& head) { return head.status == kOkStatus; };
  auto response = http_.send(probe);
  if (!response) {
    return fail(transport_error(response.error()));
  }
  // Statuses other than 200 are returned as responses, not errors, because both probes read a test
  // outcome from 503 and 504.
  return std::move(response).value();
}

HealthVerdict MihomoApiClient::health_probe(std::string_view node, std::string_view test_url,
                                            std::uint64_t timeout_ms,
                                            std::optional<std::string_view> expected,
                                            milliseconds request_limit,
                                            std::stop_token cancel) const {
  using Kind = HealthVerdict::Kind;
  const auto response =
      send_delay_test(node, test_url, timeout_ms, expected, request_limit, std::move(cancel));
  // Running out of request_limit lands here and counts as Failed; TimedOut is reported only when
  // the kernel answers so.
  if (!response) {
    return {Kind::Failed, 0};
  }
  // The stability loop does not separate the two statuses; measured_probe does.
  if (response->status == kDelayTestFailedStatus || response->status == kDelayTestTimedOutStatus) {
    return {Kind::TimedOut, 0};
  }
  if (response->status != kOkStatus) {
    return {Kind::Failed, 0};
  }
  // A 200 alone is not healthy: with a limit of 5000, a reported delay of 5200 is Failed.
  const auto delay = counting_delay(response->body, timeout_ms);
  if (!delay) {
    return {Kind::Failed, 0};
  }
  return {Kind::Healthy, *delay};
}

MeasuredProbe MihomoApiClient::measured_probe(std::string_view node, std::string_view test_url,
                                              std::uint64_t timeout_ms, std::string_view expected,
                                              std::stop_token cancel) const {
  using node_test::NodeState;
  // For a test limit of 5000 ms the request may take 6000, which leaves the kernel time to report
  // its own time-out before ours hides it as unavailable.
  const milliseconds request_limit = milliseconds(timeout_ms) + kMeasuredProbeMargin;
  const auto response =
      send_delay_test(node, test_url, timeout_ms, expected, request_limit, std::move(cancel));
  // Our own time-out, a cancel and a broken connection all say nothing about the node, so they
  // give Unavailable and not Timeout or Failed.
  if (!response) {
    return {NodeState::Unavailable, std::nullopt};
  }
  switch (response->status) {
    case kDelayTestFailedStatus:
      return {NodeState::Failed, std::nullopt};
    case kDelayTestTimedOutStatus:
      return {NodeState::Timeout, std::nullopt};
    case kOkStatus:
      break;
    default:
      return {NodeState::Unavailable, std::nullopt};
  }
  const auto delay = counting_delay(response->body, timeout_ms);
  if (!delay) {
    return {NodeState::Unavailable, std::nullopt};
  }
  return {NodeState::Passed, delay};
}

// ---- rule check ----

Status MihomoApiClient::verify_rule_config(std::string_view yaml_text) const {
  // Parsed before any request, so an unreadable configuration is reported without contacting the
  // kernel.
  auto expectation = RuleExpectation::from_yaml(yaml_text);
  if (!expectation) {
    return fail(std::move(expectation).error());
  }
  const auto configs_url = path_url({"configs"});
  const auto rules_url = path_url({"rules"});
  if (!configs_url || !rules_url) {
    return fail(AppError::runtime(std::string(kRuleReadFailedText)));
  }

  // Outcome of one read. With value empty and both flags false, the read was cancelled because the
  // other one had ended badly.
  struct Read {
    std::optional<json::Value> value;
    bool timed_out = false;
    bool failed = false;
  };
  const milliseconds limit = ceil_ms(base::scaled(kRuleCheckLimit));
  // Shared by both reads: the first to fail or time out stops the other, so the check does not
  // wait for an answer it can no longer use.
  std::stop_source stop;
  // Runs on two threads at once without a lock: each call writes only to its own Read, and
  // stop_source may be used from several threads.
  const auto run = [&](const std::string& url, Read& read) {
    http::Request get = request(http::Method::Get, url);
    get.timeout = limit;
    get.cancel = stop.get_token();
    auto response = http_.send(get);
    if (!response) {
      switch (response.error().kind) {
        case http::ErrorKind::Timeout:
          read.timed_out = true;
          break;
        case http::ErrorKind::Cancelled:
          // Sets no flag, so the read that caused the stop alone decides which error is reported.
          return;  // the other read failed first
        default:
          read.failed = true;
          break;
      }
      stop.request_stop();
      return;
    }
    // The empty error only marks the read as failed; its text is dropped in favour of the fixed
    // one below.
    auto value = is_success(response->status) ? parse_json(response->body)
                                              : Result<json::Value>(fail(AppError::runtime("")));
    if (!value) {
      read.failed = true;
      stop.request_stop();
      return;
    }
    read.value = std::move(value).value();
  };
  // Declared outside the inner block so that both outlive the thread that writes to one of them.
  Read configs;
  Read rules;
  {
    // The jthread joins when the block closes, so both results are complete before they are
    // examined. Running side by side, the two reads take about one limit at worst, not two.
    std::jthread rules_reader([&] { run(*rules_url, rules); });
    run(*configs_url, configs);
  }
  // A failure outranks a time-out: if one read fails while the other times out, the read error is
  // reported.
  if (configs.failed || rules.failed) {
    return fail(AppError::runtime(std::string(kRuleReadFailedText)));
  }
  // With failures ruled out, a missing value means this read timed out or was stopped by the
  // other's time-out.
  if (!configs.value || !rules.value) {
    return fail(AppError::runtime(std::string(kRuleCheckTimeoutText)));
  }
  return expectation->check(*configs.value, *rules.value);
}

}  // namespace quorvine::mihomo_api
