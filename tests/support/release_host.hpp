#pragma once
// The release hosts of every update source played by one loopback HTTPS server (a throw-away
// CA), offering one release whose package is the gzip tar of a bundle, signed with the update key.

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/scripted_servers.hpp"

namespace quorvine::test {

struct UpdateSigning {
  std::filesystem::path tool;      // quorvine-update-sign
  std::filesystem::path key_file;  // the build's update key
};

class ReleaseHost {
 public:
  // `bundle` is `<folder>/Quorvine.app` of `version` ("0.7.55"); certificates go to `folder`.
  ReleaseHost(const std::filesystem::path& folder, const std::filesystem::path& bundle,
              const std::string& version, const UpdateSigning& signing);

  // Offers `package` (the bytes of a package, whatever they hold) as the release's package from
  // now on, signed with the update key.
  void offer(const std::string& package);

  // What the application is started with to reach this host and trust its certificate.
  std::vector<std::pair<std::string, std::string>> environment() const;
  // How often the package was fetched.
  std::size_t package_requests() const;

 private:
  ThrowawayCa ca_;
  ScriptedServer server_;
  std::filesystem::path folder_;
  std::string version_;
  UpdateSigning signing_;
  std::string package_path_;
};

}  // namespace quorvine::test
