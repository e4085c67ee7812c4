#pragma once
// A small RAII wrapper over the sqlite3 C API. Every error is SQLite's own
// message with no prefix. Nothing here throws.
//
// A Connection is used from one thread at a time. Statements, cached or not,
// must not outlive their Connection's use, but destroying them late is safe.
//
//   auto conn = TRY(db::Connection::open(path));
//   TRY(conn.run("INSERT INTO t (id, name) VALUES (?, ?)", id, name));
//   auto names = TRY(conn.query_all("SELECT name FROM t WHERE id > ?",
//       [](const db::Statement& row) { return row.column_text(0); }, 10));
//   auto count = TRY(conn.query_scalar<std::int64_t>("SELECT count(*) FROM t"));
#include <sqlite3.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.h"

namespace orvel::db {

using Blob = std::vector<std::uint8_t>;

inline constexpr int kDefaultOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

namespace detail {
class StatementCache;
struct CachedEntry;

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_result : std::false_type {};
template <class T> struct is_result<std::expected<T, std::string>> : std::true_type {};
}  // namespace detail

// "name" with inner quotes doubled, for table and column names in SQL text.
std::string quote_identifier(std::string_view name);

// A prepared statement. Parameter indexes start at 1, column indexes at 0
// (as in SQLite). Move-only; finalized, or handed back to its connection's
// cache (reset, bindings cleared), when destroyed.
class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    Status bind_int64(int index, std::int64_t value);
    Status bind_double(int index, double value);
    Status bind_text(int index, std::string_view value);
    Status bind_blob(int index, std::span<const std::uint8_t> value);
    Status bind_null(int index);
    // Any of: integers, bool, floating point, text (std::string, string_view,
    // const char*), Blob / byte spans, std::nullopt, nullptr, std::optional<T>.
    template <class T> Status bind(int index, const T& value);
    // Binds args to parameters 1..N; the statement must take exactly N.
    template <class... Args> Status bind_all(const Args&... args);

    // true: a row is ready to read; false: the statement has finished.
    Result<bool> step();
    // Back to the start, keeping the bindings.
    void reset();

    int column_count() const;
    std::string_view column_name(int column) const;
    bool is_null(int column) const;
    std::string column_text(int column) const;  // NULL reads as ""
    std::optional<std::string> column_optional_text(int column) const;
    std::int64_t column_int64(int column) const;  // NULL reads as 0
    std::optional<std::int64_t> column_optional_int64(int column) const;
    double column_double(int column) const;
    Blob column_blob(int column) const;
    // Typed reader for the types above, std::optional<T> included.
    template <class T> T column(int column) const;

    std::string_view sql() const;
    sqlite3_stmt* handle() const { return statement_; }

private:
    friend class Connection;
    Statement(sqlite3_stmt* statement, std::shared_ptr<detail::StatementCache> cache,
              detail::CachedEntry* entry);
    std::unexpected<std::string> error() const;
    void release();

    sqlite3_stmt* statement_ = nullptr;
    std::shared_ptr<detail::StatementCache> cache_;  // set when cached
    detail::CachedEntry* entry_ = nullptr;
};

// One open SQLite connection. Move-only; closed when destroyed.
class Connection {
public:
    // Opens a file path. The path is always handed to SQLite as a
    // percent-encoded "file:" URI, so characters such as '?' or '#' in it
    // cannot add URI parameters; ":memory:" opens a private in-memory database.
    static Result<Connection> open(const std::filesystem::path& path, int flags = kDefaultOpenFlags);

    Connection() = default;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // One or more statements; any rows they return are ignored.
    Status execute(std::string_view sql);
    // Exactly one statement.
    Result<Statement> prepare(std::string_view sql);
    // From this connection's cache keyed by the SQL text; prepared on a miss.
    Result<Statement> prepare_cached(std::string_view sql);

