// The service's side of a connection against a process that changed its code under it: an
// unsigned program connects, sends its request and starts the signed program in its place. The
// test lets the service look only once the signed program runs and has protected itself, the
// moment a race would need: the process then passes the check, and its request must still be
// refused.

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/process.hpp"
#include "platform/code_signature.hpp"
#include "platform/xpc.hpp"
#include "support/identity.hpp"
#include "support/line_reader.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::platform::xpc {
namespace {

namespace fs = std::filesystem;
namespace signing = code_signature;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

// The process `pid` runs `program` and is no longer dumpable (its /proc files are root's).
bool runs_protected(pid_t pid, const fs::path& program) {
  std::error_code error;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  struct stat status {};
  return fs::read_symlink(proc / "exe", error) == program &&
         ::stat((proc / "status").c_str(), &status) == 0 && status.st_uid == 0;
}

TEST(PeerConnectionTest, ARequestSentBeforeTheSignedProgramTookOverIsRefused) {
  QUORVINE_REQUIRE_PRIVATE_NETWORK();
  test::TempDir dir;
  fs::permissions(dir.path(), fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
  const signing::KeyPair keys = signing::generate_key_pair();
  const signing::TrustedKeyForTest trusted(keys.public_hex);
  const fs::path signed_program = dir.path() / "quorvine";
  const fs::path unsigned_program = dir.path() / "quorvine-unsigned";
  fs::copy_file(QUORVINE_E2E_CLIENT, signed_program);
  fs::copy_file(QUORVINE_E2E_CLIENT, unsigned_program);
  ASSERT_TRUE(signing::sign_executable(
      signed_program, signing::Identity{"com.nolbrek.pallidon", "QUORVINE01", true, false},
      keys.secret_hex));
  auto code = signing::create_static_code(signed_program, false);
  ASSERT_TRUE(code);
  auto requirement = signing::copy_designated_requirement(*code);
  ASSERT_TRUE(requirement);
  // The identity launchd gives the registered application.
  const auto marked = test::mark_executable(signed_program);
  ASSERT_TRUE(marked) << marked.error();

  const fs::path socket_path = dir.path() / "service";
  auto listener = listen(socket_path);
  ASSERT_TRUE(listener) << listener.error();
  base::process::Command command;
  command.program = "/usr/bin/setpriv";
  command.args = {"--reuid=" + std::to_string(kNobody),
                  "--regid=" + std::to_string(kNobody),
                  "--clear-groups",
                  "--",
                  unsigned_program.string(),
                  "exec_race",
                  socket_path.string(),
                  signed_program.string(),
                  std::string(64, 'e')};
  command.out = base::process::Output::pipe();
  auto child = base::process::spawn(std::move(command));
  ASSERT_TRUE(child);
  base::process::Fd out = child->take_stdout();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!runs_protected(child->pid(), signed_program) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(runs_protected(child->pid(), signed_program));

  PeerConnection peer(Fd(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC)));
  ASSERT_TRUE(send_identity(peer.socket()));
  // The process now is the signed program, protected: it passes.
  ASSERT_EQ(peer.set_peer_requirement(*requirement), signing::kStatusOk) << peer.refusal();
  EXPECT_FALSE(peer.resume());
  EXPECT_EQ(peer.refusal(), "the peer sent a message before it was checked");
  EXPECT_FALSE(peer.read_message(Deadlines{1s, 1s})) << "nothing is read once refused";
  peer = PeerConnection(Fd());

  // The child that kept the socket saw the identity and then the end, no ready and no reply.
  test::LineReader lines;
  const auto outcome = nlohmann::json::parse(lines.next(out.get(), 60s), nullptr, false);
  EXPECT_EQ(outcome["frames"], nlohmann::json::array({"identity"})) << outcome;
  EXPECT_EQ(outcome["granted"], false);
}

}  // namespace
}  // namespace quorvine::platform::xpc
