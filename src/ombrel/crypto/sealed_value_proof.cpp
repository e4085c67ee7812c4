#include "ombrel/crypto/sealed_value_proof.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "account/account_reference.h"
#include "core/base64url.h"
#include "core/column_types.h"
#include "core/crypto.h"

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
    if (auto found = contexts_.find(key_id); found != contexts_.end()) return found->second.get();
    const aes256gcm::Key* key = TRY(keys_.load(key_id));
    auto context = std::make_unique<Context>();
    context->cipher = EVP_CIPHER_CTX_new();
    // The key schedule is made here once; each value then sets only its nonce.
    if (!context->cipher || EVP_DecryptInit_ex(context->cipher, EVP_aes_256_gcm(), nullptr, key->data(), nullptr) != 1) {
        ERR_clear_error();
        return continuity_authentication_failed();
    }
    return contexts_.emplace(std::string(key_id), std::move(context)).first->second.get();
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
    const auto sealed_size = base64url_decoded_size(envelope.ciphertext);
    if (!sealed_size) return continuity_authentication_failed();
    // Grown only, as the values need.
    if (sealed_.size() < *sealed_size) sealed_.resize(*sealed_size);
    if (!base64url_decode_into(envelope.ciphertext, sealed_)) return continuity_authentication_failed();
    Context* context = TRY(context_for(envelope.key_id));
    if (*sealed_size < aes256gcm::tag_size) return continuity_authentication_failed();
    const auto length = static_cast<int>(*sealed_size - aes256gcm::tag_size);
    plaintext_.resize(static_cast<std::size_t>(length));
    auto* out = reinterpret_cast<unsigned char*>(plaintext_.data());
    int written = 0, ignored = 0, final_length = 0;
    const bool opened =
        EVP_DecryptInit_ex(context->cipher, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
        EVP_DecryptUpdate(context->cipher, nullptr, &ignored, reinterpret_cast<const unsigned char*>(aad_.data()),
                          static_cast<int>(aad_.size())) == 1 &&
        EVP_DecryptUpdate(context->cipher, out, &written, sealed_.data(), length) == 1 &&
        EVP_CIPHER_CTX_ctrl(context->cipher, EVP_CTRL_GCM_SET_TAG, static_cast<int>(aes256gcm::tag_size),
                            sealed_.data() + length) == 1 &&
        EVP_DecryptFinal_ex(context->cipher, out + written, &final_length) == 1;
    if (!opened) {
        ERR_clear_error();
        // Never hand out plaintext whose tag failed.
        wipe();
        return continuity_authentication_failed();
    }
    plaintext_.resize(static_cast<std::size_t>(written + final_length));
    return std::string_view(plaintext_);
}

unsigned sealed_proof_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// Below this many rows in all, threads cost more than they save.
constexpr std::int64_t kRowsForThreads = 4096;
// Ranges per thread and walk: enough that a thread that drew slow rows does not
// keep the others waiting at the end.
constexpr std::int64_t kRangesPerThread = 16;
constexpr std::int64_t kLeastRangeRows = 256;

struct RowRange {
    std::size_t walk = 0;
    std::int64_t first = 0, last = 0;
};

std::string range_sql(const SealedTableWalk& walk) {
    const std::string id = walk.id_column.empty() ? "NULL" : std::string(walk.id_column);
    const std::string plain = walk.plain_count.empty() ? "" : ", " + walk.plain_count;
    return "SELECT " + std::string(walk.owner_column) + ", " + id + ", " + std::string(walk.value_column) + plain +
           " FROM " + std::string(walk.table) + " WHERE rowid BETWEEN ?1 AND ?2 ORDER BY rowid";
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
    if (sqlite3_column_type(statement.handle(), 2) != SQLITE_NULL) row.value = TRY(text_view(statement, 2));
    return row;
}

// One walk's statement on one connection, prepared on its first range.
class RangeReader {
public:
    RangeReader(db::Connection& connection, std::span<const SealedTableWalk> walks, const SealedProofOptions& options)
        : connection_(connection), walks_(walks), options_(options), statements_(walks.size()) {}

