#pragma once
// A throw-away workspace for vault tests: a temporary root named by
// ORVEL_OS_WORKSPACE_ROOT, initialised like the application does it, an account
// signed in, and an in-memory credential store unless a test brings the keyring.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "account/account_authority.h"
#include "account/account_session.h"
#include "account/account_state.h"
#include "fixtures/continuity_data_key_copy.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "fixtures/workspace_template.h"
#include "platform/credential_store.h"
#include "platform/process.h"
#include "vault/vault_secret_store.h"
#include "snapshot/initialize_workspace.h"
#include "vault/vault_command_frame.h"
#include "vault/vault_migrations.h"
#include "vault/vault_unlock_set.h"
#include "workspace/active_user_profile_id.h"
#include "workspace/workspace_db.h"

namespace orvel::testing {

class VaultWorkspace {
public:
    // With no store given, an in-memory one replaces the OS store for the test.
    explicit VaultWorkspace(std::shared_ptr<platform::CredentialStore> store = nullptr)
        : memory_(store ? nullptr : std::make_shared<platform::MemoryCredentialStore>()),
          store_scope_(store ? store : memory_) {
        set_active_user_profile_id_for_testing(std::nullopt);
        reset_vault_unlock_set_for_testing();
        {
            // The workspace's own continuity data key goes to a store of its own:
            // the test's store holds only what the code under test writes.
            std::optional<platform::ScopedCredentialStoreForTesting> setup_scope;
            if (memory_) {
                setup_scope.emplace(setup_credentials_);
                auto started = start_from_workspace_template(folder_.path(), *setup_credentials_);
                EXPECT_TRUE(started.has_value()) << started.error();
            }
            auto initialized = initialize_workspace(folder_.path());
            EXPECT_TRUE(initialized.has_value()) << initialized.error();
        }
        db_ = open_workspace_db(folder_.path()).value();
    }
    ~VaultWorkspace() {
        db_ = WorkspaceDatabase();
        reset_vault_unlock_set_for_testing();
    }

    const std::filesystem::path& root() const { return folder_.path(); }
    WorkspaceDatabase& db() { return db_; }
    platform::MemoryCredentialStore& memory() { return *memory_; }

    // Gives `to` the continuity data key the set-up made (fixtures/continuity_data_key_copy.h).
    void copy_continuity_data_keys_to(platform::CredentialStore& to) {
        auto copied = copy_continuity_data_keys(db_, *setup_credentials_, to);
        ASSERT_TRUE(copied.has_value()) << copied.error();
    }

    void sign_in(std::int64_t account_id) {
        AccountState state = default_account_state();
        state.account_id = account_id;
        state.signed_in = true;
        state.status = "signed_in";
        state.session_credential_id = std::string(kAccountSessionUser);
        ASSERT_TRUE(write_account_state(db_, state).has_value());
        ASSERT_TRUE(sync_account_authority_from_state(db_).has_value());
    }

    VaultAuthorityIntent intent() {
        auto authority = read_current_account_authority(db_).value();
        return {authority.value().active_account_ref, authority.value().authority_revision};
    }

    // The frame's services over this root, with the given store (the OS adapter when null).
    VaultFrameServices services(VaultCredentialStore* store = nullptr) {
        return {.resolve_root = [root = root()]() -> Result<std::filesystem::path> { return root; },
                .initialize_workspace = [](const std::filesystem::path& at) -> Status {
                    TRY(initialize_workspace(at));
                    return {};
                },
                .store = store};
    }

    // Creates the vault schema once more over the kept tables, as when a workspace of a
    // build before the vault first meets it: the one run that stages the provider
    // connection's credential pointer.
    void create_vault_schema_over_provider_state() {
        ASSERT_TRUE(db_.execute("DELETE FROM vault_schema_migrations WHERE version = 1").has_value());
        auto migrated = migrate_api_vault_store(db_);
        ASSERT_TRUE(migrated.has_value()) << migrated.error();
    }

    std::int64_t count(const std::string& sql) { return db_.query_scalar<std::int64_t>(sql).value(); }

private:
    TempFolder folder_{"orvel-vault-test"};
    ScopedEnvironment root_variable_{"ORVEL_OS_WORKSPACE_ROOT", folder_.path().string()};
    std::shared_ptr<platform::MemoryCredentialStore> memory_;
    platform::ScopedCredentialStoreForTesting store_scope_;
    std::shared_ptr<platform::MemoryCredentialStore> setup_credentials_ =
        std::make_shared<platform::MemoryCredentialStore>();
    WorkspaceDatabase db_;
};

// What `secret-tool`, a client that shares no code with ours, finds under the vault's service.
inline std::string secret_tool_lookup(const std::string& locator) {
    auto result = platform::run_process(
        {.argv = {"secret-tool", "lookup", "service", std::string(kVaultProviderSecretService), "user", locator},
         .timeout = std::chrono::seconds(20)});
    return result ? result->standard_output : "<" + result.error() + ">";
}

}  // namespace orvel::testing
