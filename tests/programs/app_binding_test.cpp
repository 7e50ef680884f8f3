/*
 * Checks how an application binding is read from JSON, written back and judged valid. A record is
 * either a desktop binding, itself of a macOS or a Linux form told apart by its kind, or a Windows
 * binding, which has no kind. Parsing settles the form and refuses unknown or repeated keys;
 * whether the values make sense is left to valid, so a record can parse and still be invalid. The
 * last test covers relative Windows paths on their own.
 */
#include "programs/app_binding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvine::app_binding {
namespace {

// Without a requirement the field is absent, which is valid; an empty string is a requirement that
// is present and gets refused.
MacosBinding macos(std::string bundle_id, std::string location,
                   std::optional<std::string> requirement = std::nullopt) {
  return {"macos", std::move(bundle_id), std::move(location), std::move(requirement)};
}

TEST(AppBindingTest, ReadsEachFormAndWritesItBackInKeyOrder) {
  auto read = record::parse<AppBinding>(
      R"({"location":"/Applications/A.app","kind":"macos","bundleId":"a.b"})");
  ASSERT_TRUE(read.ok()) << read.error();
  const auto& desktop = std::get<DesktopBinding>(read.value().form);
  EXPECT_FALSE(std::get<MacosBinding>(desktop.form).requirement.has_value());
  // The writer has its own key order, whatever the input's, and writes an absent requirement as
  // null instead of leaving it out.
  EXPECT_EQ(
      record::write_compact(read.value()),
      R"({"kind":"macos","bundleId":"a.b","location":"/Applications/A.app","requirement":null})");

  auto windows = record::parse<AppBinding>(
      R"({"packageFamilyName":"Abc_0123456789abc","applicationId":"App"})");
  ASSERT_TRUE(windows.ok()) << windows.error();
  EXPECT_TRUE(std::holds_alternative<WindowsBinding>(windows.value().form));
  EXPECT_EQ(aumid(windows.value()), "Abc_0123456789abc!App");

  auto linux_form = record::parse<AppBinding>(
      R"({"kind":"linux","desktopId":"","location":"/usr/share/applications/a.desktop"})");
  ASSERT_TRUE(linux_form.ok()) << linux_form.error();
  // A Windows binding gives its two parts joined by "!", while a desktop binding has no such pair
  // and is identified by its whole compact record.
  EXPECT_EQ(aumid(linux_form.value()),
            R"({"kind":"linux","desktopId":"","location":"/usr/share/applications/a.desktop"})");
}

TEST(AppBindingTest, ARecordOfNeitherFormIsRefusedWithTheUntaggedText) {
  // In turn: an extra key for Windows, an extra one for macOS, a repeated key, a kind in the wrong
  // case, a desktop record without its kind, and a value that is no object.
  for (const char* text : {
           R"({"packageFamilyName":"Abc_0123456789abc","applicationId":"App","extra":1})",
           R"({"kind":"macos","bundleId":"a.b","location":"/Applications/A.app","name":"A"})",
           R"({"kind":"macos","bundleId":"a.b","bundleId":"a.c","location":"/Applications/A.app"})",
           R"({"kind":"MacOS","bundleId":"a.b","location":"/Applications/A.app"})",
           R"({"bundleId":"a.b","location":"/Applications/A.app"})",
           R"("a.b")",
       }) {
    auto read = record::parse<AppBinding>(text);
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_NE(read.error().find(std::string(kUntaggedText)), std::string::npos) << read.error();
  }
}

TEST(AppBindingTest, DesktopValidity) {
  // The longest requirement accepted; the case with one more character, 8193 in all, is refused.
  const std::string long_requirement(8192, 'r');
  struct Case {
    DesktopBinding binding;
    bool valid;
  };
  // The two platforms differ: the ending of a macOS location matches in any case, while ".Desktop"
  // is refused in a desktop id. An empty desktop id is valid, an empty bundle id isn't.
  const std::vector<Case> cases = {
      {{macos("a.b", "/Applications/Tool.APP")}, true},
      {{macos("a.b", "/Applications/Tool")}, false},
      {{macos("a.b", "Applications/Tool.app")}, false},
      {{macos("", "/Applications/Tool.app")}, false},
      {{macos("a\nb", "/Applications/Tool.app")}, false},
      {{macos("a.b", "/Applications/Tool.app", long_requirement)}, true},
      {{macos("a.b", "/Applications/Tool.app", long_requirement + "r")}, false},
      {{macos("a.b", "/Applications/Tool.app", "")}, false},
      {{LinuxBinding{"linux", "", "/usr/share/applications/a.desktop"}}, true},
      {{LinuxBinding{"linux", "a.desktop", "/usr/share/applications/a.desktop"}}, true},
      {{LinuxBinding{"linux", "a/b.desktop", "/usr/share/applications/a.desktop"}}, false},
      {{LinuxBinding{"linux", "a.Desktop", "/usr/share/applications/a.desktop"}}, false},
      {{LinuxBinding{"linux", "a.desktop", "usr/share/applications/a.desktop"}}, false},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    EXPECT_EQ(valid(cases[index].binding), cases[index].valid) << "case " << index;
  }
}

TEST(AppBindingTest, WindowsValidity) {
  struct Case {
    const char* family;
    const char* application;
    bool valid;
  };
  // A family is a name of at least three characters, an underscore and a 13-character id:
  // "0123456789abc" passes, and the same without its "c" has 12 and fails. "01234567_9abc" also
  // has 13, but the underscore inside it is refused.
  for (const Case& one : std::vector<Case>{
           {"Abc_0123456789abc", "App", true},
           {"Ab_0123456789abc", "App", false},
           {"Abc_0123456789ab", "App", false},
           {"A.b-c_0123456789abc", "App.Main", true},
           {"Abc0123456789abc", "App", false},
           {"Abc_0123456789abc", "", false},
           {"Abc_0123456789abc", "App!", false},
           {"Abc_01234567_9abc", "App", false},
       }) {
    EXPECT_EQ(valid(WindowsBinding{one.family, one.application}), one.valid)
        << one.family << " " << one.application;
  }
}

TEST(AppBindingTest, RelativeWindowsPath) {
  for (const char* accepted : {"a/b", "a\\b", "a", "a b/c"}) {
    EXPECT_TRUE(relative_windows_path(accepted)) << accepted;
  }
  // Besides absolute paths, empty parts and dot parts, a part that ends in a dot or a space is
  // refused: Windows usually drops such endings, so "a/b." would name the same file as "a/b". A
  // colon could name a drive, as in "C:a".
  for (const char* refused :
       {"", "/a", "\\a", "a//b", "a/", "a/../b", "a/.", "a/b.", "a/b ", "C:a", "a|b", "a*b"}) {
    EXPECT_FALSE(relative_windows_path(refused)) << refused;
  }
}

}  // namespace
}  // namespace quorvine::app_binding
