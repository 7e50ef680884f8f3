#pragma once
// The update receipt: how far the last install of a new version got, kept in the application-data
// folder across the restart that ends a successful install, confirmed by the next run of the
// target version and otherwise described as a historical record.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/error.hpp"

namespace quorvine::update_receipt {

namespace fs = std::filesystem;

inline constexpr std::string_view kFileName = "app-update-receipt-v2.json";
inline constexpr std::string_view kLegacyFileName = "app-update-receipt-v1.json";
inline constexpr std::uintmax_t kMaxFileBytes = 4096;
inline constexpr std::size_t kMaxBackupBytes = 1024;
inline constexpr std::size_t kMaxReasonBytes = 2048;
inline constexpr std::size_t kMaxTargetBytes = 32;
inline constexpr std::size_t kStoredReasonChars = 400;

struct Failure {
  std::string stage;
  std::string reason;
  bool disruption_started = false;

  friend bool operator==(const Failure&, const Failure&) = default;
};

struct Receipt {
  std::uint32_t schema = 2;
  std::string target;
  std::string stage;
  std::optional<Failure> failure;
  std::optional<std::string> backup;

  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// The receipt in the application-data folder.
fs::path path(const fs::path& data_folder);

// No receipt, a valid one, or the reader's refusal; a broken file is left as it is.
Result<std::optional<Receipt>> read(const fs::path& path);
bool valid(const Receipt& receipt);
// Compact JSON, absent keys left out; a reason too long for the reader's size limit is shortened.
Result<std::string> serialise(const Receipt& receipt);
// Refuses an invalid receipt with "更新记录参数异常", writing nothing.
Status save(const fs::path& path, const Receipt& receipt);

// The install of `target` has reached `stage`.
Status write(const fs::path& data_folder, std::string_view target, std::string_view stage);
// Records the retained backup folder of the old bundle.
Status set_backup(const fs::path& data_folder, const fs::path& backup);
// Records a failed install; `reason` is the error's display text.
Status failed(const fs::path& data_folder, std::string_view target, std::string_view failure_stage,
              std::string_view reason, bool disruption_started);

// The Chinese label of a stage word.
std::string_view stage_label(std::string_view stage);

// The sentence the status shows as `lastInstall`, or none without a receipt. A receipt whose
// target is running is confirmed on the way.
Result<std::optional<std::string>> summary(const fs::path& data_folder);

// Confirms the install when the receipt's target is the running version: checks the running
// bundle, removes the retained backup and rewrites the receipt as confirmed. False when there was
// nothing to confirm.
Result<bool> confirm_at(const fs::path& path);

// Removes the v2 receipt whatever it holds (a file or a link, never what a link points to), so
// that a broken receipt can be cleared by a user who confirmed it. A folder of that name is left
// alone.
Status reset(const fs::path& data_folder);

}  // namespace quorvine::update_receipt
