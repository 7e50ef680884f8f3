/*
 * Opens connections through named outbounds: builtins, proxy nodes, and groups that choose among
 * other outbounds. The registry owns them all by name; plan() turns a starting outbound into a
 * list of hops, asking each group on the way for its member, and dial() nests the hops so that
 * each one connects through the one before it, with dial_direct() at the bottom. Delay results
 * recorded in each DelayHistory decide which members count as alive and fast, so they steer the
 * next plan. Groups store member names, not pointers, so members are looked up in the registry at
 * the time of use.
 */
#include "outbound.hpp"

#include <algorithm>
#include <array>
#include <cassert>

#include "base/uuid.hpp"
#include "text.hpp"

namespace quorvine::kernel_standin {

namespace {

// Bounds both effective() and walk(), so groups that select each other cannot send either into an
// endless descent.
constexpr int kMaxRouteDepth = 32;
constexpr std::size_t kMaxProxyHead = 16 * 1024;
constexpr std::uint8_t kSocksVersion = 5;
constexpr std::uint8_t kSocksNoAuth = 0;
constexpr std::uint8_t kSocksUserPass = 2;
constexpr std::uint8_t kSocksConnect = 1;
constexpr std::uint8_t kAddressIpv4 = 1;
constexpr std::uint8_t kAddressDomain = 3;
constexpr std::uint8_t kAddressIpv6 = 4;
constexpr std::size_t kIpv4Size = 4;
constexpr std::size_t kIpv6Size = 16;
constexpr int kBitsPerByte = 8;
// SOCKS5 puts one length byte before a user name, password or host name, so 255 is the longest
// that can be sent.
constexpr std::size_t kMaxSocksField = 255;
constexpr int kHttpOk = 200;

// Keeps timeouts apart from other failures, so a caller can still tell them apart once the error
// has become a DialError; the message passes through unchanged.
DialError from_net(const NetError& error) {
  return DialError{error.timed_out ? DialError::Kind::TimedOut : DialError::Kind::Failed,
                   error.message};
}

// An unlisted type is shown under its configured spelling. The transparent comparator std::less<>
// lets find() take the string_view without building a string first.
std::string node_type_name(std::string_view type) {
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"ss", "Shadowsocks"},      {"ssr", "ShadowsocksR"}, {"vmess", "Vmess"},
      {"vless", "Vless"},         {"trojan", "Trojan"},    {"hysteria", "Hysteria"},
      {"hysteria2", "Hysteria2"}, {"tuic", "Tuic"},        {"http", "Http"},
      {"socks5", "Socks5"},       {"snell", "Snell"},      {"ssh", "Ssh"},
      {"mieru", "Mieru"},         {"anytls", "AnyTLS"},    {"wireguard", "WireGuard"},
      {"direct", "Direct"},       {"dns", "Dns"}};
  const auto it = kNames.find(type);
  return it == kNames.end() ? std::string(type) : it->second;
}

// Types without a handshake here become Inert: they are listed and reported like other nodes, but
// ProxyNode::open() refuses to carry traffic over them.
OutboundKind node_kind(std::string_view type) {
  if (type == "direct") {
    return OutboundKind::Direct;
  }
  if (type == "http") {
    return OutboundKind::HttpProxy;
  }
  if (type == "socks5") {
    return OutboundKind::Socks5Proxy;
  }
  return OutboundKind::Inert;
}

// A type that matches none of the four names is treated as a selector, so a group built from it
// starts on its default member and changes only through select().
OutboundKind group_kind(std::string_view type) {
  if (type == "url-test") {
    return OutboundKind::UrlTest;
  }
  if (type == "fallback") {
    return OutboundKind::Fallback;
  }
  if (type == "load-balance") {
    return OutboundKind::LoadBalance;
  }
  if (type == "relay") {
    return OutboundKind::Relay;
  }
  return OutboundKind::Selector;
}

std::string group_type_name(OutboundKind kind) {
  switch (kind) {
    case OutboundKind::UrlTest:
      return "URLTest";
    case OutboundKind::Fallback:
      return "Fallback";
    case OutboundKind::LoadBalance:
      return "LoadBalance";
    case OutboundKind::Relay:
      return "Relay";
    default:
      return "Selector";
  }
}

