// The spawner: argument vectors, standard streams, descriptors, environment, waits and kills.

#include "base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace quorvine::base::process {
namespace {

constexpr const char* kShell = "/bin/sh";

// Reads until end of file, which comes only once every copy of the pipe's write end is closed,
// including any in this process. A read error also ends the loop and shows up as short output.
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

// Runs the text through the shell with both output streams piped. The text is a single argument
// after -c, so it needs no quoting of its own. Callers adjust the returned command before spawning
// it.
Command script(std::string text) {
  Command command;
  command.program = kShell;
  command.args = {"-c", std::move(text)};
  command.out = Output::pipe();
  command.err = Output::pipe();
  return command;
}

TEST(Process, StatusTexts) {
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  // The first field tells an exit from a signal, the second holds the code or signal number.
  EXPECT_EQ((ExitStatus{true, 0}).text(), "exit status: 0");
  EXPECT_EQ((ExitStatus{true, 3}).text(), "exit status: 3");
  EXPECT_EQ((ExitStatus{false, 9}).text(), "signal: 9 (SIGKILL)");
  EXPECT_EQ((ExitStatus{false, 15}).text(), "signal: 15 (SIGTERM)");
}

TEST(Process, ArgumentsAreNeverReinterpretedByAShell) {
  Command command;
  command.program = "/bin/echo";
  // A shell would expand $HOME, run a second echo after the semicolon and turn * into file names.
  // Here echo just joins its two arguments with a space.
  command.args = {"$HOME; echo injected", "*"};
  command.out = Output::pipe();
  auto child = spawn(std::move(command));
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(read_all(child->take_stdout()), "$HOME; echo injected *\n");
  EXPECT_TRUE(child->wait()->success());
}

TEST(Process, StreamsStdinIsNullAndExitCodesArrive) {
  // cat ends at once and prints nothing only if standard input is empty; an inherited terminal
  // would make it wait.
  auto child = spawn(script("cat; echo out; echo err >&2; exit 4"));
  ASSERT_TRUE(child.ok());
  // The output is drained before waiting, because a child blocked on a full pipe would never exit.
  // Reading one stream after the other works here as the error text is far smaller than a pipe's
  // buffer.
  EXPECT_EQ(read_all(child->take_stdout()), "out\n");
  EXPECT_EQ(read_all(child->take_stderr()), "err\n");
  const auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, (ExitStatus{true, 4}));
}

TEST(Process, APipedStdinReachesTheChildAndItsEndIsTheChildsEndOfInput) {
  for (const bool die_with_parent : {false, true}) {
    Command command = script("cat; echo done");
    command.in_pipe = true;
    command.die_with_parent = die_with_parent;
    auto child = spawn(std::move(command));
    ASSERT_TRUE(child.ok());
    Fd input = child->take_stdin();
    ASSERT_TRUE(input.valid());
    ASSERT_EQ(::write(input.get(), "line\n", 5), 5);
    // Closing the write end is what lets cat finish. Without it, or with a stray copy left open in
    // the child, read_all below would wait forever.
    input.reset();
    EXPECT_EQ(read_all(child->take_stdout()), "line\ndone\n") << die_with_parent;
    EXPECT_TRUE(child->wait()->success());
  }
  auto unpiped = spawn(script("true"));
  ASSERT_TRUE(unpiped.ok());
  // Without in_pipe there is no write end to hand out.
  EXPECT_FALSE(unpiped->take_stdin().valid());
}

TEST(Process, OutputIntoAFileAndEnvironmentOverrides) {
  auto file = anonymous_temp_file();
  ASSERT_TRUE(file.ok());
  Command command = script("printf '%s' \"$LC_ALL\"; printf x >&2");
  command.env = {{"LC_ALL", "C"}};
  // Both streams are duplicates of one open file and share its offset, so x lands after C and does
  // not overwrite it.
  command.out = Output::file(*file->duplicate());
  command.err = Output::file(*file->duplicate());
  auto child = spawn(std::move(command));
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->wait()->success());
  char buffer[16] = {};
  // pread starts at 0 whatever the shared offset is, which the writes have moved to the end. The
  // zeroed buffer supplies the terminator for the string below.
  EXPECT_EQ(::pread(file->get(), buffer, sizeof(buffer), 0), 2);
  EXPECT_EQ(std::string(buffer), "Cx");
}

