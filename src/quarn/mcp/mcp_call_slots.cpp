/*
 * Keeps one mutex-guarded count of running MCP operations, which McpCallSlot raises in acquire and
 * lowers once in its destructor.
 */
#include "quarn/mcp/mcp_call_slots.h"

#include "core/poisonable_mutex.h"

namespace orvel::quarn {

namespace {

// Allocated and never freed, so a slot released during static destruction still finds its mutex.
Poisonable<std::size_t>& mcp_call_slots() {
    static auto* slots = new Poisonable<std::size_t>("MCP call slots", 0);
    return *slots;
}

}  // namespace

Status acquire_mcp_call_slot() {
    auto running = mcp_call_slots().lock();
    if (!running) return fail("MCP concurrency guard is unavailable");
    if (**running >= kMcpCallSlotCount)
        return fail("MCP concurrency limit reached; try again after another call finishes");
    ++**running;
    return {};
}

void release_mcp_call_slot() {
    auto running = mcp_call_slots().lock();
    // Without the zero check the unsigned count would wrap to its maximum and block later calls.
    if (running && **running > 0) --**running;
}

Result<McpCallSlot> McpCallSlot::acquire() {
    TRY(acquire_mcp_call_slot());
    McpCallSlot slot;
    slot.held_ = true;
    return slot;
}

McpCallSlot::~McpCallSlot() {
    if (held_) release_mcp_call_slot();
}

}  // namespace orvel::quarn
