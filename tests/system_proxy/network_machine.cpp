/*
 * Builds a simulated Mac for the system proxy tests and plays the device runtime that changes
 * proxies without the command-line tools. The constructor points HOME and QUORVINE_PLATFORM_ROOT
 * at a temporary directory, so code that reads the environment works on the same directories as
 * the object's own methods. The network state, the tools' faults and their recorded calls are all
 * kept per platform root and reached through it. FakeDeviceRuntime edits that network through a
 * SystemConfiguration session and keeps the proxies it replaced until a request without a service
 * puts them back.
 */
#include "system_proxy/network_machine.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/platform_root.hpp"
#include "platform/system_configuration.hpp"
#include "store/storage.hpp"
#include "system_proxy/snapshot.hpp"

namespace quorvine::test {

namespace {

// The protocol name is a key prefix: "HTTP" fills HTTPEnable, HTTPProxy and HTTPPort. A protocol
// that is off still stores its server and port.
void put_protocol(base::json::Value& dictionary, const std::string& protocol,
                  const StoredProxy& proxy) {
  dictionary[protocol + "Enable"] = proxy.enabled ? 1 : 0;
  dictionary[protocol + "Proxy"] = proxy.server;
  dictionary[protocol + "Port"] = proxy.port;
}

// Parent directories come first because create_symlink does not make them. It throws when the link
// already exists, so a path can be linked once per root.
void link_tool(const fs::path& root, std::string_view macos_path, const char* built) {
  const fs::path target = platform::under_root(root, macos_path);
  fs::create_directories(target.parent_path());
  fs::create_symlink(built, target);
}

}  // namespace

base::json::Value proxies(StoredProxy http, StoredProxy https, StoredProxy socks,
                          std::vector<std::string> exceptions, std::string pac_url, bool pac,
                          bool discovery) {
  base::json::Value dictionary = base::json::Value::object();
  put_protocol(dictionary, "HTTP", http);
  put_protocol(dictionary, "HTTPS", https);
  put_protocol(dictionary, "SOCKS", socks);
  // An empty list is stored as an empty array, not left out; likewise an empty PAC URL below
  // becomes an empty string.
  dictionary["ExceptionsList"] = exceptions;
  dictionary["ProxyAutoConfigEnable"] = pac ? 1 : 0;
  dictionary["ProxyAutoConfigURLString"] = pac_url;
  dictionary["ProxyAutoDiscoveryEnable"] = discovery ? 1 : 0;
  return dictionary;
}

net::Service service(std::string id, std::string name, std::string device, std::string ipv4,
                     base::json::Value proxy_dictionary) {
  return net::Service{.id = std::move(id),
                      .name = std::move(name),
                      .hardware_port = "Ethernet",
                      .device = std::move(device),
                      .enabled = true,
                      .ipv4 = std::move(ipv4),
                      .ipv6 = "",
                      .proxies = std::move(proxy_dictionary)};
}

net::State two_configured_services() {
  net::State state;
  state.services.push_back(
      service("A1B2C3D4-0001", "Wi-Fi", "en0", "192.168.1.20",
              proxies({false, "proxy.corp.example", 3128}, {true, "secure.corp.example", 8443},
                      {false, "socks.corp.example", 1080}, {"*.corp.example", "10.0.0.0/8"},
                      "http://wpad.corp.example/proxy.pac", true, true)));
  // Unlike the first service, this one has HTTP on instead of HTTPS, no bypass entries and, by the
  // default arguments, no PAC or discovery. Settings that ended up on the wrong service would
  // therefore show in the state.
  state.services.push_back(
      service("A1B2C3D4-0002", "USB 10/100/1000 LAN", "en7", "10.1.2.3",
              proxies({true, "gateway.example", 8080}, {false, "gateway.example", 8081},
                      {false, "gateway.example", 1081}, {})));
  return state;
}

// The edits work in place on a dictionary that a takeover has already filled. With SOCKS off, HTTP
// and HTTPS still lead to the port, and turning PAC on touches no protocol key, so both count as
// still pointing.
std::vector<UserProxyChange> user_proxy_changes() {
  return {
      {"proxies switched off",
       [](base::json::Value& proxies) {
         for (const char* protocol : {"HTTP", "HTTPS", "SOCKS"}) {
           proxies[std::string(protocol) + "Enable"] = 0;
         }
       },
       false},
      {"SOCKS switched off", [](base::json::Value& proxies) { proxies["SOCKSEnable"] = 0; }, true},
      {"another proxy",
       [](base::json::Value& proxies) {
         for (const char* protocol : {"HTTP", "HTTPS", "SOCKS"}) {
           proxies[std::string(protocol) + "Proxy"] = "10.9.9.9";
           proxies[std::string(protocol) + "Port"] = 8080;
         }
       },
       false},
      {"PAC turned on",
       [](base::json::Value& proxies) {
         proxies["ProxyAutoConfigURLString"] = "http://pac.example/proxy.pac";
         proxies["ProxyAutoConfigEnable"] = 1;
       },
       true},
  };
}

std::vector<std::string> complete_bypass() {
  return {"localhost", "127.0.0.1", "::1", "*.local"};
}

// Both edits address services[1], so the state needs at least two services. The rename changes the
// name alone; id and device still identify the service.
std::vector<ServiceChange> service_changes() {
  return {
      {"removed", [](net::State& state) { state.services.erase(state.services.begin() + 1); },
       std::nullopt},
      {"renamed", [](net::State& state) { state.services[1].name = "USB LAN (2)"; }, "USB LAN (2)"},
  };
}

// The capture is a copy, so the caller's snapshot stays as it was. It must hold a MacosSnapshot,
// or std::get throws.
system_proxy::SystemProxySnapshot as_taken_over(
    system_proxy::SystemProxySnapshot capture,
    const std::vector<system_proxy::AutoProxyState>& found, std::uint16_t port) {
  std::get<system_proxy::MacosSnapshot>(capture).taken_over = true;
  std::get<system_proxy::MacosSnapshot>(capture).endpoints =
      std::vector<system_proxy::ProxyEndpoint>{{.server = "127.0.0.1", .port = port}};
  auto& services = std::get<system_proxy::MacosSnapshot>(capture).services;
  EXPECT_EQ(services.size(), found.size());
  // EXPECT_EQ reports a size mismatch but does not stop, so the loop keeps within both lists. With
  // two services and one found state, index 0 alone is filled.
  for (std::size_t i = 0; i < services.size() && i < found.size(); ++i) {
    services[i].auto_proxy = found[i];
  }
  return capture;
}

net::State own_endpoint_switched_off(net::State state, std::uint16_t port) {
  for (net::Service& service : state.services) {
    // A service may have no dictionary or a JSON null, and value() throws on anything but an
    // object.
    if (!service.proxies || !service.proxies->is_object()) {
      continue;
    }
    base::json::Value& dictionary = *service.proxies;
    for (const std::string protocol : {"HTTP", "HTTPS", "SOCKS"}) {
      if (dictionary.value(protocol + "Enable", 0) == 1 &&
          dictionary.value(protocol + "Proxy", "") == "127.0.0.1" &&
          dictionary.value(protocol + "Port", 0) == port) {
        dictionary[protocol + "Enable"] = 0;
      }
    }
  }
  return state;
}

void as_older_document(const fs::path& path) {
  base::json::Value document;
  {
    // The inner block closes the input stream before the same path is written below.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string error;
    ASSERT_TRUE(base::json::parse(text.str(), document, error)) << error;
  }
  // Erasing an absent key would pass silently, so a document without the two keys fails here. As
  // in the other void helpers, ASSERT leaves this function but not the calling test.
  ASSERT_TRUE(document.is_object() && document.contains("takenOver") &&
              document.contains("endpoints"))
      << document.dump();
  document.erase("takenOver");
  document.erase("endpoints");
  ASSERT_TRUE(system_proxy::write_snapshot_bytes(path, base::json::write_pretty(document)).ok());
}

// Members are initialised in the order the class declares them: dir_ must exist before the paths
// derived from it, and the paths before the variables that carry them. Destruction runs the other
// way, so the variables go before the directory.
NetworkMachine::NetworkMachine()
    : root_(dir_.platform_root("root")),
      home_(dir_.path() / "home"),
      home_variable_("HOME", home_.string()),
      root_variable_("QUORVINE_PLATFORM_ROOT", root_.string()) {
  fs::create_directories(home_);
  link_tool(root_, "/usr/sbin/networksetup", QUORVINE_NETWORKSETUP);
  link_tool(root_, "/sbin/route", QUORVINE_ROUTE);
  link_tool(root_, "/usr/sbin/netstat", QUORVINE_NETSTAT);
}

fs::path NetworkMachine::data_dir() const {
  return home_ / "Library/Application Support" / std::string(storage::kApplicationIdentifier);
}

system_proxy::App NetworkMachine::app(system_proxy::DeviceRuntime* runtime) const {
  return system_proxy::App{.data_dir = data_dir(), .runtime = runtime};
}

fs::path NetworkMachine::snapshot_path() const {
  return data_dir() / "runtime/system-proxy-snapshot.json";
}

void NetworkMachine::set_state(const net::State& state) const {
  const auto written = net::write(root_, state);
  ASSERT_TRUE(written.ok()) << written.error();
}

// ASSERT cannot be used in a function that returns a value, so a failed read is recorded as a test
// failure and an empty state is returned.
net::State NetworkMachine::state() const {
  auto read = net::read(root_);
  EXPECT_TRUE(read.ok());
  return read.ok() ? *read : net::State{};
}

// Reads without parsing, so a comparison also catches changes in formatting or key order. A file
// that cannot be opened gives an empty string.
std::string NetworkMachine::state_text() const {
  std::ifstream in(net::state_path(root_), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void NetworkMachine::set_faults(const std::vector<platform_tools::Fault>& faults) const {
  const auto written = platform_tools::set_faults(root_, faults);
  ASSERT_TRUE(written.ok());
}

std::vector<platform_tools::Call> NetworkMachine::calls() const {
  return platform_tools::calls(root_);
}

void NetworkMachine::clear_calls() const {
  platform_tools::clear_calls(root_);
}

void NetworkMachine::save_mixed_port(std::uint16_t port) const {
  auto store = storage::AppStorage::from_root(data_dir());
  ASSERT_TRUE(store.ok());
  // Loading first keeps the other stored settings; the port alone is replaced.
  auto settings = store->settings();
  ASSERT_TRUE(settings.ok());
  settings->mixed_port = port;
  ASSERT_TRUE(store->save_settings(*settings).ok());
}

Status FakeDeviceRuntime::set_device_proxy(std::uint16_t port,
                                           const std::optional<std::string>& service_id) {
  namespace sc = platform::system_configuration;
  // Recorded before the failure check, so requests that fail are listed too.
  requests.emplace_back(port, service_id);
  if (service_id) {
    proxy_set = true;  // set before the request is sent, as the runtime does
  }
  // A failed request leaves the preferences and held_ alone. proxy_set is then true after a failed
  // takeover, and keeps its earlier value after a failed release.
  if (failure) {
    return fail(*failure);
  }
  auto session = sc::Preferences::create(root_, "helper");
  EXPECT_TRUE(session && session->lock(false));
  if (service_id) {
    const auto held = session->copy_service(*service_id);
    EXPECT_TRUE(held.has_value());
    // A service without proxies is held as JSON null. The loopback dictionary then starts from an
    // empty object, while the release writes the null back.
    held_.emplace(*service_id, held->proxies_protocol.value_or(nullptr));
    base::json::Value loopback =
        held_->second.is_object() ? held_->second : base::json::Value::object();
    // The other keys, such as the bypass list and PAC, carry over from the held copy.
    for (const char* protocol : {"HTTP", "HTTPS", "SOCKS"}) {
      loopback[std::string(protocol) + "Enable"] = 1;
      loopback[std::string(protocol) + "Proxy"] = "127.0.0.1";
      loopback[std::string(protocol) + "Port"] = port;
    }
    session->set_proxies(*service_id, loopback);
  } else if (held_) {
    // A release with nothing held skips this and commits no proxy change.
    session->set_proxies(held_->first, held_->second);
    held_.reset();
  }
  EXPECT_TRUE(session->commit());
  // Cleared after the commit, so the flag stays set for as long as the loopback proxies may be in
  // force.
  if (!service_id) {
    proxy_set = false;
  }
  return {};
}

}  // namespace quorvine::test
