#pragma once
// The search rows catch up in the background: after an upgrade queued every
// record, or when a sign-in or a search finds many waiting. A batch at a time,
// each a short transaction of its own through the maintaining gate (the
// transition lock shared, never the memory command state lock), sized from the
// last to take a few milliseconds of processor time, then a pause as long. A
// command therefore waits for the rebuild at most one short batch, and a search
// meanwhile answers from the rows already up to date.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "memory/memory_command_state.h"

namespace orvel {

// Records queued beyond this many are left to the background rebuild by a search.
inline constexpr std::uint64_t memory_search_inline_catch_up_limit = 64;

// How much processor time a batch may take while it holds the lock.
inline constexpr std::chrono::microseconds memory_search_batch_target{3000};
// The next batch's size after one of `size` records took `took`: twice as large
// while a batch takes less than the target, half once one takes twice that,
// and cut in proportion past four times.
std::size_t next_memory_search_batch_size(std::size_t size, std::chrono::steady_clock::duration took);

// Starts the rebuild unless one runs (a running one is asked to look again
// before it ends). False when nothing owns the state through a shared pointer
// that could keep it alive meanwhile, or after a stop: the caller then catches up itself.
bool start_memory_search_rebuild(MemoryCommandState& state);
bool is_memory_search_rebuild_running_for_testing(MemoryCommandState& state);
// Returns once no rebuild runs (the product never waits for one).
void wait_for_memory_search_rebuild_for_testing(MemoryCommandState& state);
// A running rebuild ends after its batch, and this waits for it; no later start runs one.
void stop_memory_search_rebuild_for_testing(MemoryCommandState& state);

// One batch of at most `most` queued records through the maintaining gate;
// true while records stay queued.
Result<bool> catch_up_memory_search_batch(MemoryCommandState& state, std::size_t most);

}  // namespace orvel
