/*
 * Reads and writes the rows behind the vault operations: entries, receipts, default flags and the
 * clean-up queue. An entry is read in two steps, a strict decoding of the columns and then
 * validation with the derived fields filled in. The writing helpers here open no transaction and
 * take the caller's connection, so they join whatever transaction the caller has open. Lookups
 * keep a database error apart from a row that isn't there.
 */
#include "vault/vault_entry_store.h"

#include <fmt/format.h>

#include "core/time.h"
#include "vault/vault_vocabulary.h"

namespace orvel {
namespace {

// Names the actual SQLite type code, the index and the column, so a badly typed row can be traced
// from the message.
std::unexpected<std::string> conversion_error(const db::Statement& row, int column) {
    return fail(fmt::format("Invalid column type {} at index: {}, name: {}",
                            sqlite3_column_type(row.handle(), column), column, row.column_name(column)));
}

// SQLite lets a column hold values of different types and converts them on request. Testing the
// type first makes an integer 5 in a text column an error instead of the text "5"; NULL is refused
// as well.
Result<std::string> text_at(const db::Statement& row, int column) {
    if (sqlite3_column_type(row.handle(), column) != SQLITE_TEXT) return conversion_error(row, column);
    return row.column_text(column);
}

// NULL becomes an empty optional, while a value that is neither NULL nor text is still an error.
Result<std::optional<std::string>> optional_text_at(const db::Statement& row, int column) {
    if (row.is_null(column)) return std::optional<std::string>();
    return std::optional<std::string>(TRY(text_at(row, column)));
}

// Same strictness as text_at: the text "7" is refused and not converted to a number.
Result<std::int64_t> integer_at(const db::Statement& row, int column) {
    if (sqlite3_column_type(row.handle(), column) != SQLITE_INTEGER) return conversion_error(row, column);
    return row.column_int64(column);
}

}  // namespace

// Overwrites the secret when the object goes away; an object that was never filled has nothing to
// wipe.
VaultRevealedSecret::~VaultRevealedSecret() {
    if (!value.empty()) wipe_secret_text(value);
}

// The entry's status is tested before its health, so a verified entry that is waiting for clean-up
// reports "cleanup-pending" and not "available".
std::string local_secret_state_of(const std::string& status, const std::string& health_state) {
    if (status == "revoked") return "revoked";
    if (status == "cleanup_pending") return "cleanup-pending";
    return health_state == "verified" ? "available" : "stored-unverified";
}

std::string vault_timestamp() { return now_rfc3339_utc_millis(); }

// The order is a contract with decode_vault_entry_row, which reads by index from 0 for entry_id to
// 21 for updated_at. A column inserted in the middle shifts the ones after it, so both places must
// change together.
const std::string_view kVaultEntryColumns =
    "entry_id, provider_id, provider_label, friendly_label, credential_kind, secret_service, secret_ref, priority, "
    "is_default, health_state, capabilities_json, quota_state, quota_detail, device_id, device_availability, "
    "sync_policy, secret_sync_state, status, revision, last_verified_at, created_at, updated_at";

// Does the type checks alone. The capabilities stay as raw JSON, and source and local_secret_state
// stay empty until finish_local_vault_entry has run. The first column that fails ends the
// decoding.
Result<VaultEntryRow> decode_vault_entry_row(const db::Statement& row) {
    VaultEntryRow out;
    auto& entry = out.entry;
    entry.entry_id = TRY(text_at(row, 0));
    entry.provider_id = TRY(text_at(row, 1));
    entry.provider_label = TRY(text_at(row, 2));
    entry.friendly_label = TRY(text_at(row, 3));
    entry.credential_kind = TRY(text_at(row, 4));
    entry.secret_service = TRY(text_at(row, 5));
    entry.secret_ref = TRY(text_at(row, 6));
    entry.priority = TRY(integer_at(row, 7));
    // Exactly 1 counts as true; another integer, such as 2, reads as false.
    entry.is_default = TRY(integer_at(row, 8)) == 1;
    entry.health_state = TRY(text_at(row, 9));
    out.capabilities_json = TRY(text_at(row, 10));
    entry.quota_state = TRY(text_at(row, 11));
    entry.quota_detail = TRY(optional_text_at(row, 12));
    entry.device_id = TRY(text_at(row, 13));
    entry.device_availability = TRY(text_at(row, 14));
    entry.sync_policy = TRY(text_at(row, 15));
    entry.secret_sync_state = TRY(text_at(row, 16));
    entry.status = TRY(text_at(row, 17));
    entry.revision = TRY(integer_at(row, 18));
    entry.last_verified_at = TRY(optional_text_at(row, 19));
    entry.created_at = TRY(text_at(row, 20));
    entry.updated_at = TRY(text_at(row, 21));
    return out;
}

// Applies the length and format rules to stored data as well, so a row that breaks them fails the
// read instead of being passed on. The derived fields are set last, from the status and health
// that were just read.
Result<VaultEntry> finish_local_vault_entry(VaultEntryRow row) {
    auto& entry = row.entry;
    TRY(validate_vault_entry_id(entry.entry_id));
    TRY(validate_vault_text_field("provider_label", entry.provider_label, kVaultProviderLabelMaxBytes));
    TRY(validate_vault_text_field("friendly_label", entry.friendly_label, kVaultFriendlyLabelMaxBytes));
    entry.capabilities = TRY(parse_vault_capabilities_json(row.capabilities_json));
    if (entry.quota_detail)
        TRY(validate_vault_text_field("quota_detail", *entry.quota_detail, kVaultQuotaDetailMaxBytes));
    entry.source = "local";
    entry.local_secret_state = local_secret_state_of(entry.status, entry.health_state);
    // The entry is a reference into the parameter, so a plain return would copy it; the move has
    // to be written out.
    return std::move(entry);
}

// Finds an entry by owner and id in any status, including cleanup_pending and tombstoned. Callers
// that need an active entry must test the status themselves.
Result<VaultEntry> read_vault_entry(VaultCommandContext& context, std::string_view entry_id) {
    TRY(validate_vault_entry_id(entry_id));
    // The constant column list is the one thing formatted into the SQL; the owner and the id are
    // bound as parameters.
    const std::string sql = fmt::format(
        "SELECT {} FROM vault_entries WHERE owner_account_ref = ?1 AND entry_id = ?2", kVaultEntryColumns);
    auto statement = context.db.prepare_cached(sql);
    if (!statement) return fail("Unable to read Vault entry: " + statement.error());
    if (auto bound = statement->bind_all(context.owner_account_ref, entry_id); !bound)
        return fail("Unable to read Vault entry: " + bound.error());
    auto stepped = statement->step();
    if (!stepped) return fail("Unable to read Vault entry: " + stepped.error());
    // An entry that belongs to another account gives the same answer as one that doesn't exist.
    if (!*stepped) return fail("vault_entry_not_found_for_account");
    auto row = decode_vault_entry_row(*statement);
    if (!row) return fail("Unable to read Vault entry: " + row.error());
    return finish_local_vault_entry(std::move(*row));
}

// Has three outcomes: an empty optional when the request id is new for this owner, the stored
// receipt when the same request was made before, and an error when the id was used for something
// else. Operations call it before they check the entry, because their own first run may have
// changed it.
Result<std::optional<StoredVaultReceipt>> find_vault_operation_receipt(VaultCommandContext& context,
                                                                       std::string_view request_id,
                                                                       std::string_view request_hash,
                                                                       std::string_view action) {
    TRY(validate_vault_request_id(request_id));
    struct Row {
        StoredVaultReceipt receipt;
        std::string request_hash;
        std::string action;
    };
    auto row = context.db.query_optional(
        "SELECT receipt_id, request_hash, action, result, detail_code FROM vault_operation_receipts "
        "WHERE owner_account_ref = ?1 AND request_id = ?2",
        [](const db::Statement& r) {
            return Row{{r.column_text(0), r.column_text(3), r.column_text(4)}, r.column_text(1), r.column_text(2)};
        },
        context.owner_account_ref, request_id);
    if (!row) return fail("Unable to inspect Vault operation: " + row.error());
    if (!*row) return std::optional<StoredVaultReceipt>();
    // Both the hash and the action must match. An update sent again under the same id with another
    // label has a different hash and is refused, so the caller doesn't take the old result for the
    // new change.
    if ((*row)->request_hash != request_hash || (*row)->action != action)
        return fail("vault_request_id_reused_with_different_metadata");
    return std::optional<StoredVaultReceipt>((*row)->receipt);
}

// Meant to run inside the transaction of the change it describes, so that the two are committed
// together.
Status insert_vault_operation_receipt(db::Connection& db, std::string_view owner, std::string_view request_hash,
                                      const VaultOperationReceipt& receipt) {
    auto inserted = db.run(
        "INSERT INTO vault_operation_receipts (owner_account_ref, receipt_id, request_id, request_hash, action, "
        "entry_id, provider_id, result, detail_code, occurred_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        owner, receipt.receipt_id, receipt.request_id, request_hash, receipt.action, receipt.entry_id,
        receipt.provider_id, receipt.result, receipt.detail_code, receipt.occurred_at);
    if (!inserted) return fail("Unable to store Vault receipt: " + inserted.error());
    return {};
}

// Raises the revision of the entries it clears, as their stored state changes. If A is the default
// at revision 3 and B is selected, A goes to 4, and a request that still expects A at 3 is
// refused.
Status clear_other_vault_defaults(db::Connection& db, std::string_view owner, std::string_view entry_id,
                                  std::string_view at) {
    auto cleared = db.run(
        "UPDATE vault_entries SET is_default = 0, revision = revision + 1, updated_at = ?3 "
        "WHERE owner_account_ref = ?1 AND is_default = 1 AND entry_id <> ?2",
        owner, entry_id, at);
    if (!cleared) return fail("Unable to update Vault default selection: " + cleared.error());
    return {};
}

Result<bool> vault_has_active_entry(db::Connection& db, std::string_view owner) {
    auto found = db.query_scalar<std::int64_t>(
        "SELECT EXISTS(\n                    SELECT 1 FROM vault_entries\n                    WHERE "
        "owner_account_ref = ?1 AND status = 'active'\n                 )",
        owner);
    if (!found) return fail(found.error());
    // EXISTS yields 0 or 1, so comparing with 1 gives the answer directly.
    return *found == 1;
}

// Counts failed clean-ups as well as pending ones: one pending, two failed and three complete rows
// give 3.
Result<std::int64_t> count_pending_vault_cleanups(db::Connection& db, std::string_view owner) {
    return db.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM vault_cleanup_queue\n                 WHERE owner_account_ref = ?1 AND state <> "
        "'complete'",
        owner);
}

