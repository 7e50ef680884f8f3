#pragma once
// The privileged configuration policy: what a configuration must be before a kernel runs it as
// root. A pure check of one byte string; it reads no file and takes no lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/yaml.hpp"
#include "platform/xpc.hpp"

namespace quorvine::tun_service::daemon {

template <typename T>
using Result = base::Result<T, std::string>;
using Status = base::Status<std::string>;

inline constexpr std::size_t kConfigLimit = 4U * 1024U * 1024U;
// A kernel configuration nests a few levels; anything deeper is refused while it is read.
inline constexpr std::size_t kConfigMaxDepth = 64;
inline constexpr std::size_t kConfigMaxNodes = 1'000'000;

// The controller's port is not one the helper can pin and check.
inline constexpr std::string_view kControllerPortText =
    "特权 TUN 控制端端口必须是 1 到 65535 之间的十进制数";

// The bytes of the request's "config" data value, borrowed from the request.
Result<std::string_view> read_config(const platform::xpc::Dictionary& request);

// Success, or the text of the first rule the configuration breaks.
Status validate_config(std::string_view bytes);

// The port of the loopback controller a configuration names ("127.0.0.1:9090"): decimal digits
// from 1 to 65535, as the policy requires; none otherwise.
std::optional<std::uint16_t> controller_port(std::string_view bytes);

// `bytes`, a configuration that passed the policy, written again with the controller's secret set
// to `secret` and its address set to 127.0.0.1 and `port` (never 0), whatever it named; the
// result passes the policy too. The kernel then owes who may reach its controller to the helper,
// never to what the caller wrote nor to how the kernel treats a changed controller.
Result<std::string> with_controller(std::string_view bytes, std::uint16_t port,
                                    std::string_view secret);

// Refuses absolute, home-relative and parent-escaping strings under path-bearing keys, anywhere
// below `node`. `key` is the mapping key `node` stands under, absent at the root.
Status reject_unsafe_paths(const base::yaml::Node& node, std::optional<std::string_view> key);

}  // namespace quorvine::tun_service::daemon
