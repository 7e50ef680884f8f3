/*
 * Builds the details of the node a proxy group currently leads to, by joining the kernel's live
 * proxy list with the matching entry in the active revision's source YAML.
 * `get_current_node_details` does the checks and the reading from storage and kernel, then hands
 * plain values to `build_current_node_details`, which does no reading of its own. That function
 * first follows the selections from the group to the last node, since everything after it is
 * looked up by that node's name. Delays, flags and provider come from the kernel; server, port,
 * network and TLS come from the YAML, the server only in masked form.
 */
#include "selection/node_details.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "base/utf8.hpp"
#include "base/yaml_edit.hpp"
#include "kernel/mihomo_api.hpp"

namespace quorvine::node_details {

namespace json = base::json;
namespace yaml = base::yaml;

namespace {

constexpr std::string_view kBullets = "••••";
constexpr std::string_view kDefaultProvider = "default";
constexpr std::string_view kCompatibleVehicle = "Compatible";
// The order is tied to the array of pointers in `build_current_node_details`, which pairs with
// this one by index: a flag moved or added here must be moved or added there too.
constexpr std::array<std::string_view, 7> kFlags = {"alive", "udp",   "uot", "xudp",
                                                    "tfo",   "mptcp", "smux"};
// Types that `tls_of` reports as TLS without reading a `tls` key. They stay in lower case, because
// the type is lowered before it is compared.
constexpr std::array<std::string_view, 5> kTlsTypes = {"tuic", "trojan", "anytls", "hysteria",
                                                       "hysteria2"};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "节点a" counts 3 though it
// takes 7 bytes.
std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; }));
}

// The first `count` code points of `text`.
std::string_view first_chars(std::string_view text, std::size_t count) {
  // The cut falls just before the lead byte of the code point after the last one wanted, so no
  // sequence is split: two of "节点a" are its first 6 bytes. A shorter text comes back whole.
  std::size_t at = 0;
  std::size_t seen = 0;
  while (at < text.size()) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0U) != 0x80U) {
      if (seen == count) {
        break;
      }
      ++seen;
    }
    ++at;
  }
  return text.substr(0, at);
}

// Changes A to Z only and whatever the locale; the bytes of longer UTF-8 sequences pass through as
// they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

// Null for a missing key and also for a value that is no object, so lookups can follow one another
// without a check between them. The pointer reaches into `object` and lasts no longer than it
// does. A member holding JSON null still gives a pointer, so callers check the type.
const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &*found;
}

// Takes an integer or a string of decimal digits, and gives none for anything else instead of
// failing the whole answer.
std::optional<std::uint16_t> port_of(const yaml::Node& entry) {
  const yaml::Node value = yaml::find(entry, "port");
  if (!value.IsScalar()) {
    return std::nullopt;
  }
  std::uint64_t number = 0;
  switch (yaml::scalar_kind(value)) {
    case yaml::ScalarKind::Int: {
      const auto read = yaml::as_uint(value);
      if (!read) {
        return std::nullopt;
      }
      number = *read;
      break;
    }
    case yaml::ScalarKind::String: {
      // `from_chars` takes no leading plus sign, so one is removed first: "+443" reads as 443,
      // while "+-1" and "+" fail the digit check below.
      std::string_view text = value.Scalar();
      if (text.starts_with('+')) {
        text.remove_prefix(1);
      }
      if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
      }
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
      if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
      }
      break;
    }
    default:
      return std::nullopt;
  }
  // Checked before the cast, which would otherwise wrap: 70000 would turn into port 4464.
  if (number > std::numeric_limits<std::uint16_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(number);
}

// The order decides: `reality-opts` wins over any type or `tls` value, and a type from `kTlsTypes`
// wins even over `tls: false`. Only a boolean `tls` is read after that; another kind of value
// counts as not declared.
std::string tls_of(const yaml::Node& entry) {
  if (yaml::contains(entry, "reality-opts")) {
    return "Reality";
  }
  if (const auto type = yaml_string(entry, "type");
      type && std::ranges::find(kTlsTypes, ascii_lower(*type)) != kTlsTypes.end()) {
    return "TLS";
  }
  const yaml::Node tls = yaml::find(entry, "tls");
  if (tls.IsScalar() && yaml::scalar_kind(tls) == yaml::ScalarKind::Bool) {
    if (const auto flag = yaml::as_bool(tls)) {
      return *flag ? "TLS" : "关闭";
    }
  }
  return "未声明";
}