    // One statement with bound args, stepped to completion (rows ignored).
    template <class... Args> Status run(std::string_view sql, const Args&... args);
    // read(const Statement&) returns T or Result<T>.
    // query_one fails with "Query returned no rows" when there is none.
    template <class Reader, class... Args>
    auto query_one(std::string_view sql, Reader&& read, const Args&... args);
    template <class Reader, class... Args>
    auto query_optional(std::string_view sql, Reader&& read, const Args&... args);
    template <class Reader, class... Args>
    auto query_all(std::string_view sql, Reader&& read, const Args&... args);
    // Column 0 of the first row; fails when there is no row.
    template <class T, class... Args> Result<T> query_scalar(std::string_view sql, const Args&... args);
    // Whether the schema has a table of this name.
    Result<bool> has_table(std::string_view name);

    Status set_busy_timeout(int milliseconds);
    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;
    std::string error_message() const;
    sqlite3* handle() const { return connection_; }
    bool is_open() const { return connection_ != nullptr; }

private:
    explicit Connection(sqlite3* connection);
    void close();

    sqlite3* connection_ = nullptr;
    std::shared_ptr<detail::StatementCache> cache_;
};

// BEGIN on creation; ROLLBACK on destruction unless committed.
class Transaction {
public:
    static Result<Transaction> immediate(Connection& connection);
    static Result<Transaction> deferred(Connection& connection);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&& other) noexcept;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    // On failure the transaction stays open and is rolled back on destruction.
    Status commit();
    Status rollback();

private:
    explicit Transaction(sqlite3* connection) : connection_(connection) {}
    static Result<Transaction> begin(Connection& connection, const char* sql);

    sqlite3* connection_ = nullptr;  // null once committed or rolled back
};

// How an online backup steps: `pages` a step (-1: the rest at once) with `pause`
// after a step that left pages or met a busy source. After `whole_after` the
// rest goes in one step, and a busy source then ends the copy; without it a
// busy source is tried `busy_attempts` times (0: until it lets go).
struct BackupPacing {
    int pages = -1;
    std::chrono::milliseconds pause{100};
    std::optional<std::chrono::milliseconds> whole_after;
    int busy_attempts = 50;
};

// SQLite's online backup of the source's `schema` into the destination's main
// database, stepped as paced: the code of the last step (SQLITE_DONE once
// whole), or the destination's message when the backup could not begin.
Result<int> run_online_backup(sqlite3* destination, sqlite3* source, const char* schema, const BackupPacing& pacing);

// Column names of a table in declared order, via the cached PRAGMA table_info;
// empty when the table does not exist.
Result<std::vector<std::string>> table_columns(Connection& connection, std::string_view table);

// Adds column (byte-wise name match) with the given definition, e.g.
// "TEXT NOT NULL DEFAULT ''", when the table lacks it. Failure:
// "Unable to add <table>.<column>: <SQLite message>", or the SQLite message
// alone for callers whose readers expect the database's text. When another
// connection added the column meanwhile, that counts as success.
enum class ColumnErrorText { named, database_only };
Status ensure_column(Connection& connection, std::string_view table, std::string_view column,
                     std::string_view definition, ColumnErrorText error_text = ColumnErrorText::named);

// ---------------------------------------------------------------------------
// Template definitions.

