#include "platform/code_signature.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <plist/plist.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"

#ifndef QUORVINE_CODESIGN_PUBLIC_KEY
#define QUORVINE_CODESIGN_PUBLIC_KEY ""
#endif
#ifndef QUORVINE_CODESIGN_TEAM
#define QUORVINE_CODESIGN_TEAM ""
#endif

namespace quorvine::platform::code_signature {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

// Signature files are small: a few hundred bytes for an executable, a line a file for a bundle.
constexpr std::uintmax_t kExecutableSignatureLimit = 4U * 1024U;
constexpr std::uintmax_t kBundleSignatureLimit = 16U * 1024U;
// Info.plist is small; a larger one is not ours.
constexpr std::uintmax_t kInfoPlistLimit = 1024U * 1024U;
constexpr std::string_view kDeveloperIdMarker =
    "certificate leaf[field.1.2.840.113635.100.6.1.13] exists";
constexpr std::string_view kAnchor = "anchor apple generic";
constexpr std::string_view kDeletedSuffix = " (deleted)";

std::mutex& override_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<fs::path>& running_override() {
  static std::optional<fs::path> path;
  return path;
}
std::optional<std::string>& key_override() {
  static std::optional<std::string> key;
  return key;
}
std::optional<std::string>& team_override() {
  static std::optional<std::string> team;
  return team;
}

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text, std::size_t bytes) {
  if (text.size() != bytes * 2) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out(bytes);
  for (std::size_t i = 0; i < bytes; ++i) {
    const int high = base::hex_digit_value(text[2 * i]);
    const int low = base::hex_digit_value(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return out;
}

// Names in requirement text stay plain so that the text cannot be bent by them.
bool plain_name(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

// What identifies a file's contents without reading them: a write changes its times, and a
// running executable cannot be written at all.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_s = 0;
  long modified_ns = 0;
  std::int64_t changed_s = 0;
  long changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Hashes of files already read, so that a peer's executable of a few hundred megabytes is read
// once, not at every connection. Bounded; emptied when full.
class HashCache {
 public:
  std::optional<std::string> find(const FileIdentity& identity) {
    const std::lock_guard lock(mutex_);
    for (const auto& [known, hash] : entries_) {
      if (known == identity) {
        return hash;
      }
    }
    return std::nullopt;
  }
  void add(const FileIdentity& identity, const std::string& hash) {
    const std::lock_guard lock(mutex_);
    if (entries_.size() >= kEntries) {
      entries_.clear();
    }
    entries_.emplace_back(identity, hash);
  }

 private:
  static constexpr std::size_t kEntries = 32;
  std::mutex mutex_;
  std::vector<std::pair<FileIdentity, std::string>> entries_;
};

HashCache& hash_cache() {
  static HashCache cache;
  return cache;
}

std::optional<FileIdentity> regular_file_identity(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  return FileIdentity{info.st_dev,         info.st_ino,          info.st_size,
                      info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_ctim.tv_sec,
                      info.st_ctim.tv_nsec};
}

bool settled(const FileIdentity& identity) {
  constexpr std::int64_t kSettledSeconds = 2;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec - identity.changed_s > kSettledSeconds &&
         now.tv_sec - identity.modified_s > kSettledSeconds;
}

// Hashes what an open descriptor reads to its end (a regular file read from its start is
// answered from the cache when it has not changed since). Nothing larger than the largest
// executable is read: a file refused by its size is not read at all.
std::optional<std::string> hash_descriptor(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 ||
      (S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) > kExecutableSizeLimit)) {
    return std::nullopt;
  }
  const std::optional<FileIdentity> identity =
      ::lseek(fd, 0, SEEK_CUR) == 0 ? regular_file_identity(fd) : std::nullopt;
  if (identity) {
    if (auto known = hash_cache().find(*identity)) {
      return known;
    }
  }
  base::Sha256 hasher;
  std::array<char, 64 * 1024> buffer{};
  std::uintmax_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return std::nullopt;
    }
    if (got == 0) {
      std::string hash = hasher.finish_hex();
      // Only when the file did not change while it was read, and not lately: file times move in
      // coarse ticks, so a change within the tick of the last one could keep the same times.
      if (identity && regular_file_identity(fd) == identity && settled(*identity)) {
        hash_cache().add(*identity, hash);
      }
      return hash;
    }
    // A file that grows while it is read is read no further than the limit either.
    total += static_cast<std::uintmax_t>(got);
    if (total > kExecutableSizeLimit) {
      return std::nullopt;
    }
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
}

using Fd = base::process::Fd;

// Opens `relative` below the folder `folder`: no link on the way, nothing outside it.
// Taking a lease makes this process the file's owner until the owner is cleared, and a writer
// that comes in between has SIGIO sent here, whose default action ends the process: a user
// opening their own file for writing must not end a root helper that checks it. Ignored once for
// the process unless someone handles it; children get the default back at their start.
void ignore_lease_breaks() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
        (current.sa_flags & SA_SIGINFO) == 0) {
      struct sigaction ignored {};
      ignored.sa_handler = SIG_IGN;
      ::sigemptyset(&ignored.sa_mask);
      ::sigaction(SIGIO, &ignored, nullptr);
    }
  });
}

