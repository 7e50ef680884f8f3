/*
 * Checks how application bundles are read, judged by their signature and found by a scan, using
 * bundles made on disk under the fixture's temporary platform root and home folder. macos::bundle
 * takes a path and a flag for the strict signature check and gives either an application or an
 * error text, which the tests compare in full or by its beginning. macos::collect takes no path:
 * it finds its folders through the environment the fixture sets, so a test places its bundles
 * there before it scans.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bundles.hpp"
#include "platform/code_signature.hpp"
#include "platform/platform_root.hpp"
#include "programs/app_binding_macos.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::app_binding {
namespace {

namespace fs = std::filesystem;
namespace cs = platform::code_signature;

using CatalogTest = test::AppFoldersTest;

// A successful read gives the marker (read), which matches none of the expected refusals, so a
// bundle accepted by mistake shows up as a mismatch under its case's label.
std::string error_of(const TextResult<DesktopApplication>& result) {
  return result ? std::string("(read)") : result.error();
}

TEST_F(CatalogTest, TheBundleReaderRefusesWhatIsNotALaunchableBundle) {
  struct Case {
    std::string label;
    std::function<fs::path(const fs::path&)> prepare;  // gets a fresh folder, gives the path
    // The whole refusal, or with prefix_only just its fixed beginning up to the colon; the detail
    // after the colon is not pinned.
    std::string text;
    bool prefix_only = false;
  };
  // Turns a set of values into a prepare function. The inner lambda holds its own copy of the
  // values, because it runs in the loop at the end, long after the argument of this call is gone.
  const auto with = [](test::InfoValues values) {
    return [values](const fs::path& folder) {
      test::make_bundle(folder / "T.app", values);
      return folder / "T.app";
    };
  };
  // The sound bundle from which the cases depart. without and changed edit copies of it, so no
  // case sees another's edit.
  auto values = test::app_values("com.example.tool");
  auto without = [&](const std::string& key) {
    auto changed = values;
    changed.erase(key);
    return changed;
  };
  auto changed = [&](const std::string& key, const std::string& value) {
    auto out = values;
    out[key] = value;
    return out;
  };
  // A blank bundle id counts as missing, and 256 bytes is one more than the next test accepts. The
  // control character's literal is split before the b, which would otherwise be read as another
  // hex digit of the escape. For the parent, subfolder and absolute cases make_bundle copies no
  // program, yet the refusal expected is about the path and not about a missing file.
  const std::vector<Case> cases = {
      {"relative", [](const fs::path&) { return fs::path("Applications/A.app"); },
       "请选择完整的 .app 应用，而不是 Contents 内的文件"},
      {"inside a bundle",
       [&](const fs::path& folder) {
         with(values)(folder);
         // The bundle itself is sound; it is the path handed to the reader that points inside it.
         return folder / "T.app" / "Contents";
       },
       "请选择完整的 .app 应用，而不是 Contents 内的文件"},
      {"missing", [](const fs::path& folder) { return folder / "Gone.app"; }, "读取应用位置失败：",
       true},
      {"a file",
       [](const fs::path& folder) {
         // The temporary stream is closed at the end of this statement, so the content is on disk
         // before the reader opens the file.
         std::ofstream(folder / "F.app") << "x";
         return folder / "F.app";
       },
       "所选项目不是应用包"},
      {"no Info.plist",
       [](const fs::path& folder) {
         fs::create_directories(folder / "E.app" / "Contents");
         return folder / "E.app";
       },
       "读取应用信息失败：", true},
      {"Info.plist over 2 MiB",
       [&](const fs::path& folder) {
         with(values)(folder);
         // One byte past the limit, 2097153 bytes. Spaces alone are no property list either, so
         // the expected text also shows that the size is judged before the content is parsed.
         std::ofstream(folder / "T.app/Contents/Info.plist", std::ios::binary)
             << std::string(2 * 1024 * 1024 + 1, ' ');
         return folder / "T.app";
       },
       "应用信息文件超过读取上限"},
      {"not a property list",
       [&](const fs::path& folder) {
         with(values)(folder);
         std::ofstream(folder / "T.app/Contents/Info.plist") << "<<no";
         return folder / "T.app";
       },
       "应用信息格式异常：", true},
      {"array root",
       [&](const fs::path& folder) {
         with(values)(folder);
         std::ofstream(folder / "T.app/Contents/Info.plist")
             << "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>";
         return folder / "T.app";
       },
       "应用信息必须是属性字典"},
      {"no bundle id", with(without("CFBundleIdentifier")), "应用没有 Bundle ID，请选择另一应用"},
      {"blank bundle id", with(changed("CFBundleIdentifier", " \t")),
       "应用没有 Bundle ID，请选择另一应用"},
      {"256-byte bundle id", with(changed("CFBundleIdentifier", std::string(256, 'a'))),
       "应用 Bundle ID 格式异常"},
      {"control character",
       with(changed("CFBundleIdentifier",
                    "a\x7f"
                    "b")),
       "应用 Bundle ID 格式异常"},
      {"framework", with(changed("CFBundlePackageType", "FMWK")),
       "所选 bundle 不是可启动的桌面应用"},
      {"no executable", with(without("CFBundleExecutable")), "应用缺少启动入口"},
      {"parent", with(changed("CFBundleExecutable", "../x")), "应用启动入口包含越界路径"},
      {"subfolder", with(changed("CFBundleExecutable", "MacOS/x")), "应用启动入口包含越界路径"},
      {"absolute", with(changed("CFBundleExecutable", "/bin/sh")), "应用启动入口包含越界路径"},
      {"missing executable",
       [&](const fs::path& folder) {
         with(values)(folder);
         // make_bundle has copied the program, so it is taken away again to leave a value that
         // names no file.
         fs::remove(folder / "T.app/Contents/MacOS/Tool");
         return folder / "T.app";
       },
       "应用启动文件暂时不可用：", true},
      {"link leading out",
       [&](const fs::path& folder) {
         auto link_values = changed("CFBundleExecutable", "Out");
         // Leaving the executable out of the values keeps make_bundle from copying a program. The
         // list that names Out is written afterwards, and Out is then made a link whose target
         // lies outside the bundle.
         test::make_bundle(folder / "T.app", without("CFBundleExecutable"));
         std::ofstream(folder / "T.app" / "Contents" / "Info.plist")
             << test::info_plist_xml(link_values);
         fs::create_symlink("/bin/sleep", folder / "T.app/Contents/MacOS/Out");
         return folder / "T.app";
       },
       "应用启动文件不在所选应用包内"},
      {"no execute bit",
       [&](const fs::path& folder) {
         with(values)(folder);
         // fs::permissions replaces the mode unless told otherwise, so the execute bits copied
         // with the program are gone.
         fs::permissions(folder / "T.app/Contents/MacOS/Tool",
                         fs::perms::owner_read | fs::perms::owner_write);
         return folder / "T.app";
       },
       "应用启动文件没有执行权限"},
  };
  int index = 0;
  for (const Case& one : cases) {
    // A folder for each case, because many of them use the name T.app and make_bundle would keep
    // an executable that another case had left there.
    const fs::path folder = dir_.path() / ("case" + std::to_string(index++));
    fs::create_directories(folder);
    const std::string text = error_of(macos::bundle(one.prepare(folder), false));
    if (one.prefix_only) {
      EXPECT_TRUE(text.starts_with(one.text)) << one.label << ": " << text;
    } else {
      EXPECT_EQ(text, one.text) << one.label;
    }
  }
}

TEST_F(CatalogTest, TheBundleReaderTakesTheBoundariesAndFallbacks) {
  // An Info.plist of exactly 2 MiB is read; a 255-byte bundle id and no package type pass.
  auto values = test::app_values(std::string(255, 'a'));
  values.erase("CFBundlePackageType");
  // With the name and the short version both gone, the reader has to fall back to the bundle's
  // folder name and to CFBundleVersion.
  values.erase("CFBundleName");
  values.erase("CFBundleShortVersionString");
  values["CFBundleVersion"] = "77";
  test::make_bundle(applications() / "Big Tool.app", values);
  std::string xml = test::info_plist_xml(values);
  // Pads in front of the plist element, where XML allows white space, so the content stays the
  // same. A list of 600 bytes would get 2097152 - 600 = 2096552 spaces.
  xml.insert(xml.find("<plist"), std::string(2 * 1024 * 1024 - xml.size(), ' '));
  ASSERT_EQ(xml.size(), 2U * 1024 * 1024);
  std::ofstream(applications() / "Big Tool.app/Contents/Info.plist", std::ios::binary) << xml;

  auto read = macos::bundle(applications() / "Big Tool.app", true);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->name, "Big Tool");  // the file manager's name of the bundle
  EXPECT_EQ(read->version, "77");
  EXPECT_EQ(read->executable, (applications() / "Big Tool.app/Contents/MacOS/Tool").string());
  EXPECT_TRUE(read->launch_arguments.empty());
  EXPECT_FALSE(read->working_folder);
  EXPECT_EQ(read->availability, AppAvailability::Ready);

  // The display name wins over the short name; the location is the path as passed in.
  auto named = test::app_values("com.example.named", "Short");
  named["CFBundleDisplayName"] = "显示名";
  test::make_bundle(applications() / "Named.app", named);
  fs::create_symlink(applications() / "Named.app", home() / "Applications" / "Named.app");
  auto through_link = macos::bundle(home() / "Applications" / "Named.app", false);
  ASSERT_TRUE(through_link) << through_link.error();
  EXPECT_EQ(through_link->name, "显示名");
  EXPECT_EQ(through_link->version, "1.2.3");
  // package_root is the folder the link leads to, while location keeps the link, so the two differ
  // for a bundle reached this way.
  EXPECT_EQ(through_link->package_root, (applications() / "Named.app").string());
  const auto& binding = std::get<MacosBinding>(through_link->binding.form);
  EXPECT_EQ(binding.location, (home() / "Applications" / "Named.app").string());
  EXPECT_EQ(binding.bundle_id, "com.example.named");
}

// A bundle signed by a team gets a requirement that names its identifier and is followed by
// identity; an unsigned or ad-hoc one gets none and is tied to its place on disk.
TEST_F(CatalogTest, TheCodeIdentityDecidesRequirementAndDetail) {
  const fs::path unsigned_app = applications() / "Unsigned.app";
  const fs::path adhoc_app = applications() / "Adhoc.app";
  const fs::path signed_app = applications() / "Signed.app";
  test::make_bundle(unsigned_app, test::app_values("com.example.unsigned"));
  test::make_bundle(adhoc_app, test::app_values("com.example.adhoc"));
  test::make_bundle(signed_app, test::app_values("com.example.signed"));
  test::sign_bundle(adhoc_app, test::adhoc_identity("com.example.adhoc"), keys_);
  test::sign_bundle(signed_app, test::team_identity("com.example.signed"), keys_);

  for (const fs::path& location : {unsigned_app, adhoc_app}) {
    // The strict check is on for both, so lacking a team identity is not a refusal in itself.
    auto read = macos::bundle(location, true);
    ASSERT_TRUE(read) << location << ": " << read.error();
    EXPECT_FALSE(std::get<MacosBinding>(read->binding.form).requirement) << location;
    EXPECT_EQ(read->detail, "按所选安装位置关联；应用移动或签名身份变化后请重新关联");
  }
  auto read = macos::bundle(signed_app, true);
  ASSERT_TRUE(read) << read.error();
  const auto requirement = std::get<MacosBinding>(read->binding.form).requirement;
  // The lines below dereference the requirement, so the test has to stop here if there is none.
  ASSERT_TRUE(requirement);
  EXPECT_NE(requirement->find("com.example.signed"), std::string::npos) << *requirement;
  EXPECT_EQ(read->detail, "按应用身份关联；正常更新后继续使用当前安装版本");

  // An expected requirement is never met by an unsigned or ad-hoc copy.
  EXPECT_EQ(macos::signature(unsigned_app, true, requirement).error(),
            "应用签名已变化，请重新关联");
  EXPECT_EQ(macos::signature(adhoc_app, false, requirement).error(),
            "应用签名身份已变化，请重新关联");
  EXPECT_EQ(macos::signature(signed_app, true, requirement).value(), requirement);

  // A changed file fails the strict check only; the scan's reading without it still succeeds.
  std::ofstream(signed_app / "Contents" / "extra.txt") << "added";
  const auto strict = macos::bundle(signed_app, true);
  ASSERT_FALSE(strict);
  EXPECT_TRUE(strict.error().starts_with(
      "应用签名校验未通过，请确认应用已完整安装；身份变化时请重新关联（OSStatus "))
      << strict.error();
  EXPECT_TRUE(macos::bundle(signed_app, false));
  // Called directly with a failing status and no value: the number goes into the text in decimal,
  // with its sign.
  EXPECT_EQ(macos::checked<int>(-67062, std::nullopt).error(),
            "读取应用签名信息失败（OSStatus -67062）");
}

// Keeps the order and the duplicates of the list, so that one comparison covers both.
std::vector<std::string> names_of(const std::vector<DesktopApplication>& applications) {
  std::vector<std::string> names;
  for (const auto& application : applications) {
    names.push_back(application.name);
  }
  return names;
}

TEST_F(CatalogTest, TheScanFindsBundlesTwoFoldersDownInOrder) {
  // The name is given apart from the path, so the expected list can tell them apart: beta.app is
  // listed as Beta, after its CFBundleName.
  const auto app = [&](const fs::path& path, std::string_view name) {
    test::make_bundle(path, test::app_values("com.example." + std::string(name), name));
  };
  app(applications() / "Utilities" / "Util.app", "Util");
  // Two folders below Applications is the deepest place that is still searched; TooDeep.app on the
  // next line lies three down and is missing from the expected list.
  app(applications() / "A" / "B" / "Deep.app", "Deep");
  app(applications() / "A" / "B" / "C" / "TooDeep.app", "TooDeep");
  app(applications() / "Outer.app", "Outer");
  app(applications() / "Outer.app" / "Contents" / "Helpers" / "Inner.app", "Inner");
  // Found despite the folder's name: it is a leading dot that hides an entry, as for .Hidden and
  // .X.app below.
  app(applications() / "Hidden" / "Shown.app", "Shown");
  app(applications() / ".Hidden" / "Secret.app", "Secret");
  app(applications() / ".X.app", "DotX");
  app(applications() / "beta.app", "Beta");
  app(applications() / "alpha.app", "alpha");
  app(applications() / "Same1.app", "Same");
  app(applications() / "Same2.app", "Same");
  // A plain file with the .app ending is left out without failing the scan.
  std::ofstream(applications() / "Broken.app") << "not a folder";
  fs::create_symlink(applications() / "Outer.app", home() / "Applications" / "Outer.app");

  auto scanned = macos::collect();
  ASSERT_TRUE(scanned) << scanned.error();
  // alpha comes before Beta, so case is ignored in the order: by bytes, B (66) would stand before
  // a (97).
  EXPECT_EQ(names_of(*scanned), (std::vector<std::string>{"alpha", "Beta", "Deep", "Outer", "Same",
                                                          "Same", "Shown", "Util"}));
  // Two bundles that share both name and bundle id stay as two entries, with Same1.app ahead of
  // Same2.app.
  const auto& same_first = (*scanned)[4];
  EXPECT_EQ(same_first.package_root, (applications() / "Same1.app").string());
  // The home folder is scanned first, so its link gives the one entry of that bundle.
  const auto& outer = (*scanned)[3];
  EXPECT_EQ(std::get<MacosBinding>(outer.binding.form).location,
            (home() / "Applications" / "Outer.app").string());
  EXPECT_EQ(outer.package_root, (applications() / "Outer.app").string());
}

TEST_F(CatalogTest, TheScanGivesUpPastTheEntryLimitAndKeepsNothing) {
  // Gives the scan one real application to find, which the error below must replace.
  test::make_bundle(applications() / "Tool.app", test::app_values("com.example.tool"));
  fs::create_directories(applications() / "many");
  // These files alone number kScanEntryLimit; Tool.app and the folder itself take the count past
  // it. Half of the names begin with a dot (.0, f1, .2), so the limit is reached only if hidden
  // entries are counted too.
  for (std::size_t i = 0; i < macos::kScanEntryLimit; ++i) {
    std::ofstream(applications() / "many" / ((i % 2 == 0 ? "." : "f") + std::to_string(i)));
  }
  auto scanned = macos::collect();
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error(), "应用扫描耗时较长，上次列表已保留；可手动选择应用或稍后重新扫描");
}

}  // namespace
}  // namespace quorvine::app_binding
