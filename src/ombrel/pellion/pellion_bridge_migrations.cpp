/*
 * Builds the bridge's SQLite schema as three ordered SQL scripts and hands them to the companion
 * migration runner as a span of steps. The first creates the binding, activation and turn tables,
 * the second adds columns and a partial index to them, and the third rebuilds the turn table so
 * that its state check admits one more value. Each script relies on the exact shape the one before
 * it leaves, so they only work in ascending order. Row data survives all three, because the
 * rebuild copies every turn across before it drops the old table.
 */
#include "ombrel/pellion/pellion_bridge_migrations.h"

#include <string_view>

#include "core/migration_ledger.h"
#include "ombrel/schema/companion_schema_ledger.h"

namespace orvel {

namespace {

// Keys and unique constraints all start with owner_account_ref, so two accounts may hold the same
// conversation or request id without colliding. SQLite treats NULLs as distinct in a UNIQUE
// constraint: one account can have many bindings with no orvel_session_id and many activations
// with no receipt yet, but a given session is bound to at most one conversation. A turn references
// its activation through account and activation id together, so where foreign keys are enforced
// the activation row has to be inserted first. The state check here does not yet admit
// cancellation_pending.
constexpr std::string_view kRemoteTurnInboxSql = R"(
CREATE TABLE IF NOT EXISTS pellion_thread_bindings (
    owner_account_ref TEXT NOT NULL,
    binding_id TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    orvel_session_id TEXT,
    orvel_runtime_id TEXT,
    title TEXT NOT NULL,
    origin TEXT NOT NULL,
    bound_at TEXT,
    source_event_id TEXT,
    source_content_hash TEXT,
    source_device_id TEXT,
    trusted_session_id TEXT,
    trust_id TEXT,
    trust_revision INTEGER,
    account_generation INTEGER NOT NULL,
    revision INTEGER NOT NULL,
    archived INTEGER NOT NULL DEFAULT 0 CHECK (archived IN (0, 1)),
    updated_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_ref, binding_id),
    UNIQUE (owner_account_ref, conversation_id),
    UNIQUE (owner_account_ref, orvel_session_id)
);
CREATE TABLE IF NOT EXISTS pellion_activations (
    owner_account_ref TEXT NOT NULL,
    activation_id TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    request_event_id TEXT NOT NULL,
    receipt_event_id TEXT,
    receipt_id TEXT,
    canonical_content_hash TEXT NOT NULL,
    source_event_content_hash TEXT NOT NULL,
    source_device_id TEXT NOT NULL,
    trusted_session_id TEXT NOT NULL,
    trust_id TEXT NOT NULL,
    trust_revision INTEGER NOT NULL,
    account_generation INTEGER NOT NULL,
    native_watermark_sequence INTEGER NOT NULL,
    overwatch_watermark_sequence INTEGER NOT NULL,
    selected_receipt_refs_json TEXT NOT NULL,
    redaction_count INTEGER NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('requested', 'accepted', 'duplicate', 'noop', 'rejected')),
    requested_at TEXT NOT NULL,
    receipted_at TEXT,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_ref, activation_id),
    UNIQUE (owner_account_ref, request_event_id),
    UNIQUE (owner_account_ref, receipt_event_id),
    UNIQUE (owner_account_ref, receipt_id)
);
CREATE TABLE IF NOT EXISTS pellion_remote_turns (
    owner_account_ref TEXT NOT NULL,
    request_id TEXT NOT NULL,
    request_event_id TEXT NOT NULL,
    request_content_hash TEXT NOT NULL,
    request_revision INTEGER NOT NULL,
    conversation_id TEXT NOT NULL,
    message_id TEXT NOT NULL,
    orvel_session_id TEXT NOT NULL,
    activation_id TEXT NOT NULL,
    lifecycle_id TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN (
        'queued', 'running', 'blocked', 'failed', 'completed', 'cancelled', 'interrupted_by_restart',
        'voided_by_revocation'
    )),
    attempt_count INTEGER NOT NULL DEFAULT 0,
    runtime_id TEXT,
    model_id TEXT,
    terminal_receipt_id TEXT,
    final_message_id TEXT,
    error_summary TEXT,
    protected_request_json TEXT NOT NULL,
    source_device_id TEXT NOT NULL,
    trusted_session_id TEXT NOT NULL,
    trust_id TEXT NOT NULL,
    trust_revision INTEGER NOT NULL,
    account_generation INTEGER NOT NULL,
    queued_at TEXT NOT NULL,
    started_at TEXT,
    terminal_at TEXT,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_ref, request_id),
    UNIQUE (owner_account_ref, request_event_id),
    UNIQUE (owner_account_ref, lifecycle_id),
    FOREIGN KEY (owner_account_ref, activation_id) REFERENCES pellion_activations(owner_account_ref, activation_id)
);
CREATE INDEX IF NOT EXISTS idx_pellion_activations_current
    ON pellion_activations (owner_account_ref, conversation_id, account_generation DESC);
CREATE INDEX IF NOT EXISTS idx_pellion_remote_turns_state ON pellion_remote_turns (owner_account_ref, state, queued_at);
)";

