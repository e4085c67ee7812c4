#pragma once
// The proof that every sealed value of a store opens, shared by the continuity
// store and the Quarn store. Each table's rows are read in ranges of a bounded
// number of rows, by rowid from the least up (each range starts after the last
// row the one before read), so the work and the memory follow the rows held,
// however sparse or wide their rowids. Each row is checked as it is read, in
// place; the walks of one table (its several sealed columns) read each row
// once. Pages are read into a small cache of each connection's own, never
// mapped, so the memory follows the rows at hand and not the store's size.
// All ranges see one moment of the database and no lock a writer waits
// for is held: one thread reads in one read transaction; several threads each
// read in a read transaction on a read-only connection of their own (kept a
// few seconds after the proof, for the next one on the file), and what
// they find counts once the caller's connection has shown, by its data version
// before the first began and after the last had, that no writer committed in
// between (else one thread proves alone). For the threads each
// table's rowids are cut at the middle, each half narrowed to the rowids it
// holds (so wide stretches without rows fall away), then cut evenly; the
// threads take the ranges in turn, so a table with a rowid far out spreads as
// a dense one does. Each data key is loaded once per proof and set up once per
// thread. The failure returned is the first in the order of the walks and of
// the rows in each, whichever thread met it (one met where a table's walks
// read together is looked for again walk by walk): the result is the one a
// single walk after another on one connection gives.
//
//   const SealedTableWalk walks[] = {{.table = "t", .owner_column = "owner_account_ref", .value_column = "v",
//                                     .check = check_row}};
//   auto counts = TRY(prove_sealed_values(db, keys, walks, options));
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "core/result.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/crypto/field_at_rest.h"

namespace orvel {

struct SealedProofCounts {
    std::int64_t protected_count = 0;
    std::int64_t plaintext_count = 0;
};

// One row as a walk reads it: views into the row, which hold while the walk's
// check of it runs.
struct SealedProofRow {
    std::string_view owner;
    std::string_view id;  // empty when the walk reads no id
    std::optional<std::string_view> value;
    std::int64_t kind = 0;  // the walk's `kind` of the row, 0 when it reads none
    std::int64_t rowid = 0;
    // The statement the row is read by, the walk's `extra_columns` from column
    // `first_extra` on; none when it reads none.
    const db::Statement* statement = nullptr;
    int first_extra = 0;
};

class SealedProofKeys;

// What a value must be bound to, every member fixed, as views: the binding of
// ProtectedFieldBinding with an account, a revision and a device id.
struct SealedValueBinding {
    std::string_view account_ref;
    std::string_view scope = "continuity";
    std::string_view record_id;
    std::string_view domain;
    std::int64_t revision = 0;
    std::string_view device_id;
    std::string_view field;
};

// Opens version 3 field-at-rest texts with the keys of one proof. One per
// thread: it keeps a cipher context per key, set up with the key once, and
// the room each value is decoded into, so a value costs no allocation.
class SealedValueOpener {
public:
    explicit SealedValueOpener(SealedProofKeys& keys);
    ~SealedValueOpener();
    SealedValueOpener(const SealedValueOpener&) = delete;
    SealedValueOpener& operator=(const SealedValueOpener&) = delete;

    // The plaintext of the text opened for `binding`, with the failures of
    // open_field_at_rest in its order. The view holds until the next open; the
    // bytes are wiped then.
    Result<std::string_view> open(std::string_view text, const ProtectedFieldBinding& binding);
    // open() with a binding of views: the same checks in the same order, the
    // account's found canonical once for a run of values that share it, and
    // no binding built for each value.
    Result<std::string_view> open_bound(std::string_view text, const SealedValueBinding& binding);
    // The same under the binding the envelope itself names, with `owner` as its
    // account; the caller has found the owner canonical.
    Result<std::string_view> open_under_own_binding(std::string_view text, std::string_view owner);

    // parse_account_authority_ref's answer, remembered for the last owner it
    // accepted: a table's rows mostly share one.
    bool is_canonical_owner(std::string_view owner);

private:
    struct Context;
    Result<Context*> context_for(std::string_view key_id);
    Result<std::string_view> decrypt(const ProtectedEnvelopeView& envelope);
    void wipe();

    SealedProofKeys& keys_;
    std::map<std::string, std::unique_ptr<Context>, std::less<>> contexts_;
    std::string last_key_id_;
    Context* last_context_ = nullptr;
    ProtectedEnvelopeRoom envelope_room_;
    std::string aad_;
    std::vector<std::uint8_t> sealed_;
    std::string plaintext_;
    std::string canonical_owner_;
};

// The rows of one table for the proof. Names reach SQL only from the stores'
// fixed table lists.
struct SealedTableWalk {
    std::string_view table;
    std::string_view owner_column;
    std::string_view id_column;  // empty: none read
    std::string_view value_column;
    // An SQL expression of the row's columns, read as an integer and added to
    // `plaintext_count` (empty: none): a count the caller would otherwise take
    // by reading the table once more, on one thread.
    std::string plain_count;
    // An SQL expression of the row's columns, read as an integer into the
    // row's `kind` for the check (empty: none): what of the row the check
    // needs beside its value, read in the same statement.
    std::string kind;
    // Columns of the row the check reads beside its value, in the same
    // statement (empty: none): a later step that needs them then need not
    // read the table again.
    std::string extra_columns;
    // Checks one row; the first failure ends the proof.
    std::function<Status(const SealedProofRow& row, SealedValueOpener& opener, SealedProofCounts& counts)> check;
};

struct SealedProofOptions {
    // 0: one per core this process may run on (a small store is walked on one).
    unsigned threads = 0;
    // Loaded before any row is read; its failure is the proof's.
    std::optional<std::string> first_key;
    // What a statement that fails, or a row of the wrong types, fails the proof with.
    std::function<std::string(const std::string& database_error)> database_failure;
    // The most rows one statement of a thread reads before it takes the next
    // range (0: 2,048); after_range runs between them.
    std::int64_t range_rows = 0;
    // Run in the same moment, after the walks (on several threads, beside them
    // on a connection of its own).
    std::function<Status(db::Connection& connection, SealedProofCounts& counts)> after_walks;
    // Run by the walking thread after each range whose rows all passed, with
    // the number of rows it held: lets a test watch the bound and write between
    // ranges.
    std::function<void(std::int64_t rows)> after_range;
    // Run before each pass over the walks: a pass whose moment did not hold is
    // walked again, and what the checks kept of it is dropped here.
    std::function<void()> before_walks;
};

// The counts of every walk's rows. Only reads; holds no write lock. Inside a
// transaction of the caller's, or on a database of no file, the walks run one
// after another on the caller's connection (a transaction's own writes are seen
// on it alone).
Result<SealedProofCounts> prove_sealed_values(db::Connection& connection, OsKeyringKeyStore& keys,
                                              std::span<const SealedTableWalk> walks,
                                              const SealedProofOptions& options);

}  // namespace orvel
