// The Codex configuration restore on real files: an untouched file comes back byte for byte, an
// edited one keeps every other key and comment, and every refusal leaves file and lease alone.
#include "routing/local_routing_codex.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::local_routing::codex {
namespace {

namespace fs = std::filesystem;

// Expected when the provider key no longer names the relay, and when the relay's table differs
// from the lease. Tests compare the whole text, so a change of wording in the implementation has
// to be made here too.
constexpr std::string_view kNotOurs = "Codex 接入已被其他程序修改，未覆盖；原始备份仍保留";
// A warning from status(), not an error: it is expected when a lease exists but the file is gone
// or names another provider.
constexpr std::string_view kChangedWarning =
    "配置已被其他程序修改；Quorvine 不会覆盖冲突字段。请查看备份后恢复。";
// restore() gives this text both for broken TOML and for a key path that is too deep, so a caller
// cannot tell the two apart by it.
constexpr std::string_view kUnparsable = "Codex TOML 配置无法解析，未覆盖";

// Before the attach: a provider of the user's own and a profile section.
constexpr std::string_view kOriginal =
    "# my codex config\n"
    "model = \"o3\"  # favourite\n"
    "model_provider = \"azure\"  # work account\n"
    "\n"
    "[model_providers.azure]\n"
    "name = \"Azure\"\n"
    "base_url = \"https://example.openai.azure.com/openai\"\n"
    "\n"
    "[profiles.fast]\n"
    "model = \"o4-mini\"\n";

// kOriginal after the attach: only the provider value changes on its line, and the relay's table
// stands before [profiles.fast]. It serves both as file content and as the lease's `installed`
// text. Tests below also search it for the first quoted "lanefold", which must stay on the
// provider line, and for 15731, which must occur once.
constexpr std::string_view kInstalled =
    "# my codex config\n"
    "model = \"o3\"  # favourite\n"
    "model_provider = \"lanefold\"  # work account\n"
    "\n"
    "[model_providers.azure]\n"
    "name = \"Azure\"\n"
    "base_url = \"https://example.openai.azure.com/openai\"\n"
    "\n"
    "[model_providers.lanefold]\n"
    "# relay\n"
    "name = \"Lanefold\"\n"
    "base_url = \"http://127.0.0.1:15731/v1\"\n"
    "wire_api = \"responses\"\n"
    "\n"
    "[profiles.fast]\n"
    "model = \"o4-mini\"\n";

// The installed file after the user's own edits: a key changed, a comment and keys added.
constexpr std::string_view kEdited =
    "# my codex config\n"
    "model = \"gpt-5\"  # favourite, now newer\n"
    "model_provider = \"lanefold\"  # work account\n"
    "approval_policy = 'never'   # added later\n"
    "\n"
    "[model_providers.azure]\n"
    "name = \"Azure\"\n"
    "base_url = \"https://example.openai.azure.com/openai\"\n"
    "\n"
    "[model_providers.lanefold]\n"
    "# relay\n"
    "name = \"Lanefold\"\n"
    "base_url = \"http://127.0.0.1:15731/v1\"\n"
    "wire_api = \"responses\"\n"
    "\n"
    "[profiles.fast]\n"
    "model = \"o4-mini\"\n"
    "\n"
    "[profiles.deep]  # mine\n"
    "model = \"o3\"\n";

// Differs from kEdited in two places: the provider value is azure again, and the relay's table is
// gone with its comment and the blank line after it. The model stays gpt-5 although the original
// had o3, so a restore that wrote the original back over the edits would fail.
constexpr std::string_view kEditedRestored =
    "# my codex config\n"
    "model = \"gpt-5\"  # favourite, now newer\n"
    "model_provider = \"azure\"  # work account\n"
    "approval_policy = 'never'   # added later\n"
    "\n"
    "[model_providers.azure]\n"
    "name = \"Azure\"\n"
    "base_url = \"https://example.openai.azure.com/openai\"\n"
    "\n"
    "[profiles.fast]\n"
    "model = \"o4-mini\"\n"
    "\n"
    "[profiles.deep]  # mine\n"
    "model = \"o3\"\n";

// Returns an empty string for a missing file as well as for an empty one; use current() where the
// difference matters.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Escapes only quotes, backslashes, LF and CR, so lease texts must hold no other control
// characters, such as tabs, or the lease is not valid JSON. Other bytes pass through, so UTF-8
// text stays as it is. For example, a"b becomes "a\"b" with the outer quotes added.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// GoogleTest builds a new fixture for each test, so tests share no files; cases looped within one
// test do share them. The user's file and the application's data sit in sibling folders under one
// temporary folder.
class CodexRestoreTest : public ::testing::Test {
 protected:
  // Only the config folder is made here, because an ofstream creates a file but not its parent.
  // The data folder appears with the first put_lease(), so a case without a lease can run with no
  // data folder at all.
  void SetUp() override { fs::create_directories(config().parent_path()); }
  fs::path data() const { return temp_.path() / "data"; }
  fs::path config() const { return temp_.path() / "codex" / "config.toml"; }
  // Must match the place where the tested code looks for its lease. With another name restore()
  // would find no lease, which counts as success with nothing done.
  fs::path lease_file() const { return data() / "local-routing" / "codex-lease.json"; }