template <class T>
Status Statement::bind(int index, const T& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (detail::is_optional<V>::value) {
        if (!value) return bind_null(index);
        return bind(index, *value);
    } else if constexpr (std::is_same_v<V, std::nullopt_t> || std::is_same_v<V, std::nullptr_t>) {
        return bind_null(index);
    } else if constexpr (std::is_same_v<V, bool>) {
        return bind_int64(index, value ? 1 : 0);
    } else if constexpr (std::is_integral_v<V>) {
        if constexpr (std::is_unsigned_v<V> && sizeof(V) >= sizeof(std::int64_t)) {
            if (value > static_cast<V>(std::numeric_limits<std::int64_t>::max()))
                return fail("integer too large to bind");
        }
        return bind_int64(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_floating_point_v<V>) {
        return bind_double(index, static_cast<double>(value));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return bind_text(index, std::string_view(value));
    } else if constexpr (std::is_convertible_v<const T&, std::span<const std::uint8_t>>) {
        return bind_blob(index, std::span<const std::uint8_t>(value));
    } else {
        static_assert(sizeof(V) == 0, "type cannot be bound to a SQLite parameter");
    }
}

template <class... Args>
Status Statement::bind_all(const Args&... args) {
    const int expected = sqlite3_bind_parameter_count(statement_);
    if (expected != static_cast<int>(sizeof...(Args)))
        return fail("statement takes " + std::to_string(expected) + " parameters, " +
                    std::to_string(sizeof...(Args)) + " given");
    int index = 0;
    Status status;
    (void)((status = bind(++index, args), status.has_value()) && ...);
    return status;
}

template <class T>
T Statement::column(int column) const {
    if constexpr (detail::is_optional<T>::value) {
        if (is_null(column)) return std::nullopt;
        return this->column<typename T::value_type>(column);
    } else if constexpr (std::is_same_v<T, bool>) {
        return column_int64(column) != 0;
    } else if constexpr (std::is_integral_v<T>) {
        return static_cast<T>(column_int64(column));
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(column_double(column));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return column_text(column);
    } else if constexpr (std::is_same_v<T, Blob>) {
        return column_blob(column);
    } else {
        static_assert(sizeof(T) == 0, "type cannot be read from a SQLite column");
    }
}

namespace detail {
// Calls read(row); a Result is passed through, a plain value wrapped.
template <class Reader>
auto read_row(Reader& read, const Statement& row) {
    using R = std::invoke_result_t<Reader&, const Statement&>;
    if constexpr (is_result<R>::value) {
        return read(row);
    } else {
        return Result<R>(read(row));
    }
}
template <class Reader>
using row_type = typename decltype(read_row(std::declval<Reader&>(), std::declval<const Statement&>()))::value_type;
}  // namespace detail

template <class... Args>
Status Connection::run(std::string_view sql, const Args&... args) {
    auto statement = TRY(prepare_cached(sql));
    TRY(statement.bind_all(args...));
    while (TRY(statement.step())) {
    }
    return {};
}

template <class Reader, class... Args>
auto Connection::query_one(std::string_view sql, Reader&& read, const Args&... args) {
    using T = detail::row_type<Reader>;
    return [&]() -> Result<T> {
        auto statement = TRY(prepare_cached(sql));
        TRY(statement.bind_all(args...));
        if (!TRY(statement.step())) return fail("Query returned no rows");
        return detail::read_row(read, statement);
    }();
}

template <class Reader, class... Args>
auto Connection::query_optional(std::string_view sql, Reader&& read, const Args&... args) {
    using T = detail::row_type<Reader>;
    return [&]() -> Result<std::optional<T>> {
        auto statement = TRY(prepare_cached(sql));
        TRY(statement.bind_all(args...));
        if (!TRY(statement.step())) return std::optional<T>();
        return std::optional<T>(TRY(detail::read_row(read, statement)));
    }();
}

template <class Reader, class... Args>
auto Connection::query_all(std::string_view sql, Reader&& read, const Args&... args) {
    using T = detail::row_type<Reader>;
    return [&]() -> Result<std::vector<T>> {
        auto statement = TRY(prepare_cached(sql));
        TRY(statement.bind_all(args...));
        std::vector<T> rows;
        while (TRY(statement.step())) rows.push_back(TRY(detail::read_row(read, statement)));
        return rows;
    }();
}

template <class T, class... Args>
Result<T> Connection::query_scalar(std::string_view sql, const Args&... args) {
    return query_one(sql, [](const Statement& row) { return row.column<T>(0); }, args...);
}

}  // namespace orvel::db
