/*
 * Moves the records of a legacy store into one account's store and tracks progress in the single
 * 'legacy-v4' row of memory_legacy_claim_state. claim_legacy_memory_into_store drives it: prepare
 * checks the row, stages it as 'importing' and builds the rebound records, each is written to the
 * account store, and complete turns the row to 'complete' with the counts and receipt hash. The
 * two stores are separate connections, so no single transaction covers the run; a run that stops
 * midway leaves 'importing', which the next prepare accepts and plans again. The receipt hash ties
 * the completed row to the exact list of planned records.
 */
#include "memory/store/memory_legacy_claim.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "account/account_reference.h"
#include "core/canonical_json.h"
#include "core/column_types.h"
#include "core/continuity_identifier.h"
#include "core/sha256.h"
#include "core/text.h"
#include "memory/store/memory_continuity_event.h"
#include "memory/store/memory_record_store.h"
#include "memory/store/memory_record_validation.h"

namespace orvel {

namespace {

// SQL text, not a value: it is concatenated into the statements so that SQLite evaluates it. Bound
// as a parameter it would be stored as this literal string.
constexpr std::string_view kClaimNow = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

// The claim row as read, in the column order of the SELECT in prepare_memory_legacy_claim. The
// optional members are columns that may be NULL; a NULL account or receipt decides the outcome
// there.
struct LegacyClaimRow {
    std::optional<std::string> claimable_account_ref;
    std::optional<std::string> claimed_account_ref;
    std::string status;
    std::int64_t standard_record_count = 0;
    std::int64_t retained_private_count = 0;
    std::optional<std::string> receipt_hash;
};

Status require_canonical_claim_account(std::string_view account_ref) {
    if (!parse_account_authority_ref(account_ref)) return fail("memory legacy claim requires canonical account authority");
    return {};
}

// The previous value when it can stand as an evidence reference, else its
// digest: a legacy value such as "Runtime Import" must not refuse the record.
std::string legacy_evidence_ref(std::string_view what, std::string_view value) {
    // The label stays in both forms, so refs of different origin cannot collide. A 64-digit hash
    // under "content-hash" makes 84 characters and passes the length limit; the digest form for
    // "source-kind" is 50 characters whatever the length of the value.
    std::string plain = "legacy." + std::string(what) + ":" + std::string(value);
    if (plain.size() <= 128 && is_continuity_identifier(plain)) return plain;
    return "legacy." + std::string(what) + ".sha256:" + sha256_hex(value).substr(0, 24);
}

// A plan with no records and settled set makes claim_legacy_memory_into_store return before it
// writes records or touches the claim row.
MemoryLegacyClaimPlan settled_plan(std::string receipt_hash, std::int64_t retained) {
    return MemoryLegacyClaimPlan{{}, std::move(receipt_hash), retained, true};
}

// What the record write would refuse before touching the store.
bool memory_store_accepts(const MemoryRecord& record) {
    // Runs on a validated copy, so the hash filled in below never reaches the caller's record. The
    // hash must come before the event is built, and a failed hash becomes an empty string, which
    // the last line refuses.
    auto validated = validate_memory_record(record, false);
    if (!validated) return false;
    validated->content_hash = compute_memory_record_content_hash(*validated).value_or("");
    const auto operation = validated->tombstone ? memory_tombstoned_operation : memory_upserted_operation;
    return !validated->content_hash.empty() && build_memory_continuity_event(*validated, operation).has_value();
}

}  // namespace

// Turns a legacy record into one sourced from the account, keeping its former event id, hash and
// source as evidence refs. The new event id is derived only from the account, the memory id and
// the previous event id and hash, so planning an unchanged record again yields the same id and the
// same receipt.
MemoryRecord rebind_legacy_memory_record(MemoryRecord record, std::string_view account_ref) {
    const std::string previous_event = record.event_id;
    const std::string previous_hash = record.content_hash;
    auto& provenance = record.provenance;
    record.event_id = derive_digest_id("event.memory.legacy-claim",
                                       {account_ref, record.memory_id, previous_event, previous_hash});
    std::vector<std::string> refs = provenance.evidence_refs;
    refs.push_back(legacy_evidence_ref("event-id", previous_event));
    refs.push_back(legacy_evidence_ref("content-hash", previous_hash));
    refs.push_back(legacy_evidence_ref("source-kind", provenance.source_kind));
    if (provenance.source_id && !trim_unicode_whitespace(*provenance.source_id).empty())
        refs.push_back(legacy_evidence_ref("source-id", *provenance.source_id));
    // unique drops only adjacent duplicates, so the sort must come first; it also makes the list
    // independent of the order in which refs were added.
    std::ranges::sort(refs);
    refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
    provenance.evidence_refs = std::move(refs);
    // Overwrites the source only after the refs above have read the old kind and id; provenance is
    // a reference into the record, so an earlier assignment would lose them.
    provenance.source_kind = "legacy_desktop_authenticated_claim";
    provenance.source_id = std::string(account_ref);
    // The old hash no longer describes the changed record. Plan records leave here with an empty
    // hash.
    record.content_hash.clear();
    return record;
}

std::string compute_memory_legacy_claim_receipt_hash(std::string_view account_ref,
                                                     const std::vector<MemoryRecord>& records) {
    // Hashes a fixed label, the account, then each record's id, event id and revision. The zero
    // bytes keep neighbouring fields apart: without them "ab" then "c" would hash like "a" then
    // "bc". The result depends on the order of the records, so callers must pass them sorted the
    // same way each time.
    std::string bytes = "orvel.memory.legacy-claim.v1";
    bytes.push_back('\0');
    bytes.append(account_ref);
    for (const auto& record : records) {
        bytes.push_back('\0');
        bytes.append(record.memory_id);
        bytes.push_back('\0');
        bytes.append(record.event_id);
        bytes.push_back('\0');
        auto revision = static_cast<std::uint64_t>(record.revision);
        // Writes the revision as eight bytes, lowest first, whatever the byte order of the
        // machine: 258 becomes 02 01 and six zero bytes.
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((revision >> (8 * i)) & 0xFF));
    }
    return sha256_hex(bytes);
}

