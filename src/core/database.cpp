#include "core/database.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <optional>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <mimalloc.h>
#include <unistd.h>

#include "core/busy_waiters.h"

namespace orvel::db {

namespace detail {

struct CachedEntry {
    std::string sql;
    sqlite3_stmt* statement = nullptr;
    bool is_in_use = false;
};

// Idle prepared statements of one connection keyed by SQL text, least recently
// used first out. Shared with checked-out statements so that one destroyed
// after its connection finalizes itself instead of touching freed memory.
class StatementCache {
public:
    // Above the distinct statements of one Quarn turn on its kept connection (the
    // store opening, the acceptance and every round): a cycle longer than the
    // cache would miss on every statement, least recently used going first.
    static constexpr std::size_t kCapacity = 256;

    ~StatementCache() { close(); }

    // The idle statement for sql, marked in use, or nullptr.
    CachedEntry* check_out(std::string_view sql) {
        if (is_closed_) return nullptr;
        auto found = index_.find(std::string(sql));
        if (found == index_.end() || found->second->is_in_use) return nullptr;
        entries_.splice(entries_.end(), entries_, found->second);
        found->second->is_in_use = true;
        return &*found->second;
    }

    // Adds a freshly prepared statement (in use), or nullptr when sql is
    // already cached (checked out elsewhere) or the cache is closed.
    CachedEntry* insert(std::string_view sql, sqlite3_stmt* statement) {
        if (is_closed_) return nullptr;
        std::string key(sql);
        if (index_.contains(key)) return nullptr;
        evict_idle_beyond(kCapacity - 1);
        entries_.push_back(CachedEntry{key, statement, true});
        auto position = std::prev(entries_.end());
        index_.emplace(std::move(key), position);
        return &*position;
    }

    void give_back(CachedEntry* entry) {
        if (is_closed_) {
            sqlite3_finalize(entry->statement);
            entry->statement = nullptr;
            return;
        }
        sqlite3_reset(entry->statement);
        sqlite3_clear_bindings(entry->statement);
        entry->is_in_use = false;
    }

    // Finalizes idle statements; checked-out ones finalize on give_back.
    void close() {
        if (is_closed_) return;
        is_closed_ = true;
        for (auto& entry : entries_)
            if (!entry.is_in_use) {
                sqlite3_finalize(entry.statement);
                entry.statement = nullptr;
            }
        index_.clear();
    }

private:
    void evict_idle_beyond(std::size_t keep) {
        for (auto it = entries_.begin(); it != entries_.end() && entries_.size() > keep;) {
            if (it->is_in_use) {
                ++it;
                continue;
            }
            sqlite3_finalize(it->statement);
            index_.erase(it->sql);
            it = entries_.erase(it);
        }
    }

    std::list<CachedEntry> entries_;  // front = least recently used
    std::unordered_map<std::string, std::list<CachedEntry>::iterator> index_;
    bool is_closed_ = false;
};

}  // namespace detail

namespace {

// Texts up to this size keep their statements in the connection's cache.
constexpr std::size_t kKeptExecuteBytes = 4096;

// A pragma does part of its work while it is prepared, so a kept one would
// skip it when run again; a statement behind a comment is not looked into.
bool may_keep_statement(std::string_view text) {
    const auto start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return false;
    text.remove_prefix(start);
    const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (!is_letter(text.front())) return false;
    constexpr std::string_view pragma = "pragma";
    if (text.size() < pragma.size()) return true;
    for (std::size_t i = 0; i < pragma.size(); ++i)
        if ((text[i] | 0x20) != pragma[i]) return true;
    return false;
}

std::string message_of(sqlite3* connection) {
    const char* text = connection ? sqlite3_errmsg(connection) : nullptr;
    return text ? text : sqlite3_errstr(SQLITE_NOMEM);
}

std::unexpected<std::string> code_error(int code) { return fail(sqlite3_errstr(code)); }

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '/';
}

// "file:" URI naming exactly this path: every byte that could start a query,
// a fragment or an escape is percent-encoded.
std::string file_uri(const std::string& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = path.starts_with('/') ? "file://" : "file:";
    for (unsigned char c : path) {
        if (is_unreserved(c)) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 0x0F];
        }
    }
    return uri;
}

// Whether the text after the first statement holds more than white space and comments.
bool holds_another_statement(sqlite3* connection, const char* tail, const char* end) {
    while (tail < end) {
        sqlite3_stmt* next = nullptr;
        const char* rest = nullptr;
        // Text that does not even prepare is more than white space and comments.
        if (sqlite3_prepare_v2(connection, tail, static_cast<int>(end - tail), &next, &rest) != SQLITE_OK)
            return true;
        if (next) {
            sqlite3_finalize(next);
            return true;
        }
        if (rest == tail) break;
        tail = rest;
    }
    return false;
}

}  // namespace

