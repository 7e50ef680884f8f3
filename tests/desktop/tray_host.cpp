/*
 * Runs a private message bus for a test and plays the desktop panel on it. The constructor starts
 * dbus-daemon, connects, serves the watcher object on a loop thread and only then takes the
 * watcher's name. A status item's registration arrives on that thread, which stores the item's
 * name and path under mutex_ and wakes wait_for_item. The test thread then uses menu_path, which
 * must succeed before layout and send_event because they use the path it stores. A step that fails
 * in the constructor leaves its reason in error_ and skips the rest.
 */
#include "desktop/tray_host.hpp"

#include <fstream>
#include <utility>

namespace quorvine::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// A loaded machine may keep the item's main thread busy for a while.
constexpr int kCallLimitMs = 30'000;
// Flag and reply of the bus's RequestName. With this flag a name that is already taken is refused
// at once; without it the caller would join a queue for it.
constexpr std::uint32_t kDoNotQueue = 4;
constexpr std::uint32_t kPrimaryOwner = 1;

// GIO checks incoming calls against this description before they reach the handlers, so on_method
// can unpack its one string without testing the type.
constexpr const char* kWatcherInterfaceXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Only this test's processes reach the bus: its socket lies in the test's own folder.
std::string bus_config(const std::filesystem::path& folder) {
  // With unix:dir the daemon picks a random socket name inside the folder. The full address is
  // therefore known only once the daemon prints it.
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" +
         folder.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

// One node of a GetLayout reply, (ia{sv}av), and the nodes below it.
void collect(GVariant* node, std::vector<TrayHost::MenuItem>& out) {
  gint32 id = 0;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  // The @ forms hand out references of their own, released at the end of the function.
  g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
  TrayHost::MenuItem item;
  item.id = id;
  GVariantIter iter;
  g_variant_iter_init(&iter, properties);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The key is borrowed from the dictionary, but each value comes with a reference that must be
  // dropped in every round.
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    const std::string name = key;
    // The type is tested before a value is read, so a property of an unexpected type leaves the
    // row's default in place.
    if (name == "label" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      item.label = g_variant_get_string(value, nullptr);
    } else if (name == "enabled" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
      item.enabled = g_variant_get_boolean(value) != FALSE;
    } else if (name == "visible" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
      item.visible = g_variant_get_boolean(value) != FALSE;
    } else if (name == "toggle-state" && g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) {
      item.toggle_state = g_variant_get_int32(value);
    }
    g_variant_unref(value);
  }
  // Storing the row before going down puts parents ahead of children: a root 0 with rows 1 and 2,
  // where 1 holds 3, comes out as 0, 1, 3, 2.
  out.push_back(std::move(item));
  GVariantIter below;
  g_variant_iter_init(&below, children);
  GVariant* child = nullptr;
  while (g_variant_iter_next(&below, "v", &child)) {
    collect(child, out);
    g_variant_unref(child);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
}

}  // namespace

TrayHost::TrayHost(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path config = folder / "bus.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // daemon reads it.
  std::ofstream(config) << bus_config(folder);
  try {
    // --nofork keeps the daemon as the direct child that daemon_ holds, and --print-address=1
    // sends its address to standard output, where the wait below looks for it.
    daemon_ = std::make_unique<ChildProcess>(
        ChildOptions{.program = "/usr/bin/dbus-daemon",
                     .args = {"--config-file=" + config.string(), "--nofork", "--print-address=1"},
                     .env = {},
                     .stdin_text = {}});
  } catch (const std::exception& failure) {
    error_ = std::string("dbus-daemon did not start (Debian's dbus-daemon): ") + failure.what();
    return;
  }
  const auto line = daemon_->wait_for_line("unix:", 30s);
  if (!line) {
    error_ = "dbus-daemon gave no address: " + daemon_->errors();
    return;
  }
  address_ = *line;
  // The line end must go, because this text serves as an address for GIO and for other processes.
  while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) {
    address_.pop_back();
  }
  GError* failure = nullptr;
  // A connection of its own, not GIO's shared session bus, which would follow the environment of
  // the test process. The bus flag makes GIO introduce itself to the daemon, which has to happen
  // before other calls.
  connection_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &failure);
  if (connection_ == nullptr) {
    error_ = std::string("no connection to the bus: ") + failure->message;
    g_error_free(failure);
    return;
  }
  // The watcher's calls are served on a loop of its own, whose context is current while the
  // object is registered.
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  g_main_context_push_thread_default(context_);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherInterfaceXml, nullptr);
  // There is no setter, as every property in the description is read-only.
  static const GDBusInterfaceVTable vtable{
      &TrayHost::on_method, &TrayHost::on_property, nullptr, {}};
  registration_ = g_dbus_connection_register_object(connection_, kWatcherPath, info->interfaces[0],
                                                    &vtable, this, nullptr, &failure);
  // The registration holds its own reference to the interface, so the parsed description can go.
  g_dbus_node_info_unref(info);
  g_main_context_pop_thread_default(context_);
  if (registration_ == 0) {
    error_ = std::string("the watcher could not be registered: ") + failure->message;
    g_error_free(failure);
    return;
  }
  // The loop runs before the name is requested. An item may call the watcher as soon as the name
  // has an owner, and by then the object is in place.
  loop_thread_ = std::thread([this] { g_main_loop_run(loop_); });
  GVariant* owned = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", kWatcherName, kDoNotQueue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &failure);
  if (owned == nullptr) {
    error_ = std::string("the watcher's name could not be taken: ") + failure->message;
    g_error_free(failure);
    return;
  }
  std::uint32_t reply = 0;
  g_variant_get(owned, "(u)", &reply);
  g_variant_unref(owned);
  if (reply != kPrimaryOwner) {
    error_ = "the watcher's name is taken";
  }
}

