#pragma once
// Moving a session to another model: a short silent activation turn on the target
// runtime seats the new model only when it ends cleanly with a reply; otherwise the
// switch rolls back and the session says, in its own voice, that it stays put.
// Without a session the account's default model changes at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "pellion/pellion_event_parser.h"
#include "pellion/pellion_owned_process.h"
#include "pellion/turns/pellion_session_workspace.h"

namespace orvel {

struct PellionRuntime;

struct PellionModelSwitchRun {
    std::string account_ref;
    std::string session_id;
    PellionSessionWorkspace workspace;
    std::string from_model;
    std::string target_model;
    PellionRuntimeKind kind = PellionRuntimeKind::claude_code;
    std::string activation_prompt;
    PellionCancelToken cancel;
    std::shared_ptr<PellionLaunchState> launch_state;
    std::uint64_t generation = 0;
};

// The silent instruction of the activation turn.
std::string pellion_model_switch_event_text(std::string_view from_label, std::string_view to_label);

// Marks the session "switching" (or, without a session, changes the account's model and
// gives nothing back) and registers the run the switch thread drives.
Result<std::optional<PellionModelSwitchRun>> prepare_pellion_model_switch(
    PellionRuntime& runtime, std::string_view account_ref, const std::optional<std::string>& session_id,
    std::string_view from_model, std::string_view target_model, PellionRuntimeKind kind,
    std::string_view event_text, const std::optional<std::string>& routing_note);

// The body of the switch thread; every outcome lands in the state file.
void run_pellion_model_switch(PellionRuntime& runtime, const PellionModelSwitchRun& run);

void roll_back_pellion_model_switch(PellionRuntime& runtime, std::string_view account_ref, std::uint64_t generation,
                                    std::string_view session_id, std::string_view from_model,
                                    std::string_view target_model, std::string_view error_text);
void commit_pellion_model_switch(PellionRuntime& runtime, std::string_view account_ref, std::uint64_t generation,
                                 std::string_view session_id, std::string_view from_model,
                                 std::string_view target_model, PellionRuntimeKind kind, std::string_view reply);

// `pellion_set_model`: checks what can be checked now and returns before the
// activation turn runs.
Status set_pellion_model(PellionRuntime& runtime, std::string_view model_id,
                         const std::optional<std::string>& session_id);

}  // namespace orvel
