// The application's helper client as a small program, so that tests can run it as another user
// from a bundle of their own: `client <op> [arguments]` prints one JSON line with the outcome.

#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tun_client/client.hpp"
#include "tun_client/macos_service.hpp"

namespace client = quorvine::tun_service::client;
using json = nlohmann::ordered_json;

namespace {

std::string read_file(const char* path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

json snapshot_of(const client::RuntimeSnapshot& snapshot) {
  json out = {{"ok", true},
              {"running", snapshot.running},
              {"pid", snapshot.pid.value_or(0)},
              {"protocol_version", snapshot.protocol_version}};
  if (snapshot.last_error) {
    out["last_error"] = *snapshot.last_error;
  }
  if (snapshot.config_path) {
    out["config_path"] = *snapshot.config_path;
  }
  return out;
}

template <typename T>
json failed_or(const client::Result<T>& result, json ok) {
  if (!result) {
    return {{"ok", false}, {"error", result.error()}};
  }
  return ok;
}

json run(const std::vector<std::string>& args) {
  const std::string& op = args.at(0);
  if (op == "status") {
    auto status = client::status_sync();
    return status ? snapshot_of(*status) : failed_or(status, {});
  }
  if (op == "status_loop") {
    const int count = std::stoi(args.at(1));
    int good = 0;
    std::vector<std::string> errors;
    for (int i = 0; i < count; ++i) {
      auto status = client::status_sync();
      if (status && status->protocol_version == 3) {
        ++good;
      } else {
        errors.push_back(status ? "bad protocol version" : status.error());
      }
    }
    return {{"ok", true}, {"good", good}, {"errors", errors}};
  }
  if (op == "prepare") {
    auto prepared = client::prepare(read_file(args.at(1).c_str()));
    return failed_or(prepared, {{"ok", true}});
  }
  if (op == "start") {
    auto started = client::start(read_file(args.at(1).c_str()), args.at(2));
    return started
               ? json{{"ok", true}, {"pid", started->pid}, {"config_path", started->config_path}}
               : failed_or(started, {});
  }
  if (op == "heartbeat") {
    return failed_or(client::heartbeat(args.at(1)), {{"ok", true}});
  }
  if (op == "stop_lease") {
    return failed_or(client::stop_lease(args.at(1)), {{"ok", true}});
  }
  if (op == "stop") {
    return failed_or(client::stop(), {{"ok", true}});
  }
  if (op == "logs") {
    auto logs = client::logs(std::stoull(args.at(1)));
    if (!logs) {
      return failed_or(logs, {});
    }
    json messages = json::array();
    for (const auto& line : *logs) {
      messages.push_back(line.message);
    }
    return {{"ok", true}, {"messages", messages}};
  }
  if (op == "open_device") {
    auto device = client::open_device(args.at(1), args.at(2) == "1");
    if (!device) {
      return failed_or(device, {});
    }
    ifreq request{};
    if (::ioctl(device->get(), TUNGETIFF, &request) != 0) {
      return {{"ok", false}, {"error", std::string("TUNGETIFF: ") + std::strerror(errno)}};
    }
    return {{"ok", true}, {"device", std::string(request.ifr_name)}};
  }
  if (op == "set_device_route") {
    return failed_or(
        client::set_device_route(args.at(1), static_cast<std::uint32_t>(std::stoul(args.at(2))),
                                 args.at(3) == "1"),
        {{"ok", true}});
  }
  if (op == "set_device_proxy") {
    std::optional<client::DeviceProxy> proxy;
    const auto port = static_cast<std::uint16_t>(std::stoul(args.at(2)));
    if (port != 0) {
      proxy = client::DeviceProxy{port, args.at(3)};
    }
    return failed_or(client::set_device_proxy(args.at(1), proxy), {{"ok", true}});
  }
  if (op == "raw") {
    auto reply =
        client::with_connection<client::RuntimeSnapshot>([&](client::Connection& connection) {
          return client::request(args.at(1), connection, client::Dictionary());
        });
    return reply ? snapshot_of(*reply) : failed_or(reply, {});
  }
  // The service registry, as the application's helper administration asks it.
  if (op == "job_status" || op == "register_job" || op == "unregister_job") {
    quorvine::macos_service::Service job(args.at(1), args.size() > 2 && args[2] == "agent"
                                                         ? quorvine::macos_service::Kind::Agent
                                                         : quorvine::macos_service::Kind::Daemon);
    if (op == "job_status") {
      auto status = job.status();
      return status ? json{{"ok", true}, {"status", *status}} : failed_or(status, {});
    }
    return failed_or(op == "register_job" ? job.register_() : job.unregister_inner(false),
                     {{"ok", true}});
  }
  return {{"ok", false}, {"error", "unknown test operation " + op}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: client <op> [arguments]\n");
    return 2;
  }
  std::cout << run(std::vector<std::string>(argv + 1, argv + argc)).dump() << std::endl;
  return 0;
}
