/*
 * Ends a run at a checkpoint or closes it on its last provider reply. A checkpoint ending changes
 * the run's status first, then writes the exit reason, and hands back a turn result that tells the
 * caller to stop. An empty optional means neither condition held and nothing was written.
 */
#include "quarn/runtime/quarn_run_checkpoints.h"

#include "core/text.h"
#include "quarn/store/quarn_receipts.h"
#include "quarn/store/quarn_run_lifecycle.h"
#include "quarn/store/quarn_runs.h"
#include "quarn/store/quarn_tool_batches.h"

namespace orvel {

Result<std::optional<QuarnTurnResult>> check_quarn_run_checkpoint(const QuarnRunContext& context,
                                                                  std::string_view run_id, std::string_view stage) {
    QuarnStore& store = *context.store;
    // Authority is tested before cancellation, so a run that meets both ends as failed, not as
    // cancelled. Without an installed check, only a cancellation request can end the run here.
    if (context.authority_check) {
        if (auto changed = context.authority_check()) {
            auto failed = TRY(fail_quarn_run(store, run_id, "account_authority_changed", *changed));
            TRY(record_quarn_run_exit_reason(store, run_id, "provider_error(account_authority_changed)"));
            return std::optional<QuarnTurnResult>(std::move(failed));
        }
    }
    if (!TRY(read_quarn_run_cancellation_requested(store, run_id))) return std::optional<QuarnTurnResult>();
    TRY(transition_quarn_run(store, run_id, "cancelled", std::nullopt, std::string("cancelled"),
                             std::string("Quarn run was cancelled")));
    TRY(insert_quarn_receipt(store, std::string(run_id), std::nullopt, "run", "cancelled", "Quarn turn cancelled",
                             nlohmann::json{{"stage", stage}}));
    TRY(record_quarn_run_exit_reason(store, run_id, "cancelled"));
    return std::optional<QuarnTurnResult>(TRY(read_quarn_run_latest_assistant_message(store, run_id)));
}

Result<QuarnTurnResult> finish_quarn_provider_response(QuarnStore& store, std::string_view run_id,
                                                       const quarn::ProviderChatReply& response) {
    // Missing text and text of whitespace alone both become an empty view, so either one fails the
    // run.
    const std::string_view text = response.text ? trim_unicode_whitespace(*response.text) : std::string_view();
    if (!text.empty()) return record_quarn_provider_response(store, run_id, response, text);
    return fail_quarn_run(store, run_id, "empty_provider_response", "Provider returned no assistant content");
}

}  // namespace orvel