// The name the kernel gives in the entry itself comes first; otherwise the providers' member lists
// are searched for the exact node name. None when `providers` holds no list, as when its request
// failed.
std::optional<std::string> provider_of(const json::Value& entry, const json::Value& providers,
                                       std::string_view node) {
  if (auto named = non_empty_json_string(entry, "provider-name")) {
    return named;
  }
  const json::Value* listed = member(providers, "providers");
  if (listed == nullptr || !listed->is_object()) {
    return std::nullopt;
  }
  std::vector<std::string> keys;
  for (const auto& [key, value] : listed->items()) {
    keys.push_back(key);
  }
  // Two providers may hold a node of the same name; sorted keys make the first in byte order win
  // each time.
  std::ranges::sort(keys);
  for (const std::string& key : keys) {
    // The kernel lists every group, and "default" for the file's own proxies, as a `Compatible`
    // provider of its members: none of them supplies a node.
    const json::Value& provider = listed->at(key);
    const json::Value* vehicle = member(provider, "vehicleType");
    if (key == kDefaultProvider || (vehicle != nullptr && vehicle->is_string() &&
                                    vehicle->get_ref<const std::string&>() == kCompatibleVehicle)) {
      continue;
    }
    const json::Value* members = member(provider, "proxies");
    if (members == nullptr || !members->is_array()) {
      continue;
    }
    const bool holds = std::ranges::any_of(*members, [&](const json::Value& proxy) {
      const json::Value* name = member(proxy, "name");
      return name != nullptr && name->is_string() && name->get_ref<const std::string&>() == node;
    });
    if (holds) {
      return key;
    }
  }
  return std::nullopt;
}

}  // namespace

