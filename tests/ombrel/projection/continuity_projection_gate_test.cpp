// The projection gate: last-writer-wins over the entity head, the conflict
// receipts it returns, its refusals, and its dispatch to the domains.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "continuity_projection_fixture.h"
#include "ombrel/crypto/continuity_field_bindings.h"
#include "ombrel/crypto/protected_continuity_field.h"
#include "ombrel/projection/inbound_schedule_projection.h"

namespace orvel::testing {
namespace {

// One event of a decision-table row, reduced to the fields the gate compares. Counter and device
// have defaults, so the rows that do not test them stay short.
struct Side {
    const char* event_id;
    std::int64_t revision;
    bool tombstone;
    const char* wall;
    std::int64_t counter = 0;
    const char* device = "device.phone";
};

// Both sides of a case get the same entity, entity.one, and so compete for a single head. The
// device goes into the clock and the origin alike, which keeps the two in agreement.
ContinuityEventEnvelope side_event(const Side& side) {
    auto event = projection_event(side.event_id, "entity.one", "notes", "note.upserted", {{"n", 1}});
    event.revision = side.revision;
    event.tombstone = side.tombstone;
    event.hlc = ContinuityHlc{side.wall, side.counter, side.device};
    event.origin.device_id = side.device;
    return event;
}

constexpr const char* kWall0 = "2026-01-01T00:00:00.000Z";
constexpr const char* kWall1 = "2026-01-01T00:00:01.000Z";

class ProjectionGate : public ContinuityProjectionWorkspace {
protected:
    // The payload comes last in the joined text, so comparing two results also shows whether the
    // sealed payload was rewritten. Without a head row the result is empty.
    std::string head_row() {
        return db().query_one(
                       "SELECT event_id || '|' || revision || '|' || tombstone || '|' || hlc_wall_time || '|' || "
                       "payload_json FROM ombrel_continuity_entities",
                       [](const db::Statement& row) { return row.column_text(0); })
            .value_or("");
    }
};

// A tombstone wins at an equal or higher revision, and a stored one yields only to a higher
// revision. Otherwise the higher revision wins, and at equal revisions wall time, counter, device
// and event id decide in that order. A plain step up between live events is no conflict and gives
// no receipt; a live event replacing a tombstone wins but is still reported.
TEST_F(ProjectionGate, LastWriterWinsByTheDecisionTable) {
    struct Case {
        const char* name;
        Side stored, incoming;
        bool incoming_wins;
        const char* rule;  // nullptr: no receipt
    };
    const Case cases[] = {
        {"higher revision supersedes", {"evt.a", 3, false, kWall0}, {"evt.b", 5, false, kWall0}, true, nullptr},
        {"lower revision loses", {"evt.a", 5, false, kWall0}, {"evt.b", 3, false, kWall0}, false, "higher-revision"},
        {"tombstone at equal revision wins", {"evt.a", 4, false, kWall0}, {"evt.b", 4, true, kWall0}, true,
         "tombstone-dominates"},
        {"tombstone at higher revision wins", {"evt.a", 4, false, kWall0}, {"evt.b", 6, true, kWall0}, true,
         "tombstone-dominates"},
        {"lower tombstone loses to a live head", {"evt.a", 4, false, kWall0}, {"evt.b", 3, true, kWall0}, false,
         "higher-revision"},
        {"live over an equal tombstone loses", {"evt.a", 7, true, kWall0}, {"evt.b", 7, false, kWall0}, false,
         "tombstone-dominates"},
        {"lower tombstone over a tombstone loses", {"evt.a", 7, true, kWall0}, {"evt.b", 5, true, kWall0}, false,
         "tombstone-dominates"},
        {"live over a lower tombstone wins with a receipt", {"evt.a", 7, true, kWall0}, {"evt.b", 8, false, kWall0},
         true, "higher-revision"},
        {"later wall time wins", {"evt.a", 2, false, kWall0}, {"evt.b", 2, false, kWall1}, true,
         "hlc-origin-event-tiebreak"},
        {"earlier wall time loses", {"evt.a", 2, false, kWall1}, {"evt.b", 2, false, kWall0}, false,
         "hlc-origin-event-tiebreak"},
        {"higher counter wins", {"evt.a", 2, false, kWall0, 1}, {"evt.b", 2, false, kWall0, 2}, true,
         "hlc-origin-event-tiebreak"},
        {"greater device wins", {"evt.b", 2, false, kWall0, 0, "device.b"}, {"evt.a", 2, false, kWall0, 0, "device.c"},
         true, "hlc-origin-event-tiebreak"},
        {"a device that is a prefix loses", {"evt.a", 2, false, kWall0, 0, "device.ab"},
         {"evt.b", 2, false, kWall0, 0, "device.a"}, false, "hlc-origin-event-tiebreak"},
        {"greater event id wins", {"evt.a", 2, false, kWall0}, {"evt.b", 2, false, kWall0}, true,
         "hlc-origin-event-tiebreak"},
        {"the same event again loses", {"evt.a", 2, false, kWall0}, {"evt.a", 2, false, kWall0}, false,
         "hlc-origin-event-tiebreak"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an empty head table, so that its stored side is taken without a contest.
        ASSERT_TRUE(db().execute("DELETE FROM ombrel_continuity_entities"));
        const auto stored = side_event(c.stored);
        const auto incoming = side_event(c.incoming);
        // The first event for an entity has nothing to conflict with, so it must return no
        // receipt.
        ASSERT_EQ(project(stored).value(), std::nullopt);
        const auto before = head_row();
        const auto receipt = project(incoming);
        ASSERT_TRUE(receipt) << receipt.error();
        const auto after = head_row();
        EXPECT_EQ(after.starts_with(std::string(c.incoming_wins ? c.incoming.event_id : c.stored.event_id) + "|" +
                                    std::to_string(c.incoming_wins ? c.incoming.revision : c.stored.revision)),
                  true)
            << after;
        // The comparison includes the payload column, so even sealing the same content again would
        // show up as a write.
        if (!c.incoming_wins) { EXPECT_EQ(after, before) << "a loser writes nothing"; }
        if (!c.rule) {
            EXPECT_EQ(*receipt, std::nullopt);
            continue;
        }
        ASSERT_TRUE(receipt->has_value());
        const auto& r = **receipt;
        EXPECT_EQ(r.rule, c.rule);
        EXPECT_EQ(r.kind, "projection");
        EXPECT_EQ(r.entity_id, "entity.one");
        // The higher of the two revisions, whichever side won: 5 when revision 3 loses to 5, and 8
        // when a live 8 replaces a tombstone at 7.
        EXPECT_EQ(r.revision, std::max(c.stored.revision, c.incoming.revision));
        EXPECT_EQ(r.winner_event_id, c.incoming_wins ? c.incoming.event_id : c.stored.event_id);
        EXPECT_TRUE(r.retained);
        // The candidates are in sorted order and do not tell who won. Both are listed even when
        // they are equal: evt.a sent twice still gives two entries.
        EXPECT_TRUE(std::is_sorted(r.candidate_event_ids.begin(), r.candidate_event_ids.end()));
        EXPECT_EQ(r.candidate_event_ids.size(), 2u);
        EXPECT_EQ(r.detail, (nlohmann::json{{"incomingEventId", c.incoming.event_id},
                                            {"existingEventId", c.stored.event_id},
                                            {"incomingWins", c.incoming_wins}}));
        // The material names the stored event before the incoming one, whoever wins. In the
        // greater-device case that is "entity.one:evt.b:evt.a", unlike the sorted candidates
        // above.
        EXPECT_EQ(r.conflict_id,
                  make_continuity_conflict_id("projection", std::string("entity.one:") + c.stored.event_id + ":" +
                                                                c.incoming.event_id));
    }
}

// The decision table computes its expected ids with this same function and would not notice a
// change in its output. The literal here does: a different material, prefix or length fails.
TEST_F(ProjectionGate, ConflictIdOfTheKnownMaterial) {
    EXPECT_EQ(make_continuity_conflict_id("projection", "msg-1:evt-a:evt-b"),
              "conflict.projection.ab4012412dd911b2709b79c4");
}

TEST_F(ProjectionGate, HeadRowHoldsTheEventAndItsSealedPayload) {
    // Revision, wall time, counter and device all differ from the fixture's defaults, so a column
    // filled from the wrong place shows.
    auto event = side_event({"evt.a", 3, false, kWall1, 4, "device.x"});
    // Set apart from the clock's wall time to show that updated_at is taken from occurred_at.
    event.occurred_at = "2026-02-03T04:05:06Z";
    project_ok(event);
    const auto row = db().query_one(
        "SELECT owner_account_ref, entity_id, domain, event_id, revision, tombstone, hlc_wall_time, hlc_counter, "
        "origin_device_id, payload_json, updated_at FROM ombrel_continuity_entities",
        [](const db::Statement& r) {
            std::vector<std::string> columns;
            for (int i = 0; i < 11; ++i) columns.push_back(r.column_text(i));
            return columns;
        });
    ASSERT_TRUE(row) << row.error();
    // The first nine columns are compared as plain text. Column 9 is the sealed payload, which is
    // opened below, and column 10 is updated_at.
    EXPECT_EQ((std::vector<std::string>(row->begin(), row->begin() + 9)),
              (std::vector<std::string>{"account.42", "entity.one", "notes", "evt.a", "3", "0", kWall1, "4",
                                        "device.x"}));
    EXPECT_EQ((*row)[10], "2026-02-03T04:05:06Z");
    EXPECT_TRUE((*row)[9].starts_with("orvel-field:v3:"));
    // The stored payload is bound to the account but not to a device, so the account is filled in
    // and the device removed before opening.
    auto binding = entity_payload_binding("entity.one", "notes", 3, "device.x");
    binding.account_ref = "account.42";
    binding.device_id.reset();
    const auto opened = open_protected_continuity_json(data_keys_, db(), binding, (*row)[9]);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, (nlohmann::json{{"domain", "notes"},
                                       {"eventType", "note.upserted"},
                                       {"entityId", "entity.one"},
                                       {"data", {{"n", 1}}}}));
    // With nothing but the record id changed, the same sealed text must no longer open; a payload
    // copied to another entity's row would be unreadable.
    binding.record_id = "entity.two";
    EXPECT_FALSE(open_protected_continuity_json(data_keys_, db(), binding, (*row)[9]));
}

// The order matters: signing out comes last, because the first two refusals are about the event's
// account and need an account signed in. The third event is otherwise acceptable, so only the
// missing sign-in can refuse it.
TEST_F(ProjectionGate, RefusalsWriteNothing) {
    auto non_canonical = side_event({"evt.a", 1, false, kWall0});
    non_canonical.origin.account_ref = "account.01";
    EXPECT_EQ(project(non_canonical).error(), "account authority reference is not canonical");
    auto foreign = side_event({"evt.a", 1, false, kWall0});
    foreign.origin.account_ref = "account.7";
    EXPECT_EQ(project(foreign).error(), "account_authority_denied: request belongs to another account");
    workspace_.sign_out();
    EXPECT_EQ(project(side_event({"evt.a", 1, false, kWall0})).error(), kAccountAuthoritySignInRequired);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_entities"), 0);
}

TEST_F(ProjectionGate, UnknownDomainWritesTheHeadOnlyAndSchedulesGoToTheScheduler) {
    project_ok(projection_event("evt.n", "note.one", "notes", "conversation.upserted", {{"conversationId", "c"}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_entities"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_conversations"), 0);

    std::vector<std::string> applied;
    install_inbound_schedule_apply([&](WorkspaceDatabase&, const ContinuityEventEnvelope& event) -> Status {
        applied.push_back(event.event_id);
        return {};
    });
    project_ok(projection_event("evt.s", "schedule.one", "schedules", "schedule.upserted", {}));
    // The installed function refers to the local vector, so it must be replaced before the test
    // ends. The second event then shows that a schedule is still accepted when no function is
    // installed, and that it reaches nobody.
    install_inbound_schedule_apply({});
    project_ok(projection_event("evt.t", "schedule.two", "schedules", "schedule.upserted", {}));
    EXPECT_EQ(applied, std::vector<std::string>{"evt.s"});
}

// The gate reports the failure but leaves undoing to its caller, who must hold a transaction
// around the call. The message projected first succeeded, and the rollback has to remove it too.
TEST_F(ProjectionGate, ProjectionErrorIsTheGatesAndTheCallerRollsBack) {
    auto transaction = db::Transaction::immediate(db()).value();
    project_ok(projection_event("evt.m", "message.one", "conversations.messages", "message.created",
                                {{"conversationId", "conversation.one"}}));
    // No manifest is added for this blob in the test, so a blob without a manifest is refused with
    // the same text as a pending one.
    const auto failed = project(projection_event("evt.x", "attachment.one", "attachments", "attachment.upserted",
                                                 {{"blobId", "blob.pending"}}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Continuity attachment cannot be projected until its blob is fully verified");
    ASSERT_TRUE(transaction.rollback());
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_entities"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_messages"), 0);
}

TEST_F(ProjectionGate, StatementsComeFromTheCache) {
    // Cached statements stay prepared on the connection: 100 events of one kind
    // add no more statements than the first did.
    const auto prepared = [this] {
        // Walks SQLite's own list of the statements prepared on this connection; a null statement
        // asks for the first one.
        int n = 0;
        for (auto* s = sqlite3_next_stmt(db().handle(), nullptr); s; s = sqlite3_next_stmt(db().handle(), s)) ++n;
        return n;
    };
    // A new event and message id each time, so that every event takes the full path of writing a
    // head and a message row instead of losing to an earlier one.
    const auto event = [](int i) {
        return projection_event("evt." + std::to_string(i), "message." + std::to_string(i), "conversations.messages",
                                "message.created", {{"text", "x"}});
    };
    project_ok(event(0));
    const auto after_first = prepared();
    for (int i = 1; i < 100; ++i) project_ok(event(i));
    EXPECT_EQ(prepared(), after_first);
}

}  // namespace
}  // namespace orvel::testing
