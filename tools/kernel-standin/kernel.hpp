#pragma once
// Run mode: loads the configuration, serves the mixed port and the controller, applies reloads
// and PATCHes, and waits for a signal.

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "command_line.hpp"
#include "config.hpp"
#include "connections.hpp"
#include "controller.hpp"
#include "engine.hpp"
#include "faults.hpp"
#include "mixed_server.hpp"

namespace quorvine::kernel_standin {

class Kernel : public ProxyContext, public ControllerBackend {
 public:
  Kernel(CommandLine line, Faults faults, ParseOptions options);
  ~Kernel() override;

  // Serves until SIGINT or SIGTERM; returns the exit status. Signals must already be blocked in
  // every thread (the caller blocks them before anything starts).
  int run();

  // ProxyContext and ControllerBackend.
  std::shared_ptr<Engine> engine() const override;
  Mode mode() const override;
  ConnectionTracker& tracker() override { return tracker_; }
  std::string version() const override;
  nlohmann::json configs_json() const override;
  std::optional<std::string> reload(const std::string& path, const std::string& payload,
                                    bool force) override;
  bool patch_configs(const nlohmann::json& body) override;
  std::optional<std::string> update_proxy_provider(const std::string& name) override;
  nlohmann::json applied_config() const override;

 private:
  // Puts a parsed configuration to work; listeners are recreated only when `force`.
  void apply(Config config, bool force);
  void swap_engine(std::shared_ptr<Engine> next, bool keep_choices);
  void restart_mixed(std::uint16_t port);
  void check_tun(const TunSettings& tun, bool fatal);
  void start_controller();
  void start_background_threads();

  CommandLine line_;
  Faults faults_;
  ParseOptions options_;
  std::mutex reload_mutex_;  // one reload or PATCH at a time
  mutable std::mutex engine_mutex_;
  std::shared_ptr<Engine> engine_;
  mutable std::mutex settings_mutex_;
  General settings_;
  // What the running configuration was made from, whatever of it the stand-in models: every key
  // that reached the kernel shows here.
  std::string applied_text_;
  std::size_t reloads_ = 0;
  std::size_t patches_ = 0;
  ConnectionTracker tracker_;
  MixedServer mixed_;
  std::unique_ptr<Controller> controller_;
};

// Prints the log lines of MIHOMO_STANDIN_NOISY_LOG (shared with the test mode).
void print_noisy_log_lines();

}  // namespace quorvine::kernel_standin
