/*
 * Checks how a stream of work events is folded into one snapshot holding lifecycle, evidence,
 * observation, interrupt flags and terminal receipt. Small builders make the event bodies, event()
 * wraps them into records of one fixed account and work item, and a table pairs each stream with
 * the state it must end in. A second test covers streams that are refused as a whole with an
 * error.
 */
#include "overwatch/work_snapshot_projection.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvel {
namespace {

using B = WorkEventBody;
constexpr auto kObserverKind = WorkAuthorityKind::runtime_observer;
constexpr auto kVerifierKind = WorkAuthorityKind::independent_verifier;

// The id follows from the sequence, so the event at 2 is e2, and verdicts in the tables refer to
// claims by that name. A terminal report also gets a receipt with the same ids and outcome. The
// body has been moved into the record by then, so the outcome is read from the record. Events
// count as an observer's unless a kind is passed.
WorkEventRecord event(std::int64_t sequence, B body, WorkAuthorityKind kind = kObserverKind) {
    WorkEventRecord record;
    record.owner_account_ref = "account.1";
    record.work_id = "w";
    record.event_id = "e" + std::to_string(sequence);
    record.local_sequence = sequence;
    record.event = std::move(body);
    record.authority_kind = kind;
    if (const auto* report = std::get_if<B::TerminalReported>(&record.event.variant))
        record.terminal_receipt = TerminalReceipt{.receipt_id = "r" + record.event_id,
                                                  .event_id = record.event_id,
                                                  .work_id = "w",
                                                  .local_sequence = sequence,
                                                  .outcome = report->outcome};
    return record;
}

B lifecycle(WorkLifecycle state) { return {B::LifecycleObserved{state, std::nullopt}}; }
B claim() { return {B::EvidenceClaimed{"s", nullptr}}; }
// The claim argument is the event id of the claim being judged, such as e1.
B verdict(ClaimVerdict v, std::string claim) { return {B::EvidenceVerdict{v, std::move(claim), "s", nullptr}}; }
B report(TerminalOutcome outcome) { return {B::TerminalReported{outcome, "s", nullptr}}; }
B acknowledged(bool cancelled) { return {B::InterruptAcknowledged{cancelled, std::nullopt}}; }

// The defaults are the state of an empty stream, so a row names only the fields that must differ
// from it.
struct FoldExpected {
    WorkLifecycle lifecycle = WorkLifecycle::never_started;
    EvidenceState evidence = EvidenceState::unverified;
    ObservationState observation = ObservationState::observed;
    bool requested = false, acknowledged = false;
    std::optional<std::string> receipt_event;
};

struct FoldCase {
    std::string name;
    std::vector<WorkEventRecord> events;
    FoldExpected expected;
};

TEST(WorkSnapshotFold, FoldsEachStreamIntoItsState) {
    using L = WorkLifecycle;
    using E = EvidenceState;
    using V = ClaimVerdict;
    using T = TerminalOutcome;
    // A verdict decides only with the verifier authority and only on a claim already folded from
    // this stream, so one at sequence 1 naming e2 merely leaves the evidence claimed. A terminal
    // report is itself a claim, even when it comes too late to change the lifecycle. The first
    // outcome stays: failed at 2 and succeeded at 3 give failed with the receipt of e2. A request
    // and an acknowledgement clear each other's flag, and a cancelling acknowledgement ends a
    // blocked stream but leaves a succeeded one alone.
    const FoldCase cases[] = {
        {"empty", {}, {}},
        {"verdict on a later claim only claims",
         {event(1, verdict(V::verified, "e2"), kVerifierKind), event(2, claim())},
         {.evidence = E::claimed}},
        {"verdict on another stream's claim only claims",
         {event(1, verdict(V::rejected, "elsewhere"), kVerifierKind)},
         {.evidence = E::claimed}},
        {"an observer's verdict never decides", {event(1, claim()), event(2, verdict(V::verified, "e1"))},
         {.evidence = E::claimed}},
        {"a terminal report is a claim",
         {event(1, report(T::succeeded)), event(2, verdict(V::verified, "e1"), kVerifierKind)},
         {.lifecycle = L::succeeded, .evidence = E::verified, .receipt_event = "e1"}},
        {"a later independent verdict overrides",
         {event(1, claim()), event(2, verdict(V::verified, "e1"), kVerifierKind),
          event(3, verdict(V::rejected, "e1"), kVerifierKind)},
         {.evidence = E::rejected}},
        {"a claim after a verdict keeps it", {event(1, claim()), event(2, verdict(V::verified, "e1"), kVerifierKind),
                                               event(3, claim())},
         {.evidence = E::verified}},
        {"succeeded then a failed report stays succeeded without its receipt",
         {event(1, lifecycle(L::succeeded)), event(2, report(T::failed)), event(3, verdict(V::verified, "e2"), kVerifierKind)},
         {.lifecycle = L::succeeded, .evidence = E::verified}},
        {"first report settles, the second does not",
         {event(1, lifecycle(L::active)), event(2, report(T::failed)), event(3, report(T::succeeded))},
         {.lifecycle = L::failed, .evidence = E::claimed, .receipt_event = "e2"}},
        {"cancelling acknowledgement on a blocked stream",
         {event(1, lifecycle(L::blocked)), event(2, {B::InterruptRequested{"r"}}), event(3, acknowledged(true))},
         {.lifecycle = L::cancelled, .acknowledged = true}},
        {"acknowledgement on a succeeded stream only moves the flags",
         {event(1, lifecycle(L::succeeded)), event(2, acknowledged(true))},
         {.lifecycle = L::succeeded, .acknowledged = true}},
        {"a request after an acknowledgement",
         {event(1, acknowledged(false)), event(2, {B::InterruptRequested{}})},
         {.requested = true}},
        {"never_started moves an active stream back", {event(1, lifecycle(L::active)), event(2, lifecycle(L::never_started))},
         {}},
        {"observation lost and restored",
         {event(1, {B::ObservationLost{}}), event(2, {B::ObservationRestored{}}), event(3, {B::ObservationLost{"x"}})},
         {.observation = ObservationState::lost}},
        {"events are sorted by sequence first",
         {event(3, lifecycle(L::waiting)), event(1, lifecycle(L::active))},
         {.lifecycle = L::waiting}},
    };
    for (const auto& c : cases) {
        const auto folded = project_work_snapshot("account.1", "w", c.events);
        ASSERT_TRUE(folded) << c.name << ": " << folded.error();
        EXPECT_EQ(folded->lifecycle, c.expected.lifecycle) << c.name;
        EXPECT_EQ(folded->evidence, c.expected.evidence) << c.name;
        EXPECT_EQ(folded->observation, c.expected.observation) << c.name;
        EXPECT_EQ(folded->interrupt_requested, c.expected.requested) << c.name;
        EXPECT_EQ(folded->interrupt_acknowledged, c.expected.acknowledged) << c.name;
        EXPECT_EQ(folded->terminal_receipt ? std::optional(folded->terminal_receipt->event_id) : std::nullopt,
                  c.expected.receipt_event)
            << c.name;
        // The largest sequence is searched for because a row may list its events out of order: 3
        // before 1 must still give 3 and e3. An empty stream gives 0 and no event id.
        std::int64_t last = 0;
        for (const auto& e : c.events) last = std::max(last, e.local_sequence);
        EXPECT_EQ(folded->last_local_sequence, last) << c.name;
        EXPECT_EQ(folded->last_event_id, c.events.empty() ? std::nullopt : std::optional("e" + std::to_string(last)))
            << c.name;
    }
}

TEST(WorkSnapshotFold, RefusesForeignEventsAndRepeatedSequences) {
    auto foreign_account = event(1, claim());
    foreign_account.owner_account_ref = "account.2";
    auto foreign_work = event(1, claim());
    foreign_work.work_id = "v";
    auto zero = event(0, claim());
    // In the second row the foreign event also repeats sequence 1, and the boundary error is the
    // one reported. Sequences must start above 0, so a lone event at 0 fails with the same error
    // as a repeated 1.
    const std::vector<std::pair<std::vector<WorkEventRecord>, std::string>> cases = {
        {{foreign_account}, "overwatch replay crossed an account or work boundary"},
        {{event(1, claim()), foreign_work}, "overwatch replay crossed an account or work boundary"},
        {{event(1, claim()), event(1, claim())}, "overwatch local sequence is not strictly increasing"},
        {{zero}, "overwatch local sequence is not strictly increasing"},
    };
    for (const auto& [events, error] : cases) EXPECT_EQ(project_work_snapshot("account.1", "w", events).error(), error);
}

}  // namespace
}  // namespace orvel
