/*
 * Names the continuity streams of an account and device, lists those to offer, and shapes the
 * answers of the sync routes. The listing joins two sources: stream ids already in the ledger for
 * the signed-in account, filtered to that account, and ids derived afresh, which are offered even
 * before they hold an event. Both shaping functions go through one helper that stamps the protocol
 * members on the serialized record.
 */
#include "ombrel/device_server/continuity_streams.h"

#include <set>

#include "account/account_authority.h"
#include "account/account_reference.h"
#include "core/continuity_identifier.h"
#include "core/json.h"
#include "ombrel/device_server/advertised_addresses.h"
#include "ombrel/ledger/continuity_neighbour_validators.h"
#include "ombrel/ledger/continuity_pull.h"
#include "ombrel/ledger/continuity_request_checks.h"
#include "vault/node_key_authentication.h"

namespace orvel {
namespace {

// Parses the text the writer produced and sets the three protocol members on the result, so a
// record's own member of the same name is overwritten. A failed write and a text that does not
// parse give the same error.
Result<nlohmann::json> stamp_sync_answer(const Result<std::string>& written, std::string_view message_type) {
    if (!written) return fail("continuity_response_error: unable to serialize response");
    auto value = parse_json_strict(*written);
    if (!value) return fail("continuity_response_error: unable to serialize response");
    if (!value->is_object()) return fail("continuity_response_error: continuity response must be an object");
    (*value)["protocolId"] = kContinuitySyncProtocolId;
    (*value)["version"] = 1;
    (*value)["messageType"] = message_type;
    return value;
}

// The account reference is checked alone first; the device id is checked only as part of the
// finished id. For the domain memory the result is stream.memory.<account>.<device>.
Result<std::string> derive_device_stream_id(std::string_view domain, std::string_view field,
                                            std::string_view account_ref, std::string_view device_id) {
    TRY(parse_account_authority_ref(account_ref));
    std::string id = "stream." + std::string(domain) + "." + std::string(account_ref) + "." + std::string(device_id);
    TRY(validate_contract_identifier(id, field));
    return id;
}

}  // namespace

Result<std::string> derive_memory_continuity_stream_id(std::string_view account_ref, std::string_view device_id) {
    return derive_device_stream_id("memory", "memoryStreamId", account_ref, device_id);
}

Result<std::string> derive_projects_continuity_stream_id(std::string_view account_ref, std::string_view device_id) {
    return derive_device_stream_id("projects", "projectsStreamId", account_ref, device_id);
}

Result<std::string> derive_overwatch_continuity_stream_id(std::string_view account_ref, std::string_view device_id) {
    return derive_device_stream_id("overwatch", "overwatchStreamId", account_ref, device_id);
}

// Takes no device id, so an account's devices all arrive at the same artifact stream.
Result<std::string> derive_artifact_continuity_stream_id(std::string_view account_ref) {
    TRY(validate_artifact_owner_account_ref(account_ref));
    return "stream.orvel.artifacts." + std::string(account_ref);
}

Result<std::vector<std::string>> enumerate_continuity_streams(WorkspaceDatabase& db, std::string_view device_id) {
    // Without a signed-in account the list is empty, and the ledger is not read.
    const auto authority = TRY(read_current_account_authority(db));
    if (!authority) return std::vector<std::string>{};
    const std::string& account = authority->active_account_ref;

    // One seek in the (owner, stream, sequence) index per stream: the ledger holds a few streams
    // of many entries each, and a DISTINCT walks every entry.
    std::vector<std::string> held;
    // min over no rows still yields one row holding NULL, hence the two optionals: the outer for
    // the row, the inner for its value.
    auto first = db.query_optional(
        "SELECT min(stream_id) FROM ombrel_continuity_ledger WHERE owner_account_ref = ?1",
        [](const db::Statement& row) { return row.column_optional_text(0); }, account);
    if (!first) return fail("Unable to read continuity streams: " + first.error());
    if (*first && **first) {
        // Each step asks for the smallest id above the last one found. With 1000 entries in stream
        // a and 1000 in stream b, min gives a, the first step b and the second nothing: three
        // seeks in place of 2000 entries.
        auto statement = db.prepare_cached(
            "SELECT stream_id FROM ombrel_continuity_ledger WHERE owner_account_ref = ?1 AND stream_id > ?2 "
            "ORDER BY stream_id LIMIT 1");
        if (!statement) return fail("Unable to enumerate continuity streams: " + statement.error());
        held.push_back(***first);
        while (true) {
            // A statement that has been stepped must be reset before it takes new values.
            statement->reset();
            if (auto bound = statement->bind_all(account, held.back()); !bound)
                return fail("Unable to read continuity streams: " + bound.error());
            auto row = statement->step();
            if (!row) return fail("Unable to read continuity streams: " + row.error());
            if (!*row) break;
            auto id = map_stream_id_row(*statement);
            if (!id) return fail("Unable to read continuity stream id: " + id.error());
            // Becomes the lower bound of the next step. As each id is greater than the one before,
            // the loop cannot visit a stream twice.
            held.push_back(std::move(*id));
        }
    }

    // The bare legacy artifact stream and another account's are never advertised.
    auto kept = filter_account_stream_ids(std::move(held), std::string_view(account));
    // A derived id may already be among the held ones; the set drops the duplicate and supplies
    // the byte order.
    std::set<std::string> streams(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    streams.emplace(kPrimaryContinuityStreamId);
    streams.insert(TRY(derive_memory_continuity_stream_id(account, device_id)));
    streams.insert(TRY(derive_projects_continuity_stream_id(account, device_id)));
    streams.insert(TRY(derive_overwatch_continuity_stream_id(account, device_id)));
    streams.insert(TRY(vault_metadata_stream_id(account, device_id)));
    streams.insert(TRY(derive_artifact_continuity_stream_id(account)));
    return std::vector<std::string>(streams.begin(), streams.end());
}

Result<nlohmann::json> shape_pull_response(const ContinuityPullResponse& response) {
    return stamp_sync_answer(write_continuity_pull_response_body(response), "pullResponse");
}

Result<nlohmann::json> shape_append_receipt(const ContinuityAppendReceipt& receipt) {
    return stamp_sync_answer(ContinuityAppendReceipt_write_json(receipt), "pushReceipt");
}

}  // namespace orvel
