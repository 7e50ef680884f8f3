#include "update/release_sources.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "store/record.hpp"

namespace quorvine::app_update {
namespace {

constexpr std::string_view kNotStrict = "版本号必须是严格的 X.Y.Z 稳定版本";
constexpr std::string_view kDigest =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct SourceHolder {
  UpdateSource source = UpdateSource::Github;
};

inline auto record_table(record::Tag<SourceHolder>) {
  return record::table<SourceHolder>("SourceHolder",
                                     record::required("source", &SourceHolder::source));
}

TEST(UpdateSourceRecord, ReadsNamesRetiredNamesAndTheObjectForm) {
  struct Case {
    std::string json;
    std::optional<UpdateSource> source;
    std::string error;
  };
  const Case cases[] = {
      {R"({"source":"github"})", UpdateSource::Github, ""},
      {R"({"source":"github_accelerator"})", UpdateSource::GithubAccelerator, ""},
      {R"({"source":"github_proxy"})", UpdateSource::GithubProxy, ""},
      {R"({"source":"hk"})", UpdateSource::Hk, ""},
      {R"({"source":"auto"})", UpdateSource::Hk, ""},
      {R"({"source":"gitee"})", UpdateSource::Hk, ""},
      {R"({"source":{"github_proxy":null}})", UpdateSource::GithubProxy, ""},
      {R"({"source":{"gitee":null}})", UpdateSource::Hk, ""},
      {R"({"source":"GitHub"})", std::nullopt,
       "unknown variant `GitHub`, expected one of `github`, `github_accelerator`, "
       "`github_proxy`, `hk`, `auto`, `gitee` at line 1 column 18"},
  };
  for (const Case& c : cases) {
    const auto read = record::parse<SourceHolder>(c.json);
    if (c.source) {
      ASSERT_TRUE(read.ok()) << c.json << ": " << read.error();
      EXPECT_EQ(read->source, *c.source) << c.json;
    } else {
      ASSERT_FALSE(read.ok()) << c.json;
      EXPECT_EQ(read.error(), c.error) << c.json;
    }
  }
  // Writing always produces one of the four names.
  EXPECT_EQ(record::write_compact(SourceHolder{UpdateSource::Hk}), R"({"source":"hk"})");
}

TEST(ReleaseSources, OrderNamesAndLabels) {
  struct Row {
    UpdateSource source;
    std::string_view json;
    std::string_view log;
    std::string_view label;
  };
  const Row rows[] = {
      {UpdateSource::Github, "github", "Github", "GitHub 直连"},
      {UpdateSource::GithubAccelerator, "github_accelerator", "GithubAccelerator",
       "GitHub 加速代理"},
      {UpdateSource::GithubProxy, "github_proxy", "GithubProxy", "GitHub（Quorvine 代理）"},
      {UpdateSource::Hk, "hk", "Hk", "下载中心"},
  };
  ASSERT_EQ(kSourceOrder.size(), std::size(rows));
  for (std::size_t i = 0; i < kSourceOrder.size(); ++i) {
    EXPECT_EQ(kSourceOrder[i], rows[i].source);
    EXPECT_EQ(record::spelling(rows[i].source), rows[i].json);
    EXPECT_EQ(log_name(rows[i].source), rows[i].log);
    EXPECT_EQ(label(rows[i].source), rows[i].label);
  }
}

TEST(ReleaseSources, LookupAddresses) {
  const std::string api = "https://api.github.com/repos/nolbrek/quorvine/releases/latest";
  EXPECT_EQ(latest_release_lookup(UpdateSource::Github), api);
  EXPECT_EQ(latest_release_lookup(UpdateSource::GithubProxy), api);
  EXPECT_EQ(latest_release_lookup(UpdateSource::GithubAccelerator),
            "https://update.nolbrek.com/api/update/github/latest");
  EXPECT_EQ(latest_release_lookup(UpdateSource::Hk), std::nullopt);
}

TEST(ReleaseSources, ManifestLocations) {
  struct Case {
    UpdateSource source;
    std::optional<std::string> tag;
    std::string address;  // empty: refused with `error`
    std::string_view error;
  };
  const std::string github = "https://github.com/nolbrek/quorvine/releases/download/v0.7.55/";
  const Case cases[] = {
      {UpdateSource::Github, "v0.7.55", github + "latest-quorvine.json", ""},
      {UpdateSource::GithubProxy, "v0.7.55", github + "latest-quorvine.json", ""},
      {UpdateSource::GithubAccelerator, "v0.7.55",
       "https://update.nolbrek.com/api/update/github/v0.7.55/latest-quorvine.json", ""},
      {UpdateSource::Hk, "v0.7.55",
       "https://mirror.nolbrek.com/releases/quorvine/v0.7.55/latest-quorvine-hk.json", ""},
      {UpdateSource::Hk, std::nullopt, "https://download.nolbrek.com/api/releases/quorvine/latest",
       ""},
      {UpdateSource::Github, std::nullopt, "", "GitHub 更新清单需要已确认的稳定发布标签"},
      {UpdateSource::GithubAccelerator, std::nullopt, "",
       "GitHub 更新清单需要已确认的稳定发布标签"},
      {UpdateSource::GithubProxy, std::nullopt, "", "GitHub 更新清单需要已确认的稳定发布标签"},
      {UpdateSource::Github, "0.7.55", "", "发布标签必须以 v 开头"},
      {UpdateSource::Hk, "", "", "发布标签必须以 v 开头"},
      {UpdateSource::Github, "v0.7", "", kNotStrict},
      {UpdateSource::Hk, "v01.2.3", "", kNotStrict},
      {UpdateSource::GithubAccelerator, "v0.7.55/../../x", "", kNotStrict},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(log_name(c.source)) + " " + c.tag.value_or("<none>");
    const auto location =
        manifest_location(c.source, c.tag ? std::optional<std::string_view>(*c.tag) : std::nullopt);
    if (c.address.empty()) {
      ASSERT_FALSE(location.ok()) << what;
      EXPECT_EQ(location.error().text(), c.error) << what;
      continue;
    }
    ASSERT_TRUE(location.ok()) << what << ": " << location.error().display();
    ASSERT_EQ(location->addresses.size(), 1U) << what;
    EXPECT_EQ(location->addresses[0], c.address) << what;
    if (c.tag) {
      EXPECT_EQ(location->expected, (Version{0, 7, 55})) << what;
    } else {
      EXPECT_EQ(location->expected, std::nullopt) << what;
    }
  }
}

TEST(ReleaseSources, ReleasePages) {
  const std::string tag_page = "https://github.com/nolbrek/quorvine/releases/tag/v0.7.55";
  EXPECT_EQ(*official_release_url(UpdateSource::Github, "v0.7.55"), tag_page);
  EXPECT_EQ(*official_release_url(UpdateSource::GithubAccelerator, "v0.7.55"), tag_page);
  EXPECT_EQ(*official_release_url(UpdateSource::GithubProxy, "v0.7.55"), tag_page);
  EXPECT_EQ(*official_release_url(UpdateSource::Hk, "v0.7.55"),
            "https://download.nolbrek.com/projects/quorvine");
  EXPECT_EQ(*official_release_url(UpdateSource::Hk, "v9.0.1"),
            "https://download.nolbrek.com/projects/quorvine");
  // The project page does not make a bad tag acceptable.
  EXPECT_EQ(official_release_url(UpdateSource::Hk, "v1.2").error().text(), kNotStrict);
  EXPECT_EQ(official_release_url(UpdateSource::Github, std::nullopt).error().text(),
            "发布标签必须以 v 开头");
  EXPECT_EQ(official_release_url(UpdateSource::Github, "V0.7.55").error().display(),
            "应用更新失败: 发布标签必须以 v 开头");
}

TEST(ReleaseSources, AcceleratorAssetKeepsEachPartOneSegment) {
  EXPECT_EQ(*accelerator_asset("0.7.55", "Quorvine_0.7.55_x64.app.tar.gz"),
            "https://update.nolbrek.com/api/update/github/v0.7.55/Quorvine_0.7.55_x64.app.tar.gz");
  EXPECT_EQ(*accelerator_asset("0.7.55", "../../evil"),
            "https://update.nolbrek.com/api/update/github/v0.7.55/..%2F..%2Fevil");
  EXPECT_EQ(*accelerator_asset("0.7.55", ".."),
            "https://update.nolbrek.com/api/update/github/v0.7.55/%2E%2E");
}

TEST(ReleaseSources, PackageNamesPerPlatformKey) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"linux-x86_64", "amd64.AppImage"},         {"linux-aarch64", "aarch64.AppImage"},
      {"darwin-x86_64", "x64.app.tar.gz"},        {"darwin-aarch64", "aarch64.app.tar.gz"},
      {"windows-x86_64", "x64-setup.exe"},        {"windows-aarch64", "arm64-setup.exe"},
      {"windows-x86_64-msi", "x64_en-US.msi"},    {"windows-x86_64-nsis", "x64-setup.exe"},
      {"windows-aarch64-msi", "arm64_en-US.msi"}, {"windows-aarch64-nsis", "arm64-setup.exe"},
  };
  for (const auto& [key, suffix] : rows) {
    const auto legacy = legacy_artifact_name(key, "0.7.55");
    ASSERT_TRUE(legacy.ok()) << key;
    EXPECT_EQ(*legacy, "Lanefold_0.7.55_" + std::string(suffix)) << key;
    EXPECT_EQ(current_artifact_name(*legacy), "Quorvine_0.7.55_" + std::string(suffix)) << key;
  }
  for (const std::string_view key : {"darwin-universal", "Darwin-x86_64", "", "linux-x86_64 "}) {
    EXPECT_EQ(legacy_artifact_name(key, "0.7.55").error().text(), "此系统架构暂不支持内置更新")
        << key;
  }
  EXPECT_EQ(legacy_artifact_name("darwin-x86_64", "0.7").error().text(), kNotStrict);
}