TEST(Process, OnlyTheNamedDescriptorIsInherited) {
  // Opened without close-on-exec on purpose: the spawner must close it anyway.
  const int leaky = ::open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are the standard streams, which exist in the child anyway and would make the
  // check meaningless.
  ASSERT_GE(leaky, 3);
  const Fd owned(leaky);
  // $$ is the shell's own process id, so it looks at its own descriptor table.
  const std::string check =
      "if [ -e /proc/$$/fd/" + std::to_string(leaky) + " ]; then echo open; else echo closed; fi";
  auto closed = spawn(script(check));
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(read_all(closed->take_stdout()), "closed\n");

  Command keep = script(check);
  // The descriptor keeps its number in the child, since the script looks for that same number.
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
  // The child sleeps for 30 seconds, so the 20 ms run out first. An empty result means still
  // running and is not an error.
  const auto early = child->wait_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(*early, std::nullopt);
  EXPECT_EQ(*child->try_wait(), std::nullopt);
  // Once the child is reaped the system may reuse its id, so a later kill must not send a signal
  // to that number.
  const auto status = child->kill_and_reap();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->text(), "signal: 9 (SIGKILL)");
  // Killing a reaped child does nothing.
  EXPECT_FALSE(child->kill());
}

TEST(Process, TheChildStartsInItsWorkingDirectory) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path();
  Command command = script("pwd");
  command.out = Output::pipe();
  command.working_directory = folder;
  auto child = spawn(std::move(command));
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(read_all(child->take_stdout()), folder.string() + "\n");

  Command missing = script("pwd");
  missing.working_directory = folder / "no-such-folder-of-this-test";
  auto refused = spawn(std::move(missing));
  ASSERT_FALSE(refused.ok());
  // The missing folder is reported by spawn itself, not as the exit status of a child that has
  // started.
  EXPECT_EQ(refused.error(), std::errc::no_such_file_or_directory);
}

TEST(Process, ADetachedChildRunsOnAndLeavesNoDefunctProcess) {
  Command command;
  command.program = "/bin/sleep";
  command.args = {"30"};
  auto child = spawn(std::move(command));
  ASSERT_TRUE(child.ok());
  // Taken now, because the handle is moved away and dropped below.
  const pid_t pid = child->pid();
  child->detach();
  { auto dropped = std::move(*child); }  // dropping the handle no longer kills it
  // Signal 0 sends nothing and only tests whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Its exit status is collected apart, so the process disappears altogether.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A zombie still counts as existing for kill, so a failure here shows that the child was reaped
  // and did not merely die.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(Process, AMissingProgramIsTheSystemsError) {
  Command command;
  command.program = "/nonexistent/program";
  auto child = spawn(std::move(command));
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory);
}

TEST(Process, AChildThatDiesWithItsParentKeepsTheSpawnersContract) {
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  const Fd owned(leaky);
  // Prints open or closed, then the group id with the padding of ps removed, then the shell's own
  // id; the value of Q goes to standard error. The space in "a b" shows that the value arrives in
  // one piece.
  const std::string check = "if [ -e /proc/$$/fd/" + std::to_string(leaky) +
                            " ]; then echo open; else echo closed; fi; echo \"$Q\" >&2; "
                            "ps -o pgid= -p $$ | tr -d ' '; echo $$";
  for (const bool inherit : {false, true}) {
    SCOPED_TRACE(inherit);
    Command command = script(check);
    command.die_with_parent = true;
    command.own_process_group = true;
    command.env = {{"Q", "a b"}};
    if (inherit) {
      command.inherit_fd = leaky;
    }
    auto child = spawn(std::move(command));
    ASSERT_TRUE(child.ok());
    const std::string out = read_all(child->take_stdout());
    EXPECT_EQ(read_all(child->take_stderr()), "a b\n");
    EXPECT_TRUE(out.starts_with(inherit ? "open\n" : "closed\n")) << out;
    // It leads its own group: the group id is its own process id.
    const std::string ids = out.substr(out.find('\n') + 1);
    // The first line after open or closed is the group id. The match also shows that pid() names
    // the shell itself and not some process in between.
    EXPECT_EQ(ids.substr(0, ids.find('\n')), std::to_string(child->pid())) << out;
    EXPECT_TRUE(child->wait()->success());
  }
  Command missing;
  missing.program = "/nonexistent/program";
  missing.die_with_parent = true;
  // Binding the child to its parent must not hide a failed start: the error is the same as without
  // it.
  auto failed = spawn(std::move(missing));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), std::errc::no_such_file_or_directory);
}

