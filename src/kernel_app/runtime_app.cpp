/*
 * Locates the kernel executable and the application's folders, and builds the page's kernel check
 * and the configuration test on them. `AppHandle::current` supplies the resource folder and the
 * data folder; `resolve_binary` searches the first among other places, and `runtime_directory`
 * creates its folder under the second. `validate_source` needs both: it writes the text into the
 * runtime folder and hands that file to the test together with the resolved kernel. Nothing is
 * cached here, so a lookup sees the environment and the disk as they are at that call.
 */
#include "kernel_app/runtime_app.hpp"

#include <cstdlib>
#include <system_error>

#include "kernel/binary_probe.hpp"
#include "kernel/ports.hpp"
#include "lifecycle/ui_read.hpp"
#include "platform/paths.hpp"
#include "platform/platform_root.hpp"
#include "store/storage.hpp"

namespace quorvine::runtime {
namespace {

constexpr std::string_view kResourcesFolder = "Resources";
constexpr char kPathSeparator = ':';

// The error-code overload keeps this from throwing: a missing or unreadable path simply counts as
// no file, and the search moves on. Symbolic links are followed.
bool is_existing_file(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(path, ignored);
}

// None when the link cannot be read; callers then leave out the places that depend on it.
std::optional<std::filesystem::path> running_executable_folder() {
  std::error_code failed;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", failed);
  if (failed || !executable.has_parent_path()) {
    return std::nullopt;
  }
  return executable.parent_path();
}

}  // namespace

AppHandle AppHandle::current() {
  AppHandle handle;
  // Two levels up from the executable: `/A/Contents/MacOS/app` gives the folder
  // `/A/Contents/MacOS`, and from it `/A/Contents/Resources`. Whether that folder exists is not
  // checked here.
  if (const auto folder = running_executable_folder(); folder && folder->has_parent_path()) {
    handle.resource_dir = folder->parent_path() / kResourcesFolder;
  }
  handle.app_data_dir = platform::application_data_folder(storage::kApplicationIdentifier);
  return handle;
}

std::optional<std::filesystem::path> resolve_binary(const AppHandle* handle) {
  const std::string variable(kKernelVariable);
  // An empty variable counts as unset, and a value that names no regular file falls through to the
  // other places instead of failing the search.
  if (const char* value = std::getenv(variable.c_str()); value != nullptr && *value != '\0') {
    if (const std::filesystem::path candidate(value); is_existing_file(candidate)) {
      return candidate;
    }
  }
  if (handle != nullptr && handle->resource_dir) {
    if (auto candidate = *handle->resource_dir / kKernelFileName; is_existing_file(candidate)) {
      return candidate;
    }
  }
  if (const auto folder = running_executable_folder()) {
    if (auto candidate = *folder / kKernelFileName; is_existing_file(candidate)) {
      return candidate;
    }
  }
  const char* search = std::getenv("PATH");
  std::string_view folders = search != nullptr ? search : "";
  while (!folders.empty()) {
    // `/usr/bin::/bin` yields `/usr/bin`, an empty entry and `/bin`. At the last entry no
    // separator is found, so `substr` takes the whole rest and `folders` becomes empty, which ends
    // the loop.
    const std::size_t separator = folders.find(kPathSeparator);
    const std::string_view folder = folders.substr(0, separator);
    folders =
        separator == std::string_view::npos ? std::string_view() : folders.substr(separator + 1);
    // An empty entry would mean the current folder; the kernel is never taken from there.
    if (folder.empty()) {
      continue;
    }
    if (auto candidate = std::filesystem::path(folder) / kKernelFileName;
        is_existing_file(candidate)) {
      return candidate;
    }
  }
  return std::nullopt;
}

BinaryInfo probe_binary(const AppHandle& handle) {
  const auto kernel = resolve_binary(&handle);
  if (!kernel) {
    return BinaryInfo{.available = false,
                      .path = std::nullopt,
                      .version = std::nullopt,
                      .message = std::string(kNoKernelText)};
  }
  auto version = binary_version(*kernel);
  // The path is still reported, so a kernel that was found but gave no version can be told from
  // none at all.
  if (!version) {
    return BinaryInfo{.available = false,
                      .path = kernel->string(),
                      .version = std::nullopt,
                      .message = version.error()};
  }
  return BinaryInfo{.available = true,
                    .path = kernel->string(),
                    .version = std::move(*version),
                    .message = std::string(kKernelFoundText)};
}

base::Result<BinaryInfo, AppErrorDto> probe_mihomo(const AppHandle& handle) {
  return ui_read::run(
      [handle]() -> base::Result<BinaryInfo, AppErrorDto> { return probe_binary(handle); });
}

Result<std::filesystem::path> runtime_directory(const AppHandle& handle) {
  if (!handle.app_data_dir) {
    return fail(AppError::io(handle.app_data_dir.error()));
  }
  const std::filesystem::path folder = *handle.app_data_dir / kRuntimeFolderName;
  std::error_code failed;
  std::filesystem::create_directories(folder, failed);
  if (failed) {
    return fail(storage::write_error(folder, failed));
  }
  // Runs for an existing folder too, since `create_directories` succeeds on one; a folder whose
  // mode cannot be set is not handed out.
  if (auto tightened = set_private_directory_permissions(folder); !tightened) {
    return fail(std::move(tightened).error());
  }
  return folder;
}

Status validate_source(const AppHandle& handle, std::string_view config_text) {
  const auto kernel = resolve_binary(&handle);
  if (!kernel) {
    return fail(AppError::runtime(std::string(kNoKernelText)));
  }
  auto folder = runtime_directory(handle);
  if (!folder) {
    return fail(std::move(folder).error());
  }
  const std::filesystem::path candidate = *folder / kCandidateFileName;
  if (auto written = write_private_file(candidate, config_text); !written) {
    return written;
  }
  // The verdict is held back so that the candidate is removed after a pass and a failure alike; a
  // failed removal does not change it.
  Status result = validate_file_cancellable(*kernel, *folder, candidate, nullptr);
  std::error_code ignored;
  std::filesystem::remove(candidate, ignored);
  return result;
}

Result<std::string> tcp_socket_snapshot(std::chrono::steady_clock::time_point deadline) {
  return tcp_socket_snapshot_with(platform::application_system_path(kNetstatPath), deadline);
}

}  // namespace quorvine::runtime
