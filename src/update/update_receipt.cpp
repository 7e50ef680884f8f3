/*
 * Keeps one JSON file that tells how far an install got, and turns it into the sentence shown to
 * the user. write, set_backup and failed each read the current receipt, build the next one and
 * pass it to save, which runs valid and serialise before anything is written; a receipt that read
 * refuses therefore stops them until reset removes it. set_backup also needs an earlier write,
 * since it fails without a receipt. summary turns to the v1 file when there is no v2 one, and
 * hands a receipt whose target is running to confirm_at.
 */
#include "update/update_receipt.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "base/build_version.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "store/app_log.hpp"
#include "store/record.hpp"
#include "store/storage.hpp"
#include "tun_service/codesign.hpp"
#include "update/macos_update_install.hpp"

namespace quorvine::update_receipt {

inline auto record_table(record::Tag<Failure>) {
  return record::strict_table<Failure>(
      "Failure", record::required("stage", &Failure::stage),
      record::required("reason", &Failure::reason),
      record::required("disruptionStarted", &Failure::disruption_started));
}

// These keys are spelled again by hand in write_receipt. A key renamed in one place must be
// renamed in the other, or read no longer takes back what save wrote.
inline auto record_table(record::Tag<Receipt>) {
  return record::strict_table<Receipt>(
      "Receipt", record::required("schema", &Receipt::schema),
      record::required("target", &Receipt::target), record::required("stage", &Receipt::stage),
      record::optional("failure", &Receipt::failure), record::optional("backup", &Receipt::backup));
}

namespace {

constexpr std::string_view kFormatRefused = "更新记录格式异常，请保留记录并查看诊断";
constexpr std::string_view kTooLarge = "更新记录超出大小限制";
constexpr std::string_view kUnreadable = "更新记录读取失败";
constexpr std::string_view kInvalid = "更新记录版本或状态异常";
constexpr std::string_view kBadArguments = "更新记录参数异常";
constexpr std::string_view kNoPreflight = "缺少安装预检记录";

// The steps at which an install can break off. "confirmed" and "failed" are receipt stages but not
// failure stages, so valid refuses a failure that names either.
constexpr std::array<std::string_view, 5> kFailureStages = {"preflight", "stopping", "services",
                                                            "replacing", "restarting"};

struct StageLabel {
  std::string_view stage;
  std::string_view label;
};
// Also the list of accepted stages: is_stage looks here, so a new stage word without a row makes
// both read and save refuse the receipt.
constexpr std::array<StageLabel, 7> kStageLabels = {{
    {"preflight", "安装预检"},
    {"stopping", "停止旧进程"},
    {"services", "准备服务"},
    {"replacing", "替换应用"},
    {"restarting", "等待重启"},
    {"confirmed", "启动已确认"},
    {"failed", "安装未完成"},
}};

bool is_failure_stage(std::string_view stage) {
  for (const std::string_view known : kFailureStages) {
    if (known == stage) {
      return true;
    }
  }
  return false;
}

bool is_stage(std::string_view stage) {
  for (const StageLabel& known : kStageLabels) {
    if (known.stage == stage) {
      return true;
    }
  }
  return false;
}

// X.Y.Z: three non-empty runs of ASCII digits (leading zeros allowed), at most 32 bytes.
bool is_target(std::string_view text) {
  if (text.size() > kMaxTargetBytes) {
    return false;
  }
  int dots = 0;
  std::size_t run = 0;
  for (const char c : text) {
    if (c == '.') {
      if (run == 0) {
        return false;
      }
      ++dots;
      run = 0;
    } else if (c >= '0' && c <= '9') {
      ++run;
    } else {
      return false;
    }
  }
  return dots == 2 && run > 0;
}

std::string running_version() {
  return std::string(base::build_version());
}

// The metadata of `path` without following a link; none when it does not exist.
Result<std::optional<struct stat>> own_metadata(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      return std::optional<struct stat>();
    }
    return base::fail(AppError::from_errno(errno));
  }
  return std::optional<struct stat>(info);
}

