#pragma once
// Name resolution for dialling and IP rules: the configuration's `hosts` first, then localhost,
// then (only when remote destinations are allowed) the system resolver.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net.hpp"

namespace quorvine::kernel_standin {

class Resolver {
 public:
  using HostEntries = std::vector<std::pair<std::string, std::vector<std::string>>>;

  Resolver(HostEntries hosts, bool allow_remote)
      : hosts_(std::move(hosts)), allow_remote_(allow_remote) {}

  bool allow_remote() const { return allow_remote_; }

  // Every address for the host; an IP literal resolves to itself.
  NetResult<std::vector<IpAddress>> resolve(const std::string& host) const;
  std::optional<IpAddress> resolve_first(const std::string& host) const;
  // True when `hosts` maps the name (the connection's dnsMode then reads "hosts").
  bool from_hosts(const std::string& host) const;

 private:
  const std::vector<std::string>* lookup(const std::string& host) const;
  NetResult<std::vector<IpAddress>> resolve_depth(const std::string& host, int depth) const;

  HostEntries hosts_;
  bool allow_remote_;
};

}  // namespace quorvine::kernel_standin
