#pragma once
// The bounded agent loop of one accepted Quarn run: provider iterations with
// their tool phases until a final answer, a pause for approval, or one of the
// limits (wall clock, iterations, retry and no-progress guards). Every state
// change is stored as it happens, so a paused run resumes with its counters.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "quarn/provider/provider_chat_records.h"
#include "quarn/runtime/quarn_run_context.h"
#include "quarn/store/quarn_messages.h"

namespace orvel {

Result<QuarnTurnResult> run_quarn_agent_loop(const QuarnRunContext& context, std::string_view run_id);

// From the start time to now; none when the start lies in the future.
std::optional<std::chrono::nanoseconds> elapsed_since_timestamp(std::string_view started_at,
                                                                std::chrono::system_clock::time_point now);

Result<QuarnTurnResult> fail_quarn_run_on_timeout(QuarnStore& store, std::string_view run_id, std::int64_t limit);
Result<QuarnTurnResult> finish_quarn_run_with_limit_note(QuarnStore& store, std::string_view run_id,
                                                         quarn::ProviderChatReply response, std::string_view note);
quarn::ProviderChatReply build_iteration_limit_fallback_response(std::string_view model, std::int64_t limit);

// ASCII case-insensitive search for the phrases that promise an action.
bool contains_unfulfilled_promise(std::string_view text);
std::string build_unfulfilled_action_continuation(std::string_view user_text, std::string_view prose);

}  // namespace orvel
