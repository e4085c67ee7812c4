#pragma once
// The legacy route table a pairing bootstrap offers the phone, stored with it.
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace orvel {

struct OmbrelSyncRoutes {
    std::string contract, pair, sync_import, sync_state, events, upsert;
    bool operator==(const OmbrelSyncRoutes&) const = default;
};

OmbrelSyncRoutes default_ombrel_sync_routes();
nlohmann::ordered_json OmbrelSyncRoutes_serialize(const OmbrelSyncRoutes& routes);
std::string OmbrelSyncRoutes_write_json(const OmbrelSyncRoutes& routes);
// An object with the six string members (others skipped) or an array of six
// strings; nothing but white space may follow.
Result<OmbrelSyncRoutes> OmbrelSyncRoutes_deserialize(std::string_view text);

}  // namespace orvel
