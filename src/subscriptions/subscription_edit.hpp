#pragma once
// Changing a remote subscription's name, address and client identity in place, guarded by a
// revision token of the stored profile record.

#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.hpp"
#include "guard/mutation_guard.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "store/record.hpp"
#include "store/storage.hpp"

namespace quorvine::subscription_edit {

inline constexpr std::string_view kDefaultUserAgent = "clash.meta";
inline constexpr std::size_t kDisplayNameLimit = 200;
inline constexpr std::size_t kUrlLimit = 8192;
inline constexpr std::size_t kUserAgentLimit = 512;

inline constexpr std::string_view kReadNotRemote = "仅远程订阅支持此编辑入口";
inline constexpr std::string_view kSaveNotRemote = "仅远程订阅支持编辑";
inline constexpr std::string_view kNotConfirmed = "修改订阅信息需要确认";
inline constexpr std::string_view kChangedSinceRead = "订阅已变化，请重新读取；未覆盖更改";
inline constexpr std::string_view kBadDisplayName = "订阅名称需为 1～200 字节且不含控制字符";
inline constexpr std::string_view kBadUrlOrUserAgent = "订阅地址或客户端标识过长或包含无效字符";
inline constexpr std::string_view kDuplicateUrl =
    "此订阅地址已存在，请编辑对应订阅；未合并或删除条目";
inline constexpr std::string_view kTokenFailed = "读取订阅修订失败";

// The editable fields of a remote subscription with the token of the record they were read from.
struct Edit {
  base::Uuid profile_id;
  std::string expected_revision;
  std::string display_name;
  std::string url;
  std::string user_agent;
};

inline auto record_table(record::Tag<Edit>) {
  return record::strict_table<Edit>("Edit", record::required("profileId", &Edit::profile_id),
                                    record::required("expectedRevision", &Edit::expected_revision),
                                    record::required("displayName", &Edit::display_name),
                                    record::required("url", &Edit::url),
                                    record::required("userAgent", &Edit::user_agent));
}

// Arguments of `save_subscription_edit`.
struct SaveSubscriptionEditArgs {
  Edit input;
  bool confirmed = false;
};

inline auto record_table(record::Tag<SaveSubscriptionEditArgs>) {
  using A = SaveSubscriptionEditArgs;
  return record::table<A>("SaveSubscriptionEditArgs", record::required("input", &A::input),
                          record::required("confirmed", &A::confirmed));
}

// The address as the subscription URL check accepts and writes it out again; none when the
// check refuses it. Two subscriptions are the same when these are equal.
std::optional<std::string> normalised_url(std::string_view url);

// The token of a stored profile record: SHA-256 (lowercase hex) of its compact JSON.
Result<std::string> revision(const models::ProfileRecord& profile);

// The edit of a remote subscription profile as stored.
Result<Edit> read(const storage::AppStorage& storage, const base::Uuid& profile_id);

// Checks the edit against the stored record and the other subscriptions and stores it, holding the
// configuration permit; the reply carries the new token. Errors come as the page's record.
base::Result<Edit, AppErrorDto> save_subscription_edit(
    user_rules::ConfigurationMutationGuard& guard, const storage::AppStorage& storage,
    const Edit& edit, bool confirmed);

}  // namespace quorvine::subscription_edit
