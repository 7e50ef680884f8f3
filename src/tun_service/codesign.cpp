/*
 * Answers questions about macOS bundles and their signatures with a value or a text for the user.
 * Locations are derived from the running executable, and entries are checked in the file system
 * before the signing layer sees them. designated_requirement, developer_team and validate_bundle
 * share one sequence: look at the entry without following a final link, create a static code
 * object, check its validity, and only then read anything from it. validate_installation joins the
 * location and team checks. Strings from the signing layer pass through cf_string before they are
 * compared or returned.
 */
#include "tun_service/codesign.hpp"

#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "platform/code_signature.hpp"

namespace quorvine::tun_service::codesign {
namespace {

namespace fs = std::filesystem;
namespace signing = platform::code_signature;

// The one placeholder takes the OSStatus, which developer_team fills in.
constexpr std::string_view kDeveloperIdRefused =
    "当前安装包未通过 Developer ID 签名检查，TUN 暂未就绪。请核对发行说明中的 macOS "
    "签名状态，安装签名有效的完整包；临时签名包重复下载同一版本或重新授权不会补齐开发者身份"
    "（OSStatus {}）";
constexpr std::string_view kIncompleteInstallation =
    "应用包缺少 TUN 辅助程序或服务清单，请从下载中心安装完整版本";
constexpr std::string_view kTeamMismatch =
    "主应用与辅助程序的签名团队不一致，请从下载中心重新安装完整版本";
constexpr std::string_view kBundleIdentityMismatch = "应用包身份、入口或版本与本次更新不匹配";

// What a failed validity check found, in words.
std::string_view validity_reason(signing::Status status) {
  switch (status) {
    case signing::kBadResource:
      return "应用包内的文件被修改、缺失或多出";
    case signing::kSignatureFailed:
      return "签名已损坏或与内容不符";
    case signing::kUnsigned:
      return "应用包没有签名";
    case signing::kRequirementFailed:
      return "签名身份不符合要求";
    // Statuses without a wording of their own end here. validate_bundle prints the number beside
    // the text, so they can still be told apart.
    default:
      return "签名无法验证";
  }
}

// The parent of a path, none at its root (and for an empty path).
std::optional<fs::path> parent_of(const fs::path& path) {
  // "/" and the empty path have no relative part and end the climb, while "/a" still yields "/".
  if (!path.has_relative_path()) {
    return std::nullopt;
  }
  return path.parent_path();
}

Result<fs::path> running_executable() {
  auto path = signing::running_executable();
  if (!path) {
    return base::fail(path.error().message());
  }
  return std::move(*path);
}

// The kind of an entry without following a final link, or the system's error text.
Result<fs::file_status> entry_status(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error) {
    return base::fail(error.message());
  }
  // A missing entry may come back as a status without an error, so it is turned into the system's
  // text here.
  if (status.type() == fs::file_type::not_found) {
    return base::fail(std::make_error_code(std::errc::no_such_file_or_directory).message());
  }
  return status;
}

Result<fs::path> canonical_path(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error) {
    return base::fail(error.message());
  }
  return resolved;
}

// One entry of the bundle layout check: present, and of the kind asked for, not a link.
Result<base::Unit> layout_entry(const fs::path& path, fs::file_type kind) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  // Tested before the error, because a missing entry can set the error as well. In the other order
  // it would be reported with the system's text instead of as an incomplete bundle.
  if (status.type() == fs::file_type::not_found) {
    return base::fail(std::string("应用包结构不完整"));
  }
  if (error) {
    return base::fail(error.message());
  }
  // symlink_status reports a link as a link, so a link to a regular file fails here although its
  // target has the right kind.
  if (status.type() != kind) {
    return base::fail(std::string("应用包结构异常或关键文件为链接"));
  }
  return base::Unit{};
}

}  // namespace

Result<fs::path> bundle_root() {
  auto executable = running_executable();
  if (!executable) {
    return base::fail(std::move(executable).error());
  }
  // Three steps up: "/Applications/A.app/Contents/MacOS/quorvine" gives MacOS, then Contents, then
  // A.app. Only the extension of the last is tested, not the names of the two folders between.
  const std::optional<fs::path> code_folder = parent_of(*executable);
  if (!code_folder) {
    return base::fail(std::string("当前可执行文件不在 app bundle 中"));
  }
  const std::optional<fs::path> contents = parent_of(*code_folder);
  if (!contents) {
    return base::fail(std::string("当前可执行文件不在 Contents/MacOS 中"));
  }
  std::optional<fs::path> bundle = parent_of(*contents);
  if (!bundle) {
    return base::fail(std::string("当前可执行文件不在 app bundle 中"));
  }
  if (bundle->extension() != ".app") {
    return base::fail(std::string("当前构建不是 macOS app bundle"));
  }
  return std::move(*bundle);
}

