/*
 * One flag, shared by the whole process and guarded by a mutex, decides whether waiters sleep on
 * the condition variable; holds do not nest, so one release undoes several.
 */
#include "core/background_start_hold.h"

#include <condition_variable>
#include <mutex>

namespace orvel {
namespace {

struct BackgroundStartHold {
    std::mutex mutex;
    std::condition_variable opened;
    bool held = false;
};

BackgroundStartHold& background_start_hold() {
    static BackgroundStartHold hold;
    return hold;
}

}  // namespace

void hold_background_starts() {
    auto& hold = background_start_hold();
    std::lock_guard lock(hold.mutex);
    hold.held = true;
}

void release_background_starts() {
    auto& hold = background_start_hold();
    {
        std::lock_guard lock(hold.mutex);
        hold.held = false;
    }
    hold.opened.notify_all();
}

void wait_for_background_starts() {
    auto& hold = background_start_hold();
    std::unique_lock lock(hold.mutex);
    // The flag is checked before sleeping, so a release that came first is not missed.
    hold.opened.wait(lock, [&] { return !hold.held; });
}

}  // namespace orvel
