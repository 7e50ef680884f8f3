// The stored user-rules document through a real store, and the text import.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config_tx/user_rules.hpp"
#include "store/record.hpp"
#include "store/storage.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::user_rules {
namespace {

namespace fs = std::filesystem;

// Checks how the user-rules document is versioned, stored and validated, and how rule text is
// imported. next() builds the following revision in memory and leaves writing to save_user_rules,
// so a save is always read, next, write. The store gets validate_storage when it is made, and the
// tests expect it to refuse bad documents on reading and on writing. The import cases are rows of
// a table that check() runs through parse_text. Here rule() takes the text first and the id
// second.
UserRule rule(std::string text, std::string id, bool enabled = true, std::string note = "") {
  return UserRule{
      .id = std::move(id), .enabled = enabled, .rule = std::move(text), .note = std::move(note)};
}

// Binary mode keeps line endings as they are, so two results can be compared byte for byte. A file
// that cannot be opened gives an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class DocumentStore : public ::testing::Test {
 protected:
  // Passing validate_storage is what makes this store refuse invalid documents; the tests on bad
  // files depend on it. The dereference assumes that opening a store in a fresh directory
  // succeeds.
  DocumentStore()
      : storage_(*storage::AppStorage::from_root(dir_.path(), {.user_rules = &validate_storage})) {}

  fs::path file() const { return dir_.path() / "user-rules.json"; }

  // Reads, builds the next revision with one rule and writes it, as a save does.
  void save_once(std::uint64_t n) {
    // An ASSERT in a helper leaves the helper and not the test, so a failed save shows up again in
    // the caller's revision checks.
    auto current = storage_.user_rules();
    ASSERT_TRUE(current) << current.error().display();
    // The number goes into the domain, so successive revisions hold different rules although they
    // share the id.
    auto made = next(*current, {rule("DOMAIN,n" + std::to_string(n) + ".example,DIRECT", "r")},
                     current->revision);
    ASSERT_TRUE(made) << made.error().display();
    ASSERT_TRUE(storage_.save_user_rules(*made));
  }

  // Must stay declared before storage_: members are built in this order, and the store is opened
  // on this directory. Destruction runs the other way, so the store goes first.
  test::TempDir dir_;
  storage::AppStorage storage_;
};

TEST_F(DocumentStore, MissingFileIsRevisionZeroAndTheFirstSaveRecordsIt) {
  // A missing file is no error; it reads as an empty document at revision 0.
  auto empty = storage_.user_rules();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->revision, 0U);
  EXPECT_TRUE(empty->rules.empty());
  EXPECT_FALSE(fs::exists(file())) << "nothing is written before the first save";

  auto first = next(*empty, {rule("DOMAIN,a.example,DIRECT", "a")}, 0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(storage_.save_user_rules(*first));
  auto stored = storage_.user_rules();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->revision, 1U);
  ASSERT_EQ(stored->history.size(), 1U);
  EXPECT_EQ(stored->history[0].id, "0");
  // A history entry takes its time from the document it preserves, not from the moment it was
  // replaced.
  EXPECT_EQ(stored->history[0].created_at, empty->updated_at);
  EXPECT_TRUE(stored->history[0].rules.empty());
  EXPECT_EQ(stored->rules, first->rules);
}

TEST_F(DocumentStore, HistoryKeepsTheTwentyNewestRevisions) {
  // Counting from 0, call n creates revision n + 1, so the loop ends at revision 25.
  for (std::uint64_t n = 0; n < 25; ++n) {
    save_once(n);
  }
  auto after25 = storage_.user_rules();
  ASSERT_TRUE(after25);
  EXPECT_EQ(after25->revision, 25U);
  ASSERT_EQ(after25->history.size(), kMaxHistory);
  for (std::size_t i = 0; i < kMaxHistory; ++i) {
    // The current revision is not in its own history, so entry 0 is 24 and the twentieth entry, at
    // i = 19, is 5.
    EXPECT_EQ(after25->history[i].id, std::to_string(24 - i));
  }
  save_once(25);
  auto after26 = storage_.user_rules();
  ASSERT_TRUE(after26);
  ASSERT_EQ(after26->history.size(), kMaxHistory);
  EXPECT_EQ(after26->history.front().id, "25");
  // Save 26 puts 25 in front and pushes 5 out, which leaves 25 down to 6: twenty entries again.
  EXPECT_EQ(after26->history.back().id, "6");
}

