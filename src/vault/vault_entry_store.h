#pragma once
// The reads and writes the entry operations share: one entry of the owner, the
// receipt protocol that makes requests idempotent, the default clearing and the
// single-fact lookups.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/database.h"
#include "core/result.h"
#include "vault/vault_command_frame.h"
#include "vault/vault_entry_records.h"

namespace orvel {

inline constexpr std::string_view kVaultEntryRevisionOrStatusChanged = "vault_entry_revision_or_status_changed";

// The result unchanged, or its failure as `prefix` + the cause.
template <class T>
Result<T> with_error_prefix(Result<T> result, std::string_view prefix) {
    if (!result) return fail(std::string(prefix) + result.error());
    return result;
}

// Passes success on; a failure becomes `prefix` + its cause ("Unable to ...: <SQLite text>").
template <class T>
Status require_step(const Result<T>& result, std::string_view prefix) {
    if (!result) return fail(std::string(prefix) + result.error());
    return {};
}

// UTC with milliseconds and "Z": the times the entry operations record.
std::string vault_timestamp();

// The 22 entry columns in the order decode_vault_entry_row reads them.
extern const std::string_view kVaultEntryColumns;
// One row of kVaultEntryColumns, its capability list still the stored text.
struct VaultEntryRow {
    VaultEntry entry;
    std::string capabilities_json;
};
// A NULL or mistyped column is the conversion error.
Result<VaultEntryRow> decode_vault_entry_row(const db::Statement& row);
// Checks the stored labels, capabilities and quota detail, and fills the local view fields.
Result<VaultEntry> finish_local_vault_entry(VaultEntryRow row);

// "vault_entry_not_found_for_account" for a missing id or another owner's entry.
Result<VaultEntry> read_vault_entry(VaultCommandContext& context, std::string_view entry_id);

struct StoredVaultReceipt {
    std::string receipt_id;
    std::string result;
    std::string detail_code;
};

// The earlier receipt of the same request, nothing for a new request id, or
// "vault_request_id_reused_with_different_metadata".
Result<std::optional<StoredVaultReceipt>> find_vault_operation_receipt(VaultCommandContext& context,
                                                                       std::string_view request_id,
                                                                       std::string_view request_hash,
                                                                       std::string_view action);

// "Unable to store Vault receipt: " + cause.
Status insert_vault_operation_receipt(db::Connection& db, std::string_view owner, std::string_view request_hash,
                                      const VaultOperationReceipt& receipt);

// Every other default of the owner loses the flag and moves one revision on.
// "Unable to update Vault default selection: " + cause.
Status clear_other_vault_defaults(db::Connection& db, std::string_view owner, std::string_view entry_id,
                                  std::string_view at);

Result<bool> vault_has_active_entry(db::Connection& db, std::string_view owner);
Result<std::int64_t> count_pending_vault_cleanups(db::Connection& db, std::string_view owner);

struct VaultCleanupTarget {
    std::string secret_service;
    std::string secret_ref;
    std::string state;
};
Result<std::optional<VaultCleanupTarget>> read_vault_cleanup_secret_locator(db::Connection& db, std::string_view owner,
                                                                            std::string_view entry_id);

// Whether someone besides this entry still relies on the credential: the provider
// state's connection, another live entry, or a legacy quarantine row.
Result<bool> is_vault_secret_locator_shared(db::Connection& db, std::string_view owner, std::string_view entry_id,
                                            std::string_view service, std::string_view locator);

}  // namespace orvel