TEST(UpdatePlatform, KeysMostSpecificFirst) {
  struct Case {
    std::string_view target;
    std::string_view bundle_type;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"darwin-x86_64", "app", {"darwin-x86_64"}},
      {"linux-x86_64", "appimage", {"linux-x86_64"}},
      {"windows-x86_64", "msi", {"windows-x86_64-msi"}},
      {"windows-x86_64", "nsis", {"windows-x86_64-nsis", "windows-x86_64"}},
      {"windows-aarch64", "", {"windows-aarch64-nsis", "windows-aarch64"}},
      {"linux-x86_64", "msi", {"linux-x86_64"}},
  };
  for (const Case& c : cases) {
    const auto platform = UpdatePlatform::from_build(c.target, c.bundle_type);
    ASSERT_TRUE(platform.ok()) << c.target;
    EXPECT_EQ(platform->keys(), c.keys) << c.target << " " << c.bundle_type;
  }
  EXPECT_EQ(UpdatePlatform::from_build("", "app").error().text(), "此平台不支持更新");

  const auto native = UpdatePlatform::native();
  ASSERT_TRUE(native.ok());
  EXPECT_EQ(native->target, "darwin-x86_64");
  EXPECT_EQ(native->installer, std::nullopt);
  EXPECT_EQ(native->keys(), std::vector<std::string>{"darwin-x86_64"});
}

