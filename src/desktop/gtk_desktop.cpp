// The desktop on GTK: a window with a WebKit view of the page, GTK's dark-theme preference as the
// native appearance, and the tray through AppIndicator. Built as the module the window process
// loads; its entries are `quorvine_open_desktop` and `quorvine_run_open_panel`.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "desktop/indicator_item.hpp"
#include "desktop/indicator_traffic.hpp"
#include "menubar/traffic_monitor_macos_layout.hpp"
#include "menubar/traffic_monitor_macos_title.hpp"
#include "shell/desktop.hpp"
#include "shell/macos_window_recovery.hpp"

namespace quorvine::desktop {
namespace {

constexpr int kDefaultWidth = 1180;
constexpr int kDefaultHeight = 780;
constexpr int kMinimumWidth = 900;
constexpr int kMinimumHeight = 640;
constexpr const char* kTitle = "Quorvine";
constexpr const char* kIndicatorId = "quorvine";
constexpr int kFirstButton = 1;
constexpr int kSecondButton = 2;

class GtkDesktop final : public shell::Desktop {
 public:
  GtkDesktop() {
    GtkSettings* settings = gtk_settings_get_default();
    gboolean dark = FALSE;
    if (settings != nullptr) {
      g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    }
    system_dark_ = dark != FALSE;
  }

  void attach(shell::MainLoop& main) override {
    main_ = &main;
    main.drive_externally([this] { g_idle_add(&GtkDesktop::drain, this); });
  }

  void run(shell::MainLoop& main) override {
    if (main_ != &main) {
      attach(main);
    }
    g_idle_add(&GtkDesktop::drain, this);
    gtk_main();
  }

  void set_default_icon(std::string_view png) override {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) {
      return;
    }
    const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                              png.size(), nullptr) &&
                      gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* icon = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (icon != nullptr) {
      gtk_window_set_default_icon(icon);
      icon_ = std::string(png);
    }
    g_object_unref(loader);
  }

