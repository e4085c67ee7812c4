#pragma once
// Turn fact capture as it lands in the account's memory database: a rejected
// candidate leaves an event naming only the reason; an accepted one becomes the
// "profile_fact:<key>" record with its edge, embedding and update event.
#include "core/database.h"
#include "core/result.h"
#include "memory/node/capture_gates.h"
#include "memory/node/memory_capture_records.h"

namespace orvel {

Result<ProfileFactCaptureOutcome> record_profile_memory_skipped(db::Connection& connection,
                                                                const ProfileFactCaptureTurn& turn,
                                                                std::string reason);

Result<ProfileFactCaptureOutcome> classify_profile_fact_candidate(db::Connection& connection,
                                                                  const ProfileFactCaptureTurn& turn,
                                                                  const ProfileFactCandidate& candidate);

// The user's turn: screened, its one candidate extracted and classified.
Result<ProfileFactCaptureOutcome> capture_turn_profile_facts(db::Connection& connection,
                                                             const ProfileFactCaptureTurn& turn);

// Text an outside agent sent: screened by the external gate, then classified.
Result<ProfileFactCaptureOutcome> capture_external_agent_profile_facts(db::Connection& connection,
                                                                       const ProfileFactCaptureTurn& turn);

// A provider review's proposals, each traced back to its message and
// classified; one outcome per proposal kept, in proposal order.
Result<std::vector<ProfileFactCaptureOutcome>> capture_provider_proposed_facts(
    db::Connection& connection, const CognitionReviewRequest& request,
    const std::vector<ProviderAssistedCandidate>& proposals, const SessionTexts& session, std::string_view time_text);

}  // namespace orvel
