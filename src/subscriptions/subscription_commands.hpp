#pragma once
// The page commands that bring configuration text in: a subscription import, an inline profile
// and the refresh of a subscription, each ending in a stored, checked revision.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.hpp"
#include "config_tx/transaction.hpp"
#include "guard/subscription_task.hpp"
#include "store/error.hpp"
#include "store/record.hpp"
#include "subscriptions/fetcher.hpp"
#include "subscriptions/profile_service.hpp"
#include "subscriptions/url_policy.hpp"

namespace quorvine::profile_service {

inline constexpr std::string_view kImportRunning = "已有订阅正在导入，请等待当前校验完成";
inline constexpr std::string_view kNoImportContent = "订阅没有返回内容";
inline constexpr std::string_view kNotRemoteSubscription = "该配置不是远程订阅";
inline constexpr std::string_view kSourceEditedDuringDownload =
    "下载期间订阅地址或客户端标识已修改，旧结果未写入，请重新刷新";
inline constexpr std::string_view kRevisionChangedDuringDownload =
    "下载期间订阅版本已变化，请重新更新";
inline constexpr std::string_view kEmptyRefreshBody = "订阅内容为空";
inline constexpr std::string_view kNoCurrentRevision = "当前订阅版本";
inline constexpr std::string_view kRefreshObservationNotSaved = "订阅已更新，用量检查记录未保存";

// Admits one subscription import at a time; a second one is refused, never queued.
class SubscriptionImportGuard {
 public:
  bool try_enter() {
    bool idle = false;
    return busy_.compare_exchange_strong(idle, true);
  }
  void leave() { busy_.store(false); }
  bool busy() const { return busy_.load(); }

 private:
  std::atomic<bool> busy_{false};
};

// What the import and the refresh borrow of the application.
struct SubscriptionEnvironment {
  const user_rules::AppContext& context;
  subscription_task::TaskManager& tasks;
  subscription_task::FetcherEnvironment fetcher;
  // Each task change goes here (the page's event); may be empty.
  subscription_task::Task::Listener task_listener;
  OpenAiGenerationStart start_generation;
};

struct CreateSubscriptionProfileArgs {
  std::string display_name;
  std::string url;
  std::string user_agent;
  bool generate_open_ai = false;
  bool activate_after_import = false;
  std::optional<base::Uuid> task_id;
  subscription_task::DownloadOptions download;
};

inline auto record_table(record::Tag<CreateSubscriptionProfileArgs>) {
  using A = CreateSubscriptionProfileArgs;
  return record::table<A>(
      "CreateSubscriptionProfileArgs", record::required("displayName", &A::display_name),
      record::required("url", &A::url), record::required("userAgent", &A::user_agent),
      record::optional("generateOpenai", &A::generate_open_ai, false),
      record::optional("activateAfterImport", &A::activate_after_import, false),
      record::optional("taskId", &A::task_id),
      record::optional("download", &A::download, subscription_task::DownloadOptions{}));
}

struct CreateInlineProfileArgs {
  std::string display_name;
  std::string source;
};

inline auto record_table(record::Tag<CreateInlineProfileArgs>) {
  using A = CreateInlineProfileArgs;
  return record::table<A>("CreateInlineProfileArgs",
                          record::required("displayName", &A::display_name),
                          record::required("source", &A::source));
}

struct RefreshProfileArgs {
  base::Uuid profile_id;
  std::optional<base::Uuid> task_id;
  subscription_task::DownloadOptions download;
};

inline auto record_table(record::Tag<RefreshProfileArgs>) {
  using A = RefreshProfileArgs;
  return record::table<A>(
      "RefreshProfileArgs", record::required("profileId", &A::profile_id),
      record::optional("taskId", &A::task_id),
      record::optional("download", &A::download, subscription_task::DownloadOptions{}));
}

// The import under its task, from the same-URL check to the stored revision; the reply's
// generation is not yet started.
Result<SubscriptionImportResult> create_subscription_profile(
    const SubscriptionEnvironment& environment, const CreateSubscriptionProfileArgs& args,
    const std::shared_ptr<subscription_task::Task>& task);

// `create_subscription_profile`: one import at a time, its task, its reply.
base::Result<SubscriptionImportResult, AppErrorDto> create_subscription_profile_command(
    const SubscriptionEnvironment& environment, SubscriptionImportGuard& guard,
    const CreateSubscriptionProfileArgs& args);

// `create_inline_profile`: a new inline profile whose text becomes the active configuration; the
// profile is removed again when that fails.
Result<ProfileOperationResult> create_inline_profile(const user_rules::AppContext& context,
                                                     const CreateInlineProfileArgs& args);

// `refresh_profile`: downloads the subscription again and stores the body when it changed.
base::Result<ProfileOperationResult, AppErrorDto> refresh_profile(
    const SubscriptionEnvironment& environment, const RefreshProfileArgs& args);

}  // namespace quorvine::profile_service
