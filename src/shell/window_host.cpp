/*
 * Serves the window side of the socket with two threads. A reader thread parses each incoming line
 * into a command and posts it to the main loop, where `Host::dispatch` applies it to the desktop;
 * the desktop's callbacks return through `Host::send` as event lines. Commands therefore reach the
 * desktop on the main thread, while the reader only parses and posts. The reader borrows the loop
 * and the host from the stack of `run`, which has to join it before returning.
 */
#include "shell/window_host.hpp"

#include <sys/socket.h>

#include <charconv>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/opener.hpp"
#include "shell/main_loop.hpp"
#include "shell/window_protocol.hpp"

namespace quorvine::window_host {
namespace {

// The traffic a command carries; none when its texts are not three numbers after a flag.
std::optional<shell::TrayTraffic> traffic_of(const window_protocol::Command& command) {
  if (command.texts.size() != 3 || (command.texts[0] != "true" && command.texts[0] != "false")) {
    return std::nullopt;
  }
  shell::TrayTraffic traffic{.enabled = command.texts[0] == "true"};
  for (const auto& [text, value] : {std::pair{&command.texts[1], &traffic.upload},
                                    std::pair{&command.texts[2], &traffic.download}}) {
    const char* end = text->data() + text->size();
    // `from_chars` stops at the first character it cannot use, so the stopping point is checked as
    // well: "12x" yields 12 with one character left over and is refused.
    const auto parsed = std::from_chars(text->data(), end, *value);
    if (text->empty() || parsed.ec != std::errc() || parsed.ptr != end) {
      return std::nullopt;
    }
  }
  return traffic;
}

using window_protocol::Command;
using window_protocol::CommandKind;
using window_protocol::Event;
using window_protocol::EventKind;

class Host {
 public:
  Host(int fd, shell::Desktop& desktop) : fd_(fd), desktop_(desktop) {}

  // The mutex keeps two lines from mixing should callbacks come from different threads. A failed
  // write is not reported: when the application has gone, the reader in `run` meets the end of the
  // stream and quits the loop.
  void send(Event event) {
    const std::lock_guard lock(send_mutex_);
    (void)window_protocol::write_all(fd_, window_protocol::line_of(event));
  }

  void dispatch(const Command& command) {
    const std::string text = command.text.value_or("");
    switch (command.kind) {
      case CommandKind::Icon:
        // Text that does not decode as hex leaves the current icon in place.
        if (const auto png = window_protocol::from_hex(text)) {
          desktop_.set_default_icon(*png);
        }
        break;
      case CommandKind::Open:
        desktop_.create_main_window(
            text, shell::WebviewEvents{
                      .terminated = [this] { send(Event{.kind = EventKind::Terminated}); },
                      .finished =
                          [this](const std::string& url) {
                            send(Event{.kind = EventKind::Loaded, .text = url});
                          },
                      .visibility =
                          [this](bool shown) {
                            send(Event{.kind = shown ? EventKind::Shown : EventKind::Closed});
                          },
                      .focused = [this] { send(Event{.kind = EventKind::Focused}); },
                      // The opener waits for its handler; never on the main thread.
                      .open_link =
                          [](const std::string& url) {
                            std::thread([url] { (void)platform::open_url(url); }).detach();
                          },
                  });
        break;
      case CommandKind::Show:
        (void)desktop_.show();
        break;
      case CommandKind::Unminimize:
        (void)desktop_.unminimize();
        break;
      case CommandKind::Focus:
        (void)desktop_.focus();
        break;
      case CommandKind::Navigate:
        (void)desktop_.navigate(text);
        break;
      case CommandKind::Ask: {
        // The alert runs a loop of its own, which dispatches the commands that come meanwhile.
        const auto& texts = command.texts;
        const std::uint64_t id = command.id.value_or(0);
        // The id is pushed before the alert opens, so that a Dismiss dispatched by the alert's own
        // loop can find it. Nested alerts return innermost first, which keeps `pop_back` on the
        // right entry: with 4 and then 5 up, 5 leaves first.
        asking_.push_back(id);
        const bool first = texts.size() == 3 && desktop_.ask(texts[0], texts[1], texts[2]);
        asking_.pop_back();
        // An Answer goes out even when the texts were not three and no alert was shown, because
        // the asking side waits for one; its flag is then false.
        send(Event{.kind = EventKind::Answer, .id = id, .flag = first});
        break;
      }
      case CommandKind::Dismiss:
        // Only the alert on top can be taken down; an answered one is gone already.
        if (!asking_.empty() && asking_.back() == command.id.value_or(0)) {
          desktop_.dismiss_alert();
        }
        break;
      case CommandKind::Theme:
        desktop_.set_theme(command.theme.value_or(appearance::NativeTheme::FollowSystem));
        break;
      case CommandKind::Tray:
        build_tray(command);
        break;
      case CommandKind::Relabel:
        if (command.texts.size() == 3) {
          (void)desktop_.relabel_tray({command.texts[0], command.texts[1], command.texts[2]});
        }
        break;
      case CommandKind::Traffic:
        if (const auto traffic = traffic_of(command)) {
          (void)desktop_.show_tray_traffic(*traffic);
        }
        break;
    }
  }

 private:
  // Commands get no direct reply, so a wrong item count or a failed build is reported as a
  // TrayFailed event carrying the reason.
  void build_tray(const Command& command) {
    if (command.ids.size() != 3 || command.texts.size() != 3) {
      send(Event{.kind = EventKind::TrayFailed, .text = "the tray needs three items"});
      return;
    }
    auto built = desktop_.build_tray(
        {command.ids[0], command.ids[1], command.ids[2]},
        {command.texts[0], command.texts[1], command.texts[2]},
        shell::TrayHandlers{
            .activate = [this] { send(Event{.kind = EventKind::TrayActivate}); },
            .selected =
                [this](std::string_view id) {
                  send(Event{.kind = EventKind::TraySelected, .text = std::string(id)});
                },
        });
    if (!built) {
      send(Event{.kind = EventKind::TrayFailed, .text = built.error().display()});
    }
  }

  int fd_;
  shell::Desktop& desktop_;
  std::mutex send_mutex_;
  std::vector<std::uint64_t> asking_;  // the alerts up, innermost last; main thread only
};

}  // namespace

int run(int fd, shell::Desktop& desktop) {
  shell::MainLoop main;
  desktop.attach(main);
  Host host(fd, desktop);
  // Sent before the reader exists, so Ready precedes the answer to any command.
  host.send(Event{.kind = EventKind::Ready, .flag = desktop.prefers_dark()});
  std::thread reader([fd, &main, &host] {
    window_protocol::LineReader lines(fd);
    while (auto line = lines.next()) {
      auto command = record::parse<Command>(*line);
      if (!command.ok()) {
        break;  // not our application speaking: stop serving it
      }
      // A refused post ends the reader at once; the end of the stream or an unreadable line goes
      // on to `quit` instead.
      if (!main.post([&host, command = std::move(command.value())] { host.dispatch(command); })) {
        return;
      }
    }
    // The application is gone: so is its window.
    main.quit();
  });
  // The loop can end while the reader is still blocked in a read. Shutting the socket down makes
  // that read return; without it the join could wait forever.
  desktop.run(main);
  ::shutdown(fd, SHUT_RDWR);
  reader.join();
  return 0;
}

}  // namespace quorvine::window_host
