#pragma once
// Rows of the continuity receipts table. Each holds one sealed text, bound to
// its receipt id, kind, device and owning account; none of these opens a
// transaction of its own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "ombrel/crypto/field_at_rest.h"
#include "ombrel/identity/installation_key_store.h"
#include "workspace/workspace_db.h"

namespace orvel {

// The binding a receipt's text is sealed and opened under. Openers that leave
// the device out check the row's device against the one the text names.
ProtectedFieldBinding account_receipt_binding(std::string_view account_ref, std::string receipt_id,
                                              std::string_view kind, std::optional<std::string> device_id);

struct ContinuityReceiptRow {
    std::string account_ref;
    std::string receipt_id;
    std::string request_id;
    std::string device_id;
    std::string kind;
    std::string status;
    std::string created_at;
};

enum class ReceiptWrite { insert, replace };

// Seals `text` under the row's binding and stores it; `replace` overwrites
// the account's row with the same receipt id. A sealing error is returned as it
// is; a failed write is `write_error_prefix` followed by the database's text.
Status store_continuity_receipt(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys, const ContinuityReceiptRow& row,
                                std::string_view text, ReceiptWrite write = ReceiptWrite::insert,
                                std::string_view write_error_prefix = {});

// Reseals the text of the account's row of that id and kind and sets its status.
Status reseal_continuity_receipt(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys, std::string_view account_ref,
                                 std::string_view kind, const std::string& receipt_id, const std::string& device_id,
                                 std::string_view status, std::string_view text);

struct SealedContinuityReceipt {
    std::string receipt_id;
    std::string device_id;
    std::string receipt_json;
    // Where the row stands in the newest-first order.
    std::string created_at;
    std::int64_t row_id = 0;
};

// The account's rows of one kind, newest first.
Result<std::vector<SealedContinuityReceipt>> read_continuity_receipts(WorkspaceDatabase& db,
                                                                      std::string_view account_ref,
                                                                      std::string_view kind);

// The account's row of that kind and receipt id, or nothing.
Result<std::optional<SealedContinuityReceipt>> read_continuity_receipt(WorkspaceDatabase& db,
                                                                       std::string_view account_ref,
                                                                       std::string_view kind,
                                                                       std::string_view receipt_id);

// One entry of the log of receipt row writes (every account's, in the order written).
struct ContinuityReceiptChange {
    std::int64_t change_id = 0;
    std::string owner_account_ref;
    std::string receipt_id;
    std::int64_t token = 0;

    bool operator==(const ContinuityReceiptChange&) const = default;
};

// The newest entry of the log, or nothing when the log is empty.
Result<std::optional<ContinuityReceiptChange>> read_latest_continuity_receipt_change(WorkspaceDatabase& db);
// The entry of that id, or nothing.
Result<std::optional<ContinuityReceiptChange>> read_continuity_receipt_change(WorkspaceDatabase& db,
                                                                              std::int64_t change_id);
// The account's entries after that id, oldest first.
Result<std::vector<ContinuityReceiptChange>> read_continuity_receipt_changes_after(WorkspaceDatabase& db,
                                                                                   std::string_view account_ref,
                                                                                   std::int64_t change_id);

// The text of a row read above, opened without naming its device. With a
// cache, a pass over many rows asks for each data key once.
Result<std::string> open_continuity_receipt(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                            std::string_view account_ref, std::string_view kind,
                                            const SealedContinuityReceipt& row,
                                            ContinuityDataKeyCache* cache = nullptr);

}  // namespace orvel
