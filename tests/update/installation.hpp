#pragma once
// An application ready to install its next release, for the install tests: a signed bundle at
// 0.7.54, a verified package of 0.7.55 in its update session, and every neighbour it stops or
// hands over to recorded.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/sha256.hpp"
#include "support/package_archive.hpp"
#include "support/signed_bundle.hpp"
#include "support/temp_dir.hpp"
#include "update/install.hpp"
#include "update/update_receipt.hpp"

namespace quorvine::app_update {

inline const std::string kPackageAddress =
    "https://github.com/nolbrek/quorvine/releases/download/v0.7.55/"
    "Quorvine_0.7.55_x64.app.tar.gz";
inline constexpr std::uint64_t kPlenty = std::uint64_t{1} << 50;

// The offer a check makes for `package` at `version`.
inline Candidate offer_of(const std::string& package, const std::string& version = "0.7.55") {
  const nlohmann::ordered_json raw = {
      {"version", version},
      {"platforms",
       {{"darwin-x86_64",
         {{"signature", "untrusted comment: minisign signature\nRWQ="},
          {"url", kPackageAddress},
          {"sha256", base::sha256_hex(package)},
          {"size", package.size()}}}}}};
  updater::Release release;
  release.version = version;
  release.target = "darwin-x86_64";
  release.package = kPackageAddress;
  release.signature = "untrusted comment: minisign signature\nRWQ=";
  release.raw_json = raw.dump();
  auto made = Candidate::from_update(release, UpdateSource::Github, *UpdatePlatform::native());
  if (!made.ok()) {
    throw std::runtime_error(made.error().display());
  }
  return *made;
}

inline int g_lifecycle_events = 0;
inline void count_lifecycle(const lifecycle::Snapshot&) {
  ++g_lifecycle_events;
}

// One application with a signed bundle at 0.7.54, a verified package of 0.7.55 in its update
// session, and every neighbour it stops or hands over to recorded.
struct Installation {
  Installation() {
    bundle_.sign_all();
    bundle_.release_copy(release_.path(), "0.7.55");
    use_package(test::gzip_tar_of(release_.path(), "Quorvine.app"));
    word_.set_listener(&count_lifecycle);
    g_lifecycle_events = 0;
    app_.open_store = [this] { return storage::AppStorage::from_root(data_.path()); };
    app_.lifecycle = &word_;
    app_.acquire_configuration = [this]() -> Result<std::shared_ptr<const void>> {
      if (configuration_busy_) {
        return base::fail(AppError::conflict("配置正在保存或切换，请完成后重试"));
      }
      return std::shared_ptr<const void>(std::make_shared<int>(0));
    };
    app_.services = {.preflight = [this] { return step("services.preflight"); },
                     .prepare = [this](std::string_view) { return step("services.prepare"); },
                     .recover = [this]() -> Result<bool> {
                       if (auto recovered = step("services.recover"); !recovered.ok()) {
                         return base::fail(std::move(recovered).error());
                       }
                       return services_detached_;
                     }};
    app_.shutdown_local_routing = [this] { return step("local_routing"); };
    app_.stop_stability_loop = [this] { (void)step("stability"); };
    app_.restore_system_proxy = [this] { return step("system_proxy"); };
    app_.stop_kernel = [this] { return step("kernel"); };
    app_.cancel_screening = [this] { (void)step("screening"); };
    app_.stop_traffic_monitor = [this] { (void)step("traffic"); };
    app_.resume_background = [this] { (void)step("resume"); };
    app_.restart = [this] {
      (void)step("restart");
      at_restart_ = manager_.status_copy();
    };
    app_.volumes = [this] { return std::vector<Volume>{{"/", free_space_}}; };
    app_.copy = {.tool = QUORVINE_DITTO};
  }

  void use_package(std::string package) {
    package_ = std::move(package);
    manager_.with_session([&](Session& session) {
      session.status.phase = "ready";
      AppUpdateInfo info;
      info.available = true;
      info.latest_version = "v0.7.55";
      session.status.info = info;
      session.package.emplace(offer_of(package_), KeptPackage::in_memory(package_));
    });
  }

  // Records a neighbour's step; the one named in `failing_` fails with its name.
  Status step(std::string name) {
    steps_.push_back(name);
    if (failing_.contains(name)) {
      return base::fail(AppError::runtime(name + " failed"));
    }
    return base::Unit{};
  }

  Status run(std::string_view tag = "v0.7.55", bool confirmed = true) {
    return install_app_update(app_, manager_, tag, confirmed);
  }

  std::optional<update_receipt::Receipt> receipt() const {
    auto read = update_receipt::read(update_receipt::path(data_.path()));
    EXPECT_TRUE(read.ok());
    return read.ok() ? *read : std::nullopt;
  }

  test::TempDir apps_;
  test::TempDir release_;
  test::TempDir data_;
  test::SignedBundle bundle_{apps_.path()};
  std::string package_;
  lifecycle::Lifecycle word_;
  AppUpdateManager manager_;
  InstallApp app_;
  std::vector<std::string> steps_;
  std::set<std::string> failing_;
  bool configuration_busy_ = false;
  // Whether the hand-over had detached the helper or the login item, and so had them to bind
  // again.
  bool services_detached_ = true;
  std::uint64_t free_space_ = kPlenty;
  std::optional<AppUpdateStatus> at_restart_;
};

}  // namespace quorvine::app_update
