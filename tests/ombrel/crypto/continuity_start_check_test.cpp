#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base64url.h"
#include "core/random.h"
#include "ombrel/crypto/continuity_crypto_errors.h"
#include "ombrel/crypto/continuity_field_verification.h"
#include "ombrel/crypto/protected_envelope.h"
#include "ombrel/ledger/continuity_ledger_fixture.h"
#include "ombrel/schema/ombrel_schema_migrations.h"
#include "workspace/workspace_db.h"

namespace orvel {
namespace {

// A signed-in workspace whose ledger holds three sealed events, started once,
// with the pass after the start run.
struct StartedStore {
    testing::AccountWorkspace workspace;
    std::shared_ptr<platform::MemoryCredentialStore> data_credentials =
        std::make_shared<platform::MemoryCredentialStore>();
    ContinuityDataKeyStore data_keys{data_credentials};
    InstallationSigningKeyStore signing_keys{workspace.credentials()};
    FixedClock clock{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}};

    StartedStore() {
        workspace.sign_in(42);
        workspace.copy_continuity_data_keys_to(*data_credentials);
        for (const char* id : {"evt.1", "evt.2", "evt.3"}) append(id);
        EXPECT_TRUE(start()) << "the first start";
        EXPECT_EQ(pass(), "") << "the pass after it";
    }
    WorkspaceDatabase& db() { return workspace.db(); }

    void append(std::string id) {
        const std::vector<LocalContinuityChange> changes{testing::sample_change(id, "project." + id, nullptr)};
        auto appended = append_local_continuity_events(db(), {data_keys, signing_keys}, "stream.projects.account.42",
                                                       changes, {}, clock);
        ASSERT_TRUE(appended) << appended.error();
    }
    // The Ombrel part of a start, with keys read afresh as a new process reads them.
    Status start() { return run_ombrel_schema_migrations(db(), {.credentials = data_credentials}); }
    // The pass after a start, with keys read afresh, two rows a step.
    std::string pass() {
        ContinuityDataKeyStore keys(data_credentials, true);
        auto proven = verify_continuity_rows_written_since(db(), keys, 2);
        return proven ? "" : proven.error();
    }
    // How far the passes have proven the ledger, as the event id of that row.
    std::string proven_through() {
        return db().query_scalar<std::string>(
                      "SELECT COALESCE((SELECT event_id FROM ombrel_continuity_ledger WHERE rowid = "
                      "(SELECT verified_through_rowid FROM orvel_verified_rows WHERE check_name = 'continuity' AND "
                      "table_name = 'ombrel_continuity_ledger')), 'none')")
            .value_or("no record");
    }
    std::string read(std::string_view event_id) {
        ContinuityDataKeyStore keys(data_credentials);
        auto envelope = read_continuity_ledger_envelope(db(), keys, event_id);
        if (!envelope) return envelope.error();
        return *envelope ? (*envelope)->event_id : "none";
    }
    std::string full_proof() {
        ContinuityDataKeyStore keys(data_credentials);
        auto verified = verify_continuity_protected_fields(db(), keys);
        return verified ? "" : verified.error();
    }
    std::string state() {
        return db().query_scalar<std::string>("SELECT phase || '/' || COALESCE(diagnostic_code, '-') FROM "
                                              "ombrel_continuity_crypto_migration_state")
            .value_or("no row");
    }

