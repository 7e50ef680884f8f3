#pragma once
// The lines the application and its window process exchange over their socket: commands to the
// window (open, show, navigate, alert and its dismissal, theme, tray) and the window's events
// (ready, shown, closed, web process ended, page loaded, alert answered, tray chosen). One JSON
// record a line.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "shell/appearance.hpp"
#include "store/record.hpp"

namespace quorvine::appearance {
inline auto record_enum(record::Tag<NativeTheme>) {
  return record::enumeration<NativeTheme>("NativeTheme", {{NativeTheme::Light, "light"},
                                                          {NativeTheme::Dark, "dark"},
                                                          {NativeTheme::FollowSystem, "system"}});
}
}  // namespace quorvine::appearance

namespace quorvine::window_protocol {

// The longest line either side accepts; far above any message (the icon is the largest).
inline constexpr std::size_t kMaxLine = 1 << 20;

enum class CommandKind {
  Icon,  // `text`: the default window icon, PNG as hex
  Open,  // `text`: the page's address; creates the window, hidden
  Show,
  Unminimize,
  Focus,
  Navigate,  // `text`: the address
  Ask,       // `id`, `texts`: message, first button, second button
  Dismiss,   // `id`: takes that alert down unanswered (it answers no)
  Theme,     // `theme`
  Tray,      // `ids` and `texts`: the three items
  Relabel,   // `texts`: the items' new labels
  Traffic,   // `texts`: "true" or "false", the upload and the download rate in decimal
};

inline auto record_enum(record::Tag<CommandKind>) {
  return record::enumeration<CommandKind>("CommandKind", {{CommandKind::Icon, "icon"},
                                                          {CommandKind::Open, "open"},
                                                          {CommandKind::Show, "show"},
                                                          {CommandKind::Unminimize, "unminimize"},
                                                          {CommandKind::Focus, "focus"},
                                                          {CommandKind::Navigate, "navigate"},
                                                          {CommandKind::Ask, "ask"},
                                                          {CommandKind::Dismiss, "dismiss"},
                                                          {CommandKind::Theme, "theme"},
                                                          {CommandKind::Tray, "tray"},
                                                          {CommandKind::Relabel, "relabel"},
                                                          {CommandKind::Traffic, "traffic"}});
}

struct Command {
  CommandKind kind = CommandKind::Show;
  std::optional<std::string> text{};
  std::optional<std::uint64_t> id{};
  std::vector<std::string> ids{};
  std::vector<std::string> texts{};
  std::optional<appearance::NativeTheme> theme{};
};

inline auto record_table(record::Tag<Command>) {
  return record::table<Command>(
      "Command", record::required("kind", &Command::kind), record::optional("text", &Command::text),
      record::optional("id", &Command::id), record::optional("ids", &Command::ids),
      record::optional("texts", &Command::texts), record::optional("theme", &Command::theme));
}

enum class EventKind {
  Ready,         // `flag`: the system prefers dark
  Shown,         // the window became visible
  Closed,        // the user closed (hid) the window
  Terminated,    // the web process ended
  Loaded,        // `text`: the address a load finished with
  Answer,        // `id`, `flag`: the first button was chosen
  TrayActivate,  // the tray icon's own action
  TraySelected,  // `text`: the chosen item's id
  TrayFailed,    // `text`: why the tray could not be built
  Focused,       // the window gained the focus
};

inline auto record_enum(record::Tag<EventKind>) {
  return record::enumeration<EventKind>("EventKind", {{EventKind::Ready, "ready"},
                                                      {EventKind::Shown, "shown"},
                                                      {EventKind::Closed, "closed"},
                                                      {EventKind::Terminated, "terminated"},
                                                      {EventKind::Loaded, "loaded"},
                                                      {EventKind::Answer, "answer"},
                                                      {EventKind::TrayActivate, "trayActivate"},
                                                      {EventKind::TraySelected, "traySelected"},
                                                      {EventKind::TrayFailed, "trayFailed"},
                                                      {EventKind::Focused, "focused"}});
}

struct Event {
  EventKind kind = EventKind::Ready;
  std::optional<std::string> text{};
  std::optional<std::uint64_t> id{};
  std::optional<bool> flag{};
};

inline auto record_table(record::Tag<Event>) {
  return record::table<Event>(
      "Event", record::required("kind", &Event::kind), record::optional("text", &Event::text),
      record::optional("id", &Event::id), record::optional("flag", &Event::flag));
}

// One record as its line, ending in a line feed.
template <typename T>
std::string line_of(const T& message) {
  return record::write_compact(message) + '\n';
}

// Writes all of `bytes` to the socket; false when the peer is gone, or, with a `limit`, when the
// peer has not taken them within it (it stopped reading).
bool write_all(int fd, std::string_view bytes,
               std::optional<std::chrono::nanoseconds> limit = std::nullopt);

// Splits what a socket delivers into lines; a line longer than `kMaxLine` ends the stream.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its line feed; none at the end of the stream, on an error or on an
  // overlong line.
  std::optional<std::string> next();

 private:
  int fd_;
  std::string buffer_;
  bool ended_ = false;
};

// The bytes of lower-case or upper-case hex text; none when it is not an even run of hex digits.
std::optional<std::string> from_hex(std::string_view hex);

}  // namespace quorvine::window_protocol