std::string quote_identifier(std::string_view name) {
    std::string quoted = "\"";
    for (char c : name) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// --- Statement -------------------------------------------------------------

Statement::Statement(sqlite3_stmt* statement, std::shared_ptr<detail::StatementCache> cache,
                     detail::CachedEntry* entry)
    : statement_(statement), cache_(std::move(cache)), entry_(entry) {}

Statement::Statement(Statement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)),
      cache_(std::move(other.cache_)),
      entry_(std::exchange(other.entry_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        statement_ = std::exchange(other.statement_, nullptr);
        cache_ = std::move(other.cache_);
        entry_ = std::exchange(other.entry_, nullptr);
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
    if (entry_) {
        cache_->give_back(entry_);
    } else if (statement_) {
        sqlite3_finalize(statement_);
    }
    statement_ = nullptr;
    entry_ = nullptr;
    cache_.reset();
}

std::unexpected<std::string> Statement::error() const { return fail(message_of(sqlite3_db_handle(statement_))); }

Status Statement::bind_int64(int index, std::int64_t value) {
    if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) return error();
    return {};
}

Status Statement::bind_double(int index, double value) {
    if (sqlite3_bind_double(statement_, index, value) != SQLITE_OK) return error();
    return {};
}

Status Statement::bind_text(int index, std::string_view value) {
    if (sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
        SQLITE_OK)
        return error();
    return {};
}

Status Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
    // A null data pointer would bind NULL instead of an empty blob.
    static constexpr std::uint8_t kEmpty = 0;
    const void* data = value.empty() ? &kEmpty : value.data();
    if (sqlite3_bind_blob64(statement_, index, data, value.size(), SQLITE_TRANSIENT) != SQLITE_OK) return error();
    return {};
}

Status Statement::bind_null(int index) {
    if (sqlite3_bind_null(statement_, index) != SQLITE_OK) return error();
    return {};
}

Result<bool> Statement::step() {
    const int code = [&] {
        BusyRetryScope retry;
        return sqlite3_step(statement_);
    }();
    switch (code) {
        case SQLITE_ROW: return true;
        case SQLITE_DONE: return false;
        default: return error();
    }
}

void Statement::reset() { sqlite3_reset(statement_); }

int Statement::column_count() const { return sqlite3_column_count(statement_); }

std::string_view Statement::column_name(int column) const {
    const char* name = sqlite3_column_name(statement_, column);
    return name ? name : "";
}

bool Statement::is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

std::string Statement::column_text(int column) const {
    const auto* text = sqlite3_column_text(statement_, column);
    const int size = sqlite3_column_bytes(statement_, column);
    if (!text) return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::optional<std::string> Statement::column_optional_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return column_text(column);
}

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(statement_, column); }

std::optional<std::int64_t> Statement::column_optional_int64(int column) const {
    if (is_null(column)) return std::nullopt;
    return column_int64(column);
}

double Statement::column_double(int column) const { return sqlite3_column_double(statement_, column); }

Blob Statement::column_blob(int column) const {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
    const int size = sqlite3_column_bytes(statement_, column);
    if (!data) return {};
    return Blob(data, data + size);
}

std::string_view Statement::sql() const {
    const char* text = statement_ ? sqlite3_sql(statement_) : nullptr;
    return text ? text : "";
}

// --- Connection ------------------------------------------------------------

Connection::Connection(sqlite3* connection)
    : connection_(connection), cache_(std::make_shared<detail::StatementCache>()) {}

Connection::Connection(Connection&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        connection_ = std::exchange(other.connection_, nullptr);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
    if (cache_) cache_->close();
    cache_.reset();
    // close_v2 waits for statements still checked out to be finalized.
    if (connection_) {
        forget_busy_wait(connection_);
        sqlite3_close_v2(connection_);
    }
    connection_ = nullptr;
}

