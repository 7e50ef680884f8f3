// A scripted stand-in for the status-menu worker, started by the supervisor under test.
//   FAKE_MENU_LOG     file that gets "start <monotonic ms> forked <monotonic ms>" per start,
//                     "line <text>" per input line and "exit <monotonic ms>" as a scripted run
//                     ends
//   FAKE_MENU_EXITS   comma-separated run lengths in ms by start number (the last repeats);
//                     absent: serve until the input ends
//   FAKE_MENU_EVENTS  lines separated by '|' written after the first input line
//   FAKE_MENU_FIRST   a first output line written in place of "Ready"
//   FAKE_MENU_STALL   "<line number>:<ms>": stop reading for that long after that input line

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

void log_line(const std::string& text) {
  const std::string path = env("FAKE_MENU_LOG");
  if (path.empty()) {
    return;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const std::string line = text + "\n";
  (void)::write(fd, line.data(), line.size());
  ::close(fd);
}

int starts_so_far() {
  std::ifstream in(env("FAKE_MENU_LOG"));
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    count += line.starts_with("start ") ? 1 : 0;
  }
  return count;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, separator);) {
    parts.push_back(part);
  }
  return parts;
}

long milliseconds(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1'000'000L;
}

// When the supervisor forked this process, on the steady clock: its start in clock ticks since
// boot, which comes before the exec and the program's own start-up, slow on a loaded machine.
long forked_at() {
  std::ifstream in("/proc/self/stat");
  std::string stat;
  std::getline(in, stat);
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int number = 3; number <= 22 && fields >> field; ++number) {
  }
  const long ticks = std::stol(field);
  const long since_boot = ticks * 1000L / ::sysconf(_SC_CLK_TCK);
  return since_boot - (milliseconds(CLOCK_BOOTTIME) - milliseconds(CLOCK_MONOTONIC));
}

void emit(const std::string& line) {
  std::cout << line << '\n' << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) != "--quorvine-status-menu-worker") {
    return 2;
  }
  const int index = starts_so_far();
  const auto now = [] {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count());
  };
  log_line("start " + now() + " forked " + std::to_string(forked_at()));

  const auto exits = split(env("FAKE_MENU_EXITS"), ',');
  if (!exits.empty()) {
    const auto& chosen =
        exits[std::min<std::size_t>(static_cast<std::size_t>(index), exits.size() - 1)];
    std::thread([ms = std::stoi(chosen), now] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      log_line("exit " + now());
      std::_Exit(1);
    }).detach();
  }
  const std::string first = env("FAKE_MENU_FIRST");
  emit(first.empty() ? "\"Ready\"" : first);
  bool events_written = false;
  const auto stall = split(env("FAKE_MENU_STALL"), ':');
  int lines_read = 0;
  for (std::string line; std::getline(std::cin, line);) {
    log_line("line " + line);
    if (stall.size() == 2 && ++lines_read == std::stoi(stall[0])) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(stall[1])));
    }
    if (!events_written) {
      events_written = true;
      for (const auto& event : split(env("FAKE_MENU_EVENTS"), '|')) {
        emit(event);
      }
    }
  }
  log_line("eof");
  return 0;
}