  void put_config(std::string_view text, fs::perms perms = fs::perms(0644)) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the mode is set and the tested code reads it.
    std::ofstream(config(), std::ios::binary) << text;
    // Set explicitly, since the umask shapes the mode of a new file and an overwritten file keeps
    // its earlier one.
    fs::permissions(config(), perms);
  }
  // A lease for `config()`; `original` none writes null.
  void put_lease(const std::optional<std::string_view>& original, std::string_view installed,
                 std::string_view extra = "", std::optional<fs::path> path = std::nullopt) {
    fs::create_directories(lease_file().parent_path());
    // `extra` is pasted in raw before the closing brace, so it must be empty or start with a
    // comma. The file named by backupName is never created here; the tests expect has_backup to be
    // true from the lease alone.
    std::ofstream(lease_file(), std::ios::binary)
        << "{\"configPath\":" << json_string(path.value_or(config()).string())
        << ",\"original\":" << (original ? json_string(*original) : std::string("null"))
        << ",\"installed\":" << json_string(installed) << ",\"backupName\":\"codex-backup.toml\""
        << extra << "}";
  }
  // Tells an absent file (none) from an empty one (""), which slurp() alone cannot do.
  std::optional<std::string> current() const {
    if (!fs::exists(config())) {
      return std::nullopt;
    }
    return slurp(config());
  }

  test::TempDir temp_;
};

// The file equals the lease's `installed` text, so the original can be put back whole, with no
// editing. The revision read by status() goes into restore(), as a caller would do to prove that
// it saw the current content.
TEST_F(CodexRestoreTest, UntouchedFileComesBackByteForByte) {
  put_config(kInstalled);
  put_lease(kOriginal, kInstalled);
  // The qualifier is needed: the new variable is also called status and hides the function within
  // its own initializer.
  auto status = codex::status(config(), data());
  ASSERT_TRUE(status) << status.error().debug();
  EXPECT_TRUE(status->attached);
  EXPECT_TRUE(status->has_backup);
  EXPECT_EQ(status->provider, "lanefold");
  // The endpoint is the scheme, host and port of base_url; the /v1 path is dropped.
  EXPECT_EQ(status->endpoint, "http://127.0.0.1:15731");
  EXPECT_EQ(status->warning, std::nullopt);
  EXPECT_EQ(status->backup_path, (data() / "local-routing" / "codex-backup.toml").string());
  // The prefix marks that the file exists. An empty file hashes "true:" and an absent one
  // "false:", so their revisions differ.
  EXPECT_EQ(status->config_revision, base::sha256_hex("true:" + std::string(kInstalled)));

  ASSERT_TRUE(restore(config(), data(), status->config_revision));
  EXPECT_EQ(slurp(config()), kOriginal);
  // A finished restore drops the lease, so the relay no longer counts as attached and a second
  // restore has nothing to do.
  EXPECT_FALSE(fs::exists(lease_file()));
  EXPECT_EQ(fs::status(config()).permissions(), fs::perms(0644)) << "the user's mode is kept";
}

