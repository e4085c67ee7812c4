// The desktop's agent roster as signed "contacts.agents" events: what is
// published, when, under which ids, and what is left out.
#include "ombrel/bridges/agents_continuity_export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <set>

#include "agents_continuity_fixture.h"
#include "ombrel/bridges/agents_continuity_rules.h"
#include "ombrel/ledger/continuity_batch_pause.h"
#include "ombrel/phone_client.h"

namespace orvel {
namespace {

// The pinned event id below is derived from this time among other inputs, so changing it changes
// that id.
constexpr std::string_view kScoutTime = "2026-01-02T03:04:05Z";

// Adds a way to write projection rows by hand, so that a test can stage an earlier publication
// that a normal run would not leave behind, such as one with a negative revision.
class AgentsContinuityExport : public testing::AgentsContinuityWorkspace {
protected:
    // The projection row that says what was last published for an entity.
    void published(const std::string& agent_id, std::int64_t revision, const std::string& updated_at,
                   bool tombstone = false, std::optional<std::string> origin = std::nullopt) {
        // Replacing lets a test overwrite the row that a real run left, as the Quarn test does
        // with revision 7. Without an origin the column is NULL; a device id there marks the agent
        // as coming from that device.
        ASSERT_TRUE(db().run("INSERT OR REPLACE INTO ombrel_continuity_contacts_agents (owner_account_ref, entity_id, "
                             "kind, contact_id, agent_id, display_name, runtime_id, profile_json, protected_json, "
                             "source_entity_id, origin_device_id, revision, tombstone, updated_at) VALUES "
                             "('account.42', ?1, 'agent', NULL, ?2, NULL, NULL, '{}', NULL, NULL, ?3, ?4, ?5, ?6)",
                             agent_entity_id(agent_id), agent_id, origin, revision, tombstone ? 1 : 0, updated_at)
                        .has_value());
    }
};

TEST_F(AgentsContinuityExport, EventIdsRuntimeIdsAndRelationships) {
    // Pins the id for fixed inputs. If the derivation changed, a change already published would
    // get a new id, and the ledger could no longer tell that it holds it.
    EXPECT_EQ(agent_continuity_event_id("scout", 1, "agent.upserted", kScoutTime),
              "event.orvel.agent.1dca988775d0dd8811bc7a9f");

    // Text is put in lower case, and a run of other characters becomes one dash, with none kept at
    // the ends: a__b gives a-b. The single letter left of --a-- is too little and falls back to
    // runtime.external, as empty text does, while the two letters of AB are enough. Long names are
    // cut to 100 characters after the prefix.
    const std::pair<std::string, std::string> runtimes[] = {
        {"  Claude Code  ", "runtime.claude-code"},
        {"Codex CLI", "runtime.codex-cli"},
        {"--a--", "runtime.external"},
        {"", "runtime.external"},
        {std::string(150, 'x'), "runtime." + std::string(100, 'x')},
        {"Gr\xc3\xb6k", "runtime.gr-k"},  // one non-ASCII letter, one dash
        {"a__b", "runtime.a-b"},
        {"AB", "runtime.ab"},
    };
    for (const auto& [runtime, expected] : runtimes) EXPECT_EQ(agent_runtime_id(runtime), expected) << runtime;

    // Roles are trimmed and compared without regard to case. Native counts as assistant, and an
    // unknown or empty role becomes external.
    const std::pair<const char*, const char*> roles[] = {
        {" Native ", "assistant"}, {"assistant", "assistant"}, {"OWNER", "owner"},
        {"system", "system"},      {"admin", "external"},      {"", "external"},
    };
    for (const auto& [role, expected] : roles) EXPECT_EQ(agent_relationship(role), expected) << role;

    // Spaces and tabs alone count as empty, and the error names the field and its limit.
    EXPECT_EQ(require_agent_text("displayName", " \t ", 80).error(),
              "agent continuity displayName must contain 1 to 80 characters; contract pack 1.3.0 cannot represent "
              "this value losslessly");
    // Characters, not bytes, and counted after trimming.
    EXPECT_EQ(require_agent_text("displayName", " " + std::string(40, 'a') + std::string(40 * 0, 'b') + " ", 40).value(),
              std::string(40, 'a'));
    std::string eighty_umlauts;
    for (int i = 0; i < 80; ++i) eighty_umlauts += "\xc3\xbc";
    // Eighty ü take 160 bytes and still pass; the added x makes 81 characters and is refused.
    EXPECT_TRUE(require_agent_text("displayName", eighty_umlauts, 80).has_value());
    EXPECT_FALSE(require_agent_text("displayName", eighty_umlauts + "x", 80).has_value());
}

TEST_F(AgentsContinuityExport, FirstRunUpsertsAnEditCustomizesOnTheChainAndNothingNewBeginsNothing) {
    add_agent("scout", " Scout ", std::string(kScoutTime));
    // The result of sync is the number of events appended, not the number of agents looked at.
    ASSERT_EQ(sync().value(), 1);
    const auto id = identity();
    auto events = stream_events();
    ASSERT_EQ(events.size(), 1u);
    const auto first = events[0];
    EXPECT_EQ(first.event_id, "event.orvel.agent.1dca988775d0dd8811bc7a9f");
    EXPECT_EQ(first.stream_id, "stream.agents.account.42." + id.device_id);
    // A stream starts at sequence 1 with no previous hash; later events carry the content hash of
    // the one before.
    EXPECT_EQ(first.stream_sequence, 1);
    EXPECT_EQ(first.integrity.previous_event_hash, std::nullopt);
    EXPECT_EQ(first.entity_id, "agent.scout");
    EXPECT_EQ(first.revision, 1);
    EXPECT_FALSE(first.tombstone);
    // The clock takes the agent's own update time, not the time of the run, and its counter equals
    // the revision. The same change therefore gets the same clock whenever it is exported.
    EXPECT_EQ(first.hlc, (ContinuityHlc{std::string(kScoutTime), 1, id.device_id}));
    EXPECT_EQ(first.occurred_at, kScoutTime);
    EXPECT_EQ(first.origin, (ContinuityOrigin{"account.42", "orvel", id.device_id, id.runtime_id}));
    EXPECT_EQ(first.correlation_id, "agent.scout");
    // The event names itself as its cause.
    EXPECT_EQ(first.causation_id, first.event_id);
    EXPECT_EQ(first.payload.event_type, "agent.upserted");
    EXPECT_EQ(first.payload.data, (nlohmann::json{{"agentId", "scout"},
                                                  {"displayName", "Scout"},
                                                  {"runtimeId", "runtime.claude-code"},
                                                  {"relationship", "assistant"}}));
    EXPECT_EQ(first.signature.key_id, id.public_key.key_id);
    // The time of receipt is also the agent's update time and not the moment of the run.
    EXPECT_EQ(db().query_scalar<std::string>("SELECT received_at FROM ombrel_continuity_ledger").value(), kScoutTime);

    // Unchanged: no key, no transaction.
    std::optional<Result<std::int64_t>> again;
    // The optional carries the result out of the lambda, because begun_during itself returns what
    // was begun while the lambda ran.
    EXPECT_TRUE(begun_during([&] { again = sync(); }).empty());
    EXPECT_EQ(again->value(), 0);

    // The later time is what makes this edit due: the publish rule goes by the update time, so new
    // fields under the old time would not be sent.
    add_agent("scout", "Scout the second", "2026-01-03T00:00:00Z", "Codex CLI", "admin");
    ASSERT_EQ(sync().value(), 1);
    events = stream_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].payload.event_type, "agent.customized");
    EXPECT_EQ(events[1].revision, 2);
    EXPECT_EQ(events[1].hlc.counter, 2);
    EXPECT_EQ(events[1].stream_sequence, 2);
    // The link is to the content hash of the first event, so the two form one chain that the
    // verifier below can follow.
    EXPECT_EQ(events[1].integrity.previous_event_hash, std::optional(first.integrity.content_hash));
    EXPECT_EQ(events[1].payload.data["runtimeId"], "runtime.codex-cli");
    EXPECT_EQ(events[1].payload.data["relationship"], "external");
    EXPECT_EQ(events[1].event_id, agent_continuity_event_id("scout", 2, "agent.customized", "2026-01-03T00:00:00Z"));

