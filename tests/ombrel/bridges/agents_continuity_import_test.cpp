// Agent events a paired phone pushed, applied to the imported agents and to
// Quarn's identity: winners only, merged field by field, inside the push.
#include "ombrel/bridges/agents_continuity_import.h"

#include <gtest/gtest.h>

#include "agents_continuity_fixture.h"
#include "ombrel/ledger/pushed_event_domains.h"
#include "quarn/quarn_command_state.h"
#include "quarn/quarn_continuity_access.h"

namespace orvel {
namespace {

class AgentsContinuityImport : public testing::AgentsContinuityWorkspace {
protected:
    Status import(const std::vector<ContinuityEventEnvelope>& events,
                  std::optional<QuarnContinuityAccess> quarn = std::nullopt) {
        return import_agent_continuity_events(db(), events, capture_account_authority(db()).value(), quarn);
    }
    // Pushes the events, then imports what the push accepted.
    Status push_and_import(const std::vector<nlohmann::json>& events,
                           std::optional<QuarnContinuityAccess> quarn = std::nullopt) {
        auto accepted = push_agents(events);
        if (!accepted) return fail("push: " + accepted.error());
        return import(*accepted, std::move(quarn));
    }
    // name|runtime|role|profile|source device|updated at of the imported agent, or "".
    std::string imported(const std::string& id) {
        return db()
            .query_scalar<std::string>("SELECT COALESCE((SELECT name || '|' || runtime || '|' || role || '|' || "
                                       "profile_json || '|' || source_device_id || '|' || updated_at FROM "
                                       "ombrel_imported_agents WHERE owner_account_ref = 'account.42' AND id = ?1), "
                                       "'')",
                                       id)
            .value();
    }
};

TEST_F(AgentsContinuityImport, WinnersMergeIntoTheImportedAgents) {
    const auto upsert = [](nlohmann::json data, std::int64_t revision = 1) {
        return phone_event("agent.scout", "agent.upserted", std::move(data), revision);
    };
    const auto customize = [](nlohmann::json data, std::int64_t revision) {
        return phone_event("agent.scout", "agent.customized", std::move(data), revision);
    };
    struct Case {
        const char* name;
        std::vector<nlohmann::json> events;
        const char* expected;  // the row after, or the error
    };
    // Each case continues from the row the one before it left.
    const Case cases[] = {
        {"a new agent without runtime or relationship",
         {upsert({{"agentId", "scout"}, {"displayName", "  Scout  "}})},
         R"(Scout|runtime.external|external|{"displayName":"  Scout  "}|device.phone.one|2026-03-01T07:59:00Z)"},
        {"an avatar alone keeps name, runtime and role",
         {customize({{"agentId", "scout"}, {"avatar", " avatar.scout "}}, 2)},
         R"(Scout|runtime.external|external|{"avatar":" avatar.scout ","displayName":"  Scout  "}|device.phone.one|2026-03-01T07:59:00Z)"},
        {"two events in one push: only the entity's winner",
         {customize({{"agentId", "scout"}, {"voice", "loser"}}, 3),
          customize({{"agentId", "scout"}, {"displayName", "Scout Two"}, {"runtimeId", "runtime.codex"},
                     {"relationship", "owner"}, {"capabilities", {"chat"}}},
                    4)},
         R"(Scout Two|runtime.codex|owner|{"avatar":" avatar.scout ","capabilities":["chat"],"displayName":"Scout Two","relationship":"owner","runtimeId":"runtime.codex"}|device.phone.one|2026-03-01T07:59:00Z)"},
        {"a deletion", {phone_event("agent.scout", "agent.deleted", {{"agentId", "scout"}, {"deleted", true}}, 5)}, ""},
        {"deleting what is gone", {phone_event("agent.scout", "agent.deleted", {{"agentId", "scout"}, {"deleted", true}}, 6)},
         ""},
    };
    for (const auto& c : cases) {
        const auto applied = push_and_import(c.events);
        ASSERT_TRUE(applied.has_value()) << c.name << ": " << applied.error();
        EXPECT_EQ(imported("scout"), c.expected) << c.name;
    }

    // A stored profile that is no object starts afresh with the event's keys.
    ASSERT_TRUE(push_and_import({phone_event("agent.helper", "agent.upserted",
                                             {{"agentId", "helper"}, {"displayName", "Helper"}})})
                    .has_value());
    ASSERT_TRUE(db().execute("UPDATE ombrel_imported_agents SET profile_json = '[1, 2]' WHERE id = 'helper'").has_value());
    ASSERT_TRUE(
        push_and_import({phone_event("agent.helper", "agent.customized", {{"agentId", "helper"}, {"voice", "low"}}, 2)})
            .has_value());
    EXPECT_EQ(imported("helper"), R"(Helper|runtime.external|external|{"voice":"low"}|device.phone.one|2026-03-01T07:59:00Z)");
}

TEST_F(AgentsContinuityImport, RefusalsAndWhatIsPassedOver) {
    // A push of projects only changes no agent and answers the authority check.
    ASSERT_TRUE(push_and_import({phone_event("project.one", "project.upserted",
                                             {{"projectId", "project.one"}, {"title", "One"}, {"status", "active"}}, 1,
                                             "projects")})
                    .has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_imported_agents"), 0);

    EXPECT_EQ(push_and_import({phone_event("agent.ghost", "agent.customized", {{"agentId", "ghost"}, {"voice", "x"}})})
                  .error(),
              "agent.customized requires an existing agent or displayName");
    EXPECT_EQ(push_and_import({phone_event("agent.quarn", "agent.deleted", {{"agentId", "quarn"}, {"deleted", true}})},
                              quarn_door())
                  .error(),
              "canonical Quarn identity cannot be tombstoned");
    // Without the Quarn door a Quarn customisation is passed over; with it, it lands.
    const auto quarn_event = phone_event("agent.quarn", "agent.customized",
                                         {{"agentId", "quarn"}, {"displayName", " Phone Quarn "}}, 2);
    auto pushed = push_agents({quarn_event});
    ASSERT_TRUE(pushed.has_value()) << pushed.error();
    auto accepted = *pushed;
    EXPECT_TRUE(import(accepted).has_value());
    EXPECT_EQ(quarn_.display_name, "Quarn");
    EXPECT_TRUE(import(accepted, quarn_door()).has_value());
    EXPECT_EQ(quarn_.display_name, "Phone Quarn");
    EXPECT_EQ(quarn_.voice, std::nullopt);  // what the event does not carry stays
    EXPECT_EQ(quarn_.personality, "Calm and precise.");

    // Another account's event stops the batch before anything of it, or after it, applies.
    auto foreign = accepted;
    foreign[0].origin.account_ref = "account.7";
    auto later = accepted[0];
    later.payload.data = {{"agentId", "quarn"}, {"displayName", "Never"}};
    foreign.push_back(later);
    EXPECT_EQ(import(foreign, quarn_door()).error(), "account_authority_denied: request belongs to another account");
    EXPECT_EQ(quarn_.display_name, "Phone Quarn");
    foreign[0].origin.account_ref = "account.07";
    EXPECT_EQ(import(foreign, quarn_door()).error(), "account authority reference is not canonical");
    // An event the rules refuse ends the call with the rule's text.
    auto broken = accepted;
    broken[0].payload.data["relationship"] = "Owner";
    EXPECT_EQ(import(broken, quarn_door()).error(), "continuity agent relationship is invalid");
    // Signed out since the capture: the closing authority check fails even an empty batch.
    const auto captured = capture_account_authority(db()).value();
    workspace_.sign_out();
    EXPECT_TRUE(is_account_authority_changed(
        import_agent_continuity_events(db(), {}, captured, std::nullopt).error()));
}

// The push's agents and projects owners end in the authority check even for a
// batch that holds none of their events: a sign-out since the capture fails it.
TEST_F(AgentsContinuityImport, ThePushOwnersCheckTheAuthorityWithoutEventsOfTheirDomain) {
    using Owner = Status (*)(const PushedEventBatch&);
    ContinuityEventEnvelope memory_event;
    memory_event.payload.domain = "memory";
    memory_event.payload.event_type = "memory.upserted";
    const std::vector<ContinuityEventEnvelope> batches[] = {{}, {memory_event}};
    const std::pair<std::string_view, Owner> owners[] = {
        {"agents", static_cast<Owner>(import_agent_continuity_events)},
        {"projects", static_cast<Owner>(import_project_continuity_events)},
    };
    const auto captured = capture_account_authority(db()).value();
    for (const auto& [name, owner] : owners)
        for (const auto& events : batches) {
            const auto outcome = owner({db(), events, captured, kSession, "idem"});
            EXPECT_TRUE(outcome.has_value()) << name << " " << events.size() << ": " << outcome.error();
        }
    workspace_.sign_out();
    for (const auto& [name, owner] : owners)
        for (const auto& events : batches) {
            const auto outcome = owner({db(), events, captured, kSession, "idem"});
            ASSERT_FALSE(outcome.has_value()) << name << " " << events.size();
            EXPECT_TRUE(is_account_authority_changed(outcome.error())) << name << ": " << outcome.error();
        }
}

TEST_F(AgentsContinuityImport, AQuarnEventInsideAPushCommitsOnThePushsConnection) {
    // The real Quarn store of this workspace, opened once so its identity exists.
    workspace_.copy_continuity_data_keys_to(workspace_.credentials());
    auto state = create_quarn_state(workspace_.root(), nullptr).value();
    state->requires_account_session = false;
    const auto access = quarn_continuity_access(*state);
    const auto authority = read_current_account_authority(db()).value().value();
    const auto before = access.read_identity(authority);
    ASSERT_TRUE(before.has_value()) << before.error();

    // The push's domains as the route runs them inside its transaction, with this door.
    auto domains = standard_pushed_event_domains();
    for (auto& domain : domains)
        if (domain.failure_code == "agent_continuity_import")
            domain.apply = [&](const PushedEventBatch& batch) {
                return import_agent_continuity_events(batch.db, batch.events, batch.authority, access);
            };
    const auto captured = capture_account_authority(db()).value();
    std::vector<ContinuityEventEnvelope> applied;
    const auto inside = [&](const ContinuityPush& push) {
        return [&, push](const ContinuityAppendReceipt& receipt) -> Status {
            applied = accepted_pushed_events(push, receipt);
            return apply_pushed_event_domains({db(), applied, captured, kSession, "idem"}, domains,
                                              PushedEventPhase::inside_push_transaction);
        };
    };
    const auto rows_before = written_rows();
    auto refused = phone_push({phone_event("agent.quarn", "agent.deleted", {{"agentId", "quarn"}, {"deleted", true}})});
    const auto failed = handle_continuity_push(db(), data_keys_, refused, kSession, *verifier_, "idem.refused",
                                               captured, clock_, inside(refused));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "agent_continuity_import: canonical Quarn identity cannot be tombstoned");
    EXPECT_EQ(written_rows(), rows_before);  // the whole push rolled back

    pushes_ = 10;  // a fresh request id; the refused push left the stream where it was
    const auto push = phone_push({phone_event("agent.quarn", "agent.customized",
                                              {{"agentId", "quarn"}, {"displayName", "Phone Quarn"}}, 2)});
    const auto receipt = handle_continuity_push(db(), data_keys_, push, kSession, *verifier_, "idem.quarn", captured,
                                                clock_, inside(push));
    ASSERT_TRUE(receipt.has_value()) << receipt.error();
    EXPECT_EQ(receipt->accepted_event_ids.size(), 1u);
    const auto after = access.read_identity(authority).value();
    EXPECT_EQ(after.display_name, "Phone Quarn");
    EXPECT_EQ(after.personality, before->personality);
    EXPECT_GT(written_rows(), rows_before);
}

}  // namespace
}  // namespace orvel

