// The rules an agent event meets before the ledger takes it and again before
// the import applies it: one row per rule and edge, in the rules' order.
#include "ombrel/bridges/agents_continuity_rules.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

// The tombstone follows the type unless a caller passes one, so a row gives that argument only to
// make flag and type disagree. The entity goes into both the envelope and the payload; a test that
// wants them to differ changes one of them afterwards.
ContinuityEventEnvelope agent_event(std::string type, nlohmann::json data, std::string entity = "agent.scout",
                                    std::optional<bool> tombstone = std::nullopt) {
    ContinuityEventEnvelope e;
    e.event_id = "event.phone.agent.1";
    e.entity_id = entity;
    // The type has to be compared before the next line moves it into the payload; for the same
    // reason the entity is copied above and moved only below.
    e.tombstone = tombstone.value_or(type == "agent.deleted");
    e.payload = {"contacts.agents", std::move(type), std::move(entity), std::move(data)};
    return e;
}

// The update replaces members that are already there, so named({{"agentId", "  "}}) is the valid
// payload with a blank agentId, and an unknown key in `extra` is simply added.
nlohmann::json named(nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json data = {{"agentId", "scout"}, {"displayName", "Scout"}};
    data.update(extra);
    return data;
}

// The numbered names, cap.0, cap.1 and so on, are all different and well formed. A list of 65 can
// therefore fail only for its size, not for a repeat or a badly shaped entry.
nlohmann::json capabilities(int count) {
    auto list = nlohmann::json::array();
    for (int i = 0; i < count; ++i) list.push_back("cap." + std::to_string(i));
    return list;
}

