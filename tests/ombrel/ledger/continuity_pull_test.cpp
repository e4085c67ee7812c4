#include "ombrel/ledger/continuity_pull.h"

#include <gtest/gtest.h>

#include <functional>

#include "continuity_ledger_fixture.h"
#include "core/canonical_json.h"
#include "ombrel/ledger/continuity_ack_handling.h"
#include "ombrel/ledger/continuity_conflicts.h"

namespace orvel {
namespace {

// Takes the place of real proof checking: session approval returns whatever the test put in
// binding, and both signature checks succeed without looking at their input.
struct RecordingVerifier final : ContinuityPeerVerifier {
    Status authorize_trusted_session(const TrustedDeviceSession&) override { return binding; }
    Status verify_signed_push_request(const TrustedDeviceSession&, std::string_view canonical) override {
        // The view does not own its text, so it is copied here to be compared after the pull has
        // returned. A later call overwrites it, leaving just the latest request.
        seen = std::string(canonical);
        return {};
    }
    Status verify_event_signature(const TrustedDeviceSession&, const ContinuityEventEnvelope&,
                                  std::string_view) override {
        return {};
    }
    // A default Status means success, so sessions are accepted until a test assigns a failure.
    // Assigning {} turns acceptance back on.
    Status binding;
    std::string seen;
};

class ContinuityPull : public testing::ContinuityLedgerWorkspace {
protected:
    // Starts before the first event by default, since sequences count from 1. The opaque text has
    // to be well formed even for a start cursor: the refusal test shows that "short" is rejected.
    static ContinuityCursor cursor(std::string stream, std::int64_t last = 0) {
        return {std::move(stream), last, std::nullopt, std::nullopt, "cursor_start_0000"};
    }
    static ContinuityPullRequest request(std::vector<ContinuityCursor> cursors, std::int64_t limit = 100) {
        return {"vaskerune.continuity.sync.v1", 1, "pull", "account.42", "pull.one", "device.phone.one",
                std::move(cursors), limit};
    }
    // Captures the account authority anew for each call, so the handler gets the one that holds at
    // that moment. The session is a copy, which lets a case alter it without touching kSession.
    Result<ContinuityPullResponse> pull(const ContinuityPullRequest& pull_request,
                                        TrustedDeviceSession session = kSession) {
        const auto captured = capture_account_authority(db()).value();
        return handle_continuity_pull({db(), data_keys_, session, verifier_, "device.desktop.one", captured, clock_},
                                      pull_request);
    }
    // Desktop events on a stream, each with a title of the given length.
    void put(std::string_view stream, std::string_view prefix, std::vector<std::size_t> title_lengths) {
        std::vector<LocalContinuityChange> changes;
        for (std::size_t i = 0; i < title_lengths.size(); ++i)
            changes.push_back(testing::sample_change(fmt::format("{}.{}", prefix, i + 1),
                                                     fmt::format("project.{}.{}", prefix, i + 1),
                                                     {{"title", std::string(title_lengths[i], 'x')}}));
        const auto appended = append(stream, changes);
        // A fatal assertion leaves only this helper, not the calling test, and it needs a function
        // that returns void.
        ASSERT_TRUE(appended) << appended.error();
    }
    // Keeps the response's order, so comparisons with an expected list check the order of events
    // as well as which ones came.
    std::vector<std::string> ids(const ContinuityPullResponse& response) {
        std::vector<std::string> result;
        for (const auto& event : response.events) result.push_back(event.event_id);
        return result;
    }