namespace {

// SQLite gives every new page cache a block of 20 pages up front. Each CHECK
// with an IN list opens a temporary index per written row, so that block was
// taken and given back on every insert and update, and its return shrank the
// heap each time. Pages are taken one at a time instead. Nothing reads SQLite's
// memory statistics, and keeping them took a process-wide mutex around every
// allocation (a few percent of the start-up). Only possible before SQLite
// starts; if something else started it first, its defaults stay.
//
// SQLite allocates from mimalloc, the app's allocator, in every program: a new
// workspace's set-up reparses its whole schema a few hundred times, and the
// sanitizer runtime's allocator made that parsing four times slower in the
// test programs (SQLite is not instrumented, so nothing was checked by it).
void* sqlite_malloc(int size) { return mi_malloc(static_cast<std::size_t>(size)); }
void sqlite_free(void* block) { mi_free(block); }
void* sqlite_realloc(void* block, int size) { return mi_realloc(block, static_cast<std::size_t>(size)); }
int sqlite_size(void* block) { return static_cast<int>(mi_usable_size(block)); }
int sqlite_roundup(int size) { return static_cast<int>(mi_good_size(static_cast<std::size_t>(size))); }
int sqlite_init(void*) { return SQLITE_OK; }
void sqlite_shutdown(void*) {}

void configure_sqlite_once() {
    static const bool configured = [] {
        static const sqlite3_mem_methods methods{sqlite_malloc,  sqlite_free, sqlite_realloc, sqlite_size,
                                                 sqlite_roundup, sqlite_init, sqlite_shutdown, nullptr};
        const bool allocator = sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK;
        const bool pages = sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0) == SQLITE_OK;
        const bool statistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
        return allocator && pages && statistics;
    }();
    (void)configured;
}

// Done as the program loads as well: a first use of SQLite that does not come
// through `Connection::open` (the backup check opens its handle itself) would
// start it with its defaults, and they stay for the life of the process.
[[maybe_unused]] const bool configured_at_load = (configure_sqlite_once(), true);

}  // namespace

Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
    configure_sqlite_once();
    const std::string& name = path.native();
    // A NUL would silently cut the name short and open some other file.
    if (name.find('\0') != std::string::npos) return code_error(SQLITE_CANTOPEN);
    std::string target = name;
    if (name != ":memory:" && !name.empty()) {
        target = file_uri(name);
        flags |= SQLITE_OPEN_URI;
        // A database the app creates is its user's alone; SQLite gives its
        // journal and WAL the database file's mode, and an empty file is a new database.
        if (flags & SQLITE_OPEN_CREATE) {
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd >= 0) ::close(fd);
        }
    }
    sqlite3* handle = nullptr;
    const int code = sqlite3_open_v2(target.c_str(), &handle, flags, nullptr);
    if (code != SQLITE_OK) {
        std::string message = handle ? message_of(handle) : sqlite3_errstr(code);
        sqlite3_close_v2(handle);
        return fail(std::move(message));
    }
    sqlite3_extended_result_codes(handle, 1);
    return Connection(handle);
}

