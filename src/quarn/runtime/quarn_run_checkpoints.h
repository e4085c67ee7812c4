#pragma once
// How a run ends when it does not simply run on: the checkpoint that ends it on
// an authority change or a cancellation request, and the finishing of a final
// provider response.
#include <optional>
#include <string_view>

#include "core/result.h"
#include "quarn/provider/provider_chat_records.h"
#include "quarn/runtime/quarn_run_context.h"
#include "quarn/store/quarn_messages.h"

namespace orvel {

// None: go on. A turn result: the run has ended at this stage.
Result<std::optional<QuarnTurnResult>> check_quarn_run_checkpoint(const QuarnRunContext& context,
                                                                  std::string_view run_id, std::string_view stage);

// Non-blank text is recorded trimmed; otherwise the run fails with empty_provider_response.
Result<QuarnTurnResult> finish_quarn_provider_response(QuarnStore& store, std::string_view run_id,
                                                       const quarn::ProviderChatReply& response);

}  // namespace orvel
