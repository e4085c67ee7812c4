#pragma once
// A throw-away workspace for account tests: a temporary root named by
// ORVEL_OS_WORKSPACE_ROOT, its database with the account tables, and an in-memory
// credential store in place of the OS one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <unistd.h>

#include "account/account_authority.h"
#include "account/account_session.h"
#include "account/account_state.h"
#include "app/setup_hook.h"
#include "fixtures/continuity_data_key_copy.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/workspace_template.h"
#include "platform/credential_store.h"
#include "snapshot/initialize_workspace.h"
#include "workspace/active_user_profile_id.h"
#include "workspace/workspace_db.h"

namespace orvel::testing {

// Marks the workspace ready (or not) for one test, as the setup leaves it.
class ScopedWorkspaceReady {
public:
    explicit ScopedWorkspaceReady(bool ready) : previous_(workspace_ready.exchange(ready)) {}
    ~ScopedWorkspaceReady() { workspace_ready.store(previous_); }

private:
    bool previous_;
};

// Only the columns the authority touches, in place of whatever the workspace made.
inline constexpr const char* kRemoteTurnsSql = R"sql(
DROP TABLE IF EXISTS pellion_remote_turns;
CREATE TABLE pellion_remote_turns (
  turn_id TEXT PRIMARY KEY, owner_account_ref TEXT NOT NULL, state TEXT NOT NULL, terminal_at TEXT,
  updated_at TEXT NOT NULL, error_summary TEXT);
)sql";


class AccountWorkspace {
public:
    AccountWorkspace()
        : root_(make_root()),
          root_variable_("ORVEL_OS_WORKSPACE_ROOT", root_.string()),
          credentials_(std::make_shared<platform::MemoryCredentialStore>()),
          credential_scope_(credentials_) {
        set_active_user_profile_id_for_testing(std::nullopt);
        {
            // The workspace's own continuity data key goes to a store of its own:
            // the test's store holds only what the code under test writes.
            platform::ScopedCredentialStoreForTesting setup_scope(setup_credentials_);
            auto started = start_from_workspace_template(root_, *setup_credentials_);
            EXPECT_TRUE(started.has_value()) << started.error();
            auto initialized = initialize_workspace(root_);
            EXPECT_TRUE(initialized.has_value()) << initialized.error();
        }
        db_ = open_workspace_db(root_).value();
    }
    ~AccountWorkspace() {
        db_ = WorkspaceDatabase();
        set_active_user_profile_id_for_testing(std::nullopt);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    WorkspaceDatabase& db() { return db_; }
    const std::filesystem::path& root() const { return root_; }
    platform::MemoryCredentialStore& credentials() { return *credentials_; }

    // Gives `to` the continuity data key the set-up made (fixtures/continuity_data_key_copy.h).
    void copy_continuity_data_keys_to(platform::CredentialStore& to) {
        auto copied = copy_continuity_data_keys(db_, *setup_credentials_, to);
        ASSERT_TRUE(copied.has_value()) << copied.error();
    }

    void remove_authority_row() {
        ASSERT_TRUE(db_.execute("DELETE FROM ombrel_account_authority").has_value());
    }

    void add_remote_turns_table() { EXPECT_TRUE(db_.execute(kRemoteTurnsSql).has_value()); }

    // The account_state row: signed in as `account_id` (nothing: signed out).
    void write_state(std::optional<std::int64_t> account_id, bool signed_in = true,
                     std::optional<std::string> credential_id = std::string(kAccountSessionUser)) {
        AccountState state = default_account_state();
        state.account_id = account_id;
        state.signed_in = signed_in;
        state.status = signed_in ? "signed_in" : "signed_out";
        state.session_credential_id = std::move(credential_id);
        ASSERT_TRUE(write_account_state(db_, state).has_value());
    }

    void write_authority_row(std::optional<std::string> reference, std::int64_t revision, std::string state) {
        ASSERT_TRUE(db_.run("INSERT OR REPLACE INTO ombrel_account_authority VALUES ('default', ?, ?, ?, "
                            "'2026-01-01T00:00:00Z')",
                            reference, revision, state)
                        .has_value());
    }

    // account_state and the authority row, consistent, as a sign-in leaves them.
    void sign_in(std::int64_t account_id) {
        write_state(account_id);
        ASSERT_TRUE(sync_account_authority_from_state(db_).has_value());
    }
    void sign_out() {
        ASSERT_TRUE(write_account_state(db_, default_account_state()).has_value());
        ASSERT_TRUE(sync_account_authority_from_state(db_).has_value());
    }

    std::int64_t stored_revision() {
        return db_.query_scalar<std::int64_t>(
                      "SELECT authority_revision FROM ombrel_account_authority WHERE id = 'default'")
            .value();
    }

private:
    static std::filesystem::path make_root() {
        std::random_device random;
        return std::filesystem::temp_directory_path() /
               ("orvel-account-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    }

    std::filesystem::path root_;
    ScopedEnvironment root_variable_;
    std::shared_ptr<platform::MemoryCredentialStore> credentials_;
    platform::ScopedCredentialStoreForTesting credential_scope_;
    std::shared_ptr<platform::MemoryCredentialStore> setup_credentials_ =
        std::make_shared<platform::MemoryCredentialStore>();
    WorkspaceDatabase db_;
};

inline AccountSessionSecret sample_session(std::int64_t account_id) {
    return AccountSessionSecret{account_id, "access-secret-1", "refresh-secret-1", "Bearer",
                                "2026-03-01T10:15:30Z", "2099-01-01T00:00:00Z"};
}

}  // namespace orvel::testing
