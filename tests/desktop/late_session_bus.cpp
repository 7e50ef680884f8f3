// Loaded into the status-menu worker: the AppIndicator's first request for the session bus is
// held until the library, having seen the status-notifier watcher, asks for the watcher's proxy.
// That is the order a busy machine can give, made certain.
#include <dlfcn.h>
#include <gio/gio.h>

#include <cstring>

namespace {

using BusGet = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
using ProxyNew = void (*)(GDBusConnection*, GDBusProxyFlags, GDBusInterfaceInfo*, const gchar*,
                          const gchar*, const gchar*, GCancellable*, GAsyncReadyCallback, gpointer);

struct Held {
  bool taken = false;
  bool waiting = false;
  GBusType type = G_BUS_TYPE_SESSION;
  GCancellable* cancellable = nullptr;
  GAsyncReadyCallback callback = nullptr;
  gpointer data = nullptr;
} held;

// GIO's own: the desktop module that brings GIO is opened without joining the global scope.
void* gio(const char* name) {
  static void* library = dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
  return library != nullptr ? dlsym(library, name) : nullptr;
}

BusGet real_bus_get() {
  return reinterpret_cast<BusGet>(gio("g_bus_get"));
}

bool from_indicator(void* address) {
  Dl_info info{};
  return dladdr(address, &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, "libayatana-appindicator") != nullptr;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void g_bus_get(GBusType type, GCancellable* cancellable,
                                                      GAsyncReadyCallback callback, gpointer data) {
  if (!held.taken && from_indicator(__builtin_return_address(0))) {
    held = {.taken = true,
            .waiting = true,
            .type = type,
            .cancellable = cancellable,
            .callback = callback,
            .data = data};
    return;
  }
  real_bus_get()(type, cancellable, callback, data);
}

__attribute__((visibility("default"))) void g_dbus_proxy_new(
    GDBusConnection* connection, GDBusProxyFlags flags, GDBusInterfaceInfo* info, const gchar* name,
    const gchar* object_path, const gchar* interface_name, GCancellable* cancellable,
    GAsyncReadyCallback callback, gpointer data) {
  reinterpret_cast<ProxyNew>(gio("g_dbus_proxy_new"))(connection, flags, info, name, object_path,
                                                      interface_name, cancellable, callback, data);
  if (held.waiting) {
    held.waiting = false;
    real_bus_get()(held.type, held.cancellable, held.callback, held.data);
  }
}
}
