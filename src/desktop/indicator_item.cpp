#include "desktop/indicator_item.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace quorvine::desktop {
namespace {

// The items of this process; touched on the main loop only.
std::vector<IndicatorItem*>& items() {
  static std::vector<IndicatorItem*> all;
  return all;
}

bool remake_pending = false;

// GIO's criticals keep their line; the library's fault also makes the items again, on the main
// loop, once however many criticals came.
void on_gio_critical(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  g_log_default_handler(domain, level, message, nullptr);
  if (message == nullptr || std::strstr(message, "g_dbus_proxy_new:") == nullptr ||
      std::strstr(message, "G_IS_DBUS_CONNECTION") == nullptr) {
    return;
  }
  g_main_context_invoke(
      nullptr,
      [](gpointer) -> gboolean {
        if (!remake_pending) {
          remake_pending = true;
          g_idle_add(
              [](gpointer) -> gboolean {
                remake_pending = false;
                for (IndicatorItem* item : std::vector<IndicatorItem*>(items())) {
                  if (std::find(items().begin(), items().end(), item) != items().end()) {
                    item->remake_if_lost();
                  }
                }
                return G_SOURCE_REMOVE;
              },
              nullptr);
        }
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

}  // namespace

IndicatorItem::~IndicatorItem() {
  std::erase(items(), this);
  if (indicator_ != nullptr) {
    g_object_unref(indicator_);
  }
  if (menu_ != nullptr) {
    g_object_unref(menu_);
  }
}

base::Status<std::string> IndicatorItem::make(const std::string& id, GtkMenu* menu,
                                              GtkWidget* secondary,
                                              std::function<void(AppIndicator*)> made) {
  static const bool watching = [] {
    g_log_set_handler("GLib-GIO", G_LOG_LEVEL_CRITICAL, &on_gio_critical, nullptr);
    return true;
  }();
  (void)watching;
  id_ = id;
  // Ours as long as the item lives: a disposed indicator lets go of the menu it exported.
  menu_ = GTK_MENU(g_object_ref_sink(menu));
  secondary_ = secondary;
  made_ = std::move(made);
  build();
  if (indicator_ == nullptr) {
    return base::fail(std::string("the indicator could not be created"));
  }
  items().push_back(this);
  return {};
}

void IndicatorItem::build() {
  indicator_ = app_indicator_new(id_.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator_ == nullptr) {
    return;
  }
  if (!icon_folder_.empty()) {
    app_indicator_set_icon_theme_path(indicator_, icon_folder_.c_str());
  }
  if (!icon_name_.empty()) {
    app_indicator_set_icon_full(indicator_, icon_name_.c_str(), icon_description_.c_str());
  }
  if (!label_.empty()) {
    app_indicator_set_label(indicator_, label_.c_str(), "");
  }
  if (!title_.empty()) {
    app_indicator_set_title(indicator_, title_.c_str());
  }
  app_indicator_set_menu(indicator_, menu_);
  if (secondary_ != nullptr) {
    app_indicator_set_secondary_activate_target(indicator_, secondary_);
  }
  if (made_) {
    made_(indicator_);
  }
  app_indicator_set_status(indicator_, status_);
}

void IndicatorItem::remake_if_lost() {
  // An item a host shows is not the one that failed.
  if (indicator_ == nullptr || shows_title()) {
    return;
  }
  std::fprintf(stderr,
               "status item %s: never registered (its bus came after the watcher); made again\n",
               id_.c_str());
  AppIndicator* lost = indicator_;
  indicator_ = nullptr;
  // The failed step keeps a reference of its own, so the indicator is disposed of here: it gives
  // up its watch, its exported object and menu. Our reference stays for good: the library's
  // disposal cannot run twice, and its pending bus request still comes back to the shell.
  g_object_run_dispose(G_OBJECT(lost));
  build();
}

// Each setter keeps what it sets, for an indicator made again; before `make` it only keeps it.
void IndicatorItem::set_icon(const std::string& folder, const std::string& name,
                             const std::string& description) {
  if (!folder.empty() && folder != icon_folder_) {
    icon_folder_ = folder;
    if (indicator_ != nullptr) {
      app_indicator_set_icon_theme_path(indicator_, folder.c_str());
    }
  }
  icon_name_ = name;
  icon_description_ = description;
  if (indicator_ != nullptr) {
    app_indicator_set_icon_full(indicator_, name.c_str(), description.c_str());
  }
}

void IndicatorItem::set_label(const std::string& label) {
  label_ = label;
  if (indicator_ != nullptr) {
    app_indicator_set_label(indicator_, label.c_str(), "");
  }
}

void IndicatorItem::set_title(const std::string& title) {
  title_ = title;
  if (indicator_ != nullptr) {
    app_indicator_set_title(indicator_, title.c_str());
  }
}

void IndicatorItem::set_status(AppIndicatorStatus status) {
  status_ = status;
  if (indicator_ != nullptr) {
    app_indicator_set_status(indicator_, status);
  }
}

bool IndicatorItem::shows_title() const {
  if (indicator_ == nullptr) {
    return false;
  }
  gboolean connected = FALSE;
  g_object_get(G_OBJECT(indicator_), "connected", &connected, nullptr);
  return connected != FALSE;
}

}  // namespace quorvine::desktop
