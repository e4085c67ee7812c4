/*
 * Holds the tables for schedules, their runs and the receipts, and creates them in one batch. The
 * CHECK lists fix the allowed states, sources, triggers and run statuses. Runs are unique by
 * schedule, trigger, time and attempt: a second 'scheduled' row for the same time with attempt 1
 * is refused, while attempt 2 is accepted. Receipts carry ids without a foreign key.
 */
#include "scheduler/scheduler_schema.h"

namespace orvel {

namespace {

// Created when missing on every start; the scheduler keeps no ledger and adds
// no columns later.
constexpr std::string_view kSchedulerSchemaSql = R"sql(
CREATE TABLE IF NOT EXISTS scheduler_schedules (
  schedule_id TEXT PRIMARY KEY,
  owner_account_id INTEGER NOT NULL,
  title TEXT NOT NULL,
  capability TEXT NOT NULL,
  conversation_id TEXT,
  prompt TEXT,
  payload_ciphertext TEXT NOT NULL,
  rrule TEXT NOT NULL,
  time_zone TEXT NOT NULL,
  enabled INTEGER NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('active','paused','blocked','tombstoned')),
  source TEXT NOT NULL CHECK (source IN ('desktop','ombrel')),
  origin_device_id TEXT NOT NULL,
  next_run_at TEXT,
  last_run_at TEXT,
  missed_run_policy TEXT NOT NULL,
  revision INTEGER NOT NULL,
  blocked_reason TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS scheduler_schedules_owner_due
  ON scheduler_schedules(owner_account_id, enabled, state, next_run_at);
CREATE TABLE IF NOT EXISTS scheduler_runs (
  run_id TEXT PRIMARY KEY,
  schedule_id TEXT NOT NULL REFERENCES scheduler_schedules(schedule_id),
  owner_account_id INTEGER NOT NULL,
  trigger TEXT NOT NULL CHECK (trigger IN ('scheduled','missed','manual','retry')),
  scheduled_for TEXT NOT NULL,
  attempt INTEGER NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('queued','running','cancelling','cancelled','completed','failed','quarantined')),
  request_id TEXT NOT NULL UNIQUE,
  quarn_run_id TEXT,
  cancellation_requested INTEGER NOT NULL DEFAULT 0,
  error_code TEXT,
  error_message TEXT,
  sync_status TEXT NOT NULL DEFAULT 'not_attempted',
  sync_receipt_id TEXT,
  started_at TEXT,
  finished_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(schedule_id, trigger, scheduled_for, attempt)
);
CREATE INDEX IF NOT EXISTS scheduler_runs_owner_status
  ON scheduler_runs(owner_account_id, status, created_at);
CREATE TABLE IF NOT EXISTS scheduler_receipts (
  receipt_id TEXT PRIMARY KEY,
  schedule_id TEXT NOT NULL,
  run_id TEXT,
  owner_account_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  status TEXT NOT NULL,
  summary TEXT NOT NULL,
  proof_json TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS scheduler_receipts_owner_created
  ON scheduler_receipts(owner_account_id, created_at, receipt_id);
)sql";

}  // namespace

// IF NOT EXISTS leaves a table that is already there as it is. A column or an allowed value added
// to the SQL above therefore reaches new databases only; existing ones keep their old definition,
// and rows with a new state would still be refused there. The call must precede any statement that
// uses these tables.
Status init_scheduler_schema(WorkspaceDatabase& db) {
    if (!db.execute(kSchedulerSchemaSql)) return fail("Unable to initialize the desktop scheduler store.");
    return {};
}

}  // namespace orvel
