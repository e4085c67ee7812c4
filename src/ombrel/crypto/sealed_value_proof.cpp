#include "ombrel/crypto/sealed_value_proof.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <list>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "account/account_reference.h"
#include "core/base64url.h"
#include "core/column_types.h"
#include "core/crypto.h"
#include "core/file_identity.h"
#include "core/worker_threads.h"
#include "ombrel/crypto/proven_within_start.h"

namespace orvel {

// Each key read once per proof, under one lock: every thread's first value
// under a key asks here, on the caller's connection, which no walk uses
// meanwhile. A failure is kept too, so every value under that key fails alike.
class SealedProofKeys {
public:
    SealedProofKeys(db::Connection& connection, OsKeyringKeyStore& keys) : connection_(connection), keys_(keys) {}
    ~SealedProofKeys() {
        for (auto& [id, key] : loaded_)
            if (key) OPENSSL_cleanse(key->data(), key->size());
    }

    Result<const aes256gcm::Key*> load(std::string_view key_id) {
        std::lock_guard lock(mutex_);
        auto found = loaded_.find(key_id);
        if (found == loaded_.end()) {
            auto key = load_data_key(connection_, keys_, key_id);
            Result<aes256gcm::Key> kept = key ? Result<aes256gcm::Key>(key->key) : std::unexpected(key.error());
            if (key) OPENSSL_cleanse(key->key.data(), key->key.size());
            found = loaded_.emplace(std::string(key_id), std::move(kept)).first;
        }
        if (!found->second) return std::unexpected(found->second.error());
        return &*found->second;
    }

private:
    db::Connection& connection_;
    OsKeyringKeyStore& keys_;
    std::mutex mutex_;
    std::map<std::string, Result<aes256gcm::Key>, std::less<>> loaded_;
};

struct SealedValueOpener::Context {
    EVP_CIPHER_CTX* cipher = nullptr;
    ~Context() { EVP_CIPHER_CTX_free(cipher); }
};

SealedValueOpener::SealedValueOpener(SealedProofKeys& keys) : keys_(keys) {}

SealedValueOpener::~SealedValueOpener() { wipe(); }

void SealedValueOpener::wipe() {
    if (!plaintext_.empty()) OPENSSL_cleanse(plaintext_.data(), plaintext_.size());
    plaintext_.clear();
}

Result<SealedValueOpener::Context*> SealedValueOpener::context_for(std::string_view key_id) {
    // A store's values are nearly all under one key: the last one is asked first.
    if (last_context_ && key_id == last_key_id_) return last_context_;
    if (auto found = contexts_.find(key_id); found != contexts_.end()) {
        last_key_id_.assign(key_id);
        return last_context_ = found->second.get();
    }
    const aes256gcm::Key* key = TRY(keys_.load(key_id));
    auto context = std::make_unique<Context>();
    context->cipher = EVP_CIPHER_CTX_new();
    // The key schedule is made here once; each value then sets only its nonce.
    if (!context->cipher || EVP_DecryptInit_ex(context->cipher, EVP_aes_256_gcm(), nullptr, key->data(), nullptr) != 1) {
        ERR_clear_error();
        return continuity_authentication_failed();
    }
    last_key_id_.assign(key_id);
    return last_context_ = contexts_.emplace(std::string(key_id), std::move(context)).first->second.get();
}

bool SealedValueOpener::is_canonical_owner(std::string_view owner) {
    if (!canonical_owner_.empty() && owner == canonical_owner_) return true;
    if (!parse_account_authority_ref(owner)) return false;
    canonical_owner_.assign(owner);
    return true;
}

Result<std::string_view> SealedValueOpener::open(std::string_view text, const ProtectedFieldBinding& binding) {
    wipe();
    const auto envelope = read_protected_envelope_view(text, envelope_room_);
    if (!envelope) return continuity_authentication_failed();
    TRY(field_at_rest_v3_opening_aad_into(*envelope, binding, aad_));
    return decrypt(*envelope);
}

Result<std::string_view> SealedValueOpener::open_bound(std::string_view text, const SealedValueBinding& binding) {
    wipe();
    const auto envelope = read_protected_envelope_view(text, envelope_room_);
    if (!envelope) return continuity_authentication_failed();
    // As field_at_rest_v3_opening_aad_into checks a binding that fixes every member.
    if (envelope->version != 3 || !envelope->account_ref) return continuity_authentication_failed();
    const auto holds_nul = [](std::string_view member) { return member.contains('\0'); };
    if (!is_canonical_owner(binding.account_ref) || holds_nul(binding.account_ref) || holds_nul(binding.scope) ||
        holds_nul(binding.record_id) || holds_nul(binding.domain) || holds_nul(binding.device_id) ||
        holds_nul(binding.field))
        return continuity_authentication_failed();
    if (*envelope->account_ref != binding.account_ref || envelope->record_id != binding.record_id ||
        envelope->scope != binding.scope || envelope->domain != binding.domain || envelope->field != binding.field ||
        envelope->revision != binding.revision || envelope->device_id != binding.device_id)
        return continuity_authentication_failed();
    // The associated data is built from the envelope, as the opening's is.
    TRY(field_at_rest_v3_own_binding_aad_into(*envelope, binding.account_ref, aad_));
    return decrypt(*envelope);
}

Result<std::string_view> SealedValueOpener::open_under_own_binding(std::string_view text, std::string_view owner) {
    wipe();
    const auto envelope = read_protected_envelope_view(text, envelope_room_);
    if (!envelope) return continuity_authentication_failed();
    TRY(field_at_rest_v3_own_binding_aad_into(*envelope, owner, aad_));
    return decrypt(*envelope);
}

Result<std::string_view> SealedValueOpener::decrypt(const ProtectedEnvelopeView& envelope) {
    std::array<std::uint8_t, 12> nonce{};
    if (base64url_decoded_size(envelope.nonce) != nonce.size() || !base64url_decode_into(envelope.nonce, nonce))
        return continuity_authentication_failed();
    // Decoded already where the envelope's reader met the written form.
    std::span<const std::uint8_t> sealed;
    if (envelope.ciphertext_bytes) {
        sealed = *envelope.ciphertext_bytes;
    } else {
        const auto sealed_size = base64url_decoded_size(envelope.ciphertext);
        if (!sealed_size) return continuity_authentication_failed();
        // Grown only, as the values need.
        if (sealed_.size() < *sealed_size) sealed_.resize(*sealed_size);
        if (!base64url_decode_into(envelope.ciphertext, sealed_)) return continuity_authentication_failed();
        sealed = std::span(sealed_).first(*sealed_size);
    }
    Context* context = TRY(context_for(envelope.key_id));
    if (sealed.size() < aes256gcm::tag_size) return continuity_authentication_failed();
    const auto length = static_cast<int>(sealed.size() - aes256gcm::tag_size);
    plaintext_.resize(static_cast<std::size_t>(length));
    auto* out = reinterpret_cast<unsigned char*>(plaintext_.data());
    int written = 0, ignored = 0, final_length = 0;
    // The tag goes in with the nonce: one call into the cipher fewer per value.
    const OSSL_PARAM tag[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                                                const_cast<std::uint8_t*>(sealed.data()) + length,
                                                                aes256gcm::tag_size),
                              OSSL_PARAM_construct_end()};
    const bool opened =
        EVP_DecryptInit_ex2(context->cipher, nullptr, nullptr, nonce.data(), tag) == 1 &&
        EVP_DecryptUpdate(context->cipher, nullptr, &ignored, reinterpret_cast<const unsigned char*>(aad_.data()),
                          static_cast<int>(aad_.size())) == 1 &&
        EVP_DecryptUpdate(context->cipher, out, &written, sealed.data(), length) == 1 &&
        EVP_DecryptFinal_ex(context->cipher, out + written, &final_length) == 1;
    count_sealed_value_opened();
    if (!opened) {
        ERR_clear_error();
        // Never hand out plaintext whose tag failed.
        wipe();
        return continuity_authentication_failed();
    }
    plaintext_.resize(static_cast<std::size_t>(written + final_length));
    return std::string_view(plaintext_);
}

