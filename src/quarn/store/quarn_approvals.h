#pragma once
// Tool approvals: the store side of the user's decision on a staged tool
// effect. Approval re-checks in one write transaction that nothing changed
// since the preview, records the effect as the call's result and requeues the
// run; rejection fails the run. A claim committed before the effect starts keeps
// any second approval of the call, in this process or after a restart, from
// running the effect again.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "quarn/store/quarn_recovery.h"
#include "quarn/store/quarn_messages.h"
#include "quarn/store/quarn_records.h"

namespace orvel {

struct QuarnStore;

struct QuarnToolApproval {
    std::string approval_id;
    std::string run_id;
    std::string tool_call_id;
    std::string tool_id;
    std::string status;  // "pending", "approved", "rejected" or "expired"
    nlohmann::json preview;
    std::string created_at;
    std::optional<std::string> resolved_at;
};

// What the approval command hands in after it ran the approved effect.
struct QuarnApprovedToolOutcome {
    std::string summary;
    nlohmann::json output;
    nlohmann::json provider_result;
    nlohmann::json proof;
};

// Lowercase SHA-256 hex of the value's compact JSON text (keys in ascending order).
std::string sha256_hex_of_json_value(const nlohmann::json& value);

// "Unable to load Quarn tool approval: " and the cause (no row too).
Result<QuarnToolApproval> read_quarn_tool_approval(QuarnStore& store, std::string_view approval_id);

// Pending approvals by created_at, then approval id; failure "Unable to load Quarn approvals: ".
Result<std::vector<QuarnToolApproval>> list_pending_quarn_approvals(QuarnStore& store);

// Held by the approval command from before it runs the effect until the
// approval is stored. The claim itself is in the database and outlives the
// holder: a second claim of the approval fails from its commit on, and once
// nobody here holds it, recovery ends its run as interrupted.
class QuarnApprovalClaim {
public:
    QuarnApprovalClaim(QuarnApprovalClaim&&) noexcept = default;
    QuarnApprovalClaim& operator=(QuarnApprovalClaim&&) = delete;
    QuarnApprovalClaim(const QuarnApprovalClaim&) = delete;

    const std::string& approval_id() const { return approval_id_; }

private:
    friend Result<QuarnApprovalClaim> claim_quarn_tool_approval(QuarnStore&, std::string_view);
    QuarnApprovalClaim(std::string approval_id, QuarnLiveRunRegistration live)
        : approval_id_(std::move(approval_id)), live_(std::move(live)) {}
    std::string approval_id_;
    // The run is this process's while the claim is held, so its recovery leaves it alone.
    QuarnLiveRunRegistration live_;
};

// Runs every check of the approval (pending, run waiting, call still staged,
// argument hash) and commits the claim; call before running the effect.
// "Quarn tool approval is already being resolved" when it was claimed before.
Result<QuarnApprovalClaim> claim_quarn_tool_approval(QuarnStore& store, std::string_view approval_id);

// Gives the claim back when the effect never started, so the approval can be decided again.
Status release_quarn_tool_approval_claim(QuarnStore& store, QuarnApprovalClaim claim);

Result<QuarnRun> approve_quarn_tool_approval(QuarnStore& store, std::string_view approval_id,
                                             const QuarnApprovedToolOutcome& outcome);

Result<QuarnTurnResult> reject_quarn_tool_approval(QuarnStore& store, std::string_view approval_id);

// Inside the caller's transaction: requires_action -> "queued" or "failed".
Result<QuarnRun> resolve_quarn_approval_run(QuarnStore& store, std::string_view run_id, std::string_view status,
                                            const std::optional<std::string>& error_code,
                                            const std::optional<std::string>& error_message);

// Inside the caller's transaction: the tool-result message now answers with the
// approved output, its result status "completed" or "failed".
Status replace_quarn_approved_tool_result(QuarnStore& store, const QuarnMessage& message,
                                          std::string_view output_text, std::string_view result_status);

// Inside the caller's transaction, for a pending approval whose claimed effect a
// stop cut: the approval reads "approved", its call "failed" with `text`, and the
// call's tool result in the conversation says `text` too, as the run's receipt does.
Status record_quarn_interrupted_approved_effect(QuarnStore& store, std::string_view approval_id,
                                                std::string_view text);

nlohmann::ordered_json quarn_tool_approval_json(const QuarnToolApproval& approval);

}  // namespace orvel