TEST_F(DocumentStore, InvalidFilesAreRefusedAndLeftAsTheyAre) {
  // Gives a fresh valid document at revision 5 for each case, so a case spoils its own copy and
  // any history id it uses has to be below 5 unless it raises the revision.
  const auto base = [] {
    UserRulesDocument d;
    d.revision = 5;
    d.rules = {rule("DOMAIN,a,DIRECT", "a")};
    return d;
  };
  const auto entry = [](std::string id) {
    return UserRulesRevision{.id = std::move(id), .created_at = {}, .rules = {}};
  };
  struct Case {
    std::string name;
    UserRulesDocument document;
    std::optional<std::string> error;  // none: accepted
  };
  std::vector<Case> cases;
  cases.push_back({"valid", base(), std::nullopt});
  {
    auto d = base();
    d.schema_version = 2;
    cases.push_back({"schema 2", d, std::string(kStoreVersionInvalidMessage)});
  }
  {
    auto d = base();
    // Raised so that ids 0 to 20 all lie below the revision, which leaves the count of 21 as the
    // fault.
    d.revision = 100;
    for (int i = 0; i < 21; ++i) {
      d.history.push_back(entry(std::to_string(i)));
    }
    cases.push_back({"21 entries", d, std::string(kStoreVersionInvalidMessage)});
  }
  {
    auto d = base();
    // Import would turn this into upper case, but a stored document has to be in normal form
    // already and is not repaired on reading.
    d.rules = {rule("domain,a,DIRECT", "a")};
    cases.push_back({"lower-case type", d, std::string(kStoreRulesInvalidMessage)});
  }
  {
    auto d = base();
    d.rules = {rule("DOMAIN,a,DIRECT", "")};
    cases.push_back({"empty id", d, std::string(kStoreRulesInvalidMessage)});
  }
  {
    auto d = base();
    // History ids must be lower than the current revision; 5 against revision 5 is the nearest
    // value that fails.
    d.history = {entry("5")};
    cases.push_back({"id at revision", d, std::string(kHistoryIdConflictMessage)});
  }
  {
    auto d = base();
    // Ids are compared as numbers: +3 reads as 3, so these two collide although their text
    // differs.
    d.history = {entry("3"), entry("+3")};
    cases.push_back({"3 and +3", d, std::string(kHistoryIdConflictMessage)});
  }
  {
    auto d = base();
    // The equal pair, 07 and 7, has 4 between it, so comparing neighbours alone would miss it.
    d.history = {entry("07"), entry("4"), entry("7")};
    // Revision 8 puts 7 below the current one; at 5 the ids would already conflict with the
    // revision.
    d.revision = 8;
    cases.push_back({"07 and 7", d, std::string(kHistoryIdConflictMessage)});
  }
  // In turn: a negative number, trailing text, nothing, a sign without digits, and 2^64, which is
  // one more than a 64-bit unsigned integer can hold.
  for (const char* bad : {"-3", "3a", "", "+", "18446744073709551616"}) {
    auto d = base();
    d.history = {entry(bad)};
    cases.push_back({std::string("id ") + bad, d, std::string(kHistoryIdInvalidMessage)});
  }
  {
    auto d = base();
    d.history = {
        UserRulesRevision{.id = "4", .created_at = {}, .rules = {rule("domain,b,DIRECT", "b")}}};
    cases.push_back({"history rule", d, std::string(kHistoryRulesInvalidMessage)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text is serialised here and written with a plain stream, because the store would refuse
    // to write these documents itself.
    const std::string text = record::write_pretty(c.document);
    { std::ofstream(file(), std::ios::binary | std::ios::trunc) << text; }
    auto read = storage_.user_rules();
    if (!c.error) {
      EXPECT_TRUE(read) << read.error().display();
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code(), "IO_ERROR");
    EXPECT_EQ(read.error().text(), *c.error);
    // A refused read must leave the bytes alone, so the user's file is still there to be repaired.
    EXPECT_EQ(read_all(file()), text);
    EXPECT_FALSE(storage_.save_user_rules(c.document)) << "refused before writing too";
    // Checked again because the refused save could have truncated or replaced the file before
    // failing.
    EXPECT_EQ(read_all(file()), text);
  }
}

TEST(NextDocument, RefusesAStaleOrExhaustedRevision) {
  UserRulesDocument d;
  d.revision = 3;
  const UserRulesDocument before = d;
  auto stale = next(d, {}, 2);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code(), "STATE_CONFLICT");
  EXPECT_EQ(stale.error().text(), kSaveStaleMessage);
  // The refusal leaves the document passed in as it was.
  EXPECT_EQ(d, before);

  // The largest value has no successor, since adding 1 would wrap to 0. The expected revision
  // matches, so staleness cannot be the cause.
  d.revision = std::numeric_limits<std::uint64_t>::max();
  auto exhausted = next(d, {}, d.revision);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().text(), kRevisionLimitMessage);
}

// ---- text import ----