Fd open_beneath(int folder, const std::string& relative, std::uint64_t flags) {
  open_how how{};
  how.flags = flags | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof(how));
    if (fd < 0 && errno == EINTR) {
      continue;
    }
    return Fd(static_cast<int>(fd));
  }
}

// A regular file below `folder`, opened for reading only once it was looked at without being
// opened: a FIFO, a socket, a device or a folder in its place is refused at once (a FIFO without a
// writer would hold an open for reading; a device would run its driver's open), and so is a file
// under another's write lease. The descriptor returned is of the very file looked at. Invalid
// otherwise, with errno set.
Fd open_regular_beneath(int folder, const std::string& relative) {
  Fd looked = open_beneath(folder, relative, O_PATH);
  if (!looked.valid()) {
    return Fd();
  }
  struct stat info {};
  if (::fstat(looked.get(), &info) != 0) {
    return Fd();
  }
  if (!S_ISREG(info.st_mode)) {
    errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    return Fd();
  }
  // Without waiting: a write lease its owner holds fails the open at once rather than holding this
  // process (and any lock it holds) for the lease's break time.
  const std::string reopened = "/proc/self/fd/" + std::to_string(looked.get());
  Fd file(::open(reopened.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  const int status = file.valid() ? ::fcntl(file.get(), F_GETFL) : -1;
  if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return Fd();
  }
  return file;
}

// The folder of `path`, held open: what is read through it afterwards is read from that folder,
// wherever its name then leads.
Fd open_folder_of(const fs::path& path) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  return Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A small file below `folder`, read whole: none when it is missing, not a plain file or larger
// than `limit` (refused by its size, unread).
base::Result<std::string, Status> read_small_at(int folder, const std::string& relative,
                                                std::uintmax_t limit) {
  Fd file = open_regular_beneath(folder, relative);
  if (!file.valid()) {
    return base::fail(errno == ENOENT ? kUnsigned : kSignatureFailed);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uintmax_t>(info.st_size) > limit) {
    return base::fail(kSignatureFailed);
  }
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return base::fail(kSignatureFailed);
    }
    if (got == 0) {
      return text;
    }
    text.append(buffer.data(), static_cast<std::size_t>(got));
    if (text.size() > limit) {
      return base::fail(kSignatureFailed);
    }
  }
}

// The hash of a plain file below `folder`.
std::optional<std::string> hash_at(int folder, const std::string& relative) {
  Fd file = open_regular_beneath(folder, relative);
  struct stat info {};
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  return hash_descriptor(file.get());
}

// The hash of a regular file, its last component not followed.
std::optional<std::string> hash_file(const fs::path& path) {
  Fd folder = open_folder_of(path);
  if (!folder.valid()) {
    return std::nullopt;
  }
  return hash_at(folder.get(), path.filename().string());
}

// What a bundle holds, by relative path: each link with its target, each plain file (its hash
// not yet read). The signature file itself is left out.
struct BundleEntry {
  bool link = false;
  std::string target;
  friend bool operator==(const BundleEntry&, const BundleEntry&) = default;
};
using BundleListing = std::map<std::string, BundleEntry>;

// Bundles hold a few dozen files; a walk that finds far more, or nests far deeper, is no bundle.
constexpr std::size_t kBundleEntryLimit = 4096;
constexpr std::size_t kBundleDepthLimit = 32;

bool list_folder(int folder, const std::string& prefix, std::size_t depth, BundleListing& out) {
  if (depth > kBundleDepthLimit) {
    return false;
  }
  Fd reading(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* stream = reading.valid() ? ::fdopendir(reading.get()) : nullptr;
  if (stream == nullptr) {
    return false;
  }
  reading.release();
  std::vector<std::string> names;
  bool ok = true;
  for (errno = 0; dirent* entry = ::readdir(stream); errno = 0) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      // Counted as it is read: a folder of a million names costs no more than the limit.
      if (out.size() + names.size() >= kBundleEntryLimit) {
        ok = false;
        break;
      }
      names.emplace_back(name);
    }
  }
  ok = ok && errno == 0;
  ::closedir(stream);
  for (const std::string& name : names) {
    if (!ok) {
      break;
    }
    const std::string relative = prefix + name;
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return false;
    }
    if (S_ISLNK(info.st_mode)) {
      std::array<char, 4096> target{};
      const ssize_t length = ::readlinkat(folder, name.c_str(), target.data(), target.size());
      if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
        return false;
      }
      out[relative] =
          BundleEntry{true, fs::path(std::string(target.data(), length)).generic_string()};
    } else if (S_ISREG(info.st_mode)) {
      if (relative != kBundleSignature) {
        out[relative] = BundleEntry{};
      }
    } else if (S_ISDIR(info.st_mode)) {
      Fd inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!inner.valid() || !list_folder(inner.get(), relative + "/", depth + 1, out)) {
        return false;
      }
    } else {
      return false;
    }
    if (out.size() > kBundleEntryLimit) {
      return false;
    }
  }
  return ok;
}

