/*
 * Keeps a numbered log of tool runs and a list of planted faults as files in one control folder,
 * shared between the tests and the tool processes. Tests write faults with set_faults and start
 * the log with clear_calls; a tool run goes through record_call_in, which numbers and logs the
 * call if the log is on, then returns the first fault that fits. A lock file orders these
 * accesses, and the existence of the count file is the switch for logging.
 */
#include "standin_control.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "platform/platform_root.hpp"

namespace quorvine::platform_tools {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kLogName = "calls.log";
// Present while calls are recorded: the number of the last one.
constexpr std::string_view kCountName = "calls.count";

fs::path folder_of(const fs::path& root) {
  return platform::under_root(root, kControlFolder);
}

// Guards the log's numbering and the faults file between concurrent tool runs: exclusive for a
// change, shared for a run that only reads them, so that runs without a log never queue.
class ControlLock {
 public:
  // The folder is created first, since the lock file could not be opened in a fresh root
  // otherwise. The flock call is repeated when a signal interrupts the wait.
  explicit ControlLock(const fs::path& folder, bool exclusive = true) {
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    fd_ = ::open((folder / "control.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
      while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
      }
    }
  }
  ControlLock(const ControlLock&) = delete;
  ControlLock& operator=(const ControlLock&) = delete;
  // Closing the descriptor releases the lock, so it lasts exactly as long as the object.
  ~ControlLock() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