struct Import {
  std::string name;
  std::string text;
  std::vector<UserRule> rules;  // expected on success (ids compared when given)
  std::string error;            // non-empty: expected INVALID_INPUT text (substring)
};

// Being a function of its own, it lets an ASSERT end one case while the table goes on.
void check(const Import& c) {
  SCOPED_TRACE(c.name);
  auto parsed = parse_text(c.text);
  // An empty error text means the import must succeed, so a row with no rules and no error expects
  // an accepted, empty list.
  if (!c.error.empty()) {
    ASSERT_FALSE(parsed) << "accepted";
    EXPECT_EQ(parsed.error().code(), "INVALID_INPUT");
    // A substring is enough, so a row can name just the position, such as 第 2 条, without the
    // reason after it.
    EXPECT_NE(parsed.error().text().find(c.error), std::string::npos) << parsed.error().text();
    return;
  }
  ASSERT_TRUE(parsed) << parsed.error().display();
  // Must be an ASSERT: the loop below indexes the parsed list by the size of the expected one.
  ASSERT_EQ(parsed->size(), c.rules.size());
  for (std::size_t i = 0; i < c.rules.size(); ++i) {
    EXPECT_EQ((*parsed)[i].rule, c.rules[i].rule);
    EXPECT_EQ((*parsed)[i].enabled, c.rules[i].enabled);
    EXPECT_EQ((*parsed)[i].note, c.rules[i].note);
    if (c.rules[i].id.empty()) {
      // An empty expected id means the importer has to make one. A UUID in text form has 32 hex
      // digits and 4 hyphens, 36 characters.
      EXPECT_EQ((*parsed)[i].id.size(), 36U) << "a fresh UUID";
    } else {
      EXPECT_EQ((*parsed)[i].id, c.rules[i].id);
    }
  }
}

std::string many_lines(std::size_t count, std::string_view line) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    // Every line ends in a newline, the last one too, so the text can be continued directly.
    text.append(line).push_back('\n');
  }
  return text;
}

// 1 rule line, then comment lines, exactly `bytes` bytes over `lines` lines.
std::string padded(std::size_t bytes, std::size_t lines) {
  // The rule line, lines - 2 comment lines and one last line without a newline add up to `lines`:
  // for 5 that is 1 + 3 + 1. The padding is unsigned, so `lines` must be at least 2 and `bytes` no
  // smaller than the text built so far, or the subtraction wraps.
  std::string text = "DOMAIN,a,DIRECT\n" + many_lines(lines - 2, "#");
  text.append("#");
  text.append(bytes - text.size(), 'x');
  return text;
}

