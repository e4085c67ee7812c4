#pragma once
// The writers of this process that wait for a database file another of its
// connections holds. A connection given a busy timeout sleeps between tries
// as SQLite's own handler does (1 ms growing to 100 ms), but a transaction of
// this process that ends on the same file wakes it at once, and it is counted
// while it sleeps: a long export working in batches can tell that someone
// waits, end its batch and let them in, and never leave the file idle for a
// writer that is not there.
#include <chrono>
#include <cstdint>
#include <cstddef>

#include <sqlite3.h>

namespace orvel::db {

// Makes `handle` wait up to `milliseconds` for a busy file as above; 0 or
// less removes the handler (a busy file fails at once). SQLite's result code.
int install_busy_wait(sqlite3* handle, int milliseconds);

// The wait `install_busy_wait` gave `handle`, in milliseconds (0: none), for
// the tests that check what a connection was opened with: PRAGMA busy_timeout
// reads 0 for a handler of one's own.
int busy_wait_milliseconds_for_testing(sqlite3* handle);
// Said as the connection closes.
void forget_busy_wait(sqlite3* handle);

// Wakes the writers sleeping for the file of `handle`: called once a write
// transaction on it has ended.
void wake_busy_waiters(sqlite3* handle);

// The connections of this process sleeping now for the file of `handle`.
std::size_t busy_waiters(sqlite3* handle);

// Wakes them and waits until each one sleeping now has tried the file again
// and its statement has returned, with the file or without it (or `longest`
// has passed), so a holder that just let go does not take the file back
// before them.
void let_busy_waiters_in(sqlite3* handle, std::chrono::milliseconds longest);
// How many times, in this process, let_busy_waiters_in found writers sleeping
// and waited for them.
std::uint64_t busy_waiter_hand_overs_for_testing();

// Held on a connection's thread around a SQLite call that may wait for the
// file (a step, a commit, a backup step, a journal mode switch). The try that
// follows a wait counts as waiting only inside such a scope, and ends with it
// on every path out, so no thread stays counted once its call has returned.
class BusyRetryScope {
public:
    BusyRetryScope() noexcept;
    ~BusyRetryScope();
    BusyRetryScope(const BusyRetryScope&) = delete;
    BusyRetryScope& operator=(const BusyRetryScope&) = delete;
};

}  // namespace orvel::db