// Integers are given in decimal, so a node whose name is written as a bare 123 is still found as
// "123". Booleans, nulls, fractions and non-scalars give none.
std::optional<std::string> yaml_string(const yaml::Node& entry, std::string_view key) {
  const yaml::Node value = yaml::find(entry, key);
  if (!value.IsScalar()) {
    return std::nullopt;
  }
  switch (yaml::scalar_kind(value)) {
    case yaml::ScalarKind::String:
      return std::string(value.Scalar());
    case yaml::ScalarKind::Int:
      if (const auto number = yaml::as_int(value)) {
        return std::to_string(*number);
      }
      // Tried when `as_int` has no answer, so an integer that only the unsigned read can hold is
      // kept.
      if (const auto number = yaml::as_uint(value)) {
        return std::to_string(*number);
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Trimming only decides whether the text is blank: "  " gives none, but " a " comes back with its
// spaces.
std::optional<std::string> non_empty_json_string(const json::Value& entry, std::string_view key) {
  const json::Value* value = member(entry, key);
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  const std::string& text = value->get_ref<const std::string&>();
  if (base::utf8::trim(text).empty()) {
    return std::nullopt;
  }
  return text;
}

// Adds to `samples` without ordering or limiting them, so several histories can be gathered before
// one call of `collect_history`. Elements without a whole, non-negative delay are skipped; one
// without a time is kept.
void append_history(const json::Value& value, std::vector<NodeDelaySample>& samples) {
  if (!value.is_array()) {
    return;
  }
  for (const json::Value& element : value) {
    const json::Value* delay = member(element, "delay");
    if (delay == nullptr || !delay->is_number_integer()) {
      continue;
    }
    std::uint64_t delay_ms = 0;
    // The JSON library counts signed and unsigned values alike as integers. Each is read as the
    // kind it is stored in, so a huge unsigned value does not turn negative and a negative one is
    // seen as such. What passes is capped at the 32-bit maximum: 5000000000 becomes 4294967295.
    if (delay->is_number_unsigned()) {
      delay_ms = delay->get<std::uint64_t>();
    } else if (delay->get<std::int64_t>() >= 0) {
      delay_ms = static_cast<std::uint64_t>(delay->get<std::int64_t>());
    } else {
      continue;
    }
    const json::Value* time = member(element, "time");
    samples.push_back(NodeDelaySample{time != nullptr && time->is_string()
                                          ? std::optional(time->get<std::string>())
                                          : std::nullopt,
                                      static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                          delay_ms, std::numeric_limits<std::uint32_t>::max()))});
  }
}

// Leaves the samples oldest first, which both the trimming below and the search for the last delay
// rely on.
void collect_history(std::vector<NodeDelaySample>& samples) {
  std::ranges::stable_sort(samples, [](const NodeDelaySample& a, const NodeDelaySample& b) {
    // Samples without a time go before the timed ones, and two without a time count as equal,
    // which keeps the ordering consistent as the sort requires. Times are compared as text, so
    // their order is that of the bytes.
    if (!a.time || !b.time) {
      return !a.time && b.time;
    }
    return *a.time < *b.time;
  });
  // `unique` compares neighbours only, so it has to come after the sort that brings equal samples
  // together.
  const auto repeats = std::ranges::unique(samples);
  samples.erase(repeats.begin(), repeats.end());
  if (samples.size() > kMaxHistory) {
    // Drops from the front: the samples without a time go first, then the oldest.
    samples.erase(samples.begin(),
                  samples.begin() + static_cast<std::ptrdiff_t>(samples.size() - kMaxHistory));
  }
}

// Tries IPv4, then IPv6, and treats the rest as a host name. An address keeps its first two
// numbers or groups; a name keeps two characters and its last two labels, so "alpha.b.c.d" becomes
// "al••••.c.d".
std::string mask_server(std::string_view server) {
  const std::string text(base::utf8::trim(server));
  std::array<unsigned char, 16> address{};
  if (::inet_pton(AF_INET, text.c_str(), address.data()) == 1) {
    return fmt::format("{}.{}.•••.•••", address[0], address[1]);
  }
  if (::inet_pton(AF_INET6, text.c_str(), address.data()) == 1) {
    // `inet_pton` writes the bytes in network order, so the high byte of each 16-bit group comes
    // first.
    const unsigned first = (static_cast<unsigned>(address[0]) << 8U) | address[1];
    const unsigned second = (static_cast<unsigned>(address[2]) << 8U) | address[3];
    return fmt::format("{:x}:{:x}:••••", first, second);
  }
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  while (true) {
    const auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(dot + 1);
  }
  // With two labels the form below would print the first one in full, and with one label its index
  // would go below zero. So only two characters are shown: "alpha.d" becomes "al••••".
  if (parts.size() <= 2) {
    return fmt::format("{}{}", first_chars(text, 2), kBullets);
  }
  return fmt::format("{}{}.{}.{}", first_chars(parts.front(), 2), kBullets, parts[parts.size() - 2],
                     parts.back());
}

Result<CurrentNodeDetails> build_current_node_details(std::string_view group,
                                                      const json::Value& proxies,
                                                      const json::Value& providers,
                                                      std::string_view source_text) {
  const json::Value* list = member(proxies, "proxies");
  if (list == nullptr || !list->is_object()) {
    return fail(AppError::runtime(std::string(kNoProxyListText)));
  }
  // A name is outside input and may carry spaces of its own: the exact name first, then trimmed.
  if (member(*list, group) == nullptr) {
    const std::string_view trimmed = base::utf8::trim(group);
    if (member(*list, trimmed) == nullptr) {
      return fail(AppError::not_found(fmt::format("代理组 {}", trimmed)));
    }
    group = trimmed;
  }

  // Guards against groups that select each other: from A to B and back to A, the walk stops with
  // the route A, B and takes B as the node.
  std::set<std::string, std::less<>> visited;
  std::vector<std::string> route;
  std::size_t lookups = 0;
  std::string current(group);
  while (true) {
    if (!visited.insert(current).second) {
      break;
    }
    route.push_back(current);
    ++lookups;
    const json::Value* entry = member(*list, current);
    // The selected name is not in the list. It stays at the end of the route, so the lookup after
    // the loop reports it as not found.
    if (entry == nullptr) {
      break;
    }
    const json::Value* now = member(*entry, "now");
    // A real node has no `now`, so the walk ends there; a blank selection or one naming itself
    // ends it too.
    if (now == nullptr || !now->is_string() ||
        base::utf8::trim(now->get_ref<const std::string&>()).empty() ||
        now->get_ref<const std::string&>() == current) {
      break;
    }
    // Checked after the name was added, so the route holds up to `kMaxRoute` names, and a longer
    // chain is described by the last name reached.
    if (lookups >= kMaxRoute) {
      break;
    }
    current = now->get<std::string>();
  }
  if (route.empty()) {
    return fail(AppError::runtime(std::string(kEmptyRouteText)));
  }
  const std::string& node = route.back();
  const json::Value* entry = member(*list, node);
  if (entry == nullptr) {
    return fail(AppError::not_found(fmt::format("节点 {}", node)));
  }

  // A source that does not parse fails the whole answer, whereas a node that is absent from its
  // `proxies` is no error: the kernel's data still describes it.
  auto document = yaml::parse(source_text);
  if (!document) {
    return fail(AppError::config(fmt::format("Mihomo YAML 解析失败: {}", document.error())));
  }
  yaml::Node source_entry;
  if (const yaml::Node items = yaml::find(*document, "proxies"); yaml::is_sequence(items)) {
    for (const yaml::Node& item : items) {
      // The first entry of that name wins. `yaml_string` is used so that a name written as a
      // number matches the kernel's text.
      if (yaml::is_mapping(item) && yaml_string(item, "name") == node) {
        source_entry = item;
        break;
      }
    }
  }

  CurrentNodeDetails details;
  details.group = std::string(group);
  details.node_name = node;
  details.route_chain = route;

  if (const json::Value* history = member(*entry, "history")) {
    append_history(*history, details.history);
  }
  if (const json::Value* extra = member(*entry, "extra"); extra != nullptr && extra->is_object()) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : extra->items()) {
      keys.push_back(key);
    }
    // The sort in `collect_history` is stable, so samples of equal time keep the order they are
    // added in; sorted keys keep that order the same from call to call.
    std::ranges::sort(keys);
    for (const std::string& key : keys) {
      if (const json::Value* history = member(extra->at(key), "history")) {
        append_history(*history, details.history);
      }
    }
  }
  collect_history(details.history);
  // Walks back from the newest sample and passes over delays of 0: for 80, 120, 0 the last delay
  // is 120.
  for (auto sample = details.history.rbegin(); sample != details.history.rend(); ++sample) {
    if (sample->delay_ms != 0) {
      details.last_delay_ms = sample->delay_ms;
      break;
    }
  }

  // The kernel's type is preferred, then the one in the YAML, then a fixed word, so the field is
  // always filled.
  if (const json::Value* type = member(*entry, "type"); type != nullptr && type->is_string()) {
    details.node_type = type->get<std::string>();
  } else if (auto source_type =
                 source_entry.IsDefined() ? yaml_string(source_entry, "type") : std::nullopt) {
    details.node_type = std::move(*source_type);
  } else {
    details.node_type = "Unknown";
  }

  std::array<std::optional<bool>*, kFlags.size()> flags = {
      &details.alive, &details.udp,   &details.uot, &details.xudp,
      &details.tfo,   &details.mptcp, &details.smux};
  for (std::size_t i = 0; i < kFlags.size(); ++i) {
    // A flag that is missing or not a boolean is left unset, which keeps "not reported" apart from
    // false.
    if (const json::Value* flag = member(*entry, kFlags[i]);
        flag != nullptr && flag->is_boolean()) {
      *flags[i] = flag->get<bool>();
    }
  }

  details.provider_name = provider_of(*entry, providers, node);

  if (source_entry.IsDefined()) {
    if (const auto server = yaml_string(source_entry, "server")) {
      details.masked_server = mask_server(*server);
    }
    details.port = port_of(source_entry);
    details.network = yaml_string(source_entry, "network");
    details.tls = tls_of(source_entry);
  }
  details.dialer_proxy = non_empty_json_string(*entry, "dialer-proxy");
  details.interface = non_empty_json_string(*entry, "interface");
  return details;
}