Result<bool> Connection::has_table(std::string_view name) {
    auto found = TRY(query_optional("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                                    [](const Statement&) { return true; }, name));
    return found.has_value();
}

Status Connection::execute(std::string_view sql) {
    // Short texts (transaction control, a table ensured before each use) run
    // again and again: their statements are kept in the cache, each under the
    // text from its start to the end, so the next run parses nothing. Longer
    // ones are migration scripts that run once.
    const bool is_kept = cache_ && sql.size() <= kKeptExecuteBytes;
    const char* cursor = sql.data();
    const char* end = sql.data() + sql.size();
    while (cursor < end) {
        const std::string_view remainder(cursor, static_cast<std::size_t>(end - cursor));
        std::optional<Statement> statement;
        const char* rest = nullptr;
        if (auto* entry = is_kept ? cache_->check_out(remainder) : nullptr) {
            statement.emplace(Statement(entry->statement, cache_, entry));
            rest = cursor + std::strlen(sqlite3_sql(entry->statement));
        } else {
            sqlite3_stmt* raw = nullptr;
            if (sqlite3_prepare_v2(connection_, cursor, static_cast<int>(end - cursor), &raw, &rest) != SQLITE_OK)
                return fail(message_of(connection_));
            if (!raw) {
                if (rest == cursor) break;
                cursor = rest;
                continue;
            }
            // The tail of a kept statement is found again from its own text.
            const char* text = sqlite3_sql(raw);
            auto* kept = is_kept && text && std::strlen(text) == static_cast<std::size_t>(rest - cursor) &&
                                 may_keep_statement(text)
                             ? cache_->insert(remainder, raw)
                             : nullptr;
            if (kept)
                statement.emplace(Statement(kept->statement, cache_, kept));
            else
                statement.emplace(Statement(raw, nullptr, nullptr));
        }
        while (TRY(statement->step())) {
        }
        cursor = rest;
    }
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    const char* rest = nullptr;
    if (sqlite3_prepare_v2(connection_, sql.data(), static_cast<int>(sql.size()), &raw, &rest) != SQLITE_OK)
        return fail(message_of(connection_));
    if (!raw) return fail("the SQL text holds no statement");
    Statement statement(raw, nullptr, nullptr);
    // A second statement would be silently skipped by step().
    if (holds_another_statement(connection_, rest, sql.data() + sql.size()))
        return fail("the SQL text holds more than one statement");
    return statement;
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
    if (auto* entry = cache_->check_out(sql)) return Statement(entry->statement, cache_, entry);
    auto statement = TRY(prepare(sql));
    if (auto* entry = cache_->insert(sql, statement.statement_)) {
        statement.statement_ = nullptr;
        return Statement(entry->statement, cache_, entry);
    }
    // The same text is already checked out (a nested use): a private copy.
    return statement;
}

Status Connection::set_busy_timeout(int milliseconds) {
    if (install_busy_wait(connection_, milliseconds) != SQLITE_OK) return fail(message_of(connection_));
    return {};
}

std::int64_t Connection::changes() const { return sqlite3_changes64(connection_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(connection_); }

std::string Connection::error_message() const { return message_of(connection_); }

// --- Transaction -----------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& connection, const char* sql) {
    TRY(connection.execute(sql));
    return Transaction(connection.handle());
}

Result<Transaction> Transaction::immediate(Connection& connection) { return begin(connection, "BEGIN IMMEDIATE"); }

Result<Transaction> Transaction::deferred(Connection& connection) { return begin(connection, "BEGIN DEFERRED"); }

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
    if (this != &other) {
        (void)rollback();
        connection_ = std::exchange(other.connection_, nullptr);
    }
    return *this;
}

Transaction::~Transaction() { (void)rollback(); }

Status Transaction::commit() {
    if (!connection_) return fail("the transaction has already ended");
    const bool has_written = sqlite3_txn_state(connection_, nullptr) == SQLITE_TXN_WRITE;
    const int code = [&] {
        BusyRetryScope retry;
        return sqlite3_exec(connection_, "COMMIT", nullptr, nullptr, nullptr);
    }();
    if (code != SQLITE_OK) return fail(message_of(connection_));
    // Whoever waits for the file tries again now, not at the end of its sleep.
    if (has_written) wake_busy_waiters(connection_);
    connection_ = nullptr;
    return {};
}

Status Transaction::rollback() {
    if (!connection_) return {};
    sqlite3* connection = std::exchange(connection_, nullptr);
    // SQLite may already have rolled back by itself (for example on SQLITE_FULL).
    if (sqlite3_get_autocommit(connection)) return {};
    const bool has_written = sqlite3_txn_state(connection, nullptr) == SQLITE_TXN_WRITE;
    if (sqlite3_exec(connection, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail(message_of(connection));
    if (has_written) wake_busy_waiters(connection);
    return {};
}

// --- Helpers ---------------------------------------------------------------

Result<int> run_online_backup(sqlite3* destination, sqlite3* source, const char* schema, const BackupPacing& pacing) {
    sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source, schema);
    if (!backup) return fail(sqlite3_errmsg(destination));
    const auto started = std::chrono::steady_clock::now();
    int busy = 0;
    int code = SQLITE_OK;
    for (;;) {
        const bool whole = pacing.whole_after && std::chrono::steady_clock::now() - started >= *pacing.whole_after;
        code = [&] {
            BusyRetryScope retry;
            return sqlite3_backup_step(backup, whole ? -1 : pacing.pages);
        }();
        if (code == SQLITE_DONE) break;
        if (code != SQLITE_OK && code != SQLITE_BUSY && code != SQLITE_LOCKED) break;
        // The whole-copy step waited out its busy timeout and was still refused.
        if (code != SQLITE_OK && (whole || (pacing.busy_attempts > 0 && ++busy >= pacing.busy_attempts))) break;
        std::this_thread::sleep_for(pacing.pause);
    }
    sqlite3_backup_finish(backup);
    return code;
}

Result<std::vector<std::string>> table_columns(Connection& connection, std::string_view table) {
    auto statement = TRY(connection.prepare_cached("PRAGMA table_info(" + quote_identifier(table) + ")"));
    TRY(statement.bind_all());
    std::vector<std::string> names;
    while (TRY(statement.step())) names.push_back(statement.column_text(1));
    return names;
}

Status ensure_column(Connection& connection, std::string_view table, std::string_view column,
                     std::string_view definition, ColumnErrorText error_text) {
    auto has_column = [&]() -> Result<bool> {
        auto names = TRY(table_columns(connection, table));
        return std::ranges::find(names, column) != names.end();
    };
    if (TRY(has_column())) return {};
    std::string sql = "ALTER TABLE " + quote_identifier(table) + " ADD COLUMN " + quote_identifier(column);
    if (!definition.empty()) sql += " " + std::string(definition);
    auto added = connection.execute(sql);
    if (added) return {};
    // Two connections may race to add the same column; the loser's ALTER fails
    // although the column is now there.
    auto now = has_column();
    if (now && *now) return {};
    if (error_text == ColumnErrorText::database_only) return std::unexpected(std::move(added).error());
    return fail("Unable to add " + std::string(table) + "." + std::string(column) + ": " + added.error());
}

}  // namespace orvel::db
