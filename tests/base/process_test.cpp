// The spawner: argument vectors, standard streams, descriptors, environment, waits and kills.

#include "base/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace quorvine::base::process {
namespace {

constexpr const char* kShell = "/bin/sh";

std::string read_all(Fd fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof(buffer));
    if (got <= 0) {
      return out;
    }
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

Command script(std::string text) {
  Command command;
  command.program = kShell;
  command.args = {"-c", std::move(text)};
  command.out = Output::pipe();
  command.err = Output::pipe();
  return command;
}

TEST(Process, StatusTexts) {
  EXPECT_EQ((ExitStatus{true, 0}).text(), "exit status: 0");
  EXPECT_EQ((ExitStatus{true, 3}).text(), "exit status: 3");
  EXPECT_EQ((ExitStatus{false, 9}).text(), "signal: 9 (SIGKILL)");
  EXPECT_EQ((ExitStatus{false, 15}).text(), "signal: 15 (SIGTERM)");
}

TEST(Process, ArgumentsAreNeverReinterpretedByAShell) {
  Command command;
  command.program = "/bin/echo";
  command.args = {"$HOME; echo injected", "*"};
  command.out = Output::pipe();
  auto child = spawn(std::move(command));
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(read_all(child->take_stdout()), "$HOME; echo injected *\n");
  EXPECT_TRUE(child->wait()->success());
}

TEST(Process, StreamsStdinIsNullAndExitCodesArrive) {
  auto child = spawn(script("cat; echo out; echo err >&2; exit 4"));
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(read_all(child->take_stdout()), "out\n");
  EXPECT_EQ(read_all(child->take_stderr()), "err\n");
  const auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, (ExitStatus{true, 4}));
}

TEST(Process, OutputIntoAFileAndEnvironmentOverrides) {
  auto file = anonymous_temp_file();
  ASSERT_TRUE(file.ok());
  Command command = script("printf '%s' \"$LC_ALL\"; printf x >&2");
  command.env = {{"LC_ALL", "C"}};
  command.out = Output::file(*file->duplicate());
  command.err = Output::file(*file->duplicate());
  auto child = spawn(std::move(command));
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->wait()->success());
  char buffer[16] = {};
  EXPECT_EQ(::pread(file->get(), buffer, sizeof(buffer), 0), 2);
  EXPECT_EQ(std::string(buffer), "Cx");
}

TEST(Process, OnlyTheNamedDescriptorIsInherited) {
  // Opened without close-on-exec on purpose: the spawner must close it anyway.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  const Fd owned(leaky);
  const std::string check =
      "if [ -e /proc/$$/fd/" + std::to_string(leaky) + " ]; then echo open; else echo closed; fi";
  auto closed = spawn(script(check));
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(read_all(closed->take_stdout()), "closed\n");

  Command keep = script(check);
  keep.inherit_fd = leaky;
  auto kept = spawn(std::move(keep));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(read_all(kept->take_stdout()), "open\n");
}

TEST(Process, BoundedWaitAndKill) {
  Command command;
  command.program = "/bin/sleep";
  command.args = {"30"};
  auto child = spawn(std::move(command));
  ASSERT_TRUE(child.ok());
  const auto early = child->wait_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(*early, std::nullopt);
  EXPECT_EQ(*child->try_wait(), std::nullopt);
  const auto status = child->kill_and_reap();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->text(), "signal: 9 (SIGKILL)");
  // Killing a reaped child does nothing.
  EXPECT_FALSE(child->kill());
}

TEST(Process, AMissingProgramIsTheSystemsError) {
  Command command;
  command.program = "/nonexistent/program";
  auto child = spawn(std::move(command));
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace quorvine::base::process