namespace {

// Below this many rows in all, threads cost more than they save.
constexpr std::int64_t kRowsForThreads = 4096;
// Ranges per thread and walk: enough that a thread that drew slow rows does not
// keep the others waiting at the end.
constexpr std::int64_t kRangesPerThread = 16;
// Parts per thread and walk narrowed to their rows before the even cuts.
constexpr std::int64_t kNarrowedPartsPerThread = 2;
// A range of fewer rowids is not cut again.
constexpr std::uint64_t kLeastRangeWidth = 256;
constexpr std::int64_t kDefaultRangeRows = 2048;
constexpr std::int64_t kLeastRowid = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMostRowid = std::numeric_limits<std::int64_t>::max();

std::int64_t range_rows_of(const SealedProofOptions& options) {
    return options.range_rows > 0 ? options.range_rows : kDefaultRangeRows;
}

// Walks of one table, its owner and its id read by one statement: a row's
// columns share pages (a large value's overflow pages hold the next column's
// start), which one pass reads once where a walk per column read them again.
using WalkGroup = std::span<const SealedTableWalk>;

// Each run of walks of the same table, owner, id and kind in one group, or
// (`together` false) each walk alone, in the walks' order.
std::vector<WalkGroup> group_walks(std::span<const SealedTableWalk> walks, bool together) {
    std::vector<WalkGroup> groups;
    for (std::size_t first = 0; first < walks.size();) {
        std::size_t end = first + 1;
        while (together && end < walks.size() && walks[end].table == walks[first].table &&
               walks[end].owner_column == walks[first].owner_column && walks[end].id_column == walks[first].id_column &&
               walks[end].kind == walks[first].kind && walks[end].extra_columns == walks[first].extra_columns)
            ++end;
        groups.push_back(walks.subspan(first, end - first));
        first = end;
    }
    return groups;
}

// The rows of one group with rowids first..last, in rowid order, at most ?3 of
// them: the owner, the id, each walk's value, the plain count of all, the
// rowid, the kind, the extra columns.
std::string range_sql(WalkGroup group) {
    const SealedTableWalk& walk = group.front();
    const std::string id = walk.id_column.empty() ? "NULL" : std::string(walk.id_column);
    std::string values, plain;
    for (const SealedTableWalk& each : group) {
        values += std::string(each.value_column) + ", ";
        if (!each.plain_count.empty()) plain += (plain.empty() ? "(" : " + (") + each.plain_count + ")";
    }
    if (plain.empty()) plain = "0";
    const std::string kind = walk.kind.empty() ? "0" : "(" + walk.kind + ")";
    const std::string extra = walk.extra_columns.empty() ? "" : ", " + walk.extra_columns;
    return "SELECT " + std::string(walk.owner_column) + ", " + id + ", " + values + plain + ", rowid, " + kind +
           extra + " FROM " +
           std::string(walk.table) + " WHERE rowid BETWEEN ?1 AND ?2 ORDER BY rowid LIMIT ?3";
}

// The least rowid at or after ?1, and the most at or before it: one lookup each.
std::string next_rowid_sql(WalkGroup group) {
    return "SELECT rowid FROM " + std::string(group.front().table) + " WHERE rowid >= ?1 ORDER BY rowid LIMIT 1";
}
std::string previous_rowid_sql(WalkGroup group) {
    return "SELECT rowid FROM " + std::string(group.front().table) +
           " WHERE rowid <= ?1 ORDER BY rowid DESC LIMIT 1";
}

std::unexpected<std::string> database_failure(const SealedProofOptions& options, const std::string& error) {
    return std::unexpected(options.database_failure ? options.database_failure(error) : error);
}

// A view of the column while the row is current; the typed reader's refusal
// for a value that is not text.
Result<std::string_view> text_view(const db::Statement& statement, int column) {
    if (sqlite3_column_type(statement.handle(), column) != SQLITE_TEXT) {
        auto refused = account_columns::text(statement, column);
        if (!refused) return std::unexpected(std::move(refused).error());
    }
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement.handle(), column));
    if (!bytes) return std::string_view();
    return std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement.handle(), column)));
}