namespace orvel {
namespace {

TEST_F(AgentsContinuityImport, TheExitPassReadsQuarnOnlyFromAStoreWhoseOpeningWritesNothing) {
    workspace_.copy_continuity_data_keys_to(workspace_.credentials());
    auto state = create_quarn_state(workspace_.root(), nullptr).value();
    state->requires_account_session = false;
    const auto access = quarn_continuity_access(*state);
    const auto authority = read_current_account_authority(db()).value().value();
    // What the account's first opening writes.
    const auto seeded_rows = [&] {
        return db()
            .query_scalar<std::int64_t>("SELECT (SELECT COUNT(*) FROM quarn_identity) + "
                                        "(SELECT COUNT(*) FROM quarn_runtime_settings) + "
                                        "(SELECT COUNT(*) FROM quarn_tool_permissions)")
            .value();
    };

    // Never opened for the account: the read leaves it out and writes nothing.
    ASSERT_EQ(seeded_rows(), 0);
    const auto unopened = access.read_settled_identity(authority);
    ASSERT_TRUE(unopened.has_value()) << unopened.error();
    EXPECT_FALSE(unopened->has_value());
    EXPECT_EQ(seeded_rows(), 0);

    const auto opened = access.read_identity(authority);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    const auto settled = access.read_settled_identity(authority);
    ASSERT_TRUE(settled.has_value()) << settled.error();
    ASSERT_TRUE(settled->has_value());
    EXPECT_EQ((*settled)->display_name, opened->display_name);
    EXPECT_EQ((*settled)->updated_at, opened->updated_at);
}

}  // namespace
}  // namespace orvel
