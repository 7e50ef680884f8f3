/*
 * Ties the application's data folder to its stored settings; a folder that could not be resolved
 * is kept as an error and surfaces only when settings is called.
 */
#include "system_proxy/app.hpp"

#include "platform/paths.hpp"
#include "store/storage.hpp"

namespace quorvine::system_proxy {

App App::current(DeviceRuntime* runtime) {
  return App{.data_dir = platform::application_data_folder(storage::kApplicationIdentifier),
             .runtime = runtime};
}

Result<models::AppSettings> App::settings() const {
  if (!data_dir) {
    return fail(AppError::io(data_dir.error()));
  }
  auto store = storage::AppStorage::from_root(*data_dir);
  if (!store) {
    return fail(std::move(store).error());
  }
  return store->settings();
}

}  // namespace quorvine::system_proxy
