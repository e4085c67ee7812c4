#pragma once
// A signed-in test workspace with the Quarn runtime context the command bodies
// take: no maker session demanded, MCP environment values in an in-memory
// credential store, and helpers that sign out or change the authority.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "memory/memory_command_state.h"
#include "ombrel/schema/ombrel_schema_migrations.h"
#include "platform/credential_store.h"
#include "quarn/commands/quarn_runtime_context.h"
#include "quarn/quarn_command_state.h"
#include "quarn/quarn_test_workspace.h"

namespace orvel::testing {

class QuarnCommandFixture : public ::testing::Test {
protected:
    QuarnTestWorkspace workspace;
    std::shared_ptr<platform::MemoryCredentialStore> secrets = std::make_shared<platform::MemoryCredentialStore>();
    quarn::QuarnRuntimeContext context = context_for(workspace);

    quarn::QuarnRuntimeContext context_for(const QuarnTestWorkspace& ws) const {
        quarn::QuarnRuntimeContext out;
        out.database_path = ws.database_path();
        out.workspace_root = ws.root();
        out.memory = std::shared_ptr<MemoryCommandState>();
        out.store = std::make_shared<QuarnSharedState>(ws.shared());
        out.mcp_secret_store = secrets;
        out.require_session = false;
        return out;
    }

    // The state the start registers on this workspace: the companion-store
    // versions its set-up applies, then the Quarn runtime prepared.
    std::shared_ptr<QuarnCommandState> started_quarn_state() {
        auto db = workspace.connection();
        auto migrated = run_ombrel_schema_migrations(db);
        EXPECT_TRUE(migrated) << migrated.error();
        auto state = create_quarn_state(workspace.root(), nullptr);
        EXPECT_TRUE(state) << state.error();
        return state ? *state : std::make_shared<QuarnCommandState>();
    }

    void sign_out() {
        auto db = workspace.connection();
        ASSERT_TRUE(db.run("UPDATE account_state SET signed_in = 0, account_id = NULL, status = 'signed_out'"));
        ASSERT_TRUE(db.run("UPDATE ombrel_account_authority SET active_account_ref = NULL, transition_state = "
                           "'signed_out', authority_revision = authority_revision + 1"));
    }

    // Another authority revision for the same account, as a sign-out and sign-in in between would leave.
    void advance_authority() {
        auto db = workspace.connection();
        ASSERT_TRUE(db.run("UPDATE ombrel_account_authority SET authority_revision = authority_revision + 1"));
    }

    std::int64_t rows(const std::string& sql) {
        auto db = workspace.connection();
        return count(db, sql);
    }
};

}  // namespace orvel::testing
