/*
 * Records a login item as a marker file named by its label, in a folder whose name carries the
 * real user id. The existence of the file is the whole registration; the label written into it is
 * not read back here.
 */
#include "platform/login_item.hpp"

#include <unistd.h>

#include <fstream>
#include <system_error>

#include "platform/platform_root.hpp"

namespace quorvine::platform {

LoginItemRegistry::LoginItemRegistry(std::filesystem::path root)
    : folder_(under_root(root, "/private/var/db/com.apple.xpc.launchd") /
              ("loginitems." + std::to_string(::getuid()))) {}

std::filesystem::path LoginItemRegistry::marker(std::string_view label) const {
  return folder_ / std::string(label);
}

base::Result<bool, std::string> LoginItemRegistry::registered(std::string_view label) const {
  std::error_code error;
  // A missing marker leaves the error clear and gives false; only a failed lookup becomes an
  // error.
  const bool present = std::filesystem::exists(marker(label), error);
  if (error) {
    return base::fail("the login item registry could not be read: " + error.message());
  }
  return present;
}

base::Result<base::Unit, std::string> LoginItemRegistry::set_registered(std::string_view label,
                                                                        bool on) const {
  std::error_code error;
  if (!on) {
    // Removing an absent marker sets no error, so switching off twice succeeds.
    std::filesystem::remove(marker(label), error);
  } else {
    std::filesystem::create_directories(folder_, error);
    if (!error) {
      std::ofstream(marker(label)) << label << '\n';
      // The temporary stream reports no failure here, so the marker is looked up afterwards;
      // absence without an error becomes io_error.
      if (!std::filesystem::exists(marker(label), error) && !error) {
        error = std::make_error_code(std::errc::io_error);
      }
    }
  }
  if (error) {
    return base::fail("the login item could not be changed: " + error.message());
  }
  return base::Unit{};
}

}  // namespace quorvine::platform
