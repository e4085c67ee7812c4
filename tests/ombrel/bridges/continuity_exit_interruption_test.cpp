// The exit pass stopped after any of its commits, as a process killed there
// leaves the file (it is given 750 ms and then the process ends wherever the
// pass is), and what the next start checks and the next pass do with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "fixtures/sqlite_commit_cutoff.h"
#include "fixtures/temp_folder.h"
#include "ombrel/bridges/agents_continuity_export.h"
#include "ombrel/bridges/continuity_export_mark.h"
#include "ombrel/bridges/memory_continuity_export.h"
#include "ombrel/bridges/overwatch_continuity_export.h"
#include "ombrel/bridges/projects_continuity_bridge.h"
#include "ombrel/bridges/vault_continuity_export.h"
#include "ombrel/doorbell/continuity_doorbell.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/ledger/continuity_ledger_fixture.h"
#include "ombrel/projection/continuity_project_projection.h"
#include "ombrel/schema/ombrel_schema_migrations.h"
#include "overwatch/overwatch_schema.h"
#include "overwatch/overwatch_work_events.h"
#include "vault/vault_migrations.h"

namespace orvel {
namespace {

using testing::ScopedCommitCutoff;
using testing::SqliteCommitCutoff;

// The Overwatch export's own batches are swept beside its other tests.
constexpr int kOverwatchEvents = 3;

// A signed-in workspace with work pending in every domain the exit pass
// exports, its keys in the process's credential store as the pass reads them.
struct PendingExit {
    PendingExit() {
        workspace.sign_in(42);
        workspace.copy_continuity_data_keys_to(workspace.credentials());
        auto& db = workspace.db();
        device_id = ensure_installation_identity(db, true, workspace.credentials()).value().device_id;
        const FixedClock clock{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}};
        for (int i = 0; i < kOverwatchEvents; ++i) {
            const WorkAuthority by{WorkAuthorityKind::runtime_observer, "observer.local"};
            auto appended = append_work_event(
                db, "account.42",
                {"work.build", "key." + std::to_string(i), "2026-03-01T07:00:00Z", by.id,
                 {WorkEventBody::EvidenceClaimed{"step " + std::to_string(i), nlohmann::json{{"step", i}}}}},
                by, clock);
            EXPECT_TRUE(appended) << appended.error();
        }
        EXPECT_TRUE(ensure_projects_table(db));
        for (const auto* id : {"proj-1", "proj-2"})
            EXPECT_TRUE(db.run("INSERT INTO projects (id, name, kind, status, owner_account_ref, revision, "
                               "source_device_id, tombstone, updated_at) VALUES (?1, ?1, 'local', 'active', "
                               "'account.42', 1, ?2, 0, '2026-03-01T08:00:00Z')",
                               id, device_id));
        EXPECT_TRUE(ensure_agents_table(db));
        for (const auto* id : {"agent-1", "agent-2"})
            EXPECT_TRUE(db.run("INSERT INTO agents (id, name, runtime, role, risk, status, updated_at) VALUES "
                               "(?1, ?1, 'Claude Code', 'assistant', 'low', 'active', '2026-03-01T08:00:00Z')",
                               id));
        install_continuity_materialisers({vault_metadata_materialiser(), memory_continuity_materialiser(),
                                          projects_materialiser(), agents_materialiser(),
                                          overwatch_continuity_materialiser()});
    }
    ~PendingExit() { install_continuity_materialisers({}); }

    // The checks of a start that come before ready: the continuity store's
    // gate over every sealed value, its ledgers, and the stores the pass opened.
    Status start_checks() {
        OmbrelSchemaMigrationOptions options;
        options.credentials = platform::credential_store();
        TRY(run_ombrel_schema_migrations(workspace.db(), options));
        TRY(migrate_overwatch_schema(workspace.db()));
        return migrate_api_vault_store(workspace.db());
    }

    std::int64_t count(const std::string& sql) {
        auto counted = workspace.db().query_scalar<std::int64_t>(sql);
        EXPECT_TRUE(counted) << counted.error();
        return counted.value_or(-1);
    }
    std::int64_t events_of(std::string_view stream_prefix) {
        return count("SELECT COUNT(*) FROM ombrel_continuity_ledger WHERE stream_id LIKE '" +
                     std::string(stream_prefix) + "%'");
    }