std::optional<BundleListing> list_bundle(int bundle) {
  BundleListing listing;
  if (!list_folder(bundle, "", 0, listing)) {
    return std::nullopt;
  }
  return listing;
}

// Every file and link under the bundle, by its relative path, with the hash of each file. With
// `expected`, a bundle whose paths differ from it is refused before anything is hashed.
std::optional<std::map<std::string, std::string>> bundle_resources_at(
    int bundle, const std::map<std::string, std::string>* expected) {
  const std::optional<BundleListing> listing = list_bundle(bundle);
  if (!listing) {
    return std::nullopt;
  }
  if (expected != nullptr && (listing->size() != expected->size() ||
                              !std::equal(listing->begin(), listing->end(), expected->begin(),
                                          [](const auto& found, const auto& signed_entry) {
                                            return found.first == signed_entry.first;
                                          }))) {
    return std::nullopt;
  }
  std::map<std::string, std::string> resources;
  for (const auto& [relative, entry] : *listing) {
    if (entry.link) {
      resources.emplace(relative, "link:" + entry.target);
      continue;
    }
    std::optional<std::string> hash = hash_at(bundle, relative);
    if (!hash) {
      return std::nullopt;
    }
    resources.emplace(relative, "file:" + *hash);
  }
  return resources;
}

std::optional<std::string> string_member(const Value& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

std::optional<std::map<std::string, std::string>> string_map(const Value& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_object()) {
    return std::nullopt;
  }
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : found->items()) {
    if (!value.is_string()) {
      return std::nullopt;
    }
    out.emplace(name, value.get<std::string>());
  }
  return out;
}

// What a signature file holds once its envelope checked out.
struct Signed {
  SigningInformation info;
  std::string content;  // the executable's hash
  std::map<std::string, std::string> resources;
};

// Verifies the envelope of a signature file's text: the payload must be signed by the trusted
// key, or be an ad-hoc signature, which anyone can make.
base::Result<Signed, Status> parse_signature(const std::string& text, bool bundle) {
  Value envelope;
  std::string error;
  if (!base::json::parse(text, envelope, error) || !envelope.is_object()) {
    return base::fail(kSignatureFailed);
  }
  const std::optional<std::string> payload_text = string_member(envelope, "payload");
  const std::optional<std::string> signature = string_member(envelope, "signature");
  if (!payload_text || !signature) {
    return base::fail(kSignatureFailed);
  }
  Value payload;
  if (!base::json::parse(*payload_text, payload, error) || !payload.is_object()) {
    return base::fail(kSignatureFailed);
  }
  const std::optional<std::string> kind = string_member(payload, "kind");
  const std::optional<std::string> identifier = string_member(payload, "identifier");
  const std::optional<std::string> team = string_member(payload, "team");
  const auto developer_id = payload.find("developer_id");
  const auto adhoc = payload.find("adhoc");
  if (!kind || *kind != (bundle ? "bundle" : "executable") || !identifier || !team ||
      identifier->empty() || !plain_name(*identifier) || !plain_name(*team) ||
      developer_id == payload.end() || !developer_id->is_boolean() || adhoc == payload.end() ||
      !adhoc->is_boolean()) {
    return base::fail(kSignatureFailed);
  }
  Signed out;
  out.info.identity = Identity{*identifier, *team, developer_id->get<bool>(), adhoc->get<bool>()};
  if (out.info.identity.adhoc) {
    if (!signature->empty() || !team->empty() || out.info.identity.developer_id) {
      return base::fail(kSignatureFailed);
    }
  } else {
    const auto key = from_hex(trusted_key_hex(), crypto_sign_PUBLICKEYBYTES);
    const auto bytes = from_hex(*signature, crypto_sign_BYTES);
    if (!sodium_ready() || !key || !bytes ||
        crypto_sign_verify_detached(bytes->data(),
                                    reinterpret_cast<const unsigned char*>(payload_text->data()),
                                    payload_text->size(), key->data()) != 0) {
      return base::fail(kSignatureFailed);
    }
  }
  if (bundle) {
    auto resources = string_map(payload, "files");
    auto plist = string_map(payload, "info_plist");
    if (!resources || !plist) {
      return base::fail(kSignatureFailed);
    }
    out.resources = std::move(*resources);
    out.info.info_plist = std::move(*plist);
    out.info.content_hash = base::sha256_hex(*payload_text);
  } else {
    std::optional<std::string> hash = string_member(payload, "sha256");
    if (!hash || hash->size() != 64) {
      return base::fail(kSignatureFailed);
    }
    out.content = *hash;
    out.info.content_hash = std::move(*hash);
  }
  return out;
}

// The signature of the executable `name` in `folder`, or of the bundle `folder`.
base::Result<Signed, Status> read_signature_at(int folder, const std::string& name, bool bundle) {
  auto text = bundle ? read_small_at(folder, std::string(kBundleSignature), kBundleSignatureLimit)
                     : read_small_at(folder, name + std::string(kExecutableSignatureSuffix),
                                     kExecutableSignatureLimit);
  if (!text) {
    return base::fail(text.error());
  }
  return parse_signature(*text, bundle);
}

