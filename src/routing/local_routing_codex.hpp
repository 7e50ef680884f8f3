#pragma once
// The Codex configuration an earlier relay attach edited: its status, and the restore that puts
// it back as it was and then deletes the lease. Edits keep the rest of the file byte for byte.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/error.hpp"
#include "store/record.hpp"

namespace quorvine::local_routing::codex {

inline constexpr std::string_view kConfigFileName = "config.toml";
inline constexpr std::string_view kLeaseFileName = "codex-lease.json";
// The provider entry the attach added.
inline constexpr std::string_view kProvider = "lanefold";

// The record of an attach, as the relay left it in the local-routing folder.
struct Lease {
  std::string config_path;
  std::optional<std::string> original;  // none: the file did not exist before the attach
  std::string installed;
  std::string backup_name;
};

inline auto record_table(record::Tag<Lease>) {
  return record::strict_table<Lease>(
      "Lease", record::required("configPath", &Lease::config_path),
      record::optional("original", &Lease::original, std::optional<std::string>{}),
      record::required("installed", &Lease::installed),
      record::required("backupName", &Lease::backup_name));
}

struct CodexStatus {
  std::string config_revision;
  bool attached = false;
  bool has_backup = false;
  std::string provider;
  std::optional<std::string> endpoint;
  std::optional<std::string> warning;
  std::optional<std::string> backup_path;

  friend bool operator==(const CodexStatus&, const CodexStatus&) = default;
};

inline auto record_table(record::Tag<CodexStatus>) {
  using S = CodexStatus;
  return record::table<S>(
      "CodexStatus", record::required("configRevision", &S::config_revision),
      record::required("attached", &S::attached), record::required("hasBackup", &S::has_backup),
      record::required("provider", &S::provider), record::required("endpoint", &S::endpoint),
      record::required("warning", &S::warning), record::required("backupPath", &S::backup_path));
}

// A parsed TOML document with the text it came from; the parser stays inside this module.
class Document {
 public:
  struct Parsed;
  explicit Document(std::shared_ptr<const Parsed> parsed) : parsed_(std::move(parsed)) {}
  const Parsed& parsed() const { return *parsed_; }

 private:
  std::shared_ptr<const Parsed> parsed_;
};

// `$CODEX_HOME/config.toml` when CODEX_HOME is set (even empty), else `.codex/config.toml` in
// `home` (none: no home folder could be found). The folder must be absolute.
Result<std::filesystem::path> config_path(const std::optional<std::string>& codex_home,
                                          const std::optional<std::filesystem::path>& home);
// The same from this process's environment and `home`.
Result<std::filesystem::path> config_path(const std::optional<std::filesystem::path>& home);

// The lease in the local-routing folder under `app_data`; none when there is no lease file.
Result<std::optional<Lease>> read_lease(const std::filesystem::path& app_data);
// Whether a readable lease exists; an unreadable one is an error.
Result<bool> has_lease(const std::filesystem::path& app_data);

// The text (none: the empty document) as TOML, leading byte-order marks skipped.
Result<Document> parse(const std::optional<std::string>& text);
// SHA-256 of "true:" and the text, or of "false:" for a missing file; 64 lower-case hex digits.
std::string revision(const std::optional<std::string>& text);
// Whether the attach recorded in `installed` is still in place in `current`.
bool owns(const Document& current, const Document& installed);

Result<CodexStatus> status(const std::filesystem::path& config,
                           const std::filesystem::path& app_data);

// Undoes the attach the lease records and deletes the lease; with `expected_revision`, only while
// the file is still the one the page saw.
Status restore(const std::filesystem::path& config, const std::filesystem::path& app_data,
               const std::optional<std::string>& expected_revision);

}  // namespace quorvine::local_routing::codex