Result<SealedProofRow> read_row(const db::Statement& statement, bool has_id) {
    SealedProofRow row;
    row.owner = TRY(text_view(statement, 0));
    if (has_id) row.id = TRY(text_view(statement, 1));
    return row;
}

// The value in `column` of the current row, none when it is NULL.
Result<std::optional<std::string_view>> read_value(const db::Statement& statement, int column) {
    if (sqlite3_column_type(statement.handle(), column) == SQLITE_NULL) return std::nullopt;
    return TRY(text_view(statement, column));
}

// One range as it was read: how many rows, and the rowid of the last.
struct ReadRange {
    std::int64_t rows = 0;
    std::int64_t last = 0;
};

// The groups' statements on one connection, each prepared when first used.
class RangeReader {
public:
    RangeReader(db::Connection& connection, std::span<const WalkGroup> groups, const SealedProofOptions& options)
        : connection_(connection), groups_(groups), options_(options), ranges_(groups.size()),
          nexts_(groups.size()), previouses_(groups.size()) {}

    // The rows of group `index` with rowids first..last, at most `limit`, each
    // checked in rowid order as it is read (walk by walk), through views into
    // the statement's own row: no row is copied, and a thread holds one row at
    // a time.
    Status prove(std::size_t index, std::int64_t first, std::int64_t last, std::int64_t limit,
                 SealedValueOpener& opener, SealedProofCounts& counts, ReadRange& read) {
        const WalkGroup group = groups_[index];
        const int values = static_cast<int>(group.size());
        db::Statement* statement = TRY(statement_for(ranges_[index], group, range_sql));
        statement->reset();
        if (auto bound = statement->bind_all(first, last, limit); !bound)
            return database_failure(options_, bound.error());
        auto checked_all = [&]() -> Status {
            for (;;) {
                auto stepped = statement->step();
                if (!stepped) return database_failure(options_, stepped.error());
                if (!*stepped) return {};
                auto row = read_row(*statement, !group.front().id_column.empty());
                if (!row) return database_failure(options_, row.error());
                const std::int64_t plain = statement->column_int64(2 + values);
                read.last = statement->column_int64(3 + values);
                row->kind = statement->column_int64(4 + values);
                row->rowid = read.last;
                if (!group.front().extra_columns.empty()) {
                    row->statement = statement;
                    row->first_extra = 5 + values;
                }
                ++read.rows;
                for (int value = 0; value < values; ++value) {
                    auto read_value_of = read_value(*statement, 2 + value);
                    if (!read_value_of) return database_failure(options_, read_value_of.error());
                    row->value = *read_value_of;
                    TRY(group[static_cast<std::size_t>(value)].check(*row, opener, counts));
                }
                counts.plaintext_count += plain;
            }
        }();
        statement->reset();
        TRY(checked_all);
        if (options_.after_range) options_.after_range(read.rows);
        return {};
    }

