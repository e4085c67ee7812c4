/*
 * Holds the codes in one map behind one mutex, which each operation keeps locked from its first
 * step to its return. When the lock is refused, the operation fails with kCacheUnavailable and
 * leaves the map untouched.
 */
#include "ombrel/pairing/setup_code_cache.h"

#include <map>

#include "core/crypto.h"
#include "core/poisonable_mutex.h"

namespace orvel {

namespace {

constexpr std::string_view kCacheUnavailable = "pairing_repair_required: setup-code cache is unavailable";

struct SetupCodeCache {
    PoisonableMutex mutex{"setup-code cache"};
    std::map<std::string, std::string, std::less<>> codes;
};

// Built on first use; the language guarantees a single construction even when threads race here.
SetupCodeCache& cache() {
    static SetupCodeCache instance;
    return instance;
}

}  // namespace

Status replace_pairing_setup_codes(std::string_view bootstrap_id, std::string_view setup_code) {
    auto guard = cache().mutex.lock();
    if (!guard) return fail(kCacheUnavailable);
    // clear() frees the strings without overwriting them, so the wipe has to come first.
    for (auto& [id, code] : cache().codes) cleanse_secret_text(code);
    cache().codes.clear();
    // Written in place: no temporary copy of the code is left behind.
    cache().codes[std::string(bootstrap_id)].assign(setup_code);
    return {};
}

// An unknown id gives an empty optional, not an error. The copy is the caller's to wipe.
Result<std::optional<std::string>> copy_pairing_setup_code(std::string_view bootstrap_id) {
    auto guard = cache().mutex.lock();
    if (!guard) return fail(kCacheUnavailable);
    const auto found = cache().codes.find(bootstrap_id);
    if (found == cache().codes.end()) return std::optional<std::string>{};
    return std::optional<std::string>{found->second};
}

Status drop_pairing_setup_codes(const std::function<bool(const std::string&, const std::string&)>& drop) {
    auto guard = cache().mutex.lock();
    if (!guard) return fail(kCacheUnavailable);
    // erase returns the next entry, so the iterator advances only when the entry stays.
    for (auto it = cache().codes.begin(); it != cache().codes.end();) {
        if (drop(it->first, it->second)) {
            cleanse_secret_text(it->second);
            it = cache().codes.erase(it);
        } else {
            ++it;
        }
    }
    return {};
}

Status clear_pairing_setup_code_cache() {
    return drop_pairing_setup_codes([](const std::string&, const std::string&) { return true; });
}

}  // namespace orvel
