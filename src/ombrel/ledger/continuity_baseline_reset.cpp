/*
 * Resets one stream after an exact confirmation, with the archiving and its receipt in the same
 * transaction, so neither is kept without the other. The account authority is compared with the
 * captured one before the transaction, at its start and after the last write. The receipt reaches
 * the caller only once the commit has succeeded.
 */
#include "ombrel/ledger/continuity_baseline_reset.h"

#include <fmt/format.h>

#include "core/continuity_identifier.h"
#include "core/database.h"
#include "core/sha256.h"
#include "ombrel/crypto/continuity_receipt_rows.h"
#include "ombrel/ledger/continuity_stream_archive.h"

namespace orvel {

namespace {

// Fills the receipt's device column, since a reset is not requested by a paired device.
constexpr std::string_view kMaintenanceDeviceId = "orvel.desktop.maintenance";

// Must run inside the caller's transaction: it writes in several steps and returns at the first
// error without undoing the earlier ones.
Result<ContinuityBaselineResetReceipt> archive_with_receipt(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                                            std::string_view stream_id,
                                                            const AccountAuthority& captured, const Clock& clock) {
    TRY(require_unchanged_account_authority(db, captured));
    const auto& account = captured.active_account_ref;
    // Read once, because the archive, the receipt id and the receipt's own times must all agree.
    const auto reset_at = now_rfc3339_utc(clock);
    const auto summary =
        TRY(archive_and_clear_continuity_stream(db, data_keys, captured, stream_id, reset_at, "baseline_reset"));
    // The initializers follow the struct's declared order. The three counts have the same type, so
    // swapping two would still compile. The id keeps 24 of the hash's 64 hex digits, taken over
    // account, stream and time joined by colons, so it is the same whenever those three are.
    ContinuityBaselineResetReceipt receipt{
        account,
        "receipt.continuity.reset." + sha256_hex(fmt::format("{}:{}:{}", account, stream_id, reset_at)).substr(0, 24),
        std::string(stream_id),
        "completed",
        summary.prior_max_sequence,
        summary.archived_count,
        summary.abandoned_gap_count,
        reset_at};
    TRY(store_continuity_receipt(db, data_keys,
                                 ContinuityReceiptRow{.account_ref = std::string(account),
                                                      .receipt_id = receipt.receipt_id,
                                                      .request_id = receipt.receipt_id,
                                                      .device_id = std::string(kMaintenanceDeviceId),
                                                      .kind = "baseline_reset",
                                                      .status = "completed",
                                                      .created_at = reset_at},
                                 ContinuityBaselineResetReceipt_to_json_string(receipt), ReceiptWrite::insert,
                                 "Unable to store continuity baseline reset receipt: "));
    TRY(require_unchanged_account_authority(db, captured));
    return receipt;
}

}  // namespace

Result<ContinuityBaselineResetReceipt> reset_continuity_stream_baseline(
    WorkspaceDatabase& db, OsKeyringKeyStore& data_keys, const ResetOmbrelContinuityStreamBaselineInput& input,
    const AccountAuthority& captured, const Clock& clock) {
    // The comparison is exact: "reset" or "RESET " is refused before the database is touched.
    if (input.confirm != "RESET") return fail("Type RESET exactly to repair this Ombrel sync stream.");
    TRY(validate_contract_identifier(input.stream_id, "streamId"));
    TRY(require_unchanged_account_authority(db, captured));
    auto begun = db::Transaction::immediate(db);
    if (!begun) return fail("Unable to begin continuity baseline reset: " + begun.error());
    auto transaction = std::move(*begun);
    auto receipt = archive_with_receipt(db, data_keys, input.stream_id, captured, clock);
    // Undoes an archive whose receipt could not be stored, then passes on the original error.
    if (!receipt) {
        (void)transaction.rollback();
        return receipt;
    }
    if (auto committed = transaction.commit(); !committed) {
        (void)transaction.rollback();
        return fail("Unable to commit continuity baseline reset: " + committed.error());
    }
    return receipt;
}

}  // namespace orvel