Result<fs::path> sibling_executable(std::string_view name) {
  auto executable = running_executable();
  if (!executable) {
    return base::fail(std::move(executable).error());
  }
  const std::optional<fs::path> folder = parent_of(*executable);
  if (!folder) {
    return base::fail(std::string("当前可执行文件没有父目录"));
  }
  return *folder / name;
}

Result<std::string> designated_requirement(const fs::path& path) {
  auto status = entry_status(path);
  if (!status) {
    return base::fail(std::move(status).error());
  }
  if (!fs::is_regular_file(*status)) {
    return base::fail(fmt::format("拒绝非普通签名文件：{}", path.string()));
  }
  // The kind test above refuses a link only as the last component. Links in the folders above it
  // are resolved here, so the signing layer gets the real absolute path.
  auto resolved = canonical_path(path);
  if (!resolved) {
    return base::fail(std::move(resolved).error());
  }
  if (!resolved->is_absolute()) {
    return base::fail(std::string("创建签名校验 URL 失败"));
  }
  auto code = signing::create_static_code(*resolved, false);
  if (!code) {
    return base::fail(fmt::format("读取代码签名失败：OSStatus {}", code.error()));
  }
  // The requirement is read only after this passes, so a returned text comes from a signature that
  // verified. No requirement is passed in, so who signed the file is left to the caller.
  if (const signing::Status validity = signing::check_validity(*code, signing::kDefaultFlags);
      validity != signing::kStatusOk) {
    return base::fail(fmt::format("代码签名无效：OSStatus {}", validity));
  }
  auto requirement = signing::copy_designated_requirement(*code);
  if (!requirement) {
    return base::fail(fmt::format("读取指定要求失败：OSStatus {}", requirement.error()));
  }
  return cf_string(*requirement);
}

Result<base::Unit> validate(const fs::path& path) {
  // An empty requirement text fails as well, since cf_string refuses it.
  auto requirement = designated_requirement(path);
  if (!requirement) {
    return base::fail(std::move(requirement).error());
  }
  return base::Unit{};
}

Result<std::string> developer_team(const fs::path& path) {
  auto status = entry_status(path);
  if (!status) {
    return base::fail(std::move(status).error());
  }
  // The kind decides both what is accepted and how the code object is made. A link is neither a
  // directory nor a regular file here, so it is refused.
  const bool folder = fs::is_directory(*status);
  if (!folder && !fs::is_regular_file(*status)) {
    return base::fail(std::string("安装包签名对象不是普通文件或应用包，请重新安装"));
  }
  if (path.empty()) {
    return base::fail(std::string("读取安装包签名地址失败"));
  }
  auto code = signing::create_static_code(path, folder);
  if (!code) {
    return base::fail(
        fmt::format("读取安装包代码签名失败（OSStatus {}），请安装完整版本", code.error()));
  }
  auto requirement = signing::compile_requirement(kDeveloperIdRequirement);
  if (!requirement) {
    return base::fail(fmt::format("创建开发者签名要求失败（OSStatus {}）", requirement.error()));
  }
  // Integrity and origin are tested in one call: an intact signature that is not a Developer ID
  // one, such as an ad hoc signature, fails here too.
  if (const signing::Status validity =
          signing::check_validity(*code, signing::kStrictValidate, &*requirement);
      validity != signing::kStatusOk) {
    return base::fail(fmt::format(fmt::runtime(kDeveloperIdRefused), validity));
  }
  auto information = signing::copy_signing_information(*code, signing::kSigningInformation);
  if (!information) {
    return base::fail(fmt::format("读取签名团队失败（OSStatus {}）", information.error()));
  }
  // An unset team is stored empty.
  if (information->identity.team.empty()) {
    return base::fail(std::string("安装包缺少签名团队，请重新安装正式版本"));
  }
  auto team = cf_string(information->identity.team);
  if (!team) {
    return base::fail(std::move(team).error());
  }
  // A team that starts with a zero byte passes the test above but decodes to an empty string. Two
  // such teams would compare equal in validate_installation.
  if (team->empty()) {
    return base::fail(std::string("安装包签名团队为空，请重新安装正式版本"));
  }
  return std::move(*team);
}

