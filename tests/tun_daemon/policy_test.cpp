#include "tun_daemon/policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hostile_tun_config.hpp"
#include "support/hostile_yaml.hpp"

namespace quorvine::tun_service::daemon {
namespace {

constexpr std::string_view kAllowLan = "allow-lan: false\n";
constexpr std::string_view kBind = "bind-address: 127.0.0.1\n";
constexpr std::string_view kController = "external-controller: 127.0.0.1:9090\n";
constexpr std::string_view kSecret = "secret: s3cret\n";
constexpr std::string_view kTun = "tun:\n  enable: true\n  auto-route: true\n";

struct Parts {
  std::string allow_lan{kAllowLan};
  std::string bind{kBind};
  std::string controller{kController};
  std::string secret{kSecret};
  std::string tun{kTun};
  std::string extra;

  std::string text() const { return allow_lan + bind + controller + secret + tun + extra; }
};

std::string with_extra(std::string extra) {
  Parts parts;
  parts.extra = std::move(extra);
  return parts.text();
}

// The accepted configuration with one of its parts written otherwise (or left out).
std::string with_part(std::string Parts::*part, std::string text) {
  Parts parts;
  parts.*part = std::move(text);
  return parts.text();
}

std::string error_of(std::string_view text) {
  auto checked = validate_config(text);
  return checked ? std::string() : checked.error();
}

struct Case {
  std::string name;
  std::string text;
  std::string error;  // empty: accepted
};

std::vector<Case> cases() {
  const std::string path_text = "特权 TUN 配置拒绝不安全路径字段：";
  std::vector<Case> table = {
      {"minimal", Parts().text(), ""},
      {"list root", "- a\n- b\n", "TUN 配置根节点必须是对象"},
      {"string root", "hello\n", "TUN 配置根节点必须是对象"},
      {"null script", with_extra("script:\n"), "特权 TUN 配置禁止字段：script"},
      {"capital Script", with_extra("Script: x\n"), ""},
      {"listeners before tunnels", with_extra("tunnels: []\nlisteners: []\n"),
       "特权 TUN 配置禁止字段：listeners"},
      {"external-ui-url", with_extra("external-ui-url: http://x\n"),
       "特权 TUN 配置禁止字段：external-ui-url"},
      {"authentication", with_extra("authentication: []\n"),
       "特权 TUN 配置禁止字段：authentication"},
      {"quoted false", with_part(&Parts::allow_lan, "allow-lan: 'false'\n"),
       "特权 TUN 配置必须关闭 allow-lan"},
      {"tagged false", with_part(&Parts::allow_lan, "allow-lan: !!bool false\n"), ""},
      {"no allow-lan", with_part(&Parts::allow_lan, ""), "特权 TUN 配置必须关闭 allow-lan"},
      {"bind any", with_part(&Parts::bind, "bind-address: 0.0.0.0\n"),
       "特权 TUN 配置只能绑定 127.0.0.1"},
      {"bind star", with_part(&Parts::bind, "bind-address: '*'\n"),
       "特权 TUN 配置只能绑定 127.0.0.1"},
      {"no bind", with_part(&Parts::bind, ""), "特权 TUN 配置只能绑定 127.0.0.1"},
      {"no controller", with_part(&Parts::controller, ""), "特权 TUN 配置缺少本地控制地址"},
      // A port that is not a decimal number from 1 to 65535 is one the helper cannot pin.
      {"controller port 0", with_part(&Parts::controller, "external-controller: 127.0.0.1:0\n"),
       std::string(kControllerPortText)},
      {"controller port 99999",
       with_part(&Parts::controller, "external-controller: 127.0.0.1:99999\n"),
       std::string(kControllerPortText)},
      {"controller port with a letter",
       with_part(&Parts::controller, "external-controller: 127.0.0.1:9090x\n"),
       std::string(kControllerPortText)},
      {"controller port with a sign",
       with_part(&Parts::controller, "external-controller: 127.0.0.1:+9090\n"),
       std::string(kControllerPortText)},
      {"controller without port",
       with_part(&Parts::controller, "external-controller: '127.0.0.1:'\n"),
       std::string(kControllerPortText)},
      {"controller port 1", with_part(&Parts::controller, "external-controller: 127.0.0.1:1\n"),
       ""},
      {"controller port 65535",
       with_part(&Parts::controller, "external-controller: 127.0.0.1:65535\n"), ""},
      {"controller localhost",
       with_part(&Parts::controller, "external-controller: localhost:9090\n"),
       "特权 TUN 控制端只能绑定 127.0.0.1"},
      {"controller any", with_part(&Parts::controller, "external-controller: 0.0.0.0:9090\n"),
       "特权 TUN 控制端只能绑定 127.0.0.1"},
      {"controller bare", with_part(&Parts::controller, "external-controller: 127.0.0.1\n"),
       "特权 TUN 控制端只能绑定 127.0.0.1"},
      {"tun true", with_part(&Parts::tun, "tun: true\n"), "特权 TUN 配置缺少 tun 节点"},
      {"tun enable only", with_part(&Parts::tun, "tun:\n  enable: true\n"),
       "特权 TUN 配置必须显式启用 TUN 与自动路由"},
      {"relative provider path",
       with_extra("proxy-providers:\n  a:\n    path: ./providers/a.yaml\n"), ""},
      {"absolute path", with_extra("p:\n  path: /etc/x\n"), path_text + "path"},
      {"home path", with_extra("p:\n  path: ~/x\n"), path_text + "path"},
      {"parent path", with_extra("p:\n  path: ../x\n"), path_text + "path"},
      {"inner parent path", with_extra("p:\n  path: a/../../x\n"), path_text + "path"},
      {"backslash parent path", with_extra("p:\n  path: 'a\\..\\x'\n"), path_text + "path"},
      {"Cache-Path", with_extra("Cache-Path: /tmp/x\n"), path_text + "cache-path"},
      {"ca", with_extra("x:\n  ca: /etc/ca.pem\n"), path_text + "ca"},
      {"private-key", with_extra("x:\n  private-key: /k\n"), path_text + "private-key"},
      {"client-certificate", with_extra("x:\n  client-certificate: /c\n"),
       path_text + "client-certificate"},
      {"ca-str", with_extra("x:\n  ca-str: /not/a/path\n"), ""},
      {"second list element", with_extra("x:\n  paths: [a, /b]\n"), path_text + "paths"},
      {"numeric key", with_extra("x:\n  123: /etc/x\n"), ""},
      {"null path", with_extra("x:\n  path: ~\n"), ""},
      // What a root daemon must refuse beyond the named rules.
      {"tagged path", with_extra("x:\n  path: !!str /etc/x\n"), path_text + "path"},
      {"custom tagged path", with_extra("x:\n  path: !mine /etc/x\n"), path_text + "path"},
      {"tagged key", with_extra("x:\n  !!str path: /etc/x\n"), path_text + "path"},
      {"merge brings listeners", with_extra("base: &b {listeners: []}\nextra:\n  <<: *b\n"),
       "merge keys are not accepted at line 10 column 3"},
      {"inline merge", with_extra("x:\n  <<: {path: /etc/x}\n"),
       "merge keys are not accepted at line 9 column 3"},
      {"duplicate allow-lan", with_extra("allow-lan: true\n"),
       "特权 TUN 配置包含重复字段：allow-lan"},
      {"duplicate nested", with_extra("tun:\n  enable: true\n"), "特权 TUN 配置包含重复字段：tun"},
      {"dns on any", with_extra("dns:\n  enable: true\n  listen: 0.0.0.0:1053\n"),
       "特权 TUN 配置的 DNS 只能监听 127.0.0.1"},
      {"dns on loopback", with_extra("dns:\n  listen: 127.0.0.1:1053\n"), ""},
      {"tls controller on any", with_extra("external-controller-tls: 0.0.0.0:9443\n"),
       "特权 TUN 控制端只能绑定 127.0.0.1"},
      {"tls controller on loopback", with_extra("external-controller-tls: 127.0.0.1:9443\n"), ""},
      {"unix controller", with_extra("external-controller-unix: mihomo.sock\n"),
       "特权 TUN 配置禁止监听字段：external-controller-unix"},
      {"doh server", with_extra("external-doh-server: /dns-query\n"),
       "特权 TUN 配置禁止监听字段：external-doh-server"},
      {"shadowsocks inbound", with_extra("ss-config: ss://x@0.0.0.0:8388\n"),
       "特权 TUN 配置禁止监听字段：ss-config"},
      {"empty vmess inbound", with_extra("vmess-config: ''\n"), ""},
      {"tuic enabled", with_extra("tuic-server:\n  enable: true\n  listen: 0.0.0.0:443\n"),
       "特权 TUN 配置禁止监听字段：tuic-server"},
      {"tuic off", with_extra("tuic-server:\n  enable: false\n  listen: 0.0.0.0:443\n"), ""},
      {"no secret", with_part(&Parts::secret, ""), "特权 TUN 配置必须设置控制端密钥"},
      {"empty secret", with_part(&Parts::secret, "secret: ''\n"),
       "特权 TUN 配置必须设置控制端密钥"},
      {"deep nesting", with_extra("x: " + test::repeat("[", 200) + test::repeat("]", 200) + "\n"),
       "nesting deeper than 64 levels at line 8 column 67"},
      // The kernel as root changes nothing of the system beyond its device and routes.
      {"ntp writes the clock", with_extra("ntp:\n  enable: true\n  write-to-system: true\n"),
       "特权 TUN 配置禁止修改系统设置：ntp.write-to-system"},
      {"ntp clock as a string", with_extra("ntp:\n  write-to-system: 'false'\n"),
       "特权 TUN 配置禁止修改系统设置：ntp.write-to-system"},
      {"ntp reads only", with_extra("ntp:\n  enable: true\n  write-to-system: false\n"), ""},
      {"ntp without the clock", with_extra("ntp:\n  enable: true\n  server: time.apple.com\n"), ""},
      {"firewall redirect",
       with_part(&Parts::tun, "tun:\n  enable: true\n  auto-route: true\n  auto-redirect: true\n"),
       "特权 TUN 配置禁止修改系统设置：tun.auto-redirect"},
      {"no firewall redirect",
       with_part(&Parts::tun, "tun:\n  enable: true\n  auto-route: true\n  auto-redirect: false\n"),
       ""},
      {"iptables redirection", with_extra("iptables:\n  enable: true\n  inbound-interface: lo\n"),
       "特权 TUN 配置禁止修改系统设置：iptables.enable"},
      {"iptables off, an interface named",
       with_extra("iptables:\n  enable: false\n  bypass: [a]\n"),
       "特权 TUN 配置禁止修改系统设置：iptables.bypass"},
      {"iptables written as a value", with_extra("iptables: true\n"),
       "特权 TUN 配置禁止修改系统设置：iptables"},
      {"iptables all off", with_extra("iptables:\n  enable: false\n  dns-redirect: false\n"), ""},
      {"ebpf redirect to tun", with_extra("ebpf:\n  redirect-to-tun: [eth0]\n"),
       "特权 TUN 配置禁止修改系统设置：ebpf.redirect-to-tun"},
      {"ebpf auto-redir", with_extra("ebpf:\n  auto-redir: [eth0]\n"),
       "特权 TUN 配置禁止修改系统设置：ebpf.auto-redir"},
      {"empty ebpf", with_extra("ebpf:\n"), ""},
      {"the main routing table",
       with_part(&Parts::tun,
                 "tun:\n  enable: true\n  auto-route: true\n  iproute2-table-index: 254\n"),
       "特权 TUN 配置禁止修改系统设置：tun.iproute2-table-index"},
      {"a routing rule index",
       with_part(&Parts::tun,
                 "tun:\n  enable: true\n  auto-route: true\n  iproute2-rule-index: 0\n"),
       "特权 TUN 配置禁止修改系统设置：tun.iproute2-rule-index"},
      {"a firewall mark",
       with_part(&Parts::tun,
                 "tun:\n  enable: true\n  auto-route: true\n  auto-redirect-output-mark: 0x2024\n"),
       "特权 TUN 配置禁止修改系统设置：tun.auto-redirect-output-mark"},
      {"a firewall address set",
       with_part(&Parts::tun,
                 "tun:\n  enable: true\n  auto-route: true\n  route-address-set: [x]\n"),
       "特权 TUN 配置禁止修改系统设置：tun.route-address-set"},
      {"alias bomb",
       with_extra("a: &a [x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a]\n"),
       "aliases are not accepted at line 9 column 8"},
  };
  return table;
}

TEST(TunPolicyTest, TableOfConfigurations) {
  for (const Case& item : cases()) {
    EXPECT_EQ(error_of(item.text), item.error) << item.name;
  }
}

// The device the root kernel creates: none named, or a name the helper's device layer could have
// made itself.
TEST(TunPolicyTest, DeviceNames) {
  const std::string refused = "特权 TUN 配置的 tun.device 只能是 utun 加编号";
  struct Device {
    std::string yaml;  // the value of tun.device as written
    bool accepted;
  };
  for (const Device& c : std::initializer_list<Device>{{"utun0", true},
                                                       {"utun1024", true},
                                                       {"utun4294967295", true},
                                                       {"''", true},
                                                       {"~", true},
                                                       {"utun", false},
                                                       {"utun01", false},
                                                       {"utun+1", false},
                                                       {"utun-1", false},
                                                       {"utun4294967296", false},
                                                       {"utun1a", false},
                                                       {"Meta", false},
                                                       {"tun0", false},
                                                       {"'utun 1'", false},
                                                       {"../../etc/evil", false},
                                                       {"utun/x", false},
                                                       {"/dev/null", false},
                                                       {"utun" + std::string(36, '1'), false},
                                                       {"1024", false},
                                                       {"[utun0]", false}}) {
    const std::string text = with_part(
        &Parts::tun, "tun:\n  enable: true\n  auto-route: true\n  device: " + c.yaml + "\n");
    EXPECT_EQ(error_of(text), c.accepted ? "" : refused) << c.yaml;
  }
  // Leaving the device out lets the kernel name it.
  EXPECT_EQ(error_of(Parts().text()), "");
}

TEST(TunPolicyTest, SizeNulAndEncodingComeBeforeParsing) {
  const std::string bounds = "TUN 配置大小必须在 1 到 4194304 字节之间";
  EXPECT_EQ(error_of(""), bounds);
  EXPECT_EQ(error_of(std::string(kConfigLimit + 1, ' ')), bounds);
  std::string padded = Parts().text();
  padded += std::string(kConfigLimit - padded.size() - 1, '#') + "\n";
  ASSERT_EQ(padded.size(), kConfigLimit);
  EXPECT_EQ(error_of(padded), "");
  EXPECT_EQ(error_of(std::string("a: [\0", 5)), "TUN 配置包含 NUL 字节");
  EXPECT_EQ(error_of("a: \xff\n"), "TUN 配置不是 UTF-8");
  EXPECT_EQ(error_of("a: [1, 2\n"),
            "did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence "
            "at line 1 column 4");
}

TEST(TunPolicyTest, ReadConfigTakesTheDataValueWithinTheLimit) {
  platform::xpc::Dictionary request;
  EXPECT_EQ(read_config(request).error(), "缺少 TUN 配置");
  request.set_string("config", "allow-lan: false");
  EXPECT_EQ(read_config(request).error(), "缺少 TUN 配置");

  platform::xpc::Dictionary exact;
  exact.set_data("config", platform::xpc::Data(kConfigLimit, 'a'));
  ASSERT_TRUE(read_config(exact));
  EXPECT_EQ(read_config(exact)->size(), kConfigLimit);

  platform::xpc::Dictionary over;
  over.set_data("config", platform::xpc::Data(kConfigLimit + 1, 'a'));
  EXPECT_EQ(read_config(over).error(), "TUN 配置超过大小限制");
}

// Hostile documents of the full size are refused while they are read (bench/ holds their speed).
TEST(TunPolicyTest, HostileDocumentsOfTheFullSizeAreRefused) {
  for (const test::HostileTunConfig& item : test::hostile_tun_configs()) {
    ASSERT_LE(item.text.size(), kConfigLimit) << item.name;
    const std::string error = error_of(item.text);
    EXPECT_TRUE(error.starts_with(item.refusal_start)) << item.name << ": " << error;
  }
}

// Large documents the policy accepts (bench/ holds their speed against a libyaml scan).
TEST(TunPolicyTest, LargeSafeDocumentsAreAccepted) {
  for (const test::LargeTunConfig& item : test::accepted_large_tun_configs()) {
    ASSERT_LE(item.text.size(), kConfigLimit) << item.name;
    EXPECT_GT(item.text.size(), kConfigLimit - 1024) << item.name;
    EXPECT_EQ(error_of(item.text), "") << item.name;
  }
}

}  // namespace
}  // namespace quorvine::tun_service::daemon
