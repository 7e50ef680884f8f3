#pragma once
// The controller client of the page commands, built from the settings as stored right now.

#include "base/result.hpp"
#include "kernel/mihomo_api.hpp"
#include "store/error.hpp"
#include "store/storage.hpp"

namespace quorvine {

// Reads the settings of `storage` on every call and builds the plain client, so a changed
// controller port or secret applies to the next call. Failures come converted with `dto`, ready to
// reject a command with.
base::Result<mihomo_api::MihomoApiClient, AppErrorDto> api_client(
    const storage::AppStorage& storage);

}  // namespace quorvine
