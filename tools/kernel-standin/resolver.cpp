/*
 * Resolves names from the `hosts` entries, following aliases by recursion, then from the localhost
 * names and, if allowed, the system resolver. IP literals are recognised before any of these, so
 * `hosts` cannot remap an address.
 */
#include "resolver.hpp"

#include "text.hpp"

namespace quorvine::kernel_standin {

namespace {
// Bounds alias chains, so a loop such as a -> b -> a ends in an error. Depth starts at 0, so four
// aliases are followed and a fifth is refused.
constexpr int kMaxAliasDepth = 4;
}

const std::vector<std::string>* Resolver::lookup(const std::string& host) const {
  const std::string name = ascii_lower(host);
  for (const auto& [pattern, values] : hosts_) {
    if (pattern == name) {
      return &values;
    }
  }
  // Patterns are tried only after every exact entry has failed, so an exact name wins even when
  // listed later. Among patterns, the first listed wins.
  for (const auto& [pattern, values] : hosts_) {
    if (pattern.starts_with("+.")) {
      // "+.example.com" covers the name itself and its subdomains. For "a.example.com" the
      // character before the suffix is at 13 - 11 - 1 = 1, a dot; for "badexample.com" it is a
      // "d", so that fails.
      const std::string_view suffix = std::string_view(pattern).substr(2);
      if (name == suffix || (name.size() > suffix.size() && name.ends_with(suffix) &&
                             name[name.size() - suffix.size() - 1] == '.')) {
        return &values;
      }
    } else if (pattern.find('*') != std::string::npos && wildcard_match(pattern, name)) {
      return &values;
    }
  }
  return nullptr;
}

bool Resolver::from_hosts(const std::string& host) const {
  return lookup(host) != nullptr;
}

NetResult<std::vector<IpAddress>> Resolver::resolve(const std::string& host) const {
  return resolve_depth(host, 0);
}

NetResult<std::vector<IpAddress>> Resolver::resolve_depth(const std::string& host,
                                                          int depth) const {
  if (const auto literal = IpAddress::parse(host)) {
    return std::vector<IpAddress>{*literal};
  }
  const auto* values = lookup(host);
  if (values == nullptr || values->empty()) {
    const std::string name = ascii_lower(host);
    if (name == "localhost" || name.ends_with(".localhost")) {
      return std::vector<IpAddress>{*IpAddress::parse("127.0.0.1")};
    }
    if (!allow_remote_) {
      // Keeps tests hermetic: no query ever leaves the machine.
      return base::fail(NetError{false, "lookup " + host +
                                            ": no such host (the stand-in kernel resolves only "
                                            "hosts entries and localhost)"});
    }
    return resolve_system(host);
  }
  // One address among the values is enough to make this an address entry, and its other values are
  // then ignored.
  std::vector<IpAddress> addresses;
  for (const std::string& value : *values) {
    if (const auto address = IpAddress::parse(value)) {
      addresses.push_back(*address);
    }
  }
  if (!addresses.empty()) {
    return addresses;
  }
  // A single non-address value is an alias for another name.
  if (depth >= kMaxAliasDepth) {
    return base::fail(NetError{false, "lookup " + host + ": too many aliases in hosts"});
  }
  return resolve_depth(values->front(), depth + 1);
}

std::optional<IpAddress> Resolver::resolve_first(const std::string& host) const {
  auto addresses = resolve(host);
  if (!addresses || addresses->empty()) {
    return std::nullopt;
  }
  return addresses->front();
}

}  // namespace quorvine::kernel_standin
