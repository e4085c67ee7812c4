#pragma once
// What a sync push does around the ledger's append: the artifact stream rule
// before it, and after it the hand-over of the accepted events to their domains.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "ombrel/ledger/continuity_push.h"
#include "ombrel/ledger/continuity_receipts.h"
#include "ombrel/ledger/pushed_event_domains.h"

namespace orvel {

// A stream "stream.orvel.artifacts.<account>" only for that account; the bare
// legacy "stream.orvel.artifacts" is quarantined; any other stream passes.
// Pushes, every pull cursor and acknowledgements go through it.
Status check_artifact_stream_access(std::string_view stream_id, std::string_view active_account_ref);

// Artifact events only on the active account's artifact stream, owned by that
// account; the legacy shared artifact stream takes nothing.
Status check_artifact_push(const ContinuityPush& push, std::string_view active_account_ref);

// The pushed events whose ids the receipt accepted or replayed, in push order.
std::vector<ContinuityEventEnvelope> accepted_pushed_events(const ContinuityPush& push,
                                                            const ContinuityAppendReceipt& receipt);

// Each domain in order; the first failure, with its domain's code in front,
// stops the rest. The domains already applied stay applied.
Status apply_pushed_event_domains(const PushedEventBatch& batch, std::span<const PushedEventDomain> domains);

// The same for one side of the push's commit: the domains that run inside its
// transaction, or those that run after it.
enum class PushedEventPhase { inside_push_transaction, after_commit };
Status apply_pushed_event_domains(const PushedEventBatch& batch, std::span<const PushedEventDomain> domains,
                                  PushedEventPhase phase);

}  // namespace orvel