    // The phone's own checks, which share no code with ours: hashes, signatures, chain.
    nlohmann::json served = nlohmann::json::array();
    // Each event is written to text and parsed again, so the verifier works on the JSON form and
    // not on values built in memory.
    for (const auto& event : events) served.push_back(nlohmann::json::parse(ContinuityEventEnvelope_to_json_value(event).dump()));
    // Of the desktop's identity the verifier gets just the public key value, so the signatures
    // must hold with that alone.
    const auto verified = testing::phone("verify-events", {{"desktopKey", {{"value", id.public_key.value}}},
                                                           {"events", served}});
    EXPECT_TRUE(verified["ok"].get<bool>()) << verified.dump();
}

// Where commands wait between batches the roster goes in short batches, the
// first of a few agents, each chained to the one before: every agent once.
TEST_F(AgentsContinuityExport, BetweenPausedBatchesTheRosterGoesInShortBatchesAndWhole) {
    for (int i = 0; i < 10; ++i)
        add_agent("scout" + std::to_string(i), "Scout " + std::to_string(i), std::string(kScoutTime));
    std::vector<std::size_t> exported_at_pauses;
    {
        // A command waits all along: every batch ends at its next agent.
        ContinuityBatchPauseScope pause(ContinuityBatchHandOver{.retake = [&]() -> Status {
                                                                    // This hook runs at each pause, so reading the
                                                                    // stream here samples how many events are already
                                                                    // stored between batches.
                                                                    exported_at_pauses.push_back(stream_events().size());
                                                                    return {};
                                                                },
                                                                .is_awaited = [] { return true; }});
        ASSERT_EQ(sync().value(), 10);
    }
    ASSERT_FALSE(exported_at_pauses.empty());
    EXPECT_GE(exported_at_pauses.front(), 1u);
    // The first batch has to make progress although a command is waiting the whole time, yet it
    // must stay short: at least one agent and at most four.
    EXPECT_LE(exported_at_pauses.front(), 4u);
    EXPECT_TRUE(std::ranges::is_sorted(exported_at_pauses));
    const auto events = stream_events();
    ASSERT_EQ(events.size(), 10u);
    std::set<std::string> agents;
    // The sequence must run from 1 to 10 without a gap, and the hash links must hold across the
    // edges of batches, where a new batch has to continue from the last event stored by the one
    // before.
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].stream_sequence, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(events[i].integrity.previous_event_hash,
                  i == 0 ? std::nullopt : std::optional(events[i - 1].integrity.content_hash));
        agents.insert(events[i].entity_id);
    }
    // Ten events with ten different entities rule out one agent sent twice in place of another.
    EXPECT_EQ(agents.size(), 10u);
    // The pause scope has ended, so this run goes without pauses; it finds nothing left over from
    // the batches.
    EXPECT_EQ(sync().value(), 0);
}

