#pragma once
// Configurations a caller might send the privileged helper to slow its policy down: each of the
// full 4 MiB, and the start of the text the policy refuses it with. Shared by the policy's tests
// and its benchmark.

#include <cstdint>
#include <string>
#include <vector>

namespace quorvine::test {

// A configuration the policy accepts: loopback only (the controller on `controller_port`), a
// secret, TUN with automatic routing. A test that starts a kernel with it names a free port.
std::string accepted_tun_config(std::uint16_t controller_port = 9090);

struct HostileTunConfig {
  std::string name;
  std::string text;
  std::string refusal_start;
};

std::vector<HostileTunConfig> hostile_tun_configs();

// Sections a root kernel must not take, each as top-level YAML to add to a configuration (`text`),
// with the policy's refusal of it: what opens listeners beyond the loopback controller, what
// changes the system (firewall, eBPF, the clock), what runs code, and paths outside the kernel's
// folder.
std::vector<HostileTunConfig> refused_tun_sections();

// Every option the policy refuses, written into `accepted` (a whole configuration it accepts, in
// the form of accepted_tun_config): each of refused_tun_sections added, and its LAN access,
// binding, controller and TUN routing each changed.
std::vector<HostileTunConfig> refused_tun_options(const std::string& accepted);

struct LargeTunConfig {
  std::string name;
  std::string text;
};

// Configurations the policy accepts, each of nearly the full 4 MiB: what a large real profile
// looks like once it is made safe (many proxies, groups, rules and providers with their paths).
std::vector<LargeTunConfig> accepted_large_tun_configs();

}  // namespace quorvine::test