    // The walk's nearest rowid at or after `rowid` (or at or before it), none
    // when there is none.
    Result<std::optional<std::int64_t>> next_rowid(std::size_t index, std::int64_t rowid) {
        return nearest_rowid(nexts_[index], index, rowid, next_rowid_sql);
    }
    Result<std::optional<std::int64_t>> previous_rowid(std::size_t index, std::int64_t rowid) {
        return nearest_rowid(previouses_[index], index, rowid, previous_rowid_sql);
    }

private:
    Result<std::optional<std::int64_t>> nearest_rowid(std::optional<db::Statement>& kept, std::size_t index,
                                                      std::int64_t rowid,
                                                      std::string (*sql)(WalkGroup)) {
        db::Statement* statement = TRY(statement_for(kept, groups_[index], sql));
        statement->reset();
        if (auto bound = statement->bind_all(rowid); !bound) return database_failure(options_, bound.error());
        auto stepped = statement->step();
        std::optional<std::int64_t> found;
        if (stepped && *stepped) found = statement->column_int64(0);
        statement->reset();
        if (!stepped) return database_failure(options_, stepped.error());
        return found;
    }

    Result<db::Statement*> statement_for(std::optional<db::Statement>& statement, WalkGroup group,
                                         std::string (*sql)(WalkGroup)) {
        if (!statement) {
            auto prepared = connection_.prepare(sql(group));
            if (!prepared) return database_failure(options_, prepared.error());
            statement = std::move(*prepared);
        }
        return &*statement;
    }

    db::Connection& connection_;
    std::span<const WalkGroup> groups_;
    const SealedProofOptions& options_;
    std::vector<std::optional<db::Statement>> ranges_, nexts_, previouses_;
};

// Every group in turn on one connection, `range_rows` rows at a time from the
// least rowid up: each range starts after the last row the one before read, so
// the rows' count sets the work whatever their rowids.
Status prove_alone(RangeReader& reader, SealedValueOpener& opener, std::span<const WalkGroup> groups,
                   std::int64_t range_rows, SealedProofCounts& counts) {
    for (std::size_t index = 0; index < groups.size(); ++index) {
        for (std::int64_t first = kLeastRowid;;) {
            ReadRange read;
            TRY(reader.prove(index, first, kMostRowid, range_rows, opener, counts, read));
            if (read.rows < range_rows || read.last == kMostRowid) break;
            first = read.last + 1;
        }
    }
    return {};
}