// The reason comes in separately so that serialise can try shorter ones without changing the
// receipt; it is ignored when there is no failure.
void write_receipt(base::json::Writer& writer, const Receipt& receipt, std::string_view reason) {
  writer.begin_object();
  writer.key("schema");
  writer.unsigned_integer(receipt.schema);
  writer.key("target");
  writer.string(receipt.target);
  writer.key("stage");
  writer.string(receipt.stage);
  if (receipt.failure) {
    writer.key("failure");
    writer.begin_object();
    writer.key("stage");
    writer.string(receipt.failure->stage);
    writer.key("reason");
    writer.string(reason);
    writer.key("disruptionStarted");
    writer.boolean(receipt.failure->disruption_started);
    writer.end_object();
  }
  if (receipt.backup) {
    writer.key("backup");
    writer.string(*receipt.backup);
  }
  writer.end_object();
}

std::string compact(const Receipt& receipt, std::string_view reason) {
  base::json::Writer writer(base::json::Writer::Style::Compact);
  write_receipt(writer, receipt, reason);
  return writer.take();
}

Result<std::optional<Receipt>> read_at(const fs::path& data_folder) {
  return read(path(data_folder));
}

}  // namespace

fs::path path(const fs::path& data_folder) {
  return data_folder / kFileName;
}

// Applied both to what read parsed and to what serialise is about to write, so the two sides agree
// on the limits. Sizes are counted in bytes, not characters. Schema 1 is accepted as well as 2,
// and the stage is not compared with the presence of a failure.
bool valid(const Receipt& receipt) {
  if (receipt.schema != 1 && receipt.schema != 2) {
    return false;
  }
  if (receipt.backup && receipt.backup->size() > kMaxBackupBytes) {
    return false;
  }
  if (receipt.failure && (receipt.failure->reason.size() > kMaxReasonBytes ||
                          !is_failure_stage(receipt.failure->stage))) {
    return false;
  }
  return is_target(receipt.target) && is_stage(receipt.stage);
}

Result<std::optional<Receipt>> read(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // Only a missing file means no receipt. Other errors are refusals, so that callers do not take
    // a record they cannot look at for none and write over it.
    if (errno == ENOENT) {
      return std::optional<Receipt>();
    }
    return base::fail(AppError::update(std::string(kFormatRefused)));
  }
  if (!S_ISREG(info.st_mode) || static_cast<std::uintmax_t>(info.st_size) > kMaxFileBytes) {
    return base::fail(AppError::update(std::string(kFormatRefused)));
  }
  // No link is followed even if one took the file's place since the look above.
  auto read_bytes = base::read_file_prefix(path, kMaxFileBytes + 1, base::Links::Refuse);
  if (!read_bytes) {
    return base::fail(AppError::from_io(read_bytes.error()));
  }
  const std::string& bytes = *read_bytes;
  // One byte more than the limit was asked for, so a file that grew after lstat shows up here as
  // 4097 bytes instead of being cut to 4096 and parsed.
  if (bytes.size() > kMaxFileBytes) {
    return base::fail(AppError::update(std::string(kTooLarge)));
  }
  // Only the object form is a receipt.
  const std::string_view text = base::utf8::trim_start(bytes);
  if (text.empty() || text.front() != '{') {
    return base::fail(AppError::update(std::string(kUnreadable)));
  }
  auto parsed = record::parse<Receipt>(bytes);
  if (!parsed.ok()) {
    return base::fail(AppError::update(std::string(kUnreadable)));
  }
  if (!valid(*parsed)) {
    return base::fail(AppError::update(std::string(kInvalid)));
  }
  return std::optional<Receipt>(std::move(*parsed));
}

