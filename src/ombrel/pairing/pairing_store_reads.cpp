/*
 * Looks up pairing bootstraps, trusted devices, sessions and replay records with fixed SQL and
 * turns the rows into typed values. Each function passes its statement, a row reader and the bound
 * values to the database in one call. Row readers fetch columns by position, so a select list and
 * its reader must change together. Lookups that may find nothing use query_optional, while
 * aggregates and EXISTS, which yield a row even over an empty table, use query_one. Nothing is
 * written and no transaction is opened, so a caller that acts on an answer needs its own
 * transaction to keep that answer true.
 */
#include "ombrel/pairing/pairing_store_reads.h"

#include "core/column_types.h"

namespace orvel {

namespace {

// The filter becomes part of the SQL text, so it must be a fixed string from this code; values
// belong in the numbered parameters. The column list is shared because both callers read the row
// with read_pairing_bootstrap_row.
std::string select_pairing_bootstraps_where(std::string_view filter) {
    return "SELECT " + std::string(kPairingBootstrapColumns) + " FROM ombrel_pairing_bootstraps WHERE " +
           std::string(filter);
}

// Serves the queries whose only column is a number: a count, a sum, an EXISTS or a constant 1.
Result<std::int64_t> read_first_integer(const db::Statement& row) { return account_columns::integer(row, 0); }

}  // namespace

Result<std::optional<PairingBootstrap>> find_pairing_bootstrap_by_setup_code_hash(WorkspaceDatabase& db,
                                                                                  std::string_view account_ref,
                                                                                  std::string_view setup_code_hash) {
    // Built once, on the first call, and reused. The filter leaves status out, so a bootstrap that
    // is no longer pending is found too and the caller must look at its status.
    static const auto sql = select_pairing_bootstraps_where("owner_account_ref = ?1 AND setup_code_hash = ?2 LIMIT 1");
    return db.query_optional(sql, read_pairing_bootstrap_row, account_ref, setup_code_hash);
}

Result<std::optional<PairingBootstrap>> find_pending_pairing_bootstrap(WorkspaceDatabase& db,
                                                                       std::string_view account_ref) {
    // Several rows may be pending at once; the descending order with LIMIT 1 picks the newest.
    // Pending is judged by the stored status alone, with no time compared.
    static const auto sql =
        select_pairing_bootstraps_where("owner_account_ref = ?1 AND status = 'pending' ORDER BY updated_at DESC LIMIT 1");
    return db.query_optional(sql, read_pairing_bootstrap_row, account_ref);
}

Result<bool> find_consumed_pairing_bootstrap(WorkspaceDatabase& db, std::string_view account_ref,
                                             std::string_view consume_id) {
    // The constant 1 is never looked at: a row coming back is the whole answer.
    const auto found = TRY(db.query_optional(
        "SELECT 1 FROM ombrel_pairing_bootstraps WHERE owner_account_ref = ?1 AND consume_id = ?2 LIMIT 1", read_first_integer,
        account_ref, consume_id));
    return found.has_value();
}

Result<std::optional<TrustedDeviceTrust>> find_trusted_device_trust(WorkspaceDatabase& db, std::string_view account_ref,
                                                                    std::string_view device_id) {
    // State is not part of the filter, so a revoked device still yields its trust id and revision.
    return db.query_optional(
        "SELECT trust_id, trust_revision FROM ombrel_trusted_devices WHERE owner_account_ref = ?1 AND device_id = ?2",
        [](const db::Statement& row) -> Result<TrustedDeviceTrust> {
            return TrustedDeviceTrust{TRY(account_columns::text(row, 0)), TRY(account_columns::integer(row, 1))};
        },
        account_ref, device_id);
}

Result<std::optional<TrustedDeviceForRevocation>> find_trusted_device_for_revocation(WorkspaceDatabase& db,
                                                                                     std::string_view account_ref,
                                                                                     std::string_view device_id) {
    // As in find_trusted_device_trust, a device is found whatever its state; here the state is
    // returned, so the caller can tell one already revoked.
    return db.query_optional(
        "SELECT trust_id, runtime_id, scopes_json, state, trust_revision, trusted_at FROM ombrel_trusted_devices "
        "WHERE owner_account_ref = ?1 AND device_id = ?2",
        [](const db::Statement& row) -> Result<TrustedDeviceForRevocation> {
            // TRY leaves the reader at the first column that fails, so a partly filled device is
            // dropped rather than returned.
            TrustedDeviceForRevocation device;
            device.trust_id = TRY(account_columns::text(row, 0));
            device.runtime_id = TRY(account_columns::text(row, 1));
            device.scopes_json = TRY(account_columns::text(row, 2));
            device.state = TRY(account_columns::text(row, 3));
            device.trust_revision = TRY(account_columns::integer(row, 4));
            device.trusted_at = TRY(account_columns::text(row, 5));
            return device;
        },
        account_ref, device_id);
}

Result<std::int64_t> count_unrevoked_trusted_devices(WorkspaceDatabase& db, std::string_view account_ref) {
    // With no devices the count is a row holding 0, not a missing row. One revoked device beside
    // two in other states gives 2.
    return db.query_one(
        "SELECT count(*) FROM ombrel_trusted_devices WHERE owner_account_ref = ?1 AND state <> 'revoked'", read_first_integer,
        account_ref);
}

// Finds nothing when either the session or its trusted device is missing, since the join needs
// both. Expired and revoked sessions are returned like others, with the dates and state the caller
// needs to judge them.
Result<std::optional<DeviceSessionBinding>> read_device_session_binding(WorkspaceDatabase& db,
                                                                        std::string_view account_ref,
                                                                        std::string_view session_id) {
    // The join keeps the account on both sides: a trust id another account also uses finds nothing.
    return db.query_optional(
        "SELECT td.device_id, td.public_key_algorithm, td.public_key_id, td.public_key_value, "
        "td.public_key_thumbprint, td.scopes_json, td.state, td.revoked_at, s.device_binding_key_id, s.scopes_json, "
        "s.expires_at, s.revoked_at, td.owner_account_ref, s.owner_account_ref FROM ombrel_device_sessions s "
        "JOIN ombrel_trusted_devices td ON td.owner_account_ref = s.owner_account_ref AND td.trust_id = s.trust_id "
        "WHERE s.owner_account_ref = ?1 AND s.session_id = ?2",
        [](const db::Statement& row) -> Result<DeviceSessionBinding> {
            // Scopes, revocation time and owner are each selected twice, once from the device and
            // once from the session: columns 5, 7 and 12 are the device's, 9, 11 and 13 the
            // session's. Swapping a pair would still read without error, as the types match.
            DeviceSessionBinding binding;
            binding.device_id = TRY(account_columns::text(row, 0));
            binding.public_key_algorithm = TRY(account_columns::text(row, 1));
            binding.public_key_id = TRY(account_columns::text(row, 2));
            binding.public_key_value = TRY(account_columns::text(row, 3));
            binding.public_key_thumbprint = TRY(account_columns::text(row, 4));
            binding.device_scopes_json = TRY(account_columns::text(row, 5));
            binding.device_state = TRY(account_columns::text(row, 6));
            // Null is a legal value in the two revocation columns and becomes an empty optional; a
            // null in the others fails the read.
            binding.device_revoked_at = TRY(account_columns::optional_text(row, 7));
            binding.device_binding_key_id = TRY(account_columns::text(row, 8));
            binding.session_scopes_json = TRY(account_columns::text(row, 9));
            binding.session_expires_at = TRY(account_columns::text(row, 10));
            binding.session_revoked_at = TRY(account_columns::optional_text(row, 11));
            binding.device_owner_account_ref = TRY(account_columns::text(row, 12));
            binding.session_owner_account_ref = TRY(account_columns::text(row, 13));
            return binding;
        },
        account_ref, session_id);
}

Result<bool> signed_request_already_accepted(WorkspaceDatabase& db, std::string_view account_ref,
                                             std::string_view session_id, std::string_view request_id) {
    // Account, session and request id are matched together, so the same request id under another
    // session does not count as accepted.
    const auto exists = TRY(db.query_one(
        "SELECT EXISTS(SELECT 1 FROM ombrel_session_requests WHERE owner_account_ref = ?1 AND session_id = ?2 "
        "AND request_id = ?3)",
        read_first_integer, account_ref, session_id, request_id));
    return exists != 0;
}

// The two capacity counts read the per-session tallies the insert and delete
// triggers keep beside the replay records: the same numbers as counting the
// records, at the cost of one session's row instead of every record retained.
Result<std::int64_t> count_session_requests_of_session(WorkspaceDatabase& db, std::string_view account_ref,
                                                       std::string_view session_id) {
    // A sum over no rows is null, which the integer reader would refuse; coalesce makes it 0 for a
    // session with no tally yet.
    return db.query_one(
        "SELECT coalesce(sum(retained), 0) FROM ombrel_session_request_counts WHERE owner_account_ref = ?1 "
        "AND session_id = ?2",
        read_first_integer, account_ref, session_id);
}

Result<std::int64_t> count_session_requests_of_account(WorkspaceDatabase& db, std::string_view account_ref) {
    // Adds up the tallies of the account's sessions: two sessions holding 3 and 5 records give 8.
    return db.query_one("SELECT coalesce(sum(retained), 0) FROM ombrel_session_request_counts "
                        "WHERE owner_account_ref = ?1",
                        read_first_integer, account_ref);
}

Result<std::optional<std::string>> read_signed_request_hash(WorkspaceDatabase& db, std::string_view account_ref,
                                                            std::string_view session_id, std::string_view request_id) {
    // Matches on the same three values as signed_request_already_accepted, so a hash is absent
    // just where that check answers false.
    return db.query_optional(
        "SELECT request_hash FROM ombrel_session_requests WHERE owner_account_ref = ?1 AND session_id = ?2 "
        "AND request_id = ?3",
        [](const db::Statement& row) { return account_columns::text(row, 0); }, account_ref, session_id, request_id);
}

}  // namespace orvel