// The first failure by range order, whichever thread met it.
class FirstFailure {
public:
    bool is_before_failure(std::size_t range) const { return range < failed_at_.load(std::memory_order_acquire); }
    void record(std::size_t range, std::string error) {
        std::lock_guard lock(mutex_);
        if (range >= failed_at_.load(std::memory_order_relaxed)) return;
        error_ = std::move(error);
        failed_at_.store(range, std::memory_order_release);
    }
    std::optional<std::string> error() const {
        if (failed_at_.load() == kNone) return std::nullopt;
        return error_;
    }

private:
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::atomic<std::size_t> failed_at_{kNone};
    std::mutex mutex_;
    std::string error_;
};

struct RowRange {
    std::size_t walk = 0;
    std::int64_t first = 0, last = 0;
};

// The rows of one range, `range_rows` at a time.
Status prove_range(RangeReader& reader, SealedValueOpener& opener, const RowRange& range, std::int64_t range_rows,
                   SealedProofCounts& counts) {
    for (std::int64_t first = range.first;;) {
        ReadRange read;
        TRY(reader.prove(range.walk, first, range.last, range_rows, opener, counts, read));
        if (read.rows < range_rows || read.last >= range.last) return {};
        first = read.last + 1;
    }
}

// The ranges of one walk for the threads, in rowid order: the span of its
// rowids cut at its middle, each part narrowed to the rowids it holds, and the
// widest part cut again until there are `parts`; then each part is cut evenly
// into `pieces` in all. Wide stretches without rows fall away as they are met,
// so a range's width follows its rows however far apart some rowids lie; each
// narrowing cut costs two lookups, the even cuts none.
Status split_walk(RangeReader& reader, std::size_t walk, std::int64_t parts_wanted, std::int64_t pieces,
                  std::vector<RowRange>& ranges) {
    const auto least = TRY(reader.next_rowid(walk, kLeastRowid));
    if (!least) return {};
    const auto most = TRY(reader.previous_rowid(walk, kMostRowid));
    if (!most) return {};
    const auto width = [](const RowRange& range) {
        return static_cast<std::uint64_t>(range.last) - static_cast<std::uint64_t>(range.first);
    };
    const auto narrower = [&](const RowRange& one, const RowRange& other) { return width(one) < width(other); };
    std::vector<RowRange> parts{{walk, *least, *most}};
    while (std::int64_t(parts.size()) < parts_wanted && width(parts.front()) >= kLeastRangeWidth) {
        std::ranges::pop_heap(parts, narrower);
        const RowRange cut = parts.back();
        parts.pop_back();
        const auto middle = static_cast<std::int64_t>(static_cast<std::uint64_t>(cut.first) + width(cut) / 2);
        // Both found: cut.first <= middle < middle + 1 <= cut.last.
        const auto lower_last = TRY(reader.previous_rowid(walk, middle));
        const auto upper_first = TRY(reader.next_rowid(walk, middle + 1));
        for (const RowRange part : {RowRange{walk, cut.first, lower_last.value_or(cut.first)},
                                    RowRange{walk, upper_first.value_or(cut.last), cut.last}}) {
            parts.push_back(part);
            std::ranges::push_heap(parts, narrower);
        }
    }
    std::ranges::sort(parts, {}, &RowRange::first);
    const auto each = static_cast<std::uint64_t>(std::max<std::int64_t>(1, pieces / std::int64_t(parts.size())));
    for (const RowRange& part : parts) {
        const std::uint64_t step = std::max(width(part) / each, kLeastRangeWidth);
        for (std::uint64_t offset = 0;;) {
            const std::uint64_t end = width(part) - offset <= step ? width(part) : offset + step - 1;
            ranges.push_back({walk, static_cast<std::int64_t>(static_cast<std::uint64_t>(part.first) + offset),
                              static_cast<std::int64_t>(static_cast<std::uint64_t>(part.first) + end)});
            if (end == width(part)) break;
            offset = end + 1;
        }
    }
    return {};
}

// One thread's share: the next range not yet taken, until none is left or a
// failure comes before it.
void prove_ranges(RangeReader& reader, SealedValueOpener& opener, const std::vector<RowRange>& ranges,
                  std::int64_t range_rows, std::atomic<std::size_t>& next, FirstFailure& failure,
                  SealedProofCounts& counts) {
    for (;;) {
        const std::size_t index = next.fetch_add(1);
        if (index >= ranges.size() || !failure.is_before_failure(index)) return;
        if (auto proven = prove_range(reader, opener, ranges[index], range_rows, counts); !proven)
            failure.record(index, std::move(proven).error());
    }
}

