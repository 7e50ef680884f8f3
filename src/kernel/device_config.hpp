#pragma once
// The delegated TUN device's section put into every configuration the application's kernel runs or
// reloads while it uses a device the helper opened.

#include <string>
#include <string_view>

#include "base/yaml.hpp"
#include "store/error.hpp"

namespace quorvine::runtime {

inline constexpr std::string_view kIpv6ChangedText =
    "配置的 IPv6 设置已变化，请停止代理后重新应用配置";
inline constexpr std::string_view kRootNotMappingText = "配置根节点必须是 YAML 对象";

// The configuration text with its top-level `tun` replaced by (or set to) a copy of
// `device_config`, after checking that the configuration's `ipv6` agrees with the device's
// `inet6-address`. Nothing else in the text changes meaning.
Result<std::string> with_device_config(std::string_view yaml,
                                       const base::yaml::Node& device_config);

}  // namespace quorvine::runtime
