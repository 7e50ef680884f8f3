#include "platform/process_integrity.hpp"

#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/process.hpp"

namespace quorvine::platform::process_integrity {
namespace {

namespace fs = std::filesystem;

// /proc/<pid>/maps of a process with the kernel's largest number of mappings stays below this.
constexpr std::uintmax_t kMapsLimit = 16U * 1024U * 1024U;
constexpr std::uintmax_t kStatusLimit = 64U * 1024U;
constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr std::string_view kTracerField = "TracerPid:";
constexpr std::string_view kGroupsField = "Gid:";
constexpr mode_t kMarkedMode = S_ISGID | 0755;
constexpr const char* kGroupAdd = "/usr/sbin/groupadd";
// The kernel's own code mappings; anything else in brackets is memory a process made.
constexpr std::string_view kKernelMappings[] = {"[vdso]", "[vsyscall]"};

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
std::string foreign_code(pid_t pid, const CodeMapping& mapping, dev_t device, ino_t inode,
                         bool own_memory) {
  // Code in anonymous memory was written at run time: by the process's own code (a regular
  // expression's compiled form) only when nothing else ever ran in it, else perhaps by a library
  // that copied itself there and unmapped its file.
  if (mapping.path.empty() ||
      (mapping.path.front() == '[' &&
       std::ranges::find(kKernelMappings, mapping.path) == std::end(kKernelMappings))) {
    return own_memory
               ? std::string()
               : fmt::format("the peer runs code from anonymous memory at {}", mapping.range);
  }
  if (mapping.path.front() == '[') {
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

// The value of a "Name:\t..." line of /proc/<pid>/status, or none.
std::optional<std::string_view> status_field(std::string_view status, std::string_view name) {
  std::size_t at = 0;
  while (at < status.size()) {
    const std::size_t end = std::min(status.find('\n', at), status.size());
    const std::string_view line = status.substr(at, end - at);
    if (line.starts_with(name)) {
      return line.substr(name.size());
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<gid_t> identity_group() {
  group entry{};
  group* found = nullptr;
  std::string buffer(16U * 1024U, '\0');
  if (::getgrnam_r(kIdentityGroup, &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return found->gr_gid;
}

bool carries_identity() {
  const std::optional<gid_t> group = identity_group();
  return group && ::getegid() == *group;
}

base::Status<std::string> ensure_identity_group() {
  if (identity_group()) {
    return base::Unit{};
  }
  base::process::Command command;
  command.program = kGroupAdd;
  command.args = {"--system", kIdentityGroup};
  auto added = base::process::spawn(std::move(command));
  if (!added) {
    return base::fail(fmt::format("{}: {}", kGroupAdd, added.error().message()));
  }
  auto ended = added->wait();
  // Another process may have made it meanwhile (groupadd then fails with status 9).
  if (identity_group()) {
    return base::Unit{};
  }
  return base::fail(fmt::format("{} {} failed{}", kGroupAdd, kIdentityGroup,
                                ended ? ": " + ended->text() : std::string()));
}

base::Status<std::string> give_up_identity(int argc, char** argv) {
  const gid_t real = ::getgid();
  if (::setresgid(real, real, real) != 0) {
    return base::fail(fmt::format("setresgid: {}", std::strerror(errno)));
  }
  uid_t ruid = 0;
  uid_t euid = 0;
  uid_t suid = 0;
  if (::getresuid(&ruid, &euid, &suid) != 0 || ruid != euid || ruid != suid ||
      ::getauxval(AT_SECURE) == 0 || argv == nullptr || argc < 0) {
    return base::Unit{};
  }
  // No longer set-id: the secure mode the start recorded no longer describes this process. Only
  // readers of the vector change their mind; the loader is done with it.
  char** entry = argv + argc + 1;
  while (*entry != nullptr) {
    ++entry;
  }
  for (auto* aux = reinterpret_cast<ElfW(auxv_t)*>(entry + 1); aux->a_type != AT_NULL; ++aux) {
    if (aux->a_type == AT_SECURE) {
      aux->a_un.a_val = 0;
    }
  }
  return base::Unit{};
}

std::string check_identity(pid_t pid, uid_t uid) {
  if (uid == 0) {
    return {};
  }
  const std::optional<gid_t> group = identity_group();
  if (!group) {
    return fmt::format("the system has no group {}", kIdentityGroup);
  }
  const fs::path process = fs::path("/proc") / std::to_string(pid);
  auto status = base::read_whole_file(process / "status", base::Links::Refuse, kStatusLimit);
  if (!status) {
    return fmt::format("the peer process {} cannot be read: {}", pid, status.error().message());
  }
  const std::optional<std::string_view> groups = status_field(*status, kGroupsField);
  if (!groups) {
    return "the peer process's groups cannot be read";
  }
  // Real, effective, saved and file-system group, apart by white space.
  std::vector<std::string_view> ids;
  for (std::string_view rest = *groups; !rest.empty();) {
    const std::size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(" \t"), rest.size());
    ids.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  gid_t found = 0;
  if (ids.size() != 4 || !parse_number(ids[1], found, 10)) {
    return "the peer process's groups cannot be read";
  }
  if (found != *group) {
    return fmt::format("the peer process does not run with the group {} of the signed executable",
                       kIdentityGroup);
  }
  return {};
}

bool marked(const fs::path& path) {
  const std::optional<gid_t> group = identity_group();
  struct stat info {};
  return group && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0 &&
         info.st_gid == *group && (info.st_mode & 07777) == kMarkedMode;
}

namespace {

// Marks the checked executable `checked` (held under its lease) through its descriptor.
base::Status<std::string> mark_checked(const base::process::Fd& checked, gid_t group,
                                       const std::string& name) {
  // The owner first: a change of owner clears the set-id bits.
  if (::fchown(checked.get(), 0, group) != 0 || ::fchmod(checked.get(), kMarkedMode) != 0) {
    return base::fail(fmt::format("cannot mark {}: {}", name, std::strerror(errno)));
  }
  // A writer broke the lease meanwhile: what it writes next carries the mark unchecked.
  if (::fcntl(checked.get(), F_GETLEASE) != F_RDLCK) {
    (void)::fchmod(checked.get(), 0755);
    return base::fail(fmt::format("{} changed while it was marked", name));
  }
  return base::Unit{};
}

}  // namespace

base::Status<std::string> mark_executable(const fs::path& path,
                                          const code_signature::Requirement& requirement) {
  const std::optional<gid_t> group = identity_group();
  if (!group) {
    return base::fail(fmt::format("the system has no group {}", kIdentityGroup));
  }
  auto checked = code_signature::open_valid_executable(path, requirement);
  if (!checked) {
    return base::fail(fmt::format("{} is not the signed executable (OSStatus {})", path.string(),
                                  checked.error()));
  }
  return mark_checked(*checked, *group, path.string());
}

base::Status<std::string> mark_executable_at(int folder, const std::string& relative,
                                             const code_signature::Requirement& requirement,
                                             uid_t owner) {
  const std::optional<gid_t> group = identity_group();
  if (!group) {
    return base::fail(fmt::format("the system has no group {}", kIdentityGroup));
  }
  auto checked = code_signature::open_valid_executable_at(folder, relative, requirement);
  if (!checked) {
    return base::fail(
        fmt::format("{} is not the signed executable (OSStatus {})", relative, checked.error()));
  }
  struct stat info {};
  if (::fstat(checked->get(), &info) != 0 || (info.st_uid != owner && info.st_uid != 0)) {
    return base::fail(fmt::format("{} is not the caller's own file", relative));
  }
  return mark_checked(*checked, *group, relative);
}

base::Status<std::string> protect_self() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return base::fail(fmt::format("PR_SET_DUMPABLE: {}", std::strerror(errno)));
  }
  return base::Unit{};
}

std::string check_untouched(pid_t pid, uid_t uid, dev_t device, ino_t inode,
                            AnonymousCode anonymous_code) {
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
  // Started from the marked executable, the process ran nothing but its own file and the system's
  // libraries (the mappings below) from its first instruction: it wrote any code in anonymous
  // memory itself.
  const bool own_memory =
      anonymous_code == AnonymousCode::Accepted || check_identity(pid, uid).empty();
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
      if (std::string foreign = foreign_code(pid, *mapping, device, inode, own_memory);
          !foreign.empty()) {
        return foreign;
      }
    }
  }
  return {};
}

}  // namespace quorvine::platform::process_integrity
