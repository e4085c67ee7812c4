#pragma once
// The SQL texts of the Quarn schema versions and the fixed table lists that the
// migrations, the legacy claim and the row protection share.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvel {

inline constexpr std::string_view kQuarnMigrationLedger = "quarn_schema_migrations";
// The newest schema version; every opening records versions 1 to it.
inline constexpr std::int64_t kQuarnLatestSchemaVersion = 12;

// Tables that a version creates and that other steps also create when missing.
inline constexpr std::string_view kQuarnLegacyClaimTableSql = R"(CREATE TABLE IF NOT EXISTS quarn_legacy_account_claims (
    claim_id TEXT PRIMARY KEY CHECK (claim_id = 'legacy-v4'),
    claimable_account_ref TEXT,
    claimed_account_ref TEXT,
    status TEXT NOT NULL CHECK (status IN ('pending', 'importing', 'complete', 'no_data', 'repair_required')),
    claimed_row_count INTEGER NOT NULL DEFAULT 0,
    quarantined_relationship_count INTEGER NOT NULL DEFAULT 0,
    receipt_hash TEXT,
    started_at TEXT,
    completed_at TEXT,
    updated_at TEXT NOT NULL
);
)";
inline constexpr std::string_view kQuarnRequestIdReconciliationsTableSql = R"(CREATE TABLE IF NOT EXISTS quarn_request_id_reconciliations (
    original_request_id TEXT NOT NULL,
    canonical_message_id TEXT NOT NULL,
    duplicate_message_id TEXT PRIMARY KEY,
    reconciled_at TEXT NOT NULL
);
)";

// The text of a version (1 to 10).
std::string_view quarn_schema_sql(std::int64_t version);

// The checksum that an earlier edition of version 4 recorded.
inline constexpr std::string_view kQuarnV4EarlierChecksum =
    "d7179cc7d529452bef2515ee0ee5bd0ddfc844a2b201db00c42e9c6034c507e6";

// The eleven account-bound tables, in the order version 4 renames them.
inline constexpr std::array<std::string_view, 11> kQuarnAccountBoundTables = {
    "quarn_identity",        "quarn_runtime_settings", "quarn_tool_permissions",
    "quarn_conversations",   "quarn_messages",         "quarn_runs",
    "quarn_tool_calls",      "quarn_receipts",         "quarn_legacy_memory_documents",
    "quarn_request_id_reconciliations", "quarn_provider_history_repairs",
};
inline constexpr std::string_view kQuarnStagingSuffix = "_legacy_v4";

// One table whose sensitive text lives in one sealed column per row.
struct QuarnProtectedTable {
    std::string_view table;
    std::string_view id_column;
    std::string_view entity_kind;
    std::string_view field;
    std::string_view sealed_column;
    // Partial index of the rows that are not in the exact form the store writes;
    // lets an ordinary open check only those.
    std::string_view unprotected_index;
};

inline constexpr std::array<QuarnProtectedTable, 7> kQuarnProtectedTables = {{
    {"quarn_identity", "id", "identity", "presentation", "presentation_ciphertext", "quarn_identity_unprotected"},
    {"quarn_conversations", "conversation_id", "conversation", "title", "title_ciphertext",
     "quarn_conversations_unprotected"},
    {"quarn_messages", "message_id", "message", "payload", "payload_ciphertext", "quarn_messages_unprotected"},
    {"quarn_runs", "run_id", "run", "errorMessage", "error_message_ciphertext", "quarn_runs_unprotected"},
    {"quarn_tool_calls", "tool_call_id", "toolCall", "payload", "payload_ciphertext", "quarn_tool_calls_unprotected"},
    {"quarn_receipts", "receipt_id", "receipt", "payload", "payload_ciphertext", "quarn_receipts_unprotected"},
    {"quarn_legacy_memory_documents", "document_id", "legacyMemory", "payload", "payload_ciphertext",
     "quarn_legacy_memory_documents_unprotected"},
}};

// SQL condition, true exactly when the row's owner is canonical and its sealed
// column holds an envelope in the exact compact form the store writes, bound to
// that owner with a base64url v3 ciphertext. Such a row passes the envelope
// check; every other row is in the table's unprotected index.
std::string quarn_sealed_fast_pass_condition(std::string_view sealed_column);
// "NOT coalesce(<fast pass>, 0)": the rows of the unprotected index.
std::string quarn_unprotected_condition(std::string_view sealed_column);

}  // namespace orvel