TrayHost::~TrayHost() {
  // Teardown runs backwards and copes with a constructor that stopped early. The loop thread is
  // joined before the connection, loop and context it uses are released. daemon_ is destroyed
  // after this body, so the connection closes while the bus is still there.
  if (registration_ != 0) {
    g_dbus_connection_unregister_object(connection_, registration_);
  }
  if (loop_thread_.joinable()) {
    g_main_loop_quit(loop_);
    loop_thread_.join();
  }
  if (connection_ != nullptr) {
    (void)g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (loop_ != nullptr) {
    g_main_loop_unref(loop_);
  }
  if (context_ != nullptr) {
    g_main_context_unref(context_);
  }
}

void TrayHost::on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                         const gchar* method, GVariant* parameters,
                         GDBusMethodInvocation* invocation, gpointer self) {
  auto* host = static_cast<TrayHost*>(self);
  // Runs on the loop thread. A host registration needs no action and goes straight to the empty
  // reply.
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // An item names its object path (on the caller's connection) or its bus name.
    const bool path = service[0] == '/';
    {
      const std::lock_guard lock(host->mutex_);
      // For a path, the sender's unique name, such as ":1.5", is the address to call; for a bus
      // name, the usual object path is assumed. A later registration replaces the earlier one.
      host->item_name_ = path ? sender : service;
      host->item_path_ = path ? service : "/StatusNotifierItem";
    }
    host->registered_.notify_all();
  }
  // Every call gets an answer, here an empty one, or the caller would wait until its time limit.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* TrayHost::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* property, GError**, gpointer self) {
  auto* host = static_cast<TrayHost*>(self);
  // A host is reported from the start, whether or not one ever registered through the method.
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) {
    return g_variant_new_boolean(TRUE);
  }
  if (g_strcmp0(property, "ProtocolVersion") == 0) {
    return g_variant_new_int32(0);
  }
  // Only the list of items is left at this point. An entry joins name and path, as in
  // ":1.5/StatusNotifierItem"; before any registration the array is empty.
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  const std::lock_guard lock(host->mutex_);
  if (!host->item_name_.empty()) {
    g_variant_builder_add(&items, "s", (host->item_name_ + host->item_path_).c_str());
  }
  return g_variant_builder_end(&items);
}

bool TrayHost::wait_for_item(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The condition is tested before waiting, so an item that registered earlier is not missed.
  return registered_.wait_for(lock, limit, [this] { return !item_name_.empty(); });
}

GVariant* TrayHost::call(const std::string& path, const char* interface, const char* method,
                         GVariant* parameters, const char* reply_type) {
  // The name is copied so that mutex_ is free during the blocking call. The item may ask the
  // watcher something before it answers, and the loop thread needs the lock to reply.
  std::string name;
  {
    const std::lock_guard lock(mutex_);
    name = item_name_;
  }
  if (connection_ == nullptr || name.empty()) {
    if (parameters != nullptr) {
      // The parameters arrive as a floating value that the call would have consumed. With no call
      // made, they are taken over and freed here.
      g_variant_unref(g_variant_ref_sink(parameters));
    }
    return nullptr;
  }
  GError* failure = nullptr;
  // A reply that does not match reply_type counts as a failure, so callers can unpack what they
  // get. They own the reply and must release it.
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, name.c_str(), path.c_str(), interface, method, parameters,
      G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &failure);
  if (reply == nullptr) {
    error_ = std::string(method) + " failed: " + failure->message;
    g_error_free(failure);
  }
  return reply;
}

std::optional<std::string> TrayHost::menu_path() {
  std::string item_path;
  {
    const std::lock_guard lock(mutex_);
    item_path = item_path_;
  }
  GVariant* reply = call(item_path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kItemInterface, "Menu"), "(v)");
  if (reply == nullptr) {
    return std::nullopt;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> path;
  // Any other type gives no path and leaves the stored menu_path_ unchanged.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    path = g_variant_get_string(value, nullptr);
    menu_path_ = *path;
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return path;
}

std::optional<std::vector<TrayHost::MenuItem>> TrayHost::layout() {
  // Parent 0 is the root, depth -1 asks for all levels, and an empty list of names asks for all
  // properties.
  GVariant* reply =
      call(menu_path_, kMenuInterface, "GetLayout",
           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (reply == nullptr) {
    return std::nullopt;
  }
  // The first element of the reply is the layout's revision; the second is the root row, which
  // becomes the first entry of the result.
  GVariant* root = g_variant_get_child_value(reply, 1);
  std::vector<MenuItem> items;
  collect(root, items);
  g_variant_unref(root);
  g_variant_unref(reply);
  return items;
}

bool TrayHost::send_event(int id, const std::string& event) {
  // If the menu fails to get ready, the event is not sent. The answer itself, whether the layout
  // needs a refresh, is not used.
  if (event == "opened") {
    GVariant* ready =
        call(menu_path_, kMenuInterface, "AboutToShow", g_variant_new("(i)", id), "(b)");
    if (ready == nullptr) {
      return false;
    }
    g_variant_unref(ready);
  }
  // The event carries a dummy value and a time in milliseconds: 5,000,000 microseconds become
  // 5000. The cast to 32 bits wraps around after about 49.7 days of uptime.
  GVariant* reply = call(menu_path_, kMenuInterface, "Event",
                         g_variant_new("(isvu)", id, event.c_str(), g_variant_new_int32(0),
                                       static_cast<guint32>(g_get_monotonic_time() / 1000)),
                         "()");
  if (reply == nullptr) {
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace quorvine::test
