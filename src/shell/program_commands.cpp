#include "shell/program_commands.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

#include "base/sync.hpp"
#include "base/threads.hpp"
#include "programs/capabilities.hpp"
#include "store/not_available.hpp"

namespace quorvine::shell {
namespace {

struct RefreshArgs {
  std::optional<bool> refresh;
};

inline auto record_table(record::Tag<RefreshArgs>) {
  return record::table<RefreshArgs>("RefreshArgs",
                                    record::optional("refresh", &RefreshArgs::refresh));
}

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
  auto future = base::blocking_pool().submit(std::move(work));
  {
    const base::WaitScope lend_place;
    future.wait();
  }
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
  return [admitted](const base::json::Value& args) -> Outcome {
    if (auto gate = capabilities::require_program_proxy(); !gate.ok()) {
      return unlogged_failure(gate.error());
    }
    return admitted(args);
  };
}

// The commands whose work (the catalog, the picker, the launch) is not part of this build.
Outcome not_available(const base::json::Value&) {
  return unlogged_failure(AppError::conflict(std::string(error::kNotAvailableText)));
}

}  // namespace

void wire_program_commands(CommandTable& table, ProgramCommandContext context) {
  auto shared = std::make_shared<ProgramCommandContext>(std::move(context));
  auto services = [shared] {
    return program_proxy::Services{shared->manager, shared->core_running, {}, {}};
  };

  table.wire("list_installed_proxy_applications", [](const base::json::Value& args) -> Outcome {
    auto read = read_args<RefreshArgs>(args);
    if (!read.ok()) {
      return base::fail(std::move(read).error());
    }
    return gated(not_available)(args);
  });
  table.wire("inspect_proxy_application", gated(not_available));
  table.wire("choose_proxy_program", gated(not_available));
  table.wire("launch_proxy_program", [](const base::json::Value& args) -> Outcome {
    auto read = read_args<ProgramIdArgs>(args);
    if (!read.ok()) {
      return base::fail(std::move(read).error());
    }
    return gated(not_available)(args);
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
    auto input =
        record::parse<program_proxy::ProgramInput>(base::json::write_compact(args.at("input")));
    if (!input.ok()) {
      return base::fail(HandlerFailure{true, "input", input.error(), {}});
    }
    const auto expected = args.at("expectedRevision").get<std::uint64_t>();
    return gated([&](const base::json::Value&) {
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