// The lease holds a null original, yet the result is an empty file, not a deleted one. The check
// goes through current() because slurp() would give "" in both cases.
TEST_F(CodexRestoreTest, WithoutOriginalAnUntouchedFileBecomesEmpty) {
  const std::string installed =
      "model_provider = \"lanefold\"\n\n[model_providers.lanefold]\n"
      "base_url = \"http://127.0.0.1:15731/v1\"\n";
  put_config(installed);
  put_lease(std::nullopt, installed);
  ASSERT_TRUE(restore(config(), data(), std::nullopt));
  EXPECT_EQ(current(), "");
  EXPECT_FALSE(fs::exists(lease_file()));
}

TEST_F(CodexRestoreTest, EditedFileKeepsEveryOtherKeyAndCommentAndItsMode) {
  // 0640 differs from put_config()'s default, so a restore that gave the file a fixed mode would
  // show.
  put_config(kEdited, fs::perms(0640));
  // As root the file also keeps its owner (the user's, not root's).
  constexpr uid_t kOwner = 65534;
  // Giving a file to another user needs root, so an ordinary run only checks that the file still
  // belongs to the user running the test.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(config().c_str(), kOwner, kOwner), 0);
  }
  put_lease(kOriginal, kInstalled);
  // With no expected revision the stale check is left out; the comparison with the lease still
  // applies.
  ASSERT_TRUE(restore(config(), data(), std::nullopt));
  EXPECT_EQ(slurp(config()), kEditedRestored);
  EXPECT_EQ(fs::status(config()).permissions(), fs::perms(0640));
  // The keyword struct is required, because stat also names the function called below.
  struct stat after {};
  ASSERT_EQ(::stat(config().c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, root ? kOwner : ::geteuid());
  EXPECT_FALSE(fs::exists(lease_file()));
}

// The relay's entry in other shapes the format allows, each removed with only its own lines.
TEST_F(CodexRestoreTest, EditRemovesTheEntryInEveryShape) {
  // One file at four moments: before the attach, after it, after the user's edits, and as the
  // restore should leave it. `edited` must differ from `installed`, or the original would simply
  // be written back and the removal would go untested.
  struct Case {
    std::string original;  // "-": absent
    std::string installed;
    std::string edited;
    std::string restored;
  };
  // In the first case five lines shrink to one: the provider line, the blank line, the table
  // header and its base_url all go, leaving the model line. Where the original had a provider, its
  // line returns as written, as with the single quotes around 'openai' in the third case.
  const std::vector<Case> cases = {
      // No provider and no table before: both go, the blank line before the section too.
      {"-",
       "model_provider = \"lanefold\"\n\n[model_providers.lanefold]\nbase_url = \"http://x/v1\"\n",
       "model = \"o3\"\nmodel_provider = \"lanefold\"\n\n[model_providers.lanefold]\n"
       "base_url = \"http://x/v1\"\n",
       "model = \"o3\"\n"},
      // Dotted keys at the top level, between the user's own keys.
      {"model = \"o3\"\n",
       "model_provider = \"lanefold\"\nmodel_providers.lanefold.name = \"L\"\n"
       "model_providers.lanefold.base_url = \"http://x/v1\"\nmodel = \"o3\"\n",
       "# top\nmodel_provider = \"lanefold\"\nmodel_providers.lanefold.name = \"L\"\n"
       "model_providers.lanefold.base_url = \"http://x/v1\"\nmodel = \"o4\"\n",
       "# top\nmodel = \"o4\"\n"},
      // An inline entry inside the user's providers section, which stays.
      {"model_provider = 'openai'\n[model_providers]\nmine = { name = \"M\" }\n",
       "model_provider = \"lanefold\"\n[model_providers]\nmine = { name = \"M\" }\n"
       "lanefold = { name = \"L\", base_url = \"http://x/v1\" }\n",
       "model_provider = \"lanefold\"\n[model_providers]\nmine = { name = \"M\" }\n"
       "lanefold = { name = \"L\", base_url = \"http://x/v1\" }\nother = 1\n",
       "model_provider = 'openai'\n[model_providers]\nmine = { name = \"M\" }\nother = 1\n"},
      // A sub-table and a multi-line value go with the entry; the next section stays.
      {"[tools]\nweb = true\n",
       "model_provider = \"lanefold\"\n[model_providers.lanefold]\nname = \"\"\"\nL\"\"\"\n"
       "[model_providers.lanefold.http_headers]\nX = \"1\"\n[tools]\nweb = true\n",
       "model_provider = \"lanefold\"\n[model_providers.lanefold]\nname = \"\"\"\nL\"\"\"\n"
       "[model_providers.lanefold.http_headers]\nX = \"1\"\n[tools]\nweb = false\n",
       "[tools]\nweb = false\n"},
      // CRLF line ends and non-ASCII text before the value are kept.
      {"model_provider = \"ázure\"\r\n",
       "model_provider = \"lanefold\"\r\n[model_providers.lanefold]\r\nname = \"L\"\r\n",
       "note = \"é\" # ü\r\nmodel_provider = \"lanefold\"\r\n[model_providers.lanefold]\r\n"
       "name = \"L\"\r\n",
       "note = \"é\" # ü\r\nmodel_provider = \"ázure\"\r\n"},
  };
  for (const Case& c : cases) {
    put_config(c.edited);
    // "-" stands for no original because an empty string would mean a file that existed but was
    // empty. The explicit optional gives both branches of the conditional a common type.
    put_lease(c.original == "-" ? std::nullopt : std::optional<std::string_view>(c.original),
              c.installed);
    auto restored = restore(config(), data(), std::nullopt);
    ASSERT_TRUE(restored) << c.edited << ": " << restored.error().debug();
    EXPECT_EQ(current(), c.restored) << c.edited;
    // This also clears the way for the next case, which writes its own lease.
    EXPECT_FALSE(fs::exists(lease_file()));
  }
}

