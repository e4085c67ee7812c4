#pragma once
// The two store writes that end every provider call of a Quarn run: a reply
// that asked for tools, persisted with the outcome of each call, or the final
// answer. Each writes the whole result in one immediate transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "quarn/provider/provider_chat_records.h"
#include "quarn/store/quarn_messages.h"
#include "quarn/store/quarn_records.h"

namespace orvel {

struct QuarnStore;
struct QuarnToolApproval;

// One provider tool call after the run loop handled it.
struct QuarnExecutedToolCall {
    quarn::ProviderToolCall call;  // must equal the reply's call at the same position
    std::string status;            // "completed", "failed", "cancelled" or "blocked"
    std::string summary;
    std::optional<std::string> error_message;
    nlohmann::json output;
    nlohmann::json provider_result;  // its compact text answers the call towards the provider
    nlohmann::json proof;
    std::optional<nlohmann::json> approval_preview;  // present when the call waits for the user
};

// Strict JSON equality: an integer never equals a floating-point number, NaN equals nothing.
bool quarn_json_values_equal(const nlohmann::json& a, const nlohmann::json& b);

// The batch must match the reply's tool calls in count, order, id, name and
// arguments before anything is written. With `history`, the run's loaded
// history takes in the messages written once they are committed.
Result<std::vector<QuarnToolCallRecord>> persist_quarn_tool_call_batch(
    QuarnStore& store, std::string_view run_id, const quarn::ProviderChatReply& reply,
    const std::vector<QuarnExecutedToolCall>& batch, std::int64_t iteration, std::string_view next_status,
    const std::optional<std::string>& error_code, const std::optional<std::string>& error_message,
    QuarnRunHistory* history = nullptr);

// The final answer: assistant message, run completed, receipts. A final answer its
// provider did not finish (stopped at its length limit, or never said it ended) is kept
// marked as cut off, so later requests carry it so, and the run fails with
// "provider_reply_cut_off".
Result<QuarnTurnResult> record_quarn_provider_response(QuarnStore& store, std::string_view run_id,
                                                       const quarn::ProviderChatReply& reply,
                                                       std::string_view assistant_text);

// Inside the caller's transaction: a pending approval with its sealed preview.
Result<QuarnToolApproval> stage_quarn_tool_approval(QuarnStore& store, std::string_view run_id,
                                                    std::string_view tool_call_id, std::string_view tool_id,
                                                    const nlohmann::json& preview);

}  // namespace orvel
