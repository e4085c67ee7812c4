#include "app/stored_row_pass.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/background_start_hold.h"
#include "core/worker_threads.h"
#include "ombrel/crypto/continuity_field_verification.h"
#include "platform/credential_store.h"
#include "quarn/migrations/quarn_account_binding.h"
#include "workspace/workspace_db.h"

namespace orvel {

namespace {

// Rows of one table proven and recorded at a time: a pass ended by the process
// loses at most one step's work.
constexpr std::int64_t kRowsPerStep = 500;
constexpr int kAttempts = 6;
constexpr auto kWaitBetweenAttempts = std::chrono::seconds(5);

// Only a Quarn store migrated to account-bound rows, with no claim importing.
Status check_quarn_rows(db::Connection& db, ContinuityDataKeyStore& keys) {
    auto bound = db.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM quarn_account_crypto_binding_state WHERE id = 'default' AND migration_version = 4 "
        "AND phase = 'complete'");
    if (!bound || *bound != 1) return {};
    if (TRY(quarn_legacy_claim_is_importing(db))) return {};
    return check_quarn_rows_written_since(db, keys, kRowsPerStep);
}

}  // namespace

Status run_stored_row_pass(const std::filesystem::path& root) {
    auto db = TRY(open_workspace_db(root));
    ContinuityDataKeyStore keys(platform::credential_store(), true);
    // Each store on its own: one that fails leaves the other's pass to run.
    std::string failures;
    if (auto proven = verify_continuity_rows_written_since(db, keys, kRowsPerStep); !proven)
        failures = "continuity store: " + proven.error();
    if (auto checked = check_quarn_rows(db, keys); !checked)
        failures += (failures.empty() ? "" : "; ") + std::string("Quarn store: ") + checked.error();
    if (!failures.empty()) return fail(failures);
    return {};
}

Status spawn_stored_row_pass(const std::filesystem::path& root) {
    return spawn_named_thread("orvel-stored-row-pass", [root] {
        wait_for_background_starts();
        // The start's other passes may hold the database's write lock for a while;
        // a pass tried again goes on from what it recorded. A refused row is
        // refused again, and the next start stops at it.
        for (int attempt = 1;; ++attempt) {
            auto passed = run_stored_row_pass(root);
            if (passed) return;
            if (attempt == kAttempts) {
                std::fprintf(stderr, "ORVEL OS: the stored rows written since the last start are not all proven: %s\n",
                             passed.error().c_str());
                return;
            }
            std::this_thread::sleep_for(kWaitBetweenAttempts * attempt);
        }
    });
}

}  // namespace orvel
