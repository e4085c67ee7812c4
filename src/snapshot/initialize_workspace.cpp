#include "snapshot/initialize_workspace.h"

#include <system_error>

#include "platform/private_folder.h"
#include "account/account_state.h"
#include "account/session_cleanup/account_session_cleanup_schema.h"
#include "artifacts/artifact_migrations.h"
#include "maintenance/pre_migration_backup.h"
#include "memory/memory_migrations.h"
#include "ombrel/schema/ombrel_schema_migrations.h"
#include "ombrel/sync/ombrel_sync_state.h"
#include "overwatch/overwatch_schema.h"
#include "providers/provider_migrations.h"
#include "quarn/migrations/quarn_migrations.h"
#include "scheduler/scheduler_schema.h"
#include "snapshot/snapshot_files.h"
#include "snapshot/workspace_snapshot_reader.h"
#include "vault/vault_migrations.h"
#include "voice/voice_settings_table.h"
#include "workspace/action_templates.h"
#include "workspace/background_companion_tables.h"
#include "workspace/legacy_seed_rows.h"
#include "workspace/main_schema.h"
#include "workspace/memory_vault.h"
#include "workspace/workspace_db.h"
#include "workspace/workspace_setup_memo.h"

namespace orvel {

namespace {

// Column rows 1-14 and 15-20 come before the two table rebuilds, 21-33 after.
constexpr std::size_t kAccountColumnsEnd = 14;
constexpr std::size_t kProviderColumnsEnd = 20;
constexpr std::size_t kAllColumnsEnd = 33;

// Every subsystem's migrations, in a fixed order.
Status migrate_workspace(WorkspaceDatabase& db) {
    TRY(db.execute(main_schema_batch()));
    TRY(apply_column_migrations(db, 0, kAccountColumnsEnd));
    TRY(apply_column_migrations(db, kAccountColumnsEnd, kProviderColumnsEnd));
    TRY(migrate_account_session_cleanup_schema(db));
    TRY(migrate_provider_state_authority(db));
    TRY(ensure_provider_oauth_sealed_secrets_table(db));
    TRY(apply_column_migrations(db, kProviderColumnsEnd, kAllColumnsEnd));
    // The authority row is seeded from account_state once; a signed-in row that
    // the purge below would drop must not seed an active authority first, or the
    // two records disagree on every later start.
    TRY(purge_incomplete_account_state(db));
    TRY(run_ombrel_schema_migrations(db));
    TRY(migrate_artifact_store(db));
    TRY(migrate_api_vault_store(db));
    TRY(migrate_quarn_store(db, true));
    TRY(migrate_memory_store(db));
    TRY(ensure_agent_voice_settings_table(db));
    TRY(create_background_companion_tables(db));
    TRY(migrate_overwatch_schema(db));
    TRY(ensure_native_lane_settings_table(db));
    TRY(init_scheduler_schema(db));
    return purge_legacy_seed_rows(db);
}

// The seeds, on every call: a removed folder or default row comes back.
Status seed_workspace(WorkspaceDatabase& db, const std::filesystem::path& root) {
    TRY(purge_incomplete_account_state(db));
    TRY(seed_default_actions(db));
    TRY(ensure_default_memory_vault(db, root));
    return ensure_ombrel_sync_defaults(db);
}

Result<WorkspaceSnapshot> seed_and_read(WorkspaceDatabase& db, const std::filesystem::path& root) {
    TRY(seed_workspace(db, root));
    auto snapshot = TRY(read_workspace_snapshot(db, root));
    TRY(write_workspace_snapshot(root, snapshot));
    return snapshot;
}

}  // namespace

Status create_workspace_folders(const std::filesystem::path& root) {
    for (const char* name : kWorkspaceFolders) TRY(platform::ensure_private_folder(root / name));
    return {};
}

Status set_up_workspace(const std::filesystem::path& root) {
    TRY(create_workspace_folders(root));
    // Every call proves the backup; once this process has, that is two metadata reads.
    TRY(ensure_pre_migration_backup(root));
    return run_workspace_setup_once(root, [&]() -> Status {
        // A kept connection: the seeding below and the start-up steps after it
        // take it up again instead of reading the whole schema once more each.
        // One left inside a failed transaction is closed, not kept.
        auto db = TRY(take_workspace_db(root));
        const auto secure_delete = TRY(db.query_scalar<std::int64_t>("PRAGMA secure_delete"));
        TRY(migrate_workspace(db));
        // The free-page scrub turns secure_delete on for itself; the connection
        // goes back to the pool set as it was opened.
        return db.execute("PRAGMA secure_delete = " + std::to_string(secure_delete));
    });
}

Status prepare_workspace(const std::filesystem::path& root) {
    TRY(set_up_workspace(root));
    auto db = TRY(take_workspace_db(root));
    return seed_workspace(db, root);
}

Result<WorkspaceSnapshot> initialize_workspace(const std::filesystem::path& root) {
    TRY(set_up_workspace(root));
    auto db = TRY(take_workspace_db(root));
    return seed_and_read(db, root);
}

}  // namespace orvel
