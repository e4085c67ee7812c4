/*
 * Turns plain rows of one account into sealed ones, table by table. Each Conversion describes one
 * protected table: which columns to read, how to seal them and what to leave in their place.
 * seal_tables reads and seals everything into memory, and only then does write_sealed_tables
 * update the rows, matching results to conversions by position. The two entry points differ in who
 * owns the transaction: one opens and commits its own around the writes, the other leaves that to
 * its caller.
 */
#include "quarn/store/quarn_plaintext_sealing.h"

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarn/migrations/quarn_schema_sql.h"
#include "quarn/store/quarn_row_columns.h"
#include "quarn/store/quarn_sealed_payloads.h"
#include "quarn/store/quarn_store.h"

namespace orvel {

namespace {

// One row's result, held in memory between the sealing pass and the write pass.
struct SealedRow {
    std::string row_id;
    std::string sealed;
};

// A plain JSON column: text that is not JSON becomes an empty object.
nlohmann::json plain_json(const std::string& text) {
    // With exceptions switched off, a failed parse yields a discarded value instead of throwing.
    // Valid JSON of another kind is kept: "[1]" stays an array and "null" stays null, while "oops"
    // becomes {}.
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return nlohmann::json::object();
    return value;
}

nlohmann::json plain_optional_json(const std::optional<std::string>& text) {
    // An SQL NULL becomes JSON null, so in the sealed payload an absent output stays distinct from
    // unreadable text, which becomes {}.
    if (!text) return nullptr;
    return plain_json(*text);
}

using RowSealer = std::function<Result<std::string>(const db::Statement&, const std::string& row_id)>;

// The table is held by reference and the column lists as views, so what they refer to must outlive
// the conversion. The order of plain_columns fixes the indexes its sealer reads: the row id is
// column 0, the first plain column is 1.
struct Conversion {
    const QuarnProtectedTable& table;
    std::string_view plain_columns;  // selected after the row id
    std::string_view blank_assignments;
    RowSealer seal;
};

// Selects the account's rows whose sealed column is still NULL and seals each one while the result
// is being read. Nothing is written here, and the first row that fails to read or seal ends the
// pass with its error.
Result<std::vector<SealedRow>> seal_table(QuarnStore& store, const Conversion& conversion) {
    const auto& table = conversion.table;
    // The table's partial index holds every row that is not in the sealed form,
    // so an account with nothing to seal is not scanned.
    const std::string sql = "SELECT " + std::string(table.id_column) + ", " + std::string(conversion.plain_columns) +
                            " FROM " + std::string(table.table) + " INDEXED BY " +
                            std::string(table.unprotected_index) + " WHERE owner_account_ref = ?1 AND " +
                            quarn_unprotected_condition(table.sealed_column) + " AND " +
                            std::string(table.sealed_column) + " IS NULL";
    // SQLite refuses a statement whose INDEXED BY index it cannot use, rather than falling back to
    // a scan. The WHERE clause must therefore keep implying the partial index's own condition;
    // changing one without the other makes this query fail.
    return store.connection.query_all(
        sql,
        [&](const db::Statement& row) -> Result<SealedRow> {
            auto row_id = TRY(quarn_text_column(row, 0));
            // The row id goes to the sealer along with the row, because every payload is sealed
            // for its owner and its id.
            auto sealed = TRY(conversion.seal(row, row_id));
            return SealedRow{std::move(row_id), std::move(sealed)};
        },
        store.owner_account_ref);
}

// The conversion of each protected table, in the tables' order.
std::vector<Conversion> plaintext_conversions(const QuarnFieldCipher& cipher, const std::string& owner) {
    // Conversions are tied to tables by index, so reordering kQuarnProtectedTables without this
    // list would pair a table with another's columns. The sealers keep references to cipher and
    // owner, which must outlive the returned vector. Of the blanked columns, those read as
    // optional become NULL and those read as required text get '[sealed]', '' or '{}'.
    const auto& tables = kQuarnProtectedTables;
    return {
        {tables[0], "display_name, avatar_uri, voice, personality",
         "display_name = '[sealed]', avatar_uri = NULL, voice = NULL, personality = '[sealed]'",
         [&](const db::Statement& row, const std::string& id) -> Result<std::string> {
             // Braced initialisers run left to right, so the columns are read in order and the
             // first failing TRY leaves the lambda before anything is sealed.
             IdentityPayload payload{TRY(quarn_text_column(row, 1)), TRY(quarn_optional_text_column(row, 2)),
                                     TRY(quarn_optional_text_column(row, 3)), TRY(quarn_text_column(row, 4))};
             return seal_quarn_identity_presentation(cipher, owner, id, payload);
         }},
        {tables[1], "title", "title = '[sealed]'",
         [&](const db::Statement& row, const std::string& id) -> Result<std::string> {
             return seal_quarn_conversation_payload(cipher, owner, id, {TRY(quarn_text_column(row, 1))});
         }},
        {tables[2], "content, metadata_json", "content = '', metadata_json = '{}'",
         [&](const db::Statement& row, const std::string& id) -> Result<std::string> {
             MessagePayload payload{TRY(quarn_text_column(row, 1)), plain_json(TRY(quarn_text_column(row, 2)))};
             return seal_quarn_message_payload(cipher, owner, id, payload);
         }},
        {tables[3], "error_message", "error_message = NULL",
         [&](const db::Statement& row, const std::string& id) -> Result<std::string> {
             return seal_quarn_optional_text(cipher, owner, id, TRY(quarn_optional_text_column(row, 1)));
         }},
        {tables[4], "arguments_json, output_json, error_message",
         "arguments_json = '{}', output_json = NULL, error_message = NULL",
         [&](const db::Statement& row, const std::string& id) -> Result<std::string> {
             // The arguments always become a JSON value, while a NULL output stays null and a NULL
             // error message stays empty.
             ToolCallPayload payload{plain_json(TRY(quarn_text_column(row, 1))),
                                     plain_optional_json(TRY(quarn_optional_text_column(row, 2))),
                                     TRY(quarn_optional_text_column(row, 3))};
             return seal_quarn_tool_call_payload(cipher, owner, id, payload);
         }},
        {tables[5], "summary, proof_json", "summary = '[sealed]', proof_json = '{}'",
         [&](const db::Statement& row, const std::string& id) -> Result<std::string> {
             ReceiptPayload payload{TRY(quarn_text_column(row, 1)), plain_json(TRY(quarn_text_column(row, 2)))};
             return seal_quarn_receipt_payload(cipher, owner, id, payload);
         }},
        {tables[6], "title, scope, content, content_hash, source_ref",
         "title = '[sealed]', content = '', source_ref = NULL",
         [&](const db::Statement& row, const std::string& id) -> Result<std::string> {
             LegacyMemoryDocumentPayload payload{TRY(quarn_text_column(row, 1)), TRY(quarn_text_column(row, 2)),
                                                 TRY(quarn_text_column(row, 3)), TRY(quarn_text_column(row, 4)),
                                                 TRY(quarn_optional_text_column(row, 5))};
             return seal_quarn_legacy_memory_payload(cipher, owner, id, payload);
         }},
    };
}

using SealedTables = std::vector<std::vector<SealedRow>>;

Result<SealedTables> seal_tables(QuarnStore& store, const std::vector<Conversion>& conversions) {
    SealedTables sealed;
    // A table with nothing to seal still adds an empty list, which keeps sealed[i] belonging to
    // conversions[i] for the write pass.
    for (const auto& conversion : conversions) sealed.push_back(TRY(seal_table(store, conversion)));
    return sealed;
}

// Stops at the first failed update with earlier ones already applied, so it relies on a
// surrounding transaction to make the whole set atomic.
Status write_sealed_tables(QuarnStore& store, const std::vector<Conversion>& conversions,
                           const SealedTables& sealed) {
    for (std::size_t i = 0; i < conversions.size(); ++i) {
        const auto& table = conversions[i].table;
        // The sealed column is checked again: a row sealed by another writer
        // since it was read keeps that value instead of stale plaintext.
        const std::string update = "UPDATE " + std::string(table.table) + " SET " + std::string(table.sealed_column) +
                                   " = ?1, " + std::string(conversions[i].blank_assignments) +
                                   " WHERE owner_account_ref = ?2 AND " + std::string(table.id_column) + " = ?3 AND " +
                                   std::string(table.sealed_column) + " IS NULL";
        // The sealed value and the blanks go in by one UPDATE, so a row never holds a sealed
        // payload beside the plain values just blanked, nor blanks without the payload. For the
        // second table it sets the sealed column to ?1 and title to '[sealed]'. A row that no
        // longer matches is passed over without an error.
        for (const auto& row : sealed[i]) TRY(store.connection.run(update, row.sealed, store.owner_account_ref, row.row_id));
    }
    return {};
}

}  // namespace

Status seal_quarn_plaintext_rows(QuarnStore& store) {
    const auto conversions = plaintext_conversions(store.cipher(), store.owner_account_ref);
    // Sealing finishes before the transaction opens, so no write lock is held while payloads are
    // encrypted. Rows may change in between, which the check in the update allows for.
    const auto sealed = TRY(seal_tables(store, conversions));
    auto transaction = TRY(db::Transaction::deferred(store.connection));
    TRY(write_sealed_tables(store, conversions, sealed));
    TRY(transaction.commit());
    return {};
}

Status seal_quarn_plaintext_rows_in_transaction(QuarnStore& store) {
    const auto conversions = plaintext_conversions(store.cipher(), store.owner_account_ref);
    // The reads use the caller's connection and so see rows it has written but not committed. On
    // failure some updates may already have run, so the caller must roll back instead of
    // committing.
    return write_sealed_tables(store, conversions, TRY(seal_tables(store, conversions)));
}

}  // namespace orvel
