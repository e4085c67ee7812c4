#include <gtest/gtest.h>


#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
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

// A signed-in workspace whose ledger holds sealed events, started once.
struct StartedStore {
    testing::AccountWorkspace workspace;
    std::shared_ptr<platform::MemoryCredentialStore> data_credentials =
        std::make_shared<platform::MemoryCredentialStore>();
    ContinuityDataKeyStore data_keys{data_credentials};
    InstallationSigningKeyStore signing_keys{workspace.credentials()};
    FixedClock clock{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}};

    explicit StartedStore(int events = 3) {
        workspace.sign_in(42);
        workspace.copy_continuity_data_keys_to(*data_credentials);
        for (int i = 1; i <= events; ++i) append("evt." + std::to_string(i));
        EXPECT_TRUE(start()) << "the first start";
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
    std::string read(std::string_view event_id) {
        ContinuityDataKeyStore keys(data_credentials);
        auto envelope = read_continuity_ledger_envelope(db(), keys, event_id);
        if (!envelope) return envelope.error();
        return *envelope ? (*envelope)->event_id : "none";
    }
    std::string proof(unsigned threads) {
        ContinuityDataKeyStore keys(data_credentials);
        auto verified = verify_account_bound_continuity_fields(db(), keys, threads);
        return verified ? std::to_string(verified->protected_field_count) : verified.error();
    }
    std::string envelope_of(std::string_view event_id) {
        return db().query_scalar<std::string>("SELECT envelope_json FROM ombrel_continuity_ledger WHERE event_id = ?1",
                                              event_id)
            .value();
    }
    void put_envelope(std::string_view event_id, const std::string& value) {
        ASSERT_TRUE(db().run("UPDATE ombrel_continuity_ledger SET envelope_json = ?1 WHERE event_id = ?2", value,
                             event_id));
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

// Every start proves every sealed value, the oldest as much as the newest. A
// value that does not open, plaintext where a sealed value belongs, a row owner
// that is not canonical or keys that are not the store's stop the start with
// the failure's code recorded as 'repair_required'; a read of a value that does
// not open reports the same code; the next start after the row or key is put
// back records 'complete' again.
TEST(ContinuityStartCheck, EveryStartProvesEveryValueAndARestoredStoreCompletesAgain) {
    const std::string ok;
    const std::string authentication(kContinuityAuthenticationFailed), missing(kContinuityKeyMissing),
        plain(kContinuityVerificationFailed);
    using Change = std::function<void(StartedStore&, std::string& kept)>;
    struct Case {
        std::string name;
        Change change, restore;
        std::string start;  // the start's error, empty when it passes
        std::string state;  // the crypto state it leaves
        std::string read;   // reading evt.1: the event id, or the error
    };
    const Change nothing = [](StartedStore&, std::string&) {};
    const auto changed_envelope = [](std::string id) {
        return Case{"", [id](StartedStore& s, std::string& kept) {
                        kept = s.envelope_of(id);
                        s.tamper(id);
                    },
                    [id](StartedStore& s, std::string& kept) { s.put_envelope(id, kept); }};
    };
    const auto ledger_column = [](std::string column, std::string value) {
        return std::pair<Change, Change>{
            [column, value](StartedStore& s, std::string& kept) {
                kept = s.db().query_scalar<std::string>("SELECT " + column +
                                                        " FROM ombrel_continuity_ledger WHERE event_id = 'evt.2'")
                           .value();
                ASSERT_TRUE(s.db().run("UPDATE ombrel_continuity_ledger SET " + column +
                                           " = ?1 WHERE event_id = 'evt.2'",
                                       value));
            },
            [column](StartedStore& s, std::string& kept) {
                ASSERT_TRUE(s.db().run("UPDATE ombrel_continuity_ledger SET " + column +
                                           " = ?1 WHERE event_id = 'evt.2'",
                                       kept));
            }};
    };
    const auto keyring = [](bool remove) {
        return std::pair<Change, Change>{
            [remove](StartedStore& s, std::string& kept) {
                kept = s.data_credentials->load(kContinuityDataKeyService, s.active_key_account()).value();
                if (remove) {
                    ASSERT_TRUE(s.data_credentials->remove(kContinuityDataKeyService, s.active_key_account()));
                } else {
                    const auto bytes = random_array<32>();
                    ASSERT_TRUE(s.data_credentials->store(kContinuityDataKeyService, s.active_key_account(),
                                                          base64url_encode(std::span<const std::uint8_t>(bytes))));
                }
            },
            [](StartedStore& s, std::string& kept) {
                ASSERT_TRUE(s.data_credentials->store(kContinuityDataKeyService, s.active_key_account(), kept));
            }};
    };
    auto oldest = changed_envelope("evt.1"), newest = changed_envelope("evt.3");
    const auto [plain_change, plain_restore] = ledger_column("payload_json", "{}");
    const auto [owner_change, owner_restore] = ledger_column("owner_account_ref", "account.042");
    const auto [other_key, other_key_restore] = keyring(false);
    const auto [no_key, no_key_restore] = keyring(true);
    const Case cases[] = {
        {"nothing changed", nothing, nothing, ok, "complete/-", "evt.1"},
        {"one byte of the oldest event, which the last start proved", oldest.change, oldest.restore, authentication,
         "repair_required/continuity_crypto.authentication_failed", authentication},
        {"one byte of the newest event", newest.change, newest.restore, authentication,
         "repair_required/continuity_crypto.authentication_failed", "evt.1"},
        {"an event's payload left plain", plain_change, plain_restore, plain,
         "repair_required/continuity_crypto.verification_failed", "evt.1"},
        {"an event whose owner is not canonical", owner_change, owner_restore, plain,
         "repair_required/continuity_crypto.verification_failed", "evt.1"},
        {"the keyring holding other bytes under the store's key", other_key, other_key_restore, authentication,
         "repair_required/continuity_crypto.authentication_failed", authentication},
        {"the store's key gone from the keyring", no_key, no_key_restore, missing,
         "repair_required/continuity_crypto.key_missing", missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartedStore store;
        std::string kept;
        c.change(store, kept);
        auto started = store.start();
        EXPECT_EQ(started ? ok : started.error(), c.start);
        EXPECT_EQ(store.state(), c.state);
        EXPECT_EQ(store.read("evt.1"), c.read);
        auto again = store.start();
        EXPECT_EQ(again ? ok : again.error(), c.start) << "a second start refuses alike";
        c.restore(store, kept);
        auto restored = store.start();
        EXPECT_EQ(restored ? ok : restored.error(), ok) << "after it is put back";
        EXPECT_EQ(store.state(), "complete/-");
    }
}

// A start that leaves repair records the counts of the proof it made.
TEST(ContinuityStartCheck, ARepairedStoreRecordsTheProofItsStartMade) {
    StartedStore store;
    ASSERT_TRUE(store.db().execute("UPDATE ombrel_continuity_crypto_migration_state SET phase = 'repair_required', "
                                   "protected_field_count = 0"));
    ASSERT_TRUE(store.start());
    EXPECT_EQ(store.state(), "complete/-");
    EXPECT_EQ(std::to_string(store.db()
                                 .query_scalar<std::int64_t>(
                                     "SELECT protected_field_count FROM ombrel_continuity_crypto_migration_state")
                                 .value()),
              store.proof(1));
}

// The rows are spread over threads, each range on a connection of its own, and
// the result is the one thread's: the same counts, and the first failure in the
// order of the protected columns and of the rows, whichever thread met one first.
// One thread reads a table some thousands of rows at a time: the failures lie in
// different ranges of it too.
TEST(ContinuityStartCheck, ThreadsGiveTheResultOfOneThread) {
    StartedStore store(4300);
    const std::string counts = store.proof(1);
    EXPECT_GT(std::stoll(counts), 8600);
    for (const unsigned threads : {2u, 4u, 8u}) EXPECT_EQ(store.proof(threads), counts) << threads;
    // The envelope of an early event does not open, and a late event's owner is
    // not canonical: the payloads come first, so the owner is the failure.
    store.tamper("evt.20");
    ASSERT_TRUE(store.db().execute(
        "UPDATE ombrel_continuity_ledger SET owner_account_ref = 'account.042' WHERE event_id = 'evt.4250'"));
    for (const unsigned threads : {1u, 2u, 4u, 8u})
        EXPECT_EQ(store.proof(threads), kContinuityVerificationFailed) << threads;
    ASSERT_TRUE(store.db().execute(
        "UPDATE ombrel_continuity_ledger SET owner_account_ref = 'account.42' WHERE event_id = 'evt.4250'"));
    for (const unsigned threads : {1u, 2u, 4u, 8u})
        EXPECT_EQ(store.proof(threads), kContinuityAuthenticationFailed) << threads;
}

// Every ledger row is proven whatever its rowid: rows moved to the least rowid,
// to -(2^63-1), to 2^40 and to the most (their order kept) are proven on one
// thread and on several with the counts they had numbered densely, and a start
// is ready; a changed row among them is still the failure.
TEST(ContinuityStartCheck, EveryRowIsProvenWhateverItsRowid) {
    StartedStore store(1600);
    const std::string counts = store.proof(1);
    EXPECT_GT(std::stoll(counts), 3200);
    const std::pair<std::string_view, std::int64_t> moved[] = {
        {"evt.1", std::numeric_limits<std::int64_t>::min()},
        {"evt.2", -std::numeric_limits<std::int64_t>::max()},
        {"evt.1599", std::int64_t{1} << 40},
        {"evt.1600", std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& [event, rowid] : moved)
        ASSERT_TRUE(store.db().run("UPDATE ombrel_continuity_ledger SET rowid = ?1 WHERE event_id = ?2", rowid, event));
    for (const unsigned threads : {1u, 3u}) EXPECT_EQ(store.proof(threads), counts) << threads;
    const auto started = store.start();
    EXPECT_TRUE(started) << started.error();
    EXPECT_EQ(store.state(), "complete/-");
    store.tamper("evt.1599");
    for (const unsigned threads : {1u, 3u})
        EXPECT_EQ(store.proof(threads), kContinuityAuthenticationFailed) << threads;
}

}  // namespace
}  // namespace orvel
