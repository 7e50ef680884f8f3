#pragma once
// The command table: the page's 102 named commands with their arguments, their mode (on the main
// thread, on a worker, or as a guarded read) and their replies; one dispatch for every caller.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "lifecycle/lifecycle.hpp"
#include "shell/main_loop.hpp"
#include "store/app_log.hpp"
#include "store/error.hpp"
#include "store/not_available.hpp"
#include "store/record.hpp"

namespace quorvine::shell {

enum class Mode { Sync, Async, GuardedRead };
// Record: a record's object form or its array of values, as the record reader takes both.
enum class Shape { String, Uuid, Boolean, Unsigned, Array, Object, Record };

struct Argument {
  std::string_view key;
  Shape shape;
  bool optional = false;
  // A second spelling the key is also taken under; both at once are refused.
  std::string_view also{};
};

struct CommandEntry {
  std::string_view name;
  std::vector<Argument> arguments;
  Mode mode;
  // A sync command whose body is pure work on its arguments and may take long (an inspection of
  // several MB): it is taken on the main thread in turn, but its body runs on a worker, so the
  // main thread goes on answering the other sync commands meanwhile.
  bool body_off_main = false;
  // Its body may wait on the system for many seconds: it runs on the blocking pool, not on a
  // worker of the asynchronous commands.
  bool body_blocking = false;
};

// The table in registration order.
const std::vector<CommandEntry>& command_entries();

// What a call produced: the reply, the owner's error record, or the shell's own refusal.
struct Reply {
  enum class Kind { Ok, Failed, NotFound, BadArguments } kind = Kind::Ok;
  std::string body;  // JSON: the reply, an AppErrorDto, or a string with the shell's text
};

// A handler's outcome: the reply's JSON text, the owner's error record, or an argument refusal.
struct HandlerFailure {
  bool bad_argument = false;
  std::string key;     // for bad_argument
  std::string reason;  // for bad_argument
  AppErrorDto dto;     // otherwise
};
using Outcome = base::Result<std::string, HandlerFailure>;
using Handler = std::function<Outcome(const base::json::Value& args)>;

// Reads the arguments as the record `Args` (its keys are the command's); a refusal names the key.
template <typename Args>
base::Result<Args, HandlerFailure> read_args(const base::json::Value& args) {
  auto parsed = record::parse<Args>(base::json::write_compact(args));
  if (!parsed.ok()) {
    return base::fail(HandlerFailure{true, "", parsed.error(), {}});
  }
  return std::move(parsed).value();
}

// The JSON reply of an owner's result.
template <typename T>
Outcome reply(base::Result<T, AppErrorDto> result) {
  if (!result.ok()) {
    return base::fail(HandlerFailure{false, "", "", std::move(result).error()});
  }
  if constexpr (std::is_same_v<T, base::Unit>) {
    return std::string("null");
  } else if constexpr (std::is_same_v<T, base::json::Value>) {
    return base::json::write_compact(result.value());
  } else {
    return record::write_compact(result.value());
  }
}

// Converts an application error at the command boundary (and logs it, as `dto` does).
Outcome failure(AppError error);

class CommandTable {
 public:
  // Sync commands run on `main`; guarded reads check `lifecycle`.
  CommandTable(MainLoop& main, const lifecycle::Lifecycle& lifecycle);

  // Gives a table command its handler; a name outside the table is a programming error.
  void wire(std::string_view name, Handler handler);
  // Table names without an owner yet: each answers the not-available error.
  std::vector<std::string_view> unwired() const;

  // One call: the name, then the arguments' JSON object (empty text: no arguments). Returns at
  // once; `done` gets the reply exactly once, on whichever thread produced it (the main thread, a
  // worker, the blocking pool or this thread). It must be short.
  void dispatch_async(std::string_view name, std::string arguments,
                      std::function<void(Reply)> done) const;
  // The same call, waiting on this thread for the reply.
  Reply dispatch(std::string_view name, std::string_view arguments) const;

 private:
  MainLoop& main_;
  const lifecycle::Lifecycle& lifecycle_;
  std::map<std::string, Handler, std::less<>> handlers_;
};

// The reply of a command whose owner is not part of this build yet.
inline constexpr std::string_view kNotAvailableText = error::kNotAvailableText;

}  // namespace quorvine::shell
