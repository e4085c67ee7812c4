/*
 * Checks that reading the Teams state blocks delegations that were left running or assigned
 * without a live worker, and records an outcome for them in the ledger. Each test writes a
 * document straight to the store, signs in to its account and reads through the command, so the
 * recovery seen is the work of that read. The registry of live tasks is shared by the whole
 * process, and a task registered there is passed over until it is released.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/account_test_support.h"
#include "commands/fake_command_shell.h"
#include "teams/live_team_tasks.h"
#include "teams/teams_state.h"
#include "teams/teams_state_store.h"

namespace orvel {
namespace {

using nlohmann::json;

// A team whose seat "a" has task "t1" in `state`.
json interrupted_document(std::string state) {
    const json seat = {{"agentId", "a"},
                       {"name", "Ada"},
                       {"role", {{"roleId", "reviewer"}, {"title", "Reviewer"}, {"mission", ""},
                                 {"allowedActions", json::array()}, {"requiredProof", {"diff"}}}},
                       {"runtimeId", "codex"},
                       {"runtimeLabel", "Codex"},
                       {"modelId", "gpt-x"},
                       {"modelLabel", "GPT"}};
    // The task has an assigned time but no start time whatever state is asked for, so the cases
    // differ in the state alone.
    const json team = {{"teamId", "team.1"},
                       {"name", "Team"},
                       {"packId", "pack"},
                       {"orchestrator", {{"identityId", "pellion"}, {"runtimeId", "codex"}, {"modelId", "gpt-x"}}},
                       {"agents", json::array({seat})},
                       {"delegations", json::array({{{"taskId", "t1"}, {"agentId", "a"}, {"title", "Work"},
                                                     {"state", state}, {"assignedAt", "2026-12-17T10:00:00.000Z"},
                                                     {"startedAt", nullptr}, {"finishedAt", nullptr},
                                                     {"blockedReason", nullptr}}})},
                       {"snapshots", json::array()},
                       {"execution", {{"connected", false}, {"detail", "1 delegated task is active."}}},
                       {"createdAt", "2026-12-01T00:00:00.000Z"},
                       {"updatedAt", "2026-12-01T00:00:00.000Z"}};
    // No outcome ledger is given, so an entry counted later was added by the read and not by the
    // seed.
    return {{"schemaVersion", 1}, {"teams", json::array({team})}};
}

class TeamsStateRecoveryCommands : public ::testing::Test {
protected:
    // Writes under the named account whoever is signed in, which lets a test prepare several
    // accounts in advance. The state must be one that decodes, as the result is dereferenced
    // unchecked.
    void store(std::string_view account, std::string state) {
        auto stored = store_teams_state(workspace.db(), account, *decode_teams_state(interrupted_document(state)));
        ASSERT_TRUE(stored.has_value()) << stored.error();
    }
    CommandReply read() { return harness.call("read_teams_state", "{}"); }
    // For successful replies only: callers test is_error first, because an error reply does not
    // carry the document.
    static std::string delegation_state(const CommandReply& reply) {
        return json::parse(reply.json)["teams"][0]["delegations"][0]["state"];
    }
    static std::size_t ledger_size(const CommandReply& reply) {
        return json::parse(reply.json)["outcomeLedger"]["entries"].size();
    }

    testing::AccountWorkspace workspace;
    testing::CommandHarness harness;
};

// Interrupted work is blocked at each account's own first read, not only at the
// first read of the process.
TEST_F(TeamsStateRecoveryCommands, EachAccountIsRecoveredAtItsFirstRead) {
    store("account.5", "running");
    // Stored before the first read of account.5, so a recovery that ran once per process would
    // leave this one as it is. It also covers "assigned", work that had not yet begun.
    store("account.6", "assigned");
    workspace.sign_in(5);
    auto reply = read();
    ASSERT_FALSE(reply.is_error) << reply.json;
    EXPECT_EQ(delegation_state(reply), "blocked");
    EXPECT_EQ(ledger_size(reply), 1u);

    workspace.sign_in(6);
    reply = read();
    ASSERT_FALSE(reply.is_error) << reply.json;
    EXPECT_EQ(delegation_state(reply), "blocked");
    EXPECT_EQ(ledger_size(reply), 1u);
    // A later read has nothing left to recover.
    EXPECT_EQ(ledger_size(read()), 1u);
}

// A read that failed, before the pass (the load) or after it (the store), leaves
// the account unrecovered; the next read that works recovers it.
TEST_F(TeamsStateRecoveryCommands, ARecoveryWhoseReadFailedRunsAtTheNextRead) {
    // `break_sql` makes the next read fail, `repair_sql` undoes exactly that, and `text` must
    // appear in the failed reply.
    struct Failure {
        std::string_view name;
        std::string_view break_sql;
        std::string_view repair_sql;
        std::string_view text;
    };
    // The edited checksum stops the read before the document is loaded. The trigger lets the load
    // pass and refuses the UPDATE of the existing row, so the recovered document cannot be written
    // back. The first repair has to restore the checksum that the check for version 1 expects, so
    // the two change together.
    const Failure failures[] = {
        {"the load", "UPDATE teams_schema_migrations SET checksum = 'edited' WHERE version = 1",
         "UPDATE teams_schema_migrations SET checksum = "
         "'3200efb3957e240ef9d8ffbd2090d24faece8e2f6dee35d5fda3b3dc1b3901d7' WHERE version = 1",
         "Teams migration checksum drift for version 1"},
        {"the store",
         "CREATE TRIGGER refuse_teams_write BEFORE UPDATE ON teams_state BEGIN SELECT RAISE(ABORT, 'disk busy'); END",
         "DROP TRIGGER refuse_teams_write", "disk busy"},
    };
    std::int64_t account = 10;
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        // Seeding comes before the break, which needs the Teams tables and this account's row to
        // be in place. The numbers give account.11 and account.12, so the second failure meets an
        // account that has not been recovered yet.
        store("account." + std::to_string(++account), "running");
        workspace.sign_in(account);
        ASSERT_TRUE(workspace.db().execute(failure.break_sql).has_value());
        auto reply = read();
        ASSERT_TRUE(reply.is_error);
        EXPECT_NE(reply.json.find(failure.text), std::string::npos) << reply.json;

        ASSERT_TRUE(workspace.db().execute(failure.repair_sql).has_value());
        reply = read();
        ASSERT_FALSE(reply.is_error) << reply.json;
        EXPECT_EQ(delegation_state(reply), "blocked");
        // Exactly one entry: the failed attempt neither left an outcome behind nor caused a second
        // one.
        EXPECT_EQ(ledger_size(reply), 1u);
    }
}

// A task a worker of this process still runs is neither blocked nor given an outcome.
TEST_F(TeamsStateRecoveryCommands, ALiveTasksDelegationIsLeftAlone) {
    store("account.5", "running");
    workspace.sign_in(5);
    // Account, team, seat and task, the same four ids as in the stored document. They identify the
    // task together, as the check with account.6 below shows.
    const LiveTeamTask live{"account.5", "team.1", "a", "t1"};
    // Has to happen before the read, which would otherwise take the running task for interrupted
    // work and block it.
    register_live_team_task(live);
    auto reply = read();
    ASSERT_FALSE(reply.is_error) << reply.json;
    EXPECT_EQ(delegation_state(reply), "running");
    EXPECT_EQ(ledger_size(reply), 0u);
    // The same task id under another account is not held.
    EXPECT_FALSE(is_live_team_task({"account.6", "team.1", "a", "t1"}));

    // Once its worker ended without a transition, the next read blocks it.
    release_live_team_task(live);
    // This account has already had one read that succeeded, so recovery must look at its tasks
    // again and not treat the account as finished after the first.
    reply = read();
    ASSERT_FALSE(reply.is_error) << reply.json;
    EXPECT_EQ(delegation_state(reply), "blocked");
    EXPECT_EQ(ledger_size(reply), 1u);
}

}  // namespace
}  // namespace orvel
