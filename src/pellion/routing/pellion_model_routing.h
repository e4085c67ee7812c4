#pragma once
// Which model runs a turn: the readiness and usage a route is decided on, the adaptive
// route over the model table, the Velmix peer, the Delegate plan and routing note, and
// the wrapper instruction of a work order. Everything here reads cached state only.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "pellion/pellion_families.h"
#include "pellion/pellion_records.h"

namespace orvel {

struct PellionRuntime;

// What a route is decided on: whether Claude Code and Codex are ready, and the last
// usage report (no observation time when there was none).
struct PellionRoutingView {
    bool claude_ready = false;
    bool codex_ready = false;
    std::vector<PellionUsageWindow> windows;
    std::optional<std::uint64_t> observed_at_ms;
};

// The host's readiness hook when one is installed, else the status cache.
bool is_known_pellion_runtime_ready(PellionRuntime& runtime, PellionRuntimeKind kind);
PellionRoutingView read_pellion_routing_view(PellionRuntime& runtime);

// pellion_runtime_remaining_percent by runtime id; none for an id of no runtime.
std::optional<std::uint8_t> runtime_remaining_percent(const std::vector<PellionUsageWindow>& windows,
                                                      std::string_view runtime_id);
// The claude-fable-5 window (of any runtime), else Claude Code's remaining.
std::optional<std::uint8_t> fable_remaining_percent(const std::vector<PellionUsageWindow>& windows);
// Known and below 6 percent; unknown usage is never a reserve.
bool is_pellion_protected_reserve(std::optional<std::uint8_t> remaining);

inline constexpr std::string_view pellion_no_adaptive_runtime_text =
    "No Pellion execution runtime is ready for adaptive routing.";

// A fixed policy keeps the session's model; "adaptive" picks one from the instruction.
Result<std::string> route_pellion_model(const PellionRoutingView& view, const CodingSession& session,
                                        std::string_view instruction);
// The same over the host's caches; a fixed policy reads nothing.
Result<std::string> route_pellion_model_adaptively(PellionRuntime& runtime, const CodingSession& session,
                                                   std::string_view instruction);

// The second seat of a Velmix work order, from the other runtime family.
std::optional<std::string> choose_velmix_peer_model(std::string_view model_id,
                                                    const std::vector<PellionUsageWindow>& windows);

struct PellionWorkOrderPlan {
    std::string routing_summary;
    std::uint64_t ready_runtime_count = 0;
    bool enabled = false;
    std::vector<std::string> connected_runtime_ids;
    std::vector<std::string> usage_lines;
};
PellionWorkOrderPlan compose_pellion_work_order_plan(const PellionRoutingView& view, bool delegate_enabled,
                                                     std::string_view model_id, std::uint64_t now_ms);
PellionWorkOrderPlan compose_pellion_work_order_plan(PellionRuntime& runtime, bool delegate_enabled,
                                                     std::string_view model_id);

// Nothing when Delegate is off; otherwise the note, clipped to 1600 characters.
std::optional<std::string> build_pellion_routing_context(const PellionRoutingView& view, bool delegate_enabled,
                                                         std::string_view model_id,
                                                         const std::filesystem::path& doctrine_path,
                                                         std::uint64_t now_ms);
std::optional<std::string> build_pellion_routing_context(PellionRuntime& runtime, bool delegate_enabled,
                                                         std::string_view model_id);

// The product's wrapper around a Delegate or Velmix work order.
Result<std::string> compose_work_order_execution_instruction(std::string_view mode, std::string_view instruction,
                                                             std::string_view model_id,
                                                             const std::optional<std::string>& peer_model_id);
inline constexpr std::string_view pellion_second_runtime_family_text =
    "Velmix could not choose the second runtime family.";

// The account's Delegate switch; an account without an entry has it on.
bool is_pellion_delegate_enabled(const PellionStore& store, std::string_view account_ref);

// The model table as the front end lists it (`pellion_models`).
std::string pellion_model_options_json();

}  // namespace orvel
