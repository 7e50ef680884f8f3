/*
 * Turns page requests about proxied programs into replies. A typical handler reads its arguments,
 * passes the gate, hands the work to the blocking pool and waits there for a result to write as
 * compact JSON. Launch, list, save and delete open the store inside their task, while inspecting
 * and choosing need none. The handlers share one context through a shared pointer; its manager,
 * guard and main loop are references, so their owners must outlive the command table.
 */
#include "shell/program_commands.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

#include "base/sync.hpp"
#include "base/threads.hpp"
#include "programs/app_binding_macos.hpp"
#include "programs/capabilities.hpp"

namespace quorvine::shell {
namespace {

// An absent `refresh` is read as false by both handlers that take it.
struct RefreshArgs {
  std::optional<bool> refresh;
};

inline auto record_table(record::Tag<RefreshArgs>) {
  return record::table<RefreshArgs>("RefreshArgs",
                                    record::optional("refresh", &RefreshArgs::refresh));
}

// Names the program and the revision the page last saw; launch and delete pass both on. Both keys
// are required, so the 0 only stands until parsing.
struct ProgramIdArgs {
  base::Uuid program_id;
  std::uint64_t expected_revision = 0;
};

inline auto record_table(record::Tag<ProgramIdArgs>) {
  return record::table<ProgramIdArgs>(
      "ProgramIdArgs", record::required("programId", &ProgramIdArgs::program_id),
      record::required("expectedRevision", &ProgramIdArgs::expected_revision));
}

Outcome unlogged_failure(const AppError& error) {
  return base::fail(HandlerFailure{false, "", "", error.dto()});
}

// The command's work, on the blocking pool; a task that ends without a result is a runtime error.
Outcome on_blocking_pool(std::function<Result<program_proxy::ProgramState>()> work) {
  // The caller's thread waits here until the pool has run the task, so the reply is complete when
  // the handler returns.
  auto future = base::blocking_pool().submit(std::move(work));
  {
    // The inner braces limit this scope to the wait; it has ended before the result is taken.
    const base::WaitScope lend_place;
    future.wait();
  }
  // Two layers: the optional tells whether the task left a result at all, the `Result` inside it
  // whether the work succeeded.
  std::optional<Result<program_proxy::ProgramState>> done = future.take();
  if (!done) {
    return unlogged_failure(AppError::runtime(future.failure()));
  }
  if (!done->ok()) {
    return unlogged_failure(done->error());
  }
  return record::write_compact(done->value());
}

// The work of a command on the opened store, as one task of the blocking pool.
template <typename Work>
Outcome store_work(const std::shared_ptr<ProgramCommandContext>& shared, Work work) {
  // The task runs on another thread and so holds its own copies. Opening the store belongs to the
  // task too, which keeps that off the calling thread; `work` gets a reference that lasts only for
  // its call.
  return on_blocking_pool([shared, work]() -> Result<program_proxy::ProgramState> {
    auto store = shared->open_store();
    if (!store.ok()) {
      return fail(std::move(store).error());
    }
    return work(store.value());
  });
}

// The gate first; `admitted` runs only when the capability is open.
template <typename Body>
Handler gated(Body admitted) {
  // The gate is asked at each call, not once at wiring. The handlers below build a gated handler
  // and call it at once with the same arguments, so their bodies may capture locals by reference;
  // a stored one may not.
  return [admitted](const base::json::Value& args) -> Outcome {
    if (auto gate = capabilities::require_program_proxy(); !gate.ok()) {
      return unlogged_failure(gate.error());
    }
    return admitted(args);
  };
}

struct PathArgs {
  std::string path;
};

inline auto record_table(record::Tag<PathArgs>) {
  return record::table<PathArgs>("PathArgs", record::required("path", &PathArgs::path));
}

// Any other work on the blocking pool, its reply written by `write`.
template <typename T, typename Work>
Outcome blocking(Work work) {
  // `T` appears only in the reply, so callers name it; `Work` is deduced. The steps are those of
  // `on_blocking_pool`, for results other than a `ProgramState`.
  auto future = base::blocking_pool().submit(std::move(work));
  {
    const base::WaitScope lend_place;
    future.wait();
  }
  std::optional<Result<T>> done = future.take();
  if (!done) {
    return unlogged_failure(AppError::runtime(future.failure()));
  }
  if (!done->ok()) {
    return unlogged_failure(done->error());
  }
  return record::write_compact(done->value());
}

constexpr std::string_view kBadApplicationPathText = "应用路径格式不正确";
// Said when the panel's promise went away without a value. An empty choice is different: it is
// passed on as a success.
constexpr std::string_view kPanelClosedText = "文件选择窗口已关闭";

}  // namespace

void wire_program_commands(CommandTable& table, ProgramCommandContext context) {
  auto shared = std::make_shared<ProgramCommandContext>(std::move(context));
  // Builds a new `Services` for each call, inside the pool task. The last two members stay empty.
  auto services = [shared] {
    return program_proxy::Services{shared->manager, shared->core_running, {}, {}};
  };

  // Marks the event loop's thread, where the open panel must run and a tracked launch never may.
  shared->main.post([] { app_binding::macos::mark_main_thread(); });

  table.wire("list_installed_proxy_applications",
             [shared](const base::json::Value& args) -> Outcome {
               auto read = read_args<RefreshArgs>(args);
               if (!read.ok()) {
                 return base::fail(std::move(read).error());
               }
               const bool refresh = read.value().refresh.value_or(false);
               return gated([&](const base::json::Value&) -> Outcome {
                 // `list` runs on the handler's own thread and gets a way to post a scan to the
                 // pool. Nothing here waits for that scan; the reply is the snapshot as `list`
                 // returned it.
                 const auto snapshot =
                     shared->manager.picker().list(refresh, [](std::function<void()> scan) {
                       (void)base::blocking_pool().post(std::move(scan));
                     });
                 return record::write_compact(snapshot);
               })(args);
             });

  table.wire("inspect_proxy_application", [](const base::json::Value& args) -> Outcome {
    auto read = read_args<PathArgs>(args);
    if (!read.ok()) {
      return base::fail(std::move(read).error());
    }
    // Copied out of the parsed arguments so that the task can take a copy of its own.
    const std::string path = read.value().path;
    return gated([&](const base::json::Value&) {
      return blocking<app_binding::InstalledApplication>(
          [path]() -> Result<app_binding::InstalledApplication> {
            // The format is checked first, so `inspect` sees only paths that passed it.
            if (!program_proxy::valid_stored_path(path)) {
              return fail(program_proxy::invalid(kBadApplicationPathText));
            }
            auto application = app_binding::desktop::inspect(path);
            if (!application) {
              return fail(program_proxy::invalid(application.error()));
            }
            return app_binding::to_installed(*application);
          });
    })(args);
  });

  // Takes no arguments and works in two stages: the main loop runs the panel and fulfils a
  // promise, while a pool task waits for it and this thread waits for the pool task.
  table.wire("choose_proxy_program", [shared](const base::json::Value& args) -> Outcome {
    return gated([&](const base::json::Value&) -> Outcome {
      using Chosen = app_binding::TextResult<std::optional<std::string>>;
      // Held by this frame and by the posted task, until each lets go of it.
      auto channel = std::make_shared<base::Promise<Chosen>>();
      // Taken before the post, since the main loop may fulfil and drop the promise as soon as it
      // has the task.
      auto result = channel->future();
      // The promise goes with the task: dropped unrun, the wait below ends without a result.
      if (!shared->main.post([channel]() mutable {
            channel->set_value(app_binding::macos::choose());
            channel.reset();
          })) {
        return unlogged_failure(AppError::platform("主窗口已关闭，无法打开文件选择窗口"));
      }
      // Without this the frame would keep the promise alive after the loop dropped its task, and
      // the wait below would never end.
      channel.reset();
      return blocking<std::optional<std::string>>(
          [result = std::move(result)]() mutable -> Result<std::optional<std::string>> {
            result.wait();
            std::optional<Chosen> chosen = result.take();
            if (!chosen) {
              return fail(program_proxy::invalid(kPanelClosedText));
            }
            if (!*chosen) {
              return fail(program_proxy::invalid(chosen->error()));
            }
            // The first star opens the optional from the future, the second the panel's own
            // result; what is left may still be an empty choice.
            return std::move(**chosen);
          });
    })(args);
  });

  // The one handler here that passes the mutation guard on. Running in the pool keeps the launch
  // off the event loop's thread marked above.
  table.wire("launch_proxy_program", [shared, services](const base::json::Value& args) -> Outcome {
    auto read = read_args<ProgramIdArgs>(args);
    if (!read.ok()) {
      return base::fail(std::move(read).error());
    }
    const ProgramIdArgs ids = read.value();
    return gated([&](const base::json::Value&) {
      return store_work(shared, [shared, services, ids](const storage::AppStorage& store) {
        return program_proxy::launch_proxy_program(store, services(), shared->guard, ids.program_id,
                                                   ids.expected_revision);
      });
    })(args);
  });

  table.wire("list_proxy_programs", [shared, services](const base::json::Value& args) -> Outcome {
    auto read = read_args<RefreshArgs>(args);
    if (!read.ok()) {
      return base::fail(std::move(read).error());
    }
    const bool refresh = read.value().refresh.value_or(false);
    return gated([&](const base::json::Value&) {
      return store_work(shared, [services, refresh](const storage::AppStorage& store) {
        return program_proxy::list_proxy_programs(store, services(), refresh);
      });
    })(args);
  });

  table.wire("save_proxy_program", [shared, services](const base::json::Value& args) -> Outcome {
    // `input` is written back to text and parsed by itself, so that a parse error can be reported
    // against that one argument.
    auto input =
        record::parse<program_proxy::ProgramInput>(base::json::write_compact(args.at("input")));
    if (!input.ok()) {
      // Unlike `unlogged_failure`, this sets the flag and names the argument with the parser's
      // text, leaving the dto empty.
      return base::fail(HandlerFailure{true, "input", input.error(), {}});
    }
    const auto expected = args.at("expectedRevision").get<std::uint64_t>();
    return gated([&](const base::json::Value&) {
      // The gated body runs at most once per request, so the parsed input can be moved into the
      // task.
      return store_work(shared, [services, input = std::move(input).value(),
                                 expected](const storage::AppStorage& store) {
        return program_proxy::save_proxy_program(store, services(), input, expected);
      });
    })(args);
  });

  table.wire("delete_proxy_program", [shared, services](const base::json::Value& args) -> Outcome {
    auto read = read_args<ProgramIdArgs>(args);
    if (!read.ok()) {
      return base::fail(std::move(read).error());
    }
    const ProgramIdArgs ids = read.value();
    return gated([&](const base::json::Value&) {
      return store_work(shared, [services, ids](const storage::AppStorage& store) {
        return program_proxy::delete_proxy_program(store, services(), ids.program_id,
                                                   ids.expected_revision);
      });
    })(args);
  });
}

}  // namespace quorvine::shell
