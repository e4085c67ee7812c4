// A turn request arriving in a sync push, handed to the push's Pellion owners
// (the batch, then the catch-up) and later claimed: with an announcer the intake
// writes the "queued" status and the "accepted" milestone itself, and the claim
// finds that status again instead of writing a second one.
#include "pellion_remote_turn_fixture.h"

#include "ombrel/ledger/pushed_event_domains.h"
#include "ombrel/pellion/pellion_remote_pass.h"

namespace orvel {
namespace {

class PellionPushAnnounce : public testing::PellionRemoteTurnWorkspace {
protected:
    // The push's Pellion owners, in the order the push route runs them.
    Status push(const ContinuityEventEnvelope& envelope, bool announce) {
        const auto captured = capture_account_authority(db()).value();
        const TrustedDeviceSession binding{std::string(testing::kPellionPhoneDevice),
                                           std::string(testing::kPellionPhoneSession), "key.binding", "test"};
        const PellionAnnouncer announcer{identity_, *signing_key_};
        const PushedEventBatch batch{db(),          std::span<const ContinuityEventEnvelope>(&envelope, 1),
                                     captured,      binding,
                                     "idem.push",   &data_keys_,
                                     &clock_,       announce ? &announcer : nullptr};
        for (const auto& domain : standard_pushed_event_domains())
            if (auto applied = domain.apply(batch); !applied)
                return fail(std::string(domain.failure_code) + ": " + applied.error());
        return {};
    }

    ContinuityEventEnvelope pushed_turn(std::string_view request_id) {
        if (receipt_id_.empty()) receipt_id_ = accepted_activation();
        auto e = pellion_turn_request(request_id, "conversation.demo", "activation.demo", "Write the report");
        e.event_id = "event.phone." + std::string(request_id);
        e.correlation_id = std::string(request_id);
        e.causation_id = receipt_id_;
        queued_ids_.emplace_back(request_id);
        return store_phone_event(e);
    }

    Result<bool> pass() {
        const PellionPassContext context{[this] { return open_workspace_db(workspace_.root()); },
                                         identity_,
                                         *signing_key_,
                                         data_keys_,
                                         clock_,
                                         host_,
                                         ring()};
        return run_pellion_remote_turn_pass(context);
    }

    // The desktop's events of a request in ledger order, by status or milestone.
    std::vector<std::string> announced(std::string_view request_id) {
        std::vector<std::string> out;
        const auto ids = db().query_all(
            "SELECT event_id FROM ombrel_continuity_ledger WHERE origin_product='orvel' AND correlation_id=?1"
            " ORDER BY rowid",
            [](const db::Statement& row) { return row.column_text(0); }, request_id);
        EXPECT_TRUE(ids) << ids.error();
        for (const auto& id : ids.value_or(std::vector<std::string>{})) {
            const auto data = event_data(id);
            out.push_back(data.contains("status") ? "status " + data.value("status", "")
                                                  : "milestone " + data.value("milestone", ""));
        }
        return out;
    }

    testing::ScriptedPellionHost host_;
};

struct AnnounceCase {
    const char* name;
    bool announce;
    std::vector<std::string> after_push;
    std::vector<std::string> after_claim;
};

const AnnounceCase kAnnounceCases[] = {
    {"CoordinatorInstalled", true, {"status queued", "milestone accepted"},
     {"status queued", "milestone accepted", "status running", "milestone work_started"}},
    // Nothing at intake: the claim writes the queued status, and no "accepted" ever comes.
    {"CoordinatorNotInstalled", false, {}, {"status queued", "status running", "milestone work_started"}},
};

class PellionPushAnnounceCase : public PellionPushAnnounce, public ::testing::WithParamInterface<AnnounceCase> {};

TEST_P(PellionPushAnnounceCase, OneQueuedStatusPerTurnAndAcceptedOnlyWhenAnnounced) {
    const auto& c = GetParam();
    const auto envelope = pushed_turn("request.demo");
    const auto pushed = push(envelope, c.announce);
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_EQ(state("request.demo"), "queued");
    EXPECT_EQ(announced("request.demo"), c.after_push);

    // The phone resends the push after a lost answer: nothing is announced twice.
    const auto again = push(envelope, c.announce);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(announced("request.demo"), c.after_push);

    clock_.set(clock_.now() + std::chrono::seconds(1));
    const auto more = pass();
    ASSERT_TRUE(more) << more.error();
    EXPECT_EQ(state("request.demo"), "running");
    EXPECT_EQ(announced("request.demo"), c.after_claim);
}

INSTANTIATE_TEST_SUITE_P(Push, PellionPushAnnounceCase, ::testing::ValuesIn(kAnnounceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Announced in the batch's transaction: a refused envelope later in the same
// push takes the queued row and both events with it.
TEST_F(PellionPushAnnounce, ARefusedBatchLeavesNeitherTheRowNorItsAnnouncement) {
    const auto first = pushed_turn("request.demo");
    auto stale = pellion_turn_request("request.other", "conversation.demo", "activation.missing", "Write it");
    stale.event_id = "event.phone.request.other";
    stale.correlation_id = "request.other";
    stale.causation_id = receipt_id_;
    stale = store_phone_event(stale);
    const auto before = ledger_count();

    const auto captured = capture_account_authority(db()).value();
    const TrustedDeviceSession binding{std::string(testing::kPellionPhoneDevice),
                                       std::string(testing::kPellionPhoneSession), "key.binding", "test"};
    const PellionAnnouncer announcer{identity_, *signing_key_};
    const std::vector<ContinuityEventEnvelope> events{first, stale};
    const PushedEventBatch batch{db(), events, captured, binding, "idem.push", &data_keys_, &clock_, &announcer};
    const auto applied = materialize_pellion_continuity_event(batch);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "Pellion turn request is missing its activation");
    EXPECT_EQ(count("SELECT COUNT(*) FROM pellion_remote_turns"), 0);
    EXPECT_EQ(ledger_count(), before);
}

}  // namespace
}  // namespace orvel
