#pragma once
// Code signatures on this build, in place of the Security framework: a signature file beside each
// signed executable and one for a bundle, signed with Ed25519 by the build's key. Statuses are the
// framework's OSStatus values for the same faults; anything that cannot be read fails closed.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.hpp"
#include "base/result.hpp"

namespace quorvine::platform::code_signature {

// Where signatures live: "<executable>.signature", and for a bundle its CodeResources file.
inline constexpr std::string_view kExecutableSignatureSuffix = ".signature";
inline constexpr std::string_view kBundleSignature = "Contents/_CodeSignature/CodeResources";

// Flags of the validity checks and of the signing information.
inline constexpr std::uint32_t kDefaultFlags = 0;
inline constexpr std::uint32_t kCheckAllArchitectures = 1;
inline constexpr std::uint32_t kSigningInformation = 2;
inline constexpr std::uint32_t kCheckNestedCode = 8;
inline constexpr std::uint32_t kStrictValidate = 16;

// OSStatus values of the faults this layer reports.
inline constexpr std::int32_t kStatusOk = 0;
inline constexpr std::int32_t kRequirementFailed = -67050;
inline constexpr std::int32_t kRequirementInvalid = -67052;
inline constexpr std::int32_t kBadResource = -67054;
inline constexpr std::int32_t kSignatureFailed = -67061;
inline constexpr std::int32_t kUnsigned = -67062;
inline constexpr std::int32_t kStaticCodeNotFound = -67068;

using Status = std::int32_t;

// Who signed a piece of code.
struct Identity {
  std::string identifier;
  std::string team;           // empty for an ad-hoc signature
  bool developer_id = false;  // signed with a Developer ID Application certificate
  bool adhoc = false;         // no key: anyone can make it; it pins only the content
};

// What a valid signature says (kSecCSSigningInformation and its kin).
struct SigningInformation {
  Identity identity;
  std::string content_hash;  // of the executable, or of the bundle's signed resources
  // The signed Info.plist values of a bundle (string values only); none for an executable.
  std::optional<std::map<std::string, std::string>> info_plist;
};

// A file or a bundle whose signature is to be read; nothing is read when it is made.
struct StaticCode {
  std::filesystem::path path;
  bool bundle = false;
};

// Creates the code object: the path must exist as a regular file (a folder when `bundle`).
base::Result<StaticCode, Status> create_static_code(const std::filesystem::path& path, bool bundle);

// A compiled requirement: clauses that must all hold.
struct Requirement {
  std::optional<std::string> identifier;
  std::optional<std::string> team;
  std::optional<std::string> content_hash;
  bool anchored = false;      // signed by the trusted key
  bool developer_id = false;  // carries the Developer ID marker
};

// Compiles requirement text (the forms this build writes); anything else is kRequirementInvalid.
base::Result<Requirement, Status> compile_requirement(std::string_view text);
// The designated requirement of a signed identity.
std::string designated_requirement_text(const SigningInformation& info);

// No signed executable is larger (the application's, with its debugging information, is under
// 100 MiB): a larger file is refused by its size before it is read.
inline constexpr std::uintmax_t kExecutableSizeLimit = 256U * 1024U * 1024U;

// Checks the signature, the content and, when given, a requirement. `flags` take
// kStrictValidate and kCheckNestedCode (every signed executable of a bundle's Contents/MacOS).
// Signatures and contents are read through descriptors of the folder that holds them.
Status check_validity(const StaticCode& code, std::uint32_t flags,
                      const Requirement* requirement = nullptr);
// The same for the bundle held open by `bundle` (files are opened below it, no link followed):
// the signing information of a valid signature that satisfies `requirement`. A bundle whose
// files are not those it signs is refused before any is read.
base::Result<SigningInformation, Status> check_bundle_at(int bundle, std::uint32_t flags,
                                                         const Requirement& requirement);
// The same for the executable at `relative` below the folder `folder`.
Status check_executable_at(int folder, const std::string& relative, const Requirement& requirement);
// The signing information of a valid signature.
base::Result<SigningInformation, Status> copy_signing_information(const StaticCode& code,
                                                                  std::uint32_t flags);
// The designated requirement text of a valid signature.
base::Result<std::string, Status> copy_designated_requirement(const StaticCode& code);

// Whether a requirement holds for a valid signature.
bool satisfies(const SigningInformation& info, const Requirement& requirement);

// ---- running code ----

// The running executable's path (/proc/self/exe), or the system's error.
base::Result<std::filesystem::path, std::error_code> running_executable();

// Replaces the running executable's path while it lives (tests lay out bundles of their own).
class RunningExecutableForTest {
 public:
  explicit RunningExecutableForTest(std::filesystem::path path);
  ~RunningExecutableForTest();
  RunningExecutableForTest(const RunningExecutableForTest&) = delete;
  RunningExecutableForTest& operator=(const RunningExecutableForTest&) = delete;
};

// Opens the executable at `path` to run the very file that was checked: a read lease on it is
// refused while anyone holds it open for writing, and makes anyone who opens it for writing later
// wait until the lease goes; its content, read from the descriptor, must carry a valid signature
// that satisfies `requirement`. Start it as "/proc/<this process>/fd/<descriptor>" while the
// descriptor is open: once it runs, nobody may write it. Needs the file's owner or root, unless
// the file is root's and nobody else may write it (then no lease is needed).
base::Result<base::process::Fd, Status> open_valid_executable(const std::filesystem::path& path,
                                                              const Requirement& requirement);
// The same for the executable at `relative` below the folder `folder` (no link followed).
base::Result<base::process::Fd, Status> open_valid_executable_at(int folder,
                                                                 const std::string& relative,
                                                                 const Requirement& requirement);

// Checks what a process runs, read through `running` (a descriptor of the very file it runs, such
// as /proc/<pid>/exe opened by root), against the signature of the executable `name` in the folder
// `folder`: the content is exactly the signed one and the signature satisfies `requirement`.
// Whatever lies at `name` now, or was renamed since, the content read is what the process runs.
Status check_running_content(int running, int folder, const std::string& name,
                             const Requirement& requirement);

// Opens `relative` below the folder `folder` with `flags` (close-on-exec added): no link is
// followed on the way and nothing outside the folder is reached. An invalid Fd (errno set) when
// it cannot be opened.
base::process::Fd open_below(int folder, const std::string& relative, int flags);
// The same for reading a regular file, looked at before it is opened: a FIFO, a socket, a device
// or a folder in its place is refused at once (errno EINVAL or EISDIR), never opened.
base::process::Fd open_regular_below(int folder, const std::string& relative);

// Checks the process on the other end of a connected Unix socket: its user id must be
// `required_uid` (when given), and the executable it runs (SO_PEERCRED, pidfd, /proc/<pid>/exe,
// hashed again) must carry a valid signature that satisfies `requirement`. A root peer's
// /proc entry is closed to other users: then `offered_executable`, a descriptor of its
// executable the peer sent itself, is checked instead (only for a peer that runs as root, which
// could show anything anyway). An empty text describes the success; otherwise why the peer was
// refused.
std::string check_peer(int socket, std::optional<uid_t> required_uid,
                       const Requirement& requirement, int offered_executable = -1);

// Whether this system can identify a peer's process (pidfd); without it no peer can be checked.
bool peer_checks_available();

// The file a process runs, as it was when checked.
struct ExecutableId {
  std::filesystem::path path;
  dev_t device = 0;
  ino_t inode = 0;
};

// A peer process that passed its check: the process itself, pinned by a pidfd (a reused process
// id is another process), and the executable it ran then.
struct CheckedPeer {
  pid_t pid = 0;
  uid_t uid = 0;
  base::process::Fd pidfd;
  ExecutableId executable;
};

// check_peer for a peer whose /proc entry this process may read, keeping what was checked.
base::Result<CheckedPeer, std::string> check_peer_process(int socket,
                                                          std::optional<uid_t> required_uid,
                                                          const Requirement& requirement);
// The checked peer as it is now: still running, and running the executable it ran when checked,
// or another one that passes the requirement as well (the new one is kept). A deleted or
// replaced executable is refused. An empty text describes the success; otherwise why refused.
std::string recheck_peer(CheckedPeer& peer, const Requirement& requirement);
// Whether the checked process has ended (its pid may name another process by now).
bool peer_ended(const CheckedPeer& peer);

// ---- keys and signing (the build's signing tool and the tests) ----

struct KeyPair {
  std::string public_hex;  // 32 bytes
  std::string secret_hex;  // 64 bytes
};
KeyPair generate_key_pair();

// The verifying key: the build's, unless a test replaced it.
std::string trusted_key_hex();

// The team whose signatures the system's own services accept for the application: the
// build's, unless a test replaced it.
std::string trusted_team();

class TrustedTeamForTest {
 public:
  explicit TrustedTeamForTest(std::string team);
  ~TrustedTeamForTest();
  TrustedTeamForTest(const TrustedTeamForTest&) = delete;
  TrustedTeamForTest& operator=(const TrustedTeamForTest&) = delete;
};

class TrustedKeyForTest {
 public:
  explicit TrustedKeyForTest(std::string public_hex);
  ~TrustedKeyForTest();
  TrustedKeyForTest(const TrustedKeyForTest&) = delete;
  TrustedKeyForTest& operator=(const TrustedKeyForTest&) = delete;
};

// Writes the signature of the executable at `path` beside it. `secret_hex` is ignored for an
// ad-hoc identity. Identifier and team take letters, digits, '.', '-' and '_' only.
base::Result<base::Unit, std::string> sign_executable(const std::filesystem::path& path,
                                                      const Identity& identity,
                                                      std::string_view secret_hex);
// Writes the bundle's CodeResources: the hash of every file and link under the bundle and the
// string values of Contents/Info.plist. Sign the executables first: their signatures are files
// of the bundle.
base::Result<base::Unit, std::string> sign_bundle(const std::filesystem::path& bundle,
                                                  const Identity& identity,
                                                  std::string_view secret_hex);

}  // namespace quorvine::platform::code_signature
