// The status-menu worker's status item on GTK: an AppIndicator with the menu's rows, exported to
// the status-notifier host, and a second copy of the same menu that pops up at the pointer (what
// a test opens and clicks through the worker's control pipe). The host tells the exported menu
// when it opens and closes it (dbusmenu's "opened" and "closed" events on its root); the copy
// reports its showing and hiding the same way.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/indicator_item.hpp"
#include "desktop/indicator_traffic.hpp"
#include "menubar/macos_menu_panel_menu.hpp"
#include "menubar/macos_menu_panel_worker.hpp"
#include "menubar/traffic_monitor_macos_layout.hpp"
#include "menubar/traffic_monitor_macos_title.hpp"

namespace quorvine::desktop {
namespace {

namespace menu = macos_menu_panel::menu;
using macos_menu_panel::worker::Toolkit;

constexpr const char* kIndicatorId = "quorvine-status-menu";
constexpr const char* kTitle = "Quorvine";
constexpr const char* kRowKey = "quorvine-row";
// The indicator's exported menu, a property of the indicator object.
constexpr const char* kMenuServerProperty = "dbus-menu-server";
constexpr int kLastTag = menu::tag::kOpenRouteSettings;

bool has_checkmark(int row_tag) {
  return row_tag == menu::tag::kSystemProxy || row_tag == menu::tag::kTun ||
         row_tag == menu::tag::kRoute;
}

// One copy of the main menu and the route menu, rows by tag.
struct MenuCopy {
  GtkWidget* main = nullptr;
  GtkWidget* route = nullptr;
  std::array<GtkWidget*, kLastTag + 1> rows{};
};

class GtkStatusMenu final : public Toolkit {
 public:
  explicit GtkStatusMenu(std::string icon) : icon_(std::move(icon)) {}

  base::Status<std::string> install(Handlers handlers) override {
    handlers_ = std::move(handlers);
    build(exported_);
    build(shown_);
    g_signal_connect(shown_.main, "show", G_CALLBACK(&GtkStatusMenu::on_show), this);
    g_signal_connect(shown_.main, "hide", G_CALLBACK(&GtkStatusMenu::on_hide), this);
    // An indicator takes its image from a file: the icon, written to the runtime folder.
    if (const auto folder = write_icon()) {
      item_.set_icon(*folder, kIndicatorId, kTitle);
    }
    item_.set_title(kTitle);
    if (!item_.make(kIndicatorId, GTK_MENU(exported_.main), nullptr,
                    [this](AppIndicator* indicator) { watch_exported_menu(indicator); })) {
      return base::fail(std::string("菜单栏按钮不可用"));
    }
    item_.set_status(APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  void draw(const menu::MenuState& state) override {
    // Setting a checkmark activates the row in GTK; that is no click.
    drawing_ = true;
    for (MenuCopy* copy : {&exported_, &shown_}) {
      const GtkTextDirection direction =
          state.right_to_left() ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR;
      gtk_widget_set_direction(copy->main, direction);
      gtk_widget_set_direction(copy->route, direction);
      for (int row_tag = 1; row_tag <= kLastTag; ++row_tag) {
        GtkWidget* item = copy->rows[static_cast<std::size_t>(row_tag)];
        const menu::Row& row = state.row(row_tag);
        gtk_widget_set_direction(item, direction);
        if (row.title != gtk_menu_item_get_label(GTK_MENU_ITEM(item))) {
          gtk_menu_item_set_label(GTK_MENU_ITEM(item), row.title.c_str());
        }
        gtk_widget_set_sensitive(item, row.enabled ? TRUE : FALSE);
        gtk_widget_set_visible(item, row.hidden ? FALSE : TRUE);
        gtk_widget_set_tooltip_text(item, row.tooltip ? row.tooltip->c_str() : nullptr);
        if (has_checkmark(row_tag)) {
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), row.checked ? TRUE : FALSE);
        }
      }
    }
    drawing_ = false;
  }

  // Indicators carry a label beside their image but no tooltip of their own: the tooltip
  // becomes the indicator's title.
  base::Status<std::string> apply_title(const std::string& title,
                                        const std::string& tooltip) override {
    if (!item_) {
      return base::fail(std::string("native status button is missing"));
    }
    if (!item_.shows_title()) {
      return base::fail(std::string(indicator_traffic::kNoTitle));
    }
    show_brand_image();
    item_.set_label(indicator_traffic::label_of(title));
    item_.set_title(tooltip);
    return {};
  }