base::json::Value manifest_with(const nlohmann::ordered_json& entry) {
  return base::json::Value{{"version", "0.7.55"}, {"platforms", {{"darwin-x86_64", entry}}}};
}

TEST(ValidateAsset, PackageAddressMustBeTheSourcesReleaseAddress) {
  const std::string github = "https://github.com/nolbrek/quorvine/releases/download/v0.7.55/";
  const std::string mirror = "https://mirror.nolbrek.com/releases/quorvine/v0.7.55/";
  const auto manifest = manifest_with({{"sha256", kDigest}, {"size", 1024}});
  struct Case {
    UpdateSource source;
    std::string address;
    bool accepted;
  };
  const Case cases[] = {
      {UpdateSource::Github, github + "Quorvine_0.7.55_x64.app.tar.gz", true},
      {UpdateSource::Github, github + "Lanefold_0.7.55_x64.app.tar.gz", true},
      {UpdateSource::GithubProxy, github + "Quorvine_0.7.55_x64.app.tar.gz", true},
      // The accelerator's manifest still names GitHub's release address.
      {UpdateSource::GithubAccelerator, github + "Quorvine_0.7.55_x64.app.tar.gz", true},
      {UpdateSource::Hk, mirror + "Lanefold_0.7.55_x64.app.tar.gz", true},
      {UpdateSource::Hk, mirror + "Quorvine_0.7.55_x64.app.tar.gz", true},
      {UpdateSource::Github, mirror + "Quorvine_0.7.55_x64.app.tar.gz", false},
      {UpdateSource::Hk, github + "Quorvine_0.7.55_x64.app.tar.gz", false},
      {UpdateSource::GithubAccelerator,
       "https://update.nolbrek.com/api/update/github/v0.7.55/Quorvine_0.7.55_x64.app.tar.gz",
       false},
      {UpdateSource::Github,
       "https://github.com/nolbrek/quorvine/releases/download/v0.7.54/"
       "Quorvine_0.7.55_x64.app.tar.gz",
       false},
      {UpdateSource::Github, github + "Quorvine_0.7.55_aarch64.app.tar.gz", false},
      {UpdateSource::Github, github + "Quorvine_0.7.55_x64.app.tar.gz?x=1", false},
      {UpdateSource::Github, github + "quorvine_0.7.55_x64.app.tar.gz", false},
  };
  for (const Case& c : cases) {
    const auto facts = validate_asset(c.source, "darwin-x86_64", "0.7.55", c.address, manifest);
    EXPECT_EQ(facts.ok(), c.accepted) << log_name(c.source) << " " << c.address;
    if (!c.accepted && !facts.ok()) {
      EXPECT_EQ(facts.error().text(), "更新包地址与更新来源、版本或架构不一致；请稍后重试");
    }
  }
}