// A folder held open: the bundle itself, or the folder of an executable.
Fd open_code_folder(const StaticCode& code) {
  if (code.bundle) {
    return Fd(::open(code.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return open_folder_of(code.path);
}

base::Result<Signed, Status> read_signature(const StaticCode& code) {
  Fd folder = open_code_folder(code);
  if (!folder.valid()) {
    return base::fail(errno == ENOENT ? kStaticCodeNotFound : kSignatureFailed);
  }
  return read_signature_at(folder.get(), code.path.filename().string(), code.bundle);
}

// The executable `name` in `folder`, read through descriptors: its signature and its content,
// which must match.
base::Result<Signed, Status> check_signed_executable_at(int folder, const std::string& name) {
  auto signature = read_signature_at(folder, name, false);
  if (!signature) {
    return base::fail(signature.error());
  }
  const std::optional<std::string> hash = hash_at(folder, name);
  if (!hash || *hash != signature->content) {
    return base::fail(kSignatureFailed);
  }
  return signature;
}

// The bundle held by `bundle`, read through descriptors: its signature, every file it signs and,
// with kCheckNestedCode, every executable of its Contents/MacOS.
base::Result<Signed, Status> check_bundle_at(int bundle, std::uint32_t flags) {
  auto signature = read_signature_at(bundle, {}, true);
  if (!signature) {
    return base::fail(signature.error());
  }
  // Every check is strict on this build: a file added, removed or changed fails.
  const auto resources = bundle_resources_at(bundle, &signature->resources);
  if (!resources || *resources != signature->resources) {
    return base::fail(kBadResource);
  }
  if ((flags & kCheckNestedCode) != 0) {
    constexpr std::string_view kCodeFolder = "Contents/MacOS/";
    Fd code(open_beneath(bundle, std::string(kCodeFolder), O_RDONLY | O_DIRECTORY));
    for (const auto& [relative, entry] : *resources) {
      if (!relative.starts_with(kCodeFolder) || !entry.starts_with("file:") ||
          relative.ends_with(kExecutableSignatureSuffix) ||
          relative.find('/', kCodeFolder.size()) != std::string::npos) {
        continue;
      }
      if (!code.valid()) {
        return base::fail(kBadResource);
      }
      if (auto nested = check_signed_executable_at(code.get(), relative.substr(kCodeFolder.size()));
          !nested) {
        return base::fail(nested.error());
      }
    }
  }
  return signature;
}

// The signature of a running peer's executable, checked against the file it really runs.
std::string check_running_code(const fs::path& shown_path, int executable_fd,
                               const Requirement& requirement) {
  // The signature is read from the folder that holds this very file, pinned while it is read: a
  // folder put in its place under the same name is not the one read.
  Fd folder = open_folder_of(shown_path);
  struct stat running {};
  struct stat named {};
  if (!folder.valid() || ::fstat(executable_fd, &running) != 0 ||
      ::fstatat(folder.get(), shown_path.filename().c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != running.st_dev || named.st_ino != running.st_ino) {
    return fmt::format("peer executable {} is no longer where it runs from", shown_path.string());
  }
  if (static_cast<std::uintmax_t>(running.st_size) > kExecutableSizeLimit) {
    return fmt::format("peer executable {} is larger than any signed executable",
                       shown_path.string());
  }
  auto signature = read_signature_at(folder.get(), shown_path.filename().string(), false);
  if (!signature) {
    return fmt::format("peer executable {} has no valid signature (OSStatus {})",
                       shown_path.string(), signature.error());
  }
  const std::optional<std::string> hash = hash_descriptor(executable_fd);
  if (!hash || *hash != signature->content) {
    return fmt::format("peer executable {} does not match its signature", shown_path.string());
  }
  if (!satisfies(signature->info, requirement)) {
    return fmt::format("peer executable {} does not satisfy the requirement", shown_path.string());
  }
  return {};
}

// A root peer's own descriptor of its executable, read through this process's descriptor table.
std::string check_offered_executable(int executable_fd, const Requirement& requirement) {
  struct stat info {};
  if (::fstat(executable_fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return "the peer's executable descriptor is not a regular file";
  }
  std::error_code error;
  const fs::path shown =
      fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(executable_fd), error);
  if (error) {
    return fmt::format("the peer's executable cannot be read: {}", error.message());
  }
  if (shown.native().ends_with(kDeletedSuffix)) {
    return fmt::format("the peer runs a deleted executable: {}", shown.string());
  }
  return check_running_code(shown, executable_fd, requirement);
}

int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

std::string write_signature(const fs::path& target, const Value& payload, const Identity& identity,
                            std::string_view secret_hex) {
  const std::string payload_text = base::json::write_compact(payload);
  std::string signature;
  if (!identity.adhoc) {
    const auto secret = from_hex(secret_hex, crypto_sign_SECRETKEYBYTES);
    if (!sodium_ready() || !secret) {
      return "the signing key is not a 64-byte Ed25519 secret key in hex";
    }
    std::array<std::uint8_t, crypto_sign_BYTES> bytes{};
    crypto_sign_detached(bytes.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(payload_text.data()),
                         payload_text.size(), secret->data());
    signature = base::to_hex(bytes);
  }
  Value envelope = Value::object();
  envelope["payload"] = payload_text;
  envelope["signature"] = signature;
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  const std::string text = base::json::write_pretty(envelope);
  const int fd =
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    return fmt::format("cannot write {}: {}", target.string(), std::strerror(errno));
  }
  base::process::Fd owned(fd);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t put = ::write(fd, text.data() + written, text.size() - written);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      return fmt::format("cannot write {}: {}", target.string(), std::strerror(errno));
    }
    written += static_cast<std::size_t>(put);
  }
  return {};
}

std::optional<std::string> check_identity(const Identity& identity) {
  if (identity.identifier.empty() || !plain_name(identity.identifier) ||
      !plain_name(identity.team)) {
    return "identifier and team take letters, digits, '.', '-' and '_' only";
  }
  if (identity.adhoc && (!identity.team.empty() || identity.developer_id)) {
    return "an ad-hoc signature has no team and no Developer ID";
  }
  if (!identity.adhoc && identity.team.empty()) {
    return "a signature with a key needs a team";
  }
  return std::nullopt;
}

Value identity_payload(const Identity& identity, std::string_view kind) {
  Value payload = Value::object();
  payload["kind"] = kind;
  payload["identifier"] = identity.identifier;
  payload["team"] = identity.team;
  payload["developer_id"] = identity.developer_id;
  payload["adhoc"] = identity.adhoc;
  return payload;
}

// The string values of the top level of an Info.plist (XML or binary).
base::Result<std::map<std::string, std::string>, std::string> info_plist_strings(
    const fs::path& path) {
  auto text = base::read_whole_file(path, base::Links::Refuse, kInfoPlistLimit);
  if (!text) {
    return base::fail(fmt::format("cannot read {}: {}", path.string(), text.error().message()));
  }
  plist_t root = nullptr;
  plist_from_memory(text->data(), static_cast<std::uint32_t>(text->size()), &root);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
    if (root != nullptr) {
      plist_free(root);
    }
    return base::fail(fmt::format("{} is not a property list dictionary", path.string()));
  }
  std::map<std::string, std::string> out;
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(root, &iter);
  for (;;) {
    char* key = nullptr;
    plist_t item = nullptr;
    plist_dict_next_item(root, iter, &key, &item);
    if (item == nullptr) {
      std::free(key);
      break;
    }
    if (plist_get_node_type(item) == PLIST_STRING) {
      char* value = nullptr;
      plist_get_string_val(item, &value);
      if (key != nullptr && value != nullptr) {
        out.emplace(key, value);
      }
      std::free(value);
    }
    std::free(key);
  }
  std::free(iter);
  plist_free(root);
  return out;
}

}  // namespace

