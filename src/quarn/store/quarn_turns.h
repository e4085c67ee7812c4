#pragma once
// Acceptance of a user turn: the user message and its queued run, written in
// one immediate transaction and keyed by the client's request id, so a turn
// submitted twice (a retry after a crash, two windows) yields one run.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "quarn/store/quarn_run_lifecycle.h"

namespace orvel {

struct QuarnStore;

struct QuarnTurnInput {
    std::string content;
    std::optional<std::string> conversation_id;  // absent or blank: the request's own conversation
    std::optional<std::string> request_id;
    std::optional<bool> allow_memory_read;  // absent means true
};

// "quarn.conversation.request." + SHA-256 hex of the trimmed request id.
std::string quarn_request_conversation_id(std::string_view trimmed_request_id);

Result<AcceptedQuarnTurn> accept_quarn_turn(QuarnStore& store, const QuarnTurnInput& input);

}  // namespace orvel
