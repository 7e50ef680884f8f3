/*
 * Tests finding the next release: Candidate::from_update turns an updater's release into an offer
 * or a refusal, check_source asks one source, and first_update_candidate goes through the sources
 * until one gives a candidate. The first group works on ready-made releases. The ReleaseCheck
 * fixture sends the release hosts to one local server, where a GitHub source takes two requests,
 * the release lookup for the tag and then that tag's manifest, and Hk one, its latest manifest.
 * Tests change a path's scripted answer and read the outcomes, their order and the message for the
 * user.
 */
#include "update/release_check.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/scripted_servers.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::app_update {
namespace {

// The capitals at the start are there to show that the offer carries the digest in lower case.
constexpr std::string_view kDigest =
    "ABCDEF6789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kSignature = "untrusted comment: minisign signature\nRWQ=";
const std::string kGithubPackage =
    "https://github.com/nolbrek/quorvine/releases/download/v0.7.55/"
    "Quorvine_0.7.55_x64.app.tar.gz";
const std::string kMirrorPackage =
    "https://mirror.nolbrek.com/releases/quorvine/v0.7.55/Lanefold_0.7.55_x64.app.tar.gz";

nlohmann::ordered_json manifest(const std::string& version, const std::string& package,
                                const std::string& key = "darwin-x86_64") {
  return {{"version", version},
          {"notes", "Fixes"},
          {"pub_date", "2026-12-01T00:00:00Z"},
          {"platforms",
           {{key,
             {{"signature", kSignature}, {"url", package}, {"sha256", kDigest}, {"size", 4096}}}}}};
}

// Version, package and signature are given apart from the manifest, so a test can make the
// updater's choice and the manifest disagree in one point. raw_json carries the manifest as text,
// and it is the one place from_update can get the digest and size from.
updater::Release release_of(const nlohmann::ordered_json& raw, std::string version,
                            std::string package, std::string signature = std::string(kSignature),
                            std::string target = "darwin-x86_64") {
  updater::Release release;
  release.version = std::move(version);
  release.target = std::move(target);
  release.package = std::move(package);
  release.signature = std::move(signature);
  release.raw_json = raw.dump();
  return release;
}

// There must be a native platform, or the dereference is undefined. The expected keys and file
// names are those of darwin-x86_64, so the tests fit a build for that platform.
UpdatePlatform this_build() {
  return *UpdatePlatform::native();
}

TEST(CandidateFromUpdate, MakesTheVerifiedOffer) {
  const auto made = Candidate::from_update(
      release_of(manifest("0.7.55", kGithubPackage), "0.7.55", kGithubPackage),
      UpdateSource::Github, this_build());
  ASSERT_TRUE(made.ok()) << made.error().display();
  EXPECT_EQ(made->url, kGithubPackage);
  EXPECT_EQ(made->sha256, "abcdef6789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  EXPECT_EQ(made->platform_key, "darwin-x86_64");
  EXPECT_EQ(made->version, (Version{0, 7, 55}));
  EXPECT_EQ(made->size, 4096U);
  EXPECT_EQ(made->source, UpdateSource::Github);
  EXPECT_EQ(made->update.download_timeout, kCandidateDownloadLimit);

  // The accelerator's manifest names GitHub's address; the download goes to the update API proxy.
  const auto accelerated = Candidate::from_update(
      release_of(manifest("0.7.55", kGithubPackage), "0.7.55", kGithubPackage),
      UpdateSource::GithubAccelerator, this_build());
  ASSERT_TRUE(accelerated.ok()) << accelerated.error().display();
  // The part after releases/download/, here v0.7.55/ and the file name, is put behind the proxy's
  // own prefix, while update.package below keeps the address the manifest gave.
  EXPECT_EQ(accelerated->url,
            "https://update.nolbrek.com/api/update/github/v0.7.55/Quorvine_0.7.55_x64.app.tar.gz");
  EXPECT_EQ(accelerated->update.package, kGithubPackage);
}

TEST(CandidateFromUpdate, RefusesWhatDoesNotFit) {
  constexpr std::string_view kInvalid = "更新清单的版本或签名无效，请重新检查更新";
  constexpr std::string_view kMismatch =
      "更新包的平台、架构或安装格式与当前应用不匹配，请使用对应系统的完整安装包";
  // The long text goes into both the manifest and the release; in just one of them it would also
  // be a mismatch, and the length might not be what is refused.
  const std::string long_signature(kMaxSignatureBytes + 1, 'S');
  auto with_long_signature = manifest("0.7.55", kGithubPackage);
  with_long_signature["platforms"]["darwin-x86_64"]["signature"] = long_signature;
  auto oversized = manifest("0.7.55", kGithubPackage);
  // The notes alone are as long as the limit, so the quotes and other fields take the manifest
  // over it.
  oversized["notes"] = std::string(updater::kMaxManifestBytes, 'n');
  auto too_big_package = manifest("0.7.55", kGithubPackage);
  // 256 × 1024 × 1024 = 268435456, plus one byte.
  too_big_package["platforms"]["darwin-x86_64"]["size"] = 268435457;
  struct Case {
    std::string name;
    updater::Release release;
    UpdateSource source;
    std::string_view error;
  };
  // The message tells which check refused, so the table also fixes an order. A blank signature
  // differs from the manifest's too, yet is reported as invalid and not as a mismatch; a
  // pre-release fails on its version although its package address names plain 0.7.55.
  const Case cases[] = {
      {"manifest version with a v",
       release_of(manifest("v0.7.55", kGithubPackage), "0.7.55", kGithubPackage),
       UpdateSource::Github, kInvalid},
      {"pre-release",
       release_of(manifest("0.7.55-beta.1", kGithubPackage), "0.7.55-beta.1", kGithubPackage),
       UpdateSource::Github, "版本号必须是严格的 X.Y.Z 稳定版本"},
      {"blank signature",
       release_of(manifest("0.7.55", kGithubPackage), "0.7.55", kGithubPackage, " \n\t"),
       UpdateSource::Github, kInvalid},
      {"signature over 4096 bytes",
       release_of(with_long_signature, "0.7.55", kGithubPackage, long_signature),
       UpdateSource::Github, kInvalid},
      {"manifest over 512 KiB", release_of(oversized, "0.7.55", kGithubPackage),
       UpdateSource::Github, kInvalid},
      {"signature the updater did not choose",
       release_of(manifest("0.7.55", kGithubPackage), "0.7.55", kGithubPackage, "other"),
       UpdateSource::Github, kMismatch},
      {"only another platform",
       release_of(manifest("0.7.55", kGithubPackage, "darwin-aarch64"), "0.7.55", kGithubPackage),
       UpdateSource::Github, kMismatch},
      {"updater target of another system",
       release_of(manifest("0.7.55", kGithubPackage), "0.7.55", kGithubPackage,
                  std::string(kSignature), "windows-x86_64"),
       UpdateSource::Github, "更新器的平台信息不一致，请重新检查更新或使用完整安装包"},
      {"mirror address for GitHub",
       release_of(manifest("0.7.55", kMirrorPackage), "0.7.55", kMirrorPackage),
       UpdateSource::Github, "更新包地址与更新来源、版本或架构不一致；请稍后重试"},
      {"package over 256 MiB", release_of(too_big_package, "0.7.55", kGithubPackage),
       UpdateSource::Github, "更新包大小无效或超过 256 MiB 限制"},
  };
  for (const Case& c : cases) {
    const auto made = Candidate::from_update(c.release, c.source, this_build());
    ASSERT_FALSE(made.ok()) << c.name;
    EXPECT_EQ(made.error().text(), c.error) << c.name;
  }
  // The operating-system word alone is a target that fits.
  EXPECT_TRUE(Candidate::from_update(release_of(manifest("0.7.55", kMirrorPackage), "0.7.55",
                                                kMirrorPackage, std::string(kSignature), "darwin"),
                                     UpdateSource::Hk, this_build())
                  .ok());
}

// Names latest-quorvine.json among the assets, without which a release counts as not ready.
constexpr std::string_view kStableRelease =
    R"({"tag_name":"v0.7.55","draft":false,"prerelease":false,"assets":[{"name":"latest-quorvine.json"}]})";

// Every release host played by one loopback HTTPS server under its own name.
class ReleaseCheck : public ::testing::Test {
 protected:
  // One request gets 400 ms and a whole attempt three times that, 1200 ms. The lookup and the
  // manifest together may take 800 ms, so a slow answer normally meets its own limit before the
  // attempt's.
  static constexpr std::chrono::milliseconds kScaledLimit{400};

  // Scripts a good answer for all sources, so a test states just what goes wrong. Both GitHub
  // routes give the same manifest, with GitHub's package address in it; the mirror's names its own
  // package.
  ReleaseCheck() {
    serve("/repos/nolbrek/quorvine/releases/latest", std::string(kStableRelease));
    serve("/api/update/github/latest", std::string(kStableRelease));
    const std::string github_manifest = manifest("0.7.55", kGithubPackage).dump();
    serve("/nolbrek/quorvine/releases/download/v0.7.55/latest-quorvine.json", github_manifest);
    serve("/api/update/github/v0.7.55/latest-quorvine.json", github_manifest);
    serve("/api/releases/quorvine/latest", manifest("0.7.55", kMirrorPackage).dump());
  }

  // Scripting a path again replaces its answer, which is how tests break one step after the
  // constructor has set up all of them.
  void serve(const std::string& path, std::string body, int status = 200) {
    test::ScriptedResponse response;
    response.status = status;
    response.body = std::move(body);
    server_.script(path, response);
  }

  CheckNetworkForTest network(bool mapped = true) const {
    CheckNetworkForTest network;
    network.lookup.ca_bundle_path = ca_.ca_file().string();
    if (mapped) {
      for (const char* host : kHosts) {
        network.lookup.connect_to.push_back(std::string(host) +
                                            ":443:127.0.0.1:" + std::to_string(server_.port()));
      }
    }
    network.lookup.connect_timeout = kScaledLimit;
    network.lookup.total_timeout = kScaledLimit;
    network.attempt_limit = kScaledLimit * 3;
    network.manifest_limit = kScaledLimit;
    return network;
  }

  std::map<std::string, std::uint16_t> proxy_names() const {
    std::map<std::string, std::uint16_t> names;
    for (const char* host : kHosts) {
      names[host] = server_.port();
    }
    return names;
  }

  // These hosts and the names in the server's certificate below must stay the same set: a host
  // missing here would be contacted for real, and one missing there fails the TLS name check.
  static constexpr const char* kHosts[] = {"api.github.com",       "github.com",
                                           "update.nolbrek.com",   "mirror.nolbrek.com",
                                           "download.nolbrek.com", "objects.githubusercontent.com"};
  test::TempDir ca_dir_;
  test::ThrowawayCa ca_{ca_dir_.path()};
  test::ScriptedServer server_{
      &ca_,
      "DNS:api.github.com,DNS:github.com,DNS:update.nolbrek.com,DNS:mirror.nolbrek.com,"
      "DNS:download.nolbrek.com,DNS:objects.githubusercontent.com"};
};

TEST_F(ReleaseCheck, GithubAnswersFirst) {
  std::vector<UpdateSource> seen;
  const auto outcomes = first_update_candidate(
      std::nullopt, [&](const SourceOutcome& outcome) { seen.push_back(outcome.source); },
      network());
  // One outcome and one callback: after GitHub's candidate no other source is reported.
  ASSERT_EQ(outcomes.size(), 1U);
  ASSERT_TRUE(outcomes[0].candidate) << outcomes[0].error->display();
  EXPECT_EQ(outcomes[0].candidate->source, UpdateSource::Github);
  EXPECT_EQ(outcomes[0].candidate->url, kGithubPackage);
  EXPECT_EQ(seen, std::vector<UpdateSource>{UpdateSource::Github});
}

TEST_F(ReleaseCheck, FailedSourcesAreRecordedAndTheProxySourceSkippedWithoutAKernel) {
  serve("/repos/nolbrek/quorvine/releases/latest", "{}", 404);
  serve("/api/update/github/latest", "busy", 503);
  const auto outcomes = first_update_candidate(std::nullopt, {}, network());
  // Without a proxy address GithubProxy leaves no outcome at all, not even an error, so Hk is at
  // index 2 here and at index 3 when the proxy runs.
  ASSERT_EQ(outcomes.size(), 3U);
  EXPECT_EQ(outcomes[0].source, UpdateSource::Github);
  EXPECT_EQ(outcomes[0].error->text(), "GitHub 发行查询返回 HTTP 404 Not Found");
  EXPECT_EQ(outcomes[1].source, UpdateSource::GithubAccelerator);
  EXPECT_EQ(outcomes[1].error->text(), "GitHub 发行查询返回 HTTP 503 Service Unavailable");
  EXPECT_EQ(outcomes[2].source, UpdateSource::Hk);
  ASSERT_TRUE(outcomes[2].candidate) << outcomes[2].error->display();
  EXPECT_EQ(outcomes[2].candidate->url, kMirrorPackage);
}

TEST_F(ReleaseCheck, WithTheKernelRunningFourSourcesAndHkThroughTheLocalProxy) {
  serve("/repos/nolbrek/quorvine/releases/latest", "{}", 404);
  serve("/api/update/github/latest", "busy", 503);
  test::RecordingProxy proxy(proxy_names());
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
  const auto outcomes = first_update_candidate(address, {}, network());
  ASSERT_EQ(outcomes.size(), 4U);
  EXPECT_EQ(outcomes[2].source, UpdateSource::GithubProxy);
  EXPECT_EQ(outcomes[2].error->text(), "GitHub 发行查询返回 HTTP 404 Not Found");
  ASSERT_TRUE(outcomes[3].candidate) << outcomes[3].error->display();
  // Just these two connections: GithubProxy's lookup, which ends in the scripted 404, and Hk's
  // manifest, fetched from the download host. The first two sources do not use the proxy although
  // its address was given.
  EXPECT_EQ(proxy.seen(), (std::vector<std::string>{"CONNECT api.github.com:443",
                                                    "CONNECT download.nolbrek.com:443"}));
}

TEST_F(ReleaseCheck, ASlowSourceIsAbandonedAtTheAttemptLimit) {
  test::ScriptedResponse stalled;
  stalled.body = std::string(kStableRelease);
  stalled.stall_after = 5;
  server_.script("/repos/nolbrek/quorvine/releases/latest", stalled);
  CheckNetworkForTest slow = network();
  slow.lookup.total_timeout = std::chrono::seconds(30);  // only the attempt limit can end it
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = check_source(std::nullopt, std::nullopt, UpdateSource::Github, slow);
  const auto took = std::chrono::steady_clock::now() - started;
  // Lets the stalled answer go before the first ASSERT, which on failure would leave the test and
  // skip this call.
  server_.release();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().text(), "GitHub 直连 检查更新超时，请稍后重试");
  EXPECT_GE(took, slow.attempt_limit);
  // Allows 2 s over the 1.2 s limit for a busy machine, still far from the 30 s of the lookup's
  // own limit.
  EXPECT_LT(took, slow.attempt_limit + std::chrono::seconds(2));
}

// The user reads the source and what failed in the application's words; libcurl's and the
// updater's English stays in the log.
TEST_F(ReleaseCheck, ManifestFailuresCarryTheSourceLabelWithoutTheTransportsWords) {
  serve("/api/releases/quorvine/latest", "gone", 404);
  const auto missing = check_source(std::nullopt, std::nullopt, UpdateSource::Hk, network());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "下载中心 更新清单读取或验证未完成，请稍后重试");