// Unlike the CREATE IF NOT EXISTS statements of version 15, ADD COLUMN fails if the column is
// already there, so this script can run only once per database. SQLite demands a non-null default
// when a NOT NULL column is added, hence DEFAULT 1, which also gives existing activations revision
// 1. The partial index holds just the turns with a sealed terminal payload and no
// final_message_id; a turn drops out of it once that id is set.
constexpr std::string_view kRemoteTurnCoordinatorSql = R"(
ALTER TABLE pellion_remote_turns ADD COLUMN protected_terminal_json TEXT;
ALTER TABLE pellion_activations ADD COLUMN protected_identity_json TEXT;
ALTER TABLE pellion_activations ADD COLUMN request_revision INTEGER NOT NULL DEFAULT 1;
CREATE INDEX IF NOT EXISTS idx_pellion_remote_turns_terminal_export
    ON pellion_remote_turns (owner_account_ref, state, terminal_at)
    WHERE protected_terminal_json IS NOT NULL AND final_message_id IS NULL;
)";

// SQLite cannot alter a CHECK constraint in place, so admitting cancellation_pending means
// renaming the table, creating a new one, copying the rows and dropping the old one. The copy
// names its columns on both sides, so values are paired by that list and not by the tables'
// physical order; a column left out would lose its data or fail on NOT NULL. Indexes follow a
// renamed table and keep their names, so both can be created again only after the DROP has freed
// those names. The activation indexes are untouched.
constexpr std::string_view kCancellationPendingSql = R"(
ALTER TABLE pellion_remote_turns RENAME TO pellion_remote_turns_legacy_v17;
CREATE TABLE pellion_remote_turns (
    owner_account_ref TEXT NOT NULL,
    request_id TEXT NOT NULL,
    request_event_id TEXT NOT NULL,
    request_content_hash TEXT NOT NULL,
    request_revision INTEGER NOT NULL,
    conversation_id TEXT NOT NULL,
    message_id TEXT NOT NULL,
    orvel_session_id TEXT NOT NULL,
    activation_id TEXT NOT NULL,
    lifecycle_id TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN (
        'queued', 'running', 'cancellation_pending', 'blocked', 'failed', 'completed', 'cancelled',
        'interrupted_by_restart', 'voided_by_revocation'
    )),
    attempt_count INTEGER NOT NULL DEFAULT 0,
    runtime_id TEXT,
    model_id TEXT,
    terminal_receipt_id TEXT,
    final_message_id TEXT,
    error_summary TEXT,
    protected_request_json TEXT NOT NULL,
    source_device_id TEXT NOT NULL,
    trusted_session_id TEXT NOT NULL,
    trust_id TEXT NOT NULL,
    trust_revision INTEGER NOT NULL,
    account_generation INTEGER NOT NULL,
    queued_at TEXT NOT NULL,
    started_at TEXT,
    terminal_at TEXT,
    updated_at TEXT NOT NULL,
    protected_terminal_json TEXT,
    PRIMARY KEY (owner_account_ref, request_id),
    UNIQUE (owner_account_ref, request_event_id),
    UNIQUE (owner_account_ref, lifecycle_id),
    FOREIGN KEY (owner_account_ref, activation_id) REFERENCES pellion_activations(owner_account_ref, activation_id)
);
INSERT INTO pellion_remote_turns (
    owner_account_ref, request_id, request_event_id, request_content_hash, request_revision, conversation_id,
    message_id, orvel_session_id, activation_id, lifecycle_id, state, attempt_count, runtime_id, model_id,
    terminal_receipt_id, final_message_id, error_summary, protected_request_json, source_device_id,
    trusted_session_id, trust_id, trust_revision, account_generation, queued_at, started_at, terminal_at,
    updated_at, protected_terminal_json)
SELECT
    owner_account_ref, request_id, request_event_id, request_content_hash, request_revision, conversation_id,
    message_id, orvel_session_id, activation_id, lifecycle_id, state, attempt_count, runtime_id, model_id,
    terminal_receipt_id, final_message_id, error_summary, protected_request_json, source_device_id,
    trusted_session_id, trust_id, trust_revision, account_generation, queued_at, started_at, terminal_at,
    updated_at, protected_terminal_json
FROM pellion_remote_turns_legacy_v17;
DROP TABLE pellion_remote_turns_legacy_v17;
CREATE INDEX idx_pellion_remote_turns_state ON pellion_remote_turns (owner_account_ref, state, queued_at);
CREATE INDEX idx_pellion_remote_turns_terminal_export
    ON pellion_remote_turns (owner_account_ref, state, terminal_at)
    WHERE protected_terminal_json IS NOT NULL AND final_message_id IS NULL;
)";

}  // namespace

// The versions and the array are function statics, built on the first call, so the returned span
// stays valid after the function returns and every call yields the same steps.
std::span<const MigrationStep> pellion_bridge_migration_steps() {
    // The rebuild of 17 drops the old table while the new one's rows still name
    // their activations: foreign keys are checked once, at commit.
    static const RecordedCompanionVersion inbox(
        {.version = 15, .name = "pellion_remote_turn_inbox", .sql = kRemoteTurnInboxSql});
    static const RecordedCompanionVersion coordinator(
        {.version = 16, .name = "pellion_remote_turn_coordinator", .sql = kRemoteTurnCoordinatorSql});
    // This step has to follow 16, since its copy reads protected_terminal_json, a column that 16
    // adds.
    static const RecordedCompanionVersion cancellation({.version = 17,
                                                        .name = "pellion_cancellation_pending",
                                                        .sql = kCancellationPendingSql,
                                                        .defer_foreign_keys = true});
    static const MigrationStep steps[] = {inbox.step(), coordinator.step(), cancellation.step()};
    return steps;
}

}  // namespace orvel
