#include "kernel/api_client.hpp"

#include "store/app_log.hpp"
#include "store/storage.hpp"

namespace quorvine {

base::Result<mihomo_api::MihomoApiClient, AppErrorDto> api_client() {
  auto storage = storage::AppStorage::from_app();
  if (!storage) {
    return base::fail(dto(std::move(storage).error()));
  }
  auto settings = storage->settings();
  if (!settings) {
    return base::fail(dto(std::move(settings).error()));
  }
  auto client = mihomo_api::MihomoApiClient::create(*settings);
  if (!client) {
    return base::fail(dto(std::move(client).error()));
  }
  return std::move(client).value();
}

}  // namespace quorvine
