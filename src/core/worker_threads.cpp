/*
 * Starts threads and holds the flag protocols that some of their bodies follow. A named start
 * enters the registry first; the new thread then sets its names, runs the body and leaves the
 * registry last, with one mutex guarding the ticket counter and the name map. The remote-turn
 * functions pass work through atomics: a waker sets `wake_pending` before it tries to take
 * `running`, and a pass gives up `running` before it reads `wake_pending`, so at least one side
 * sees the other's write.
 */
#include "core/worker_threads.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

namespace orvel {
namespace {

// Keyed by ticket and not by name, so two threads with the same name are listed and removed
// separately.
struct NamedThreadRegistry {
    std::mutex mutex;
    std::uint64_t next_ticket = 0;
    std::map<std::uint64_t, std::string> running;  // ticket order = start order
};

// Never destroyed: detached threads may still unregister while the process exits.
NamedThreadRegistry& registry() {
    static auto* instance = new NamedThreadRegistry;
    return *instance;
}

// Stays empty on threads that did not come through named_body, such as the main thread.
thread_local std::optional<std::string> this_thread_name;

// The OS keeps 15 bytes of a thread name; cut on a UTF-8 boundary.
std::string os_thread_name(std::string_view name) {
    // With 14 ASCII bytes and then a two-byte character, byte 15 is a continuation byte, so the
    // end steps back to 14 and the character is dropped whole.
    std::size_t end = std::min<std::size_t>(name.size(), 15);
    while (end > 0 && end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return std::string(name.substr(0, end));
}

// Listed from before the thread exists until after its body let go of what it
// held: a waiter never sees the gap between a starter's return and the start.
std::uint64_t list_running(const std::string& name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const auto ticket = r.next_ticket++;
    r.running.emplace(ticket, name);
    return ticket;
}

void unlist_running(std::uint64_t ticket) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.running.erase(ticket);
}

std::function<void()> named_body(std::string name, std::uint64_t ticket, std::function<void()> body) {
    return [name = std::move(name), ticket, body = std::move(body)]() mutable {
        pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
        this_thread_name = name;
        // Declared before `run` and therefore destroyed after it, which keeps the name listed
        // until the body's captures are gone.
        struct Unlist {
            std::uint64_t ticket;
            ~Unlist() { unlist_running(ticket); }
        } unlist{ticket};
        // Taken out of the closure, which the thread's own storage keeps past this call; captures
        // left there would be released only after the name was unlisted.
        auto run = std::move(body);
        run();
        run = nullptr;
    };
}

}  // namespace

Result<std::thread> start_named_thread(std::string name, std::function<void()> body) {
    // The ticket is taken while `name` is still intact, and lets the handler below remove exactly
    // this entry if the thread cannot be created.
    const auto ticket = list_running(name);
    try {
        return std::thread(named_body(std::move(name), ticket, std::move(body)));
    } catch (const std::system_error& error) {
        unlist_running(ticket);
        return fail("failed to spawn thread: " + std::string(error.what()));
    }
}

Status spawn_named_thread(std::string name, std::function<void()> body) {
    auto thread = TRY(start_named_thread(std::move(name), std::move(body)));
    thread.detach();
    return {};
}

std::optional<std::string> current_thread_name_for_testing() { return this_thread_name; }

std::vector<std::string> running_thread_names_for_testing() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<std::string> names;
    for (const auto& [ticket, name] : r.running) names.push_back(name);
    return names;
}

Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body,
                                std::string_view creation_error) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return fail(std::string(creation_error));
    if (pthread_attr_setstacksize(&attributes, stack_bytes) != 0) {
        pthread_attr_destroy(&attributes);
        return fail(std::string(creation_error));
    }
    auto start = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    pthread_t thread;
    // The thread gets the address of the caller's `body`, not a copy. That holds because the join
    // below keeps the caller waiting until the thread ends.
    int created = pthread_create(&thread, &attributes, start, const_cast<std::function<void()>*>(&body));
    pthread_attr_destroy(&attributes);
    if (created != 0) return fail(std::string(creation_error));
    pthread_join(thread, nullptr);
    return {};
}

// Counts one byte plus its continuation bytes as a scalar, without validating. With limit 2, "aéb"
// is cut at byte 3 and gives "aé".
std::string cut_to_scalars(std::string_view text, std::size_t limit) {
    std::size_t scalars = 0, at = 0;
    while (at < text.size()) {
        if (scalars == limit) return std::string(text.substr(0, at));
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
        ++scalars;
    }
    return std::string(text);
}

void run_account_session_cleanup_thread(AccountSessionCleanupWorkerFlags& flags, const std::function<void()>& pass,
                                        const std::function<void()>& respawn) {
    pass();
    // Cleared before the rerun flag is read: in the other order, a request made between the two
    // steps could find the worker still running and its flag already read.
    flags.running.store(false);
    if (flags.rerun_requested.exchange(false)) respawn();
}

std::chrono::milliseconds remote_turn_retry_delay(unsigned failures_before) {
    return std::chrono::milliseconds(250LL << std::min(failures_before, 7u));
}

void run_remote_turn_coordinator_pass(RemoteTurnCoordinatorFlags& flags, const RemoteTurnCoordinatorHooks& hooks) {
    // Cleared before the pass and exchanged after it, so a wake that arrives
    // during the pass is never lost.
    flags.wake_pending.store(false);
    auto pass = hooks.drive_pass();
    if (pass) {
        flags.consecutive_failures.store(0);
        // Must come before the exchange below. Otherwise a waker could set its flag after the
        // read, find `running` still true and start nothing.
        flags.running.store(false);
        bool woken = flags.wake_pending.exchange(false);
        if (*pass || woken) hooks.wake();
        return;
    }
    // Yields the count before this failure: the first failure gives 0 and 250 ms, the third gives
    // 2 and 1000 ms.
    unsigned failures_before = flags.consecutive_failures.fetch_add(1);
    auto delay = remote_turn_retry_delay(failures_before);
    // Redacted before the cut to 400 scalars, so the hook sees the whole error and not a text
    // broken off in the middle.
    std::string error = hooks.redact ? hooks.redact(pass.error()) : pass.error();
    if (hooks.write_error_line)
        hooks.write_error_line("Pellion remote turn coordinator will retry durable work in " +
                               std::to_string(delay.count()) + "ms: " + cut_to_scalars(error, 400));
    flags.running.store(false);
    // A wake that came during the failed pass goes ahead at once; the delayed retry is only for
    // when none came.
    if (flags.wake_pending.exchange(false)) {
        hooks.wake();
    } else if (hooks.schedule_retry) {
        hooks.schedule_retry(delay);
    }
}

void wake_remote_turn_coordinator(RemoteTurnCoordinatorFlags& flags, const std::function<Status()>& start) {
    flags.wake_pending.store(true);
    // Of several wakers at once, only one sees false and starts the thread; the others leave their
    // flag for the running pass.
    if (flags.running.exchange(true)) return;
    if (!start()) flags.running.store(false);
}

void run_messages_refresh_thread(const std::atomic<std::uint64_t>& generation, std::uint64_t number,
                                 const std::function<void()>& emit, std::chrono::milliseconds delay) {
    std::this_thread::sleep_for(delay);
    // Compared after the sleep: if the generation has reached 7, the threads numbered 5 and 6 end
    // silently and number 7 emits.
    if (generation.load() == number) emit();
}

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Affinity may allow fewer cores than the machine has, 2 of 16 for instance. The fallback may
    // report 0 when the count is unknown, hence the floor of one.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace orvel
