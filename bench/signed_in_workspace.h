/*
 * Deletes whatever lies at the given root and builds a signed-in workspace there, so callers start
 * from the same state. The credential store is installed before initialisation, and a failed
 * initialisation prints its error and aborts.
 */
#pragma once
// Where the workspace benchmarks start: a fresh workspace, its keys in the
// given credential store, account 42 signed in.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "account/account_authority.h"
#include "account/account_state.h"
#include "platform/credential_store.h"
#include "snapshot/initialize_workspace.h"
#include "workspace/workspace_db.h"

namespace orvel::bench {

inline WorkspaceDatabase open_signed_in_workspace(const std::filesystem::path& root,
                                                  std::shared_ptr<platform::CredentialStore> credentials) {
    std::filesystem::remove_all(root);
    platform::set_credential_store_for_testing(std::move(credentials));
    if (auto initialized = initialize_workspace(root); !initialized) {
        std::fprintf(stderr, "workspace: %s\n", initialized.error().c_str());
        std::abort();
    }
    auto db = open_workspace_db(root).value();
    auto state = default_account_state();
    // Other bench code spells this account as account.42 in rows and headers, so the two must
    // change together. The sync below gets just the database, so the state is written first.
    state.account_id = 42;
    state.signed_in = true;
    state.status = "signed_in";
    (void)write_account_state(db, state);
    (void)sync_account_authority_from_state(db);
    return db;
}

}  // namespace orvel::bench
