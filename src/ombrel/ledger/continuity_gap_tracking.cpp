/*
 * Records which sequence numbers a stream is missing, decides when to stop waiting for them, and
 * closes gaps that the ledger has since filled. Each out-of-order event inserts or refreshes a row
 * for its exact range, while the decision to give up looks at all requested ranges that start at
 * the same missing number, called the floor. Giving up archives and clears the stream, stores a
 * receipt and updates the sync state, in that order. Row status links the two entry points:
 * tracking sets it to requested, and repair moves it to repaired once every number in the range is
 * present.
 */
#include "ombrel/ledger/continuity_gap_tracking.h"

#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/canonical_json.h"
#include "core/json.h"
#include "core/json_record_writer.h"
#include "core/sha256.h"
#include "core/time.h"
#include "ombrel/crypto/continuity_receipt_rows.h"
#include "ombrel/ledger/continuity_conflicts.h"
#include "ombrel/ledger/continuity_stream_archive.h"
#include "ombrel/sync/ombrel_sync_state.h"

namespace orvel {

namespace {

constexpr auto kMaxCount = std::numeric_limits<std::int64_t>::max();

struct RequestedRange {
    std::string requested_at;
    std::string metadata_json;
};

// The stored count of an earlier request of the same range, plus this one;
// anything unreadable counts as one earlier request.
std::int64_t next_range_request_count(std::string_view metadata_json) {
    const auto metadata = parse_json_strict(metadata_json);
    if (!metadata || !metadata->is_object()) return 2;
    auto member = metadata->find("rangeRequestCount");
    // rangeRequestCount is the name written by the tracking code below; requestCount is consulted
    // only when that one is absent.
    if (member == metadata->end()) member = metadata->find("requestCount");
    if (member == metadata->end() || !member->is_number_integer()) return 2;
    // An unsigned value above the signed range would change its meaning in the conversion below,
    // so it takes the fallback.
    if (member->is_number_unsigned() && member->get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxCount))
        return 2;
    const auto count = member->get<std::int64_t>();
    // Stays at the maximum instead of overflowing; a stored 4 becomes 5.
    return count == kMaxCount ? kMaxCount : count + 1;
}

// A timestamp that does not parse, or a clock that has gone backwards, gives age 0. Such a gap
// does not look old, but it can still be given up through the number of ranges.
std::int64_t gap_age_seconds(std::string_view first_requested_at, std::string_view now) {
    const auto first = parse_rfc3339(first_requested_at);
    const auto current = parse_rfc3339(now);
    if (!first || !current) return 0;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*current - *first).count();
    return seconds < 1 ? 0 : seconds;
}

// The context carries an account captured earlier, so it is compared with the active one before
// any row is read or written under it.
Status check_captured_account(WorkspaceDatabase& db, const AccountAuthority& captured) {
    const auto current = TRY(require_account_authority(db));
    TRY(parse_account_authority_ref(captured.active_account_ref));
    if (captured.active_account_ref != current.active_account_ref)
        return fail("account_authority_denied: request belongs to another account");
    return {};
}

// Holds a reference to the gap, so it must not outlive the caller's object. floor_range_count is
// the number of distinct ranges sharing the floor, and it is what the receipt reports as
// requestCount.
struct AbandonedGap {
    const ContinuityGap& gap;
    std::int64_t age;
    std::int64_t floor_range_count;
};