  void create_main_window(const std::string& page_address, shell::WebviewEvents events) override {
    origin_ = macos_window_recovery::origin_of(page_address);
    events_ = std::move(events);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), kTitle);
    gtk_window_set_default_size(GTK_WINDOW(window_), kDefaultWidth, kDefaultHeight);
    GdkGeometry minimum{};
    minimum.min_width = kMinimumWidth;
    minimum.min_height = kMinimumHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &minimum, GDK_HINT_MIN_SIZE);
    // Closing hides: the application keeps running behind its tray or status menu.
    g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    g_signal_connect(window_, "show", G_CALLBACK(&GtkDesktop::on_shown), this);
    g_signal_connect(window_, "hide", G_CALLBACK(&GtkDesktop::on_hidden), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkDesktop::on_focus_in), this);

    // Nothing of the page reaches the disk: the address carries the bridge's secret, so no cache,
    // no history, no storage beyond this process's life.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    g_object_unref(context);
    // A page of forms and lists gains nothing from GPU compositing, and setting it up (often
    // failing over to software) delays the first paint.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkDesktop::on_terminated), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(&GtkDesktop::on_load_failed), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkDesktop::on_load_changed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkDesktop::on_decide_policy), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, page_address.c_str());
  }

  bool has_main_window() const override { return window_ != nullptr; }

  bool show() override {
    if (window_ == nullptr) {
      return false;
    }
    gtk_widget_show(window_);
    return true;
  }

  bool unminimize() override {
    if (window_ == nullptr) {
      return false;
    }
    gtk_window_deiconify(GTK_WINDOW(window_));
    return true;
  }

  bool focus() override {
    if (window_ == nullptr) {
      return false;
    }
    gtk_window_present(GTK_WINDOW(window_));
    return true;
  }

  bool visible() const override { return window_ != nullptr && gtk_widget_get_visible(window_); }

  bool navigate(const std::string& address) override {
    if (view_ == nullptr) {
      return false;
    }
    webkit_web_view_load_uri(view_, address.c_str());
    return true;
  }

  bool ask(const std::string& message, const std::string& first,
           const std::string& second) override {
    GtkWidget* dialog =
        gtk_message_dialog_new(window_ != nullptr ? GTK_WINDOW(window_) : nullptr, GTK_DIALOG_MODAL,
                               GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", message.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), first.c_str(), kFirstButton, second.c_str(),
                           kSecondButton, nullptr);
    GtkWidget* outer = alert_;
    alert_ = dialog;
    const int answer = gtk_dialog_run(GTK_DIALOG(dialog));
    alert_ = outer;
    gtk_widget_destroy(dialog);
    return answer == kFirstButton;
  }

  void dismiss_alert() override {
    if (alert_ != nullptr) {
      gtk_dialog_response(GTK_DIALOG(alert_), GTK_RESPONSE_DELETE_EVENT);
    }
  }

  void set_theme(appearance::NativeTheme theme) override {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) {
      return;
    }
    const bool dark = theme == appearance::NativeTheme::Dark ||
                      (theme == appearance::NativeTheme::FollowSystem && system_dark_);
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  }

  bool prefers_dark() const override {
    GtkSettings* settings = gtk_settings_get_default();
    gboolean dark = FALSE;
    if (settings != nullptr) {
      g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    }
    return dark != FALSE;
  }

  Status build_tray(const std::array<std::string, 3>& ids, const std::array<std::string, 3>& labels,
                    shell::TrayHandlers handlers) override {
    tray_ = std::move(handlers);
    tray_ids_ = ids;
    GtkWidget* menu = gtk_menu_new();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      items_[i] = gtk_menu_item_new_with_label(labels[i].c_str());
      g_object_set_data(G_OBJECT(items_[i]), "quorvine-item", &tray_ids_[i]);
      g_signal_connect(items_[i], "activate", G_CALLBACK(&GtkDesktop::on_item), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), items_[i]);
    }
    gtk_widget_show_all(menu);
    // An indicator takes its image from a file: the window icon, written to the runtime folder.
    if (const auto folder = write_tray_icon()) {
      tray_item_.set_icon(*folder, kIndicatorId, kTitle);
    }
    tray_item_.set_title(kTitle);
    // Indicators open their menu on a click; the middle button is the icon's own action.
    if (!tray_item_.make(kIndicatorId, GTK_MENU(menu), items_[0])) {
      return fail(AppError::platform("the tray icon could not be created"));
    }
    tray_item_.set_status(APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  Status relabel_tray(const std::array<std::string, 3>& labels) override {
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (items_[i] == nullptr) {
        return fail(AppError::platform("the tray is not built"));
      }
      gtk_menu_item_set_label(GTK_MENU_ITEM(items_[i]), labels[i].c_str());
    }
    return {};
  }

  // The tray's traffic when no status-menu worker carries it: the brand icon with the title,
  // else the rates drawn into the icon. Every failure leaves a line on standard error.
  Status show_tray_traffic(const shell::TrayTraffic& traffic) override {
    namespace title = traffic_monitor::macos_title;
    if (!tray_item_) {
      report("global traffic tray icon not found");
      return fail(AppError::platform("the tray is not built"));
    }
    if (!traffic.enabled) {
      tray_item_.set_label("");
      if (const auto folder = write_tray_icon()) {
        tray_item_.set_icon(*folder, kIndicatorId, kTitle);
      }
      tray_item_.set_title(kTitle);
      return {};
    }
    const std::string tooltip = title::tooltip(traffic.upload, traffic.download);
    // The brand icon as a template, like the traffic bitmap.
    auto brand = traffic_monitor::macos_layout::brand_icon();
    brand.template_image = true;
    base::Status<std::string> titled = set_tray_image(brand);
    if (titled && !tray_item_.shows_title()) {
      titled = base::fail(std::string(indicator_traffic::kNoTitle));
    }
    if (titled) {
      tray_item_.set_label(
          indicator_traffic::label_of(title::title(traffic.upload, traffic.download)));
      tray_item_.set_title(tooltip);
      return {};
    }
    report("global traffic native tray fallback: " + titled.error());
    tray_item_.set_label("");
    const auto bitmap = traffic_monitor::render_macos_tray_icon(traffic.upload, traffic.download);
    if (auto set = set_tray_image(bitmap); !set) {
      report("global traffic tray icon update failed: " + set.error());
      return fail(AppError::platform(set.error()));
    }
    tray_item_.set_title(tooltip);
    return {};
  }

 private:
  static void report(const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
  }

  // Makes `image` (a template drawing) the tray's icon, by a file in the runtime folder; two
  // names in turn so the host reads the new file. Nothing tints a template image here: it is
  // shown in the form that reads on any panel.
  base::Status<std::string> set_tray_image(const traffic_monitor::macos_layout::RgbaImage& image) {
    const auto shown = traffic_monitor::macos_layout::for_untinted_panel(image);
    auto png = traffic_monitor::macos_title::status_image(shown, shown.template_image);
    if (!png) {
      return base::fail(std::move(png).error());
    }
    const std::string name = std::string(kIndicatorId) + (tray_turn_ ? "-traffic-a" : "-traffic-b");
    tray_turn_ = !tray_turn_;
    const std::filesystem::path folder =
        std::filesystem::path(g_get_user_runtime_dir()) / "quorvine-tray";
    if (auto written = indicator_traffic::write_image(folder, name, png->png); !written) {
      return written;
    }
    tray_item_.set_icon(folder.string(), name, kTitle);
    return {};
  }

  std::optional<std::string> write_tray_icon() const {
    if (icon_.empty()) {
      return std::nullopt;
    }
    const std::filesystem::path folder =
        std::filesystem::path(g_get_user_runtime_dir()) / "quorvine-tray";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    std::ofstream file(folder / (std::string(kIndicatorId) + ".png"), std::ios::binary);
    file.write(icon_.data(), static_cast<std::streamsize>(icon_.size()));
    if (error || !file) {
      return std::nullopt;
    }
    return folder.string();
  }

  static gboolean drain(gpointer self) {
    auto* desktop = static_cast<GtkDesktop*>(self);
    if (desktop->ended_) {
      return G_SOURCE_REMOVE;
    }
    if (!desktop->main_->drain()) {
      desktop->ended_ = true;
      // An open alert runs a loop of its own; the exit answers it as closed.
      if (desktop->alert_ != nullptr) {
        gtk_dialog_response(GTK_DIALOG(desktop->alert_), GTK_RESPONSE_DELETE_EVENT);
      }
      gtk_main_quit();
    }
    return G_SOURCE_REMOVE;
  }

  static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
    auto* desktop = static_cast<GtkDesktop*>(self);
    if (desktop->events_.terminated) {
      desktop->events_.terminated();
    }
  }

  static void on_shown(GtkWidget*, gpointer self) {
    auto* desktop = static_cast<GtkDesktop*>(self);
    if (desktop->events_.visibility) {
      desktop->events_.visibility(true);
    }
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    auto* desktop = static_cast<GtkDesktop*>(self);
    if (desktop->events_.focused) {
      desktop->events_.focused();
    }
    return FALSE;  // the window's own handling goes on
  }

  static void on_hidden(GtkWidget*, gpointer self) {
    auto* desktop = static_cast<GtkDesktop*>(self);
    if (desktop->events_.visibility) {
      desktop->events_.visibility(false);
    }
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self) {
    static_cast<GtkDesktop*>(self)->load_failed_ = true;
    return FALSE;
  }

  // A failed load still ends with "finished"; only a load that did not fail counts.
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* desktop = static_cast<GtkDesktop*>(self);
    if (event == WEBKIT_LOAD_STARTED) {
      desktop->load_failed_ = false;
      return;
    }
    if (event != WEBKIT_LOAD_FINISHED || desktop->load_failed_ || !desktop->events_.finished) {
      return;
    }
    const gchar* uri = webkit_web_view_get_uri(view);
    desktop->events_.finished(uri != nullptr ? uri : "");
  }

  // Links to other origins open in the system's browser, never in the application's window.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self) {
    auto* desktop = static_cast<GtkDesktop*>(self);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* uri = webkit_uri_request_get_uri(request);
    if (uri == nullptr || macos_window_recovery::origin_of(uri) == desktop->origin_) {
      return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    if (desktop->events_.open_link) {
      desktop->events_.open_link(uri);
    }
    return TRUE;
  }

  static void on_item(GtkMenuItem* item, gpointer self) {
    auto* desktop = static_cast<GtkDesktop*>(self);
    const auto* id =
        static_cast<const std::string*>(g_object_get_data(G_OBJECT(item), "quorvine-item"));
    if (id != nullptr && desktop->tray_.selected) {
      desktop->tray_.selected(*id);
    }
  }

  shell::MainLoop* main_ = nullptr;
  bool ended_ = false;
  bool system_dark_ = false;
  std::string origin_;
  shell::WebviewEvents events_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool load_failed_ = false;
  GtkWidget* alert_ = nullptr;  // while the alert is up
  std::string icon_;            // PNG bytes of the default window icon
  IndicatorItem tray_item_;
  std::array<GtkWidget*, 3> items_{};
  std::array<std::string, 3> tray_ids_;
  bool tray_turn_ = false;
  shell::TrayHandlers tray_;
};

}  // namespace
}  // namespace quorvine::desktop

// The desktop on the session's display, owned by the caller; none when no display can be opened.
extern "C" __attribute__((visibility("default"))) quorvine::shell::Desktop*
quorvine_open_desktop() {
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    return nullptr;
  }
  return new quorvine::desktop::GtkDesktop();
}

// The open panel: a modal chooser of one `.app` bundle (a folder on this system), run in a process
// of its own. 1 when a bundle was chosen (its path, malloc'd, in `chosen`), 0 when cancelled, -1
// when no display can be opened.
extern "C" __attribute__((visibility("default"))) int quorvine_run_open_panel(const char* title,
                                                                              char** chosen) {
  *chosen = nullptr;
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    return -1;
  }
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(title, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                  GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, "*.app");
  gtk_file_filter_add_pattern(filter, "*.[aA][pP][pP]");
  gtk_file_chooser_add_filter(chooser, filter);
  int outcome = 0;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* path = gtk_file_chooser_get_filename(chooser); path != nullptr) {
      *chosen = strdup(path);
      g_free(path);
    }
    outcome = 1;
  }
  gtk_widget_destroy(dialog);
  while (gtk_events_pending() != FALSE) {
    gtk_main_iteration();
  }
  return outcome;
}