base::Result<StaticCode, Status> create_static_code(const fs::path& path, bool bundle) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error || (bundle ? !fs::is_directory(status) : !fs::is_regular_file(status))) {
    return base::fail(kStaticCodeNotFound);
  }
  return StaticCode{path, bundle};
}

base::Result<Requirement, Status> compile_requirement(std::string_view text) {
  Requirement requirement;
  bool any = false;
  // Quoted names are plain, so " and " only ever separates clauses.
  auto quoted = [](std::string_view rest, std::string_view prefix,
                   std::optional<std::string>& out) {
    if (!rest.starts_with(prefix) || out) {
      return false;
    }
    rest.remove_prefix(prefix.size());
    if (rest.size() < 2 || rest.back() != '"') {
      return false;
    }
    rest.remove_suffix(1);
    if (!plain_name(rest) || rest.empty()) {
      return false;
    }
    out = std::string(rest);
    return true;
  };
  while (!text.empty()) {
    const std::size_t separator = text.find(" and ");
    const std::string_view clause = text.substr(0, separator);
    text = separator == std::string_view::npos ? std::string_view() : text.substr(separator + 5);
    if (separator != std::string_view::npos && text.empty()) {
      return base::fail(kRequirementInvalid);
    }
    any = true;
    if (clause == kAnchor) {
      requirement.anchored = true;
    } else if (clause == kDeveloperIdMarker) {
      requirement.developer_id = true;
    } else if (!quoted(clause, "identifier \"", requirement.identifier) &&
               !quoted(clause, "certificate leaf[subject.OU] = \"", requirement.team) &&
               !quoted(clause, "cdhash H\"", requirement.content_hash)) {
      return base::fail(kRequirementInvalid);
    }
  }
  if (!any) {
    return base::fail(kRequirementInvalid);
  }
  return requirement;
}

std::string designated_requirement_text(const SigningInformation& info) {
  const Identity& identity = info.identity;
  if (identity.adhoc) {
    return fmt::format("identifier \"{}\" and cdhash H\"{}\"", identity.identifier,
                       info.content_hash);
  }
  std::string text =
      fmt::format("identifier \"{}\" and {} and certificate leaf[subject.OU] = \"{}\"",
                  identity.identifier, kAnchor, identity.team);
  if (identity.developer_id) {
    text += fmt::format(" and {}", kDeveloperIdMarker);
  }
  return text;
}

