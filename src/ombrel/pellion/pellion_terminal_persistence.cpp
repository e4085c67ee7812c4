/*
 * Records how a turn requested by the phone ended, then hands that outcome to the export. The
 * entry point prepares the workspace, keys and account authority; the transactional core matches
 * the outcome to its turn row, seals it onto that row and commits. The export starts after that
 * commit on the same connection, so a failed export leaves the sealed outcome in place and an
 * identical second call resumes from it. An outcome for an unknown turn, or for one whose
 * authority has gone stale, is not exported.
 */
#include "ombrel/pellion/pellion_terminal_persistence.h"

#include <mutex>

#include "core/json.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/crypto/protected_continuity_field.h"
#include "ombrel/pellion/pellion_bridge_tables.h"
#include "ombrel/pellion/pellion_remote_turns.h"
#include "ombrel/pellion/pellion_terminal_authority.h"
#include "ombrel/pellion/pellion_terminal_export.h"
#include "platform/credential_store.h"
#include "workspace/workspace_paths.h"

namespace orvel {
namespace {

// Filled by position from the SELECT in store_in_transaction, so the members and the selected
// columns must keep the same order.
struct TerminalRow {
    std::int64_t request_revision = 1;
    std::string source_device_id;
    std::string orvel_session_id;
    std::optional<std::string> model_id;
    // Empty until an outcome is stored; its presence separates a replay from a first delivery.
    std::optional<std::string> protected_terminal_json;
    std::string state;
    std::optional<std::string> runtime_id;
    std::string conversation_id;
    std::string lifecycle_id;
};

// Both values mean the transaction was committed; failures travel in the Result instead.
enum class Next { done, export_terminal };

// Guards workspace_initializer, which may be installed on one thread while another reads it.
std::mutex initializer_mutex;
PellionWorkspaceInitializer workspace_initializer;

Status initialize_terminal_workspace(const std::filesystem::path& root) {
    PellionWorkspaceInitializer initialize;
    {
        // The initializer is copied under the lock and run after its release, so a slow one does
        // not hold up an install, and one that installs another does not deadlock on this
        // non-recursive mutex.
        std::lock_guard lock(initializer_mutex);
        initialize = workspace_initializer;
    }
    if (initialize) TRY(initialize(root));
    return {};
}

// Needs an open transaction. Each successful return has committed it, while an error return leaves
// it for the caller to roll back. to_export is filled only when the result is export_terminal.
Result<Next> store_in_transaction(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                  const PersistedPellionTerminal& terminal,
                                  PersistedPellionTerminal& to_export, const PellionDoorbell& ring) {
    const auto& authority = author.authority;
    TRY(require_unchanged_account_authority(db, authority));
    const auto& account = authority.active_account_ref;
    const auto row = TRY(db.query_optional(
        "SELECT request_revision, source_device_id, orvel_session_id, model_id, protected_terminal_json, state,"
        " runtime_id, conversation_id, lifecycle_id FROM pellion_remote_turns"
        " WHERE owner_account_ref=?1 AND request_id=?2",
        [](const db::Statement& r) {
            return TerminalRow{r.column_int64(0),         r.column_text(1),         r.column_text(2),
                               r.column_optional_text(3), r.column_optional_text(4), r.column_text(5),
                               r.column_optional_text(6), r.column_text(7),         r.column_text(8)};
        },
        account, terminal.request_id));
    // An outcome for a request this account has no row for is dropped with success.
    if (!row) {
        TRY(commit_pellion_step(db, "Unable to release unknown terminal callback: "));
        return Next::done;
    }
    // The outcome must come from the session, model and runtime recorded on the row. A row without
    // a runtime matches no outcome.
    if (row->orvel_session_id != terminal.session_id || row->model_id != terminal.model_id || !row->runtime_id ||
        *row->runtime_id != terminal.runtime_id)
        return fail("Pellion terminal callback does not match the claimed local seat");
    // The binding is rebuilt from the row on each call and passed to both sealing and opening, so
    // its inputs must stay the same between the first delivery and a replay.
    const auto binding = pellion_remote_terminal_binding(account, terminal.request_id, row->request_revision,
                                                  row->source_device_id);
    const PellionTurnIdentity identity{terminal.request_id, row->conversation_id, row->lifecycle_id};
    const std::optional<std::string> model_id = terminal.model_id;
    if (!row->protected_terminal_json) {
        // The turn ended some other way before any outcome was stored, so this one is dropped and
        // the row stays as it is.
        if (row->state != "running") {
            TRY(commit_pellion_step(db, "Unable to release late terminal callback: "));
            return Next::done;
        }
        const auto now = now_rfc3339_utc(author.clock);
        if (auto stale = TRY(classify_pellion_turn_terminal_authority(db, author, identity, model_id, "running", now))) {
            TRY(commit_pellion_step(db, "Unable to commit stale terminal cancellation: "));
            // Rung after the commit, so whoever it wakes can already read the committed rows.
            ring(std::move(*stale));
            return Next::done;
        }
        const auto sealed = TRY(seal_protected_continuity_json(author.data_keys, db, binding,
                                                               PersistedPellionTerminal_to_json_value(terminal)));
        if (auto stored = db.run("UPDATE pellion_remote_turns SET protected_terminal_json=?1, terminal_at=?2,"
                                 " updated_at=?2 WHERE owner_account_ref=?3 AND request_id=?4 AND state='running'"
                                 " AND protected_terminal_json IS NULL",
                                 sealed, now, account, terminal.request_id);
            !stored)
            return fail("Unable to persist Pellion terminal result: " + stored.error());
        // The UPDATE repeats the two conditions read earlier. Zero changed rows means the turn
        // stopped running or gained an outcome in between, and failing here keeps that other
        // result.
        if (db.changes() != 1) return fail("Pellion terminal result raced another durable callback");
        // Checked again after sealing and writing; a failure here rolls the UPDATE back with the
        // rest.
        TRY(require_unchanged_account_authority(db, authority));
        TRY(commit_pellion_step(db, "Unable to commit protected Pellion terminal: "));
        to_export = terminal;
        return Next::export_terminal;
    }
    const auto plaintext = TRY(open_protected_continuity_field(author.data_keys, db, binding, *row->protected_terminal_json));
    const auto stored = TRY(PersistedPellionTerminal_deserialize(plaintext));
    // The first stored outcome stands: the same content again is a harmless replay, different
    // content an error, even once the turn has ended.
    if (stored != terminal) return fail("Pellion terminal callback changed content for the same request");
    if (row->state != "running") {
        TRY(commit_pellion_step(db, "Unable to release terminal callback replay: "));
        return Next::done;
    }
    const auto now = now_rfc3339_utc(author.clock);
    // Authority may have changed since the outcome was stored, so a replay is classified again
    // before it can reach the export.
    if (auto stale = TRY(classify_pellion_turn_terminal_authority(db, author, identity, model_id, "running", now))) {
        TRY(commit_pellion_step(db, "Unable to commit stale terminal callback cancellation: "));
        ring(std::move(*stale));
        return Next::done;
    }
    // Ends the transaction although the replay wrote nothing, because the export must start
    // outside one.
    TRY(commit_pellion_step(db, "Unable to release terminal replay: "));
    to_export = stored;
    return Next::export_terminal;
}

}  // namespace

Status store_pellion_remote_terminal(WorkspaceDatabase& db, const PellionEventAuthor& author,
                                     const PersistedPellionTerminal& terminal,
                                     const PellionDoorbell& ring) {
    // IMMEDIATE takes SQLite's write lock before the row is read, so no other connection can write
    // between the read and the UPDATE.
    if (auto begun = db.execute("BEGIN IMMEDIATE"); !begun)
        return fail("Unable to begin Pellion terminal persistence: " + begun.error());
    PersistedPellionTerminal to_export;
    auto next = store_in_transaction(db, author, terminal, to_export, ring);
    // Runs before the error is returned, so a failed step does not leave the connection inside a
    // transaction.
    roll_back_if_open(db);
    if (!next) return fail(next.error());
    if (*next == Next::done) return {};
    return export_pellion_remote_terminal(db, author, to_export, ring);
}

void install_pellion_terminal_workspace_initializer(PellionWorkspaceInitializer initialize) {
    std::lock_guard lock(initializer_mutex);
    workspace_initializer = std::move(initialize);
}

Status persist_pellion_remote_turn_terminal(PersistedPellionTerminal terminal) {
    TRY(initialize_terminal_workspace(TRY(resolve_workspace_root())));
    // Resolved again once the initializer has run, so the database is opened at the root that
    // holds from then on.
    const auto root = TRY(resolve_workspace_root());
    auto db = TRY(open_workspace_db(root));
    const auto credentials = platform::credential_store();
    InstallationSigningKeyStore signing_keys(*credentials);
    const auto identity = TRY(ensure_installation_identity(db, true, signing_keys));
    const auto key = TRY(with_installation_signing_key(identity, signing_keys));
    const auto authority = TRY(read_current_account_authority(db));
    if (!authority) return fail(kAccountAuthoritySignInRequired);
    ContinuityDataKeyStore data_keys(credentials, true);
    const PellionEventAuthor author{*authority, identity, key, data_keys, system_clock()};
    // Noted before the store, so the turn counts as ended even when storing or exporting fails.
    note_pellion_remote_turn_ended(terminal.request_id);
    // The status is kept rather than returned at once, so that the wake below also follows a
    // failure.
    auto stored = store_pellion_remote_terminal(db, author, terminal);
    wake_pellion_remote_turn_coordinator();
    return stored;
}

}  // namespace orvel
