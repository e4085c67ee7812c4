#pragma once
// The rows the protection, verification and account-binding passes read from the
// continuity store: one record per statement, its columns read by index in
// order with typed getters, so a NULL or a value of another type in a required
// column ends the read instead of being taken for an empty text. Every read
// failure reaches the caller as storage_unavailable, without the database's text.
// Statements name tables and columns only from the fixed lists; the protection
// passes also read each row's rowid, as they write rows back by it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "core/result.h"
#include "ombrel/crypto/continuity_crypto_errors.h"
#include "ombrel/crypto/continuity_projection_tables.h"
#include "ombrel/crypto/continuity_rows.h"
#include "ombrel/crypto/protected_column_list.h"

namespace orvel {

struct ProtectedLedgerRow {
    static constexpr std::string_view sql =
        "SELECT rowid, event_id, entity_type, revision, source_device_id, payload_json, envelope_json "
        "FROM ombrel_continuity_ledger";
    static Result<ProtectedLedgerRow> read(const db::Statement& row);
    std::int64_t rowid = 0;
    std::string event_id, entity_type;
    std::int64_t revision = 0;
    std::string source_device_id, payload_json, envelope_json;
};

struct LedgerReplayRow {
    static constexpr std::string_view sql =
        "SELECT event_id, entity_id, entity_type, operation, revision, source_device_id, occurred_at, payload_json "
        "FROM ombrel_continuity_ledger ORDER BY stream_id, stream_sequence, event_id";
    static Result<LedgerReplayRow> read(const db::Statement& row);
    std::string event_id, entity_id, entity_type, operation;
    std::int64_t revision = 0;
    std::string source_device_id, occurred_at, payload_json;
};

struct ProtectedEntityRow {
    static constexpr std::string_view sql =
        "SELECT rowid, entity_id, domain, revision, origin_device_id, payload_json FROM ombrel_continuity_entities";
    static Result<ProtectedEntityRow> read(const db::Statement& row);
    std::int64_t rowid = 0;
    std::string entity_id, domain;
    std::int64_t revision = 0;
    std::string origin_device_id, payload_json;
};

struct ProtectedReceiptRow {
    static constexpr std::string_view sql =
        "SELECT rowid, receipt_id, device_id, kind, receipt_json FROM ombrel_continuity_receipts";
    static Result<ProtectedReceiptRow> read(const db::Statement& row);
    std::int64_t rowid = 0;
    std::string receipt_id, device_id, kind, receipt_json;
};

struct ProtectedIdempotencyRow {
    static constexpr std::string_view sql =
        "SELECT rowid, trusted_device_id, idempotency_key, receipt_json FROM ombrel_continuity_idempotency";
    static Result<ProtectedIdempotencyRow> read(const db::Statement& row);
    std::int64_t rowid = 0;
    std::string trusted_device_id, idempotency_key, receipt_json;
};

struct ProtectedConflictRow {
    static constexpr std::string_view sql =
        "SELECT rowid, conflict_id, revision, detail_json FROM ombrel_continuity_conflicts";
    static Result<ProtectedConflictRow> read(const db::Statement& row);
    std::int64_t rowid = 0;
    std::string conflict_id;
    std::int64_t revision = 0;
    std::string detail_json;
};

struct BlobManifestCheckRow {
    static constexpr std::string_view sql =
        "SELECT blob_id, manifest_json, encryption_json FROM ombrel_continuity_blob_manifests";
    static Result<BlobManifestCheckRow> read(const db::Statement& row);
    std::string blob_id, manifest_json;
    std::optional<std::string> encryption_json;
};

struct BlobManifestProtectRow {
    static constexpr std::string_view sql =
        "SELECT rowid, blob_id, file_name, manifest_json, encryption_json FROM ombrel_continuity_blob_manifests";
    static Result<BlobManifestProtectRow> read(const db::Statement& row);
    std::int64_t rowid = 0;
    std::string blob_id;
    std::optional<std::string> file_name;
    std::string manifest_json;
    std::optional<std::string> encryption_json;
};

// A projection row not sealed yet; json_text is the table's JSON column.
struct PlainProjectionRow {
    static std::string sql(const ContinuityProjectionTableInfo& table);
    static Result<PlainProjectionRow> read(const db::Statement& row);
    std::int64_t rowid = 0;
    std::string id;
    std::int64_t revision = 0;
    std::string json_text;
    std::optional<std::string> origin_device_id;
};

struct PlainParticipantRow {
    static constexpr std::string_view sql =
        "SELECT rowid, conversation_id, participant_id, participant_json, revision, origin_device_id "
        "FROM ombrel_continuity_conversation_participants WHERE protected_json IS NULL";
    static Result<PlainParticipantRow> read(const db::Statement& row);
    std::int64_t rowid = 0;
    std::string conversation_id, participant_id, participant_json;
    std::int64_t revision = 0;
    std::optional<std::string> origin_device_id;
};

struct ProjectionCheckRow {
    static std::string sql(const ContinuityProjectionTableInfo& table);
    static Result<ProjectionCheckRow> read(const db::Statement& row);
    std::string id;
    std::int64_t revision = 0;
    std::optional<std::string> source_entity_id, origin_device_id, protected_json;
};

struct ParticipantCheckRow {
    static constexpr std::string_view sql =
        "SELECT conversation_id, participant_id, revision, source_entity_id, origin_device_id, protected_json "
        "FROM ombrel_continuity_conversation_participants";
    static Result<ParticipantCheckRow> read(const db::Statement& row);
    std::string conversation_id, participant_id;
    std::int64_t revision = 0;
    std::optional<std::string> source_entity_id, origin_device_id, protected_json;
};

// A sealed value of one protected column. Its envelope prefixes are compared
// byte for byte: LIKE would also pick "ORVEL-FIELD:V2:...", which then fails to parse.
struct AccountBindingResealRow {
    static std::string sql(const ProtectedColumn& column);
    static Result<AccountBindingResealRow> read(const db::Statement& row);
    std::int64_t rowid = 0;
    std::string owner_account_ref, stored;
};

// Every row of the statement, read completely before the caller writes any:
// updating a table while a query walks it could visit a row twice.
template <class Row, class... Args>
Result<std::vector<Row>> read_continuity_rows(db::Connection& connection, std::string_view sql, const Args&... args) {
    auto rows = connection.query_all(sql, Row::read, args...);
    if (!rows) return continuity_storage_unavailable();
    return std::move(*rows);
}

// The rows one at a time, for passes that only read.
template <class Row>
Status for_each_continuity_record(db::Connection& connection, std::string_view sql,
                                  const std::function<Status(const Row&)>& visit) {
    return for_each_continuity_row(connection, sql, [&](const db::Statement& statement) -> Status {
        auto row = Row::read(statement);
        if (!row) return continuity_storage_unavailable();
        return visit(*row);
    });
}

}  // namespace orvel