  void clear_title(const std::string& tooltip) override {
    if (!item_) {
      return;
    }
    show_brand_image();
    item_.set_label("");
    item_.set_title(tooltip);
  }

  // Nothing tints a template image here: it is shown in the form that reads on any panel.
  base::Status<std::string> apply_bitmap(const traffic_monitor::macos_layout::RgbaImage& bitmap,
                                         const std::string& tooltip) override {
    if (!item_) {
      return base::fail(std::string("native status button is missing"));
    }
    auto image = traffic_monitor::macos_title::status_image(
        traffic_monitor::macos_layout::for_untinted_panel(bitmap), false);
    if (!image) {
      return base::fail(std::move(image).error());
    }
    // Two names in turn, so that the host reads the new file rather than its cached image.
    const std::string name =
        std::string(kIndicatorId) + (bitmap_turn_ ? "-traffic-a" : "-traffic-b");
    bitmap_turn_ = !bitmap_turn_;
    const std::filesystem::path folder =
        std::filesystem::path(g_get_user_runtime_dir()) / kIndicatorId;
    if (auto written = indicator_traffic::write_image(folder, name, image->png); !written) {
      return written;
    }
    item_.set_icon(folder.string(), name, tooltip);
    item_.set_title(tooltip);
    bitmap_shown_ = true;
    return {};
  }

  void set_accessible_label(const std::string& label) override {
    if (item_ && !icon_folder_.empty()) {
      item_.set_icon("", kIndicatorId, label);
    }
  }

  void post(std::function<void()> work) override {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void run() override { gtk_main(); }

  void uninstall() override {
    handlers_ = {};
    item_.set_status(APP_INDICATOR_STATUS_PASSIVE);
    if (shown_.main != nullptr) {
      gtk_menu_popdown(GTK_MENU(shown_.main));
    }
  }

  // The shown copy pops up where the pointer is, as the indicator's own menu would.
  void open_menu() override {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    GdkRectangle at{0, 0, 1, 1};
    if (pointer != nullptr) {
      gdk_device_get_position(pointer, nullptr, &at.x, &at.y);
    }
    gtk_menu_popup_at_rect(GTK_MENU(shown_.main), gdk_get_default_root_window(), &at,
                           GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  }

  void close_menu() override { gtk_menu_popdown(GTK_MENU(shown_.main)); }

  // A row chosen as a click does it: the menu goes, then the row is activated.
  void click(int row_tag) override {
    if (row_tag < 1 || row_tag > kLastTag) {
      return;
    }
    gtk_menu_popdown(GTK_MENU(shown_.main));
    gtk_menu_item_activate(GTK_MENU_ITEM(shown_.rows[static_cast<std::size_t>(row_tag)]));
  }

 private:
  void build(MenuCopy& copy) {
    copy.main = gtk_menu_new();
    copy.route = gtk_menu_new();
    // The menus live as long as the process; the indicator and the popup only borrow them.
    g_object_ref_sink(copy.main);
    g_object_ref_sink(copy.route);
    for (const menu::Slot& slot : menu::layout()) {
      GtkWidget* parent = slot.menu == menu::Which::Main ? copy.main : copy.route;
      if (slot.tag == 0) {
        GtkWidget* separator = gtk_separator_menu_item_new();
        gtk_widget_show(separator);
        gtk_menu_shell_append(GTK_MENU_SHELL(parent), separator);
        continue;
      }
      GtkWidget* item = has_checkmark(slot.tag) ? gtk_check_menu_item_new_with_label("")
                                                : gtk_menu_item_new_with_label("");
      g_object_set_data(G_OBJECT(item), kRowKey, GINT_TO_POINTER(slot.tag));
      g_signal_connect(item, "activate", G_CALLBACK(&GtkStatusMenu::on_activate), this);
      gtk_widget_show(item);
      gtk_menu_shell_append(GTK_MENU_SHELL(parent), item);
      copy.rows[static_cast<std::size_t>(slot.tag)] = item;
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(copy.rows[menu::tag::kRoute]), copy.route);
  }

  // The root of the menu the indicator exports: the host sends it "opened" and "closed". An
  // indicator made again may export the same root, which is watched once.
  void watch_exported_menu(AppIndicator* indicator) {
    GObjectClass* indicator_class = G_OBJECT_GET_CLASS(indicator);
    if (g_object_class_find_property(indicator_class, kMenuServerProperty) == nullptr) {
      return;
    }
    DbusmenuServer* server = nullptr;
    g_object_get(indicator, kMenuServerProperty, &server, nullptr);
    if (server == nullptr) {
      return;
    }
    DbusmenuMenuitem* root = nullptr;
    g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &root, nullptr);
    g_object_unref(server);
    if (root == nullptr) {
      return;
    }
    if (std::find(watched_roots_.begin(), watched_roots_.end(), root) != watched_roots_.end()) {
      g_object_unref(root);
      return;
    }
    // The reference taken above keeps the root for the process's life, as the menus are kept.
    watched_roots_.push_back(root);
    g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_EVENT,
                     G_CALLBACK(&GtkStatusMenu::on_exported_event), this);
  }