  // A redirect out of the release-asset origins is refused.
  test::ScriptedResponse away;
  away.status = 302;
  away.headers = {{"Location", server_.url("/elsewhere")}};
  server_.script("/nolbrek/quorvine/releases/download/v0.7.55/latest-quorvine.json", away);
  const auto refused = check_source(std::nullopt, std::nullopt, UpdateSource::Github, network());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "GitHub 直连 更新清单读取或验证未完成，请稍后重试");

  // One into them is followed.
  away.headers = {{"Location", "https://objects.githubusercontent.com/asset/manifest"}};
  server_.script("/nolbrek/quorvine/releases/download/v0.7.55/latest-quorvine.json", away);
  serve("/asset/manifest", manifest("0.7.55", kGithubPackage).dump());
  const auto followed = check_source(std::nullopt, std::nullopt, UpdateSource::Github, network());
  ASSERT_TRUE(followed.ok()) << followed.error().display();

  // A manifest of another version than the release tag.
  const std::string other_package =
      "https://github.com/nolbrek/quorvine/releases/download/v0.7.56/"
      "Quorvine_0.7.56_x64.app.tar.gz";
  // The manifest agrees with itself, version and package address both 0.7.56, so the tag v0.7.55
  // found by the lookup is the one thing it contradicts.
  serve("/nolbrek/quorvine/releases/download/v0.7.55/latest-quorvine.json",
        manifest("0.7.56", other_package).dump());
  EXPECT_EQ(
      check_source(std::nullopt, std::nullopt, UpdateSource::Github, network()).error().text(),
      "所选发布标签与更新清单版本不一致");

  // github_proxy needs the local proxy for its manifest even with a tag known.
  EXPECT_EQ(
      check_source("v0.7.55", std::nullopt, UpdateSource::GithubProxy, network()).error().text(),
      "Quorvine 本地代理未运行");
}

}  // namespace
}  // namespace quorvine::app_update
