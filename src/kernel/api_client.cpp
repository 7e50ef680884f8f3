/*
 * Reads the settings, then builds the client from them; whichever step fails first ends the call
 * with its error converted for the page.
 */
#include "kernel/api_client.hpp"

#include "store/app_log.hpp"

namespace quorvine {

base::Result<mihomo_api::MihomoApiClient, AppErrorDto> api_client(
    const storage::AppStorage& storage) {
  auto settings = storage.settings();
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
