#pragma once
// A running stand-in kernel for integration tests: writes the configuration into a temporary
// home, starts `mihomo -d HOME -f HOME/config.yaml -ext-ctl 127.0.0.1:0 -secret S`, and reads
// the controller's port from its "RESTful API listening at" line. The mixed port is a free
// loopback port written into the configuration.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel_standin/child_process.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::test {

inline constexpr std::string_view kStandinPath = QUORVINE_STANDIN_PATH;
inline constexpr std::chrono::seconds kStartupLimit{10};

using Env = std::vector<std::pair<std::string, std::string>>;

class RunningStandin {
 public:
  RunningStandin(std::unique_ptr<ChildProcess> process, std::uint16_t controller_port,
                 std::uint16_t mixed_port, std::string secret);

  ChildProcess& process() { return *process_; }
  std::uint16_t controller_port() const { return controller_port_; }
  std::uint16_t mixed_port() const { return mixed_port_; }

  // A client for the controller that sends the bearer secret.
  std::unique_ptr<httplib::Client> client() const;
  httplib::Result get(const std::string& path) const;
  httplib::Result put(const std::string& path, const nlohmann::json& body) const;
  httplib::Result patch(const std::string& path, const nlohmann::json& body) const;
  httplib::Result del(const std::string& path) const;
  // GET that must answer 200 with JSON.
  nlohmann::json get_json(const std::string& path) const;

 private:
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t controller_port_;
  std::uint16_t mixed_port_;
  std::string secret_;
};

class StandinTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kSecret = "test-secret";

  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path write_file(const std::string& name, std::string_view content) const;
  // Starts run mode; `yaml` is the configuration without mixed-port, which is added.
  std::unique_ptr<RunningStandin> start(std::string_view yaml, const Env& env = {});
  // Runs the stand-in with arguments to completion.
  Completed run(const std::vector<std::string>& args, const Env& env = {},
                const std::string& stdin_text = "") const;

 private:
  TempDir home_;
};

// Percent-encodes a name as one path segment.
std::string path_segment(std::string_view name);

// Number of open descriptors of a process (entries of /proc/<pid>/fd).
std::size_t open_descriptor_count(int pid);

}  // namespace quorvine::test