Result<std::string> serialise(const Receipt& receipt) {
  if (!valid(receipt)) {
    return base::fail(AppError::update(std::string(kBadArguments)));
  }
  std::string reason = receipt.failure ? receipt.failure->reason : std::string();
  std::string text = compact(receipt, reason);
  // A receipt the reader would refuse blocks every later install, so the reason gives way
  // character by character until the whole text fits.
  while (text.size() > kMaxFileBytes && !reason.empty()) {
    // over / 6 is a cautious cut, as a one-byte control character can take six bytes when escaped
    // in JSON. With 4396 bytes of text, over is 300 and up to 50 characters go; each later round
    // measures again and drops at least one, so the loop ends. The bound by chars keeps chars -
    // drop from wrapping below zero.
    const std::size_t chars = base::utf8::count(reason);
    const std::size_t over = text.size() - kMaxFileBytes;
    const std::size_t drop = std::max<std::size_t>(1, std::min(chars, over / 6));
    reason = std::string(base::utf8::prefix(reason, chars - drop));
    text = compact(receipt, reason);
  }
  // Still too long with the reason used up, or without a failure to shorten: the backup path, up
  // to 1024 bytes, can also grow by escaping.
  if (text.size() > kMaxFileBytes) {
    return base::fail(AppError::update(std::string(kBadArguments)));
  }
  return text;
}

Status save(const fs::path& path, const Receipt& receipt) {
  auto text = serialise(receipt);
  if (!text.ok()) {
    return base::fail(std::move(text).error());
  }
  return storage::write_private_atomic(path, *text);
}

Status write(const fs::path& data_folder, std::string_view target, std::string_view stage) {
  auto current = read_at(data_folder);
  if (!current.ok()) {
    return base::fail(std::move(current).error());
  }
  // Only the backup may be carried over from the current receipt; an earlier failure is dropped
  // and the schema becomes 2.
  Receipt next;
  next.target = std::string(target);
  next.stage = std::string(stage);
  // A new install starts with no backup, even for the same target.
  if (*current && (*current)->target == target && stage != "preflight") {
    next.backup = (*current)->backup;
  }
  return save(path(data_folder), next);
}

Status set_backup(const fs::path& data_folder, const fs::path& backup) {
  auto current = read_at(data_folder);
  if (!current.ok()) {
    return base::fail(std::move(current).error());
  }
  if (!*current) {
    return base::fail(AppError::update(std::string(kNoPreflight)));
  }
  // Takes over the whole receipt, so stage and failure stay as they were. A backup path over 1024
  // bytes is refused by save, and the file keeps its earlier content.
  Receipt next = std::move(**current);
  next.backup = base::utf8::decode_lossy(backup.native());
  return save(path(data_folder), next);
}

Status failed(const fs::path& data_folder, std::string_view target, std::string_view failure_stage,
              std::string_view reason, bool disruption_started) {
  auto current = read_at(data_folder);
  if (!current.ok()) {
    return base::fail(std::move(current).error());
  }
  Receipt next;
  next.target = std::string(target);
  next.stage = "failed";
  // Unlike in write, no stage is excluded: a backup recorded for this target stays on record after
  // the failure, so summary can still show where it is.
  if (*current && (*current)->target == target) {
    next.backup = (*current)->backup;
  }
  const std::string sanitized = app_log::sanitize(reason);
  // 400 characters of at most four bytes each are 1600 bytes, under the 2048 that valid allows.
  // The failure stage is stored as given, and a word outside kFailureStages makes save refuse the
  // receipt.
  next.failure =
      Failure{std::string(failure_stage),
              std::string(base::utf8::prefix(sanitized, kStoredReasonChars)), disruption_started};
  return save(path(data_folder), next);
}

std::string_view stage_label(std::string_view stage) {
  for (const StageLabel& known : kStageLabels) {
    if (known.stage == stage) {
      return known.label;
    }
  }
  return "尚未开始";
}

