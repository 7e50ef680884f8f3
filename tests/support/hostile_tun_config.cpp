/*
 * Generates configurations for testing the privileged TUN policy, each paired with the start of
 * the expected refusal where one is due. Every whole configuration grows from one small accepted
 * text, so that the part added or changed is what decides the outcome. The large ones repeat a
 * short unit up to a byte limit, while the refused options append a section to the accepted text
 * or replace one of its lines. Nothing is cached: each call builds its texts again, which costs
 * megabytes for the large tables.
 */
#include "support/hostile_tun_config.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "support/hostile_yaml.hpp"

namespace quorvine::test {

namespace {

// 4,194,304 bytes. Sizes are counted in bytes, not characters.
constexpr std::size_t kFullSize = 4U * 1024U * 1024U;

// `head` followed by as many numbered units as fit in the full size.
std::string fill(std::string head, const std::function<std::string(std::size_t)>& unit) {
  // A unit is added whole or not at all, so the YAML never ends in the middle of an entry. `unit`
  // must not return an empty text, or the size would never grow and the loop would not end.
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

// The text ends in a line feed, so a top-level section can be appended as it is.
// refused_tun_options finds lines here by their keys, so a key renamed here must be renamed there
// too.
std::string accepted_tun_config(std::uint16_t controller_port) {
  return "allow-lan: false\n"
         "bind-address: 127.0.0.1\n"
         "external-controller: 127.0.0.1:" +
         std::to_string(controller_port) +
         "\n"
         "secret: s3cret\n"
         "tun:\n"
         "  enable: true\n"
         "  auto-route: true\n";
}

std::vector<HostileTunConfig> hostile_tun_configs() {
  const std::string prefix = accepted_tun_config();
  // The 16 bytes are for the few characters around the repeated part, such as "x: {" and "}". With
  // the default port the prefix takes 131 bytes, which leaves 4,194,157.
  const std::size_t room = kFullSize - prefix.size() - 16;
  // Each count is the room divided by the unit's length, such as 405 for four bytes of indent, 200
  // brackets each way and a line feed. flow_mapping holds 699,026 pairs, about 1.4 million
  // scalars, and so passes the node limit; duplicate_keys takes a quarter of that, about 350,000,
  // to stay below it and reach the duplicate check. long_path_list gives up four units for its
  // longer frame and puts its one absolute path last, after all the relative ones.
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

std::vector<HostileTunConfig> refused_tun_sections() {
  // The field's dotted path completes each of these. It names the setting at fault rather than its
  // section: the ntp entry expects "ntp.write-to-system", although `enable` stands before it.
  const std::string listener = "特权 TUN 配置禁止监听字段：";
  const std::string forbidden = "特权 TUN 配置禁止字段：";
  const std::string system = "特权 TUN 配置禁止修改系统设置：";
  return {
      {"iptables", "iptables:\n  enable: true\n  inbound-interface: lo\n",
       system + "iptables.enable"},
      {"ebpf", "ebpf:\n  redirect-to-tun: [eth0]\n", system + "ebpf.redirect-to-tun"},
      {"ntp", "ntp:\n  enable: true\n  write-to-system: true\n", system + "ntp.write-to-system"},
      {"external-doh-server", "external-doh-server: /dns-query\n",
       listener + "external-doh-server"},
      {"ss-config", "ss-config: ss://YWVzLTEyOC1nY206cHc@0.0.0.0:8388\n", listener + "ss-config"},
      {"tuic-server", "tuic-server:\n  enable: true\n  listen: 0.0.0.0:8443\n",
       listener + "tuic-server"},
      {"listeners", "listeners:\n  - {name: in, type: mixed, listen: 0.0.0.0, port: 7999}\n",
       forbidden + "listeners"},
      {"tunnels", "tunnels:\n  - tcp,0.0.0.0:7998,example.com:80,DIRECT\n", forbidden + "tunnels"},
      {"external-ui", "external-ui: ui\n", forbidden + "external-ui"},
      {"authentication", "authentication: [\"u:p\"]\n", forbidden + "authentication"},
      {"script", "script:\n  code: x\n", forbidden + "script"},
      {"unix controller", "external-controller-unix: mihomo.sock\n",
       listener + "external-controller-unix"},
      {"provider path outside",
       "rule-providers:\n  r:\n    type: file\n    behavior: domain\n    path: /etc/hosts\n",
       "特权 TUN 配置拒绝不安全路径字段：path"},
  };
}

std::vector<HostileTunConfig> refused_tun_options(const std::string& accepted) {
  std::vector<HostileTunConfig> options;
  for (HostileTunConfig& section : refused_tun_sections()) {
    // `accepted` must end in a line feed, or the section's first key would join its last line. The
    // section's key must also be absent from it, or the text would hold a duplicate.
    options.push_back({section.name, accepted + section.text, std::move(section.refusal_start)});
  }
  // `accepted` with its line that starts with `from` replaced by `to`.
  const auto changed = [&accepted](std::string_view from, std::string_view to) {
    std::string text = accepted;
    // This finds the first occurrence anywhere, not only at a line start, so `from` must not
    // appear earlier in the text. The two spaces in "  auto-route:" belong to the match and are
    // written back by the replacement.
    const std::size_t at = text.find(from);
    // Without the key the text comes back unchanged and would still be accepted, so `accepted`
    // needs every key named below.
    if (at != std::string::npos) {
      // The line feed stays: "allow-lan: false" becomes "allow-lan: true" and the next line is
      // untouched.
      text.replace(at, text.find('\n', at) - at, to);
    }
    return text;
  };
  options.push_back(
      {"allow-lan", changed("allow-lan:", "allow-lan: true"), "特权 TUN 配置必须关闭 allow-lan"});
  // The star is quoted because a bare one would start a YAML alias.
  options.push_back({"bind-address", changed("bind-address:", "bind-address: '*'"),
                     "特权 TUN 配置只能绑定 127.0.0.1"});
  options.push_back({"controller on every address",
                     changed("external-controller:", "external-controller: 0.0.0.0:9090"),
                     "特权 TUN 控制端只能绑定 127.0.0.1"});
  // The address stays on loopback, so the port alone is at fault; 0 lies just below the allowed
  // range.
  options.push_back({"controller on a port the kernel picks",
                     changed("external-controller:", "external-controller: 127.0.0.1:0"),
                     "特权 TUN 控制端端口必须是 1 到 65535 之间的十进制数"});
  options.push_back({"no automatic routing", changed("  auto-route:", "  auto-route: false"),
                     "特权 TUN 配置必须显式启用 TUN 与自动路由"});
  // The replacement holds two lines: `auto-route` stays true, so the check for automatic routing
  // still passes.
  options.push_back({"firewall redirect",
                     changed("  auto-route:", "  auto-route: true\n  auto-redirect: true"),
                     "特权 TUN 配置禁止修改系统设置：tun.auto-redirect"});
  return options;
}

std::vector<LargeTunConfig> accepted_large_tun_configs() {
  // Ordinary settings with loopback addresses, so that each text resembles a real profile and
  // stays acceptable.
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
                               // The index keeps names distinct.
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
                              // The remainder keeps the last part of the address between 0 and
                              // 249. Servers therefore repeat, but names do not.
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
                           // The path is relative and stays below the kernel's folder, unlike the
                           // /etc/hosts of the refused provider.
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
