#include "ombrel/ledger/continuity_pull.h"

#include <algorithm>
#include <tuple>

#include "core/canonical_json.h"
#include "core/continuity_identifier.h"
#include "ombrel/crypto/continuity_field_bindings.h"
#include "ombrel/crypto/protected_continuity_field.h"
#include "ombrel/ledger/continuity_blob_manifests.h"
#include "ombrel/ledger/continuity_gaps.h"
#include "ombrel/ledger/continuity_request_checks.h"
#include "ombrel/ledger/continuity_sync_bookkeeping.h"
#include "ombrel/ledger/pushed_envelope_validation.h"

namespace orvel {

namespace {

constexpr std::int64_t kMaxPullLimit = 1000;

Status check_pull(const ContinuityPullContext& context, const ContinuityPullRequest& request) {
    TRY(check_continuity_request_start(
        context.db, context.captured,
        {request.account_ref, request.protocol_id, request.version, request.message_type}, "pull", context.session,
        context.verifier));
    TRY(validate_contract_identifier(request.request_id, "requestId"));
    TRY(validate_contract_identifier(request.requesting_device_id, "requestingDeviceId"));
    if (request.requesting_device_id != context.session.trusted_device_id)
        return fail("Continuity pull requestingDeviceId does not match the session-bound trusted device");
    if (request.cursors.empty() || request.limit < 1 || request.limit > kMaxPullLimit)
        return fail("Continuity pull requires cursors and a limit from 1 through 1000");
    for (const auto& cursor : request.cursors) TRY(validate_continuity_cursor(cursor));
    TRY(validate_contract_identifier(context.responder_device_id, "responderDeviceId"));
    const auto canonical = TRY(canonical_json_text(ContinuityPullRequest_serialize(request)));
    return context.verifier.verify_signed_push_request(context.session, canonical);
}

// A row of a stream's page without its envelope: the page is ordered and cut on
// the plain columns, and only the envelopes the answer can take are read and opened.
struct PageRow {
    std::string stream_id;
    std::int64_t stream_sequence = 0;
    std::string occurred_at, event_id, entity_type, source_device_id;
    std::int64_t revision = 0;
};

Result<std::vector<PageRow>> read_stream_page(const ContinuityPullContext& context, std::string_view account,
                                              const ContinuityCursor& cursor, std::int64_t limit) {
    return context.db.query_all(
        "SELECT stream_sequence, occurred_at, event_id, entity_type, source_device_id, revision FROM "
        "ombrel_continuity_ledger WHERE owner_account_ref = ?1 AND stream_id = ?2 AND stream_sequence > ?3 ORDER BY "
        "stream_sequence, occurred_at, event_id LIMIT ?4",
        [&cursor](const db::Statement& row) {
            return PageRow{cursor.stream_id,   row.column<std::int64_t>(0), row.column_text(1), row.column_text(2),
                           row.column_text(3), row.column_text(4),          row.column<std::int64_t>(5)};
        },
        account, cursor.stream_id, cursor.last_sequence, limit + 1);
}

Result<ContinuityEventEnvelope> open_page_row(const ContinuityPullContext& context, std::string_view account,
                                              const PageRow& row) {
    auto binding = ledger_field_binding(row.event_id, row.entity_type, row.revision, row.source_device_id, "envelope");
    binding.account_ref = std::string(account);
    const auto sealed = TRY(context.db.query_scalar<std::string>(
        "SELECT envelope_json FROM ombrel_continuity_ledger WHERE owner_account_ref = ?1 AND event_id = ?2", account,
        row.event_id));
    const auto text = TRY(open_protected_continuity_field(context.data_keys, context.db, binding, sealed));
    auto envelope = ContinuityEventEnvelope_deserialize_from_str(text);
    if (!envelope) return fail("Unable to decode stored continuity event: " + envelope.error());
    return envelope;
}

std::vector<ContinuityCursor> advanced_cursors(const ContinuityPullRequest& request,
                                               std::span<const ContinuityEventEnvelope> events) {
    std::vector<ContinuityCursor> cursors;
    for (const auto& cursor : request.cursors) cursors.push_back(advance_continuity_cursor(cursor, events));
    return cursors;
}

// Appends items while the answer stays in the budget; true when one was left out.
template <class T>
Result<bool> fill(ContinuityPullResponse& response, std::vector<T>& target, const std::vector<T>& items) {
    for (const auto& item : items) {
        target.push_back(item);
        if (TRY(measure_continuity_pull_response(response)) > kContinuityPullResponseBudget) {
            target.pop_back();
            return true;
        }
    }
    return false;
}

}  // namespace

Result<std::string> write_continuity_pull_response_body(const ContinuityPullResponse& response) {
    auto value = ContinuityPullResponse_serialize(response);
    if (!value) return fail("Unable to serialize continuity pull response: " + value.error());
    if (!value->is_object()) return fail("Unable to serialize continuity pull response as a JSON object");
    (*value)["protocolId"] = kContinuitySyncProtocolId;
    (*value)["version"] = 1;
    (*value)["messageType"] = "pullResponse";
    auto text = canonical_json_text(*value);
    if (!text) return fail("Unable to encode continuity pull response: " + text.error());
    return text;
}

Result<std::size_t> measure_continuity_pull_response(const ContinuityPullResponse& response) {
    return TRY(write_continuity_pull_response_body(response)).size();
}

Result<ContinuityPullResponse> handle_continuity_pull(const ContinuityPullContext& context,
                                                      const ContinuityPullRequest& request) {
    TRY(check_pull(context, request));
    auto& db = context.db;
    const auto& account = context.captured.authority->active_account_ref;

    std::vector<PageRow> gathered;
    for (const auto& cursor : request.cursors)
        for (auto& row : TRY(read_stream_page(context, account, cursor, request.limit)))
            gathered.push_back(std::move(row));
    std::ranges::sort(gathered, {}, [](const PageRow& row) {
        return std::tie(row.stream_id, row.stream_sequence, row.occurred_at, row.event_id);
    });
    const bool more_rows = gathered.size() > static_cast<std::size_t>(request.limit);
    if (more_rows) gathered.resize(static_cast<std::size_t>(request.limit));

    const auto gaps = TRY(read_requested_continuity_gaps(db, request.requesting_device_id));
    const auto conflicts = TRY(read_recent_continuity_conflicts(db, context.data_keys));
    const auto manifests = TRY(read_recent_continuity_blob_manifests(db, context.data_keys));

    // Every candidate is measured with hasMore false, the longer word, so the
    // final answer cannot outgrow what was measured.
    ContinuityPullResponse response{account,
                                    request.request_id,
                                    std::string(context.responder_device_id),
                                    !gaps.gaps.empty()           ? "gap-detected"
                                    : !conflicts.conflicts.empty() ? "offline-recovered"
                                                                   : "current",
                                    {},
                                    advanced_cursors(request, {}),
                                    {},
                                    {},
                                    {},
                                    false};
    if (TRY(measure_continuity_pull_response(response)) > kContinuityPullResponseBudget)
        return fail("continuity_response_budget_exceeded: pull cursor metadata exceeds the safe response budget");

    bool left_out = false;
    bool first_alone_over_budget = false;
    for (const auto& row : gathered) {
        auto candidate = response;
        candidate.events.push_back(TRY(open_page_row(context, account, row)));
        candidate.cursors = advanced_cursors(request, candidate.events);
        const bool fits = TRY(measure_continuity_pull_response(candidate)) <= kContinuityPullResponseBudget;
        // The first event is served even alone over the budget: otherwise the
        // stream could never move past it.
        if (!fits && !response.events.empty()) {
            left_out = true;
            break;
        }
        first_alone_over_budget = !fits;
        response = std::move(candidate);
    }
    left_out = TRY(fill(response, response.gaps, gaps.gaps)) || left_out;
    left_out = TRY(fill(response, response.conflicts, conflicts.conflicts)) || left_out;
    left_out = TRY(fill(response, response.blob_manifests, manifests.manifests)) || left_out;
    response.has_more = more_rows || left_out || gaps.more || conflicts.more || manifests.more;
    if (!first_alone_over_budget &&
        TRY(measure_continuity_pull_response(response)) > kContinuityPullResponseBudget)
        return fail("continuity_response_budget_exceeded: bounded pull response exceeds the safe response budget");

    const auto served_at = now_rfc3339_utc(context.clock);
    for (const auto& cursor : response.cursors) {
        std::vector<std::string> ids;
        for (const auto& event : response.events)
            if (event.stream_id == cursor.stream_id) ids.push_back(event.event_id);
        if (ids.empty()) continue;
        TRY(record_served_cursor(db, request.requesting_device_id, cursor.stream_id,
                                 ServedCursor{cursor, std::move(ids), served_at, cursor.last_sequence}));
    }
    TRY(ensure_account_authority_unchanged(db, context.captured));
    return response;
}

}  // namespace orvel