// Binds the claim to the account and marks it 'importing'. The WHERE clause repeats the account
// and status conditions inside the write transaction, because the row may have changed since
// prepare read it. Staging an 'importing' row again is allowed and keeps the first started_at
// through COALESCE.
Status stage_memory_legacy_claim(db::Connection& legacy, std::string_view account_ref) {
    auto transaction = TRY(db::Transaction::immediate(legacy));
    TRY(legacy.run(std::string("UPDATE memory_legacy_claim_state SET claimed_account_ref = ?1, status = 'importing', "
                               "started_at = COALESCE(started_at, ") +
                       std::string(kClaimNow) + "), updated_at = " + std::string(kClaimNow) +
                       " WHERE claim_id = 'legacy-v4' AND claimable_account_ref = ?1 AND "
                       "(claimed_account_ref IS NULL OR claimed_account_ref = ?1) AND status IN ('pending', 'importing')",
                   account_ref));
    if (legacy.changes() != 1) return fail("memory legacy claim authority changed before import");
    return transaction.commit();
}

Result<MemoryLegacyClaimPlan> prepare_memory_legacy_claim(db::Connection& legacy, std::string_view account_ref) {
    TRY(require_canonical_claim_account(account_ref));
    const auto row = TRY(legacy.query_optional(
        "SELECT claimable_account_ref, claimed_account_ref, status, standard_record_count, retained_private_count, "
        "receipt_hash FROM memory_legacy_claim_state WHERE claim_id = 'legacy-v4'",
        [](const db::Statement& r) -> Result<LegacyClaimRow> {
            using namespace account_columns;
            return LegacyClaimRow{TRY(optional_text(r, 0)), TRY(optional_text(r, 1)), TRY(text(r, 2)),
                                  TRY(integer(r, 3)),       TRY(integer(r, 4)),       TRY(optional_text(r, 5))};
        }));
    // With no row or no data there is nothing to bind, so the receipt covers an empty list and the
    // row is left as it is.
    if (!row || row->status == "no_data") return settled_plan(compute_memory_legacy_claim_receipt_hash(account_ref, {}), 0);
    // A NULL claimable account is refused like a different one, so a claim with no recorded owner
    // is not given to whoever signs in.
    if (!row->claimable_account_ref || *row->claimable_account_ref != account_ref)
        return fail("memory legacy claim remains pending: the pre-upgrade durable account does not match the "
                    "authenticated account");
    if (row->claimed_account_ref && *row->claimed_account_ref != account_ref)
        return fail("memory legacy claim is permanently bound to another account");
    if (row->status == "pending" || row->status == "importing") {
        TRY(stage_memory_legacy_claim(legacy, account_ref));
        MemoryLegacyClaimPlan plan;
        for (auto& record : TRY(select_memory_records(legacy, true))) {
            // Records that are not standard stay in the legacy store and are only counted. The
            // same counter takes the refused ones below: of five records with one private and one
            // refused, three are planned and the count is 2.
            if (record.field_classification != MemoryFieldClassification::standard) {
                ++plan.retained_private_count;
                continue;
            }
            auto rebound = rebind_legacy_memory_record(std::move(record), account_ref);
            if (!memory_store_accepts(rebound)) {
                ++plan.retained_private_count;
                continue;
            }
            plan.records.push_back(std::move(rebound));
        }
        // The receipt hash depends on order, so the sort has to precede it; a repeated run then
        // gets the same hash whatever order the select returns.
        std::ranges::sort(plan.records, {}, &MemoryRecord::memory_id);
        plan.receipt_hash = compute_memory_legacy_claim_receipt_hash(account_ref, plan.records);
        return plan;
    }
    // A finished claim returns its stored receipt instead of computing one, since the legacy
    // records may differ by now. Without a receipt, or with a negative counter, it fails.
    if (row->status == "complete") {
        if (!row->receipt_hash) return fail("memory legacy claim completion receipt is missing; repair is required");
        if (row->standard_record_count < 0 || row->retained_private_count < 0)
            return fail("memory legacy claim counters are invalid");
        return settled_plan(*row->receipt_hash, row->retained_private_count);
    }
    return fail("memory legacy claim requires explicit repair");
}