std::optional<db::Connection> open_reading_connection(const std::string& path) {
    auto opened = db::Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!opened || !opened->set_busy_timeout(5000)) return std::nullopt;
    // Pages are read into a bounded cache of the connection's own, never
    // mapped: a mapping grew the process by every page the walks touched (the
    // whole store, once more for each thread that reached a page), where the
    // cache holds half a megabyte. The walks read each page about once, in
    // order; the cache keeps the tree's inner pages and the pages a row's
    // columns share.
    (void)opened->execute("PRAGMA cache_size = -512");
    return std::move(*opened);
}

// A read transaction, its moment fixed by its first read.
Status begin_reading(db::Connection& connection) {
    TRY(connection.execute("BEGIN"));
    if (auto read = connection.query_scalar<std::int64_t>("SELECT COUNT(*) FROM sqlite_master"); !read) {
        (void)connection.execute("ROLLBACK");
        return std::unexpected(std::move(read).error());
    }
    return {};
}

// Changes whenever another connection has committed since this one last read.
std::optional<std::int64_t> data_version(db::Connection& connection) {
    auto version = connection.query_scalar<std::int64_t>("PRAGMA data_version");
    if (!version) return std::nullopt;
    return *version;
}

// The proofs' reading connections, kept a little while after a proof has
// answered: a store read again soon (a poll each second, a screen's reads one
// after another) takes them back with their schema read, where a new
// connection parsed the whole schema again. Only what a connection is (its
// file, open for reading) is kept, never anything a proof found. One thread
// for the process closes those left unused, and the oldest past the bound,
// away from any proof.
class ReadingConnections {
public:
    // A kept connection to the file at `path`, when the file is still the one it
    // was opened on, or a new one.
    std::optional<db::Connection> take(const std::string& path) {
        const auto identity = file_identity_of(path);
        if (identity) {
            std::lock_guard lock(mutex_);
            for (auto it = kept_.begin(); it != kept_.end(); ++it) {
                if (it->path != path || it->identity != *identity) continue;
                db::Connection taken = std::move(it->connection);
                kept_.erase(it);
                return taken;
            }
        }
        return open_reading_connection(path);
    }

    // Kept for the next proof on their file; one inside a transaction, or of a
    // file replaced since, is closed instead.
    void give_back(const std::string& path, std::vector<db::Connection> connections) {
        const auto identity = file_identity_of(path);
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(mutex_);
            for (auto& connection : connections) {
                if (!connection.is_open()) continue;
                if (identity && sqlite3_get_autocommit(connection.handle()))
                    kept_.push_front({path, *identity, now, std::move(connection)});
                else
                    closing_.push_back(std::move(connection));
            }
            while (kept_.size() > kKept) {
                closing_.push_back(std::move(kept_.back().connection));
                kept_.pop_back();
            }
            if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
        }
        wake_.notify_one();
    }

    ~ReadingConnections() {
        thread_.request_stop();
        wake_.notify_one();
    }

private:
    struct Kept {
        std::string path;
        FileIdentity identity;
        std::chrono::steady_clock::time_point returned;
        db::Connection connection;
    };

    // Enough for every thread of two proofs at once on a machine of many cores.
    static constexpr std::size_t kKept = 40;
    static constexpr std::chrono::seconds kUnusedFor{3};

    void run(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (stop.stop_requested()) return;
            // The least recently returned are at the back.
            const auto now = std::chrono::steady_clock::now();
            while (!kept_.empty() && now - kept_.back().returned >= kUnusedFor) {
                closing_.push_back(std::move(kept_.back().connection));
                kept_.pop_back();
            }
            if (!closing_.empty()) {
                auto closed = std::move(closing_);
                closing_.clear();
                lock.unlock();
                closed.clear();
                lock.lock();
                continue;
            }
            if (kept_.empty())
                wake_.wait(lock, [&] { return stop.stop_requested() || !kept_.empty() || !closing_.empty(); });
            else
                wake_.wait_until(lock, kept_.back().returned + kUnusedFor,
                                 [&] { return stop.stop_requested() || !closing_.empty(); });
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::list<Kept> kept_;  // the most recently returned first
    std::vector<db::Connection> closing_;
    std::jthread thread_;  // last: stopped and joined before the connections go
};