    testing::AccountWorkspace workspace;
    std::string device_id;
};

Status run_exit_pass() {
    for (auto& answer : run_continuity_sync_pass({{ContinuitySyncTrigger::exit, std::nullopt}}))
        if (!answer) return fail(answer.error());
    return {};
}

TEST(ContinuityExitInterruption, APassStoppedAfterAnyCommitStartsReadyAndTheNextPassExportsTheRestOnce) {
    // The pass opens connections of its own: each is hooked as it opens.
    SqliteCommitCutoff::instance().hook_new_connections();
    int commits = 0;
    for (int allowed = 0;; ++allowed) {
        SCOPED_TRACE("stopped after commit " + std::to_string(allowed));
        ASSERT_LT(allowed, 100) << "the pass never finished";
        PendingExit exit;
        bool whole = false;
        {
            ScopedCommitCutoff cutoff(allowed);
            const auto stopped = run_exit_pass();
            whole = SqliteCommitCutoff::instance().finished_within();
            if (whole) {
                EXPECT_TRUE(stopped) << stopped.error();
            }
        }
        const auto started = exit.start_checks();
        ASSERT_TRUE(started) << started.error();

        const auto resumed = run_exit_pass();
        ASSERT_TRUE(resumed) << resumed.error();
        EXPECT_EQ(exit.events_of("stream.overwatch."), kOverwatchEvents);
        EXPECT_EQ(exit.events_of("stream.projects."), 2);
        EXPECT_EQ(exit.events_of("stream.agents."), 2);
        // Each stream whole: one event per position, from 1 on, none twice.
        EXPECT_EQ(exit.count("SELECT COUNT(*) FROM (SELECT stream_id FROM ombrel_continuity_ledger GROUP BY "
                             "stream_id HAVING COUNT(*) <> MAX(stream_sequence) OR MIN(stream_sequence) <> 1 OR "
                             "COUNT(DISTINCT event_id) <> COUNT(*))"),
                  0);
        if (whole) {
            commits = allowed;
            break;
        }
    }
    // The sweep stopped the pass between its commits, one domain's and another's.
    EXPECT_GE(commits, 3);
}

// The opens the exit pass makes of stores the start may not have made, each
// stopped after any of its commits on a workspace that never had them; the
// next opening finishes what is left.
struct StoreOpening {
    const char* name;
    std::function<Status(WorkspaceDatabase&)> open;
    std::function<void(WorkspaceDatabase&)> prepare;  // the earlier schema it meets
    const char* whole;                                 // a query that reads 1 once the opening is whole
};

TEST(ContinuityExitInterruption, AStoreOpeningStoppedAfterAnyCommitIsFinishedByTheNext) {
    const auto overwatch_version_1 = [](WorkspaceDatabase& db) {
        ASSERT_TRUE(db.execute("CREATE TABLE overwatch_schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT "
                               "NULL, applied_at TEXT NOT NULL); INSERT INTO overwatch_schema_migrations VALUES (1, "
                               "'work_event_ledger', 't'); CREATE TABLE overwatch_work_events (owner_account_ref TEXT "
                               "NOT NULL, work_id TEXT NOT NULL, event_id TEXT NOT NULL, idempotency_key TEXT NOT "
                               "NULL, local_sequence INTEGER NOT NULL, occurred_at TEXT NOT NULL, received_at TEXT NOT "
                               "NULL, event_kind TEXT NOT NULL, payload_json TEXT NOT NULL, authority_kind TEXT NOT "
                               "NULL, authority_id TEXT NOT NULL, request_hash TEXT NOT NULL, terminal_receipt_json "
                               "TEXT, PRIMARY KEY(owner_account_ref, event_id));"));
    };
    constexpr const char* overwatch_whole =
        "SELECT (SELECT group_concat(version) FROM (SELECT version FROM overwatch_schema_migrations ORDER BY "
        "version)) = '1,2' AND (SELECT COUNT(*) FROM pragma_table_info('overwatch_work_events') WHERE name = "
        "'redaction_count') = 1 AND (SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
        "'overwatch_work_snapshots_drop_on_%') = 3 AND (SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
        "name LIKE 'idx_overwatch_work_events_%') = 2";
    const StoreOpening openings[] = {
        {"Overwatch, new", migrate_overwatch_schema, [](WorkspaceDatabase&) {}, overwatch_whole},
        {"Overwatch, from its first version", migrate_overwatch_schema, overwatch_version_1, overwatch_whole},
        {"export marks",
         [](WorkspaceDatabase& db) -> Status {
             TRY(read_continuity_export_mark(db, "account.42", "stream.overwatch.account.42.device.one"));
             return {};
         },
         [](WorkspaceDatabase&) {},
         "SELECT COUNT(*) FROM sqlite_master WHERE name = 'ombrel_continuity_export_marks'"},
    };
    for (const auto& opening : openings) {
        int commits = 0;
        for (int allowed = 0;; ++allowed) {
            SCOPED_TRACE(std::string(opening.name) + ", stopped after commit " + std::to_string(allowed));
            ASSERT_LT(allowed, 100) << "the opening never finished";
            testing::TempFolder folder;
            std::filesystem::create_directories(folder.path() / "system");
            auto connection = open_workspace_db(folder.path()).value();
            opening.prepare(connection);
            SqliteCommitCutoff::instance().hook(connection.handle());
            bool whole = false;
            {
                ScopedCommitCutoff cutoff(allowed);
                const auto stopped = opening.open(connection);
                whole = SqliteCommitCutoff::instance().finished_within();
                if (whole) {
                EXPECT_TRUE(stopped) << stopped.error();
            }
            }
            const auto again = opening.open(connection);
            ASSERT_TRUE(again) << again.error();
            EXPECT_EQ(connection.query_scalar<std::int64_t>(opening.whole).value_or(-1), 1);
            if (whole) {
                commits = allowed;
                break;
            }
        }
        EXPECT_GE(commits, 1) << opening.name;
    }
}

}  // namespace
}  // namespace orvel
