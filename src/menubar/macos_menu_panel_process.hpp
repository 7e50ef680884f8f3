#pragma once
// The application's and the worker's ends of the status-menu line exchange: snapshots of
// everything the menu shows go to the worker, events come back, one compact JSON value per line.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "menubar/macos_menu_panel.hpp"
#include "store/record.hpp"

namespace quorvine::macos_menu_panel::process {

// The application's refusal of one earlier menu command.
struct Rejection {
  base::Uuid command;
  std::string detail;
  friend bool operator==(const Rejection&, const Rejection&) = default;
};

// Everything the menu shows, complete in every line.
struct Snapshot {
  std::string locale;
  Controls controls;
  Traffic traffic;
  std::optional<Rejection> rejection;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

inline auto record_table(record::Tag<Rejection>) {
  return record::table<Rejection>("Rejection", record::required("command", &Rejection::command),
                                  record::required("detail", &Rejection::detail));
}

inline auto record_table(record::Tag<Snapshot>) {
  return record::table<Snapshot>("Snapshot", record::required("locale", &Snapshot::locale),
                                 record::required("controls", &Snapshot::controls),
                                 record::required("traffic", &Snapshot::traffic),
                                 record::optional("rejection", &Snapshot::rejection));
}

// One message as it travels: compact JSON and a line feed.
std::string encode(const Snapshot& snapshot);
std::string encode(const Event& event);

// Decodes one line (its line feed may be included): one value, only white space after it.
base::Result<Snapshot, std::string> decode_snapshot(std::string_view line);
base::Result<Event, std::string> decode_event(std::string_view line);

// Application side: writes a snapshot straight to the worker's input pipe. A failed write may
// have left part of the line; the caller ends the exchange rather than write again.
base::Status<std::string> send(int fd, const Snapshot& snapshot);

// Worker side: writes an event to `out` under the stream's lock and flushes it.
base::Status<std::string> send(std::FILE* out, const Event& event);

// Worker side: reads one line from `in` under the stream's lock. Nothing when the input has
// ended; an error when reading fails, the line is not UTF-8 or not a valid snapshot.
base::Result<std::optional<Snapshot>, std::string> receive(std::FILE* in);

// The application's side of the status menu: starts the worker (this executable with the worker
// switch), feeds it the latest state, hands its events to a callback, restarts it when it exits
// and gives up after repeated quick exits. Copies share one state.
class MenuProcess {
 public:
  using Callback = std::function<void(const Event&)>;
  struct Timing {
    std::chrono::milliseconds quick_run{30'000};  // a run shorter than this is a quick exit
    std::chrono::milliseconds backoff_unit{250};  // before restart n of a series: n × this
  };
  struct Options {
    Timing timing;
    // The worker's executable; empty: the running one.
    std::filesystem::path executable;
    // Standard-error lines of the supervision.
    std::function<void(const std::string&)> error_line;
    // Called once on the supervision thread when supervision gives up or a restart fails.
    std::function<void()> gave_up;
  };

  MenuProcess();
  explicit MenuProcess(Options options);

  // Starts the first worker and the supervision; fails when already started or stopped, or
  // when the worker cannot be started (nothing is left running then).
  base::Status<std::string> start(bool traffic_display, Callback callback);
  // True once started and while supervision has not given up.
  bool set_traffic(const Traffic& traffic);
  void refresh_locale();
  void update_controls(const Controls& controls);
  void reject(const base::Uuid& command, std::string detail);
  // Ends supervision without waiting for it.
  void stop();
  bool menu_open() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The switch that makes this executable the status-menu worker.
inline constexpr std::string_view kWorkerSwitch = "--quorvine-status-menu-worker";

}  // namespace quorvine::macos_menu_panel::process