Result<CurrentNodeDetails> get_current_node_details(const storage::AppStorage& storage,
                                                    std::string_view group) {
  // The trimmed name serves this check only. `group` is passed on as given, because the build step
  // tries the exact name before the trimmed one.
  const std::string_view trimmed = base::utf8::trim(group);
  if (trimmed.empty() || code_points(trimmed) > kMaxGroupChars) {
    return fail(AppError::invalid_input(std::string(kInvalidGroupText)));
  }
  auto settings = storage.settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  auto state = storage.state();
  if (!state) {
    return fail(std::move(state).error());
  }
  // The source file is found by profile and revision together, so both must be set. These checks
  // and the read come before the kernel is asked, and a failure here costs no request.
  if (!state->active_profile_id) {
    return fail(AppError::not_found(std::string(kNoActiveProfileText)));
  }
  if (!state->active_revision_id) {
    return fail(AppError::not_found(std::string(kNoActiveRevisionText)));
  }
  auto source = storage.read_revision_file(*state->active_profile_id, *state->active_revision_id,
                                           "source.yaml");
  if (!source) {
    return fail(std::move(source).error());
  }
  auto client = mihomo_api::MihomoApiClient::create(*settings);
  if (!client) {
    return fail(std::move(client).error());
  }
  auto proxies = client->get("proxies");
  if (!proxies) {
    return fail(std::move(proxies).error());
  }
  // The providers only name a node's provider; without them the answer stands.
  json::Value providers = nullptr;
  // If either step fails, `providers` stays null, which `member` treats as having no members; the
  // provider is then known only if the node's own entry names it.
  if (auto url = client->path_url({"providers", "proxies"})) {
    if (auto answer = client->get_url(*url)) {
      providers = std::move(answer).value();
    }
  }
  return build_current_node_details(group, *proxies, providers, *source);
}

}  // namespace quorvine::node_details
