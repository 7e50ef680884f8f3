/*
 * Starts the scripted helper as a child process and waits for its socket before a test goes on.
 * The replies travel to it in a script file, and the requests it receives come back through a
 * record file that is read afresh on every call. The child is killed and reaped with the object.
 */
#include "support/fake_tun_helper.hpp"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace quorvine::test {
namespace {

namespace fs = std::filesystem;

constexpr auto kStartLimit = std::chrono::seconds(10);

}  // namespace

fs::path fake_tun_helper_program() {
  return QUORVINE_FAKE_TUN_HELPER;
}

FakeTunHelper::FakeTunHelper(const fs::path& executable, const fs::path& socket,
                             const fs::path& work, const nlohmann::ordered_json& replies,
                             std::optional<uid_t> uid)
    : record_(work / "fake-helper-requests.jsonl") {
  fs::create_directories(work);
  const fs::path script = work / "fake-helper-script.json";
  std::ofstream(script) << nlohmann::ordered_json{{"replies", replies}}.dump();
  // Creates the record empty, so requests() does not return lines from an earlier run in the same
  // folder.
  std::ofstream(record_, std::ios::trunc).flush();
  // A socket left from before would satisfy the wait below before the new child listens.
  fs::remove(socket);
  base::process::Command command;
  command.program = executable;
  command.args = {"--socket",      socket.string(), "--script",
                  script.string(), "--record",      record_.string()};
  if (uid) {
    command.args.insert(command.args.end(), {"--uid", std::to_string(*uid)});
    // The service gives up root before it listens: what it touches must be open to it.
    for (const fs::path& path : {work, script, record_, socket.parent_path()}) {
      fs::permissions(path, fs::perms::all);
    }
  }
  command.err = base::process::Output::null();
  // Covers a test process that dies without running the destructor.
  command.die_with_parent = true;
  auto child = base::process::spawn(std::move(command));
  if (!child) {
    throw std::runtime_error("cannot start the fake helper: " + child.error().message());
  }
  child_.emplace(std::move(*child));
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (!fs::exists(socket)) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the fake helper did not listen on " + socket.string());
    }
    // The outer value says whether the query worked, the inner one whether the child has ended; an
    // early end is reported at once instead of after the full ten seconds.
    if (auto ended = child_->try_wait(); ended && *ended) {
      throw std::runtime_error("the fake helper ended: " + (*ended)->text());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

FakeTunHelper::~FakeTunHelper() {
  if (child_) {
    (void)child_->kill_and_reap();
  }
}

std::vector<nlohmann::ordered_json> FakeTunHelper::requests() const {
  std::vector<nlohmann::ordered_json> out;
  std::ifstream in(record_);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) {
      out.push_back(nlohmann::ordered_json::parse(line));
    }
  }
  return out;
}

pid_t FakeTunHelper::pid() const {
  return child_->pid();
}

}  // namespace quorvine::test