// The provider line comes back as the original wrote it, whatever the attach and the user made of
// the line meanwhile.
TEST_F(CodexRestoreTest, TheOriginalProviderLineComesBackWithItsSpacingAndComment) {
  // Both cases share this text with LF line ends, although the second file uses CRLF. The relay's
  // table must still be recognised as unchanged, so it cannot be compared with the lease byte for
  // byte.
  const std::string installed =
      "model_provider = \"lanefold\"\n[model_providers.lanefold]\nname = \"L\"\n";
  // Each pair is the original and the edited file. The changed model line makes the file differ
  // from `installed`, which forces an edit instead of a plain write-back.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"model_provider   =   \"openai\"   # comment\n",
       "model = \"o4\"\nmodel_provider = \"lanefold\"  # relay\n[model_providers.lanefold]\n"
       "name = \"L\"\n"},
      {"model_provider='openai'\r\n",
       "model = \"o4\"\r\nmodel_provider = \"lanefold\" # relay\r\n[model_providers.lanefold]\r\n"
       "name = \"L\"\r\n"},
  };
  for (const auto& [original, edited] : cases) {
    put_config(edited);
    put_lease(original, installed);
    auto restored = restore(config(), data(), std::nullopt);
    ASSERT_TRUE(restored) << edited << ": " << restored.error().debug();
    // Both texts of a pair use the same line end, so the original's also fits the kept model line.
    // The expected file is that line followed by the whole original line: the odd spacing and "#
    // comment" return, and "# relay" goes with the line it stood on.
    const std::string line_end = original.ends_with("\r\n") ? "\r\n" : "\n";
    EXPECT_EQ(current(), "model = \"o4\"" + line_end + original) << edited;
  }
}