TEST(ValidateAsset, DigestAndSize) {
  const std::string address =
      "https://github.com/nolbrek/quorvine/releases/download/v0.7.55/"
      "Quorvine_0.7.55_x64.app.tar.gz";
  constexpr std::string_view kBadDigest = "更新清单缺少有效 SHA-256 摘要";
  constexpr std::string_view kBadSize = "更新包大小无效或超过 256 MiB 限制";
  std::string upper(kDigest);
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  struct Case {
    std::string name;
    base::json::Value manifest;
    std::string_view error;  // empty: accepted
    std::uint64_t size = 0;
  };
  const Case cases[] = {
      {"largest size", manifest_with({{"sha256", kDigest}, {"size", 268435456}}), "", 268435456},
      {"smallest size", manifest_with({{"sha256", kDigest}, {"size", 1}}), "", 1},
      {"upper-case digest", manifest_with({{"sha256", upper}, {"size", 10}}), "", 10},
      {"size too large", manifest_with({{"sha256", kDigest}, {"size", 268435457}}), kBadSize},
      {"size zero", manifest_with({{"sha256", kDigest}, {"size", 0}}), kBadSize},
      {"size negative", manifest_with({{"sha256", kDigest}, {"size", -5}}), kBadSize},
      {"size float", manifest_with({{"sha256", kDigest}, {"size", 1024.0}}), kBadSize},
      {"size text", manifest_with({{"sha256", kDigest}, {"size", "1024"}}), kBadSize},
      {"size missing", manifest_with({{"sha256", kDigest}}), kBadSize},
      {"digest short", manifest_with({{"sha256", std::string(kDigest).substr(1)}, {"size", 1}}),
       kBadDigest},
      {"digest not hex", manifest_with({{"sha256", std::string(63, 'a') + "g"}, {"size", 1}}),
       kBadDigest},
      {"digest not text", manifest_with({{"sha256", 5}, {"size", 1}}), kBadDigest},
      {"digest missing", manifest_with({{"size", 1}}), kBadDigest},
      {"entry missing",
       base::json::Value{{"platforms", {{"linux-x86_64", {{"sha256", kDigest}, {"size", 1}}}}}},
       kBadDigest},
      {"no platforms", base::json::Value{{"version", "0.7.55"}}, kBadDigest},
      {"not an object", base::json::Value::array(), kBadDigest},
  };
  for (const Case& c : cases) {
    const auto facts =
        validate_asset(UpdateSource::Github, "darwin-x86_64", "0.7.55", address, c.manifest);
    if (c.error.empty()) {
      ASSERT_TRUE(facts.ok()) << c.name << ": " << facts.error().display();
      EXPECT_EQ(facts->sha256, kDigest) << c.name;
      EXPECT_EQ(facts->size, c.size) << c.name;
    } else {
      ASSERT_FALSE(facts.ok()) << c.name;
      EXPECT_EQ(facts.error().text(), c.error) << c.name;
    }
  }
}

TEST(ValidateAsset, KeyAndVersionAreCheckedFirst) {
  const auto manifest = manifest_with({{"sha256", kDigest}, {"size", 1}});
  EXPECT_EQ(
      validate_asset(UpdateSource::Github, "plan9-x86_64", "0.7.55", "", manifest).error().text(),
      "此系统架构暂不支持内置更新");
  EXPECT_EQ(
      validate_asset(UpdateSource::Github, "darwin-x86_64", "0.7.055", "", manifest).error().text(),
      kNotStrict);
}

}  // namespace
}  // namespace quorvine::app_update
