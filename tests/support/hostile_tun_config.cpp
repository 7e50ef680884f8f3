#include "support/hostile_tun_config.hpp"

#include <cstddef>

#include "support/hostile_yaml.hpp"

namespace quorvine::test {

namespace {

constexpr std::size_t kFullSize = 4U * 1024U * 1024U;

}  // namespace

std::string accepted_tun_config() {
  return "allow-lan: false\n"
         "bind-address: 127.0.0.1\n"
         "external-controller: 127.0.0.1:0\n"
         "secret: s3cret\n"
         "tun:\n"
         "  enable: true\n"
         "  auto-route: true\n";
}

std::vector<HostileTunConfig> hostile_tun_configs() {
  const std::string prefix = accepted_tun_config();
  const std::size_t room = kFullSize - prefix.size() - 16;
  return {
      {"flow_mapping", prefix + "x: {" + repeat("a: 1, ", room / 6) + "}\n",
       "document expands to more than 1000000 nodes"},
      {"duplicate_keys", prefix + "x: {" + repeat("a: 1, ", (room / 6) / 4) + "}\n",
       "特权 TUN 配置包含重复字段：a"},
      {"deep_nesting",
       prefix + "x:\n" + repeat("  - " + repeat("[", 200) + repeat("]", 200) + "\n", room / 405),
       "nesting deeper than 64 levels"},
      {"alias_bomb", prefix + "x: [" + repeat("&a x, *a, ", room / 10) + "]\n",
       "aliases are not accepted"},
      {"long_path_list", prefix + "x:\n  paths: [" + repeat("a/b/c/d, ", room / 9 - 4) + "/x]\n",
       "特权 TUN 配置拒绝不安全路径字段：paths"},
  };
}

}  // namespace quorvine::test