ReadingConnections& reading_connections() {
    static ReadingConnections connections;
    return connections;
}

// What the threads of one proof share.
struct ThreadedProof {
    const std::string& path;
    std::span<const WalkGroup> groups;
    const SealedProofOptions& options;
    SealedProofKeys& keys;
    db::Connection& watch;             // the caller's connection, outside any transaction
    std::int64_t version_before = 0;  // its data version before the first read transaction began
};

// The walks over `threads` threads and, beside them, the count after the walks,
// each on a reading connection of its own, holding no lock a writer waits for.
// Once every connection has begun its read transaction, the watching
// connection's data version, unchanged since before the leading connection
// began, shows that no writer committed in between: all read one moment.
// Otherwise (or when no thread's connection opened) what the threads found is
// dropped and the answer is false: the caller proves alone.
bool prove_on_threads(const ThreadedProof& proof, unsigned threads, const std::vector<RowRange>& ranges,
                      FirstFailure& failure, SealedProofCounts& counts, std::optional<Status>& after_walks) {
    if (proof.options.before_walks) proof.options.before_walks();
    std::vector<SealedProofCounts> shares(threads);
    // Given back after the proof has answered (see ReadingConnections).
    std::vector<db::Connection> walked(threads + 1);
    std::atomic<unsigned> reading{0};
    std::atomic<bool> go{false};
    std::atomic<std::size_t> next{0};
    {
        // The threads start together once all are made: a thread made while
        // the earlier ones map the file and fault its pages in waited on them,
        // and the last began up to a fifth of the walks' time after the first.
        std::latch made(1);
        const std::size_t participants = threads + (proof.options.after_walks ? 1 : 0);
        std::latch begun(static_cast<std::ptrdiff_t>(participants));
        std::vector<std::jthread> running;
        // Each released once: here in turn, or as the block ends, before the
        // threads are joined, however it ends.
        struct Gate {
            std::latch& latch;
            bool open = false;
            void release() {
                if (!std::exchange(open, true)) latch.count_down();
            }
            ~Gate() { release(); }
        };
        Gate start{made};
        running.reserve(participants);
        // Each thread opens its own connection (reading the schema anew) at
        // the same time as the others, and begins reading there.
        const auto participate = [&](std::size_t index, const std::function<void(db::Connection&)>& work) {
            made.wait();
            auto connection = reading_connections().take(proof.path);
            const bool began = connection && begin_reading(*connection);
            if (began && index < threads) reading.fetch_add(1);
            begun.count_down();
            // Each goes on at once; what it finds counts only once the moment is shown to be one.
            if (began) {
                work(*connection);
                (void)connection->execute("ROLLBACK");
            }
            if (connection) walked[index] = std::move(*connection);
            release_thread_crypto_state();
        };
        for (std::size_t index = 0; index < threads; ++index)
            running.emplace_back([&, index] {
                participate(index, [&](db::Connection& connection) {
                    RangeReader reader(connection, proof.groups, proof.options);
                    SealedValueOpener opener(proof.keys);
                    prove_ranges(reader, opener, ranges, range_rows_of(proof.options), next, failure,
                                 shares[index]);
                });
            });
        if (proof.options.after_walks)
            running.emplace_back([&] {
                participate(threads, [&](db::Connection& connection) {
                    after_walks = proof.options.after_walks(connection, counts);
                });
            });
        start.release();
        begun.wait();
        const auto version_after = data_version(proof.watch);
        go.store(reading.load() > 0 && version_after == proof.version_before);
        // Not one moment: a failure before every range stops the threads.
        if (!go.load()) failure.record(0, std::string());
    }
    reading_connections().give_back(proof.path, std::move(walked));
    if (!go.load()) {
        after_walks.reset();
        return false;
    }
    for (const auto& share : shares) {
        counts.protected_count += share.protected_count;
        counts.plaintext_count += share.plaintext_count;
    }
    return true;
}

