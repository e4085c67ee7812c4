/*
 * Proves or rewrites the sealed values in the protected Quarn tables. For a proof, each table
 * becomes a walk with a check callback, and prove_sealed_values feeds it the rows: the full check
 * opens each value under its row's binding, the light one only compares the envelope's account
 * with the owner. A proof for the history repair also keeps the opened assistant and tool
 * messages. The reseal works apart from the walks, reading each table's rows and writing back
 * those whose sealed form changes.
 */
#include "quarn/migrations/quarn_row_protection.h"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "account/account_reference.h"
#include "ombrel/crypto/sealed_value_proof.h"
#include "quarn/migrations/quarn_schema_sql.h"
#include "quarn/store/quarn_field_cipher.h"
#include "quarn/store/quarn_history_repair.h"

namespace orvel {

namespace {

// The kinds of quarn_messages rows a proof for the history repair reads.
constexpr std::int64_t kNotHistory = 0, kToolResult = 2;

// Holds copies and not views, because the rows are collected into a list that outlasts the
// statement's position on each of them.
struct ProtectedRow {
    std::string owner;
    std::string row_id;
    std::optional<std::string> sealed;
};

// SQLite can hold a number or a blob in a text column and would convert it when read as text, so
// an owner stored as the integer 5 would pass for "5". The owner and the id are therefore checked
// by stored type first.
Result<ProtectedRow> read_protected_row(const db::Statement& row) {
    for (int column : {0, 1})
        if (sqlite3_column_type(row.handle(), column) != SQLITE_TEXT)
            return fail("Invalid column type at index " + std::to_string(column) + ", name " +
                        std::string(row.column_name(column)));
    return ProtectedRow{row.column_text(0), row.column_text(1), row.column_optional_text(2)};
}

// Gives messages such as "Quarn v4 row has invalid owner: quarn_messages:m1", which name the table
// and the row but leave out the stored value.
std::string row_message(std::string_view text, const QuarnProtectedTable& table, std::string_view row_id) {
    return std::string(text) + std::string(table.table) + ":" + std::string(row_id);
}

// A sealed field's members as read_quarn_sealed_field_json reads them: views
// into the stored text in the form the store writes, else into `room`, which
// the full reader fills.
std::optional<QuarnSealedFieldView> read_sealed_field_view(std::string_view text, QuarnSealedField& room) {
    // The result borrows from `text` here and from `room` otherwise, so the caller must keep both
    // alive for as long as it uses the view.
    if (auto written = read_written_quarn_sealed_field(text)) return written;
    auto read = read_quarn_sealed_field_json(text);
    if (!read) return std::nullopt;
    // The move comes before the views are taken, since `read` ends with this function and views
    // into it would dangle.
    room = std::move(*read);
    return QuarnSealedFieldView{.account_ref = room.account_ref ? std::optional<std::string_view>(*room.account_ref)
                                                                : std::nullopt,
                                .algorithm = room.algorithm,
                                .key_id = room.key_id,
                                .nonce = room.nonce,
                                .ciphertext = room.ciphertext};
}

// An envelope without an account is not bound, and neither is one that names another: account "a"
// in a row owned by "b" gives false, whatever its algorithm and ciphertext.
bool is_account_bound(const QuarnSealedFieldView& field, std::string_view owner) {
    return field.account_ref && *field.account_ref == owner && field.algorithm == kQuarnFieldAlgorithm &&
           field.ciphertext.starts_with(kQuarnFieldCiphertextPrefix);
}

// Steps shared by both checks: owner, presence, envelope. The proof's rows
// mostly share one owner, found canonical once.
Result<QuarnSealedFieldView> check_envelope(const QuarnProtectedTable& table, const SealedProofRow& row,
                                       SealedValueOpener& opener, QuarnSealedField& room) {
    // The checks go from owner to presence to parsing, and the first to fail decides the message;
    // the value is dereferenced only after the null check.
    if (!opener.is_canonical_owner(row.owner))
        return fail(row_message("Quarn v4 row has invalid owner: ", table, row.id));
    // A null value fails the proof, while the reseal leaves such rows out, so a successful reseal
    // alone doesn't show that each row is protected.
    if (!row.value) return fail(row_message("Quarn v4 row has no protected representation: ", table, row.id));
    auto field = read_sealed_field_view(*row.value, room);
    if (!field) return fail(row_message("Quarn v4 row has invalid sealed data: ", table, row.id));
    return *field;
}

// The full check of one row. The open is what open_quarn_sealed_field_for_migration
// does with a value already in the account-bound form: the envelope's fixed
// metadata, then the inner value opened under the row's binding
// (quarn_field_purpose of build_quarn_field_binding), here as views.
Status authenticate_row(const QuarnProtectedTable& table, std::string_view domain, const SealedProofRow& row,
                        SealedValueOpener& opener, ProvenQuarnMessages* proven) {
    // Must outlive `field`, whose views may point into it.
    QuarnSealedField room;
    const auto field = TRY(check_envelope(table, row, opener, room));
    if (!is_account_bound(field, row.owner)) return fail(row_message("Quarn v4 row is not account-bound: ", table, row.id));
    // The binding ties the value to its owner, row id, table domain and field, so a ciphertext
    // copied to another row doesn't open there. The same parts have to be given as when the value
    // was sealed; changing one of the constants here would make stored values fail.
    const SealedValueBinding binding{.account_ref = row.owner, .scope = "continuity", .record_id = row.id,
                                     .domain = domain, .revision = 1, .device_id = "quarn", .field = table.field};
    // The key id and nonce written in the envelope are not part of the binding handed to the
    // opener, so they are compared here. A mismatch reports the same message as a failed open.
    if (field.key_id != kQuarnFieldKeyId || field.nonce != kQuarnFieldNonce)
        return fail(row_message("Quarn v4 row failed authentication: ", table, row.id));
    auto plaintext = opener.open_bound(field.ciphertext, binding);
    if (!plaintext) return fail(row_message("Quarn v4 row failed authentication: ", table, row.id));
    // Reached only once the value has opened, so nothing unproven is kept. Kind 0 is passed over,
    // kind 1 is added with a false tool flag and kind 2 with a true one.
    if (proven && row.kind != kNotHistory && row.statement)
        proven->add(row.owner, row.id, row.kind == kToolResult, *row.value, *plaintext, row.rowid, *row.statement,
                    row.first_extra);
    return {};
}

// Opens nothing and doesn't look at the algorithm or the ciphertext prefix, so success means only
// that the envelope parses and names the row's owner.
Status check_row_envelope(const QuarnProtectedTable& table, const SealedProofRow& row, SealedValueOpener& opener) {
    QuarnSealedField room;
    const auto field = TRY(check_envelope(table, row, opener, room));
    if (!field.account_ref || *field.account_ref != row.owner)
        return fail(row_message("Quarn v4 row owner is unbound: ", table, row.id));
    return {};
}

using Walks = std::array<SealedTableWalk, kQuarnProtectedTables.size()>;

// One walk per protected table, in the table's order. A proof that keeps what
// the history repair reads reads each message's role beside its value.
Walks quarn_walks(bool authenticates, ProvenQuarnMessages* proven = nullptr) {
    Walks walks;
    for (std::size_t index = 0; index < walks.size(); ++index) {
        // The check below keeps this reference, which holds because it refers to an element of the
        // constant table list and not to a local copy.
        const QuarnProtectedTable& table = kQuarnProtectedTables[index];
        // Only the message walk gets `proven`; the other tables are checked the same way but keep
        // nothing.
        const bool messages = proven && table.table == "quarn_messages";
        // The kind expression yields the numbers that authenticate_row compares with kNotHistory
        // and kToolResult, so the two have to change together.
        walks[index] = SealedTableWalk{
            .table = table.table, .owner_column = "owner_account_ref", .id_column = table.id_column,
            .value_column = table.sealed_column,
            .kind = messages ? "CASE role WHEN 'assistant' THEN 1 WHEN 'tool' THEN 2 ELSE 0 END" : "",
            .extra_columns = messages ? std::string(kProvenQuarnHistoryColumns) : std::string(),
            .check = [&table, authenticates, domain = "quarn." + std::string(table.entity_kind),
                      proven = messages ? proven : nullptr](const SealedProofRow& row, SealedValueOpener& opener,
                                                            SealedProofCounts& counts) -> Status {
                TRY(authenticates ? authenticate_row(table, domain, row, opener, proven)
                                  : check_row_envelope(table, row, opener));
                // A row that fails has already returned through TRY, so only rows that passed are
                // counted.
                ++counts.protected_count;
                return {};
            }};
    }
    return walks;
}

// About half a millisecond of the proof on one core.
constexpr std::int64_t kRowsBetweenCalls = 256;

// Rows are kept only when `proven` is given and the check is the full one; with the light check
// `proven` is ignored. The keeping path doesn't use `between_ranges`.
Status prove_quarn_rows(db::Connection& connection, ContinuityDataKeyStore& keys, bool authenticates,
                        unsigned threads, const std::function<void()>& between_ranges = {},
                        ProvenQuarnMessages* proven = nullptr) {
    // These walks hold nothing that belongs to one call, so they are built once and shared by
    // later calls.
    static const Walks authenticating = quarn_walks(true), envelopes = quarn_walks(false);
    if (proven && authenticates) {
        // Built anew for each call, since its callbacks point to this caller's `proven`.
        const Walks keeping = quarn_walks(true, proven);
        SealedProofOptions options{.threads = threads};
        // The history's counts of message writes in the same moment as its rows.
        options.after_walks = [proven](db::Connection& reading, SealedProofCounts&) -> Status {
            proven->keep_change_counts(reading);
            return {};
        };
        options.before_walks = [proven] { proven->restart(); };
        TRY(prove_sealed_values(connection, keys, keeping, options));
        // A failed proof returns on the line above, so rows from an incomplete proof are not kept
        // for the repair.
        proven->keep_for_repair(connection);
        return {};
    }
    // A database failure is the database's own text.
    SealedProofOptions options{.threads = threads};
    if (between_ranges) {
        // Capturing by reference works because the walks finish before this function, and with it
        // the parameter, ends.
        options.after_range = [&between_ranges](std::int64_t) { between_ranges(); };
        // Short ranges, so that what runs between them comes round often.
        options.range_rows = kRowsBetweenCalls;
    }
    TRY(prove_sealed_values(connection, keys, authenticates ? authenticating : envelopes, options));
    return {};
}

}  // namespace

// Returns how many rows were rewritten: with three rows of which one changes form, the result is
// 1. No transaction is opened here, so after an error the earlier updates stay unless the caller
// rolls back.
Result<std::int64_t> reseal_quarn_protected_rows(db::Connection& connection, ContinuityDataKeyStore& keys) {
    std::int64_t rewritten = 0;
    for (const auto& table : kQuarnProtectedTables) {
        // All rows are read before the first update, so no select is still running over a table
        // while it changes. The NULL filter is what allows `row.sealed` to be dereferenced below.
        auto rows = TRY(connection.query_all("SELECT owner_account_ref, " + std::string(table.id_column) + ", " +
                                                 std::string(table.sealed_column) + " FROM " +
                                                 std::string(table.table) + " WHERE " +
                                                 std::string(table.sealed_column) + " IS NOT NULL",
                                             read_protected_row));
        // Only names from the constant table list are joined into the text; owner, id and value
        // are bound.
        const std::string update = "UPDATE " + std::string(table.table) + " SET " + std::string(table.sealed_column) +
                                   " = ?1 WHERE owner_account_ref = ?2 AND " + std::string(table.id_column) + " = ?3";
        for (const auto& row : rows) {
            auto binding = build_quarn_field_binding(row.owner, table.entity_kind, row.row_id, table.field);
            auto resealed = TRY(open_quarn_sealed_field_for_migration(connection, keys, row.owner, binding, *row.sealed));
            // A value that comes back identical needs no write and isn't counted.
            if (resealed == *row.sealed) continue;
            TRY(connection.run(update, resealed, row.owner, row.row_id));
            // Zero changes would mean the row is gone or has another owner, and more than one that
            // owner and id don't single out a row; either ends the reseal.
            if (connection.changes() != 1) return fail("Quarn account-bound reseal lost its owned row");
            ++rewritten;
        }
    }
    return rewritten;
}

Status authenticate_quarn_protected_rows(db::Connection& connection, ContinuityDataKeyStore& keys, unsigned threads) {
    return prove_quarn_rows(connection, keys, true, threads);
}

Status check_quarn_protected_rows(db::Connection& connection, ContinuityDataKeyStore& keys,
                                  bool authenticates_sealed_fields, const std::function<void()>& between_ranges) {
    return prove_quarn_rows(connection, keys, authenticates_sealed_fields, 0, between_ranges);
}

// `proven` lives only for this call, so whatever the repair needs has to be handed over by
// keep_for_repair before the proof returns.
Status check_quarn_protected_rows_for_repair(db::Connection& connection, ContinuityDataKeyStore& keys) {
    ProvenQuarnMessages proven;
    return prove_quarn_rows(connection, keys, true, 0, {}, &proven);
}

}  // namespace orvel
