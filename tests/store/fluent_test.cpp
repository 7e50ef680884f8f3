/*
 * Checks a reader and formatter for messages in the Fluent syntax. Source text goes through parse,
 * which returns messages and errors side by side; the messages are added to a Bundle made for one
 * language, and the bundle formats a message's pattern with arguments into a text and its own list
 * of errors. Reading continues after a bad entry, so the error tests also look at the good
 * messages around it. The select tests share one source, kPlural, and run it under several
 * languages.
 */
#include "store/fluent.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvine::fluent {
namespace {

// These are the Unicode marks first strong isolate and pop directional isolate. They keep the
// writing direction of an inserted value from disturbing the words around it. Being invisible,
// they are spelled as escapes here and joined into the expected texts by name.
constexpr std::string_view kFsi = "\u2068";
constexpr std::string_view kPdi = "\u2069";

// Builds an English bundle from a source that must be free of errors. Plural categories in tests
// using it are therefore the English ones, where 4 falls under other.
Bundle bundle_of(std::string_view source) {
  ParseResult parsed = parse(source);
  // The first error is read only when this fails, and then the list is not empty.
  EXPECT_TRUE(parsed.errors.empty()) << parsed.errors.front().to_string();
  Bundle bundle(*base::LanguageTag::parse("en"));
  EXPECT_TRUE(bundle.add_resource(std::move(parsed.resource)).empty());
  return bundle;
}

// An unknown id is recorded as a failure and gives an empty result, so the null pointer is not
// dereferenced and the test can go on.
Formatted format(const Bundle& bundle, std::string_view id, const Arguments& arguments = {}) {
  const Message* message = bundle.message(id);
  EXPECT_NE(message, nullptr) << id;
  return message == nullptr ? Formatted{} : bundle.format(message->value, arguments);
}

TEST(FluentParseTest, ReadsCommentsBlankLinesAndSingleLineMessages) {
  const ParseResult parsed = parse(
      "# Quorvine en\r\n"
      "## Section\n"
      "### Resource\n"
      "#\n"
      "\n"
      "   \n"
      "plain = Hello   world  \n"
      "with-var=Refresh { $name }!\n"
      "literal =   { \"a \\\"b\\\" \\\\ {0}\\u000A\\U01F600\" } tail\n"
      "Mixed_Case-2 = { $p1 }{ $p2 }\n");
  ASSERT_TRUE(parsed.errors.empty()) << parsed.errors.front().to_string();
  const std::vector<Message>& messages = parsed.resource.messages;
  ASSERT_EQ(messages.size(), 4U);

  EXPECT_EQ(messages[0].id, "plain");
  // The six comment and blank lines above it count, and the \r\n after the first is a single line
  // end.
  EXPECT_EQ(messages[0].line, 7U);
  // Spaces inside the text are kept, while those after the equals sign and at the end of the line
  // are dropped.
  EXPECT_EQ(messages[0].value, (Pattern{std::string("Hello   world")}));

  EXPECT_EQ(messages[1].id, "with-var");
  ASSERT_EQ(messages[1].value.size(), 3U);
  EXPECT_EQ(std::get<std::string>(messages[1].value[0]), "Refresh ");
  EXPECT_EQ(std::get<VariableReference>(std::get<Placeable>(messages[1].value[1]).expression).name,
            "name");
  EXPECT_EQ(std::get<std::string>(messages[1].value[2]), "!");

  ASSERT_EQ(messages[2].value.size(), 2U);
  EXPECT_EQ(std::get<StringLiteral>(std::get<Placeable>(messages[2].value[0]).expression).value,
            "a \"b\" \\ {0}\n\U0001F600");
  EXPECT_EQ(std::get<std::string>(messages[2].value[1]), " tail");

  EXPECT_EQ(messages[3].id, "Mixed_Case-2");
  EXPECT_EQ(variables(messages[3].value), (std::vector<std::string>{"p1", "p2"}));
}

TEST(FluentParseTest, ReportsEachSyntaxErrorWithItsLineAndReadsOn) {
  struct Case {
    const char* line;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"key", "expected \"=\" after the message identifier \"key\""},
      {"key value", "expected \"=\" after the message identifier \"key\""},
      {"key =", "message \"key\" has no value"},
      {"key =    ", "message \"key\" has no value"},
      {"key = a } b", "unbalanced closing brace in text"},
      {"key = { $name", "unterminated placeable"},
      {"key = {", "unterminated placeable"},
      {"key = { $name x }", "expected \"}\" to close the placeable"},
      {"key = { $ }", "expected a variable name after \"$\""},
      {"key = { $1 }", "expected a variable name after \"$\""},
      {"key = { \"open }", "unterminated string literal"},
      {"key = { \"ends in \\", "unterminated string literal"},
      {"key = { \"\\n\" }", "unknown escape sequence \"\\n\""},
      {"key = { \"\\u12G4\" }", "invalid unicode escape sequence"},
      {"key = { \"\\U1234\" }", "invalid unicode escape sequence"},
      {"key = { other }",
       "unsupported expression in a placeable: only variables and string literals"},
      {"key = { 5 }", "unsupported expression in a placeable: only variables and string literals"},
      {"key = { -term }",
       "unsupported expression in a placeable: only variables and string literals"},
      {"key = { { $x } }",
       "unsupported expression in a placeable: only variables and string literals"},
      {"key = { $n -> }",
       "a select expression must be the whole value, its variants on the lines below"},
      {"key = Hello { $n ->",
       "a select expression must be the whole value, its variants on the lines below"},
      {"-term = Quorvine", "terms are not supported"},
      {"    .attribute = x", "multi-line values and attributes are not supported"},
      {"\tkey = x", "expected a message, a comment or a blank line"},
      {"1key = x", "expected a message, a comment or a blank line"},
      {"#comment", "expected a space after the comment's \"#\""},
      {"#### deep", "a comment starts with one, two or three \"#\""},
      {"key = \xE4\xB8", "invalid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const ParseResult parsed = parse("before = ok\n" + std::string(c.line) + "\nafter = ok\n");
    ASSERT_EQ(parsed.errors.size(), 1U);
    EXPECT_EQ(parsed.errors[0].to_string(), std::string("line 2: ") + c.error);
    ASSERT_EQ(parsed.resource.messages.size(), 2U);
    EXPECT_EQ(parsed.resource.messages[1].id, "after");
    EXPECT_EQ(parsed.resource.messages[1].line, 3U);
  }
}

TEST(FluentFormatTest, IsolatesVariablesOnlyAmongOtherElements) {
  const Bundle bundle = bundle_of(
      "text = Plain text\n"
      "lone-var = { $name }\n"
      "lone-literal = { \"{0}\" }\n"
      "text-var = 刷新 { $name }\n"
      "two-vars = { $a }{ $b }\n"
      "literal-and-var = { \"{\" }{ $a }{ \"}\" }\n");
  const Arguments arguments = {
      {"name", std::string("机场 A")}, {"a", std::int64_t{-42}}, {"b", 2.5}};
  struct Case {
    const char* id;
    std::string expected;
  };
  // A variable that is the whole value gets no marks; beside another element, even a second
  // variable, it does. Literals stay unmarked, so the braces around -42 lie outside its marks.
  const std::vector<Case> cases = {
      {"text", "Plain text"},
      {"lone-var", "机场 A"},
      {"lone-literal", "{0}"},
      {"text-var", "刷新 " + std::string(kFsi) + "机场 A" + std::string(kPdi)},
      {"two-vars", std::string(kFsi) + "-42" + std::string(kPdi) + std::string(kFsi) + "2.5" +
                       std::string(kPdi)},
      {"literal-and-var", "{" + std::string(kFsi) + "-42" + std::string(kPdi) + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const Formatted formatted = format(bundle, c.id, arguments);
    EXPECT_TRUE(formatted.errors.empty());
    EXPECT_EQ(formatted.text, c.expected);
  }
}

TEST(FluentFormatTest, MissingArgumentIsReported) {
  const Bundle bundle = bundle_of("routes = Apply { $count } routes to { $target }\n");
  const Formatted formatted = format(bundle, "routes", {{"count", std::int64_t{3}}});
  // A missing argument does not stop formatting. The name is reported, and {$target} stands in its
  // place between the same marks as a real value.
  EXPECT_EQ(formatted.errors, (std::vector<std::string>{"Unknown variable: $target"}));
  EXPECT_EQ(formatted.text, "Apply " + std::string(kFsi) + "3" + std::string(kPdi) + " routes to " +
                                std::string(kFsi) + "{$target}" + std::string(kPdi));
}

TEST(FluentBundleTest, RefusesToOverrideAMessage) {
  Bundle bundle(*base::LanguageTag::parse("zh-Hans"));
  EXPECT_EQ(bundle.locale().to_string(), "zh-Hans");
  EXPECT_TRUE(bundle.add_resource(parse("a = first\nb = only\n").resource).empty());
  // Just the repeated message is refused: a keeps its first value, and c from the same resource is
  // still added.
  EXPECT_EQ(bundle.add_resource(parse("a = second\nc = new\n").resource),
            (std::vector<std::string>{"Attempt to override an existing message: \"a\""}));
  EXPECT_EQ(format(bundle, "a").text, "first");
  EXPECT_EQ(format(bundle, "c").text, "new");
  EXPECT_EQ(bundle.message("missing"), nullptr);
}

// A value choosing its variant by the plural category of a number, in each language's rules.
constexpr std::string_view kPlural =
    "count = { $n ->\n"
    "    [0] no subscription\n"
    "    [zero] { $n } zero-form\n"
    "    [one] { $n } subscription\n"
    "    [two] { $n } two-form\n"
    "    [few] { $n } few-form\n"
    "    [many] { $n } many-form\n"
    "   *[other] { $n } subscriptions\n"
    "    }\n"
    "after = { $kind ->\n"
    "    [tun] TUN · { $n }\n"
    "   *[other] { $kind } · { $n }\n"
    "    }\n";

TEST(FluentSelectTest, ChoosesTheVariantByTheNumbersPluralCategoryInEachLanguage) {
  struct Case {
    const char* language;
    std::int64_t n;
    const char* variant;
  };
  // English 0 has the category other but expects the [0] variant, so an exact number goes before
  // the category. Russian puts 21 under one, 3 under few and 11 under many; Arabic puts 11 under
  // many but 100 under other. Japanese does not set 1 apart, so it takes the default.
  const std::vector<Case> cases = {
      {"en", 1, "subscription"},  {"en", 2, "subscriptions"}, {"en", 0, "no subscription"},
      {"ru", 21, "subscription"}, {"ru", 3, "few-form"},      {"ru", 11, "many-form"},
      {"ar", 2, "two-form"},      {"ar", 11, "many-form"},    {"ar", 100, "subscriptions"},
      {"ja", 1, "subscriptions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + std::to_string(c.n));
    // Parsed anew for each language, because the resource is moved into that row's bundle.
    ParseResult parsed = parse(kPlural);
    ASSERT_TRUE(parsed.errors.empty()) << parsed.errors.front().to_string();
    Bundle bundle(*base::LanguageTag::parse(c.language));
    ASSERT_TRUE(bundle.add_resource(std::move(parsed.resource)).empty());
    const Formatted formatted = format(bundle, "count", {{"n", c.n}});
    EXPECT_TRUE(formatted.errors.empty());
    // The variant's own variable is isolated among its words; the value is the select alone.
    const std::string number = std::string(kFsi) + std::to_string(c.n) + std::string(kPdi) + " ";
    // The [0] variant does not mention the number, so for 0 the expected text is the variant
    // alone.
    EXPECT_EQ(formatted.text, c.n == 0 ? std::string(c.variant) : number + c.variant);
  }
}

TEST(FluentSelectTest, ATextChoosesItsOwnKeyAndAMissingSelectorTheDefault) {
  const Bundle bundle = bundle_of(kPlural);
  const std::string n = std::string(kFsi) + "4" + std::string(kPdi);
  const Arguments tun = {{"n", std::int64_t{4}}, {"kind", std::string("tun")}};
  EXPECT_EQ(format(bundle, "after", tun).text, "TUN · " + n);
  // No variant has the key system, so the default is taken, and it prints the text itself.
  const Arguments system = {{"n", std::int64_t{4}}, {"kind", std::string("system")}};
  EXPECT_EQ(format(bundle, "after", system).text,
            std::string(kFsi) + "system" + std::string(kPdi) + " · " + n);
  const Formatted missing = format(bundle, "count");
  // The same variable is reported twice: once as the selector, and once where the default variant
  // prints it.
  EXPECT_EQ(missing.errors,
            (std::vector<std::string>{"Unknown variable: $n", "Unknown variable: $n"}));
  EXPECT_EQ(missing.text, std::string(kFsi) + "{$n}" + std::string(kPdi) + " subscriptions");
  const Message* after = bundle.message("after");
  ASSERT_NE(after, nullptr);
  // The selector is listed first, then the variables of the variants, each name once.
  EXPECT_EQ(variables(after->value), (std::vector<std::string>{"kind", "n"}));
}

TEST(FluentSelectTest, ReportsAMalformedSelectOnceAndReadsOn) {
  struct Case {
    const char* variants;
    std::size_t line;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"    [one] a\n    [other] b\n    }\n", 2,
       "a select expression needs exactly one default variant"},
      {"   *[one] a\n   *[other] b\n    }\n", 2,
       "a select expression needs exactly one default variant"},
      {"    [one] a\n   *[one] b\n    }\n", 2, "the variant key \"one\" is used twice"},
      {"    }\n", 2, "a select expression needs at least one variant"},
      {"    one a\n   *[other] b\n    }\n", 3,
       "expected a variant \"[key]\" or the closing \"}\" of the select expression"},
      {"    [one]\n   *[other] b\n    }\n", 3, "variant \"one\" has no value"},
      {"    [one] { $m ->\n   *[other] b\n    }\n", 3,
       "nested select expressions are not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variants);
    const ParseResult parsed =
        parse("before = ok\nkey = { $n ->\n" + std::string(c.variants) + "after = ok\n");
    // One error even where good variants follow the bad one: the remainder of the select is
    // skipped up to its closing brace, and "after" is read normally.
    ASSERT_EQ(parsed.errors.size(), 1U);
    EXPECT_EQ(parsed.errors[0].to_string(), "line " + std::to_string(c.line) + ": " + c.error);
    ASSERT_EQ(parsed.resource.messages.size(), 2U);
    EXPECT_EQ(parsed.resource.messages[1].id, "after");
  }
  // A select left open ends at the next line that is not indented, which is read as usual.
  const ParseResult open = parse("key = { $n ->\n   *[other] b\nafter = ok\n");
  ASSERT_EQ(open.errors.size(), 1U);
  EXPECT_EQ(open.errors[0].to_string(), "line 2: unterminated select expression");
  // The unfinished select leaves no message behind.
  ASSERT_EQ(open.resource.messages.size(), 1U);
  EXPECT_EQ(open.resource.messages[0].id, "after");
}

TEST(FluentPatternTest, VariablesInOrderOfFirstUse) {
  // $p2 is used twice but listed once, at its first place. The quoted $p3 is literal text and does
  // not count as a variable.
  const ParseResult parsed = parse("m = { $p2 } and { $p1 }, again { $p2 } { \"$p3\" }\n");
  ASSERT_EQ(parsed.resource.messages.size(), 1U);
  EXPECT_EQ(variables(parsed.resource.messages[0].value), (std::vector<std::string>{"p2", "p1"}));
}

}  // namespace
}  // namespace quorvine::fluent
