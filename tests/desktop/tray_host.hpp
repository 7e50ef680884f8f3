#pragma once
// A session bus of the test's own (Debian's dbus-daemon as a child) with a status-notifier host
// on it: the watcher that status items register with, and the host's side of an item's exported
// menu (its layout, and the events a panel sends when it opens, closes or clicks it).

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kernel_standin/child_process.hpp"

namespace quorvine::test {

class TrayHost {
 public:
  // One row of the exported menu as the host reads it; absent properties take dbusmenu's
  // defaults (enabled, visible, no checkmark).
  struct MenuItem {
    int id = 0;
    std::string label;
    bool enabled = true;
    bool visible = true;
    int toggle_state = -1;
  };

  // The bus listens in `folder`; `error()` says what failed.
  explicit TrayHost(const std::filesystem::path& folder);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  const std::string& error() const { return error_; }
  // What a process on this bus takes as DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

  // Waits until a status item has registered with the watcher.
  bool wait_for_item(std::chrono::milliseconds limit);
  // The registered item's exported menu, read from its Menu property.
  std::optional<std::string> menu_path();
  // Every row of the exported menu, depth first; none when it cannot be read.
  std::optional<std::vector<MenuItem>> layout();
  // An event to a row of the menu ("opened", "closed" and "clicked"; the root is row 0). Before
  // "opened", the host asks the menu to get ready, as panels do.
  bool send_event(int id, const std::string& event);

 private:
  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* property, GError**, gpointer self);
  GVariant* call(const std::string& path, const char* interface, const char* method,
                 GVariant* parameters, const char* reply_type);

  std::string error_;
  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
  std::thread loop_thread_;
  std::mutex mutex_;
  std::condition_variable registered_;
  std::string item_name_;  // under mutex_
  std::string item_path_;  // under mutex_
  std::string menu_path_;
};

}  // namespace quorvine::test