// An empty optional means that no clean-up was queued for the entry. The row is returned in
// whatever state it is, complete included, and the caller decides what that state allows.
Result<std::optional<VaultCleanupTarget>> read_vault_cleanup_secret_locator(db::Connection& db, std::string_view owner,
                                                                            std::string_view entry_id) {
    return db.query_optional(
        "SELECT secret_service, secret_ref, state\n                 FROM vault_cleanup_queue\n                 "
        "WHERE owner_account_ref = ?1 AND entry_id = ?2",
        [](const db::Statement& r) -> Result<VaultCleanupTarget> {
            // The strict reader is used here too, so a NULL or wrongly typed locator is an error
            // and not an empty name handed to the credential store.
            return VaultCleanupTarget{TRY(text_at(r, 0)), TRY(text_at(r, 1)), TRY(text_at(r, 2))};
        },
        owner, entry_id);
}

// Looks for another holder in the provider state, the other vault entries and the legacy
// quarantine. Other accounts count too: the owner serves just to leave out the entry being asked
// about.
Result<bool> is_vault_secret_locator_shared(db::Connection& db, std::string_view owner, std::string_view entry_id,
                                            std::string_view service, std::string_view locator) {
    // Tombstoned entries no longer hold a secret, but those in clean-up still do. If A and B share
    // a locator, deleting A finds B and leaves the secret; deleting B later finds A tombstoned,
    // and the secret can go if nothing else holds it. For provider rows, the method decides which
    // service name has to match.
    return db.query_scalar<bool>(
        "SELECT EXISTS(SELECT 1 FROM provider_state WHERE credential_ref = ?2 AND "
        "    (CASE WHEN method = 'oauth' THEN 'ORVEL_OS_PROVIDER_OAUTH_TOKEN' ELSE 'ORVEL_OS_PROVIDER_SECRET' END) = ?1)"
        " OR EXISTS(SELECT 1 FROM vault_entries WHERE secret_service = ?1 AND secret_ref = ?2"
        "    AND status <> 'tombstoned' AND NOT (owner_account_ref = ?3 AND entry_id = ?4))"
        " OR EXISTS(SELECT 1 FROM vault_legacy_quarantine WHERE secret_service = ?1 AND secret_ref = ?2)",
        service, locator, owner, entry_id);
}

}  // namespace orvel