// Each case breaks one condition and leaves the rest valid, so the expected error can only come
// from that condition.
TEST_F(CodexRestoreTest, RefusalsLeaveFileAndLeaseAlone) {
  struct Case {
    std::string name;
    std::string config;
    // Raw JSON added to the lease. One unknown key is enough for the whole lease to count as
    // damaged.
    std::string lease_extra;
    // None means the lease names config(), the file being restored.
    std::optional<fs::path> lease_path;
    std::optional<std::string> expected_revision;
    std::string_view code;
    std::string_view error;
  };
  // Replaces 10 characters, the eight letters and both quotes, at the first match, which is the
  // provider line. The relay's table stays, so only the provider choice conflicts with the lease.
  const std::string provider_changed =
      std::string(kInstalled)
          .replace(std::string(kInstalled).find("\"lanefold\""), 10, "\"azure\"");
  // Moves the port from 15731 to 15732 in base_url. The provider still names the relay, but its
  // table is no longer the one the lease recorded.
  const std::string entry_changed =
      std::string(kInstalled).replace(std::string(kInstalled).find("15731"), 5, "15732");
  // In the stale case file and lease agree and would restore; only the revision, taken from the
  // original text, is wrong. It shows that the revision is checked even where a restore is
  // otherwise possible.
  const std::vector<Case> cases = {
      {"provider changed", provider_changed, "", {}, {}, "STATE_CONFLICT", kNotOurs},
      {"entry changed", entry_changed, "", {}, {}, "STATE_CONFLICT", kNotOurs},
      {"other folder",
       std::string(kInstalled),
       "",
       temp_.path() / "elsewhere" / "config.toml",
       {},
       "STATE_CONFLICT",
       "Codex 配置目录已变化，未向不同目录恢复"},
      {"stale revision",
       std::string(kInstalled),
       "",
       {},
       revision(std::string(kOriginal)),
       "STATE_CONFLICT",
       "Codex 配置已变化，请刷新后重试"},
      {"damaged lease",
       std::string(kInstalled),
       ",\"extra\":1",
       {},
       {},
       "CONFIG_ERROR",
       "Codex 恢复记录损坏，请保留备份并手动核对"},
      {"unparsable", std::string(kInstalled) + "[[[\n", "", {}, {}, "CONFIG_ERROR", kUnparsable},
  };
  for (const Case& c : cases) {
    put_config(c.config);
    put_lease(kOriginal, kInstalled, c.lease_extra, c.lease_path);
    // Read back from disk, so the later comparison covers the exact bytes of this case's lease.
    const std::string lease_before = slurp(lease_file());
    auto restored = restore(config(), data(), c.expected_revision);
    ASSERT_FALSE(restored) << c.name;
    // The code alone is not enough: several different refusals share STATE_CONFLICT, so the text
    // is compared too.
    EXPECT_EQ(restored.error().code(), c.code) << c.name;
    EXPECT_EQ(restored.error().text(), c.error) << c.name;
    EXPECT_EQ(slurp(config()), c.config) << c.name;
    EXPECT_EQ(slurp(lease_file()), lease_before) << c.name;
  }
}

