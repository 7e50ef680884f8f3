#pragma once
// A launchd job the application bundle carries, as the system's service registry knows it: its
// registration status, registering it, removing it with a bounded wait for the system's
// confirmation, and the system's errors as one line of user text.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/service_management.hpp"

namespace quorvine::macos_service {

template <typename T>
using Result = base::Result<T, std::string>;

using Kind = platform::service_management::Kind;
using platform::service_management::Refusal;
using platform::service_management::ServiceError;

// How long a removal waits for the system's confirmation, and the pause after it.
inline constexpr std::chrono::seconds kRemovalWait{15};
inline constexpr std::chrono::seconds kRemovalSettle{2};

inline constexpr std::string_view kUnsupportedText = "此功能需要 macOS 13 或更新版本";
// The registry is there but cannot be read; launchd cannot be reached to take a change.
inline constexpr std::string_view kRegistryUnreadable =
    "无法读取系统的后台服务登记；请确认系统服务正常运行后再核对状态";
inline constexpr std::string_view kRegistryUnreachable =
    "无法连接系统的后台服务管理（launchd）；后台服务登记未更改";
inline constexpr std::string_view kExitingRefusal =
    "系统仍在退出旧服务，请稍后核对状态再重试；未重复登记";
inline constexpr std::string_view kRemovalPending = "旧服务退出尚未完成，请稍后重试；未重复执行";
inline constexpr std::string_view kApprovalChanged = "系统的辅助服务许可状态已变化；未重新关联";
inline constexpr std::string_view kRemovalUnconfirmed =
    "系统尚未确认旧服务退出，修复已暂停；请稍后核对状态，未注册第二个服务";

// One job of the bundle; one instance per job lives for the whole process.
class Service {
 public:
  constexpr Service(std::string_view plist_name, Kind kind)
      : plist_name_(plist_name), kind_(kind) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::string_view plist_name() const { return plist_name_; }
  // Success when the system can give the job's service object.
  Result<base::Unit> object() const;
  Result<std::int64_t> status() const;
  // `register` of the system; refused while a removal awaits its confirmation.
  Result<base::Unit> register_() const;
  // Removes the job and waits for the system's confirmation. With `enabled_only`, only an
  // enabled registration is removed.
  Result<base::Unit> unregister_inner(bool enabled_only);
  // A removal awaits the system's confirmation.
  bool exiting() const { return exiting_.load(); }

 private:
  std::string_view plist_name_;
  Kind kind_;
  std::atomic<bool> exiting_{false};
};

// Opens the Login Items pane of the system settings.
Result<base::Unit> open_settings();
// One line of text for an error of the system (none: the call failed without one).
std::string error_message(const std::optional<ServiceError>& error);
// The text of a change the system did not make.
std::string refusal_message(const Refusal& refusal);
// Text that crossed from the system: invalid UTF-8 replaced; none for a missing string.
std::optional<std::string> error_text(const std::optional<std::string>& text);

}  // namespace quorvine::macos_service

namespace quorvine::startup_macos {
// The login item (agent "com.nolbrek.pallidon.login.plist").
macos_service::Service& service();
}  // namespace quorvine::startup_macos