// A sync pass holds the account lock shared between its batches, but lets it
// go while it reads Quarn's identity, whose proof of every Quarn row is long on
// a store of many conversations: a command that needs the lock alone (a save)
// has it meanwhile. The pass takes its hold back behind it and goes on only for
// the same account.
TEST_F(AgentsContinuityExport, APassReadsQuarnWithItsHoldLetGoAndGoesOnOnlyForTheSameAccount) {
    struct Case {
        const char* name;
        bool account_changes;
    };
    for (const auto& c : {Case{"the same account", false}, Case{"the account changed meanwhile", true}}) {
        // Read before the pass starts; the retake hook compares the account with this copy.
        const auto authority = read_current_account_authority(db()).value().value();
        std::optional<AccountAuthorityReadGuard> hold;
        // An optional, so that the shared lock can be dropped with reset and taken again with
        // emplace. It is declared before the pause scope, because the scope's hooks refer to it
        // and it must outlive them.
        hold.emplace(lock_account_authority_for_reading().value());
        ContinuityBatchPauseScope pause(ContinuityBatchHandOver{
            .release = [&] { hold.reset(); },
            .retake = [&]() -> Status {
                // The lock comes first and the comparison second. The other way round, the account
                // could change between the check and the hold.
                hold.emplace(TRY(lock_account_authority_for_reading()));
                return require_unchanged_account_authority(db(), authority);
            }});
        bool command_had_the_lock = false;
        // The command runs on a thread of its own, as the dispatcher's would;
        // one left waiting is let in once the pass has ended.
        std::future<bool> asked;
        // Runs inside the identity read. A second thread asks for the lock alone, and the read
        // waits up to ten seconds for it. If the pass still held its shared lock, the wait would
        // time out and command_had_the_lock would stay false.
        const auto command_beside_the_read = [&] {
            // The future is kept outside this lambda, because the destructor of a future from
            // std::async waits for its task. A local one would block here for as long as the
            // command waits for the lock, and the pass could not move on to release it.
            asked = std::async(std::launch::async, [&] {
                auto alone = lock_account_authority_transition();
                // The revision is raised while the command holds the lock alone, and this is the
                // change that the retake hook has to notice.
                if (alone && c.account_changes)
                    (void)db().execute("UPDATE ombrel_account_authority SET authority_revision = authority_revision + 1");
                return alone.has_value();
            });
            command_had_the_lock = asked.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        };
        auto door = quarn_door().value();
        // Both readers of the door are replaced, so the command runs beside the read whichever of
        // the two the pass uses.
        door.read_identity = [&](const AccountAuthority&) -> Result<QuarnContinuityIdentity> {
            command_beside_the_read();
            return quarn_;
        };
        door.read_settled_identity = [&](const AccountAuthority&) -> Result<std::optional<QuarnContinuityIdentity>> {
            command_beside_the_read();
            return std::optional(quarn_);
        };
        // Each round needs a time newer than the one last published, or there would be nothing to
        // append. The first round publishes January; the second offers February, so an unchanged
        // ledger there comes from the changed account and not from Quarn being up to date.
        quarn_.updated_at = c.account_changes ? "2026-02-01T00:00:00Z" : "2026-01-01T00:00:00Z";
        const auto before = count("SELECT COUNT(*) FROM ombrel_continuity_ledger");
        const auto synced = sync(door);
        EXPECT_TRUE(command_had_the_lock) << c.name;
        if (c.account_changes) {
            ASSERT_FALSE(synced.has_value()) << c.name;
            EXPECT_TRUE(is_account_authority_changed(synced.error())) << synced.error();
            // The pass must stop before it appends, so Quarn's newer identity is not stored under
            // the changed account.
            EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_ledger"), before) << c.name;
        } else {
            ASSERT_TRUE(synced.has_value()) << synced.error();
            EXPECT_EQ(*synced, 1) << c.name;
            EXPECT_EQ(stream_events().back().entity_id, "agent.quarn");
        }
        // Held again once the read is done, as every batch after it holds it.
        EXPECT_TRUE(hold.has_value()) << c.name;
        // The test's own shared hold must go before asked.get(). A command still waiting needs the
        // lock alone, and get would then not return.
        hold.reset();
        ASSERT_TRUE(asked.valid()) << c.name;
        EXPECT_TRUE(asked.get()) << c.name;
    }
}

