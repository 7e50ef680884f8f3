#include "platform/process_integrity.hpp"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/files.hpp"

namespace quorvine::platform::process_integrity {
namespace {

namespace fs = std::filesystem;

// /proc/<pid>/maps of a process with the kernel's largest number of mappings stays below this.
constexpr std::uintmax_t kMapsLimit = 16U * 1024U * 1024U;
constexpr std::uintmax_t kStatusLimit = 64U * 1024U;
constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr std::string_view kTracerField = "TracerPid:";

std::string_view next_field(std::string_view& line) {
  const std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const std::size_t end = line.find(' ');
  const std::string_view field = line.substr(0, end);
  line = end == std::string_view::npos ? std::string_view() : line.substr(end);
  return field;
}

template <typename Number>
bool parse_number(std::string_view text, Number& out, int base) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return error == std::errc() && end == text.data() + text.size();
}

bool in_system_library_folder(std::string_view path) {
  for (const char* folder : kSystemLibraryFolders) {
    if (path.starts_with(folder)) {
      return true;
    }
  }
  return false;
}

// One executable mapping of /proc/<pid>/maps, or none for a line that maps no code.
struct CodeMapping {
  std::string_view range;
  dev_t device = 0;
  ino_t inode = 0;
  std::string_view path;  // empty for anonymous memory
};

std::optional<CodeMapping> code_mapping(std::string_view line, bool& malformed) {
  malformed = false;
  CodeMapping mapping;
  mapping.range = next_field(line);
  const std::string_view permissions = next_field(line);
  next_field(line);  // offset
  const std::string_view device = next_field(line);
  const std::string_view inode = next_field(line);
  const std::size_t path_start = line.find_first_not_of(' ');
  mapping.path =
      path_start == std::string_view::npos ? std::string_view() : line.substr(path_start);
  if (permissions.size() < 3 || inode.empty()) {
    malformed = true;
    return std::nullopt;
  }
  if (permissions[2] != 'x') {
    return std::nullopt;
  }
  const std::size_t colon = device.find(':');
  unsigned int major_number = 0;
  unsigned int minor_number = 0;
  std::uint64_t inode_number = 0;
  if (colon == std::string_view::npos || !parse_number(device.substr(0, colon), major_number, 16) ||
      !parse_number(device.substr(colon + 1), minor_number, 16) ||
      !parse_number(inode, inode_number, 10)) {
    malformed = true;
    return std::nullopt;
  }
  mapping.device = makedev(major_number, minor_number);
  mapping.inode = static_cast<ino_t>(inode_number);
  return mapping;
}

// The mapped file itself, whatever its name shows: through map_files (root), or else through its
// name when that still names the same inode.
std::optional<struct stat> mapped_file(pid_t pid, const CodeMapping& mapping) {
  struct stat info {};
  const fs::path through =
      fs::path("/proc") / std::to_string(pid) / "map_files" / std::string(mapping.range);
  if (::stat(through.c_str(), &info) == 0) {
    return info;
  }
  if (mapping.path.ends_with(kDeletedSuffix) ||
      ::stat(std::string(mapping.path).c_str(), &info) != 0 || info.st_ino != mapping.inode ||
      info.st_dev != mapping.device) {
    return std::nullopt;
  }
  return info;
}

// Why a mapping of code is not the process's own executable nor a system library.
std::string foreign_code(pid_t pid, const CodeMapping& mapping, dev_t device, ino_t inode) {
  // Anonymous memory holds code the process wrote itself (a regular-expression JIT, for one);
  // "[vdso]" and its kin are the kernel's.
  if (mapping.path.empty() || mapping.path.front() == '[') {
    return {};
  }
  const std::optional<struct stat> file = mapped_file(pid, mapping);
  if (!file) {
    return fmt::format("the peer's code mapping {} cannot be checked", mapping.path);
  }
  if (file->st_dev == device && file->st_ino == inode) {
    return {};
  }
  std::string_view path = mapping.path;
  if (path.ends_with(kDeletedSuffix)) {
    path.remove_suffix(kDeletedSuffix.size());
  }
  if (!in_system_library_folder(path) || file->st_uid != 0 ||
      (file->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("the peer runs foreign code from {}", mapping.path);
  }
  return {};
}

}  // namespace

base::Status<std::string> protect_self() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return base::fail(fmt::format("PR_SET_DUMPABLE: {}", std::strerror(errno)));
  }
  return base::Unit{};
}

std::string check_untouched(pid_t pid, uid_t uid, dev_t device, ino_t inode) {
  const fs::path process = fs::path("/proc") / std::to_string(pid);
  // The per-process files of a dumpable process belong to its user; of a non-dumpable one, to
  // root.
  struct stat status_file {};
  if (::stat((process / "status").c_str(), &status_file) != 0) {
    return fmt::format("the peer process {} cannot be read: {}", pid, std::strerror(errno));
  }
  if (uid != 0 && status_file.st_uid != 0) {
    return "the peer process is dumpable: another process of its user could take it over";
  }
  auto status = base::read_whole_file(process / "status", base::Links::Refuse, kStatusLimit);
  if (!status) {
    return fmt::format("the peer process {} cannot be read: {}", pid, status.error().message());
  }
  const std::size_t tracer = status->find(kTracerField);
  if (tracer == std::string::npos) {
    return "the peer process's tracer cannot be read";
  }
  std::string_view tracer_line = std::string_view(*status).substr(tracer + kTracerField.size());
  tracer_line = tracer_line.substr(0, tracer_line.find('\n'));
  tracer_line.remove_prefix(std::min(tracer_line.find_first_not_of(" \t"), tracer_line.size()));
  if (tracer_line != "0") {
    return fmt::format("the peer process is traced by process {}", tracer_line);
  }
  auto maps = base::read_whole_file(process / "maps", base::Links::Refuse, kMapsLimit);
  if (!maps) {
    return fmt::format("the peer's mappings cannot be read: {}", maps.error().message());
  }
  std::string_view rest = *maps;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) {
      continue;
    }
    bool malformed = false;
    const std::optional<CodeMapping> mapping = code_mapping(line, malformed);
    if (malformed) {
      return "the peer's mappings cannot be read";
    }
    if (mapping) {
      if (std::string foreign = foreign_code(pid, *mapping, device, inode); !foreign.empty()) {
        return foreign;
      }
    }
  }
  return {};
}

}  // namespace quorvine::platform::process_integrity