// The order matters: the bundle is checked first, then the backup is removed, and the receipt is
// rewritten last. A failed check or removal leaves the receipt, with its backup path, as it was
// for the next call. The recorded stage plays no part, so a receipt marked failed is confirmed too
// once its target runs.
Result<bool> confirm_at(const fs::path& path) {
  auto current = read(path);
  if (!current.ok()) {
    return base::fail(std::move(current).error());
  }
  const std::string version = running_version();
  if (!*current || (*current)->target != version) {
    return false;
  }
  const Receipt& receipt = **current;
  auto bundle = tun_service::codesign::bundle_root();
  if (!bundle) {
    return base::fail(AppError::update(std::move(bundle).error()));
  }
  if (auto checked = tun_service::codesign::validate_bundle(*bundle, receipt.target); !checked) {
    return base::fail(AppError::update(std::move(checked).error()));
  }
  if (receipt.backup) {
    if (auto removed = macos_update_install::confirm_backup(*bundle, fs::path(*receipt.backup),
                                                            receipt.target);
        !removed.ok()) {
      return base::fail(std::move(removed).error());
    }
  }
  // Starting from a new Receipt drops failure and backup and sets schema 2, also when the
  // confirmed one came from the v1 file.
  Receipt confirmed;
  confirmed.target = receipt.target;
  confirmed.stage = "confirmed";
  if (auto saved = save(path, confirmed); !saved.ok()) {
    return base::fail(std::move(saved).error());
  }
  return true;
}

Result<std::optional<std::string>> summary(const fs::path& data_folder) {
  const fs::path current_path = path(data_folder);
  auto found = read(current_path);
  if (!found.ok()) {
    return base::fail(std::move(found).error());
  }
  if (!*found) {
    found = read(data_folder / kLegacyFileName);
    if (!found.ok()) {
      return base::fail(std::move(found).error());
    }
    if (!*found) {
      return std::optional<std::string>();
    }
  }
  const Receipt& receipt = **found;
  const std::string version = running_version();
  if (receipt.target == version) {
    auto present = own_metadata(current_path);
    if (!present.ok() || !*present) {
      // Taken from the v1 file: confirmed under the v2 name, the v1 file left as it is.
      if (auto saved = save(current_path, receipt); !saved.ok()) {
        return base::fail(std::move(saved).error());
      }
    }
    // confirm_at reads the file anew, so it can meet a receipt changed since the read above and
    // return false. Its errors become part of the sentence rather than an error of summary, so the
    // status can still tell that the new version has started.
    auto confirmed = confirm_at(current_path);
    if (!confirmed.ok()) {
      return std::optional<std::string>(
          fmt::format("已启动 v{}；安装验证或备份清理未完成，资料仍保留：{}", receipt.target,
                      app_log::sanitize(confirmed.error().display())));
    }
    if (!*confirmed) {
      return std::optional<std::string>("更新记录已变化，请刷新后核对安装状态。");
    }
    return std::optional<std::string>(
        fmt::format("已确认启动 v{}；辅助服务状态单独显示。", receipt.target));
  }
  // The target is not the running version, so nothing is written from here on and the record is
  // only described. With a failure, the label is that of the step that broke off, not that of
  // "failed".
  std::string state;
  if (receipt.failure) {
    state = fmt::format("{}；{}；{}", stage_label(receipt.failure->stage),
                        receipt.failure->disruption_started
                            ? "已进入停止/替换阶段，请核对代理与恢复结果"
                            : "未停止代理",
                        receipt.failure->reason);
  } else {
    state = std::string(stage_label(receipt.stage));
  }
  const std::string backup =
      receipt.backup ? fmt::format(" 备份位置：{}。", *receipt.backup) : std::string();
  return std::optional<std::string>(
      fmt::format("历史安装目标 v{} 的记录：{}。当前运行 v{}；此记录不代表本次下载结果。{}",
                  receipt.target, state, version, backup));
}

// Works without parsing, so it also clears a file that read refuses and that thereby blocks write
// and failed. Only the v2 name is removed: with a v1 file in place, summary falls back to that one
// afterwards.
Status reset(const fs::path& data_folder) {
  const fs::path target = path(data_folder);
  auto present = own_metadata(target);
  if (!present.ok()) {
    return base::fail(std::move(present).error());
  }
  if (!*present) {
    return base::Unit{};
  }
  if (S_ISDIR((*present)->st_mode)) {
    return base::fail(AppError::update(std::string(kFormatRefused)));
  }
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
    return base::fail(AppError::from_errno(errno));
  }
  return base::Unit{};
}

}  // namespace quorvine::update_receipt
