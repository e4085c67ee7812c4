/*
 * Remembers, per thread, which stores have been proved while a scope is active. Recording and
 * lookup build the same key from store, key id and file, and the outermost scope's end drops every
 * record. The tally of opened values is separate and shared by all threads.
 */
#include "ombrel/crypto/proven_within_start.h"

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <string>

namespace orvel {

namespace {

// A record with `opened` set answers both kinds of lookup; one without it answers only those that
// did not ask for opening.
struct Proven {
    bool opened = false;
    std::int64_t count = 0;
};

struct StartProofs {
    bool active = false;
    std::map<std::string, Proven, std::less<>> stores;
};

thread_local StartProofs start_proofs;
std::atomic<std::uint64_t> opened_values{0};

// The file as the file system knows it, so a file put in its place is a new one.
std::optional<std::string> store_key(db::Connection& connection, std::string_view store, std::string_view key_id) {
    const char* file = sqlite3_db_filename(connection.handle(), "main");
    // An in-memory or temporary database has no file name, so it gets no key and nothing is kept
    // for it.
    if (!file || !*file) return std::nullopt;
    struct stat status{};
    if (::stat(file, &status) != 0) return std::nullopt;
    std::string key(store);
    // The separator keeps neighbouring parts from running together: "ab" with "c" must differ from
    // "a" with "bc".
    key += '\n';
    key += key_id;
    key += '\n';
    key += std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + '\n' + file;
    return key;
}

}  // namespace

// The initializer reads the flag before the body sets it, so a nested scope gets false.
StartProofScope::StartProofScope() : outer_(!start_proofs.active) { start_proofs.active = true; }

StartProofScope::~StartProofScope() {
    // A nested scope must leave the records to the enclosing one.
    if (!outer_) return;
    start_proofs.active = false;
    start_proofs.stores.clear();
}

std::optional<std::int64_t> proven_within_start(db::Connection& connection, std::string_view store,
                                                std::string_view key_id, bool opened) {
    if (!start_proofs.active) return std::nullopt;
    const auto key = store_key(connection, store, key_id);
    if (!key) return std::nullopt;
    const auto found = start_proofs.stores.find(*key);
    if (found == start_proofs.stores.end() || (opened && !found->second.opened)) return std::nullopt;
    return found->second.count;
}

void record_proven_within_start(db::Connection& connection, std::string_view store, std::string_view key_id,
                                bool opened, std::int64_t count) {
    // A proof inside a transaction saw writes that may yet be rolled back.
    if (!keeps_for_start(connection)) return;
    if (auto key = store_key(connection, store, key_id)) {
        auto& proven = start_proofs.stores[*key];
        if (proven.opened && !opened) return;  // a fuller proof stands
        proven = Proven{opened, count};
    }
}

bool keeps_for_start(db::Connection& connection) {
    // SQLite's autocommit is off between BEGIN and its COMMIT or ROLLBACK.
    return start_proofs.active && sqlite3_get_autocommit(connection.handle()) != 0;
}

// Relaxed order is enough for a bare tally that guards no other data.
std::uint64_t sealed_values_opened_for_testing() { return opened_values.load(std::memory_order_relaxed); }

void count_sealed_value_opened() { opened_values.fetch_add(1, std::memory_order_relaxed); }

}  // namespace orvel
