#pragma once
// Runs the scripted helper service (fake_tun_helper) from an executable a test laid out, on the
// helper's socket under the test's platform root, and reads back what it was sent.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.hpp"

namespace quorvine::test {

// The built fake service, to be copied into a test's bundle as quorvine-tun-helper.
std::filesystem::path fake_tun_helper_program();

class FakeTunHelper {
 public:
  // Starts `executable` listening on `socket`, answering with `replies` (see
  // fake_tun_helper_main.cpp), as `uid` when given. Waits until the socket is there.
  FakeTunHelper(const std::filesystem::path& executable, const std::filesystem::path& socket,
                const std::filesystem::path& work, const nlohmann::ordered_json& replies,
                std::optional<uid_t> uid = std::nullopt);
  ~FakeTunHelper();
  FakeTunHelper(const FakeTunHelper&) = delete;
  FakeTunHelper& operator=(const FakeTunHelper&) = delete;

  // Every request read so far, in order.
  std::vector<nlohmann::ordered_json> requests() const;
  pid_t pid() const;

 private:
  std::filesystem::path record_;
  std::optional<base::process::Child> child_;
};

}  // namespace quorvine::test
