// A child process for the session clean-up tests. It shares the parent's credential
// store (a folder, ORVEL_TEST_CREDENTIAL_DIR), staging folder and workspace, and can be
// stopped abruptly at a named checkpoint (ORVEL_TEST_CRASH_POINT).
//   session_cleanup_child stage <start-file> <record-json>   leave <start-file>.<pid>.ready, stage once the
//                                                            start file exists; print the slot
//   session_cleanup_child sign-in <email> <password>         a sign-in that supersedes the stored session
//   session_cleanup_child worker                             one pass of the retry worker
//   session_cleanup_child reconcile                          the start-up reconcile
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <nlohmann/json.hpp>

#include "account/account_authority.h"
#include "account/account_service_client.h"
#include "account/account_session.h"
#include "account/account_state.h"
#include "account/session_cleanup/account_session_cleanup_status.h"
#include "account/session_cleanup/cleanup_references.h"
#include "account/session_cleanup/cleanup_retry_worker.h"
#include "account/session_cleanup/crash_points.h"
#include "account/session_cleanup/file_credential_store.h"
#include "account/session_cleanup/staging_database.h"
#include "account/session_cleanup/start_up_reconcile.h"
#include "fixtures/wait_until.h"
#include "workspace/workspace_db.h"

using namespace orvel;

namespace {

// The 2 passes through main's return and becomes the exit code the parent sees.
int failed(const std::string& step, const std::string& error) {
    std::cerr << step << ": " << error << "\n";
    return 2;
}

// Parses the record before leaving the ready file, so malformed JSON ends with 2 and is never
// counted as a waiting child. With start file /w/start and pid 412 the ready file is
// /w/start.412.ready; the pid keeps two children from sharing a name.
int stage(const std::filesystem::path& start_file, const std::string& record_json) {
    auto record = AccountSessionCleanupStagingRecord_deserialize(record_json);
    if (!record) return failed("record", record.error());
    // Says it is up, then waits for the start, so both children race from it.
    std::ofstream(start_file.string() + "." + std::to_string(::getpid()) + ".ready").close();
    orvel::testing::wait_until([&] { return std::filesystem::exists(start_file); });
    auto slot = stage_account_session_cleanup_record(*record);
    if (!slot) return failed("stage", slot.error());
    // The parent compares the whole standard output with the slot number and a newline, so nothing
    // else may be printed there.
    std::cout << *slot << "\n";
    return 0;
}

// Order matters: the new session is escrowed, clean-up of the old one prepared, the local session
// replaced, state and armed clean-up committed together, and the escrow given up last. A stop
// between two steps then leaves the restart something to settle both sessions from.
int sign_in(const std::string& email, const std::string& password) {
    const std::filesystem::path root = std::getenv("ORVEL_OS_WORKSPACE_ROOT");
    auto db = open_workspace_db(root);
    if (!db) return failed("open", db.error());
    // Read before the store below replaces it, since the old access token is needed for the
    // predecessor's reference and the prepared clean-up. An error is a failed load; a successful
    // but empty value means no session was stored.
    auto previous = load_account_session_secret_if_present();
    if (!previous) return failed("load", previous.error());

    auto answer = request_account_sign_in(email, password);
    if (!answer) return failed("sign-in", answer.error());
    const std::int64_t account_id = (*answer)["account"]["id"].get<std::int64_t>();
    auto access_token = require_account_response_field(*answer, "access_token");
    if (!access_token) return failed("answer", access_token.error());
    auto session = parse_account_session_tokens(*answer, account_id, *access_token);
    if (!session) return failed("tokens", session.error());

    // Escrow of the new session before anything local changes.
    AccountSessionCleanupStagingRecord::SignInCandidate candidate{
        derive_account_session_cleanup_ref(session->account_id, session->access_token).value(), *session,
        std::nullopt};
    // The predecessor is named by account id and derived reference only; its tokens do not enter
    // this record.
    if (*previous)
        candidate.predecessor = AccountSessionCleanupPredecessor{
            (*previous)->account_id,
            derive_account_session_cleanup_ref((*previous)->account_id, (*previous)->access_token).value()};
    const AccountSessionCleanupStagingRecord record{candidate};
    // With true passed, the call can fail on the candidate lock after the slot was written, so an
    // error does not mean the slot is empty.
    auto slot = stage_account_session_cleanup_record(record, true);
    if (!slot) return failed("escrow", slot.error());
    crash_point("sign_in_after_escrow");

    std::optional<PreparedAccountSessionCleanup> prepared;
    if (*previous) {
        // Runs outside the transaction below, which only arms what was prepared here.
        auto made = prepare_account_session_cleanup(*db, **previous, "superseded_session");
        if (!made) return failed("prepare", made.error());
        prepared = *made;
    }
    crash_point("sign_in_after_prepare");

    // From here until the commit the stored session is the new one while the account state still
    // describes the earlier situation.
    if (auto stored = store_account_session_secret(*session); !stored) return failed("store", stored.error());
    crash_point("sign_in_after_local_session_stored");
    {
        // State, authority and armed clean-up share one transaction, so the old session is not
        // armed unless the new sign-in is recorded too.
        auto transaction = db::Transaction::immediate(*db);
        if (!transaction) return failed("begin", transaction.error());
        AccountState state = default_account_state();
        state.status = "signed_in";
        state.signed_in = true;
        state.account_id = session->account_id;
        state.session_credential_id = std::string(kAccountSessionUser);
        if (auto written = write_account_state(*db, state); !written) return failed("state", written.error());
        if (auto synced = sync_account_authority_from_state(*db); !synced) return failed("sync", synced.error());
        if (prepared)
            if (auto armed = arm_account_session_cleanup(*db, *prepared); !armed) return failed("arm", armed.error());
        // SQLite drops an uncommitted transaction when the process ends: a stop here loses the
        // writes above, but not the secret already stored.
        crash_point("sign_in_before_commit");
        if (auto committed = transaction->commit(); !committed) return failed("commit", committed.error());
    }
    crash_point("sign_in_after_commit");
    {
        // One hold of the staging lock covers both forgetting the candidate and emptying its slot.
        auto guard = account_session_cleanup_staging_lock().lock();
        if (!guard) return failed("lock", guard.error());
        (void)forget_sign_in_candidate(record.cleanup_ref());
        (void)release_cleanup_staging_slot(*slot, record);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* folder = std::getenv("ORVEL_TEST_CREDENTIAL_DIR");
    if (!folder) return failed("environment", "ORVEL_TEST_CREDENTIAL_DIR is not set");
    platform::set_credential_store_for_testing(std::make_shared<testing::FileCredentialStore>(folder));
    const std::string mode = argc > 1 ? argv[1] : "";
    // Four counts the program name, the mode and two arguments; with another count the mode falls
    // through to the usage error.
    if (mode == "stage" && argc == 4) return stage(argv[2], argv[3]);
    if (mode == "sign-in" && argc == 4) return sign_in(argv[2], argv[3]);
    if (mode == "worker") {
        // Failures are printed but leave the exit code at 0, so only standard error shows them.
        for (const auto& failure : run_account_session_cleanup_worker(std::getenv("ORVEL_OS_WORKSPACE_ROOT")))
            std::cerr << failure << "\n";
        return 0;
    }
    if (mode == "reconcile") {
        for (const auto& failure : reconcile_account_session_cleanup(std::getenv("ORVEL_OS_WORKSPACE_ROOT")))
            std::cerr << failure << "\n";
        return 0;
    }
    return failed("usage", "unknown mode");
}