TEST_F(AgentsContinuityExport, AgentsTheContractCannotCarryAreLeftOutAndNamed) {
    std::string eighty_one(81, 'n');
    add_agent("Scout", "Capital id", "2026-01-01T00:00:01Z");
    add_agent("ab", "Short id", "2026-01-01T00:00:02Z");
    add_agent("blank", "   ", "2026-01-01T00:00:03Z");
    add_agent("long", eighty_one, "2026-01-01T00:00:04Z");
    // Left out because of its status, and without a line in the log.
    add_agent("gone", "Deleted here", "2026-01-01T00:00:05Z", "x", "x", "continuity-deleted");
    add_agent("phone-made", "From the phone", "2026-01-01T00:00:06Z");
    // The agent's time is six seconds later than the published one, so by time alone it would be
    // due. The phone as origin is what keeps it out; otherwise the desktop would publish the
    // phone's agent as its own.
    published("phone-made", 1, "2026-01-01T00:00:00Z", false, std::string("device.phone.one"));
    // Exactly 80 characters still pass, against the 81 of long. Its event also shows that agents
    // left out do not end the run.
    add_agent("helper", std::string(80, 'h'), "2026-01-01T00:00:07Z");
    // Quarn's personality is blank: Quarn stays out, the locals still go.
    quarn_.personality = "  ";

    ::testing::internal::CaptureStderr();
    ASSERT_EQ(sync(quarn_door()).value(), 1);
    const auto stderr_text = ::testing::internal::GetCapturedStderr();
    const auto events = stream_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].entity_id, "agent.helper");
    // An id that breaks the contract is not printed; the log puts (an invalid id) in its place.
    // The agents blank and long have valid ids, so they are named along with the reason.
    for (const char* line :
         {"agent continuity export skipped agent (an invalid id): Continuity agentId is not a contract identifier\n",
          "agent continuity export skipped agent blank: agent continuity displayName must contain 1 to 80 characters",
          "agent continuity export skipped agent long: agent continuity displayName must contain 1 to 80"})
        EXPECT_NE(stderr_text.find(line), std::string::npos) << line << " in " << stderr_text;
    // A deleted agent and one from the phone are ordinary cases, not failures, so the log must not
    // mention them.
    EXPECT_EQ(stderr_text.find("gone"), std::string::npos);
    EXPECT_EQ(stderr_text.find("phone-made"), std::string::npos);
}