  static gboolean on_exported_event(DbusmenuMenuitem*, const gchar* name, GVariant*, guint,
                                    gpointer self) {
    auto* toolkit = static_cast<GtkStatusMenu*>(self);
    if (g_strcmp0(name, DBUSMENU_MENUITEM_EVENT_OPENED) == 0 && toolkit->handlers_.will_open) {
      toolkit->handlers_.will_open();
    } else if (g_strcmp0(name, DBUSMENU_MENUITEM_EVENT_CLOSED) == 0 &&
               toolkit->handlers_.did_close) {
      toolkit->handlers_.did_close();
    }
    return FALSE;  // the menu's own handling goes on
  }

  void show_brand_image() {
    if (bitmap_shown_ && !icon_folder_.empty()) {
      item_.set_icon(icon_folder_, kIndicatorId, kTitle);
    }
    bitmap_shown_ = false;
  }

  std::optional<std::string> write_icon() {
    if (icon_.empty()) {
      return std::nullopt;
    }
    const std::filesystem::path folder =
        std::filesystem::path(g_get_user_runtime_dir()) / kIndicatorId;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    std::ofstream file(folder / (std::string(kIndicatorId) + ".png"), std::ios::binary);
    file.write(icon_.data(), static_cast<std::streamsize>(icon_.size()));
    if (error || !file) {
      return std::nullopt;
    }
    icon_folder_ = folder.string();
    return icon_folder_;
  }

  static void on_activate(GtkMenuItem* item, gpointer self) {
    auto* toolkit = static_cast<GtkStatusMenu*>(self);
    const int row_tag = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kRowKey));
    // The row carrying the route menu opens it; that is no choice.
    if (toolkit->drawing_ || row_tag == menu::tag::kRoute || !toolkit->handlers_.clicked) {
      return;
    }
    toolkit->handlers_.clicked(row_tag);
  }

  static void on_show(GtkWidget*, gpointer self) {
    auto* toolkit = static_cast<GtkStatusMenu*>(self);
    if (toolkit->handlers_.will_open) {
      toolkit->handlers_.will_open();
    }
  }

  static void on_hide(GtkWidget*, gpointer self) {
    auto* toolkit = static_cast<GtkStatusMenu*>(self);
    if (toolkit->handlers_.did_close) {
      toolkit->handlers_.did_close();
    }
  }

  std::string icon_;
  std::string icon_folder_;
  Handlers handlers_;
  IndicatorItem item_;
  std::vector<DbusmenuMenuitem*> watched_roots_;
  MenuCopy exported_;
  MenuCopy shown_;
  bool drawing_ = false;
  bool bitmap_shown_ = false;
  bool bitmap_turn_ = false;
};

}  // namespace
}  // namespace quorvine::desktop

// The status item's toolkit on the session's display, owned by the caller; none when no display
// can be opened.
extern "C" __attribute__((visibility("default"))) quorvine::macos_menu_panel::worker::Toolkit*
quorvine_open_status_menu(const char* icon, std::size_t size) {
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    return nullptr;
  }
  return new quorvine::desktop::GtkStatusMenu(icon != nullptr ? std::string(icon, size)
                                                              : std::string());
}