    // The range's rows in rowid order, read whole and then checked.
    Status prove(const RowRange& range, SealedValueOpener& opener, SealedProofCounts& counts) {
        const SealedTableWalk& walk = walks_[range.walk];
        auto& statement = statements_[range.walk];
        if (!statement) {
            auto prepared = connection_.prepare(range_sql(walk));
            if (!prepared) return database_failure(options_, prepared.error());
            statement = std::move(*prepared);
        }
        statement->reset();
        if (auto bound = statement->bind_all(range.first, range.last); !bound)
            return database_failure(options_, bound.error());
        // The range's rows are all read before any is checked, into one buffer the
        // thread reuses; a checked row's views point into it.
        text_.clear();
        held_.clear();
        auto read = [&]() -> Status {
            for (;;) {
                auto stepped = statement->step();
                if (!stepped) return database_failure(options_, stepped.error());
                if (!*stepped) return {};
                auto row = read_row(*statement, !walk.id_column.empty());
                if (!row) return database_failure(options_, row.error());
                HeldRow held{.owner = keep(row->owner), .id = keep(row->id), .has_value = row->value.has_value()};
                if (row->value) held.value = keep(*row->value);
                if (!walk.plain_count.empty()) held.plain = statement->column_int64(3);
                held_.push_back(held);
            }
        }();
        statement->reset();
        TRY(read);
        for (const HeldRow& held : held_) {
            SealedProofRow row{.owner = view(held.owner), .id = view(held.id)};
            if (held.has_value) row.value = view(held.value);
            TRY(walk.check(row, opener, counts));
            counts.plaintext_count += held.plain;
        }
        return {};
    }

private:
    struct Span {
        std::size_t at = 0, size = 0;
    };
    struct HeldRow {
        Span owner, id, value;
        bool has_value = false;
        std::int64_t plain = 0;
    };
    Span keep(std::string_view text) {
        const Span kept{text_.size(), text.size()};
        text_.append(text);
        return kept;
    }
    std::string_view view(Span kept) const { return std::string_view(text_).substr(kept.at, kept.size); }

    db::Connection& connection_;
    std::span<const SealedTableWalk> walks_;
    const SealedProofOptions& options_;
    std::vector<std::optional<db::Statement>> statements_;
    std::string text_;
    std::vector<HeldRow> held_;
};

// The ranges in the order of the walks and of their rowids.
Result<std::vector<RowRange>> split_into_ranges(db::Connection& connection, std::span<const SealedTableWalk> walks,
                                                unsigned threads, const SealedProofOptions& options,
                                                std::int64_t& rows) {
    struct Span {
        std::int64_t first = 0, last = 0, count = 0;
    };
    std::vector<Span> spans;
    rows = 0;
    for (const auto& walk : walks) {
        // The rowids' width stands for the count: each end alone is one lookup
        // (together in one select, or beside a count, they read every page of
        // the table on this one thread before any other starts).
        auto read = connection.query_one(
            "SELECT COALESCE((SELECT MIN(rowid) FROM " + std::string(walk.table) + "), 0), COALESCE((SELECT MAX(rowid) FROM " +
                std::string(walk.table) + "), -1)",
            [](const db::Statement& row) {
                const std::int64_t first = row.column_int64(0), last = row.column_int64(1);
                const auto width = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first) + 1;
                // A width of every rowid wraps to 0 and still holds rows.
                constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
                return Span{first, last,
                            last < first ? 0 : static_cast<std::int64_t>(width == 0 ? most : std::min(width, most))};
            });
        if (!read) return database_failure(options, read.error());
        spans.push_back(*read);
        rows = read->count > std::numeric_limits<std::int64_t>::max() - rows ? std::numeric_limits<std::int64_t>::max()
                                                                              : rows + read->count;
    }
    std::vector<RowRange> ranges;
    for (std::size_t index = 0; index < walks.size(); ++index) {
        const Span& span = spans[index];
        if (span.count == 0) continue;
        const std::int64_t pieces =
            threads > 1 ? std::clamp<std::int64_t>(span.count / kLeastRangeRows, 1, std::int64_t(threads) * kRangesPerThread)
            : options.one_thread_range_rows > 0 ? std::max<std::int64_t>(1, span.count / options.one_thread_range_rows)
                                                : 1;
        // Spread by rowid, which the rows fill nearly densely; an uneven table
        // only makes some ranges larger.
        const auto width = static_cast<std::uint64_t>(span.last) - static_cast<std::uint64_t>(span.first);
        const std::uint64_t step = width / static_cast<std::uint64_t>(pieces) + 1;
        for (std::uint64_t offset = 0; offset <= width; offset += step) {
            const std::uint64_t end = std::min(width, offset + step - 1);
            ranges.push_back({index, static_cast<std::int64_t>(static_cast<std::uint64_t>(span.first) + offset),
                              static_cast<std::int64_t>(static_cast<std::uint64_t>(span.first) + end)});
            if (end == width) break;
        }
    }
    return ranges;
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