TEST_F(AgentsContinuityExport, QuarnGoesFirstWithItsPresentationWhileItsDoorReadsIt) {
    add_agent("scout", "Scout", std::string(kScoutTime));
    quarn_ = {" Quarn ", " Calm and precise. ", std::string(" avatar.quarn "), std::string(" warm "),
              "2026-01-01T00:00:00.250Z"};
    ASSERT_EQ(sync(quarn_door()).value(), 2);
    auto events = stream_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].entity_id, "agent.quarn");
    // The text fields arrive trimmed. The runtime and the relationship are not among the values
    // set above; the export supplies them itself.
    EXPECT_EQ(events[0].payload.data, (nlohmann::json{{"agentId", "quarn"},
                                                      {"displayName", "Quarn"},
                                                      {"personality", "Calm and precise."},
                                                      {"avatar", "avatar.quarn"},
                                                      {"voice", "warm"},
                                                      {"runtimeId", "runtime.orvel-native"},
                                                      {"relationship", "assistant"}}));
    // The fraction of a second is kept as written.
    EXPECT_EQ(events[0].occurred_at, "2026-01-01T00:00:00.250Z");
    EXPECT_EQ(events[1].entity_id, "agent.scout");

    // Each way Quarn stays out of a run without failing it.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // False passes no door at all, which differs from quarn_readable_ = false, where a door is
        // given but its read does not succeed.
        bool door = true;
    };
    const Case cases[] = {
        {"no door installed", [] {}, false},
        {"identity unreadable", [&] { quarn_readable_ = false; }},
        {"a name over 80 characters", [&] { quarn_.display_name = std::string(81, 'q'); }},
        {"a personality over 400 characters", [&] { quarn_.personality = std::string(401, 'p'); }},
        {"an avatar over 160 characters", [&] { quarn_.avatar = std::string(161, 'a'); }},
        {"a blank voice", [&] { quarn_.voice = " "; }},
    };
    for (const auto& c : cases) {
        const auto saved = quarn_;
        // The newer time would make Quarn due, and scout is already published. A count of 0
        // therefore comes from the case itself and not from a lack of changes.
        quarn_.updated_at = "2026-02-01T00:00:00Z";
        c.arrange();
        EXPECT_EQ(sync(c.door ? quarn_door() : std::nullopt).value(), 0) << c.name;
        // Putting both back keeps the cases apart. Since none of them published, the projection
        // still holds Quarn's first revision for the steps after the loop.
        quarn_ = saved;
        quarn_readable_ = true;
    }
    // A newer identity is customised; a tombstoned projection row republishes the same one.
    quarn_.updated_at = "2026-02-01T00:00:00Z";
    ASSERT_EQ(sync(quarn_door()).value(), 1);
    events = stream_events();
    EXPECT_EQ(events.back().payload.event_type, "agent.customized");
    EXPECT_EQ(events.back().revision, 2);
    // The row's time, March, is later than the identity's, February, so it is the tombstone that
    // makes Quarn due. The next revision follows the row and not the stream, whose last one was 2:
    // 7 + 1 = 8.
    published("quarn", 7, "2026-03-01T00:00:00Z", true);
    ASSERT_EQ(sync(quarn_door()).value(), 1);
    EXPECT_EQ(stream_events().back().revision, 8);
}

