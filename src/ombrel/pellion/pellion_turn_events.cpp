/*
 * Reports a remote turn's progress as continuity events: a status event goes on the stream the
 * request arrived on, a milestone event on a stream derived from the request id. Both paths derive
 * their ids from account, request and status or milestone name, build a JSON payload and pass it
 * to append_pellion_continuity_event. The status path needs the turn row and the request's ledger
 * entry to exist first; the milestone path checks the account authority, then reads the ledger for
 * its cap and spacing. Nothing is remembered in memory, so the ledger decides what has been said
 * already.
 */
#include "ombrel/pellion/pellion_turn_events.h"

#include <array>
#include <chrono>

#include "core/text.h"
#include "ombrel/pellion/pellion_bridge_ids.h"
#include "ombrel/pellion/pellion_contract.h"

namespace orvel {

namespace {

struct Milestone {
    std::string_view name;
    std::string_view label;
    std::int64_t sequence;
};

// "done" and "failed" share sequence 3 as the two alternative endings after steps 1 and 2. The
// number goes into the payload and is also the event's revision, so renumbering would change what
// a re-sent milestone says.
constexpr std::array<Milestone, 4> kMilestones{{
    {"accepted", "Instruction accepted", 1},
    {"work_started", "Work started", 2},
    {"done", "Work completed", 3},
    {"failed", "Work stopped", 3},
}};

// Compared with the stored milestone rows of one request: with 3 rows a new milestone still fits,
// with 4 it is skipped.
constexpr std::size_t kMilestoneCap = 4;

}  // namespace

// An unknown status is not refused but ranks with the final ones. Final statuses tie at 3, so this
// number cannot order one ending against another.
std::int64_t pellion_turn_status_revision(std::string_view status) {
    if (status == "queued") return 1;
    if (status == "running") return 2;
    return 3;
}

// The status is part of the derivation, so "queued" and "running" of one request get separate ids
// while a repeated "queued" gets the same id again.
std::string pellion_turn_status_event_id(std::string_view account_ref, std::string_view request_id,
                                         std::string_view status) {
    return derive_pellion_bridge_id(kPellionTurnEventPrefix, account_ref, request_id, status);
}

// Takes the same inputs as the event id under another prefix, which lets the payload name its
// receipt before the event is appended.
std::string pellion_turn_status_receipt_id(std::string_view account_ref, std::string_view request_id,
                                           std::string_view status) {
    return derive_pellion_bridge_id(kPellionTurnReceiptPrefix, account_ref, request_id, status);
}

// The fixed word "milestones" stands where the other ids put a status, so all milestones of a
// request share one stream.
std::string pellion_progress_stream_id(std::string_view account_ref, std::string_view request_id) {
    return derive_pellion_bridge_id(kPellionProgressStreamPrefix, account_ref, request_id, "milestones");
}

Result<std::string> append_pellion_turn_status_event(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                                     const PellionTurnIdentity& turn,
                                                     const std::optional<std::string>& model_id,
                                                     std::string_view status, std::string_view summary) {
    const auto& account = author.authority.active_account_ref;
    const auto event_id = pellion_turn_status_event_id(account, turn.request_id, status);
    const auto receipt_id = pellion_turn_status_receipt_id(account, turn.request_id, status);
    // The summary limit counts bytes, not characters, and goes through a UTF-8 helper: a plain cut
    // could split a character, and nlohmann::json by default throws when it dumps invalid UTF-8.
    nlohmann::json data{{"agentId", "pellion"},
                        {"lifecycleId", turn.lifecycle_id},
                        {"requestId", turn.request_id},
                        {"conversationId", turn.conversation_id},
                        {"status", status},
                        {"receiptId", receipt_id},
                        {"runtimeId", author.identity.runtime_id},
                        {"summary", std::string(utf8_prefix_within_bytes(summary, kPellionSummaryBytes))},
                        {"proofRefs", nlohmann::json::array()}};
    // Without a model the key is left out rather than written as null; the "queued" event sent at
    // intake is such a case.
    if (model_id) data["modelId"] = *model_id;

    // The status follows the phone's request onto the stream that request came in on.
    const auto stream = TRY(db.query_optional(
        "SELECT ledger.stream_id FROM pellion_remote_turns turn JOIN ombrel_continuity_ledger ledger "
        "ON ledger.owner_account_ref=turn.owner_account_ref AND ledger.event_id=turn.request_event_id "
        "WHERE turn.owner_account_ref=?1 AND turn.request_id=?2",
        [](const db::Statement& row) { return row.column_text(0); }, account, turn.request_id));
    // The inner join needs both the turn row and the ledger entry of its request event. Calling
    // this before either is stored ends here, with nothing appended.
    if (!stream) return fail("Pellion lifecycle request stream is unavailable");

    TRY(append_pellion_continuity_event(db, author,
                                        PellionEventAppend{.stream_id = *stream,
                                                           .event_id = event_id,
                                                           .entity_id = turn.lifecycle_id,
                                                           .correlation_id = turn.request_id,
                                                           .causation_id = turn.request_id,
                                                           .event_type = "pellion.turn.status",
                                                           .revision = pellion_turn_status_revision(status),
                                                           .data = std::move(data)}));
    return receipt_id;
}

Result<std::optional<std::string>> append_pellion_turn_milestone_event(
    WorkspaceDatabase& db, const PellionEventAuthor& author, const PellionTurnIdentity& turn,
    std::string_view milestone, const std::optional<std::string>& runtime_id,
    const std::optional<std::string>& model_id) {
    // An unknown name is an error, unlike the empty optional returned further down, which means a
    // valid milestone was skipped.
    const auto* entry = std::ranges::find(kMilestones, milestone, &Milestone::name);
    if (entry == kMilestones.end()) return fail("Pellion progress milestone is not in the bounded vocabulary");
    // Runs before the ledger is read, because the ids and queries below are all built on this
    // authority's active account.
    TRY(require_unchanged_account_authority(db, author.authority));

    const auto& account = author.authority.active_account_ref;
    const auto event_id = derive_pellion_bridge_id(kPellionMilestoneEventPrefix, account, turn.request_id, milestone);
    const auto milestone_id = derive_pellion_bridge_id(kPellionMilestoneIdPrefix, account, turn.request_id, milestone);
    nlohmann::json data{{"agentId", "pellion"},
                        {"milestoneId", milestone_id},
                        {"lifecycleId", turn.lifecycle_id},
                        {"requestId", turn.request_id},
                        {"conversationId", turn.conversation_id},
                        {"sequence", entry->sequence},
                        {"milestone", milestone},
                        {"label", entry->label}};
    if (runtime_id) data["runtimeId"] = *runtime_id;
    if (model_id) data["modelId"] = *model_id;

    const bool exists = TRY(db.query_scalar<std::int64_t>(
                            "SELECT EXISTS (SELECT 1 FROM ombrel_continuity_ledger WHERE owner_account_ref=?1 AND "
                            "event_id=?2)",
                            account, event_id)) != 0;
    struct Count {
        std::int64_t count = 0;
        std::optional<std::string> latest;
    };
    // An aggregate query returns one row even when nothing matches: count 0 and a NULL time. MAX
    // compares text here, so it finds the latest time only while the stored stamps share one
    // format and zone.
    const auto stored = TRY(db.query_one(
        "SELECT COUNT(*), MAX(occurred_at) FROM ombrel_continuity_ledger WHERE owner_account_ref=?1 AND "
        "operation=?2 AND correlation_id=?3",
        [](const db::Statement& row) { return Count{row.column_int64(0), row.column_optional_text(1)}; }, account,
        "pellion.turn.milestone", turn.request_id));
    // A milestone already stored skips the cap and the spacing: re-sending it is
    // how a retried export learns its id.
    if (!exists) {
        if (stored.count >= static_cast<std::int64_t>(kMilestoneCap)) return std::optional<std::string>();
        if (stored.latest) {
            // A stored time that does not parse imposes no spacing, so the milestone goes through.
            if (const auto latest = parse_rfc3339(*stored.latest)) {
                const auto now = std::chrono::floor<std::chrono::milliseconds>(author.clock.now());
                // With the latest at 10.200 s, a call at 11.199 s is 999 ms later and skipped,
                // while 11.200 s passes. A clock that has moved back gives a negative gap and
                // skips too.
                if (now - *latest < std::chrono::seconds(1)) return std::optional<std::string>();
            }
        }
    }

    // The correlation id has to stay the request id, since the count above finds a request's
    // milestones by it.
    TRY(append_pellion_continuity_event(db, author,
                                        PellionEventAppend{.stream_id = pellion_progress_stream_id(account, turn.request_id),
                                                           .event_id = event_id,
                                                           .entity_id = milestone_id,
                                                           .correlation_id = turn.request_id,
                                                           .causation_id = turn.request_id,
                                                           .event_type = "pellion.turn.milestone",
                                                           .revision = entry->sequence,
                                                           .data = std::move(data)}));
    return std::optional<std::string>(event_id);
}

}  // namespace orvel
