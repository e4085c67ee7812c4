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
#include "ombrel/sync/ombrel_sync_state.h"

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
                                              std::string_view stream_id, std::int64_t after, std::int64_t limit) {
    return context.db.query_all(
        "SELECT stream_sequence, occurred_at, event_id, entity_type, source_device_id, revision FROM "
        "ombrel_continuity_ledger WHERE owner_account_ref = ?1 AND stream_id = ?2 AND stream_sequence > ?3 ORDER BY "
        "stream_sequence, occurred_at, event_id LIMIT ?4",
        [stream_id](const db::Statement& row) {
            return PageRow{std::string(stream_id), row.column<std::int64_t>(0), row.column_text(1), row.column_text(2),
                           row.column_text(3),     row.column_text(4),          row.column<std::int64_t>(5)};
        },
        account, stream_id, after, limit);
}

// The page's rows in its order (streams by id, each by sequence), the first
// limit + 1 of them, read a few at a time: the byte budget usually stops the
// page after a handful, and the rows past that are never read. A position is
// unique within a stream, so a stream goes on after the last sequence read.
// Cursors naming one stream twice interleave their rows; those are read whole.
class PageRows {
public:
    PageRows(const ContinuityPullContext& context, std::string_view account, const ContinuityPullRequest& request)
        : context_(context), account_(account), wanted_(request.limit + 1) {
        for (const auto& cursor : request.cursors) streams_.push_back({cursor.stream_id, cursor.last_sequence});
        std::ranges::stable_sort(streams_, {}, &Stream::id);
        shared_ = std::ranges::adjacent_find(streams_, {}, &Stream::id) != streams_.end();
    }

    // The next row, or none after the last (or the limit + 1st) one.
    Result<std::optional<PageRow>> next() {
        if (shared_ && !read_whole_) TRY(read_whole());
        while (at_ == rows_.size()) {
            if (read_whole_ || taken_ == wanted_ || stream_ == streams_.size()) return std::nullopt;
            auto& stream = streams_[stream_];
            const auto batch = std::min(wanted_ - taken_, batch_);
            rows_ = TRY(read_stream_page(context_, account_, stream.id, stream.after, batch));
            at_ = 0;
            batch_ = std::min<std::int64_t>(batch_ * 4, 1024);
            if (!rows_.empty()) stream.after = rows_.back().stream_sequence;
            if (static_cast<std::int64_t>(rows_.size()) < batch) {
                ++stream_;
                batch_ = kFirstBatch;
            }
        }
        if (taken_ == wanted_) return std::nullopt;
        ++taken_;
        return std::move(rows_[at_++]);
    }

private:
    struct Stream {
        std::string id;
        std::int64_t after;
    };
    static constexpr std::int64_t kFirstBatch = 8;

    Status read_whole() {
        read_whole_ = true;
        for (const auto& stream : streams_)
            for (auto& row : TRY(read_stream_page(context_, account_, stream.id, stream.after, wanted_)))
                rows_.push_back(std::move(row));
        std::ranges::stable_sort(rows_, {}, [](const PageRow& row) {
            return std::tie(row.stream_id, row.stream_sequence, row.occurred_at, row.event_id);
        });
        return {};
    }

    const ContinuityPullContext& context_;
    std::string_view account_;
    std::int64_t wanted_;
    std::vector<Stream> streams_;
    bool shared_ = false;
    bool read_whole_ = false;
    std::size_t stream_ = 0;
    std::int64_t batch_ = kFirstBatch;
    std::int64_t taken_ = 0;
    std::vector<PageRow> rows_;
    std::size_t at_ = 0;
};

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

Result<std::size_t> list_item_length(const nlohmann::json& item) { return TRY(canonical_json_text(item)).size(); }

// The text of a list whose items' texts are `items` bytes long together.
std::size_t list_length(std::size_t items, std::size_t count) { return 2 + items + (count ? count - 1 : 0); }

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

    PageRows rows(context, account, request);

    // The account was checked against the captured authority above, and is
    // checked again after the served cursors are written: the reads between
    // use it as captured rather than reading it again each.
    const auto gaps = TRY(read_requested_continuity_gaps(db, account, request.requesting_device_id));
    const auto conflicts = TRY(read_recent_continuity_conflicts(db, context.data_keys, account));
    const auto manifests = TRY(read_recent_continuity_blob_manifests(db, context.data_keys, account));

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
    const auto metadata_length = TRY(measure_continuity_pull_response(response));
    if (metadata_length > kContinuityPullResponseBudget)
        return fail("continuity_response_budget_exceeded: pull cursor metadata exceeds the safe response budget");

    // Candidates are measured without writing the whole answer each time: its
    // members are sorted and unspaced, so the events and cursors lists add
    // their own lengths to the answer with both lists empty. An event moves
    // only the cursors of its own stream, so only those are measured again.
    std::vector<std::size_t> cursor_lengths;
    std::size_t cursors_length = 0;
    for (const auto& cursor : response.cursors) {
        cursor_lengths.push_back(TRY(list_item_length(ContinuityCursor_serialize(cursor))));
        cursors_length += cursor_lengths.back();
    }
    const auto fixed_length = metadata_length - 2 - list_length(cursors_length, cursor_lengths.size());
    std::size_t events_length = 0;
    bool left_out = false;
    bool first_alone_over_budget = false;
    bool more_rows = false;
    std::int64_t served = 0;
    while (auto row = TRY(rows.next())) {
        if (served == request.limit) {
            more_rows = true;
            break;
        }
        auto event = TRY(open_page_row(context, account, *row));
        const auto event_length = TRY(list_item_length(ContinuityEventEnvelope_serialize(event)));
        response.events.push_back(std::move(event));
        const auto& stream_id = response.events.back().stream_id;
        auto candidate_cursors = response.cursors;
        auto candidate_lengths = cursor_lengths;
        std::size_t candidate_cursors_length = cursors_length;
        for (std::size_t i = 0; i < candidate_cursors.size(); ++i) {
            if (request.cursors[i].stream_id != stream_id) continue;
            candidate_cursors[i] = advance_continuity_cursor(request.cursors[i], response.events);
            candidate_lengths[i] = TRY(list_item_length(ContinuityCursor_serialize(candidate_cursors[i])));
            candidate_cursors_length = candidate_cursors_length - cursor_lengths[i] + candidate_lengths[i];
        }
        const bool fits = fixed_length + list_length(events_length + event_length, response.events.size()) +
                              list_length(candidate_cursors_length, candidate_cursors.size()) <=
                          kContinuityPullResponseBudget;
        // The first event is served even alone over the budget: otherwise the
        // stream could never move past it.
        if (!fits && response.events.size() > 1) {
            response.events.pop_back();
            left_out = true;
            break;
        }
        first_alone_over_budget = !fits;
        events_length += event_length;
        ++served;
        response.cursors = std::move(candidate_cursors);
        cursor_lengths = std::move(candidate_lengths);
        cursors_length = candidate_cursors_length;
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
        TRY(record_served_cursor(db, account, request.requesting_device_id, cursor.stream_id,
                                 ServedCursor{cursor, std::move(ids), served_at, cursor.last_sequence}));
    }
    TRY(record_ombrel_continuity_sync(db, account, served_at, std::nullopt));
    TRY(ensure_account_authority_unchanged(db, context.captured));
    return response;
}

}  // namespace orvel