Result<base::Unit> validate_installation() {
  auto bundle = bundle_root();
  if (!bundle) {
    return base::fail(std::move(bundle).error());
  }
  const fs::path property_list = *bundle / kLaunchDaemonsFolder / kHelperPropertyList;
  auto bundle_again = bundle_root();
  std::error_code error;
  // Runs before the signature checks, so a partial copy gets the advice to reinstall. The error
  // code is not read: is_regular_file returns false on failure, so an unreadable path counts as
  // missing. The kernel is not part of this test; its absence shows in the loop below as the
  // system's text.
  if (!bundle_again || !fs::is_regular_file(property_list, error) ||
      !fs::is_regular_file(*bundle_again / "Contents" / "MacOS" / kHelperExecutable, error)) {
    return base::fail(std::string(kIncompleteInstallation));
  }
  auto application_team = developer_team(*bundle);
  if (!application_team) {
    return base::fail(std::move(application_team).error());
  }
  // Both siblings need a valid Developer ID signature of their own before their team is compared
  // with the bundle's.
  for (const std::string_view sibling : {kHelperExecutable, kKernelExecutable}) {
    auto path = sibling_executable(sibling);
    if (!path) {
      return base::fail(std::move(path).error());
    }
    auto team = developer_team(*path);
    if (!team) {
      return base::fail(std::move(team).error());
    }
    if (*team != *application_team) {
      return base::fail(std::string(kTeamMismatch));
    }
  }
  return base::Unit{};
}

Result<base::Unit> validate_bundle(const fs::path& path, std::string_view expected_version) {
  auto status = entry_status(path);
  if (!status) {
    return base::fail(std::move(status).error());
  }
  if (!fs::is_directory(*status) || path.extension() != ".app") {
    return base::fail(std::string("更新对象不是完整的 .app 应用包"));
  }
  // Parents stand before their contents, so a linked Contents folder is refused before an entry is
  // looked up through it.
  const std::pair<const char*, fs::file_type> layout[] = {
      {"Contents", fs::file_type::directory},
      {"Contents/MacOS", fs::file_type::directory},
      {"Contents/Info.plist", fs::file_type::regular},
      {"Contents/MacOS/quorvine", fs::file_type::regular},
  };
  for (const auto& [entry, kind] : layout) {
    if (auto checked = layout_entry(path / entry, kind); !checked) {
      return checked;
    }
  }
  auto resolved = canonical_path(path);
  if (!resolved) {
    return base::fail(std::move(resolved).error());
  }
  if (!resolved->is_absolute()) {
    return base::fail(std::string("读取应用包地址失败"));
  }
  auto code = signing::create_static_code(*resolved, true);
  if (!code) {
    return base::fail(fmt::format("读取应用包签名失败：OSStatus {}", code.error()));
  }
  constexpr std::uint32_t kBundleFlags =
      signing::kCheckAllArchitectures | signing::kCheckNestedCode | signing::kStrictValidate;
  // Settles integrity only, since no requirement is passed. Identity follows from the identifier
  // and the manifest values below; the signing team is the subject of developer_team.
  if (const signing::Status validity = signing::check_validity(*code, kBundleFlags);
      validity != signing::kStatusOk) {
    return base::fail(fmt::format("应用包完整性检查未通过：{}（OSStatus {}）",
                                  validity_reason(validity), validity));
  }
  auto information = signing::copy_signing_information(*code, signing::kDefaultFlags);
  if (!information) {
    return base::fail(std::string("读取应用包身份失败"));
  }
  auto identifier = cf_string(information->identity.identifier);
  if (!identifier) {
    return base::fail(std::move(identifier).error());
  }
  if (*identifier != kBundleIdentifier) {
    return base::fail(std::string("更新应用的签名标识不匹配"));
  }
  // The values compared below come from the signing information of the code object just checked,
  // not from a second read of Info.plist.
  if (!information->info_plist) {
    return base::fail(std::string("应用包缺少受签名保护的清单"));
  }
  const std::pair<const char*, std::string_view> expected[] = {
      {"CFBundleIdentifier", kBundleIdentifier},
      {"CFBundleExecutable", kMainExecutable},
      {"CFBundleShortVersionString", expected_version},
  };
  // The comparison is exact: with an expected version of "1.4.0", both "1.4" and "v1.4.0" are
  // refused. A missing key gets the same text as a wrong value.
  for (const auto& [key, value] : expected) {
    const auto found = information->info_plist->find(key);
    if (found == information->info_plist->end()) {
      return base::fail(std::string(kBundleIdentityMismatch));
    }
    auto text = cf_string(found->second);
    if (!text) {
      return base::fail(std::move(text).error());
    }
    if (*text != value) {
      return base::fail(std::string(kBundleIdentityMismatch));
    }
  }
  return base::Unit{};
}

Result<std::string> cf_string(std::string_view text) {
  // Without a zero byte find returns npos and substr keeps the whole text; "AB\0C" becomes "AB".
  const std::string_view until_zero = text.substr(0, text.find('\0'));
  // Looks at the whole text, not the cut one: empty input fails, while input that starts with a
  // zero byte succeeds with an empty string.
  if (text.empty()) {
    return base::fail(std::string("签名要求字符串为空"));
  }
  return base::utf8::decode_lossy(until_zero);
}

}  // namespace quorvine::tun_service::codesign