// Encodes three bytes as four characters and pads the tail: "Ma" gives "TWE=" and "M" gives
// "TQ==". Bytes go through unsigned char first, since a negative char would be sign-extended and
// spill ones into the neighbouring bits.
std::string base64(std::string_view bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, because the unsigned subtraction would wrap
  // for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const auto chunk = (static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16) |
                       (static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(chunk >> 18) & 63];
    out += kAlphabet[(chunk >> 12) & 63];
    out += kAlphabet[(chunk >> 6) & 63];
    out += kAlphabet[chunk & 63];
  }
  if (i < bytes.size()) {
    unsigned chunk = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) {
      chunk |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    }
    out += kAlphabet[(chunk >> 18) & 63];
    out += kAlphabet[(chunk >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// An outbound without settings or a server of its own; its kind alone decides whether a dial goes
// straight to the lower dialer or fails, and with which error kind.
class BuiltinOutbound : public Outbound {
 public:
  BuiltinOutbound(std::string name, OutboundKind kind, std::string type_name)
      : Outbound(std::move(name), kind, std::move(type_name)) {}

  DialResult open(const Endpoint& target, const Dialer& lower, Deadline deadline) const override {
    switch (kind()) {
      case OutboundKind::Direct:
        return lower(target, deadline);
      case OutboundKind::RejectDrop:
        // Dropped is kept distinct from Rejected so that the caller can treat the two differently;
        // no waiting happens here.
        return base::fail(DialError{DialError::Kind::Dropped, "REJECT-DROP"});
      case OutboundKind::Pass:
        return base::fail(DialError{DialError::Kind::Failed, "PASS cannot carry a connection"});
      default:
        return base::fail(DialError{DialError::Kind::Rejected, "REJECT"});
    }
  }
  nlohmann::json to_json(const OutboundRegistry&) const override {
    nlohmann::json json = common_json();
    json["udp"] = kind() == OutboundKind::Direct;
    return json;
  }
};

}  // namespace

// Stores a test result twice, once in the overall history and once under its URL. A delay of 0
// means the test failed: it marks both states dead but is still kept as a sample. Each list drops
// its oldest entries beyond kMaxSamples.
void DelayHistory::record(const std::string& url, std::uint16_t delay) {
  const Sample sample{base::now_utc(), delay};
  std::lock_guard lock(mutex_);
  alive_ = delay > 0;
  history_.push_back(sample);
  while (history_.size() > kMaxSamples) {
    history_.pop_front();
  }
  PerUrl& per_url = extra_[url];
  per_url.alive = delay > 0;
  per_url.history.push_back(sample);
  while (per_url.history.size() > kMaxSamples) {
    per_url.history.pop_front();
  }
}

bool DelayHistory::alive() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

// A URL that was never tested falls back to the overall state, which is the result of the latest
// test against whatever URL. Once the URL has a result of its own, tests of other URLs no longer
// affect the answer.
bool DelayHistory::alive_for(const std::string& url) const {
  std::lock_guard lock(mutex_);
  const auto it = extra_.find(url);
  return it == extra_.end() ? alive_ : it->second.alive;
}

// Unlike alive_for(), this has no fallback to other URLs, so an outbound can be alive and still
// have an unknown delay. The alive check also keeps the 0 of a failed test from being returned as
// a very fast delay.
std::uint16_t DelayHistory::last_delay_for(const std::string& url) const {
  std::lock_guard lock(mutex_);
  const auto it = extra_.find(url);
  if (it == extra_.end() || !it->second.alive || it->second.history.empty()) {
    return kUnknownDelay;
  }
  return it->second.history.back().delay;
}

// Takes no lock itself: history_json() and extra_json() call it with mutex_ already held, and a
// new caller must do the same for a list that record() can change.
nlohmann::json DelayHistory::samples_json(const std::deque<Sample>& samples) {
  nlohmann::json list = nlohmann::json::array();
  for (const Sample& sample : samples) {
    list.push_back({{"time", base::format_rfc3339(sample.time, base::SubsecondPrecision::Nanos)},
                    {"delay", sample.delay}});
  }
  return list;
}

nlohmann::json DelayHistory::history_json() const {
  std::lock_guard lock(mutex_);
  return samples_json(history_);
}

nlohmann::json DelayHistory::extra_json() const {
  std::lock_guard lock(mutex_);
  nlohmann::json extra = nlohmann::json::object();
  for (const auto& [url, state] : extra_) {
    extra[url] = {{"alive", state.alive}, {"history", samples_json(state.history)}};
  }
  return extra;
}

Outbound::Outbound(std::string name, OutboundKind kind, std::string type_name)
    : name_(std::move(name)), kind_(kind), type_name_(std::move(type_name)), id_(base::uuid_v4()) {}

// Other code here casts an outbound to Group on the strength of this answer alone, so a kind may
// be listed only if the objects that carry it really are Group instances.
bool Outbound::is_group() const {
  switch (kind_) {
    case OutboundKind::Selector:
    case OutboundKind::UrlTest:
    case OutboundKind::Fallback:
    case OutboundKind::LoadBalance:
    case OutboundKind::Relay:
      return true;
    default:
      return false;
  }
}

// The default for outbounds that are no endpoint of a route, such as groups: walk() replaces a
// group by its member's hops before anything is opened.
DialResult Outbound::open(const Endpoint&, const Dialer&, Deadline) const {
  return base::fail(DialError{DialError::Kind::Failed, name_ + " cannot carry a connection"});
}

nlohmann::json Outbound::to_json(const OutboundRegistry&) const {
  return common_json();
}

// The full set of keys with neutral values; to_json() overrides overwrite the ones they know
// better. Starting from here keeps the key set the same for outbounds that lack a setting.
nlohmann::json Outbound::common_json() const {
  return {{"alive", history_.alive()},
          {"dialer-proxy", ""},
          {"extra", history_.extra_json()},
          {"history", history_.history_json()},
          {"id", id_},
          {"interface", ""},
          {"mptcp", false},
          {"name", name_},
          {"routing-mark", 0},
          {"smux", false},
          {"tfo", false},
          {"type", type_name_},
          {"udp", false},
          {"uot", false},
          {"xudp", false}};
}

// The base class is initialised before settings_, so the name and type are read while the
// parameter is still intact; only then is it moved.
ProxyNode::ProxyNode(ProxyConfig settings)
    : Outbound(settings.name, node_kind(settings.type), node_type_name(settings.type)),
      settings_(std::move(settings)) {}

// Connects to the proxy server through the lower dialer, then asks that server to reach the
// target. The target's host name is handed on unresolved, so the proxy resolves it. The same
// absolute deadline covers the connection and the handshake together.
DialResult ProxyNode::open(const Endpoint& target, const Dialer& lower, Deadline deadline) const {
  if (kind() == OutboundKind::Direct) {
    return lower(target, deadline);
  }
  // Placed after the Direct case, so the tls setting has no effect on a direct node. For the proxy
  // kinds it must come before the dial, as the handshakes below speak plain TCP.
  if (kind() == OutboundKind::Inert || settings_.tls) {
    return base::fail(DialError{DialError::Kind::Failed,
                                type_name() + (settings_.tls ? " (tls)" : "") + " node " + name() +
                                    " cannot carry traffic in the stand-in kernel"});
  }
  auto fd = lower(Endpoint{settings_.server, settings_.port}, deadline);
  if (!fd) {
    return fd;
  }
  return kind() == OutboundKind::HttpProxy ? open_http(target, std::move(*fd), deadline)
                                           : open_socks5(target, std::move(*fd), deadline);
}

// Owns fd by value, so each early return closes the connection; on success it is returned as an
// open tunnel with the whole reply head already consumed.
DialResult ProxyNode::open_http(const Endpoint& target, UniqueFd fd, Deadline deadline) const {
  const std::string authority = join_host_port(target.host, target.port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!settings_.username.empty() || !settings_.password.empty()) {
    request += "Proxy-Authorization: Basic " +
               base64(settings_.username + ":" + settings_.password) + "\r\n";
  }
  request += "\r\n";
  if (auto error = write_all(fd.get(), request, deadline)) {
    return base::fail(from_net(*error));
  }
  std::string leftover;
  auto head = read_http_head(fd.get(), leftover, kMaxProxyHead, deadline);
  if (!head) {
    return base::fail(from_net(head.error()));
  }
  const std::string status_line = head->substr(0, head->find("\r\n"));
  const auto parts = split(status_line, ' ');
  // For "HTTP/1.1 200 Connection established" the second part is "200". A line with fewer than two
  // parts or a non-numeric code ends up as "unknown" in the error, and other 2xx codes are refused
  // too.
  const auto status = parts.size() >= 2 ? parse_integer(parts[1]) : std::nullopt;
  if (!status || *status != kHttpOk) {
    return base::fail(DialError{DialError::Kind::Failed,
                                "can not connect remote err code: " +
                                    (status ? std::to_string(*status) : std::string("unknown"))});
  }
  // Only the descriptor is returned, so bytes read past the head would be lost to the caller and
  // the tunnel would start with a gap. Failing is the alternative to dropping them silently.
  if (!leftover.empty()) {
    return base::fail(DialError{DialError::Kind::Failed, "http proxy sent data before the tunnel"});
  }
  return fd;
}

// Runs the SOCKS5 exchange in its fixed order: method choice, optional password login, connect
// request, reply. Each answer is read with its exact length, so nothing that belongs to the tunnel
// is taken from the socket. As in open_http(), an early return closes fd.
DialResult ProxyNode::open_socks5(const Endpoint& target, UniqueFd fd, Deadline deadline) const {
  const bool with_password = !settings_.username.empty() || !settings_.password.empty();
  std::string greeting = {static_cast<char>(kSocksVersion), 1, static_cast<char>(kSocksNoAuth)};
  if (with_password) {
    // The second byte counts the methods that follow: 5, 2, 0, 2 offers both no login and
    // user/password, and the server picks one. Without credentials the greeting is 5, 1, 0.
    greeting = {static_cast<char>(kSocksVersion), 2, static_cast<char>(kSocksNoAuth),
                static_cast<char>(kSocksUserPass)};
  }
  auto fail = [](std::string message) {
    return base::fail(DialError{DialError::Kind::Failed, std::move(message)});
  };
  if (auto error = write_all(fd.get(), greeting, deadline)) {
    return base::fail(from_net(*error));
  }
  std::array<char, 2> choice{};
  if (auto error = read_exact(fd.get(), choice.data(), choice.size(), deadline)) {
    return base::fail(from_net(*error));
  }
  // The with_password test matters when a server picks user/password although it was not offered:
  // the choice then falls to the branch below and fails, instead of sending empty credentials.
  if (choice[1] == static_cast<char>(kSocksUserPass) && with_password) {
    // Checked before the lengths are cast to one byte; a size of 256 would become 0 and the server
    // would misread everything after it.
    if (settings_.username.size() > kMaxSocksField || settings_.password.size() > kMaxSocksField) {
      return fail("socks5 credentials too long");
    }
    // The login message has a version number of its own, 1 rather than 5. Then come the user name
    // and the password, each behind its length byte.
    std::string auth = {1, static_cast<char>(settings_.username.size())};
    auth += settings_.username;
    auth.push_back(static_cast<char>(settings_.password.size()));
    auth += settings_.password;
    std::array<char, 2> verdict{};
    if (auto error = write_all(fd.get(), auth, deadline)) {
      return base::fail(from_net(*error));
    }
    if (auto error = read_exact(fd.get(), verdict.data(), verdict.size(), deadline)) {
      return base::fail(from_net(*error));
    }
    if (verdict[1] != 0) {
      return fail("socks5 authentication failed");
    }
  } else if (choice[1] != static_cast<char>(kSocksNoAuth)) {
    return fail("socks5: no acceptable authentication method");
  }
  std::string request = {static_cast<char>(kSocksVersion), static_cast<char>(kSocksConnect), 0};
  // An address literal goes out as 4 or 16 raw bytes, chosen by family; anything that does not
  // parse as an address is sent as a length-prefixed name.
  if (const auto address = IpAddress::parse(target.host)) {
    request.push_back(static_cast<char>(address->v6 ? kAddressIpv6 : kAddressIpv4));
    request.append(reinterpret_cast<const char*>(address->bytes.data()),
                   address->v6 ? kIpv6Size : kIpv4Size);
  } else {
    if (target.host.size() > kMaxSocksField) {
      return fail("socks5: host name too long");
    }
    request.push_back(static_cast<char>(kAddressDomain));
    request.push_back(static_cast<char>(target.host.size()));
    request += target.host;
  }
  // The port goes out high byte first: 443 is 0x01BB and becomes 0x01, 0xBB.
  request.push_back(static_cast<char>(target.port >> kBitsPerByte));
  request.push_back(static_cast<char>(target.port & 0xff));
  if (auto error = write_all(fd.get(), request, deadline)) {
    return base::fail(from_net(*error));
  }
  std::array<char, 4> reply{};
  if (auto error = read_exact(fd.get(), reply.data(), reply.size(), deadline)) {
    return base::fail(from_net(*error));
  }
  if (reply[1] != 0) {
    return fail("socks5 server refused the connection, reply " +
                std::to_string(static_cast<unsigned char>(reply[1])));
  }
  // The reply ends with the server's bound address and port. The values are not used, but the
  // bytes must be read off the socket, or they would appear as the first data of the tunnel. An
  // IPv4 reply leaves 2 + 4 = 6 bytes, an IPv6 one 18.
  std::size_t rest = 2;  // the bound port
  if (reply[3] == static_cast<char>(kAddressIpv4)) {
    rest += kIpv4Size;
  } else if (reply[3] == static_cast<char>(kAddressIpv6)) {
    rest += kIpv6Size;
  } else {
    // Any other address type is read as a name, whose length byte comes first and is not part of
    // the remaining count. The unsigned cast keeps lengths above 127 from turning negative.
    char length = 0;
    if (auto error = read_exact(fd.get(), &length, 1, deadline)) {
      return base::fail(from_net(*error));
    }
    rest += static_cast<unsigned char>(length);
  }
  std::string bound(rest, '\0');
  if (auto error = read_exact(fd.get(), bound.data(), bound.size(), deadline)) {
    return base::fail(from_net(*error));
  }
  return fd;
}

nlohmann::json ProxyNode::to_json(const OutboundRegistry&) const {
  nlohmann::json json = common_json();
  json["dialer-proxy"] = settings_.dialer_proxy;
  json["interface"] = settings_.interface_name;
  json["routing-mark"] = settings_.routing_mark;
  json["udp"] = settings_.udp;
  json["tfo"] = settings_.tfo;
  json["mptcp"] = settings_.mptcp;
  json["smux"] = settings_.smux;
  json["uot"] = settings_.uot;
  json["xudp"] = settings_.xudp;
  json["provider-name"] = settings_.provider_name;
  return json;
}

// The group keeps a reference to the registry, which must outlive it. Members need not be
// registered yet, since their names are looked up on use.
Group::Group(GroupConfig settings, std::vector<std::string> members,
             const OutboundRegistry& registry)
    : Outbound(settings.name, group_kind(settings.type),
               group_type_name(group_kind(settings.type))),
      settings_(std::move(settings)),
      members_(std::move(members)),
      registry_(registry) {
  // Guarantees at least one member, which the front() calls and the modulo in pick() depend on.
  if (members_.empty()) {
    members_.push_back("COMPATIBLE");
  }
  // A default that is not among the members is ignored in favour of the first one, so selected_
  // starts out as a member name.
  const bool default_is_member =
      std::find(members_.begin(), members_.end(), settings_.default_selected) != members_.end();
  selected_ = default_is_member ? settings_.default_selected : members_.front();
}

bool Group::selectable() const {
  return kind() == OutboundKind::Selector || kind() == OutboundKind::UrlTest ||
         kind() == OutboundKind::Fallback;
}

// Judges a nested group by the outbound it currently leads to, and by this group's own test URL. A
// name missing from the registry counts as dead, so automatic choices pass over it.
bool Group::member_alive(const std::string& member) const {
  const Outbound* outbound = registry_.find(member);
  return outbound != nullptr && registry_.effective(*outbound).history().alive_for(settings_.url);
}

std::uint16_t Group::member_delay(const std::string& member) const {
  const Outbound* outbound = registry_.find(member);
  return outbound == nullptr
             ? DelayHistory::kUnknownDelay
             : registry_.effective(*outbound).history().last_delay_for(settings_.url);
}

// Takes a living pin first, otherwise the fastest living member, but stays with the previous
// winner while it is within the tolerance, so small delay changes don't cause switching. A dead
// pin is skipped, not cleared, and applies again once its member recovers.
std::string Group::url_test_choice() const {
  std::lock_guard lock(mutex_);
  if (!fixed_.empty() && member_alive(fixed_)) {
    return fixed_;
  }
  std::string best;
  std::uint16_t best_delay = DelayHistory::kUnknownDelay;
  for (const std::string& member : members_) {
    if (!member_alive(member)) {
      continue;
    }
    const std::uint16_t delay = member_delay(member);
    // The empty check lets a living member without a measured delay become the first candidate.
    // The strict comparison leaves ties with the member listed earlier.
    if (best.empty() || delay < best_delay) {
      best = member;
      best_delay = delay;
    }
  }
  // With no living member the first one is returned and fastest_ is left alone, so the earlier
  // winner can be kept if it comes back.
  if (best.empty()) {
    return members_.front();
  }
  // With a best delay of 80 and a tolerance of 50, the current member stays up to 130 and is
  // replaced at 131. The sum is done in int, so it cannot wrap at 16 bits.
  const bool keep_current = !fastest_.empty() && member_alive(fastest_) &&
                            static_cast<int>(member_delay(fastest_)) <=
                                static_cast<int>(best_delay) + settings_.tolerance;
  if (!keep_current) {
    fastest_ = best;
  }
  return fastest_;
}

// Member order is the priority: the first living one wins, whatever its delay. Unlike
// url_test_choice(), asking while the pin is dead removes it for good, so even a status query can
// change fixed_.
std::string Group::fallback_choice() const {
  std::lock_guard lock(mutex_);
  if (!fixed_.empty()) {
    if (member_alive(fixed_)) {
      return fixed_;
    }
    fixed_.clear();  // a dead pin is dropped, as the kernel does
  }
  for (const std::string& member : members_) {
    if (member_alive(member)) {
      return member;
    }
  }
  return members_.front();
}

// The same scan as in fallback_choice(), but it ignores the pin and changes no state, hence no
// lock.
std::string Group::first_alive() const {
  for (const std::string& member : members_) {
    if (member_alive(member)) {
      return member;
    }
  }
  return members_.front();
}

// The lock is taken inside the Selector case only, because the two choice methods lock mutex_
// themselves. Kinds without a single current member yield an empty string.
std::string Group::now() const {
  switch (kind()) {
    case OutboundKind::Selector: {
      std::lock_guard lock(mutex_);
      return selected_;
    }
    case OutboundKind::UrlTest:
      return url_test_choice();
    case OutboundKind::Fallback:
      return fallback_choice();
    default:
      return {};
  }
}

std::string Group::fixed() const {
  std::lock_guard lock(mutex_);
  return fixed_;
}

// Sets the permanent choice of a selector, but only a pin for other kinds, which url_test_choice()
// and fallback_choice() honour while the member is alive. Names outside the group are refused and
// leave the state as it was.
bool Group::select(const std::string& member) {
  if (std::find(members_.begin(), members_.end(), member) == members_.end()) {
    return false;
  }
  std::lock_guard lock(mutex_);
  if (kind() == OutboundKind::Selector) {
    selected_ = member;
  } else {
    fixed_ = member;
  }
  return true;
}

void Group::clear_fixed() {
  std::lock_guard lock(mutex_);
  fixed_.clear();
}

// Names the member for a new connection. Load balancing spreads over the living members, or over
// all of them if none is alive, so the result is never taken from an empty list.
std::string Group::pick(const Metadata* metadata) const {
  if (kind() != OutboundKind::LoadBalance) {
    return has_now() ? now() : members_.front();
  }
  std::vector<std::string> alive;
  for (const std::string& member : members_) {
    if (member_alive(member)) {
      alive.push_back(member);
    }
  }
  if (alive.empty()) {
    alive = members_;
  }
  // Hashing keeps a destination on one member as long as the number and order of living members
  // stay the same. The IP address stands in when there is no host name. Without metadata there is
  // nothing to hash, so the round-robin below applies.
  if (metadata != nullptr && settings_.strategy != "round-robin" && !settings_.strategy.empty()) {
    const std::string key = metadata->host.empty() && metadata->destination_ip
                                ? metadata->destination_ip->to_string()
                                : metadata->host;
    return alive[std::hash<std::string>{}(key) % alive.size()];
  }
  std::lock_guard lock(mutex_);
  // The counter is shared by all callers under the lock. With two living members, counts 4, 5 and
  // 6 give the first, the second and the first again.
  return alive[round_robin_++ % alive.size()];
}

nlohmann::json Group::to_json(const OutboundRegistry& registry) const {
  nlohmann::json json = common_json();
  // The test results shown are those of the outbound the group currently leads to, replacing the
  // group's own from common_json().
  const Outbound& shown = registry.effective(*this);
  json["alive"] = shown.history().alive();
  json["history"] = shown.history().history_json();
  json["extra"] = shown.history().extra_json();
  json["all"] = members_;
  json["hidden"] = settings_.hidden;
  json["icon"] = settings_.icon;
  if (has_now()) {
    json["now"] = now();
  }
  if (kind() == OutboundKind::UrlTest || kind() == OutboundKind::Fallback) {
    json["fixed"] = fixed();
  }
  if (kind() == OutboundKind::Selector) {
    json["testUrl"] = "";
  } else if (kind() != OutboundKind::Relay) {
    json["testUrl"] = settings_.url;
    json["expectedStatus"] = settings_.expected_status;
  }
  return json;
}

// The first outbound with a given name wins: try_emplace() leaves its argument untouched for a
// known key, and the duplicate is destroyed on return. ordered_ holds plain pointers in order of
// adding; they stay valid because the map's unique_ptr owns the object.
void OutboundRegistry::add(std::unique_ptr<Outbound> outbound) {
  const std::string name = outbound->name();
  const auto [it, inserted] = by_name_.try_emplace(name, std::move(outbound));
  if (inserted) {
    ordered_.push_back(it->second.get());
  }
}

const Outbound* OutboundRegistry::find(std::string_view name) const {
  const auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second.get();
}

// Hands out a mutable group from a const registry, so that callers can use select() and
// clear_fixed(). A name that belongs to a non-group gives null, just like an unknown one.
Group* OutboundRegistry::find_group(std::string_view name) const {
  const auto it = by_name_.find(name);
  if (it == by_name_.end() || !it->second->is_group()) {
    return nullptr;
  }
  return static_cast<Group*>(it->second.get());
}

// Follows now() from group to group until it reaches a non-group. It stops early, returning the
// group it got to, when there is no current member, the member is not registered, or the depth
// limit is reached.
const Outbound& OutboundRegistry::effective(const Outbound& outbound) const {
  const Outbound* current = &outbound;
  for (int depth = 0; depth < kMaxRouteDepth && current->is_group(); ++depth) {
    const auto* group = static_cast<const Group*>(current);
    if (!group->has_now()) {
      break;
    }
    const Outbound* next = find(group->now());
    if (next == nullptr) {
      break;
    }
    current = next;
  }
  return *current;
}

// Collects hops in dialing order and chain names from the inside out: group G choosing group H
// choosing node N gives hops [N] and chain [N, H, G]. On an error the plan may be partly filled,
// so plan() discards it.
std::optional<DialError> OutboundRegistry::walk(const Outbound& outbound, const Metadata* metadata,
                                                int depth, RoutePlan& plan) const {
  if (depth > kMaxRouteDepth) {
    return DialError{DialError::Kind::Failed, "too many nested groups"};
  }
  if (!outbound.is_group()) {
    plan.hops.push_back(&outbound);
    plan.chain.push_back(outbound.name());
    return std::nullopt;
  }
  const auto& group = static_cast<const Group&>(outbound);
  if (group.kind() == OutboundKind::Relay) {
    std::vector<std::string> last_chain;
    for (const std::string& member : group.members()) {
      const Outbound* next = find(member);
      if (next == nullptr) {
        return DialError{DialError::Kind::Failed, "proxy " + member + " not found"};
      }
      // Each relay member gets a plan of its own, because all hops are kept but only the last
      // member's chain is. Relay R over node A and group G, with G on B, gives hops [A, B] and
      // chain [B, G, R].
      RoutePlan part;
      if (auto error = walk(*next, metadata, depth + 1, part)) {
        return error;
      }
      plan.hops.insert(plan.hops.end(), part.hops.begin(), part.hops.end());
      last_chain = std::move(part.chain);
    }
    plan.chain.insert(plan.chain.end(), last_chain.begin(), last_chain.end());
    plan.chain.push_back(group.name());
    return std::nullopt;
  }
  const Outbound* next = find(group.pick(metadata));
  if (next == nullptr) {
    return DialError{DialError::Kind::Failed, "proxy " + group.pick(metadata) + " not found"};
  }
  if (auto error = walk(*next, metadata, depth + 1, plan)) {
    return error;
  }
  plan.chain.push_back(group.name());
  return std::nullopt;
}

base::Result<RoutePlan, DialError> OutboundRegistry::plan(const Outbound& top,
                                                          const Metadata* metadata) const {
  RoutePlan plan;
  if (auto error = walk(top, metadata, 0, plan)) {
    return base::fail(std::move(*error));
  }
  return plan;
}

// The bottom of each route and the one place where names are resolved. Addresses are tried in
// order against one shared deadline; the first connection wins, otherwise the last error is
// reported, or "no address" for an empty result.
DialResult OutboundRegistry::dial_direct(const Endpoint& target, Deadline deadline) const {
  auto addresses = resolver_.resolve(target.host);
  if (!addresses) {
    return base::fail(from_net(addresses.error()));
  }
  DialError last{DialError::Kind::Failed, "no address"};
  for (const IpAddress& address : *addresses) {
    if (!address.is_loopback() && !resolver_.allow_remote()) {
      last = DialError{DialError::Kind::Failed,
                       "dial tcp " + join_host_port(address.to_string(), target.port) +
                           ": the stand-in kernel dials loopback addresses only"};
      continue;
    }
    auto fd = connect_tcp(address, target.port, deadline);
    if (fd) {
      return std::move(*fd);
    }
    last = from_net(fd.error());
  }
  return base::fail(std::move(last));
}

// Needs at least one hop, which a successful plan() provides. Only the first hop's dialer-proxy is
// followed, as later hops already connect through the one before them.
DialResult OutboundRegistry::dial(const RoutePlan& plan, const Endpoint& target,
                                  Deadline deadline) const {
  Dialer lower = [this](const Endpoint& endpoint, Deadline until) {
    return dial_direct(endpoint, until);
  };
  const Outbound* first = plan.hops.front();
  if (const std::string via = first->dialer_proxy(); !via.empty()) {
    const Outbound* carrier = find(via);
    if (carrier == nullptr) {
      return base::fail(DialError{DialError::Kind::Failed, "dialer-proxy " + via + " not found"});
    }
    // The carrier may itself be a group or relay, so it gets a full plan. The recursive dial()
    // below then also follows a dialer-proxy set on the carrier's first hop.
    auto carrier_plan = this->plan(*carrier, nullptr);
    if (!carrier_plan) {
      return base::fail(carrier_plan.error());
    }
    lower = [this, sub = std::move(*carrier_plan)](const Endpoint& endpoint, Deadline until) {
      return dial(sub, endpoint, until);
    };
  }
  // Wraps each hop except the last around the dialer built so far. For hops [A, B], B asks for its
  // server through A, A asks for its own server through the direct dialer, and B then requests the
  // target over that tunnel.
  for (std::size_t i = 0; i + 1 < plan.hops.size(); ++i) {
    lower = [hop = plan.hops[i], previous = std::move(lower)](const Endpoint& endpoint,
                                                              Deadline until) {
      return hop->open(endpoint, previous, until);
    };
  }
  return plan.hops.back()->open(target, lower, deadline);
}

// The name must be one of the five keys, as the assert states; the entry is used right after it.
std::unique_ptr<Outbound> make_builtin(std::string_view name) {
  static const std::map<std::string, std::pair<OutboundKind, std::string>, std::less<>> kBuiltins =
      {{"DIRECT", {OutboundKind::Direct, "Direct"}},
       {"REJECT", {OutboundKind::Reject, "Reject"}},
       {"REJECT-DROP", {OutboundKind::RejectDrop, "RejectDrop"}},
       {"PASS", {OutboundKind::Pass, "Pass"}},
       {"COMPATIBLE", {OutboundKind::Compatible, "Compatible"}}};
  const auto it = kBuiltins.find(name);
  assert(it != kBuiltins.end());
  return std::make_unique<BuiltinOutbound>(std::string(name), it->second.first, it->second.second);
}

}  // namespace quorvine::kernel_standin