    // Static because a default argument, as in pull, cannot name a non-static member.
    static inline const TrustedDeviceSession kSession{"device.phone.one", "session.one", "key.phone.one", "proof"};
    RecordingVerifier verifier_;
};

TEST_F(ContinuityPull, RefusalsComeInCheckOrderAndWriteNothing) {
    // With an event waiting, the later zero count of served cursors comes from the refusals and
    // not from an empty stream.
    put("stream.alpha", "evt.a", {4});
    struct Case {
        const char* name;
        std::function<void(ContinuityPullRequest&, TrustedDeviceSession&)> change;
        std::string error;
    };
    // The "another account" case breaks two rules at once, account and version 2, and expects the
    // account error, which pins that check ahead of the version check. The limit cases sit just
    // outside the range at 0 and 1001, and share their message with an empty cursor list.
    const Case cases[] = {
        {"account not canonical", [](auto& r, auto&) { r.account_ref = "account.042"; },
         "account authority reference is not canonical"},
        {"another account", [](auto& r, auto&) { r.account_ref = "account.7"; r.version = 2; },
         "account_authority_denied: request belongs to another account"},
        {"version", [](auto& r, auto&) { r.version = 2; }, "Unsupported continuity protocol version"},
        {"message type", [](auto& r, auto&) { r.message_type = "push"; }, "Expected continuity pull message"},
        {"blank proof", [](auto&, auto& s) { s.proof = " "; },
         "Continuity request authentication requires a device-bound Ed25519 or ES256 proof"},
        {"request id", [](auto& r, auto&) { r.request_id = "P"; }, "Continuity requestId is not a contract identifier"},
        {"requesting device", [](auto& r, auto&) { r.requesting_device_id = "device.phone.two"; },
         "Continuity pull requestingDeviceId does not match the session-bound trusted device"},
        {"limit 0", [](auto& r, auto&) { r.limit = 0; }, "Continuity pull requires cursors and a limit from 1 through 1000"},
        {"limit -1", [](auto& r, auto&) { r.limit = -1; }, "Continuity pull requires cursors and a limit from 1 through 1000"},
        {"limit 1001", [](auto& r, auto&) { r.limit = 1001; },
         "Continuity pull requires cursors and a limit from 1 through 1000"},
        {"no cursors", [](auto& r, auto&) { r.cursors.clear(); },
         "Continuity pull requires cursors and a limit from 1 through 1000"},
        {"short opaque", [](auto& r, auto&) { r.cursors[0].opaque = "short"; }, "Continuity cursor is invalid"},
    };
    for (const auto& c : cases) {
        // Request and session are rebuilt for each case, so one case's change cannot cause the
        // next one's refusal.
        auto changed = request({cursor("stream.alpha")});
        auto session = kSession;
        c.change(changed, session);
        const auto refused = pull(changed, session);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error(), c.error) << c.name;
    }
    // The request itself is valid here, so the refusal can come only from the verifier, and its
    // text must reach the caller unchanged.
    verifier_.binding = fail("revoked_session: trusted device or session has been revoked");
    EXPECT_EQ(pull(request({cursor("stream.alpha")})).error(),
              "revoked_session: trusted device or session has been revoked");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_served_cursors"), 0);

