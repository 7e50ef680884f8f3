/*
 * Adds, removes and looks up a launchd job in the system's service registry and turns refusals
 * into one line of user text. Registering and reading the status pass object() first; a removal
 * reads the status before it asks for anything. The exiting_ flag ties the calls together: a
 * removal raises it, registrations are refused while it is up, and an early return or the system's
 * completion lowers it.
 */
#include "tun_client/macos_service.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/build_version.hpp"
#include "base/sync.hpp"
#include "base/utf8.hpp"
#include "platform/platform_root.hpp"
#include "tun_service/codesign.hpp"

namespace quorvine::macos_service {
namespace {

namespace registry = platform::service_management;

std::filesystem::path root() {
  return platform::application_platform_root();
}

// The one-slot channel between the system's completion and the waiting removal.
struct Channel {
  std::mutex mutex;
  std::condition_variable filled;
  std::optional<Result<base::Unit>> value;
};

}  // namespace

Result<base::Unit> Service::object() const {
  // An error and a plain false are different answers: the registry could not be read, or this
  // system has none.
  auto available = registry::available(root());
  if (!available) {
    return base::fail(std::string(kRegistryUnreadable));
  }
  if (!*available) {
    return base::fail(std::string(kUnsupportedText));
  }
  return base::Unit{};
}

Result<std::int64_t> Service::status() const {
  if (auto present = object(); !present) {
    return base::fail(std::move(present).error());
  }
  auto status = registry::status(root(), plist_name_);
  if (!status) {
    return base::fail(std::string("读取系统后台服务失败"));
  }
  return *status;
}

Result<base::Unit> Service::register_() const {
  if (exiting_.load()) {
    return base::fail(std::string(kExitingRefusal));
  }
  if (auto present = object(); !present) {
    return present;
  }
  // The system registers the job of the running application's own bundle.
  auto bundle = tun_service::codesign::bundle_root();
  const auto refusal =
      registry::register_job(root(), plist_name_, kind_, bundle ? *bundle : std::filesystem::path(),
                             base::build_version());
  if (refusal) {
    return base::fail(refusal_message(*refusal));
  }
  return base::Unit{};
}

Result<base::Unit> Service::unregister_inner(bool enabled_only) {
  // The exchange tests and raises the flag in one step, so of two removals started together one
  // gets kRemovalPending. From here, each return before unregister_job must lower the flag, or
  // later registrations and removals would stay refused.
  if (exiting_.exchange(true)) {
    return base::fail(std::string(kRemovalPending));
  }
  auto status = this->status();
  if (!status) {
    exiting_.store(false);
    return base::fail(std::move(status).error());
  }
  const std::int64_t current = *status;
  // With nothing registered, a plain removal succeeds at once, without the wait or the settling
  // pause.
  if (!enabled_only && (current == registry::kNotRegistered || current == registry::kNotFound)) {
    exiting_.store(false);
    return base::Unit{};
  }
  if (enabled_only && current != registry::kEnabled) {
    exiting_.store(false);
    return base::fail(std::string(kApprovalChanged));
  }
  auto channel = std::make_shared<Channel>();
  // The completion may come long after the wait: it holds the channel, never the waiter.
  registry::unregister_job(root(), plist_name_, [channel, this](std::optional<Refusal> refusal) {
    Result<base::Unit> outcome = base::Unit{};
    if (refusal) {
      outcome = base::fail(refusal_message(*refusal));
    }
    // Lowered before the waiter wakes, so a caller that registers right after a confirmed removal
    // is not refused. A completion that comes after the wait has ended still lowers it here.
    exiting_.store(false);
    std::lock_guard lock(channel->mutex);
    channel->value = std::move(outcome);
    channel->filled.notify_all();
  });
  std::optional<Result<base::Unit>> outcome;
  {
    std::unique_lock lock(channel->mutex);
    // The predicate also covers a completion that ran before this wait began.
    channel->filled.wait_for(lock, base::scaled(kRemovalWait),
                             [&] { return channel->value.has_value(); });
    outcome = channel->value;
  }
  // No answer in time is not a failed removal: exiting_ stays up until the completion arrives.
  if (!outcome) {
    return base::fail(std::string(kRemovalUnconfirmed));
  }
  if (!*outcome) {
    return *outcome;
  }
  std::this_thread::sleep_for(base::scaled(kRemovalSettle));
  return base::Unit{};
}

Result<base::Unit> open_settings() {
  // The pane opens whatever state the registry is in; only a system without it has none.
  if (const auto available = registry::available(root()); available && !*available) {
    return base::fail(std::string(kUnsupportedText));
  }
  registry::open_login_items(root());
  return base::Unit{};
}

std::string error_message(const std::optional<ServiceError>& error) {
  if (!error) {
    return "系统服务操作未完成，请核对登录项与扩展设置";
  }
  // A missing domain reads as NSError, so code 1 without a domain gives the reference "NSError 1".
  const std::string domain = error_text(error->domain).value_or("NSError");
  const std::string reference = fmt::format("{} {}", domain, error->code);
  if (const auto description = error_text(error->description)) {
    return fmt::format("{}（{}）", *description, reference);
  }
  return fmt::format("系统服务操作未完成（{}）", reference);
}

std::string refusal_message(const Refusal& refusal) {
  return refusal.unreachable ? std::string(kRegistryUnreachable) : error_message(refusal.error);
}

std::optional<std::string> error_text(const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  // A C string ends at its first zero byte.
  const std::string_view bytes(text->c_str());
  return base::utf8::decode_lossy(bytes);
}

}  // namespace quorvine::macos_service

namespace quorvine::startup_macos {
macos_service::Service& service() {
  // Static because a late removal completion still writes exiting_ through the instance's pointer.
  static macos_service::Service instance("com.nolbrek.pallidon.login.plist",
                                         macos_service::Kind::Agent);
  return instance;
}
}  // namespace quorvine::startup_macos