// Closes the claim, and accepts a repeat of the same completion. Only an 'importing' row bound to
// this account is updated.
Status complete_memory_legacy_claim(db::Connection& legacy, std::string_view account_ref,
                                    std::int64_t standard_record_count, std::int64_t retained_private_count,
                                    std::string_view receipt_hash) {
    TRY(require_canonical_claim_account(account_ref));
    auto transaction = TRY(db::Transaction::immediate(legacy));
    TRY(legacy.run(std::string("UPDATE memory_legacy_claim_state SET status = 'complete', standard_record_count = ?2, "
                               "retained_private_count = ?3, receipt_hash = ?4, completed_at = COALESCE(completed_at, ") +
                       std::string(kClaimNow) + "), updated_at = " + std::string(kClaimNow) +
                       " WHERE claim_id = 'legacy-v4' AND claimable_account_ref = ?1 AND claimed_account_ref = ?1 "
                       "AND status = 'importing'",
                   account_ref, standard_record_count, retained_private_count, receipt_hash));
    if (legacy.changes() != 1) {
        // No row changed, which is fine only if the claim is already complete with the same
        // account, counts and hash. Repeating 3 records, 2 retained and the same hash succeeds; 4
        // records with that hash fails.
        const auto identical = TRY(legacy.query_scalar<std::int64_t>(
            "SELECT count(*) FROM memory_legacy_claim_state WHERE claim_id = 'legacy-v4' AND "
            "claimable_account_ref = ?1 AND claimed_account_ref = ?1 AND status = 'complete' AND "
            "standard_record_count = ?2 AND retained_private_count = ?3 AND receipt_hash = ?4",
            account_ref, standard_record_count, retained_private_count, receipt_hash));
        if (identical != 1) return fail("memory legacy claim completion did not match its authenticated receipt");
    }
    return transaction.commit();
}

Status claim_legacy_memory_into_store(db::Connection& legacy, db::Connection& account_store,
                                      std::string_view account_ref) {
    const auto plan = TRY(prepare_memory_legacy_claim(legacy, account_ref));
    if (plan.settled) return {};
    // Completion must follow the last write: the first failed write returns here, the row stays
    // 'importing', and a later call plans the records again.
    for (const auto& record : plan.records) TRY(write_memory_record_to_store(account_store, std::nullopt, record));
    return complete_memory_legacy_claim(legacy, account_ref, static_cast<std::int64_t>(plan.records.size()),
                                        plan.retained_private_count, plan.receipt_hash);
}

}  // namespace orvel
