#include "support/hostile_tun_config.hpp"

#include <cstddef>
#include <functional>

#include "support/hostile_yaml.hpp"

namespace quorvine::test {

namespace {

constexpr std::size_t kFullSize = 4U * 1024U * 1024U;

// `head` followed by as many numbered units as fit in the full size.
std::string fill(std::string head, const std::function<std::string(std::size_t)>& unit) {
  for (std::size_t index = 0;; ++index) {
    const std::string next = unit(index);
    if (head.size() + next.size() > kFullSize) {
      return head;
    }
    head += next;
  }
}

std::string number(std::size_t index) {
  return std::to_string(index);
}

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

std::vector<LargeTunConfig> accepted_large_tun_configs() {
  const std::string head = accepted_tun_config() +
                           "mixed-port: 7890\n"
                           "mode: rule\n"
                           "log-level: info\n"
                           "dns:\n"
                           "  enable: true\n"
                           "  listen: 127.0.0.1:1053\n"
                           "  nameserver: [https://doh.pub/dns-query, 223.5.5.5]\n";
  return {
      {"block_proxies", fill(head + "proxies:\n",
                             [](std::size_t i) {
                               return "  - name: \"香港 " + number(i) +
                                      "\"\n"
                                      "    type: ss\n"
                                      "    server: node" +
                                      number(i) +
                                      ".example.com\n"
                                      "    port: 8388\n"
                                      "    cipher: aes-128-gcm\n"
                                      "    password: pw" +
                                      number(i) +
                                      "\n"
                                      "    udp: true\n";
                             })},
      {"flow_proxies", fill(head + "proxies:\n",
                            [](std::size_t i) {
                              return "  - {name: n" + number(i) +
                                     ", type: trojan, server: 203.0.113." + number(i % 250) +
                                     ", port: 443, password: pw, sni: example.com}\n";
                            })},
      {"rules", fill(head + "rules:\n",
                     [](std::size_t i) {
                       return "  - DOMAIN-SUFFIX,site" + number(i) + ".example.com,Proxy\n";
                     })},
      {"hosts", fill(head + "hosts:\n",
                     [](std::size_t i) {
                       return "  'host" + number(i) + ".example.com': 10.0." +
                              number(i / 250 % 250) + "." + number(i % 250) + "\n";
                     })},
      {"path_list",
       fill(head + "x:\n  paths:\n",
            [](std::size_t i) { return "    - ./ruleset/r" + number(i) + ".yaml\n"; })},
      {"providers", fill(head + "rule-providers:\n",
                         [](std::size_t i) {
                           return "  r" + number(i) +
                                  ":\n"
                                  "    type: http\n"
                                  "    behavior: domain\n"
                                  "    url: https://rules.example.com/r" +
                                  number(i) +
                                  ".yaml\n"
                                  "    path: ./ruleset/r" +
                                  number(i) +
                                  ".yaml\n"
                                  "    interval: 86400\n";
                         })},
  };
}

}  // namespace quorvine::test
