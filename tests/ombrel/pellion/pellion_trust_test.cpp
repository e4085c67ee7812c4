// The gates in front of the phone's Pellion events (trusted session, peer rule,
// current binding) and the projection of its thread events.
#include <gtest/gtest.h>

#include "ombrel/pellion/pellion_thread_binding_projection.h"
#include "ombrel/pellion/pellion_trust_checks.h"
#include "pellion_bridge_fixture.h"

namespace orvel {
namespace {

using testing::kPellionPhoneSession;
using testing::kPellionPhoneTrust;

class PellionTrust : public testing::PellionBridgeWorkspace {
protected:
    Status session_check(VerifiedPeerSession who = {}) {
        // An empty session id means the caller passed nothing, and the fixture's verified session
        // is used. A test that wants a refusal passes a changed copy of it.
        if (who.session_id.empty()) who = verified();
        auto checked = require_trusted_pellion_session(db(), authority_, who, clock_);
        if (!checked) return std::unexpected(checked.error());
        return {};
    }
    // The text goes straight into SET with no WHERE, so it changes every session row. That suits a
    // workspace with one phone; a test with several sessions would need a filter. set_device works
    // the same way.
    void set_session(std::string_view assignments) {
        ASSERT_TRUE(db().execute("UPDATE ombrel_device_sessions SET " + std::string(assignments)).has_value());
    }
    void set_device(std::string_view assignments) {
        ASSERT_TRUE(db().execute("UPDATE ombrel_trusted_devices SET " + std::string(assignments)).has_value());
    }
};

TEST_F(PellionTrust, SessionIsCurrentOnlyBeforeItsExpiryInstant) {
    // An empty update leaves that table as the reset made it, and an empty error means the session
    // must be accepted.
    struct Case {
        std::string_view name, session_update, device_update, error;
    };
    // The clock reads 2026-03-01T08:00:00Z.
    constexpr std::string_view expired = "Pellion continuity requires a current trusted device session";
    // Expiry is compared as an instant, not as text, and the expiry second itself is already too
    // late. 09:30:00+02:00 is 07:30:00Z and has passed at 08:00:00Z, though it sorts later;
    // 10:00:01+02:00 is 08:00:01Z and has one second left. In the last case the expiry error wins
    // over the revocation, so expiry is read first.
    constexpr Case cases[] = {
        {"a day left", "", "", ""},
        {"expires this second", "expires_at = '2026-03-01T08:00:00Z'", "", expired},
        {"one second left", "expires_at = '2026-03-01T08:00:01Z'", "", ""},
        {"offset clock reads later, instant is earlier", "expires_at = '2026-03-01T09:30:00+02:00'", "", expired},
        {"offset instant after now", "expires_at = '2026-03-01T10:00:01+02:00'", "", ""},
        {"fraction after now", "expires_at = '2026-03-01T08:00:00.500Z'", "", ""},
        {"device revoked by state only", "", "state = 'revoked'", expired},
        {"device with a revocation time", "", "revoked_at = '2026-03-01T07:30:00Z'", expired},
        {"session revoked", "revoked_at = '2026-03-01T07:30:00Z'", "", expired},
        {"unreadable expiry on a revoked session", "expires_at = 'soon', revoked_at = '2026-03-01T07:30:00Z'", "",
         "Pellion continuity trusted session expiry is invalid"},
    };
    for (const auto& c : cases) {
        add_trusted_phone();
        // Revocation marks from an earlier case are cleared before this case's own updates.
        // Otherwise a case would be refused for the mark left by the one before it.
        set_session("revoked_at = NULL");
        set_device("revoked_at = NULL, state = 'trusted'");
        if (!c.session_update.empty()) set_session(c.session_update);
        if (!c.device_update.empty()) set_device(c.device_update);
        const auto checked = session_check();
        EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.name;
    }
}

TEST_F(PellionTrust, SessionMustExistAndBelongToTheAuthenticatedDevice) {
    const auto session = trusted();
    EXPECT_EQ(session, (TrustedPellionSession{std::string(kPellionPhoneSession), std::string(kPellionPhoneTrust), "device.phone",
                                              "2026-03-01T07:00:00Z", 1}));
    // The session exists but the authenticated device is another one. This has its own error,
    // distinct from an unknown session, so knowing a session id is not enough to use it.
    auto other_device = verified();
    other_device.device_id = "device.other";
    EXPECT_EQ(session_check(other_device).error(),
              "Pellion continuity trusted session device does not match authentication");
    auto unknown = verified();
    unknown.session_id = "session.unknown";
    EXPECT_EQ(session_check(unknown).error(), "Pellion continuity trusted session was not found");
}

TEST_F(PellionTrust, PeerMayAuthorOnlyItsFourTypes) {
    struct Case {
        std::string name;
        ContinuityEventEnvelope envelope;
        std::string error;
    };
    constexpr std::string_view desktop_owned =
        "Continuity peer push cannot author ORVEL-owned Pellion receipts or lifecycle status";
    // The type is one a peer may send, but the origin is the desktop. Type and origin must both
    // fit.
    auto desktop_request = testing::pellion_turn_request();
    desktop_request.origin.product = "orvel";
    auto chosen_session = testing::pellion_thread_upsert();
    // The member is null and still refused: its presence counts, not its value.
    chosen_session.payload.data["orvelSession"] = nullptr;
    // Only the domain changes; the type is still a Pellion status. It passes because this gate
    // judges Pellion events and leaves other domains alone.
    auto memory = testing::pellion_turn_status();
    memory.payload.domain = "memory";
    auto phone_status = testing::pellion_turn_status();
    phone_status.origin.product = "ombrel";
    // A type outside the permitted ones is refused even from the phone, so a newly added type
    // stays closed to peers until the gate names it.
    auto phone_unknown = testing::pellion_turn_request();
    phone_unknown.payload.event_type = "pellion.turn.cancelled";
    const std::vector<Case> cases{
        {"upsert", testing::pellion_thread_upsert(), ""},
        {"tombstone", testing::pellion_thread_tombstone(), ""},
        {"activation request", testing::pellion_activation_request(), ""},
        {"turn request", testing::pellion_turn_request(), ""},
        {"memory event", memory, ""},
        {"turn request by the desktop", desktop_request, std::string(desktop_owned)},
        {"status by the phone", phone_status, std::string(desktop_owned)},
        {"unknown type", phone_unknown, std::string(desktop_owned)},
        {"upsert choosing a session", chosen_session, "Continuity Ombrel thread upsert cannot select an ORVEL session"},
    };
    for (const auto& c : cases) {
        const auto checked = authorize_peer_pellion_event(c.envelope);
        EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.name;
    }
}

class PellionBinding : public testing::PellionBridgeWorkspace {
protected:
    // The flag has to agree with the event, since the caller says whether it is a tombstone. Tests
    // that pass a tombstone event therefore also pass true.
    Status project(const ContinuityEventEnvelope& e, bool tombstone = false) {
        return project_pellion_thread_binding(db(), e, authority_, trusted(), tombstone, clock_);
    }
    Result<std::string> current(std::string_view conversation = "conversation.demo") {
        return require_current_pellion_thread_binding(db(), authority_, trusted(), conversation);
    }
    ContinuityEventEnvelope tombstone(std::int64_t revision, std::string_view conversation = "conversation.demo") {
        auto e = testing::pellion_thread_tombstone(binding_id(conversation), conversation);
        e.revision = revision;
        return e;
    }
    std::string row(std::string_view columns) {
        // The argument is any SQL expression, so tests join several columns with || and compare
        // one string. A NULL in any of them would make the whole result NULL.
        return db().query_scalar<std::string>("SELECT " + std::string(columns) +
                                              " FROM pellion_thread_bindings WHERE conversation_id = 'conversation.demo'")
            .value();
    }
    std::int64_t bindings() { return db().query_scalar<std::int64_t>("SELECT COUNT(*) FROM pellion_thread_bindings").value(); }
};

TEST_F(PellionBinding, CurrentBindingNeedsTheSessionTrustGenerationAndADesktopSession) {
    EXPECT_EQ(current().error(), "Pellion request is missing a current thread binding");
    ASSERT_TRUE(project(upsert()));
    // A phone's upsert creates the binding but no desktop session. Only after bind_desktop_session
    // does the lookup return a session id.
    EXPECT_EQ(current().error(), "Pellion thread binding has no ORVEL-owned session");
    bind_desktop_session("conversation.demo", "session.desk");
    EXPECT_EQ(current().value(), "session.desk");

    constexpr std::string_view stale = "Pellion thread binding is stale for the current account or trust";
    for (std::string_view change : {"account_generation = account_generation - 1", "trust_revision = 2",
                                    "trusted_session_id = 'session.old'", "trust_id = NULL", "archived = 1"}) {
        // Each change is tried on the same valid row, so the stale error can come only from that
        // change. ROLLBACK TO undoes it but keeps the savepoint open; RELEASE then closes it
        // before the next round.
        ASSERT_TRUE(db().execute("SAVEPOINT probe").has_value());
        ASSERT_TRUE(db().execute("UPDATE pellion_thread_bindings SET " + std::string(change)).has_value());
        EXPECT_EQ(current().error(), stale) << change;
        ASSERT_TRUE(db().execute("ROLLBACK TO probe; RELEASE probe").has_value());
    }
    // An unbound binding of an older generation is stale before it is unbound.
    ASSERT_TRUE(db().execute("UPDATE pellion_thread_bindings SET orvel_session_id = NULL, account_generation = 0")
                    .has_value());
    EXPECT_EQ(current().error(), stale);
}

TEST_F(PellionBinding, UpsertsReplaceOnlyByRevisionAndReplayQuietly) {
    // The id is well formed but belongs to conversation.other. It is set in all three places so
    // that they agree with each other, and only the comparison with the event's own conversation
    // can fail.
    auto foreign = upsert();
    foreign.payload.data["bindingId"] = foreign.entity_id = foreign.payload.entity_id =
        derive_pellion_thread_binding_id("account.42", "conversation.other");
    EXPECT_EQ(project(foreign).error(), "Pellion thread bindingId is not canonical for this account and conversation");
    auto other_account = upsert();
    other_account.payload.data["bindingId"] = derive_pellion_thread_binding_id("account.43", "conversation.demo");
    EXPECT_EQ(project(other_account).error(),
              "Pellion thread bindingId is not canonical for this account and conversation");
    // Both refusals came before any write.
    EXPECT_EQ(bindings(), 0);

    ASSERT_TRUE(project(upsert("conversation.demo", 3, "Third")));
    ASSERT_TRUE(project(upsert("conversation.demo", 3, "Third")));
    EXPECT_EQ(bindings(), 1);
    // A lower revision is success without effect, as events may arrive late. The same revision is
    // quiet only with the same content: revision 3 "Third" twice is fine, 3 "Changed" is an error,
    // and 4 "Fourth" replaces the row.
    ASSERT_TRUE(project(upsert("conversation.demo", 2, "Second")));
    EXPECT_EQ(row("title"), "Third");
    EXPECT_EQ(project(upsert("conversation.demo", 3, "Changed")).error(),
              "Pellion thread replay changed content at the same revision");
    ASSERT_TRUE(project(upsert("conversation.demo", 4, "Fourth")));
    EXPECT_EQ(row("title || ':' || revision || ':' || archived"), "Fourth:4:0");
}

TEST_F(PellionBinding, UpsertAfterADesktopBindKeepsTheDesktopSideAndRefreshesTrust) {
    ASSERT_TRUE(project(upsert("conversation.demo", 1, "Phone title")));
    bind_desktop_session("conversation.demo", "session.desk");
    // Trust revision 0 is set by hand so that the refresh to 1 becomes visible. With the row
    // marked orvel_os, the next upsert moves only trust and revision and leaves title, origin,
    // session and binding time as they were.
    ASSERT_TRUE(db().execute("UPDATE pellion_thread_bindings SET origin = 'orvel_os', trust_revision = 0").has_value());
    ASSERT_TRUE(project(upsert("conversation.demo", 2, "New phone title")));
    EXPECT_EQ(row("title || '|' || origin || '|' || orvel_session_id || '|' || bound_at || '|' || trust_revision || "
                  "'|' || revision"),
              "Phone title|orvel_os|session.desk|2026-03-01T08:00:00Z|1|2");
}

TEST_F(PellionBinding, TombstonesArchiveByRevision) {
    EXPECT_EQ(project(tombstone(1), true).error(), "Pellion thread tombstone does not match a current binding");
    ASSERT_TRUE(project(upsert("conversation.demo", 2)));
    // Against a row at revision 2, a tombstone of 2 is a conflict, one of 1 is ignored with
    // success, and one of 3 archives the row. Repeating 3 changes nothing.
    EXPECT_EQ(project(tombstone(2), true).error(), "Pellion thread tombstone changed content at the same revision");
    ASSERT_TRUE(project(tombstone(1), true));
    EXPECT_EQ(row("archived"), "0");
    ASSERT_TRUE(project(tombstone(3), true));
    ASSERT_TRUE(project(tombstone(3), true));
    EXPECT_EQ(row("archived || ':' || revision"), "1:3");
    // A higher upsert revives it.
    ASSERT_TRUE(project(upsert("conversation.demo", 4)));
    EXPECT_EQ(row("archived"), "0");
}

TEST_F(PellionBinding, RowsWithoutASourceHashAreOverwrittenByAnyNotLowerRevision) {
    ASSERT_TRUE(project(upsert("conversation.demo", 5, "Phone")));
    // Without a stored hash there is nothing to compare at the same revision, so the incoming
    // event is taken instead of being refused as changed content.
    ASSERT_TRUE(db().execute("UPDATE pellion_thread_bindings SET source_content_hash = NULL").has_value());
    ASSERT_TRUE(project(upsert("conversation.demo", 5, "Same revision")));
    EXPECT_EQ(row("title"), "Same revision");
    // The upsert before this stored a hash again, so it is cleared once more. With the hash in
    // place, a tombstone at the same revision 5 would be refused.
    ASSERT_TRUE(db().execute("UPDATE pellion_thread_bindings SET source_content_hash = NULL").has_value());
    ASSERT_TRUE(project(tombstone(5), true));
    EXPECT_EQ(row("archived"), "1");
}

}  // namespace
}  // namespace orvel
