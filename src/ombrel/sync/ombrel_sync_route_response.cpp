/*
 * Assembles the answer for a sync request from a finished summary, without reading or storing
 * anything itself. The receipt id and the message are each written under two keys with equal
 * values. The state appears twice as well, once on its own and once inside the summary.
 */
#include "ombrel/sync/ombrel_sync_route_response.h"

#include "core/text.h"
#include "ombrel/sync/ombrel_sync_documents.h"

namespace orvel {

nlohmann::json build_ombrel_sync_route_response(std::string_view device_id, const OmbrelSyncReadiness& summary,
                                                std::string_view message) {
    const auto& state = summary.state;
    const auto& latest = summary.latest_export;
    // Without an export the id is built from the device id and the state's time and nothing else,
    // so asking again with an unchanged state yields the same id.
    const std::string receipt_id =
        latest ? latest->id
               : "orvel-ombrel-sync-" + slugify_text(std::string(device_id) + "-" + state.updated_at);
    // A stored policy that is blank after trimming counts as missing, so the default can apply
    // even when there is an export.
    const std::string policy = latest && !trim_unicode_whitespace(latest->redaction_policy).empty()
                                   ? latest->redaction_policy
                                   : std::string(kDefaultSyncRedactionPolicy);
    // A value all through: every object of the answer has its keys in byte order.
    auto cursors = nlohmann::json::array();
    for (const auto& cursor : state.cursors) cursors.push_back(OmbrelSyncCursor_serialize(cursor));
    nlohmann::json answer = nlohmann::json::object();
    answer["ok"] = true;
    answer["success"] = true;
    answer["accepted"] = true;
    answer["status"] = state.pairing_status;
    answer["message"] = std::string(message);
    answer["detail"] = std::string(message);
    answer["receiptId"] = receipt_id;
    answer["syncReceiptId"] = receipt_id;
    answer["deviceId"] = std::string(device_id);
    answer["state"] = OmbrelSyncState_serialize(state);
    answer["cursors"] = std::move(cursors);
    answer["latestExport"] = latest ? OmbrelExportReceipt_serialize(*latest) : nlohmann::json(nullptr);
    answer["redactionPolicy"] = policy;
    answer["updatedAt"] = state.updated_at;
    answer["summary"] = OmbrelSyncReadiness_serialize(summary);
    return answer;
}

}  // namespace orvel
