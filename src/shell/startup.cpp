#include "shell/startup.hpp"

#include <string>
#include <utility>

#include "platform/login_item.hpp"
#include "platform/platform_root.hpp"

namespace quorvine::startup {
namespace {

platform::LoginItemRegistry registry() {
  return platform::LoginItemRegistry(platform::application_platform_root());
}

// The change after the write; its failure is the one reported.
Status verify_and_save(const storage::AppStorage& storage, const models::AppSettings& next,
                       LoginItem& login_item) {
  auto now = login_item.registered();
  if (!now) {
    return fail(std::move(now).error());
  }
  if (now.value() != next.launch_at_login) {
    return fail(AppError::platform(std::string(kLoginItemMismatchText)));
  }
  return storage.save_settings(next);
}

}  // namespace

Result<bool> RegistryLoginItem::registered() {
  auto answer = registry().registered(platform::kLoginItemLabel);
  if (!answer.ok()) {
    return fail(AppError::platform(answer.error()));
  }
  return answer.value();
}

Status RegistryLoginItem::set_registered(bool on) {
  auto changed = registry().set_registered(platform::kLoginItemLabel, on);
  if (!changed.ok()) {
    return fail(AppError::platform(changed.error()));
  }
  return {};
}

Status save_startup_settings(const storage::AppStorage& storage, const models::AppSettings& stored,
                             const models::AppSettings& next, LoginItem& login_item) {
  if (stored.launch_at_login == next.launch_at_login) {
    return storage.save_settings(next);
  }
  auto original = login_item.registered();
  if (!original) {
    return fail(std::move(original).error());
  }
  if (auto written = login_item.set_registered(next.launch_at_login); !written) {
    return written;
  }
  Status outcome = verify_and_save(storage, next, login_item);
  if (outcome) {
    return outcome;
  }
  if (auto rolled_back = login_item.set_registered(original.value()); !rolled_back) {
    return fail(
        AppError::platform(std::string(kLoginItemRollbackFailedText) + outcome.error().text()));
  }
  return outcome;
}

}  // namespace quorvine::startup
