#pragma once
// A sync domain read from JSON text (the value form is OmbrelSyncDomain_deserialize_value):
// an object whose five text members may come in any order, each once, other
// members skipped; or an array of the five in order. Errors carry their position.
#include <string_view>

#include "core/result.h"
#include "ombrel/sync/ombrel_sync_rows.h"

namespace orvel {

Result<OmbrelSyncDomain> OmbrelSyncDomain_read_json_for_testing(std::string_view text);

}  // namespace orvel