    // The proof check sees the canonical request text.
    verifier_.binding = {};
    // Needs binding reset first. This is also the first pull in the test that may write a served
    // cursor, so it has to follow the zero count.
    ASSERT_TRUE(pull(request({cursor("stream.alpha")})));
    EXPECT_EQ(verifier_.seen, canonical_json_text(ContinuityPullRequest_serialize(request({cursor("stream.alpha")})))
                                  .value());
}

TEST_F(ContinuityPull, StreamsSortingFirstFillThePageAndOnlyServedStreamsAreRecorded) {
    put("stream.beta", "evt.b", {4, 4});
    put("stream.alpha", "evt.a", {4, 4});
    // Beta is both stored and requested first, yet alpha's event fills the one-event page, because
    // streams are served in sorted order. The returned cursors keep the request's order, so index
    // 0 is still beta and index 1 is alpha.
    const auto limited = pull(request({cursor("stream.beta"), cursor("stream.alpha")}, 1));
    ASSERT_TRUE(limited) << limited.error();
    EXPECT_EQ(ids(*limited), (std::vector<std::string>{"evt.a.1"}));
    EXPECT_TRUE(limited->has_more);
    EXPECT_EQ(limited->cursors[0], cursor("stream.beta"));  // unserved: the request's, opaque and all
    EXPECT_EQ(limited->cursors[1].last_sequence, 1);
    EXPECT_EQ(limited->sync_state, "current");
    EXPECT_EQ(db().query_scalar<std::string>("SELECT stream_id || ' ' || event_ids_json || ' ' || "
                                             "served_through_sequence || ' ' || served_at || ' ' || cursor_json FROM "
                                             "ombrel_continuity_served_cursors")
                  .value(),
              "stream.alpha [\"evt.a.1\"] 1 2026-03-01T08:00:00Z " + ContinuityCursor_write_json(limited->cursors[1]));

    // Three events and two moved cursors outgrow the budget: two are served, and
    // the second pull replaces the served page of the stream it serves again.
    const auto second = pull(request({cursor("stream.beta"), limited->cursors[1]}));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(ids(*second), (std::vector<std::string>{"evt.a.2", "evt.b.1"}));
    EXPECT_TRUE(second->has_more);
    // Alpha's row now holds evt.a.2 alone instead of evt.a.1 and evt.a.2. The inner ordering puts
    // alpha's list before beta's in the joined text.
    EXPECT_EQ(db().query_scalar<std::string>("SELECT group_concat(event_ids_json, ' ') FROM (SELECT * FROM "
                                             "ombrel_continuity_served_cursors ORDER BY stream_id)")
                  .value(),
              R"(["evt.a.2"] ["evt.b.1"])");
    // Alpha stands at 2 and beta at 1, leaving just evt.b.2. Alpha has nothing to serve, so its
    // cursor must come back exactly as sent.
    const auto last = pull(request(second->cursors));
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(ids(*last), (std::vector<std::string>{"evt.b.2"}));
    EXPECT_FALSE(last->has_more);
    EXPECT_EQ(last->cursors[1], second->cursors[1]);
}

TEST_F(ContinuityPull, ALimitCutsThePageAcrossStreamsAndEmptyStreamsAreSkipped) {
    put("stream.one", "evt.one", {4});
    put("stream.two", "evt.two", {4, 4});
    // Parentheses matter: this makes twelve titles of length 4, while braces would make two titles
    // of lengths 12 and 4.
    put("stream.nine", "evt.nine", std::vector<std::size_t>(12, 4));
    struct Case {
        const char* name;
        std::vector<std::string> streams;
        std::int64_t limit, last;
        std::vector<std::string> served;
        bool has_more;
    };
    // A full page does not by itself mean has_more: limit 1 on a one-event stream gives false, on
    // a two-event stream true. A cursor at 11 of 12 yields the last event, and one at 12 yields an
    // empty page that still succeeds. The first and third cases both get evt.one.1 from sequence
    // 0, so an earlier pull does not use an event up.
    const Case cases[] = {
        {"the one event of the limit", {"stream.one"}, 1, 0, {"evt.one.1"}, false},
        {"a second row past the limit", {"stream.two"}, 1, 0, {"evt.two.1"}, true},
        {"an empty stream first", {"stream.zero", "stream.one"}, 5, 0, {"evt.one.1"}, false},
        {"the last of twelve", {"stream.nine"}, 100, 11, {"evt.nine.12"}, false},
        {"past the end", {"stream.nine"}, 100, 12, {}, false},
    };
    for (const auto& c : cases) {
        std::vector<ContinuityCursor> cursors;
        for (const auto& stream : c.streams) cursors.push_back(cursor(stream, c.last));
        const auto answer = pull(request(cursors, c.limit));
        ASSERT_TRUE(answer) << c.name << ": " << answer.error();
        EXPECT_EQ(ids(*answer), c.served) << c.name;
        EXPECT_EQ(answer->has_more, c.has_more) << c.name;
    }
}

TEST_F(ContinuityPull, SyncStateNamesOpenGapsFirstThenConflicts) {
    put("stream.alpha", "evt.a", {4});
    EXPECT_EQ(pull(request({cursor("stream.alpha")}))->sync_state, "current");
    // The conflict changes the state from "current" to "offline-recovered" though the pull itself
    // asks for the same page as before.
    ASSERT_TRUE(upsert_continuity_conflict(
        db(), data_keys_,
        {"conflict.x", "event-id", "project.x", 1, {"evt.x"}, "evt.x", "event-id-hash-mismatch", true, {}},
        "2026-03-01T08:00:00Z"));
    const auto conflicted = pull(request({cursor("stream.alpha")}));
    ASSERT_TRUE(conflicted) << conflicted.error();
    EXPECT_EQ(conflicted->sync_state, "offline-recovered");
    // The gap is on a stream the request does not name, yet it is reported. No columns are listed,
    // so the values must follow the table's column order. The conflict stays open, which proves
    // that a gap takes precedence in the state while both lists are still returned.
    ASSERT_TRUE(db().execute("INSERT INTO ombrel_continuity_gaps VALUES ('account.42', 'gap.x', 'device.phone.one', "
                             "'stream.other', 3, 5, 3, 4, 'requested', 't', NULL, '{}')"));
    const auto gapped = pull(request({cursor("stream.alpha")}));
    ASSERT_TRUE(gapped) << gapped.error();
    EXPECT_EQ(gapped->sync_state, "gap-detected");
    EXPECT_EQ(gapped->gaps.size(), 1u);
    EXPECT_EQ(gapped->conflicts.size(), 1u);
}

struct BudgetCase {
    const char* name;
    std::ptrdiff_t over;  // bytes the two-event answer lies above the budget
    std::vector<std::string> served;
    bool has_more;
};

TEST_F(ContinuityPull, ASecondEventIsServedOnlyWithinTheBudget) {
    // Measure two events of a known size once, then size the second title so
    // that the answer lands exactly on each side of the budget.
    put("stream.p", "evt.p", {4, 100});
    const auto probe = pull(request({cursor("stream.p")}));
    ASSERT_TRUE(probe) << probe.error();
    ASSERT_EQ(probe->events.size(), 2u);
    const auto measured = static_cast<std::ptrdiff_t>(measure_continuity_pull_response(*probe).value());
    // The probe must lie below the budget, so that both events were served and the title computed
    // below grows rather than shrinks.
    ASSERT_LT(measured, 3072);
    const BudgetCase cases[] = {
        {"exactly 3072", 0, {"evt.q.1", "evt.q.2"}, false},
        {"3073", 1, {"evt.r.1"}, true},
    };
    for (const auto& c : cases) {
        // Character 4 of "evt.q.1" is 'q', giving stream.q and evt.q. These names are as long as
        // the probe's, so only the second title changes the byte count.
        const std::string stream = fmt::format("stream.{}", c.served[0][4]);
        const std::string prefix = fmt::format("evt.{}", c.served[0][4]);
        // Each added 'x' is one byte. Had the probe measured 1500, the title would be 100 + 3072 -
        // 1500 = 1672 characters for the exact fit and 1673 for one byte over.
        put(stream, prefix, {4, static_cast<std::size_t>(100 + 3072 - measured + c.over)});
        const auto answer = pull(request({cursor(stream)}));
        ASSERT_TRUE(answer) << c.name << ": " << answer.error();
        EXPECT_EQ(ids(*answer), c.served) << c.name;
        EXPECT_EQ(answer->has_more, c.has_more) << c.name;
        const auto body = write_continuity_pull_response_body(*answer).value();
        EXPECT_EQ(body.size(), measure_continuity_pull_response(*answer).value());
        // Only the two-event page fills the budget exactly. In the other case the second event is
        // held back, so the body is smaller.
        if (!c.has_more) { EXPECT_EQ(body.size(), 3072u) << c.name; }
        EXPECT_LE(body.size(), 3072u) << c.name;
    }
}

TEST_F(ContinuityPull, AnEventLargerThanTheBudgetIsServedAlone) {
    // The first title alone exceeds 3072 bytes. Serving nothing would leave the cursor in place
    // and the stream stuck, so the event must go out by itself, with the small one after it left
    // for later.
    put("stream.alpha", "evt.a", {8192, 4});
    const auto answer = pull(request({cursor("stream.alpha")}));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(ids(*answer), (std::vector<std::string>{"evt.a.1"}));
    EXPECT_TRUE(answer->has_more);
    EXPECT_GT(measure_continuity_pull_response(*answer).value(), 8192u);
    EXPECT_EQ(db().query_scalar<std::string>("SELECT event_ids_json FROM ombrel_continuity_served_cursors").value(),
              R"(["evt.a.1"])");
    // Repeats the event id and the returned cursor from the answer, so it matches the page just
    // recorded as served. The acknowledgement must be accepted for an oversized page too.
    ContinuityAck ack{"vaskerune.continuity.sync.v1", 1, "ack", "account.42", "ack.large", "device.phone.one",
                      "stream.alpha", 1, {"evt.a.1"}, answer->cursors[0], {}};
    const auto captured = capture_account_authority(db()).value();
    const auto acknowledged = handle_continuity_ack({db(), data_keys_, kSession, verifier_, captured, clock_}, ack);
    ASSERT_TRUE(acknowledged) << acknowledged.error();
    // The next pull moves on to the event after it.
    const auto next = pull(request({answer->cursors[0]}));
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(ids(*next), (std::vector<std::string>{"evt.a.2"}));
    EXPECT_FALSE(next->has_more);
}

}  // namespace
}  // namespace orvel