TEST_F(AgentsContinuityExport, ThePublishRuleComparesInstants) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* id;
        std::optional<std::int64_t> revision;  // of the projection row; none: no row
        const char* published_at;
        bool tombstone;
        const char* source_at;
        const char* event_type;  // empty: nothing published
        std::int64_t expected_revision;
    };
    // An agent is due when it has no row, when its time is a later instant than the row's, or when
    // the row is a tombstone, even at the same time. 04:04:04+01:00 is 03:04:04Z, one second
    // before the published time, so nothing goes out. The new revision is the row's plus one, held
    // at the largest 64-bit value instead of overflowing and raised to at least 1: -3 + 1 = -2
    // becomes 1.
    const Case cases[] = {
        {"none-yet", std::nullopt, "", false, "2026-01-02T03:04:05Z", "agent.upserted", 1},
        {"newer", 3, "2026-01-02T03:04:05Z", false, "2026-01-02T03:04:06Z", "agent.customized", 4},
        {"same-time", 3, "2026-01-02T03:04:05Z", false, "2026-01-02T03:04:05Z", "", 0},
        // By bytes "05Z" sorts after "05.500Z"; as instants it is earlier.
        {"earlier-by-instant", 3, "2026-01-02T03:04:05.500Z", false, "2026-01-02T03:04:05Z", "", 0},
        {"later-by-instant", 3, "2026-01-02T03:04:05Z", false, "2026-01-02T03:04:05.500Z", "agent.customized", 4},
        {"other-offset", 3, "2026-01-02T03:04:05Z", false, "2026-01-02T04:04:04+01:00", "", 0},
        {"tombstoned", 5, "2026-01-02T03:04:05Z", true, "2026-01-02T03:04:05Z", "agent.customized", 6},
        {"saturated", kMax, "2026-01-02T03:04:05Z", false, "2026-01-02T03:04:06Z", "agent.customized", kMax},
        {"below-one", -3, "2026-01-02T03:04:05Z", false, "2026-01-02T03:04:06Z", "agent.customized", 1},
    };
    for (const auto& c : cases) {
        add_agent(c.id, c.id, c.source_at);
        if (c.revision) published(c.id, *c.revision, c.published_at, c.tombstone);
        // Agents and events pile up over the loop. Earlier cases add nothing to later ones,
        // because publishing brings their rows up to date, so the growth in each round belongs to
        // the current case.
        const auto before = stream_events().size();
        const auto appended = sync();
        ASSERT_TRUE(appended.has_value()) << c.id << ": " << appended.error();
        const auto events = stream_events();
        if (!*c.event_type) {
            EXPECT_EQ(events.size(), before) << c.id;
            continue;
        }
        ASSERT_EQ(events.size(), before + 1) << c.id;
        EXPECT_EQ(events.back().payload.event_type, c.event_type) << c.id;
        EXPECT_EQ(events.back().revision, c.expected_revision) << c.id;
        // The clock's counter follows the revision at both ends of the range as well.
        EXPECT_EQ(events.back().hlc.counter, c.expected_revision) << c.id;
    }
}