bool satisfies(const SigningInformation& info, const Requirement& requirement) {
  const Identity& identity = info.identity;
  if (requirement.identifier && *requirement.identifier != identity.identifier) {
    return false;
  }
  if (requirement.anchored && identity.adhoc) {
    return false;
  }
  if (requirement.developer_id && (identity.adhoc || !identity.developer_id)) {
    return false;
  }
  if (requirement.team && (identity.adhoc || *requirement.team != identity.team)) {
    return false;
  }
  if (requirement.content_hash && *requirement.content_hash != info.content_hash) {
    return false;
  }
  return true;
}

Status check_validity(const StaticCode& code, std::uint32_t flags, const Requirement* requirement) {
  Fd folder = open_code_folder(code);
  if (!folder.valid()) {
    return errno == ENOENT ? kStaticCodeNotFound : kSignatureFailed;
  }
  auto signature = code.bundle
                       ? check_bundle_at(folder.get(), flags)
                       : check_signed_executable_at(folder.get(), code.path.filename().string());
  if (!signature) {
    return signature.error();
  }
  if (requirement != nullptr && !satisfies(signature->info, *requirement)) {
    return kRequirementFailed;
  }
  return kStatusOk;
}

Status check_executable_at(int folder, const std::string& relative,
                           const Requirement& requirement) {
  const fs::path inside(relative);
  Fd own_folder = inside.has_parent_path()
                      ? open_beneath(folder, inside.parent_path().string(), O_RDONLY | O_DIRECTORY)
                      : Fd(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!own_folder.valid()) {
    return kStaticCodeNotFound;
  }
  auto signature = check_signed_executable_at(own_folder.get(), inside.filename().string());
  if (!signature) {
    return signature.error();
  }
  return satisfies(signature->info, requirement) ? kStatusOk : kRequirementFailed;
}

base::Result<SigningInformation, Status> check_bundle_at(int bundle, std::uint32_t flags,
                                                         const Requirement& requirement) {
  auto signature = check_bundle_at(bundle, flags);
  if (!signature) {
    return base::fail(signature.error());
  }
  if (!satisfies(signature->info, requirement)) {
    return base::fail(kRequirementFailed);
  }
  return std::move(signature->info);
}

base::Result<SigningInformation, Status> copy_signing_information(const StaticCode& code,
                                                                  std::uint32_t /*flags*/) {
  auto signature = read_signature(code);
  if (!signature) {
    return base::fail(signature.error());
  }
  return std::move(signature->info);
}

base::Result<std::string, Status> copy_designated_requirement(const StaticCode& code) {
  auto signature = read_signature(code);
  if (!signature) {
    return base::fail(signature.error());
  }
  return designated_requirement_text(signature->info);
}

base::Result<base::process::Fd, Status> open_valid_executable(const fs::path& path,
                                                              const Requirement& requirement) {
  Fd folder = open_folder_of(path);
  if (!folder.valid()) {
    return base::fail(kStaticCodeNotFound);
  }
  return open_valid_executable_at(folder.get(), path.filename().string(), requirement);
}

base::Result<base::process::Fd, Status> open_valid_executable_at(int folder,
                                                                 const std::string& relative,
                                                                 const Requirement& requirement) {
  // Never waits on what stands in the executable's place: only a regular file is opened.
  Fd file = open_regular_beneath(folder, relative);
  struct stat info {};
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return base::fail(kStaticCodeNotFound);
  }
  // Refused by its size, before a byte of it is read.
  if (static_cast<std::uintmax_t>(info.st_size) > kExecutableSizeLimit) {
    return base::fail(kSignatureFailed);
  }
  // A file of root's that nobody else may write cannot change under another caller than root;
  // root itself takes the lease like the file's owner.
  const bool leased =
      ::geteuid() == 0 || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (leased) {
    ignore_lease_breaks();
  }
  // No owner for the lease: a writer waits for it without a signal to this process.
  if (leased &&
      (::fcntl(file.get(), F_SETLEASE, F_RDLCK) != 0 || ::fcntl(file.get(), F_SETOWN, 0) != 0)) {
    return base::fail(kSignatureFailed);
  }
  // The signature beside it, in the same folder: the folder of `relative` below `folder`.
  const fs::path inside(relative);
  Fd own_folder = inside.has_parent_path()
                      ? open_beneath(folder, inside.parent_path().string(), O_RDONLY | O_DIRECTORY)
                      : Fd(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!own_folder.valid()) {
    return base::fail(kStaticCodeNotFound);
  }
  auto signature = read_signature_at(own_folder.get(), inside.filename().string(), false);
  if (!signature) {
    return base::fail(signature.error());
  }
  const std::optional<std::string> hash = hash_descriptor(file.get());
  // A writer that came meanwhile breaks the lease: what it may write next is not what was read.
  if (!hash || *hash != signature->content ||
      (leased && ::fcntl(file.get(), F_GETLEASE) != F_RDLCK)) {
    return base::fail(kSignatureFailed);
  }
  if (!satisfies(signature->info, requirement)) {
    return base::fail(kRequirementFailed);
  }
  return file;
}