    // One byte of the sealed envelope's ciphertext changed, as a tampering does.
    void tamper(std::string_view event_id) {
        const auto stored =
            db().query_scalar<std::string>("SELECT envelope_json FROM ombrel_continuity_ledger WHERE event_id = ?1",
                                           event_id)
                .value();
        auto envelope = read_protected_envelope_text(stored).value();
        auto& text = envelope.ciphertext;
        text[text.size() / 2] = text[text.size() / 2] == 'A' ? 'B' : 'A';
        ASSERT_TRUE(db().run("UPDATE ombrel_continuity_ledger SET envelope_json = ?1 WHERE event_id = ?2",
                             write_protected_envelope_text(envelope), event_id));
    }
    std::string active_key_account() {
        return db().query_scalar<std::string>(
                      "SELECT keyring_account FROM ombrel_continuity_crypto_keys WHERE status = 'active'")
            .value();
    }
};

// A start proves what the sealed store needs proven each time: that the keys in
// the keyring are the store's own (the newest row of every table opens with
// them) and the rows written since the last start. A row tampered with after a
// start proved it is refused when it is read, with the error the full proof
// gives for it; the start and every other row go on working.
TEST(ContinuityStartCheck, ProvesTheKeysAndTheRowsWrittenSinceAndLeavesOlderRowsToTheirReads) {
    const std::string ok;
    const std::string authentication(kContinuityAuthenticationFailed), missing(kContinuityKeyMissing),
        plain(kContinuityVerificationFailed);
    struct Case {
        std::string name;
        std::function<void(StartedStore&)> change;
        std::string start;       // the start's error, empty when it passes
        std::string state;       // the crypto state it leaves
        std::string reads[2];    // reading evt.1 and evt.2: the event id, or the error
        std::string full_proof;  // what the proof of the whole store, which a start no longer makes, finds
    };
    const Case cases[] = {
        {"nothing changed", [](StartedStore&) {}, ok, "complete/-", {"evt.1", "evt.2"}, ok},
        {"an event proven by the last start tampered with", [](StartedStore& s) { s.tamper("evt.1"); }, ok,
         "complete/-", {authentication, "evt.2"}, authentication},
        {"an event written since, tampered with",
         [](StartedStore& s) {
             s.append("evt.4");
             s.tamper("evt.4");
         },
         authentication, "repair_required/continuity_crypto.authentication_failed", {"evt.1", "evt.2"},
         authentication},
        {"an event written since, its payload left plain",
         [](StartedStore& s) {
             s.append("evt.4");
             ASSERT_TRUE(s.db().execute(
                 "UPDATE ombrel_continuity_ledger SET payload_json = '{}' WHERE event_id = 'evt.4'"));
         },
         plain, "repair_required/continuity_crypto.verification_failed", {"evt.1", "evt.2"}, plain},
        {"the newest event tampered with", [](StartedStore& s) { s.tamper("evt.3"); }, authentication,
         "repair_required/continuity_crypto.authentication_failed", {"evt.1", "evt.2"}, authentication},
        // Rowids start again in an emptied table: the rows under the recorded one are new.
        {"the ledger emptied and written again, an event under the newest tampered with",
         [](StartedStore& s) {
             ASSERT_TRUE(s.db().execute("DELETE FROM ombrel_continuity_ledger"));
             s.append("evt.8");
             s.append("evt.9");
             s.tamper("evt.8");
         },
         authentication, "repair_required/continuity_crypto.authentication_failed", {"none", "none"},
         authentication},
        {"the keyring holding other bytes under the store's key",
         [](StartedStore& s) {
             const auto bytes = random_array<32>();
             ASSERT_TRUE(s.data_credentials->store(kContinuityDataKeyService, s.active_key_account(),
                                                   base64url_encode(std::span<const std::uint8_t>(bytes))));
         },
         authentication, "repair_required/continuity_crypto.authentication_failed", {authentication, authentication},
         authentication},
        {"the store's key gone from the keyring",
         [](StartedStore& s) {
             ASSERT_TRUE(s.data_credentials->remove(kContinuityDataKeyService, s.active_key_account()));
         },
         missing, "repair_required/continuity_crypto.key_missing", {missing, missing}, missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartedStore store;
        c.change(store);
        auto started = store.start();
        EXPECT_EQ(started ? ok : started.error(), c.start);
        EXPECT_EQ(store.state(), c.state);
        EXPECT_EQ(store.read("evt.1"), c.reads[0]);
        EXPECT_EQ(store.read("evt.2"), c.reads[1]);
        EXPECT_EQ(store.full_proof(), c.full_proof);
    }
}

// The pass after a start proves the rows written since, a step at a time, each
// step recorded. A row it refuses stops it just before that row, which the next
// start then refuses: the store goes to repair, as a start that found it would
// have sent it. A restart after a large sync starts as fast and leaves its rows
// to the pass.
TEST(ContinuityStartCheck, ThePassAfterAStartProvesTheRowsWrittenSinceAndTheNextStartRefusesWhatItRefused) {
    const std::string ok, authentication(kContinuityAuthenticationFailed);
    struct Case {
        std::string name;
        std::vector<std::string> written;  // events appended after the fixture's start and pass
        std::string tampered;              // one of them, or none
        std::string start;                 // the start before the pass, which proves the newest and the first unproven
        std::string pass;                  // the pass's error, empty when it passes
        std::string through;               // how far the ledger is then recorded as proven
        std::string next_start;            // the start after it
    };
    const Case cases[] = {
        {"nothing written", {}, "", ok, ok, "evt.3", ok},
        {"five events written", {"evt.4", "evt.5", "evt.6", "evt.7", "evt.8"}, "", ok, ok, "evt.8", ok},
        {"the fourth of five tampered with", {"evt.4", "evt.5", "evt.6", "evt.7", "evt.8"}, "evt.7", ok,
         authentication, "evt.6", authentication},
        {"the first of five tampered with", {"evt.4", "evt.5", "evt.6", "evt.7", "evt.8"}, "evt.4", authentication,
         authentication, "evt.3", authentication},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartedStore store;
        for (const auto& id : c.written) store.append(id);
        if (!c.tampered.empty()) store.tamper(c.tampered);
        auto started = store.start();
        EXPECT_EQ(started ? ok : started.error(), c.start);
        EXPECT_EQ(store.pass(), c.pass);
        EXPECT_EQ(store.proven_through(), c.through);
        auto next = store.start();
        EXPECT_EQ(next ? ok : next.error(), c.next_start);
        EXPECT_EQ(store.read("evt.2"), "evt.2");
        if (!c.tampered.empty()) {
            EXPECT_EQ(store.read(c.tampered), authentication);
        }
    }
}

// A pass killed at any moment keeps every step it recorded and never records a
// row it did not prove: the next pass goes on from the record and stops just
// before the refused row.
TEST(ContinuityStartCheck, APassKilledMidwayKeepsWhatItRecordedAndSkipsNoRow) {
    StartedStore store;
    for (int i = 4; i <= 60; ++i) store.append("evt." + std::to_string(i));
    store.tamper("evt.50");
    const auto proven = [&] { return std::stoi(store.proven_through().substr(4)); };
    int last = proven();
    for (const int delay_us : {0, 3000, 10000, 30000, 100000}) {
        SCOPED_TRACE(delay_us);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto db = open_workspace_db(store.workspace.root());
            ContinuityDataKeyStore keys(store.data_credentials, true);
            if (db) (void)verify_continuity_rows_written_since(*db, keys, 1);
            ::_exit(0);
        }
        ::usleep(delay_us);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        const int now = proven();
        EXPECT_GE(now, last);
        EXPECT_LE(now, 49);
        last = now;
    }
    EXPECT_EQ(store.pass(), kContinuityAuthenticationFailed);
    EXPECT_EQ(store.proven_through(), "evt.49");
}

// A start after a repair proves the whole store again, so a row tampered with
// before it is found then, even though no start would look at it otherwise.
TEST(ContinuityStartCheck, ARepairProvesTheWholeStoreAgain) {
    StartedStore store;
    store.tamper("evt.1");
    ASSERT_TRUE(store.start());
    ASSERT_TRUE(store.db().execute("UPDATE ombrel_continuity_crypto_migration_state SET phase = 'repair_required'"));
    auto repaired = store.start();
    ASSERT_FALSE(repaired);
    EXPECT_EQ(repaired.error(), kContinuityAuthenticationFailed);
    EXPECT_EQ(store.state(), "repair_required/continuity_crypto.authentication_failed");
}

// A repair that proves the whole store records every row as proven, so the
// pass after it has nothing left to prove.
TEST(ContinuityStartCheck, ARepairThatProvesTheStoreRecordsItsRowsAsProven) {
    StartedStore store;
    store.append("evt.4");
    store.append("evt.5");
    ASSERT_TRUE(store.db().execute("UPDATE ombrel_continuity_crypto_migration_state SET phase = 'repair_required'"));
    ASSERT_TRUE(store.start());
    EXPECT_EQ(store.state(), "complete/-");
    EXPECT_EQ(store.proven_through(), "evt.5");
    ContinuityDataKeyStore keys(store.data_credentials, true);
    auto pass = verify_continuity_rows_written_since(store.db(), keys, 2);
    ASSERT_TRUE(pass) << pass.error();
    EXPECT_EQ(pass->protected_field_count, 0);
}

}  // namespace
}  // namespace orvel