Status reset_stream_baseline_automatically(const ContinuityGapContext& context, const AbandonedGap& abandoned) {
    auto& db = context.db;
    const auto& account = context.captured.active_account_ref;
    const auto& gap = abandoned.gap;
    // Has to come first, because the receipt below records the prior maximum sequence and the
    // counts that this step returns.
    const auto summary = TRY(archive_and_clear_continuity_stream(db, context.data_keys, context.captured,
                                                                 gap.stream_id, context.now,
                                                                 "auto_baseline_reset_unbackfillable_gap"));
    // The id is the first 24 hex digits of a hash over account, device, stream, range and time.
    // The same reset at the same time gives the same id, while a later reset of that range gets a
    // new one.
    const auto receipt_id =
        "receipt.continuity.auto-reset." +
        sha256_hex(fmt::format("{}:{}:{}:{}:{}:{}", account, context.trusted_device_id, gap.stream_id,
                               gap.missing_from, gap.missing_through, context.now))
            .substr(0, 24);
    const auto text = JsonRecordWriter()
                          .text("accountRef", account)
                          .text("receiptId", receipt_id)
                          .text("streamId", gap.stream_id)
                          .text("deviceId", context.trusted_device_id)
                          .text("status", "completed")
                          .text("reason", "auto_baseline_reset_unbackfillable_gap")
                          .integer("priorMaxSequence", summary.prior_max_sequence)
                          .integer("archivedCount", summary.archived_count)
                          .integer("abandonedGapCount", summary.abandoned_gap_count)
                          .integer("missingFrom", gap.missing_from)
                          .integer("missingThrough", gap.missing_through)
                          .integer("gapAge", abandoned.age)
                          .integer("requestCount", abandoned.floor_range_count)
                          .text("resetAt", context.now)
                          .finish();
    if (auto stored = store_continuity_receipt(db, context.data_keys,
                                               ContinuityReceiptRow{.account_ref = std::string(account),
                                                                    .receipt_id = receipt_id,
                                                                    .request_id = receipt_id,
                                                                    .device_id = std::string(context.trusted_device_id),
                                                                    .kind = "auto_baseline_reset",
                                                                    .status = "completed",
                                                                    .created_at = std::string(context.now)},
                                               text);
        !stored)
        return fail("Unable to store automatic continuity recovery receipt: " + stored.error());

    // The state is read, changed and saved whole, so fields not assigned here keep their values.
    auto state = TRY(read_ombrel_sync_state(db));
    state.status =
        "Sync recovered automatically: the phone could not resupply older events, so the desktop adopted the "
        "phone's current position. Archived history is retained.";
    state.last_peer_error_code = "continuity_gap_abandoned";
    state.last_peer_error_message = fmt::format(
        "Sync abandoned missing events {} through {} on {}; the peer could not resupply them and the desktop "
        "adopted its current sequence.",
        gap.missing_from, gap.missing_through, gap.stream_id);
    state.last_peer_error_at = std::string(context.now);
    state.last_peer_error_device_id = std::string(context.trusted_device_id);
    state.updated_at = std::string(context.now);
    return save_ombrel_sync_state(db, state);
}

}  // namespace