Status check_running_content(int running, int folder, const std::string& name,
                             const Requirement& requirement) {
  struct stat info {};
  if (::fstat(running, &info) != 0 || !S_ISREG(info.st_mode)) {
    return kStaticCodeNotFound;
  }
  if (static_cast<std::uintmax_t>(info.st_size) > kExecutableSizeLimit) {
    return kSignatureFailed;
  }
  auto signature = read_signature_at(folder, name, false);
  if (!signature) {
    return signature.error();
  }
  // From the start, whatever the descriptor read before.
  if (::lseek(running, 0, SEEK_SET) != 0) {
    return kSignatureFailed;
  }
  const std::optional<std::string> hash = hash_descriptor(running);
  if (!hash || *hash != signature->content) {
    return kSignatureFailed;
  }
  return satisfies(signature->info, requirement) ? kStatusOk : kRequirementFailed;
}

base::Result<fs::path, std::error_code> running_executable() {
  {
    const std::lock_guard lock(override_mutex());
    if (running_override()) {
      return *running_override();
    }
  }
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    return base::fail(error);
  }
  return path;
}

RunningExecutableForTest::RunningExecutableForTest(fs::path path) {
  const std::lock_guard lock(override_mutex());
  running_override() = std::move(path);
}

RunningExecutableForTest::~RunningExecutableForTest() {
  const std::lock_guard lock(override_mutex());
  running_override().reset();
}

bool peer_checks_available() {
  static const bool available = [] {
    const int fd = pidfd_open(::getpid());
    if (fd < 0) {
      return false;
    }
    ::close(fd);
    return true;
  }();
  return available;
}

namespace {

// The peer's credentials from when it connected, and a pidfd that pins that process.
struct PeerProcess {
  ucred credentials{};
  base::process::Fd pidfd;
};

base::Result<PeerProcess, std::string> open_peer_process(int socket,
                                                         std::optional<uid_t> required_uid) {
  PeerProcess peer;
  socklen_t length = sizeof(peer.credentials);
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer.credentials, &length) != 0 ||
      length != sizeof(peer.credentials) || peer.credentials.pid <= 0) {
    return base::fail(std::string("the peer's credentials cannot be read"));
  }
  if (required_uid && peer.credentials.uid != *required_uid) {
    return base::fail(
        fmt::format("the peer runs as user {}, not {}", peer.credentials.uid, *required_uid));
  }
  // Pin the process before reading its executable, so that a reused pid is noticed below.
  peer.pidfd = base::process::Fd(pidfd_open(peer.credentials.pid));
  if (!peer.pidfd.valid()) {
    return base::fail(fmt::format("the peer process {} cannot be opened: {}", peer.credentials.pid,
                                  std::strerror(errno)));
  }
  return peer;
}

bool ended(const base::process::Fd& pidfd) {
  struct pollfd alive {
    pidfd.get(), POLLIN, 0
  };
  return ::poll(&alive, 1, 0) != 0;
}

// The executable a process runs, opened; refused when it was deleted or replaced since it
// started (its path then no longer names it).
base::Result<std::pair<ExecutableId, base::process::Fd>, std::string> open_executable(
    pid_t pid, std::error_code& link_error) {
  const fs::path exe_link = fs::path("/proc") / std::to_string(pid) / "exe";
  const fs::path shown = fs::read_symlink(exe_link, link_error);
  if (link_error) {
    return base::fail(
        fmt::format("the peer's executable cannot be read: {}", link_error.message()));
  }
  if (shown.native().ends_with(kDeletedSuffix)) {
    return base::fail(fmt::format("the peer runs a deleted executable: {}", shown.string()));
  }
  base::process::Fd exe(::open(exe_link.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!exe.valid() || ::fstat(exe.get(), &info) != 0) {
    return base::fail(
        fmt::format("the peer's executable cannot be opened: {}", std::strerror(errno)));
  }
  if (info.st_nlink == 0) {
    return base::fail(fmt::format("the peer runs a deleted executable: {}", shown.string()));
  }
  return std::pair{ExecutableId{shown, info.st_dev, info.st_ino}, std::move(exe)};
}

}  // namespace

std::string check_peer(int socket, std::optional<uid_t> required_uid,
                       const Requirement& requirement, int offered_executable) {
  auto peer = open_peer_process(socket, required_uid);
  if (!peer) {
    return std::move(peer).error();
  }
  std::error_code link_error;
  auto executable = open_executable(peer->credentials.pid, link_error);
  if (link_error == std::errc::permission_denied && peer->credentials.uid == 0 &&
      offered_executable >= 0) {
    return check_offered_executable(offered_executable, requirement);
  }
  if (!executable) {
    return std::move(executable).error();
  }
  if (ended(peer->pidfd)) {
    return "the peer process ended while it was checked";
  }
  return check_running_code(executable->first.path, executable->second.get(), requirement);
}

