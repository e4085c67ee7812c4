/*
 * Moves rows from the unscoped legacy copies into the account-scoped tables and records the result
 * with a receipt hash. The claim entry point checks the account against the single state row
 * "legacy-v8", then runs the import inside one transaction. For each table the import copies rows,
 * repairs conversation and message identities, and updates the quarantine notes; afterwards it
 * reseals and verifies protected fields. Conversation aliases must be checked against signed
 * ledger events before normalization erases them. An error during the import rolls the whole claim
 * back, so it can be tried again.
 */
#include "ombrel/schema/companion_legacy_claim.h"

#include <algorithm>
#include <optional>

#include "core/continuity_envelope.h"
#include "core/sha256.h"
#include "core/time.h"
#include "ombrel/bridges/continuity_naming.h"
#include "ombrel/crypto/continuity_account_reseal.h"
#include "ombrel/crypto/continuity_field_verification.h"
#include "ombrel/identity/ombrel_public_key.h"
#include "ombrel/pairing/pairing_proof.h"
#include "ombrel/schema/companion_schema_versions.h"

namespace orvel {

namespace {

constexpr std::string_view kReceiptTag = "orvel.ombrel.legacy-claim.v1";
constexpr std::string_view kConversationsTable = "ombrel_continuity_conversations";
constexpr std::string_view kMessagesTable = "ombrel_continuity_messages";
constexpr std::string_view kBindingsTable = "ombrel_continuity_conversation_stream_bindings";

// Table and column names cannot be bound as SQL parameters, so they are spliced into statements as
// text. Limiting them to ASCII letters, digits and underscores, and refusing an empty name, keeps
// each one a single bare identifier.
bool is_plain_name(std::string_view name) {
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

std::string legacy_name(std::string_view table) { return std::string(table) + std::string(kLegacyV8Suffix); }

// The claimable account is the one allowed to take the data, while the claimed account is the one
// that has taken it. Either can be null, which is kept apart from an empty text.
struct ClaimRow {
    std::optional<std::string> claimable;
    std::optional<std::string> claimed;
    std::string status;
    std::int64_t count = 0;
    std::optional<std::string> receipt_hash;
};

// The columns of T other than the owner, when T and its copy have the shape the claim copies.
Result<std::vector<std::string>> copied_columns(db::Connection& connection, std::string_view table) {
    const auto scoped = TRY(read_ombrel_legacy_table_columns(connection, table));
    const auto legacy = TRY(read_ombrel_legacy_table_columns(connection, legacy_name(table)));
    const std::string repair = "Ombrel legacy claim schema for " + std::string(table) + " requires explicit repair";
    // The owner column must occur once in the scoped table and not at all in the legacy copy. A
    // missing scoped table yields no columns, so its count is 0 and it is refused here too.
    if (std::ranges::count(scoped, "owner_account_ref") != 1 || std::ranges::count(legacy, "owner_account_ref") != 0)
        return fail(repair);
    auto columns = list_legacy_claim_columns(scoped);
    for (const auto& name : columns)
        if (!is_plain_name(name) || std::ranges::find(legacy, name) == legacy.end()) return fail(repair);
    // The loop shows that each scoped column exists in the copy; equal sizes rule out extra ones.
    // With scoped columns a and b against legacy a, b and c, the loop passes but 2 differs from 3,
    // so column c is not dropped silently.
    if (!std::ranges::all_of(legacy, is_plain_name) || columns.size() != legacy.size()) return fail(repair);
    return columns;
}

Result<std::int64_t> copy_table(db::Connection& connection, std::string_view table, std::string_view account) {
    const auto columns = TRY(copied_columns(connection, table));
    std::string names;
    std::string selected;
    // Both lists are built from the same column order, so each inserted name lines up with its
    // selected value. The leading commas follow the owner column and its ?1.
    for (const auto& column : columns) names += ", " + column;
    for (const auto& column : prefix_legacy_claim_columns(columns)) selected += ", " + column;
    const std::string legacy = legacy_name(table);
    // The new owner is a bound value repeated for each row. A row that breaks a uniqueness, NOT
    // NULL or CHECK constraint is skipped without failing the statement, so an existing scoped row
    // wins over its legacy copy.
    const std::string sql = "INSERT OR IGNORE INTO " + std::string(table) + " (owner_account_ref" + names + ")\n" +
                            "SELECT ?1" + selected + " FROM " + legacy + " legacy";
    if (auto copied = connection.run(sql, account); !copied)
        return fail("Unable to claim Ombrel legacy user data from " + legacy + ": " + copied.error());
    // This counts inserted rows and leaves out ignored ones. It must be read before another write
    // on this connection replaces the number.
    return connection.changes();
}

// One ledger row's plain columns, joined with the public key of the device that sent it. The field
// order is used by the positional initializer in binding_candidates.
struct Candidate {
    std::string event_id, stream_id, source_device_id, source_runtime_id, origin_product, entity_type, operation;
    std::int64_t revision = 0;
    std::string content_hash, signature_algorithm, signature_key_id, signature_value, envelope_json;
    OmbrelPublicKey key;
};

// Whether one signed ledger event proves that the alias entity names this conversation.
bool proves(db::Connection& connection, ContinuityDataKeyStore& keys, const Candidate& row,
            std::string_view conversation_id, std::string_view entity_id, std::string_view account) {
    // Failure to open or parse an envelope makes this candidate no proof, and the caller goes on
    // to the next one. It does not abort the claim.
    auto opened = open_continuity_ledger_envelope(connection, keys, row.event_id, row.entity_type, row.revision,
                                                  row.source_device_id, row.envelope_json);
    if (!opened) return false;
    auto read = ContinuityEventEnvelope_deserialize_from_str(*opened);
    if (!read) return false;
    const ContinuityEventEnvelope& e = *read;
    // The ledger columns are stored beside the envelope, so each one used here has to agree with
    // what the envelope says. The entity must also be the alias, the origin must be the claiming
    // account, and the signature algorithm must match the device's key.
    if (e.event_id != row.event_id || e.stream_id != row.stream_id || e.revision != row.revision ||
        e.entity_id != entity_id || e.origin.account_ref != account || e.origin.device_id != row.source_device_id ||
        e.origin.runtime_id != row.source_runtime_id || e.origin.product != row.origin_product ||
        e.payload.domain != row.entity_type || e.payload.event_type != row.operation ||
        e.payload.entity_id != e.entity_id || e.integrity.content_hash != row.content_hash ||
        e.signature.algorithm != row.signature_algorithm || e.signature.key_id != row.signature_key_id ||
        e.signature.value != row.signature_value || e.signature.algorithm != row.key.algorithm)
        return false;
    // The prefix "conversation." is 13 characters long, so a message event cannot prove a
    // conversation alias. A tombstone is refused as proof as well.
    if (e.payload.event_type.size() < 13 || !e.payload.event_type.starts_with("conversation.") || e.tombstone)
        return false;
    const auto& data = e.payload.data;
    if (!data.is_object()) return false;
    const auto named = data.find("conversationId");
    // This is the link being proved: the event's entity is the alias, and its data names the
    // conversation. A missing or non-string id proves nothing.
    if (named == data.end() || !named->is_string() || named->get<std::string>() != conversation_id) return false;
    // The hash is computed again from the envelope's content. Comparing the stored hashes with
    // each other, as above, would not show that they belong to this content.
    auto hash = compute_continuity_event_content_hash(e);
    if (!hash || *hash != row.content_hash) return false;
    auto payload = build_continuity_event_signing_payload(e);
    if (!payload) return false;
    // The verifier takes a JSON value, so the payload text is parsed back. With exceptions turned
    // off, bad JSON gives a discarded value that is tested next.
    auto signed_value = nlohmann::json::parse(*payload, nullptr, false);
    if (signed_value.is_discarded()) return false;
    return verify_pairing_proof_signature(row.key, signed_value, e.signature.value).has_value();
}

// The join drops events whose device is not in the legacy device table or whose key id differs.
// Rows come newest first: for revisions 3, 5 and 5, both fives precede the 3, and the higher
// stream sequence decides between them. The owner filter means that ledger rows copied after this
// query runs are not seen.
constexpr std::string_view kCandidatesSql =
    "SELECT l.event_id, l.stream_id, l.source_device_id, l.source_runtime_id, l.origin_product, l.entity_type, "
    "l.operation, l.revision, l.content_hash, l.signature_algorithm, l.signature_key_id, l.signature_value, "
    "l.envelope_json, d.public_key_algorithm, d.public_key_id, d.public_key_value, d.public_key_thumbprint "
    "FROM ombrel_continuity_ledger l JOIN ombrel_trusted_devices_legacy_v8 d "
    "ON d.device_id = l.source_device_id AND d.public_key_id = l.signature_key_id "
    "WHERE l.owner_account_ref = ?1 AND l.entity_id = ?2 "
    "ORDER BY l.revision DESC, l.stream_sequence DESC, l.event_id DESC";

Result<std::vector<Candidate>> binding_candidates(db::Connection& connection, std::string_view account,
                                                  std::string_view entity_id) {
    auto statement = connection.prepare(kCandidatesSql);
    if (!statement) return fail("Unable to prepare legacy stream binding verification: " + statement.error());
    if (auto bound = statement->bind_all(account, entity_id); !bound)
        return fail("Unable to read legacy stream binding candidates: " + bound.error());
    std::vector<Candidate> rows;
    while (true) {
        auto more = statement->step();
        if (!more) return fail("Unable to collect legacy stream binding candidates: " + more.error());
        if (!*more) break;
        const auto& r = *statement;
        // Columns 0 to 12 fill the event fields and 13 to 16 the key. The SELECT list, the
        // struct's field order and these indexes must change together, because most fields are
        // text and a swap would still compile.
        rows.push_back(Candidate{r.column_text(0), r.column_text(1), r.column_text(2), r.column_text(3),
                                 r.column_text(4), r.column_text(5), r.column_text(6), r.column_int64(7),
                                 r.column_text(8), r.column_text(9), r.column_text(10), r.column_text(11),
                                 r.column_text(12),
                                 OmbrelPublicKey{r.column_text(13), r.column_text(14), r.column_text(15),
                                                 r.column_text(16)}});
    }
    return rows;
}

// Binds each alias a signed event proves; quarantines the others. The bindings kept.
Result<std::int64_t> verify_stream_bindings(db::Connection& connection, ContinuityDataKeyStore& keys,
                                            std::string_view account, const std::string& now) {
    // An alias is a conversation whose entity id differs from its own id. This query has to run
    // before normalize_conversations, which makes the two equal and would leave nothing to find.
    auto statement = connection.prepare(
        "SELECT conversation_id, entity_id FROM ombrel_continuity_conversations "
        "WHERE owner_account_ref = ?1 AND entity_id <> conversation_id ORDER BY conversation_id");
    if (!statement) return fail("Unable to inventory legacy conversation aliases: " + statement.error());
    if (auto bound = statement->bind_all(account); !bound)
        return fail("Unable to read legacy conversation aliases: " + bound.error());
    // The aliases are gathered first, so the inserts below do not run while this query is still
    // being stepped.
    std::vector<std::pair<std::string, std::string>> aliases;
    while (true) {
        auto more = statement->step();
        if (!more) return fail("Unable to collect legacy conversation aliases: " + more.error());
        if (!*more) break;
        aliases.emplace_back(statement->column_text(0), statement->column_text(1));
    }
    std::int64_t preserved = 0;
    for (const auto& [conversation_id, entity_id] : aliases) {
        const auto candidates = TRY(binding_candidates(connection, account, entity_id));
        // The search stops at the first event that proves the alias, which is the newest one
        // because of the query's order. That event's stream, id and hash go into the binding.
        const auto proven = std::ranges::find_if(candidates, [&](const Candidate& c) {
            return proves(connection, keys, c, conversation_id, entity_id, account);
        });
        if (proven != candidates.end()) {
            if (auto kept = connection.run(
                    "INSERT OR IGNORE INTO ombrel_continuity_conversation_stream_bindings (owner_account_ref, "
                    "conversation_id, stream_id, source_event_id, source_event_content_hash, source_entity_id, "
                    "verified_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                    account, conversation_id, proven->stream_id, proven->event_id, proven->content_hash, entity_id,
                    now);
                !kept)
                return fail("Unable to preserve authenticated legacy stream binding: " + kept.error());
            // An ignored duplicate adds 0, so the total counts the bindings written by this run.
            preserved += connection.changes();
            continue;
        }
        // The key joins account and conversation, so "a1" and "c7" give "a1:c7". An older note
        // under that key gets the new reason. normalize_conversations later uses the same key but
        // ignores conflicts, so the unverified reason survives it.
        if (auto held = connection.run(
                "INSERT INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at) "
                "VALUES ('ombrel_continuity_conversations_legacy_v8', ?1 || ':' || ?2, "
                "'legacy_conversation_stream_binding_unverified', ?3) "
                "ON CONFLICT (source_table, source_key) DO UPDATE SET reason = excluded.reason, "
                "quarantined_at = excluded.quarantined_at",
                account, conversation_id, now);
            !held)
            return fail("Unable to quarantine unverified legacy stream binding: " + held.error());
    }
    return preserved;
}

Status normalize_conversations(db::Connection& connection, std::string_view account, const std::string& now) {
    // The notes must be written before the update, since both select rows by the difference that
    // the update removes.
    if (auto held = connection.run(
            "INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at) "
            "SELECT 'ombrel_continuity_conversations_legacy_v8', ?1 || ':' || conversation_id, "
            "'legacy_noncanonical_entity_id_normalized', ?2 FROM ombrel_continuity_conversations "
            "WHERE owner_account_ref = ?1 AND entity_id <> conversation_id",
            account, now);
        !held)
        return fail("Unable to quarantine legacy conversation aliases: " + held.error());
    // SQL evaluates the right-hand sides against the old row, so the alias can move to
    // source_entity_id while entity_id is overwritten. Conversation c1 with entity e9 ends with
    // source e9 and entity c1; with entity c1 and an empty source, the source becomes c1.
    if (auto canonical = connection.run(
            "UPDATE ombrel_continuity_conversations SET source_entity_id = CASE "
            "WHEN entity_id <> conversation_id THEN entity_id "
            "WHEN source_entity_id IS NOT NULL AND source_entity_id <> '' THEN source_entity_id "
            "ELSE conversation_id END, entity_id = conversation_id "
            "WHERE owner_account_ref = ?1 AND (entity_id <> conversation_id OR source_entity_id IS NULL OR "
            "source_entity_id = '')",
            account);
        !canonical)
        return fail("Unable to canonicalize legacy conversation identity: " + canonical.error());
    return {};
}

// Unlike conversations, a message does not keep its old source id in another column. The note
// records the message's key and the reason, and a null source is filled in without a note.
Status normalize_messages(db::Connection& connection, std::string_view account, const std::string& now) {
    if (auto held = connection.run(
            "INSERT OR IGNORE INTO ombrel_account_quarantine (source_table, source_key, reason, quarantined_at) "
            "SELECT 'ombrel_continuity_messages_legacy_v8', ?1 || ':' || message_id, "
            "'legacy_noncanonical_entity_id_normalized', ?2 FROM ombrel_continuity_messages "
            "WHERE owner_account_ref = ?1 AND source_entity_id IS NOT NULL AND source_entity_id <> message_id",
            account, now);
        !held)
        return fail("Unable to quarantine legacy message aliases: " + held.error());
    // The null test is needed on its own, because comparing NULL with <> gives NULL and would
    // leave that row out.
    if (auto canonical = connection.run(
            "UPDATE ombrel_continuity_messages SET source_entity_id = message_id "
            "WHERE owner_account_ref = ?1 AND (source_entity_id IS NULL OR source_entity_id <> message_id)",
            account);
        !canonical)
        return fail("Unable to canonicalize legacy message identity: " + canonical.error());
    return {};
}

// Marks the version 8 quarantine rows of T whose row now belongs to the
// account; rows the copy skipped (a constraint refused them) keep their reason.
Status mark_claimed(db::Connection& connection, std::string_view table, std::string_view account) {
    // The table name appears twice: bound as the source_table value and spliced in as the table to
    // search. Notes filed under a name ending in "_legacy_v8" have a different source_table, so
    // this leaves them alone.
    const std::string sql = "UPDATE ombrel_account_quarantine SET reason = 'claimed_by_authenticated_account' "
                            "WHERE source_table = ?1 AND EXISTS (SELECT 1 FROM " +
                            std::string(table) + " claimed WHERE claimed.owner_account_ref = ?2 AND (" +
                            std::string(companion_quarantine_key(table)) + ") = ombrel_account_quarantine.source_key)";
    if (auto marked = connection.run(sql, table, account); !marked)
        return fail("Unable to receipt Ombrel legacy claim: " + marked.error());
    return {};
}

Result<ClaimRow> read_claim_row(db::Connection& connection) {
    auto row = connection.query_optional(
        "SELECT claimable_account_ref, claimed_account_ref, status, claimed_row_count, receipt_hash "
        "FROM ombrel_legacy_account_claims WHERE claim_id = 'legacy-v8'",
        [](const db::Statement& r) {
            return ClaimRow{r.column_optional_text(0), r.column_optional_text(1), r.column_text(2), r.column_int64(3),
                            r.column_optional_text(4)};
        });
    if (!row) return fail("Unable to read Ombrel legacy claim state: " + row.error());
    // A missing state row is an error and is not read as "nothing to claim", which has its own
    // status, "no_data".
    if (!*row) return fail("Ombrel legacy claim state is missing; repair is required");
    return **row;
}

}  // namespace

std::string compute_ombrel_legacy_claim_receipt_hash(std::string_view account_ref,
                                                     const OmbrelLegacyClaimEntries& entries) {
    Sha256Hasher hasher;
    const std::uint8_t zero[1] = {0};
    hasher.update(kReceiptTag);
    hasher.update(std::span<const std::uint8_t>(zero));
    hasher.update(account_ref);
    // The entries are hashed in the order given, so the same counts in another table order give
    // another receipt. The zero bytes keep neighbouring texts apart: account "ab" with table "c"
    // differs from "a" with "bc".
    for (const auto& [table, count] : entries) {
        hasher.update(std::span<const std::uint8_t>(zero));
        hasher.update(table);
        hasher.update(std::span<const std::uint8_t>(zero));
        std::uint8_t bytes[8];
        // Shifting an unsigned copy fixes the byte order on every platform. A count of 258 becomes
        // the bytes 2, 1 and six zeros.
        auto bits = static_cast<std::uint64_t>(count);
        for (auto& byte : bytes) {
            byte = static_cast<std::uint8_t>(bits & 0xff);
            bits >>= 8;
        }
        hasher.update(std::span<const std::uint8_t>(bytes));
    }
    return hasher.finish_hex();
}

Result<std::vector<std::string>> read_ombrel_legacy_table_columns(db::Connection& connection,
                                                                  std::string_view table) {
    if (!is_plain_name(table)) return fail("Ombrel legacy claim schema requires explicit repair");
    auto statement = connection.prepare("PRAGMA table_info(" + std::string(table) + ")");
    if (!statement) return fail("Unable to inspect Ombrel legacy claim schema: " + statement.error());
    std::vector<std::string> columns;
    while (true) {
        auto more = statement->step();
        if (!more) return fail("Unable to collect Ombrel legacy claim schema: " + more.error());
        if (!*more) break;
        // In the rows of table_info, column 0 is the position and column 1 the name.
        columns.push_back(statement->column_text(1));
    }
    return columns;
}

Result<OmbrelLegacyClaimOutcome> import_ombrel_legacy_user_data(WorkspaceDatabase& db,
                                                                const AccountAuthority& authority,
                                                                ContinuityDataKeyStore& keys) {
    const std::string& account = authority.active_account_ref;
    const std::string now = now_rfc3339_utc();
    // The update both tests and takes the claim: it matches when this account may claim, no other
    // account has, and the status is still open. COALESCE keeps an earlier start time.
    if (auto bound = db.run("UPDATE ombrel_legacy_account_claims SET claimed_account_ref = ?1, status = 'importing', "
                            "started_at = COALESCE(started_at, ?2), updated_at = ?2 WHERE claim_id = 'legacy-v8' AND "
                            "claimable_account_ref = ?1 AND (claimed_account_ref IS NULL OR claimed_account_ref = ?1) "
                            "AND status IN ('pending', 'importing')",
                            account, now);
        !bound)
        return fail("Unable to bind Ombrel legacy claim: " + bound.error());
    // Zero changed rows means that the state no longer fits those conditions, so nothing may be
    // copied.
    if (db.changes() != 1) return fail("Ombrel legacy claim authority changed before import");

    OmbrelLegacyClaimEntries entries;
    std::int64_t total = 0;
    // The order of this list decides the order of the receipt entries, so changing it changes the
    // hash for the same data.
    for (std::string_view table : kClaimableCompanionTables) {
        const std::int64_t copied = TRY(copy_table(db, table, account));
        total += copied;
        entries.emplace_back(std::string(table), copied);
        if (table == kConversationsTable) {
            // Aliases are proved on the freshly copied rows, before they are normalized. The
            // bindings get their own receipt entry and count towards the total: 5 conversations
            // with 2 bindings add 7.
            const std::int64_t preserved = TRY(verify_stream_bindings(db, keys, account, now));
            entries.emplace_back(std::string(kBindingsTable), preserved);
            TRY(normalize_conversations(db, account, now));
            total += preserved;
        }
        if (table == kMessagesTable) TRY(normalize_messages(db, account, now));
        TRY(mark_claimed(db, table, account));
    }
    // Resealing waits until all tables are copied, so the alias check above read the ledger
    // envelopes as they were copied. Verification comes last, to test the resealed fields.
    TRY(reseal_table_protected_columns(db, keys));
    TRY(verify_account_bound_continuity_fields(db, keys));

    const std::string receipt = compute_ombrel_legacy_claim_receipt_hash(account, entries);
    const std::string done = now_rfc3339_utc();
    // Completion asks again for the same account and the "importing" status, and the row count
    // must be 1. Total and receipt are stored together, so a later call can return them without
    // importing.
    if (auto completed = db.run("UPDATE ombrel_legacy_account_claims SET status = 'complete', claimed_row_count = ?2, "
                                "receipt_hash = ?3, completed_at = COALESCE(completed_at, ?4), updated_at = ?4 "
                                "WHERE claim_id = 'legacy-v8' AND claimable_account_ref = ?1 AND "
                                "claimed_account_ref = ?1 AND status = 'importing'",
                                account, total, receipt, done);
        !completed)
        return fail("Unable to complete Ombrel legacy claim: " + completed.error());
    if (db.changes() != 1) return fail("Ombrel legacy claim completion lost its authority");
    // The account is checked again at the end, still inside the transaction, so a change during
    // the import makes the caller roll everything back.
    TRY(require_unchanged_account_authority(db, authority));
    return OmbrelLegacyClaimOutcome{account, receipt, total, false};
}

Result<OmbrelLegacyClaimOutcome> claim_ombrel_legacy_companion_data(WorkspaceDatabase& db,
                                                                    const AccountAuthority& authority,
                                                                    ContinuityDataKeyStore& keys) {
    TRY(require_unchanged_account_authority(db, authority));
    const std::string& account = authority.active_account_ref;
    const ClaimRow row = TRY(read_claim_row(db));
    // This comes before the account checks, so any account that passes the authority check gets a
    // settled result. Its receipt covers the account and no entries.
    if (row.status == "no_data")
        return OmbrelLegacyClaimOutcome{account, compute_ombrel_legacy_claim_receipt_hash(account, {}), 0, true};
    if (!row.claimable || *row.claimable != account)
        return fail("Ombrel legacy user data remains pending: the pre-upgrade durable account does not match the "
                    "authenticated account");
    if (row.claimed && *row.claimed != account)
        return fail("Ombrel legacy user data is permanently bound to another account");
    if (row.status == "pending" || row.status == "importing") {
        // The state row was read before this transaction took the write lock. Another connection
        // may have changed it since, which is why the import repeats the conditions in its first
        // update.
        if (auto begun = db.execute("BEGIN IMMEDIATE"); !begun)
            return fail("Unable to begin Ombrel legacy claim: " + begun.error());
        auto imported = import_ombrel_legacy_user_data(db, authority, keys);
        // The rollback's own result is dropped so that the import's error reaches the caller. The
        // state row returns to its earlier status along with the copied rows.
        if (!imported) {
            (void)db.execute("ROLLBACK");
            return imported;
        }
        // A failed commit can leave the transaction open, so it is rolled back before the
        // connection is used again.
        if (auto committed = db.execute("COMMIT"); !committed) {
            (void)db.execute("ROLLBACK");
            return fail("Unable to commit Ombrel legacy claim: " + committed.error());
        }
        return imported;
    }
    if (row.status == "complete") {
        // A finished claim returns the stored receipt and count; neither is computed again from
        // the tables.
        if (!row.receipt_hash) return fail("Ombrel legacy claim completion receipt is missing; repair is required");
        if (row.count < 0) return fail("Ombrel legacy claim row count is invalid");
        return OmbrelLegacyClaimOutcome{account, *row.receipt_hash, row.count, true};
    }
    return fail("Ombrel legacy user data requires explicit repair");
}

}  // namespace orvel
