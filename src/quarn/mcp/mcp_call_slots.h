#pragma once
// At most four MCP operations run at once in the whole process; a fifth is refused
// at once rather than queued, so a slow server never piles up waiting callers.
#include <cstddef>

#include "core/result.h"

namespace orvel::quarn {

inline constexpr std::size_t kMcpCallSlotCount = 4;

Status acquire_mcp_call_slot();
void release_mcp_call_slot();

// Holds one slot for its lifetime.
class McpCallSlot {
public:
    static Result<McpCallSlot> acquire();
    McpCallSlot(McpCallSlot&& other) noexcept : held_(other.held_) { other.held_ = false; }
    McpCallSlot& operator=(McpCallSlot&&) = delete;
    McpCallSlot(const McpCallSlot&) = delete;
    ~McpCallSlot();

private:
    McpCallSlot() = default;
    bool held_ = false;
};

}  // namespace orvel::quarn
