#pragma once
// The login item as the system's service registry keeps it: registered or not, per user. This
// build keeps the registration as a marker file under the platform root.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvine::platform {

inline constexpr std::string_view kLoginItemLabel = "com.nolbrek.pallidon.login";

class LoginItemRegistry {
 public:
  // The registry under `root` for the current user.
  explicit LoginItemRegistry(std::filesystem::path root);

  base::Result<bool, std::string> registered(std::string_view label) const;
  base::Result<base::Unit, std::string> set_registered(std::string_view label, bool on) const;

 private:
  std::filesystem::path marker(std::string_view label) const;

  std::filesystem::path folder_;
};

}  // namespace quorvine::platform