// Up to `most` rows of the walks in all, each walk's counted only as far as is
// still needed.
Result<std::int64_t> count_rows_up_to(db::Connection& connection, std::span<const SealedTableWalk> walks,
                                      std::int64_t most, const SealedProofOptions& options) {
    std::int64_t counted = 0;
    for (const auto& walk : walks) {
        if (counted >= most) break;
        auto rows = connection.query_scalar<std::int64_t>(
            "SELECT COUNT(*) FROM (SELECT 1 FROM " + std::string(walk.table) + " LIMIT ?1)", most - counted);
        if (!rows) return database_failure(options, rows.error());
        counted += *rows;
    }
    return counted;
}

// The groups one after another on one connection, then the count after them.
Result<SealedProofCounts> prove_on_one_connection(db::Connection& connection, SealedProofKeys& keys,
                                                  std::span<const WalkGroup> groups,
                                                  const SealedProofOptions& options) {
    if (options.before_walks) options.before_walks();
    SealedProofCounts counts;
    {
        RangeReader reader(connection, groups, options);
        SealedValueOpener opener(keys);
        TRY(prove_alone(reader, opener, groups, range_rows_of(options), counts));
    }
    if (options.after_walks) TRY(options.after_walks(connection, counts));
    return counts;
}

}  // namespace

Result<SealedProofCounts> prove_sealed_values(db::Connection& connection, OsKeyringKeyStore& keys,
                                              std::span<const SealedTableWalk> walks,
                                              const SealedProofOptions& options) {
    const char* file = sqlite3_db_filename(connection.handle(), "main");
    const std::string path = file ? file : "";
    const bool own_moment = sqlite3_get_autocommit(connection.handle()) != 0;
    unsigned threads = options.threads == 0 ? usable_cores() : options.threads;
    // The rows are read on reading connections of the proof's own, their pages
    // mapped. Inside a transaction of the caller's, whose own writes only its
    // connection sees, or on a database of no file: on the caller's connection.
    std::optional<db::Connection> leading;
    std::optional<std::int64_t> version_before;
    if (own_moment && !path.empty()) {
        // Read before the leading connection begins, so that the same version
        // read after every thread has begun shows no commit came in between.
        if (threads > 1) version_before = data_version(connection);
        leading = reading_connections().take(path);
    }
    db::Connection& reading = leading ? *leading : connection;
    if (own_moment)
        if (auto begun = begin_reading(reading); !begun) return database_failure(options, begun.error());
    auto proven = [&]() -> Result<SealedProofCounts> {
        SealedProofKeys proof_keys(reading, keys);
        if (options.first_key) TRY(proof_keys.load(*options.first_key));
        if (!leading || !version_before) threads = 1;
        if (threads > 1 && options.threads == 0 &&
            TRY(count_rows_up_to(reading, walks, kRowsForThreads, options)) < kRowsForThreads)
            threads = 1;
        const auto prove_groups = [&](std::span<const WalkGroup> groups) -> Result<SealedProofCounts> {
            unsigned used = threads;
            std::vector<RowRange> ranges;
            if (used > 1) {
                RangeReader reader(reading, groups, options);
                for (std::size_t group = 0; group < groups.size(); ++group)
                    TRY(split_walk(reader, group, std::int64_t(used) * kNarrowedPartsPerThread,
                                   std::int64_t(used) * kRangesPerThread, ranges));
                used = static_cast<unsigned>(std::min<std::size_t>(used, ranges.size()));
            }
            if (used > 1) {
                FirstFailure failure;
                SealedProofCounts counts;
                std::optional<Status> after_walks;
                const ThreadedProof proof{path, groups, options, proof_keys, connection, *version_before};
                if (prove_on_threads(proof, used, ranges, failure, counts, after_walks)) {
                    // The first failing value comes before anything the count finds.
                    if (auto error = failure.error()) return std::unexpected(*error);
                    if (!after_walks && options.after_walks) after_walks = options.after_walks(reading, counts);
                    if (after_walks) TRY(*after_walks);
                    return counts;
                }
            }
            return prove_on_one_connection(reading, proof_keys, groups, options);
        };
        const auto together = group_walks(walks, true);
        auto grouped = prove_groups(together);
        // A failure is looked for again walk by walk, so that the one returned
        // is the first in the order of the walks and of the rows in each.
        if (grouped || together.size() == walks.size()) return grouped;
        return prove_groups(group_walks(walks, false));
    }();
    if (own_moment) (void)reading.execute("ROLLBACK");
    if (leading) {
        std::vector<db::Connection> given;
        given.push_back(std::move(*leading));
        reading_connections().give_back(path, std::move(given));
    }
    return proven;
}

}  // namespace orvel
