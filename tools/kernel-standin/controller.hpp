#pragma once
// The external controller: the kernel's REST API on a loopback address, with the bearer secret,
// the kernel's JSON shapes and status codes, and the HTTP fault switches.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "base/result.hpp"
#include "connections.hpp"
#include "engine.hpp"
#include "faults.hpp"
#include "stop_flag.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace quorvine::kernel_standin {

// What the API reads and changes; the running kernel implements it.
class ControllerBackend {
 public:
  virtual ~ControllerBackend() = default;
  virtual std::shared_ptr<Engine> engine() const = 0;
  virtual ConnectionTracker& tracker() = 0;
  virtual std::string version() const = 0;
  virtual nlohmann::json configs_json() const = 0;
  // PUT /configs; the error becomes a 400 message.
  virtual std::optional<std::string> reload(const std::string& path, const std::string& payload,
                                            bool force) = 0;
  // PATCH /configs; false for a body the kernel refuses ("Body invalid").
  virtual bool patch_configs(const nlohmann::json& body) = 0;
  // PUT /providers/proxies/{name}; none when unknown, else the fetch error or empty.
  virtual std::optional<std::string> update_proxy_provider(const std::string& name) = 0;
  // GET /standin/config (stand-in only): the text of the running configuration as it reached the
  // kernel, its top-level keys, and how many reloads and PATCHes it took.
  virtual nlohmann::json applied_config() const = 0;
};

class Controller {
 public:
  Controller(ControllerBackend& backend, const Faults& faults, std::string secret);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Binds the loopback address ("127.0.0.1:9090", "[::1]:0", "localhost:9090"); any other host is
  // refused. Returns the address actually bound, as "host:port".
  base::Result<std::string, std::string> start(const std::string& address);
  void stop();

 private:
  class Router;
  ControllerBackend& backend_;
  const Faults& faults_;
  std::string secret_;
  std::shared_ptr<StopFlag> stopping_;
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<Router> router_;
  std::thread listener_;
};

}  // namespace quorvine::kernel_standin