// A path thousands of parts deep would cost the parser its stack (or the check after the edit its
// memory): such a file is refused unread, by the status at every start-up and by the restore.
TEST_F(CodexRestoreTest, DeepKeyPathsAreRefusedBeforeParsing) {
  // Builds a dotted path of `parts` keys: path(3) is "a.a.a". The length is 2 * parts - 1, so
  // path(129) has 257 characters.
  const auto path = [](std::size_t parts) {
    std::string out = "a";
    for (std::size_t i = 1; i < parts; ++i) {
      out += ".a";
    }
    return out;
  };
  struct Case {
    std::string name;
    std::string tail;  // after the attached file, which the user then edited this way
    // The cases pin the limit from both sides: a path of 128 parts is accepted and one of 129 is
    // refused. It counts per path, so a header and a key of 128 each pass together.
    bool refused;
  };
  // In the multi-line case, m holds an escaped quote and two more before its real end, l is a
  // literal string where the backslash escapes nothing, and q ends in five quotes, two of content
  // and three closing. A scan that misjudged one of these ends could take the deep key after them
  // for string content. The last case is the reverse: 500-part paths inside strings, a quoted key
  // and comments are not paths and must not be counted.
  const std::vector<Case> cases = {
      {"20,000-part header", "\n[" + path(20'000) + "]\nk = 1\n", true},
      {"50,000-part dotted key", "\n[tools]\n" + path(50'000) + " = 1\n", true},
      {"deep key in an inline table", "\n[tools]\nt = { " + path(150'000) + " = 1 }\n", true},
      {"129-part array-of-tables header", "\n[[" + path(129) + "]]\n", true},
      // The strings before it end where TOML ends them, so the path after them is still seen.
      {"deep key after multi-line strings",
       "\n[tools]\nm = \"\"\"\\\"\"\" \"\"\"\nl = '''\\'''\nq = \"\"\"a\"\"\"\"\"\n" +
           path(50'000) + " = 1\n",
       true},
      {"128-part header and key", "\n[" + path(128) + "]\n" + path(128) + " = 1\n", false},
      {"dots in strings and comments",
       "\n[tools]\ns = \"" + path(500) + "\"\n'" + path(500) + "' = 1\nm = \"\"\"\n" + path(500) +
           " = 1\n\"\"\"\n# " + path(500) + "\nx = 1.5 # " + path(500) + "\n",
       false},
  };
  for (const Case& c : cases) {
    const std::string edited = std::string(kInstalled) + c.tail;
    put_config(edited);
    put_lease(kOriginal, kInstalled);
    const std::string lease_before = slurp(lease_file());

    // A refused file is no error for status(): it succeeds with a placeholder as provider and
    // reports the relay as not attached.
    auto status = codex::status(config(), data());
    ASSERT_TRUE(status) << c.name << ": " << status.error().debug();
    EXPECT_EQ(status->provider, c.refused ? "配置无法解析" : "lanefold") << c.name;
    EXPECT_EQ(status->attached, !c.refused) << c.name;

    // The revision is current even for a refused file, so the refusal cannot come from the stale
    // check.
    auto restored = restore(config(), data(), status->config_revision);
    if (c.refused) {
      ASSERT_FALSE(restored) << c.name;
      EXPECT_EQ(restored.error().text(), kUnparsable) << c.name;
      EXPECT_EQ(slurp(config()), edited) << c.name;
      EXPECT_EQ(slurp(lease_file()), lease_before) << c.name;
    } else {
      ASSERT_TRUE(restored) << c.name << ": " << restored.error().debug();
      // kOriginal and kInstalled end in the same section, so the user's tail must follow the
      // original text unchanged.
      EXPECT_EQ(slurp(config()), std::string(kOriginal) + c.tail) << c.name;
      EXPECT_FALSE(fs::exists(lease_file())) << c.name;
    }
  }
}

TEST_F(CodexRestoreTest, StatusReportsConflictsWarningsAndEndpoints) {
  struct Case {
    std::string name;
    std::optional<std::string> config;
    // True writes a lease with kOriginal and kInstalled, whatever the file itself holds.
    bool lease;
    std::string provider;
    std::optional<std::string> endpoint;
    std::optional<std::string_view> warning;
    bool attached = false;
  };
  // The endpoint cases show that https drops its default port 443 while http keeps 15721. In "no
  // url" the provider is a number, so the default openai is reported, and a base_url that is no
  // URL gives no endpoint instead of an error. In the last case a byte order mark is the only
  // difference from the lease, and the file still counts as attached.
  const std::vector<Case> cases = {
      {"no file, no lease", std::nullopt, false, "openai", std::nullopt, std::nullopt},
      {"no file, lease", std::nullopt, true, "openai", std::nullopt, kChangedWarning},
      {"changed provider", std::string("model_provider = \"azure\"\n"), true, "azure", std::nullopt,
       kChangedWarning},
      {"profile",
       std::string("profile = \"fast\"\nmodel_provider = \"p\"\n[model_providers.p]\n"
                   "base_url = \"https://api.example.com:443/v1\"\n"),
       false, "p", std::string("https://api.example.com"),
       "检测到 Codex profile；其设置可能覆盖当前接入，请在新会话核对实际连接。"},
      {"switcher",
       std::string("model_provider = \"my-cc-switch\"\n[model_providers.my-cc-switch]\n"
                   "base_url = \"http://127.0.0.1:15721/v1\"\n"),
       false, "my-cc-switch", std::string("http://127.0.0.1:15721"),
       "当前使用 CC Switch 接入；恢复后仍需其路由服务运行。"},
      {"no url", std::string("model_provider = 3\n[model_providers.openai]\nbase_url = \"nope\"\n"),
       false, "openai", std::nullopt, std::nullopt},
      {"unparsable", std::string("model_provider = \n"), true, "配置无法解析", std::nullopt,
       "Codex TOML 配置无法解析；接入与恢复会拒绝覆盖，请先修复配置。"},
      {"attached with BOM", "\xEF\xBB\xBF" + std::string(kInstalled), true, "lanefold",
       std::string("http://127.0.0.1:15731"), std::nullopt, true},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left, so that cases without a file or lease really have none.
    // Removing an absent file is not an error.
    fs::remove(config());
    fs::remove(lease_file());
    if (c.config) {
      put_config(*c.config);
    }
    if (c.lease) {
      put_lease(kOriginal, kInstalled);
    }
    auto status = codex::status(config(), data());
    ASSERT_TRUE(status) << c.name << ": " << status.error().debug();
    EXPECT_EQ(status->provider, c.provider) << c.name;
    EXPECT_EQ(status->endpoint, c.endpoint) << c.name;
    EXPECT_EQ(status->warning, c.warning ? std::optional<std::string>(*c.warning) : std::nullopt)
        << c.name;
    EXPECT_EQ(status->attached, c.attached) << c.name;
    // The backup is reported wherever a lease exists, even if the config file is missing or cannot
    // be parsed.
    EXPECT_EQ(status->has_backup, c.lease) << c.name;
    EXPECT_EQ(status->backup_path.has_value(), c.lease) << c.name;
    EXPECT_EQ(status->config_revision, revision(c.config)) << c.name;
  }
  EXPECT_EQ(revision(std::nullopt), base::sha256_hex("false:"));
  // The literal is split because a hex escape takes every hex digit that follows: in one piece,
  // the "a" would join \xBF. The check shows that the byte order mark counts towards the revision.
  EXPECT_NE(revision(std::string("\xEF\xBB\xBF"
                                 "a = 1")),
            revision(std::string("a = 1")));
}

TEST_F(CodexRestoreTest, ByteOrderMarkIsKeptThroughAnEdit) {
  const std::string bom = "\xEF\xBB\xBF";
  put_config(bom + std::string(kEdited));
  put_lease(kOriginal, kInstalled);
  // Neither lease text has a byte order mark, so it must be carried over from the file being
  // edited.
  ASSERT_TRUE(restore(config(), data(), revision(bom + std::string(kEdited))));
  EXPECT_EQ(slurp(config()), bom + std::string(kEditedRestored));
}

// An absent file already matches the null original, so it is no conflict that the lease's
// `installed` text is nowhere on disk.
TEST_F(CodexRestoreTest, MissingFileEqualToMissingOriginalOnlyDropsTheLease) {
  put_lease(std::nullopt, "model_provider = \"lanefold\"\n");
  // The hash for an absent file, not an absent hash: the stale check runs here and passes, unlike
  // with std::nullopt below.
  ASSERT_TRUE(restore(config(), data(), revision(std::nullopt)));
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_FALSE(fs::exists(lease_file()));
  EXPECT_TRUE(restore(config(), data(), std::nullopt)) << "no lease: nothing to do";
}

TEST(CodexConfigPathTest, FollowsCodexHomeThenTheHomeFolder) {
  const fs::path home = "/home/someone";
  struct Case {
    // None means the variable is unset, which differs from set but empty.
    std::optional<std::string> codex_home;
    std::optional<fs::path> home;
    std::string path;  // empty: the error below
    std::string_view error = {};
  };
  // CODEX_HOME wins over the home folder and needs none. An empty or relative value is an error
  // and never falls back, so a mistaken setting cannot lead to another configuration.
  const std::vector<Case> cases = {
      {std::nullopt, home, "/home/someone/.codex/config.toml"},
      {std::string("/opt/codex"), home, "/opt/codex/config.toml"},
      {std::string("/opt/codex"), std::nullopt, "/opt/codex/config.toml"},
      {std::string(""), home, "", "CODEX_HOME 必须是绝对路径"},
      {std::string("codex"), home, "", "CODEX_HOME 必须是绝对路径"},
      {std::nullopt, std::nullopt, "", "无法定位 Codex 配置目录"},
  };
  for (const Case& c : cases) {
    auto path = config_path(c.codex_home, c.home);
    if (c.path.empty()) {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().text(), c.error);
    } else {
      ASSERT_TRUE(path) << path.error().debug();
      EXPECT_EQ(*path, fs::path(c.path));
    }
  }
  // The one-argument config_path() reads the real variable. The object is named so that it lives
  // through that call; an unnamed one would be destroyed before it.
  test::ScopedEnvironment empty("CODEX_HOME", std::string());
  auto from_environment = config_path(home);
  ASSERT_FALSE(from_environment) << "an empty CODEX_HOME is no fallback to the home folder";
  EXPECT_EQ(from_environment.error().code(), "INVALID_INPUT");
}

}  // namespace
}  // namespace quorvine::local_routing::codex
