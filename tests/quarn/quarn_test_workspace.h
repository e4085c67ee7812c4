/*
 * Gives a test a ready Quarn database: building the workspace creates the folder, the shared state
 * and two account tables, then signs one account in. After that, open() yields a store for that
 * account, while connection() gives direct SQL access to the same database file. sign_in() changes
 * the rows and the remembered id together, so authority() and owner() follow whichever account was
 * signed in last.
 */
#pragma once
// A workspace folder with the account tables a Quarn store checks, an in-memory
// credential store for the continuity data key, and the Quarn shared state.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "account/account_authority.h"
#include "core/database.h"
#include "platform/credential_store.h"
#include "quarn/migrations/quarn_migrations.h"
#include "quarn/migrations/quarn_schema_sql.h"
#include "quarn/store/quarn_store.h"
#include "fixtures/temp_folder.h"

namespace orvel::testing {

// The first column of the first row, for assertions.
inline std::int64_t count(db::Connection& db, const std::string& sql) {
    // A failed query records a test failure but does not stop the test; the -1 returned then
    // cannot pass for a real row count.
    auto value = db.query_scalar<std::int64_t>(sql);
    EXPECT_TRUE(value) << sql << ": " << value.error();
    return value.value_or(-1);
}

// Works like count(), except that a failure yields an empty string, which a stored empty text also
// yields; the recorded failure tells them apart.
inline std::string text(db::Connection& db, const std::string& sql) {
    auto value = db.query_scalar<std::string>(sql);
    EXPECT_TRUE(value) << sql << ": " << value.error();
    return value.value_or("");
}

class QuarnTestWorkspace {
public:
    explicit QuarnTestWorkspace(std::int64_t account_id = 42) : account_id_(account_id) {
        std::filesystem::create_directories(folder_.path() / "system");
        credentials_ = std::make_shared<platform::MemoryCredentialStore>();
        shared_ = make_quarn_shared_state(folder_.path(), credentials_);
        auto db = connection();
        EXPECT_TRUE(db.execute(R"(
CREATE TABLE IF NOT EXISTS account_state (id TEXT PRIMARY KEY, status TEXT NOT NULL, account_id INTEGER,
    email TEXT, display_name TEXT, session_credential_id TEXT, message TEXT NOT NULL, signed_in INTEGER NOT NULL,
    updated_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS ombrel_account_authority (id TEXT PRIMARY KEY, active_account_ref TEXT,
    authority_revision INTEGER NOT NULL, transition_state TEXT NOT NULL, updated_at TEXT NOT NULL);
)"));
        sign_in(account_id);
    }

    // Both rows use the id 'default', so a second call replaces the first account instead of
    // adding one. Passing another transition_state or signed_in = 0 sets up an account that is not
    // plainly active; status stays 'signed_in' either way.
    void sign_in(std::int64_t account_id, std::string_view transition_state = "active", int signed_in = 1) {
        auto db = connection();
        account_id_ = account_id;
        EXPECT_TRUE(db.run("INSERT OR REPLACE INTO account_state (id, status, account_id, message, signed_in, "
                           "updated_at) VALUES ('default', 'signed_in', ?1, '', ?2, 'now')",
                           account_id, signed_in));
        EXPECT_TRUE(db.run("INSERT OR REPLACE INTO ombrel_account_authority (id, active_account_ref, "
                           "authority_revision, transition_state, updated_at) VALUES ('default', ?1, 1, ?2, 'now')",
                           "account." + std::to_string(account_id), transition_state));
    }

    // The revision 1 here matches the authority_revision that sign_in() writes; changing one alone
    // would make the two disagree.
    AccountAuthority authority() const { return {"account." + std::to_string(account_id_), account_id_, 1}; }
    std::string owner() const { return "account." + std::to_string(account_id_); }

    db::Connection connection() const {
        auto db = db::Connection::open(shared_->database_path);
        EXPECT_TRUE(db.has_value()) << db.error();
        EXPECT_TRUE(db->set_busy_timeout(5000));
        EXPECT_TRUE(db->execute("PRAGMA journal_mode = WAL"));
        return std::move(*db);
    }

    const QuarnSharedState& shared() const { return *shared_; }
    QuarnSharedState& mutable_shared() { return *shared_; }

    // A store opened through the whole opening sequence.
    QuarnStore open() const {
        auto store = open_quarn_store(*shared_, authority());
        EXPECT_TRUE(store) << store.error();
        // An expectation does not end the function, and there is no store to return, so the
        // process stops here.
        if (!store) std::abort();
        return std::move(*store);
    }
    std::shared_ptr<platform::MemoryCredentialStore> credentials() const { return credentials_; }
    const std::filesystem::path& root() const { return folder_.path(); }
    const std::filesystem::path& database_path() const { return shared_->database_path; }

private:
    // Declared first, so it is destroyed last, after this object has let go of the shared state
    // and the credentials.
    TempFolder folder_{"orvel-quarn"};
    std::int64_t account_id_;
    std::shared_ptr<platform::MemoryCredentialStore> credentials_;
    std::shared_ptr<QuarnSharedState> shared_;
};

// One ledger step of a version other than 4 (the account binding step), as the
// store's open applies it: an older store for a migration test to start from.
inline Status apply_quarn_schema_version(db::Connection& connection, std::int64_t version) {
    MigrationLedger ledger(connection, std::string(kQuarnMigrationLedger), "Quarn");
    // The ledger table has to exist before the step runs; if creating it fails, TRY returns that
    // error and the step is not run.
    TRY(ledger.ensure_table());
    return run_ledger_step_for_testing(ledger, version);
}

}  // namespace orvel::testing