// The validator reports one error, so a row that breaks two rules also fixes which of them is
// checked first. A delete with an extra `name` breaks both the unknown-field rule and the
// exact-members rule, and must be told about the unknown field.
TEST(AgentEventRules, EachRuleInOrder) {
    // With a space on each side these become 80 and 81 characters. The second is refused although
    // 79 letters alone would fit, so the limit of 80 applies to the text as sent, not to the
    // trimmed text.
    const std::string letters78(78, 'a'), letters79(79, 'a');
    struct Case {
        const char* name;
        ContinuityEventEnvelope event;
        const char* error;  // empty: valid
    };
    auto other_domain = agent_event("agent.upserted", named());
    other_domain.payload.domain = "contacts";
    // Only the payload's entity changes here. The envelope still says agent.scout, which matches
    // the agentId, so the row shows that the payload's own entity is compared as well.
    auto payload_entity = agent_event("agent.upserted", named());
    payload_entity.payload.entity_id = "agent.other";
    // Each row starts from a valid event and changes what its name says. The agentId `ab` comes
    // with the entity agent.ab, so the identifiers agree and only the shape of the id is at fault.
    // An upsert with deleted=true contradicts its missing tombstone and gets the tombstone error,
    // while deleted="no" is no such contradiction and gets the deleted=false error. Lengths and
    // counts are tried at or just past their limit: 80 and 81 for the name, 64 and 65 for
    // capabilities.
    const Case cases[] = {
        {"a plain upsert", agent_event("agent.upserted", named()), ""},
        {"agent.archived", agent_event("agent.archived", named()), "continuity agent domain or eventType is invalid"},
        {"another domain", other_domain, "continuity agent domain or eventType is invalid"},
        {"data as an array", agent_event("agent.upserted", nlohmann::json::array({"scout"})),
         "continuity agent payload data must be an object"},
        {"an unknown key", agent_event("agent.upserted", named({{"name", "x"}})),
         "continuity agent payload contains an unknown field"},
        {"an unknown key on a delete",
         agent_event("agent.deleted", {{"agentId", "scout"}, {"deleted", true}, {"name", "x"}}),
         "continuity agent payload contains an unknown field"},
        {"no agentId", agent_event("agent.upserted", {{"displayName", "Scout"}}),
         "continuity agent requires payload.data.agentId"},
        {"a blank agentId", agent_event("agent.upserted", named({{"agentId", "  "}})),
         "continuity agent requires payload.data.agentId"},
        {"an agentId with spaces around", agent_event("agent.upserted", named({{"agentId", " scout "}})), ""},
        {"agentId Scout", agent_event("agent.upserted", named({{"agentId", "Scout"}})),
         "Continuity payload.data.agentId is not a contract identifier"},
        {"agentId ab", agent_event("agent.upserted", named({{"agentId", "ab"}}), "agent.ab"),
         "Continuity payload.data.agentId is not a contract identifier"},
        {"the bare agent id as entity", agent_event("agent.upserted", named(), "scout"), ""},
        {"another agent's entity", agent_event("agent.upserted", named(), "agent.other"),
         "continuity agent identifiers do not match"},
        {"the payload names another entity", payload_entity, "continuity agent identifiers do not match"},
        {"a delete without tombstone", agent_event("agent.deleted", {{"agentId", "scout"}, {"deleted", true}},
                                                   "agent.scout", false),
         "continuity agent tombstone does not match eventType"},
        {"an upsert with tombstone", agent_event("agent.upserted", named(), "agent.scout", true),
         "continuity agent tombstone does not match eventType"},
        {"an upsert deleted=true", agent_event("agent.upserted", named({{"deleted", true}})),
         "continuity agent tombstone does not match eventType"},
        {"an upsert deleted as text", agent_event("agent.upserted", named({{"deleted", "no"}})),
         "live continuity agent events require deleted=false"},
        {"an upsert deleted=false", agent_event("agent.upserted", named({{"deleted", false}})), ""},
        {"a bare delete", agent_event("agent.deleted", {{"agentId", "scout"}, {"deleted", true}}), ""},
        {"a delete with a name", agent_event("agent.deleted", {{"agentId", "scout"}, {"deleted", true},
                                                               {"displayName", "Scout"}}),
         "agent.deleted requires exactly agentId and deleted=true"},
        {"a delete without deleted", agent_event("agent.deleted", {{"agentId", "scout"}}),
         "agent.deleted requires exactly agentId and deleted=true"},
        {"80 characters", agent_event("agent.upserted", named({{"displayName", std::string(80, 'n')}})), ""},
        {"81 characters", agent_event("agent.upserted", named({{"displayName", std::string(81, 'n')}})),
         "continuity agent displayName is invalid"},
        {"only spaces", agent_event("agent.upserted", named({{"displayName", "   "}})),
         "continuity agent displayName is invalid"},
        {"78 letters in spaces", agent_event("agent.upserted", named({{"displayName", " " + letters78 + " "}})), ""},
        {"79 letters in spaces", agent_event("agent.upserted", named({{"displayName", " " + letters79 + " "}})),
         "continuity agent displayName is invalid"},
        {"a name that is a number", agent_event("agent.upserted", named({{"displayName", 7}})),
         "continuity agent displayName is invalid"},
        {"an avatar of 161", agent_event("agent.upserted", named({{"avatar", std::string(161, 'a')}})),
         "continuity agent avatar is invalid"},
        {"a voice of 81", agent_event("agent.upserted", named({{"voice", std::string(81, 'v')}})),
         "continuity agent voice is invalid"},
        {"a personality of 401", agent_event("agent.upserted", named({{"personality", std::string(401, 'p')}})),
         "continuity agent personality is invalid"},
        {"an upsert without a name", agent_event("agent.upserted", {{"agentId", "scout"}}),
         "agent.upserted requires displayName"},
        {"a runtime that is a number", agent_event("agent.upserted", named({{"runtimeId", 3}})),
         "continuity agent runtimeId is invalid"},
        {"a runtime in capitals", agent_event("agent.upserted", named({{"runtimeId", "Runtime.X"}})),
         "Continuity payload.data.runtimeId is not a contract identifier"},
        {"relationship Owner", agent_event("agent.upserted", named({{"relationship", "Owner"}})),
         "continuity agent relationship is invalid"},
        {"relationship owner", agent_event("agent.upserted", named({{"relationship", "owner"}})), ""},
        {"64 capabilities", agent_event("agent.upserted", named({{"capabilities", capabilities(64)}})), ""},
        {"65 capabilities", agent_event("agent.upserted", named({{"capabilities", capabilities(65)}})),
         "continuity agent capabilities are invalid"},
        {"capabilities as text", agent_event("agent.upserted", named({{"capabilities", "chat"}})),
         "continuity agent capabilities are invalid"},
        {"capability ab", agent_event("agent.upserted", named({{"capabilities", {"ab"}}})),
         "continuity agent capability is invalid"},
        {"capability 9-lives", agent_event("agent.upserted", named({{"capabilities", {"9-lives"}}})), ""},
        {"a capability in capitals", agent_event("agent.upserted", named({{"capabilities", {"Chat"}}})),
         "continuity agent capability is invalid"},
        {"two equal capabilities", agent_event("agent.upserted", named({{"capabilities", {"chat", "chat"}}})),
         "continuity agent capabilities must be unique"},
        {"a customisation of nothing", agent_event("agent.customized", {{"agentId", "scout"}}),
         "agent.customized requires at least one changed field"},
        {"a customisation of empty capabilities",
         agent_event("agent.customized", {{"agentId", "scout"}, {"capabilities", nlohmann::json::array()}}), ""},
    };
    // The loop uses non-fatal expectations, so one wrong row does not hide the rows after it; the
    // row's name in the message tells them apart.
    for (const auto& c : cases) {
        const auto checked = validate_continuity_agent_event(c.event);
        // An empty `error` string starts with its terminator, which makes this the branch for
        // valid rows. In the other branch `<valid>` stands in for the error of an event that
        // passed unexpectedly, so the comparison fails readably and does not ask a successful
        // result for its error.
        if (!*c.error)
            EXPECT_TRUE(checked.has_value()) << c.name << ": " << checked.error();
        else
            EXPECT_EQ(checked ? std::string("<valid>") : checked.error(), c.error) << c.name;
    }
    // The id comes back trimmed, which is why the row with spaces around the agentId can still
    // match the entity agent.scout.
    EXPECT_EQ(require_payload_agent_id({{"agentId", " scout "}}).value(), "scout");
    // The prefix is added only where it is missing: agent.scout stays as it is and does not become
    // agent.agent.scout. This is what lets the row with the bare entity `scout` pass.
    EXPECT_EQ(agent_entity_id("agent.scout"), "agent.scout");
    EXPECT_EQ(agent_entity_id("scout"), "agent.scout");
}

}  // namespace
}  // namespace orvel