// The middle of the test below: a process of this binary that starts a long child bound to its
// own life, prints the child's id, and waits to be killed.
constexpr const char* kMiddleVariable = "QUORVINE_PROCESS_TEST_MIDDLE";

TEST(Process, MiddleOfTheDeathTest) {
  // In an ordinary run the variable is unset and the test skips; DiesWhenItsParentIsKilled sets it
  // for the copy it starts.
  if (std::getenv(kMiddleVariable) == nullptr) {
    GTEST_SKIP() << "run by DiesWhenItsParentIsKilled";
  }
  Command command;
  command.program = "/bin/sleep";
  command.args = {"30"};
  command.die_with_parent = true;
  auto child = spawn(std::move(command));
  ASSERT_TRUE(child.ok());
  // The trailing newline tells the reader that the id is complete. Writing straight to the
  // descriptor keeps the line out of a stdio buffer, where it would still sit while this process
  // sleeps.
  const std::string line = "child " + std::to_string(child->pid()) + "\n";
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
  // Stays alive so that the child's end can only follow from the kill, yet stops by itself if no
  // kill comes.
  std::this_thread::sleep_for(std::chrono::seconds(30));
}

TEST(Process, DiesWhenItsParentIsKilled) {
  Command middle;
  // Resolved here, because in another process /proc/self would mean that process.
  middle.program = std::filesystem::read_symlink("/proc/self/exe");
  middle.args = {"--gtest_filter=Process.MiddleOfTheDeathTest"};
  middle.env = {{kMiddleVariable, "1"}};
  middle.out = Output::pipe();
  auto parent = spawn(std::move(middle));
  ASSERT_TRUE(parent.ok());
  const Fd out = parent->take_stdout();
  std::string text;
  char c = 0;
  // The test runner prints its own lines first.
  while (text.find("child ") == std::string::npos || !text.ends_with('\n')) {
    // Reads single bytes so the loop can stop right at the end of the line with the id. If the
    // pipe ends early, the check below fails and prints what was read.
    if (::read(out.get(), &c, 1) != 1) {
      break;
    }
    text += c;
  }
  const std::size_t start = text.find("child ");
  ASSERT_NE(start, std::string::npos) << text;
  // Skips the six characters of "child "; std::stoi stops at the newline.
  const pid_t grandchild = std::stoi(text.substr(start + 6));
  // The grandchild must be running before the kill, or its absence afterwards would prove nothing.
  ASSERT_EQ(::kill(grandchild, 0), 0);
  // SIGKILL lets the middle process run no destructors, so no handle cleanup can end the
  // grandchild; only die_with_parent can.
  ASSERT_TRUE(parent->kill_and_reap().ok());
  // Gone, or a zombie waiting for its new parent to reap it.
  const auto alive = [&] {
    std::string state;
    FILE* stat = std::fopen(("/proc/" + std::to_string(grandchild) + "/stat").c_str(), "r");
    if (stat == nullptr) {
      return false;
    }
    char buffer[512] = {};
    const std::size_t got = std::fread(buffer, 1, sizeof(buffer) - 1, stat);
    std::fclose(stat);
    const std::string line(buffer, got);
    // The line reads "123 (sleep) S ...", and the name may itself hold spaces or parentheses, so
    // the last ")" is taken. Here it is at index 10 and the state letter at 12.
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // The grandchild dies shortly after its parent, not at the same instant, hence the polling. Two
  // seconds is well below its 30-second sleep, so a natural end cannot pass for the expected one.
  while (alive() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(alive()) << "pid " << grandchild;
}

}  // namespace
}  // namespace quorvine::base::process
