/*
 * Reads a run, reads its cancellation flag alone and records why it ended, each time by owner and
 * run id together.
 */
#include "quarn/store/quarn_runs.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/time.h"
#include "providers/provider_error_text.h"
#include "quarn/store/quarn_row_columns.h"
#include "quarn/store/quarn_store.h"

namespace orvel {

// Decoding needs the owner and the cipher because the row carries sealed text. A row that cannot
// be decoded is reported with the same prefix as a failed query.
Result<QuarnRun> read_quarn_run(QuarnStore& store, std::string_view run_id) {
    auto run = store.connection.query_one(
        "SELECT " + std::string(kQuarnRunColumns) + " FROM quarn_runs WHERE owner_account_ref = ?1 AND run_id = ?2",
        [&](const db::Statement& row) { return decode_quarn_run_row(row, store.owner_account_ref, store.cipher()); },
        store.owner_account_ref, run_id);
    if (!run) return fail("Unable to load Quarn run: " + run.error());
    return run;
}

// Fetches a single column and unseals nothing, which makes it cheaper than reading the whole run
// when just the flag matters.
Result<bool> read_quarn_run_cancellation_requested(QuarnStore& store, std::string_view run_id) {
    auto flag = store.connection.query_one(
        "SELECT cancellation_requested FROM quarn_runs WHERE owner_account_ref = ?1 AND run_id = ?2",
        [](const db::Statement& row) { return quarn_flag_column(row, 0); }, store.owner_account_ref, run_id);
    if (!flag) return fail("Unable to read Quarn cancellation state: " + flag.error());
    return flag;
}

// Touches neither the status nor its timestamps, so callers pair it with their status change in
// one transaction.
Result<QuarnRun> record_quarn_run_exit_reason(QuarnStore& store, std::string_view run_id, std::string_view reason) {
    const std::string redacted = redact_secret_values(reason);
    if (auto updated = store.connection.run(
            "UPDATE quarn_runs SET exit_reason = ?1, updated_at = ?2 WHERE owner_account_ref = ?3 AND run_id = ?4",
            redacted, now_rfc3339_utc_millis(), store.owner_account_ref, run_id);
        !updated)
        return fail("Unable to record Quarn exit reason: " + updated.error());
    return read_quarn_run(store, run_id);
}

}  // namespace orvel
