/*
 * Converts the route table to and from JSON, with the writer and the reader agreeing on the same
 * six member names.
 */
#include "ombrel/pairing/sync_routes.h"

#include <array>

#include "core/json.h"
#include "core/json_text_reader.h"

namespace orvel {

// The values are positional and follow the struct's member order. sync_import and upsert share one
// path on purpose of the table's shape: they remain separate members.
OmbrelSyncRoutes default_ombrel_sync_routes() {
    return {"/android/sync-contract", "/v1/continuity/pairing/consume", "/android/sync/upsert",
            "/android/sync/state",    "/android/sync/events",           "/android/sync/upsert"};
}

nlohmann::ordered_json OmbrelSyncRoutes_serialize(const OmbrelSyncRoutes& routes) {
    // An ordered object keeps insertion order, so equal tables always write the same text.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["contract"] = routes.contract;
    json["pair"] = routes.pair;
    json["syncImport"] = routes.sync_import;
    json["syncState"] = routes.sync_state;
    json["events"] = routes.events;
    json["upsert"] = routes.upsert;
    return json;
}

std::string OmbrelSyncRoutes_write_json(const OmbrelSyncRoutes& routes) {
    return to_compact_json(OmbrelSyncRoutes_serialize(routes));
}

Result<OmbrelSyncRoutes> OmbrelSyncRoutes_deserialize(std::string_view text) {
    OmbrelSyncRoutes routes;
    // Each entry ties a JSON name to the member it fills. The array form has no names, so the
    // order here decides which string goes where.
    std::array fields{text_field("contract", routes.contract),       text_field("pair", routes.pair),
                      text_field("syncImport", routes.sync_import), text_field("syncState", routes.sync_state),
                      text_field("events", routes.events),          text_field("upsert", routes.upsert)};
    TRY(read_whole_text(text, [&](JsonTextReader& reader) { return read_text_record(reader, "OmbrelSyncRoutes", fields); }));
    return routes;
}

}  // namespace orvel