// Called for an event that lies beyond the next expected number; otherwise the range would end
// before it starts. Returns the gap while it is still worth requesting, or ContinuityGapAbandoned
// after the stream's baseline has been reset.
Result<ContinuityGapDecision> track_continuity_gap(const ContinuityGapContext& context,
                                                   const ContinuityEventEnvelope& envelope,
                                                   std::int64_t last_sequence) {
    auto& db = context.db;
    TRY(check_captured_account(db, context.captured));
    const auto& account = context.captured.active_account_ref;
    const auto& device = context.trusted_device_id;
    // With last_sequence 10 and an event numbered 15, 11 was expected, 15 was observed, and 11
    // through 14 are missing.
    ContinuityGap gap{account,           envelope.stream_id,          last_sequence + 1, envelope.stream_sequence,
                      last_sequence + 1, envelope.stream_sequence - 1};

    // Matches the exact range and only while it is still requested. A range that was repaired and
    // is now missing again starts over at count 1.
    const auto earlier = TRY(db.query_optional(
        "SELECT requested_at, metadata_json FROM ombrel_continuity_gaps WHERE owner_account_ref = ?1 AND "
        "device_id = ?2 AND stream_id = ?3 AND missing_from = ?4 AND missing_through = ?5 AND "
        "status = 'requested'",
        [](const db::Statement& row) { return RequestedRange{row.column_text(0), row.column_text(1)}; }, account,
        device, gap.stream_id, gap.missing_from, gap.missing_through));
    const std::int64_t range_count = earlier ? next_range_request_count(earlier->metadata_json) : 1;
    const std::string range_requested_at = earlier ? earlier->requested_at : std::string(context.now);

    struct Floor {
        std::optional<std::string> first_requested_at;
        std::int64_t ranges = 0;
    };
    // Counts the ranges with the same start, whatever their end. While 11 stays missing, newer
    // events stretch the range to 11-14, 11-15, 11-17, and each is a row of its own. With no rows
    // the aggregate still returns one result, with a null minimum and count 0.
    const auto floor = TRY(db.query_optional(
        "SELECT MIN(requested_at), COUNT(*) FROM ombrel_continuity_gaps WHERE owner_account_ref = ?1 AND "
        "device_id = ?2 AND stream_id = ?3 AND missing_from = ?4 AND status = 'requested'",
        [](const db::Statement& row) {
            return Floor{row.column_optional_text(0), row.column<std::int64_t>(1)};
        },
        account, device, gap.stream_id, gap.missing_from));
    std::int64_t floor_ranges = floor ? floor->ranges : 0;
    // The row for a new range is not inserted yet, so it is added by hand. With 11-14 and 11-15
    // stored, a first 11-17 makes 3, while a repeated 11-15 stays at 2.
    if (!earlier && floor_ranges < kMaxCount) ++floor_ranges;
    // Age runs from the oldest request at this floor, so a widening range does not restart the
    // clock.
    const auto floor_first_requested_at =
        floor && floor->first_requested_at ? *floor->first_requested_at : range_requested_at;
    const auto age = gap_age_seconds(floor_first_requested_at, context.now);

    // rangeRequestCount is read back on the next request of this range, so its name must stay in
    // step with next_range_request_count.
    const nlohmann::json metadata{
        {"gap",
         {{"streamId", gap.stream_id},
          {"expectedSequence", gap.expected_sequence},
          {"observedSequence", gap.observed_sequence},
          {"missingFrom", gap.missing_from},
          {"missingThrough", gap.missing_through}}},
        {"rangeRequestCount", range_count},
        {"floorDistinctRangeCount", floor_ranges},
        {"floorFirstRequestedAt", floor_first_requested_at},
        {"lastRequestedAt", context.now}};
    const auto metadata_text = TRY(canonical_json_text(metadata));
    // Built from device, stream and range, so a repeated request yields the same id. The account
    // is not part of it, which is why queries pair gap_id with the owner.
    const auto gap_id = make_continuity_conflict_id(
        "gap", fmt::format("{}:{}:{}:{}", device, gap.stream_id, gap.missing_from, gap.missing_through));
    // A row still requested keeps its first requested_at, which lets its age grow; a repaired row
    // that opens again takes the new time. The CASE sees the status from before the update, even
    // though the same statement sets it.
    TRY(db.run("INSERT INTO ombrel_continuity_gaps (owner_account_ref, gap_id, device_id, stream_id, "
               "expected_sequence, observed_sequence, missing_from, missing_through, status, requested_at, "
               "metadata_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'requested', ?9, ?10) "
               "ON CONFLICT (owner_account_ref, device_id, stream_id, missing_from, missing_through) DO UPDATE SET "
               "expected_sequence = excluded.expected_sequence, observed_sequence = excluded.observed_sequence, "
               "metadata_json = excluded.metadata_json, requested_at = CASE WHEN status = 'requested' THEN "
               "requested_at ELSE excluded.requested_at END, status = 'requested'",
               account, gap_id, device, gap.stream_id, gap.expected_sequence, gap.observed_sequence,
               gap.missing_from, gap.missing_through, context.now, metadata_text));

    // Waiting goes on only while both limits hold. An age equal to the patience limit already
    // gives up, whereas a range count equal to its limit does not.
    if (age < kContinuityGapPatienceSeconds && floor_ranges <= kContinuityGapMostRangesPerFloor) return gap;
    // The request row has been written by now, so this gap is on record when the stream is
    // archived and cleared.
    TRY(reset_stream_baseline_automatically(context, AbandonedGap{gap, age, floor_ranges}));
    return ContinuityGapAbandoned{};
}

// Works per account and stream without regard to device, so events that arrive by one route close
// the requests made to every device.
Status repair_continuity_gaps(WorkspaceDatabase& db, std::string_view stream_id, std::string_view now) {
    const auto authority = TRY(require_account_authority(db));
    const auto& account = authority.active_account_ref;
    struct RequestedGap {
        std::string gap_id;
        std::int64_t from = 0, through = 0;
    };
    const auto requested = TRY(db.query_all(
        "SELECT gap_id, missing_from, missing_through FROM ombrel_continuity_gaps WHERE owner_account_ref = ?1 "
        "AND stream_id = ?2 AND status = 'requested'",
        [](const db::Statement& row) {
            return RequestedGap{row.column_text(0), row.column<std::int64_t>(1), row.column<std::int64_t>(2)};
        },
        account, stream_id));
    for (const auto& gap : requested) {
        // BETWEEN includes both ends and DISTINCT counts a sequence number once, however many
        // ledger rows carry it.
        const auto held = TRY(db.query_scalar<std::int64_t>(
            "SELECT COUNT(DISTINCT stream_sequence) FROM ombrel_continuity_ledger WHERE owner_account_ref = ?1 "
            "AND stream_id = ?2 AND stream_sequence BETWEEN ?3 AND ?4",
            account, stream_id, gap.from, gap.through));
        // The range 11 through 14 needs 4 distinct numbers. With 3 of them it stays requested and
        // is looked at again on the next call.
        if (held != gap.through - gap.from + 1) continue;
        TRY(db.run("UPDATE ombrel_continuity_gaps SET status = 'repaired', repaired_at = ?3 WHERE "
                   "owner_account_ref = ?1 AND gap_id = ?2",
                   account, gap.gap_id, now));
    }
    return {};
}

}  // namespace orvel