base::Result<CheckedPeer, std::string> check_peer_process(int socket,
                                                          std::optional<uid_t> required_uid,
                                                          const Requirement& requirement) {
  auto peer = open_peer_process(socket, required_uid);
  if (!peer) {
    return base::fail(std::move(peer).error());
  }
  std::error_code link_error;
  auto executable = open_executable(peer->credentials.pid, link_error);
  if (!executable) {
    return base::fail(std::move(executable).error());
  }
  if (std::string refused =
          check_running_code(executable->first.path, executable->second.get(), requirement);
      !refused.empty()) {
    return base::fail(std::move(refused));
  }
  if (ended(peer->pidfd)) {
    return base::fail(std::string("the peer process ended while it was checked"));
  }
  return CheckedPeer{peer->credentials.pid, peer->credentials.uid, std::move(peer->pidfd),
                     std::move(executable->first)};
}

bool peer_ended(const CheckedPeer& peer) {
  return ended(peer.pidfd);
}

std::string recheck_peer(CheckedPeer& peer, const Requirement& requirement) {
  std::error_code link_error;
  auto executable = open_executable(peer.pid, link_error);
  if (!executable) {
    return std::move(executable).error();
  }
  const ExecutableId& now = executable->first;
  // A running executable cannot be written: the same file is the same code. Another file (the
  // process started another program) must pass on its own.
  if (now.device != peer.executable.device || now.inode != peer.executable.inode ||
      now.path != peer.executable.path) {
    if (std::string refused = check_running_code(now.path, executable->second.get(), requirement);
        !refused.empty()) {
      return refused;
    }
    peer.executable = now;
  }
  if (ended(peer.pidfd)) {
    return "the peer process has ended";
  }
  return {};
}

base::process::Fd open_below(int folder, const std::string& relative, int flags) {
  return open_beneath(folder, relative, static_cast<std::uint64_t>(flags));
}

base::process::Fd open_regular_below(int folder, const std::string& relative) {
  return open_regular_beneath(folder, relative);
}

KeyPair generate_key_pair() {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
  if (!sodium_ready()) {
    return {};
  }
  crypto_sign_keypair(public_key.data(), secret_key.data());
  KeyPair pair{base::to_hex(public_key), base::to_hex(secret_key)};
  sodium_memzero(secret_key.data(), secret_key.size());
  return pair;
}

std::string trusted_team() {
  const std::lock_guard lock(override_mutex());
  if (team_override()) {
    return *team_override();
  }
  return QUORVINE_CODESIGN_TEAM;
}

TrustedTeamForTest::TrustedTeamForTest(std::string team) {
  const std::lock_guard lock(override_mutex());
  team_override() = std::move(team);
}

TrustedTeamForTest::~TrustedTeamForTest() {
  const std::lock_guard lock(override_mutex());
  team_override().reset();
}

std::string trusted_key_hex() {
  const std::lock_guard lock(override_mutex());
  if (key_override()) {
    return *key_override();
  }
  return QUORVINE_CODESIGN_PUBLIC_KEY;
}

TrustedKeyForTest::TrustedKeyForTest(std::string public_hex) {
  const std::lock_guard lock(override_mutex());
  key_override() = std::move(public_hex);
}

TrustedKeyForTest::~TrustedKeyForTest() {
  const std::lock_guard lock(override_mutex());
  key_override().reset();
}

base::Result<base::Unit, std::string> sign_executable(const fs::path& path,
                                                      const Identity& identity,
                                                      std::string_view secret_hex) {
  if (auto refused = check_identity(identity)) {
    return base::fail(std::move(*refused));
  }
  const std::optional<std::string> hash = hash_file(path);
  if (!hash) {
    return base::fail(fmt::format("cannot read the executable {}", path.string()));
  }
  Value payload = identity_payload(identity, "executable");
  payload["sha256"] = *hash;
  fs::path target = path;
  target += kExecutableSignatureSuffix;
  if (std::string failure = write_signature(target, payload, identity, secret_hex);
      !failure.empty()) {
    return base::fail(std::move(failure));
  }
  return base::Unit{};
}

base::Result<base::Unit, std::string> sign_bundle(const fs::path& bundle, const Identity& identity,
                                                  std::string_view secret_hex) {
  if (auto refused = check_identity(identity)) {
    return base::fail(std::move(*refused));
  }
  auto plist = info_plist_strings(bundle / "Contents" / "Info.plist");
  if (!plist) {
    return base::fail(std::move(plist).error());
  }
  // A stale CodeResources is not part of what is signed.
  Fd folder(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const auto resources = folder.valid() ? bundle_resources_at(folder.get(), nullptr)
                                        : std::optional<std::map<std::string, std::string>>();
  if (!resources) {
    return base::fail(fmt::format("cannot read every file of {}", bundle.string()));
  }
  Value payload = identity_payload(identity, "bundle");
  payload["files"] = Value::object();
  for (const auto& [relative, entry] : *resources) {
    payload["files"][relative] = entry;
  }
  payload["info_plist"] = Value::object();
  for (const auto& [key, value] : *plist) {
    payload["info_plist"][key] = value;
  }
  if (std::string failure =
          write_signature(bundle / kBundleSignature, payload, identity, secret_hex);
      !failure.empty()) {
    return base::fail(std::move(failure));
  }
  return base::Unit{};
}

}  // namespace quorvine::platform::code_signature
