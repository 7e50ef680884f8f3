#pragma once
// The targets the checks of these tests reach: HTTPS servers on loopback answering 204, 200, 401
// and 503 under a throw-away CA, one under a CA nobody trusts, a port that accepts and never
// answers, and a closed port.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "support/free_port.hpp"
#include "support/scripted_servers.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::test {

// Accepts connections into its backlog and never answers.
class BlackHole {
 public:
  BlackHole() : fd_(listen_loopback(port_)) {}
  ~BlackHole() { ::close(fd_); }
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::uint16_t port_ = 0;
  int fd_;
};

// A loopback port nothing listens on.
inline std::uint16_t closed_port() {
  return free_port();
}

class LoopbackTargets {
 public:
  LoopbackTargets() : ca_(ca_dir_.path()), foreign_ca_(foreign_dir_.path(), "Foreign authority") {
    for (const auto& [path, status] :
         {std::pair{"/generate_204", 204}, {"/ok", 200}, {"/models", 401}, {"/busy", 503}}) {
      ScriptedResponse response;
      response.status = status;
      trusted_.script(path, response);
      untrusted_.script(path, response);
    }
  }

  const std::filesystem::path& ca_file() const { return ca_.ca_file(); }
  std::string url(const std::string& path) const { return trusted_.url(path); }
  std::string untrusted_url(const std::string& path) const { return untrusted_.url(path); }
  std::string black_hole_url(const std::string& path) const { return hole_.url(path); }
  std::string closed_url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(closed_) + path;
  }
  // How many requests reached `path` of the trusted server.
  std::size_t requests(const std::string& path) const {
    std::size_t count = 0;
    for (const SeenRequest& seen : trusted_.requests()) {
      count += seen.path == path ? 1 : 0;
    }
    return count;
  }

 private:
  TempDir ca_dir_;
  TempDir foreign_dir_;
  ThrowawayCa ca_;
  ThrowawayCa foreign_ca_;
  ScriptedServer trusted_{&ca_};
  ScriptedServer untrusted_{&foreign_ca_};
  BlackHole hole_;
  std::uint16_t closed_ = closed_port();
};

}  // namespace quorvine::test
