#pragma once
// An ordinary user of the machine, made for one test with `useradd` (a group of its own, no home,
// no login shell) and removed with `userdel` when it goes, after every process left running as the
// user was killed. Needs root.

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "base/random.hpp"

namespace quorvine::test {

class ThrowawayUser {
 public:
  ThrowawayUser() : name_("qvtest" + base::random_alphanumeric(8)) {
    // User names take lower-case letters and digits.
    for (char& c : name_) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (!run("/usr/sbin/useradd", {"--system", "--user-group", "--no-create-home", "--home-dir",
                                   "/nonexistent", "--shell", "/usr/sbin/nologin", name_})) {
      failure_ = "useradd " + name_ + " failed";
      return;
    }
    const passwd* entry = ::getpwnam(name_.c_str());
    if (entry == nullptr) {
      failure_ = "no passwd entry for " + name_;
      return;
    }
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
    made_ = true;
  }

  ~ThrowawayUser() {
    if (!made_) {
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (auto left = processes(); !left.empty() && std::chrono::steady_clock::now() < deadline;
         left = processes()) {
      for (pid_t pid : left) {
        ::kill(pid, SIGKILL);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    (void)run("/usr/sbin/userdel", {name_});
  }

  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;

  bool made() const { return made_; }
  const std::string& failure() const { return failure_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  // Gives `path` itself (not what lies in it) to the user.
  bool take(const std::filesystem::path& path) const {
    return ::lchown(path.c_str(), uid_, gid_) == 0;
  }

  // The processes whose real user is this one (a process's /proc folder may show root as its
  // owner, so its status is read).
  std::vector<pid_t> processes() const {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      std::ifstream status(entry.path() / "status");
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Uid:")) {
          std::istringstream fields(line.substr(4));
          uid_t real = 0;
          if (fields >> real && real == uid_) {
            found.push_back(static_cast<pid_t>(std::stol(name)));
          }
          break;
        }
      }
    }
    return found;
  }

 private:
  static bool run(const std::string& program, std::vector<std::string> args) {
    base::process::Command command;
    command.program = program;
    command.args = std::move(args);
    auto child = base::process::spawn(std::move(command));
    if (!child) {
      return false;
    }
    auto status = child->wait_for(std::chrono::seconds(60));
    return status && *status && (*status)->success();
  }

  std::string name_;
  std::string failure_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool made_ = false;
};

}  // namespace quorvine::test
