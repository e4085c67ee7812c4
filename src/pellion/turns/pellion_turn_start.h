#pragma once
// Starting a turn: the dispatcher's checks and instruction, then, under the account
// and state locks, the batch moved in flight, the user messages and the thinking item
// written, the session saved as "working", the generation captured and the active run
// registered. The launch plan goes to a turn thread that runs the session driver.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "pellion/pellion_event_parser.h"
#include "pellion/pellion_owned_process.h"
#include "pellion/pellion_records.h"
#include "pellion/turns/pellion_session_workspace.h"

namespace orvel {

struct PellionRuntime;

inline constexpr std::string_view pellion_authority_changed_text =
    "pellion_authority_changed: active account no longer owns this Pellion operation";

// Texts about the account authority become the one authority-changed text.
std::string normalize_pellion_authority_error(std::string_view text);

struct PellionUserMessage {
    std::string text;
    std::vector<PellionAttachment> attachments;
    std::optional<std::string> request_id;
    std::string message_id;  // "pellion-user-<uuid>"
};

struct PellionTurnStartInput {
    std::string expected_account_ref;
    std::string session_id;
    std::string expected_model_id;
    std::string expected_model_policy;
    std::vector<std::string> excluded_request_ids;
    PellionRuntimeKind kind = PellionRuntimeKind::claude_code;
    std::string instruction;
    std::optional<std::string> routing_note;
    std::vector<QueuedTurn> batch;
    std::vector<std::string> work_order_ids;
    std::optional<std::string> request_id;
    std::string model_to_seat;
    std::string headline;
    std::vector<PellionUserMessage> user_messages;
    std::vector<std::string> run_request_ids;
};

struct PellionTurnLaunch {
    std::string account_ref;
    std::string session_id;
    PellionSessionWorkspace workspace;
    std::string instruction;
    PellionCancelToken cancel;
    std::shared_ptr<PellionLaunchState> launch_state;
    std::uint64_t generation = 0;
    std::string model_id;
    PellionRuntimeKind kind = PellionRuntimeKind::claude_code;
    std::vector<std::string> request_ids;
    // A direct instruction in queued form, so a resource deferral can queue it.
    std::optional<QueuedTurn> single_turn;
};

bool has_pellion_user_message_for_request(const std::vector<nlohmann::json>& events, std::string_view request_id);
// "{n} queued messages delivered" for n >= 2, else the headline's first line cut to 120.
std::string pellion_turn_start_last_line(std::size_t batch_size, std::string_view headline);

Result<PellionTurnLaunch> prepare_pellion_turn_launch(PellionRuntime& runtime, const PellionTurnStartInput& input);

// The one instruction of a batch ("[Queued work safety] ..."), or the direct text.
std::string compose_pellion_batch_instruction(std::string_view direct_text, const std::vector<QueuedTurn>& batch);

// The runtime and model a submitter saw when it asked for the turn (a phone turn).
struct PellionLaunchExpectation {
    std::string runtime_route;  // "runtime.pellion.<runtime id>"
    std::string model_id;
};

// Starts this batch (or, with an empty batch, this instruction) in the session: checks,
// the turn start, and a turn thread running the driver. Returns without waiting.
Status dispatch_next_pellion_queued_turn(PellionRuntime& runtime, std::string_view session_id,
                                         std::string_view text, const std::vector<PellionAttachment>& attachments,
                                         const std::optional<std::string>& request_id,
                                         const std::vector<QueuedTurn>& batch,
                                         const std::optional<PellionLaunchExpectation>& expectation = std::nullopt);

}  // namespace orvel
