#pragma once
// The answer of the phone's legacy sync routes: the account's sync state with
// the summary and a receipt id, under the several keys older phones read.
#include <string_view>

#include <nlohmann/json.hpp>

#include "ombrel/sync/ombrel_sync_readiness.h"

namespace orvel {

inline constexpr std::string_view kDefaultSyncRedactionPolicy = "no_raw_secrets";

// The newest export's id and redaction policy when there is one; otherwise
// "orvel-ombrel-sync-" and the slug of the device id and the state's time, and
// "no_raw_secrets". Keys in byte order.
nlohmann::json build_ombrel_sync_route_response(std::string_view device_id, const OmbrelSyncReadiness& summary,
                                                std::string_view message);

}  // namespace orvel
