#pragma once
// The application's and the worker's ends of the status-menu line exchange: snapshots of
// everything the menu shows go to the worker, events come back, one compact JSON value per line.

#include <cstdio>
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

}  // namespace quorvine::macos_menu_panel::process
