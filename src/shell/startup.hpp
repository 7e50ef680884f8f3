#pragma once
// Launch at login: the login item behind a small interface, and the settings save that changes
// it first and keeps the two in step.

#include <string_view>

#include "base/result.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "store/storage.hpp"

namespace quorvine::startup {

inline constexpr std::string_view kLoginItemMismatchText = "登录项写入后核对不一致，设置未保存";
inline constexpr std::string_view kLoginItemRollbackFailedText =
    "设置保存失败，登录项回退也未完成，请核对系统登录项：";

// The application's login item as the system reports it.
class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual Result<bool> registered() = 0;
  virtual Status set_registered(bool on) = 0;
};

// The login item of the platform's registry under the application's platform root.
class RegistryLoginItem final : public LoginItem {
 public:
  Result<bool> registered() override;
  Status set_registered(bool on) override;
};

// Saves `next`. When `launchAtLogin` changed, the login item is changed first and the settings
// are saved only when the system then reports the requested state; any later failure puts the
// login item back as it was.
Status save_startup_settings(const storage::AppStorage& storage, const models::AppSettings& stored,
                             const models::AppSettings& next, LoginItem& login_item);

}  // namespace quorvine::startup
