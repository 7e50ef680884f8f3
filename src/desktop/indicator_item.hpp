#pragma once
// An AppIndicator that outlives a fault of the library's start on a busy machine. The indicator
// starts watching for the status-notifier watcher and asking for the session bus at once; when
// it sees the watcher before its bus has come, it asks for the watcher's proxy on no connection
// (GIO's critical "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed") and
// never registers the item, so no panel shows it. That failed step also keeps a reference to the
// indicator. The critical is watched for: the indicator is disposed of and made again, with the
// menu, icon, label, title and status it had.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <functional>
#include <string>

#include "base/result.hpp"

namespace quorvine::desktop {

class IndicatorItem {
 public:
  IndicatorItem() = default;
  ~IndicatorItem();
  IndicatorItem(const IndicatorItem&) = delete;
  IndicatorItem& operator=(const IndicatorItem&) = delete;

  // Makes the indicator `id` exporting `menu`; `secondary`, when given, is the middle click's
  // row. `made` runs after each making, the first included, with the new indicator.
  base::Status<std::string> make(const std::string& id, GtkMenu* menu, GtkWidget* secondary,
                                 std::function<void(AppIndicator*)> made = {});

  explicit operator bool() const { return indicator_ != nullptr; }

  // The icon `name` from the theme folder `folder` (an empty folder keeps the last one).
  void set_icon(const std::string& folder, const std::string& name, const std::string& description);
  void set_label(const std::string& label);
  void set_title(const std::string& title);
  void set_status(AppIndicatorStatus status);
  // Whether a status-notifier host shows the indicator (and so its label).
  bool shows_title() const;
  // Makes the indicator again when no host shows it: after the library's fault.
  void remake_if_lost();

 private:
  void build();

  std::string id_;
  GtkMenu* menu_ = nullptr;
  GtkWidget* secondary_ = nullptr;
  std::function<void(AppIndicator*)> made_;
  AppIndicator* indicator_ = nullptr;
  std::string icon_folder_;
  std::string icon_name_;
  std::string icon_description_;
  std::string label_;
  std::string title_;
  AppIndicatorStatus status_ = APP_INDICATOR_STATUS_PASSIVE;
};

}  // namespace quorvine::desktop
