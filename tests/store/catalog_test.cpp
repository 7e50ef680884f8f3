// Consistency of the message catalogs in locales/.
//
// The rule: every catalog holds exactly the keys of the zh-Hans catalog, in the same order, each
// value with the same variables as its zh-Hans value; the zh-Hans values are the source texts, so a
// hashed key without variables is the hash of its value. A text is only added to the catalogs
// together with its translation into every language.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "store/error.hpp"
#include "store/fluent.hpp"
#include "store/i18n.hpp"

namespace quorvine::i18n {
namespace {

constexpr std::string_view kSourceId = "zh-Hans";
constexpr std::string_view kPreserveComment =
    "# Application messages. Preserve named parameters when editing translations.";
constexpr std::string_view kPresentationComment = "# Existing application presentation messages";
constexpr std::string_view kSubscriptionTableComment = "# Compact subscription table";
constexpr std::string_view kHashedPrefix = "ui-";
constexpr std::size_t kHashedDigits = 14;

// The named keys by block, in catalog order.
const std::vector<std::string> kHeadNamedKeys = {
    "language-heading",     "language-label",      "language-description", "language-system",
    "language-continue",    "language-save-error", "update-card-title",    "update-card-open",
    "update-card-dismiss",  "update-path-direct",  "update-path-proxy",    "update-path-center",
    "update-path-order",    "update-open-release", "update-inspecting",    "update-path-help",
    "update-check-results", "native-apply-routes", "update-restart-hint",  "mixed-port",
    "controller-port",
};
const std::vector<std::string> kPresentationNamedKeys = {
    "ui-ai-pin-paused",          "ui-ai-pin-detail",
    "ui-ai-pin-choose",          "ui-ai-auto-waiting",
    "ui-ai-screen-rule",         "ui-ai-outlet-confirmed",
    "ui-ai-outlet-manual",       "ui-ai-outlet-saved",
    "ui-ai-outlet-waiting",      "ui-ai-outlet-unverified",
    "ui-ai-screen-result",       "ui-core-recovery-paused",
    "ui-core-recovery-checking", "ui-core-recovery-exhausted",
    "ui-core-recovery-retry",    "ui-core-recovery-reason",
    "ui-core-recovery-external", "ui-core-recovery-intent",
    "ui-core-recovery-session",  "ui-state-off",
};
const std::vector<std::string> kSubscriptionTableKeys = {
    "ui-sub-table-usage", "ui-sub-table-actions",  "ui-sub-table-refresh",
    "ui-sub-table-more",  "ui-sub-table-applying", "ui-sub-table-verify",
};

bool is_hashed_key(std::string_view key) {
  return key.size() == kHashedPrefix.size() + kHashedDigits && key.starts_with(kHashedPrefix) &&
         std::all_of(key.begin() + kHashedPrefix.size(), key.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

struct Catalog {
  std::string id;
  std::string text;
  std::vector<std::string> lines;
  std::vector<fluent::Message> messages;
};

// Every *.ftl in the locales folder, parsed; a parse error fails the test that loads it.
std::map<std::string, Catalog> load_catalogs() {
  std::map<std::string, Catalog> catalogs;
  for (const auto& entry : std::filesystem::directory_iterator(QUORVINE_LOCALES_DIR)) {
    if (entry.path().extension() != ".ftl") {
      continue;
    }
    Catalog catalog;
    catalog.id = entry.path().stem().string();
    catalog.text = read_file(entry.path());
    catalog.lines = split_lines(catalog.text);
    fluent::ParseResult parsed = fluent::parse(catalog.text);
    for (const fluent::ParseError& error : parsed.errors) {
      ADD_FAILURE() << catalog.id << ".ftl " << error.to_string();
    }
    catalog.messages = std::move(parsed.resource.messages);
    catalogs.emplace(catalog.id, std::move(catalog));
  }
  return catalogs;
}

std::vector<std::string> keys_of(const Catalog& catalog) {
  std::vector<std::string> keys;
  for (const fluent::Message& message : catalog.messages) {
    keys.push_back(message.id);
  }
  return keys;
}

std::vector<std::string> sorted_variables(const fluent::Message& message) {
  std::vector<std::string> names = fluent::variables(message.value);
  std::sort(names.begin(), names.end());
  return names;
}

class CatalogTest;
// Lets helpers outside the fixture read the loaded catalogs.
struct CatalogTestAccess {
  static const Catalog& source();
};

class CatalogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { catalogs_ = new std::map<std::string, Catalog>(load_catalogs()); }
  static void TearDownTestSuite() {
    delete catalogs_;
    catalogs_ = nullptr;
  }
  static const std::map<std::string, Catalog>& catalogs() { return *catalogs_; }
  static const Catalog& source() { return catalogs_->at(std::string(kSourceId)); }

 private:
  friend struct CatalogTestAccess;
  static inline std::map<std::string, Catalog>* catalogs_ = nullptr;
};

const Catalog& CatalogTestAccess::source() {
  return CatalogTest::source();
}

TEST_F(CatalogTest, OneCatalogPerRegistryLanguageAndEachIsBuiltIn) {
  std::set<std::string> registry_ids;
  for (const Language& language : LANGUAGES) {
    registry_ids.insert(language.id);
  }
  std::set<std::string> file_ids;
  for (const auto& [id, catalog] : catalogs()) {
    file_ids.insert(id);
    SCOPED_TRACE(id);
    EXPECT_EQ(builtin_catalog(id), std::optional<std::string_view>(catalog.text));
  }
  EXPECT_EQ(file_ids, registry_ids);
}

TEST_F(CatalogTest, LayoutOfHeaderBlocksAndEntries) {
  for (const auto& [id, catalog] : catalogs()) {
    SCOPED_TRACE(id);
    EXPECT_EQ(catalog.text.find('\r'), std::string::npos);
    ASSERT_FALSE(catalog.text.empty());
    EXPECT_EQ(catalog.text.back(), '\n');
    ASSERT_GE(catalog.lines.size(), 3U);
    EXPECT_EQ(catalog.lines[0], "# Quorvine " + id);
    EXPECT_EQ(catalog.lines[1], kPreserveComment);
    EXPECT_EQ(catalog.lines[2], "");
    // Past the header: entries, and each block comment after one empty line. An entry is one
    // line, or, choosing by a count's plural category (the page keeps a formatted sentence by its
    // categories), its variants one per line below it and the closing brace; the source texts
    // never choose.
    static const std::regex kVariant(R"re( {3}[ *]\[(zero|one|two|few|many|other)\] \S.*)re");
    std::vector<std::string> block_comments;
    for (std::size_t i = 3; i < catalog.lines.size(); ++i) {
      const std::string& line = catalog.lines[i];
      if (line.ends_with(" ->") && line.find(" = { $") != std::string::npos) {
        EXPECT_NE(id, kSourceId) << "line " << i + 1;
        std::size_t variants = 0;
        while (i + 1 < catalog.lines.size() && std::regex_match(catalog.lines[i + 1], kVariant)) {
          ++variants;
          ++i;
        }
        EXPECT_GE(variants, 1U) << "line " << i + 1;
        ASSERT_LT(i + 1, catalog.lines.size());
        EXPECT_EQ(catalog.lines[++i], "    }") << "line " << i + 1;
        continue;
      }
      if (line.empty()) {
        ASSERT_LT(i + 1, catalog.lines.size());
        EXPECT_TRUE(catalog.lines[i + 1].starts_with("#")) << "line " << i + 1;
      } else if (line.starts_with("#")) {
        EXPECT_EQ(catalog.lines[i - 1], "") << "line " << i + 1;
        block_comments.push_back(line);
      } else {
        const std::size_t equals = line.find(" = ");
        ASSERT_NE(equals, std::string::npos) << "line " << i + 1;
        const std::string value = line.substr(equals + 3);
        EXPECT_FALSE(value.empty() || value.front() == ' ' || value.back() == ' ')
            << "line " << i + 1;
      }
    }
    EXPECT_EQ(block_comments, (std::vector<std::string>{std::string(kPresentationComment),
                                                        std::string(kSubscriptionTableComment)}));
  }
}

TEST_F(CatalogTest, SourceCatalogKeysByBlock) {
  const Catalog& zh = source();
  std::vector<std::vector<std::string>> blocks(1);
  for (std::size_t i = 3; i < zh.lines.size(); ++i) {
    if (zh.lines[i].empty()) {
      blocks.emplace_back();
    } else if (!zh.lines[i].starts_with("#")) {
      blocks.back().push_back(zh.lines[i].substr(0, zh.lines[i].find(" = ")));
    }
  }
  ASSERT_EQ(blocks.size(), 3U);
  const auto named_in = [](const std::vector<std::string>& keys) {
    std::vector<std::string> named;
    std::copy_if(keys.begin(), keys.end(), std::back_inserter(named),
                 [](const std::string& key) { return !is_hashed_key(key); });
    return named;
  };
  EXPECT_EQ(named_in(blocks[0]), kHeadNamedKeys);
  EXPECT_EQ(blocks[2], kSubscriptionTableKeys);

  // The presentation block: hashed keys in ascending order, then its named keys.
  const std::vector<std::string>& presentation = blocks[1];
  const auto first_named =
      std::find_if_not(presentation.begin(), presentation.end(), is_hashed_key);
  EXPECT_TRUE(std::is_sorted(presentation.begin(), first_named));
  EXPECT_EQ(std::vector<std::string>(first_named, presentation.end()), kPresentationNamedKeys);
}

TEST_F(CatalogTest, EveryCatalogHasTheSourceKeysInOrderWithTheSameVariables) {
  const Catalog& zh = source();
  const std::vector<std::string> source_keys = keys_of(zh);
  for (const auto& [id, catalog] : catalogs()) {
    SCOPED_TRACE(id);
    ASSERT_EQ(keys_of(catalog), source_keys);
    for (std::size_t i = 0; i < catalog.messages.size(); ++i) {
      EXPECT_EQ(sorted_variables(catalog.messages[i]), sorted_variables(zh.messages[i]))
          << catalog.messages[i].id;
    }
    fluent::Bundle bundle(*base::LanguageTag::parse(id));
    EXPECT_TRUE(bundle.add_resource(fluent::parse(catalog.text).resource).empty());
  }
}

TEST_F(CatalogTest, SourceValuesAreTheirOwnKeys) {
  const fluent::Bundle bundle(*base::LanguageTag::parse(kSourceId));
  for (const fluent::Message& message : source().messages) {
    if (!is_hashed_key(message.id)) {
      continue;
    }
    SCOPED_TRACE(message.id);
    const std::vector<std::string> variables = fluent::variables(message.value);
    if (variables.empty()) {
      const std::string text = bundle.format(message.value, {}).text;
      EXPECT_EQ(std::string(kHashedPrefix) + base::sha256_hex(text).substr(0, kHashedDigits),
                message.id)
          << text;
      continue;
    }
    // Fixed keys: positional variables numbered as they appear.
    std::vector<std::string> positional;
    for (std::size_t n = 1; n <= variables.size(); ++n) {
      positional.push_back("p" + std::to_string(n));
    }
    EXPECT_EQ(variables, positional);
  }
}

TEST_F(CatalogTest, NamedMessagesWithArgumentsKeepTheirSourceTexts) {
  const std::map<std::string, std::string> expected = {
      {"update-card-title", "Quorvine { $version } 可用"},
      {"native-apply-routes", "将应用已保存的 { $count } 条域名 → { $target }，仅影响新连接。"},
      {"ui-ai-pin-detail",
       "你固定的「{ $node }」已不符合本组的使用条件。为保留你的选择，Quorvine 没有更换出口。"},
      {"ui-ai-screen-result", "{ $name }：{ $detail } · { $outlet }"},
      {"ui-core-recovery-retry", "代理意外退出，{ $p1 } 秒后尝试恢复原模式。点击停止可取消。"},
      {"ui-core-recovery-reason", "意外退出后未重新启动：{ $p1 }。请核对后手动启动。"},
      {"ui-sub-table-refresh", "刷新 { $name }"},
      {"ui-sub-table-more", "{ $name }：详情与更多操作"},
  };
  std::map<std::string, std::string> found;
  for (const std::string& line : source().lines) {
    const std::size_t equals = line.find(" = ");
    if (equals == std::string::npos || line.starts_with("#")) {
      continue;
    }
    const std::string key = line.substr(0, equals);
    if (!is_hashed_key(key) && line.find("{ $") != std::string::npos) {
      found.emplace(key, line.substr(equals + 3));
    }
  }
  EXPECT_EQ(found, expected);
}

// The zh-Hans catalog's source texts, as `text` looks them up: by the key of the trimmed text.
std::set<std::string> source_keys() {
  std::set<std::string> keys;
  for (const fluent::Message& message : CatalogTestAccess::source().messages) {
    keys.insert(message.id);
  }
  return keys;
}

// String literals in a piece of C++ source (ordinary and UTF-8 literals; no raw strings).
std::vector<std::string> literals_in(std::string_view code) {
  static const std::regex kLiteral(R"re("((?:[^"\\]|\\.)*)")re");
  std::vector<std::string> found;
  const std::string text(code);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kLiteral);
       it != std::sregex_iterator(); ++it) {
    found.push_back((*it)[1].str());
  }
  return found;
}

// Every text the code hands to i18n::text (directly, or through the window recovery's port, which
// the application context fills with it): a literal in the call, or the literals of the constant
// named in the call (found by its definition anywhere under src/). A call whose text cannot be
// seen fails, so that no text escapes the check.
std::map<std::string, std::string> texts_passed_to_text() {
  std::map<std::string, std::string> code_by_file;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(QUORVINE_SOURCE_DIR)) {
    const auto extension = entry.path().extension();
    if (extension == ".cpp" || extension == ".hpp") {
      code_by_file.emplace(entry.path().string(), read_file(entry.path()));
    }
  }
  static const std::regex kCall(
      R"re((?:i18n::text|port_\.translate)\(\s*("(?:[^"\\]|\\.)*"|[A-Za-z_][A-Za-z0-9_:]*))re");
  std::map<std::string, std::string> texts;  // text -> where it was found
  for (const auto& [file, code] : code_by_file) {
    for (auto it = std::sregex_iterator(code.begin(), code.end(), kCall);
         it != std::sregex_iterator(); ++it) {
      const std::string argument = (*it)[1].str();
      if (argument.starts_with('"')) {
        texts.emplace(literals_in(argument).front(), file);
        continue;
      }
      const std::string name = argument.substr(argument.rfind(':') + 1);
      if (name == "received_text") {
        continue;  // a text another process made and sent along; checked where it is made
      }
      const std::regex definition("\\b" + name + "\\b[^;(]*=\\s*([^;]*);");
      std::vector<std::string> defined;
      for (const auto& [other_file, other_code] : code_by_file) {
        std::smatch match;
        if (std::regex_search(other_code, match, definition)) {
          defined = literals_in(match[1].str());
          break;
        }
      }
      EXPECT_FALSE(defined.empty()) << file << ": the text of i18n::text(" << argument
                                    << ") cannot be seen; pass a literal or a constant of literals";
      for (const std::string& text : defined) {
        texts.emplace(text, file);
      }
    }
  }
  return texts;
}

TEST_F(CatalogTest, EveryTextTheCodeTranslatesIsInTheCatalogs) {
  const std::set<std::string> keys = source_keys();
  const std::map<std::string, std::string> texts = texts_passed_to_text();
  EXPECT_FALSE(texts.empty());
  for (const auto& [text, file] : texts) {
    const std::string key =
        std::string(kHashedPrefix) +
        base::sha256_hex(std::string(base::utf8::trim(text))).substr(0, kHashedDigits);
    EXPECT_TRUE(keys.contains(key)) << file << ": \"" << text << "\" is in no catalog";
  }
}

// Error texts the page translates whole, with the placeable standing for the variant's text.
TEST_F(CatalogTest, ErrorDisplayTextsAreStoredWholeWithTheirPlaceable) {
  const std::vector<AppError> errors = {
      AppError::invalid_input("{0}"), AppError::not_found("{0}"),
      AppError::conflict("{0}"),      AppError::io("{0}"),
      AppError::subscription("{0}"),  AppError::update("{0}"),
      AppError::config("{0}"),        AppError::runtime("{0}"),
      AppError::platform("{0}"),      AppError::network_preflight("{message}", false),
  };
  const fluent::Bundle bundle(*base::LanguageTag::parse(kSourceId));
  std::map<std::string, std::string> values;
  for (const fluent::Message& message : source().messages) {
    values.emplace(message.id, bundle.format(message.value, {}).text);
  }
  for (const AppError& error : errors) {
    const std::string display = error.display();
    const std::string key = std::string(kHashedPrefix) + base::sha256_hex(display).substr(0, 14);
    ASSERT_TRUE(values.contains(key)) << display;
    EXPECT_EQ(values.at(key), display);
    // The trimmed prefix alone is no longer a source text.
    const std::string prefix = display.substr(0, display.find(": ") + 1);
    EXPECT_FALSE(
        values.contains(std::string(kHashedPrefix) + base::sha256_hex(prefix).substr(0, 14)))
        << prefix;
  }
  // The other catalogs keep the placeable in their translation.
  for (const auto& [id, catalog] : catalogs()) {
    for (const std::string& line : catalog.lines) {
      if (line.find("{0}") != std::string::npos) {
        EXPECT_TRUE(line.ends_with(R"({0}" })")) << id << ": " << line;
      }
    }
  }
}

}  // namespace
}  // namespace quorvine::i18n