 private:
  int fd_ = -1;
};

// A missing or unreadable file gives an empty string, which callers treat as no log or no faults.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Unset optionals are written as null, which fault_from turns back into unset, so an exit code of
// 0 stays distinct from none. Both functions must use the same key names.
Json fault_json(const Fault& fault) {
  Json object = Json::object();
  object["program"] = fault.program;
  object["call"] = fault.call ? Json(*fault.call) : Json(nullptr);
  object["args"] = fault.args;
  object["sleepMs"] = fault.sleep_ms;
  object["exitCode"] = fault.exit_code ? Json(*fault.exit_code) : Json(nullptr);
  object["stderr"] = fault.stderr_text;
  object["stdout"] = fault.stdout_text ? Json(*fault.stdout_text) : Json(nullptr);
  object["stdoutBytes"] = fault.stdout_bytes;
  return object;
}

Fault fault_from(const Json& object) {
  Fault fault;
  fault.program = object.value("program", std::string());
  // The key is checked before the lookup because operator[] on a constant object requires it to
  // exist. A null or negative number leaves the fault open to any call.
  if (object.contains("call") && object["call"].is_number_unsigned()) {
    fault.call = object["call"].get<std::uint64_t>();
  }
  fault.args = object.value("args", std::vector<std::string>());
  fault.sleep_ms = object.value("sleepMs", std::uint64_t{0});
  if (object.contains("exitCode") && object["exitCode"].is_number_integer()) {
    fault.exit_code = object["exitCode"].get<int>();
  }
  fault.stderr_text = object.value("stderr", std::string());
  if (object.contains("stdout") && object["stdout"].is_string()) {
    fault.stdout_text = object["stdout"].get<std::string>();
  }
  fault.stdout_bytes = object.value("stdoutBytes", std::uint64_t{0});
  return fault;
}

// Every condition that is set must hold. The arguments are compared as a prefix: a fault with only
// "-getinfo" fits that option for any service, and an empty list fits all calls.
bool applies(const Fault& fault, std::string_view program, const std::vector<std::string>& args,
             std::uint64_t number) {
  if (!fault.program.empty() && fault.program != program) {
    return false;
  }
  if (fault.call && *fault.call != number) {
    return false;
  }
  if (fault.args.size() > args.size()) {
    return false;
  }
  for (std::size_t i = 0; i < fault.args.size(); ++i) {
    if (fault.args[i] != args[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

base::Status<std::string> set_faults(const fs::path& root, const std::vector<Fault>& faults) {
  // Held exclusively until the file is closed, so a tool run that holds the lock never reads a
  // half-written list.
  const ControlLock lock(folder_of(root));
  Json list = Json::array();
  for (const Fault& fault : faults) {
    list.push_back(fault_json(fault));
  }
  std::ofstream out(folder_of(root) / "faults.json", std::ios::binary | std::ios::trunc);
  out << list.dump(2);
  // Closed before the check, because buffered data may fail to reach the file only at this point.
  out.close();
  if (!out) {
    return base::fail(std::string("cannot write the stand-in faults"));
  }
  return {};
}

std::vector<Call> calls(const fs::path& root) {
  const ControlLock lock(folder_of(root));
  std::vector<Call> recorded;
  std::istringstream lines(read_text(folder_of(root) / kLogName));
  std::string line;
  while (std::getline(lines, line)) {
    // Parsing without exceptions gives a discarded value for a bad line, which is not an array and
    // is therefore skipped.
    const Json entry = Json::parse(line, nullptr, false);
    if (!entry.is_array() || entry.empty()) {
      continue;
    }
    Call call;
    call.program = entry[0].get<std::string>();
    for (std::size_t i = 1; i < entry.size(); ++i) {
      call.args.push_back(entry[i].get<std::string>());
    }
    recorded.push_back(std::move(call));
  }
  return recorded;
}

void clear_calls(const fs::path& root) {
  const ControlLock lock(folder_of(root));
  std::error_code ignored;
  fs::remove(folder_of(root) / kLogName, ignored);
  // Writing 0 makes the next call number 1. The log file itself is absent until then, which reads
  // as no calls.
  std::ofstream(folder_of(root) / kCountName, std::ios::binary | std::ios::trunc) << 0;
}

std::optional<Fault> record_call(const fs::path& root, std::string_view program,
                                 const std::vector<std::string>& args) {
  return record_call_in(folder_of(root), program, args);
}

std::optional<Fault> record_call_in(const fs::path& folder, std::string_view program,
                                    const std::vector<std::string>& args) {
  // Only a test that asked for the log pays for it, with the one lock that numbers the calls;
  // the count is one small number, never the whole log read back. Once started, the log stays
  // until the platform root goes, so a run that sees it under the shared lock only has to
  // change to the exclusive one.
  const fs::path count = folder / kCountName;
  std::optional<ControlLock> lock(std::in_place, folder, false);
  const bool logging = fs::exists(count);
  if (logging) {
    // The shared lock must go first: flock treats a second descriptor as another holder, so asking
    // for the exclusive lock while keeping the shared one would block this process on itself.
    lock.reset();
    lock.emplace(folder, true);
  }
  std::uint64_t number = 0;
  // The count is read only under the exclusive lock, as another run may have raised it between the
  // two locks. Without a log the number stays 0, which a fault planted for call 1 does not match.
  if (std::ifstream in(count, std::ios::binary); logging && in) {
    in >> number;
    ++number;
    std::ofstream(count, std::ios::binary | std::ios::trunc) << number;
    Json entry = Json::array();
    entry.push_back(program);
    for (const std::string& arg : args) {
      entry.push_back(arg);
    }
    // Compact output escapes line breaks, so each call takes one line, such as
    // ["route","-n","get","default"]. Invalid UTF-8 in an argument is replaced rather than raising
    // an exception.
    std::ofstream(folder / kLogName, std::ios::binary | std::ios::app)
        << entry.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
  }

  // Still under whichever lock was taken above, so the faults can't change while they are read.
  const std::string text = read_text(folder / "faults.json");
  if (text.empty()) {
    return std::nullopt;
  }
  const Json faults = Json::parse(text, nullptr, false);
  if (!faults.is_array()) {
    return std::nullopt;
  }
  // List order decides between overlapping faults, so a narrow one has to come before a general
  // one. A fault is not used up by matching.
  for (const Json& object : faults) {
    Fault fault = fault_from(object);
    if (applies(fault, program, args, number)) {
      return fault;
    }
  }
  return std::nullopt;
}

}  // namespace quorvine::platform_tools
