/*
 * Writes memory records, their versions, events, candidates, sealed fields and receipts as rows,
 * and reads receipt rows back. Values kept as JSON pass through the canonical text helpers before
 * they are bound. Both public receipt writers go through insert_memory_receipt and differ only in
 * the conflict clause they append. append_memory_event must store its receipt before its event
 * row, because that row carries the receipt id. Receipts returned from writing and from reading
 * alike pass through project_memory_receipt_proof, so callers get the projected proof and not the
 * raw column.
 */
#include "memory/store/memory_store_rows.h"

#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "core/column_types.h"
#include "core/json_text_reader.h"
#include "core/strict_utc_timestamp.h"
#include "memory/store/memory_continuity_event.h"
#include "memory/store/memory_principals.h"
#include "memory/store/memory_row_readers.h"

namespace orvel {

namespace {

// Columns are read by position, so the numbers 0 to 9 here and the SELECT list in
// read_memory_receipt_by_id must change together. The first column that cannot be read fails the
// whole row.
Result<MemoryReceipt> decode_memory_receipt_row(const db::Statement& row) {
    using namespace account_columns;
    const auto proof_text = TRY(text(row, 6));
    MemoryReceipt receipt;
    receipt.receipt_id = TRY(text(row, 0));
    receipt.action = TRY(text(row, 1));
    receipt.status = TRY(text(row, 2));
    receipt.target_id = TRY(optional_text(row, 3));
    receipt.input_hash = TRY(optional_text(row, 4));
    receipt.output_hash = TRY(optional_text(row, 5));
    // The stored proof text is parsed again on each read; text that is not valid JSON fails the
    // row instead of yielding a receipt without a proof.
    auto proof = JsonTextReader(proof_text).read_value();
    if (!proof) return fail(memory_conversion_error(0, proof.error()));
    receipt.proof = std::move(*proof);
    receipt.created_at = TRY(text(row, 7));
    // Neither the authority nor the link flag has a member in MemoryReceipt. They serve only as
    // inputs to the projection that decides the proof the caller sees.
    const auto authority = TRY(text(row, 8));
    const bool linked = TRY(integer(row, 9)) != 0;
    return project_memory_receipt_proof(std::move(receipt), authority, linked);
}

// The statement ends without a semicolon so that a conflict clause can be appended; such a clause
// must start with a space. The authority is a literal in the text, so a row written here cannot
// carry another one.
constexpr std::string_view kInsertReceiptSql =
    "INSERT INTO memory_receipts (receipt_id, action, status, target_id, input_hash, output_hash, proof_json, "
    "created_at, proof_authority) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'runtime_generated')";

// Shared body of the two receipt writers. An empty conflict clause lets a duplicate id fail the
// insert. With a DO NOTHING clause this function succeeds even when no row was written, and the
// caller has to check for that.
Result<MemoryReceipt> insert_memory_receipt(db::Connection& connection, const MemoryReceiptInput& input,
                                            std::string_view conflict_clause) {
    // Checked before the id is derived and before any statement runs, so a malformed time leaves
    // no row behind.
    TRY(parse_strict_utc_timestamp("receipt.createdAt", input.created_at));
    MemoryReceipt receipt;
    receipt.receipt_id = derive_memory_receipt_id(input);
    receipt.action = std::string(input.action);
    receipt.status = std::string(input.status);
    receipt.target_id = std::string(input.target_id);
    receipt.input_hash = std::string(input.input_hash);
    receipt.output_hash = input.output_hash;
    // The receipt holds the same canonical form that is bound to proof_json below.
    receipt.proof = canonicalize_json_value(input.proof);
    receipt.created_at = std::string(input.created_at);
    const auto proof_json = TRY(value_canonical_json_text(receipt.proof));
    TRY(connection.run(std::string(kInsertReceiptSql) + std::string(conflict_clause), receipt.receipt_id,
                       receipt.action, receipt.status, receipt.target_id, receipt.input_hash, receipt.output_hash,
                       proof_json, receipt.created_at));
    // The authority must match the literal in kInsertReceiptSql. The link flag is fixed to false
    // here, while a later read works it out from the candidate rows that name this receipt.
    return project_memory_receipt_proof(std::move(receipt), "runtime_generated", false);
}

}  // namespace

Result<std::string> value_canonical_json_text(const nlohmann::json& value) {
    return canonical_json_text(canonicalize_json_value(value));
}

// Unlike the value helper above, this builds a plain JSON array, which holds no objects whose keys
// need ordering. The array keeps the order of the vector, and an empty vector gives an empty
// array.
Result<std::string> text_list_canonical_json_text(const std::vector<std::string>& texts) {
    return canonical_json_text(nlohmann::json(texts));
}

// Replaces the current row and adds one version row. Revisions are not compared here: the record
// passed in overwrites the held one, so the caller must already have decided that it wins. If the
// second insert fails, the first has already run, and the caller's transaction has to undo it.
Status upsert_memory_record_with_version(db::Connection& connection, const MemoryRecord& record) {
    const auto data_json = TRY(value_canonical_json_text(record.data));
    const auto tags_json = TRY(text_list_canonical_json_text(record.tags));
    const auto links_json = TRY(text_list_canonical_json_text(record.links));
    const auto provenance_json = TRY(value_canonical_json_text(memory_provenance_to_json_value(record.provenance)));
    // The placeholders are bound by position, so a new column needs its name, its number, its
    // argument and, if it may change later, its entry in the update list. created_at is left out
    // of that list on purpose of keeping the first value.
    TRY(connection.run(
        "INSERT INTO memory_records (memory_id, kind, title, markdown, data_json, tags_json, links_json, project_id, "
        "thread_id, provenance_json, confidence, fresh_until, assertion_state, correction_of, revision, tombstone, "
        "hlc_wall_time, hlc_counter, hlc_node_id, origin_device_id, event_id, content_hash, created_at, updated_at, "
        "field_classification) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, "
        "?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25) "
        "ON CONFLICT(memory_id) DO UPDATE SET kind = excluded.kind, title = excluded.title, "
        "markdown = excluded.markdown, data_json = excluded.data_json, tags_json = excluded.tags_json, "
        "links_json = excluded.links_json, project_id = excluded.project_id, thread_id = excluded.thread_id, "
        "provenance_json = excluded.provenance_json, confidence = excluded.confidence, "
        "fresh_until = excluded.fresh_until, assertion_state = excluded.assertion_state, "
        "correction_of = excluded.correction_of, revision = excluded.revision, tombstone = excluded.tombstone, "
        "hlc_wall_time = excluded.hlc_wall_time, hlc_counter = excluded.hlc_counter, "
        "hlc_node_id = excluded.hlc_node_id, origin_device_id = excluded.origin_device_id, "
        "event_id = excluded.event_id, content_hash = excluded.content_hash, updated_at = excluded.updated_at, "
        "field_classification = excluded.field_classification",
        record.memory_id, memory_kind_to_string(record.kind), record.title, record.markdown, data_json, tags_json,
        links_json, record.project_id, record.thread_id, provenance_json, record.confidence, record.fresh_until,
        memory_assertion_state_to_string(record.assertion_state), record.correction_of, record.revision,
        record.tombstone, record.hlc.wall_time, record.hlc.counter, record.hlc.node_id, record.origin_device_id,
        record.event_id, record.content_hash, record.created_at, record.updated_at,
        memory_field_classification_to_string(record.field_classification)));
    const auto record_json = TRY(memory_record_canonical_json(record));
    // There is no conflict clause, so a version that violates a key of this table fails instead of
    // replacing history. created_at takes the record's updated_at, which dates this version and
    // not the memory as a whole.
    return connection.run(
        "INSERT INTO memory_record_versions (memory_id, revision, content_hash, record_json, event_id, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        record.memory_id, record.revision, record.content_hash, record_json, record.event_id, record.updated_at);
}

// The operation chosen from the tombstone flag is used three times, in the event, as the receipt's
// action and in the event row, so the three agree.
Result<MemoryReceipt> append_memory_event(db::Connection& connection, const MemoryRecord& record) {
    const std::string_view operation = record.tombstone ? memory_tombstoned_operation : memory_upserted_operation;
    const auto event = TRY(build_memory_continuity_event(record, operation));
    const auto event_value = memory_continuity_event_to_json_value(event);
    // The receipt ties input to output: its input hash is the record's content hash and its output
    // hash is this digest of the event.
    const auto event_hash = TRY(canonical_json_sha256_hex(event_value));
    // The strict writer is used, so a receipt id that is already stored stops the append before an
    // event row is written.
    const auto receipt = TRY(record_memory_receipt(
        connection, MemoryReceiptInput{.action = operation,
                                       .status = "accepted",
                                       .target_id = record.memory_id,
                                       .input_hash = record.content_hash,
                                       .output_hash = event_hash,
                                       .proof = nlohmann::json{{"eventId", record.event_id},
                                                               {"revision", record.revision},
                                                               {"tombstone", record.tombstone},
                                                               {"protocolId", continuity_protocol_id}},
                                       .created_at = record.updated_at}));
    const auto continuity_json = TRY(value_canonical_json_text(event_value));
    TRY(connection.run(
        "INSERT INTO memory_events (event_id, memory_id, operation, revision, content_hash, continuity_json, "
        "receipt_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        record.event_id, record.memory_id, operation, record.revision, record.content_hash, continuity_json,
        receipt.receipt_id, record.updated_at));
    return receipt;
}

// The disposition is bound as given, without a check against the constants in the header. The
// classification stored here matters later: read_memory_receipt_by_id treats a receipt as linked
// when a candidate with its id is not 'standard'.
Status insert_memory_event_candidate(db::Connection& connection, const MemoryRecord& record,
                                     std::string_view disposition, const std::optional<std::string>& conflict_id,
                                     std::string_view receipt_id) {
    const auto record_json = TRY(memory_record_canonical_json(record));
    return connection.run(
        "INSERT INTO memory_event_candidates (event_id, content_hash, memory_id, revision, field_classification, "
        "record_json, disposition, conflict_id, receipt_id, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        record.event_id, record.content_hash, record.memory_id, record.revision,
        memory_field_classification_to_string(record.field_classification), record_json, disposition, conflict_id,
        receipt_id, record.updated_at);
}

// The envelope is stored exactly as handed in; nothing is sealed here. The row repeats the
// record's event id, content hash and revision, the same values a candidate row for that record
// carries.
Status insert_memory_sealed_fields(db::Connection& connection, const MemoryRecord& record,
                                   const MemorySealedFieldEnvelope& envelope) {
    return connection.run(
        "INSERT INTO memory_sealed_fields (event_id, content_hash, memory_id, revision, algorithm, key_id, nonce, "
        "ciphertext, ciphertext_hash, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        record.event_id, record.content_hash, record.memory_id, record.revision, envelope.algorithm,
        envelope.key_id, envelope.nonce, envelope.ciphertext, envelope.ciphertext_hash, record.updated_at);
}

// The proof is not part of the digest, so two inputs that differ only in their proof get the same
// id. A missing output hash counts as an empty text, so it also gives the same id as an empty one.
std::string derive_memory_receipt_id(const MemoryReceiptInput& input) {
    return derive_digest_id("memory-receipt", {input.action, input.status, input.target_id, input.input_hash,
                                               input.output_hash.value_or(""), input.created_at});
}

Result<MemoryReceipt> record_memory_receipt(db::Connection& connection, const MemoryReceiptInput& input) {
    return insert_memory_receipt(connection, input, "");
}

Result<MemoryReceipt> record_or_reuse_memory_receipt(db::Connection& connection, const MemoryReceiptInput& input) {
    auto written = TRY(insert_memory_receipt(connection, input, " ON CONFLICT(receipt_id) DO NOTHING"));
    // The change count belongs to the latest write, so it must be read before another statement
    // runs. One means the row is new; otherwise the id was already taken and nothing was stored.
    if (connection.changes() == 1) return written;
    // The stored receipt is returned in place of the one just built, because its proof may differ
    // from the input's under the same id.
    auto stored = TRY(read_memory_receipt_by_id(connection, written.receipt_id));
    if (!stored) return fail("memory receipt is missing after its insert");
    return std::move(*stored);
}

Result<std::optional<MemoryReceipt>> read_memory_receipt_by_id(db::Connection& connection,
                                                               std::string_view receipt_id) {
    // EXISTS yields a single 0 or 1 however many candidates share the receipt, so the query still
    // gives at most one row per receipt.
    return connection.query_optional(
        "SELECT receipt_id, action, status, target_id, input_hash, output_hash, proof_json, created_at, "
        "proof_authority, EXISTS (SELECT 1 FROM memory_event_candidates c WHERE c.receipt_id = r.receipt_id "
        "AND c.field_classification <> 'standard') FROM memory_receipts r WHERE receipt_id = ?1",
        decode_memory_receipt_row, receipt_id);
}

}  // namespace orvel
