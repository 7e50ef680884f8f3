#pragma once
// Profile operations shared by the configuration changes: committing a revision as the active one.

#include <string_view>

#include "base/uuid.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "store/storage.hpp"

namespace quorvine::profile_service {

// Makes the revision the profile's active one and the state's active selection, and writes
// `config_text` as runtime/active.yaml. On failure puts the profile record, the state and the
// runtime file back; when a put-back fails too, one IO_ERROR names every failure.
Result<models::ProfileRecord> commit_active_selection(const storage::AppStorage& storage,
                                                      const base::Uuid& profile_id,
                                                      const base::Uuid& revision_id,
                                                      std::string_view config_text);

}  // namespace quorvine::profile_service