// One thread's share: the next range not yet taken, until none is left or a
// failure comes before it.
void prove_ranges(RangeReader& reader, SealedValueOpener& opener, const std::vector<RowRange>& ranges,
                  std::atomic<std::size_t>& next, FirstFailure& failure, SealedProofCounts& counts) {
    for (;;) {
        const std::size_t index = next.fetch_add(1);
        if (index >= ranges.size() || !failure.is_before_failure(index)) return;
        if (auto proven = reader.prove(ranges[index], opener, counts); !proven)
            failure.record(index, std::move(proven).error());
    }
}

std::optional<db::Connection> open_reading_connection(const std::string& path) {
    auto opened = db::Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!opened || !opened->set_busy_timeout(5000)) return std::nullopt;
    // Pages read through a mapping rather than copied by a read call each, a
    // tenth of the proof's time on a large store. A refusal only costs speed.
    (void)opened->execute("PRAGMA mmap_size = 2147418112");
    return std::move(*opened);
}

// Closes the proofs' reading connections after their proofs have answered, one
// thread for the process; what is still queued at exit is closed then.
class ConnectionCloser {
public:
    void close_later(std::vector<db::Connection> connections) {
        {
            std::lock_guard lock(mutex_);
            for (auto& connection : connections) queued_.push_back(std::move(connection));
            if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
        }
        wake_.notify_one();
    }
    ~ConnectionCloser() {
        thread_.request_stop();
        wake_.notify_one();
    }

private:
    void run(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stop.stop_requested() || !queued_.empty(); });
            if (queued_.empty()) return;
            auto closing = std::move(queued_);
            queued_.clear();
            lock.unlock();
            closing.clear();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<db::Connection> queued_;
    std::jthread thread_;  // last: stopped and joined before the queue goes
};

ConnectionCloser& connection_closer() {
    static ConnectionCloser closer;
    return closer;
}