TEST(ParseText, FormsMetadataAndLimits) {
  const std::string meta = std::string(kMetadataMarker);
  // Leaving out the id asks check() to expect a generated one.
  const auto r = [](std::string text, std::string id = "", bool enabled = true,
                    std::string note = "") { return rule(std::move(text), id, enabled, note); };
  // The first meaningful line decides the form: mixed-port at the start is read as a plain rule
  // and fails as rule 1, but after --- it is YAML and refused as a whole configuration. Likewise
  // rules: on a second line is just a bad second rule. Metadata belongs to the rule on a following
  // line, as an object or as a list of id, enabled and note, so ["two", false] gives a disabled
  // rule with id two. A flow list of rules cannot carry it. The size rows sit exactly on both
  // limits, then exceed one at a time.
  const std::vector<Import> cases = {
      {"empty", "", {}, ""},
      {"comments only", "\n  # a comment\n\n", {}, ""},
      {"metadata without rule", "# x\n" + meta + " {}\n", {}, "规则元数据缺少对应规则"},
      {"exact limits", padded(kMaxImportBytes, kMaxImportLines), {r("DOMAIN,a,DIRECT")}, ""},
      {"one byte over",
       padded(kMaxImportBytes + 1, kMaxImportLines),
       {},
       "规则文本超过 512 KiB 或行数限制"},
      {"one line over",
       padded(kMaxImportBytes, kMaxImportLines + 1),
       {},
       "规则文本超过 512 KiB 或行数限制"},
      {"plain with CRLF",
       "DOMAIN,a,DIRECT\r\n  match,REJECT  \r\n",
       {r("DOMAIN,a,DIRECT"), r("MATCH,REJECT")},
       ""},
      // Lines pasted from Chinese input methods start with ideographic or no-break spaces.
      {"unicode white space around lines",
       "\u3000DOMAIN,a,DIRECT\u00A0\n\u00A0\u3000# note\n\u2003MATCH,REJECT\u3000\r\n",
       {r("DOMAIN,a,DIRECT"), r("MATCH,REJECT")},
       ""},
      {"unicode white space before metadata",
       "\u3000" + meta + "\u00A0{\"id\":\"one\"}\u3000\n\u3000DOMAIN,a,DIRECT\n",
       {r("DOMAIN,a,DIRECT", "one")},
       ""},
      {"plain form keeps later yaml-looking lines", "MATCH,DIRECT\nrules:\n", {}, "第 2 条"},
      {"whole configuration",
       "---\nmixed-port: 1\nrules: []\n",
       {},
       "仅接受规则数组或单独 rules 字段；不接受完整配置"},
      {"rules key with others",
       "rules:\n  - MATCH,DIRECT\nmode: rule\n",
       {},
       "仅接受规则数组或单独 rules 字段；不接受完整配置"},
      {"other single key",
       "---\npayload:\n  - MATCH,DIRECT\n",
       {},
       "仅接受包含 rules 数组的 YAML；不接受其他配置字段"},
      {"rules not a list",
       "rules: MATCH,DIRECT\n",
       {},
       "仅接受包含 rules 数组的 YAML；不接受其他配置字段"},
      {"configuration key first is plain", "mixed-port: 7890\n", {}, "第 1 条"},
      {"unreadable yaml", "[a, b\n", {}, "规则 YAML 解析失败；仅接受规则字符串数组或 rules 字段"},
      {"empty rules", "rules: []", {}, ""},
      {"flow list",
       "[\"DOMAIN,a,DIRECT\", 'MATCH,DIRECT']",
       {r("DOMAIN,a,DIRECT"), r("MATCH,DIRECT")},
       ""},
      {"number item", "- 1\n", {}, "rules 中每项必须为单行规则字符串"},
      {"block scalar item", "- |\n  DOMAIN,a,DIRECT\n  x\n", {}, "第 1 条"},
      {"block list with metadata",
       "rules:\n  " + meta + " {\"id\":\"one\",\"note\":\"n1\"}\n  - DOMAIN,a,DIRECT\n  " + meta +
           " [\"two\", false]\n  - MATCH,REJECT\n",
       {r("DOMAIN,a,DIRECT", "one", true, "n1"), r("MATCH,REJECT", "two", false)},
       ""},
      {"flow list with metadata",
       meta + " {}\nrules: [DOMAIN,a,DIRECT, MATCH,DIRECT]\n",
       {},
       "带元数据的文本需每行一条规则"},
      {"disabled by metadata",
       meta + " {\"enabled\": false}\nMATCH,DIRECT\n",
       {r("MATCH,DIRECT", "", false)},
       ""},
      {"empty metadata", meta + "{}\nMATCH,DIRECT\n", {r("MATCH,DIRECT")}, ""},
      {"extra key", meta + " {\"id\":\"a\",\"x\":1}\nMATCH,DIRECT\n", {}, "规则元数据无效"},
      {"repeated key", meta + " {\"id\":\"a\",\"id\":\"b\"}\nMATCH,DIRECT\n", {}, "规则元数据无效"},
      {"wrong type", meta + " {\"enabled\":\"no\"}\nMATCH,DIRECT\n", {}, "规则元数据无效"},
      {"trailing text", meta + " {} x\nMATCH,DIRECT\n", {}, "规则元数据无效"},
      {"four items", meta + " [\"a\", true, \"n\", 1]\nMATCH,DIRECT\n", {}, "规则元数据无效"},
      {"two metadata",
       meta + " {}\n" + meta + " {}\nMATCH,DIRECT\n",
       {},
       "规则元数据重复或未跟随规则"},
      {"metadata last", "MATCH,DIRECT\n" + meta + " {}\n", {}, "最后一条规则元数据缺少对应规则"},
      {"1001 rules", many_lines(1001, "MATCH,DIRECT"), {}, "用户规则最多 1000 条"},
      // A leading byte-order mark is skipped in every form; one further on is text.
      {"plain after a byte-order mark",
       "\uFEFFDOMAIN,c.example.com,DIRECT\nMATCH,DIRECT\n",
       {r("DOMAIN,c.example.com,DIRECT"), r("MATCH,DIRECT")},
       ""},
      {"yaml after a byte-order mark", "\uFEFFrules:\n  - MATCH,DIRECT\n", {r("MATCH,DIRECT")}, ""},
      {"metadata after a byte-order mark",
       "\uFEFF" + meta + " {\"id\":\"one\"}\nMATCH,DIRECT\n",
       {r("MATCH,DIRECT", "one")},
       ""},
      {"byte-order mark alone", "\uFEFF", {}, ""},
      {"byte-order mark inside", "MATCH,DIRECT\n\uFEFFDOMAIN,a,DIRECT\n", {}, "第 2 条"},
  };
  for (const Import& c : cases) {
    check(c);
  }
}

}  // namespace
}  // namespace quorvine::user_rules
