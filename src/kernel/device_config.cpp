#include "kernel/device_config.hpp"

#include "base/yaml.hpp"
#include "base/yaml_edit.hpp"

namespace quorvine::runtime {

namespace yaml = base::yaml;

namespace {

constexpr std::string_view kTunKey = "tun";
constexpr std::string_view kIpv6Key = "ipv6";
constexpr std::string_view kInet6AddressKey = "inet6-address";

// A configuration without a readable `ipv6` boolean runs with IPv6, as the kernel does.
bool configuration_wants_ipv6(const yaml::Node& root) {
  return yaml::as_bool(yaml::find(root, kIpv6Key)).value_or(true);
}

bool device_has_ipv6(const yaml::Node& device_config) {
  const yaml::Node addresses = yaml::find(device_config, kInet6AddressKey);
  return addresses.IsDefined() && yaml::is_sequence(addresses) && addresses.size() > 0;
}

}  // namespace

Result<std::string> with_device_config(std::string_view yaml_text,
                                       const yaml::Node& device_config) {
  auto parsed = yaml::parse(yaml_text);
  if (!parsed) {
    return fail(AppError::config(std::move(parsed).error()));
  }
  yaml::Node root = std::move(parsed).value();
  if (configuration_wants_ipv6(root) != device_has_ipv6(device_config)) {
    return fail(AppError::conflict(std::string(kIpv6ChangedText)));
  }
  if (!yaml::is_mapping(root)) {
    return fail(AppError::config(std::string(kRootNotMappingText)));
  }
  // A deep copy, so that editing the written configuration never reaches the caller's mapping.
  yaml::insert(root, kTunKey, (device_config).clone());
  auto written = yaml::write(root);
  if (!written) {
    return fail(AppError::config(std::move(written).error()));
  }
  return std::move(written).value();
}

}  // namespace quorvine::runtime
