/*
 * Keeps one process-wide host factory behind a mutex and uses it to build a host for a given
 * runtime.
 */
#include "ombrel/pellion/pellion_runtime_host.h"

#include <mutex>

namespace orvel {
namespace {

std::mutex factory_mutex;
PellionRemoteTurnHostFactory& factory_slot() {
    static PellionRemoteTurnHostFactory factory;
    return factory;
}

}  // namespace

void set_pellion_remote_turn_host_factory(PellionRemoteTurnHostFactory factory) {
    std::lock_guard lock(factory_mutex);
    factory_slot() = std::move(factory);
}

std::shared_ptr<PellionRemoteTurnHost> make_pellion_remote_turn_host(std::shared_ptr<PellionRuntime> runtime) {
    if (!runtime) return nullptr;
    PellionRemoteTurnHostFactory factory;
    {
        // The factory is copied under the lock and called after it is released, so it may itself
        // register a factory without deadlocking.
        std::lock_guard lock(factory_mutex);
        factory = factory_slot();
    }
    return factory ? factory(std::move(runtime)) : nullptr;
}

}  // namespace orvel