TEST_F(AgentsContinuityExport, AnEventTheLedgerHoldsUsesNoSequence) {
    add_agent("scout", "Scout", std::string(kScoutTime));
    ASSERT_EQ(sync().value(), 1);
    // The projection forgets: the same change, the same event id, already held.
    ASSERT_TRUE(db().execute("DELETE FROM ombrel_continuity_contacts_agents").has_value());
    // Without its row, scout is due again as revision 1 with the same time, which gives the same
    // event id. The ledger already holds that id, so nothing is appended or counted.
    EXPECT_EQ(sync().value(), 0);
    add_agent("helper", "Helper", "2026-01-03T00:00:00Z");
    EXPECT_EQ(sync().value(), 1);
    const auto events = stream_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].entity_id, "agent.helper");
    // Had the repeated event taken a number, helper would get 3 and leave a gap in the stream, and
    // its link to the first event would no longer be to the event just before it.
    EXPECT_EQ(events[1].stream_sequence, 2);
    EXPECT_EQ(events[1].integrity.previous_event_hash, std::optional(events[0].integrity.content_hash));
}

TEST_F(AgentsContinuityExport, AnAuthorityChangeBeforeCommitLeavesNothing) {
    add_agent("scout", "Scout", std::string(kScoutTime));
    add_agent("helper", "Helper", "2026-01-03T00:00:00Z");
    // The account changes while the run appends.
    ASSERT_TRUE(db().execute("CREATE TEMP TRIGGER change_account AFTER INSERT ON main.ombrel_continuity_ledger "
                             "BEGIN UPDATE ombrel_account_authority SET authority_revision = authority_revision + 1; "
                             "END")
                    .has_value());
    // The trigger fires at the first insert into the ledger, in the middle of the run, so a check
    // of the account made just at the start would miss the change.
    const auto failed = sync();
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(is_account_authority_changed(failed.error())) << failed.error();
    // The ledger and the projection have to be undone together. A projection row left without its
    // event would make the agent look published, and it would not be sent until its next edit.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_ledger"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_contacts_agents"), 0);
    ASSERT_TRUE(db().execute("DROP TRIGGER change_account").has_value());
    // With the trigger gone, both agents go through, so the failed run left nothing behind that
    // blocks another try.
    EXPECT_EQ(sync().value(), 2);
}

TEST_F(AgentsContinuityExport, TheRosterOrderIgnoresCaseThenTakesEntityIds) {
    // A null argument leaves the field out altogether instead of storing a JSON null.
    const auto entry = [](nlohmann::json name, nlohmann::json entity) {
        nlohmann::json out = nlohmann::json::object();
        if (!name.is_null()) out["displayName"] = name;
        if (!entity.is_null()) out["entityId"] = entity;
        return out;
    };
    struct Case {
        nlohmann::json first, second;
        bool before;
    };
    // Case is ignored first: alpha comes before Beta, although by bytes the capital B would come
    // first. Names that differ in case alone are settled by entity id, and identical entries
    // compare false, as a sort comparison must. A displayName that is not text, such as 5, counts
    // as missing, so with no entity id either its key is empty and sorts before "a".
    const Case cases[] = {
        {entry("alpha", "agent.z"), entry("Beta", "agent.a"), true},
        {entry("Beta", "agent.a"), entry("alpha", "agent.z"), false},
        {entry("Same", "agent.a"), entry("same", "agent.b"), true},
        {entry("Same", "agent.b"), entry("same", "agent.a"), false},
        {entry("Same", "agent.a"), entry("Same", "agent.a"), false},
        {entry(nullptr, "agent.m"), entry("n", nullptr), true},  // entity id stands in for the name
        {entry(5, nullptr), entry("a", "agent.a"), true},         // neither: empty key first
    };
    for (const auto& c : cases)
        EXPECT_EQ(compare_agent_roster_entries_for_testing(c.first, c.second),
                  c.before) << c.first << " < " << c.second;
}

TEST_F(AgentsContinuityExport, TheDoorbellStepUsesTheProcessCredentialStore) {
    // The step called below takes a database and an account but no credential store. The data keys
    // must therefore be in the process store beforehand, or the step would not find them.
    workspace_.copy_continuity_data_keys_to(workspace_.credentials());
    add_agent("scout", "Scout", std::string(kScoutTime));
    const auto authority = read_current_account_authority(db()).value().value();
    // Runs the export through the function that agents_materialiser returns, not through the
    // fixture's sync. The one event expected after it is scout's.
    ASSERT_TRUE(agents_materialiser()(db(), authority).has_value());
    EXPECT_EQ(stream_events().size(), 1u);
}

}  // namespace
}  // namespace orvel