// The walks over `threads` threads and, beside them, the count after the
// walks on a connection of its own. Ranges no thread could take (its
// connection did not open) are left for the caller.
void prove_on_threads(const std::string& path, unsigned threads, std::span<const SealedTableWalk> walks,
                      const SealedProofOptions& options, SealedProofKeys& keys, const std::vector<RowRange>& ranges,
                      std::atomic<std::size_t>& next, FirstFailure& failure, SealedProofCounts& counts,
                      std::optional<Status>& after_walks) {
    std::vector<SealedProofCounts> shares(threads);
    // Closed after the proof has answered: each close unmaps its connection's
    // view of the file, which the kernel does one at a time, so the threads'
    // closes came one after another and took a third as long as the walks.
    std::vector<db::Connection> walked(threads);
    {
        // The threads start together once all are made: a thread made while
        // the earlier ones map the file and fault its pages in waited on them,
        // and the last began up to a fifth of the walks' time after the first.
        std::latch made(1);
        std::vector<std::jthread> running;
        // Released as the block ends, before the threads are joined, however it ends.
        struct Release {
            std::latch& latch;
            ~Release() { latch.count_down(); }
        } release{made};
        running.reserve(shares.size() + 1);
        for (std::size_t index = 0; index < shares.size(); ++index)
            // Each thread opens its own connection (reading the schema anew) at
            // the same time as the others.
            running.emplace_back([&, index] {
                made.wait();
                if (auto connection = open_reading_connection(path)) {
                    {
                        RangeReader reader(*connection, walks, options);
                        SealedValueOpener opener(keys);
                        prove_ranges(reader, opener, ranges, next, failure, shares[index]);
                    }
                    walked[index] = std::move(*connection);
                }
                release_thread_crypto_state();
            });
        if (options.after_walks)
            running.emplace_back([&] {
                made.wait();
                if (auto connection = open_reading_connection(path))
                    after_walks = options.after_walks(*connection, counts);
            });
    }
    std::erase_if(walked, [](const db::Connection& connection) { return !connection.is_open(); });
    connection_closer().close_later(std::move(walked));
    for (const auto& share : shares) {
        counts.protected_count += share.protected_count;
        counts.plaintext_count += share.plaintext_count;
    }
}

}  // namespace

Result<SealedProofCounts> prove_sealed_values(db::Connection& connection, OsKeyringKeyStore& keys,
                                              std::span<const SealedTableWalk> walks,
                                              const SealedProofOptions& options) {
    const char* file = sqlite3_db_filename(connection.handle(), "main");
    const std::string path = file ? file : "";
    const bool own_moment = sqlite3_get_autocommit(connection.handle()) != 0;
    unsigned threads = options.threads == 0 ? sealed_proof_cores() : options.threads;
    const bool is_reading_connection = sqlite3_db_readonly(connection.handle(), "main") != 0;
    if (!own_moment || path.empty() || is_reading_connection) threads = 1;
    // One thread walks on a reading connection of its own, in a read
    // transaction there, so its pages come mapped too; the caller's connection
    // is left as it was.
    if (threads == 1 && own_moment && !path.empty() && !is_reading_connection)
        if (auto reading = open_reading_connection(path)) return prove_sealed_values(*reading, keys, walks, options);
    SealedProofKeys proof_keys(connection, keys);
    if (options.first_key) TRY(proof_keys.load(*options.first_key));

    // The write lock while the ranges are read: no writer commits in between, so
    // every connection reads the same rows. One connection alone needs only a
    // read transaction for that.
    bool holds_write_lock = false;
    if (own_moment) {
        holds_write_lock = threads > 1 && connection.execute("BEGIN IMMEDIATE").has_value();
        if (!holds_write_lock) {
            threads = 1;
            if (auto begun = connection.execute("BEGIN"); !begun) return database_failure(options, begun.error());
        }
    }
    auto proven = [&]() -> Result<SealedProofCounts> {
        std::int64_t rows = 0;
        const auto ranges = TRY(split_into_ranges(connection, walks, threads, options, rows));
        if (options.threads == 0 && rows < kRowsForThreads) threads = 1;
        threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(ranges.size(), 1)));
        std::atomic<std::size_t> next{0};
        FirstFailure failure;
        SealedProofCounts counts;
        std::optional<Status> after_walks;
        if (threads > 1)
            prove_on_threads(path, threads, walks, options, proof_keys, ranges, next, failure, counts, after_walks);
        // One thread, or what threads whose connection did not open left, on the caller's connection.
        if (next.load() < ranges.size()) {
            RangeReader reader(connection, walks, options);
            SealedValueOpener opener(proof_keys);
            prove_ranges(reader, opener, ranges, next, failure, counts);
        }
        // The first failing value comes before anything the count finds.
        if (auto error = failure.error()) return std::unexpected(*error);
        if (options.after_walks && !after_walks) after_walks = options.after_walks(connection, counts);
        if (after_walks) TRY(*after_walks);
        return counts;
    }();
    if (own_moment) (void)connection.execute("ROLLBACK");
    return proven;
}

}  // namespace orvel
