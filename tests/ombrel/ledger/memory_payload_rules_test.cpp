/*
 * Checks the rules for a memory event's payload by taking one sound event, changing a single thing
 * and comparing the exact error text. The sound event first passes through the general domain
 * validator, and the variations then go straight to the memory validator. A second table holds
 * values on the permitted edge of a rule, so the limits are pinned from both sides. Because every
 * case starts from a new copy of the event, no change carries over to the next.
 */
#include "ombrel/ledger/memory_payload_rules.h"

#include <gtest/gtest.h>

#include <functional>

#include "ombrel/ledger/continuity_domain_rules.h"

namespace orvel {
namespace {

// Builds an event in which the related fields agree, so that a changed field breaks just the rule
// under test. The entity id appears three times: on the event, in the payload header and as
// memoryId. The origin's device is repeated in the provenance. The times run 07:59 for captured
// and created, then 08:00 for updated and occurred.
ContinuityEventEnvelope memory_event() {
    ContinuityEventEnvelope e;
    e.entity_id = "memory.fact.one";
    e.occurred_at = "2026-03-01T08:00:00Z";
    e.origin = {"account.42", "ombrel", "device.phone.one", "runtime.phone.one"};
    // Optional values are present as null rather than left out: "data" may be null, but the "no
    // data" case shows that dropping the member is refused. The provenance has exactly six
    // members, and cases with five and seven are both rejected.
    e.payload = {"memory", "memory.upserted", "memory.fact.one",
                 nlohmann::json{{"memoryId", "memory.fact.one"},
                                {"kind", "context"},
                                {"canonicalKind", "fact"},
                                {"title", "Prefers tea"},
                                {"markdown", "The user prefers green tea."},
                                {"data", nullptr},
                                {"tags", {"drinks"}},
                                {"links", {"memory.fact.other"}},
                                {"projectId", nullptr},
                                {"provenance",
                                 {{"sourceKind", "phone_capture"},
                                  {"sourceId", "account.42"},
                                  {"originAgentId", "quarn"},
                                  {"originDeviceId", "device.phone.one"},
                                  {"capturedAt", "2026-03-01T07:59:00Z"},
                                  {"evidenceRefs", {"evidence.one"}}}},
                                {"confidence", 0.5},
                                {"freshUntil", nullptr},
                                {"assertionState", "active"},
                                {"createdAt", "2026-03-01T07:59:00Z"},
                                {"updatedAt", "2026-03-01T08:00:00Z"}}};
    return e;
}

TEST(MemoryPayloadRules, EachRuleInOrder) {
    const auto sound = validate_continuity_domain_payload(memory_event());
    ASSERT_TRUE(sound) << sound.error();
    using Change = std::function<void(ContinuityEventEnvelope&)>;
    // Adds the member or overwrites it. The inner lambda copies both arguments because it is
    // stored in the table and runs long after this call has returned.
    const auto set = [](std::string member, nlohmann::json value) -> Change {
        return [member, value](ContinuityEventEnvelope& e) { e.payload.data[member] = value; };
    };
    const auto drop = [](std::string member) -> Change {
        return [member](ContinuityEventEnvelope& e) { e.payload.data.erase(member); };
    };
    // Changes one member inside the nested provenance object and leaves the other five as they
    // were.
    const auto provenance = [](std::string member, nlohmann::json value) -> Change {
        return [member, value](ContinuityEventEnvelope& e) { e.payload.data["provenance"][member] = value; };
    };
    struct Case {
        const char* name;
        Change change;
        std::string error;
    };
    // Several cases break two rules at once, and the expected text then fixes which is reported.
    // "Memory.x" is neither a valid identifier nor equal to the entity id, and the identifier
    // error comes first. "memory.fact.two" is well formed, so it gets as far as the mismatch. In
    // the time cases, 07:58:59.999 lies one millisecond before the creation time, and 08:00:01
    // puts the occurrence one second after the update.
    const Case cases[] = {
        {"data array", [](auto& e) { e.payload.data = nlohmann::json::array(); },
         "Continuity memory payload data must be an object"},
        {"extra member", set("extra", 1), "Continuity memory payload contains an unknown field"},
        {"no links", drop("links"), "Continuity memory requires payload.data.links"},
        {"blank memory id", set("memoryId", "   "), "Continuity memory requires payload.data.memoryId"},
        {"upper-case memory id", set("memoryId", "Memory.x"),
         "Continuity payload.data.memoryId is not a contract identifier"},
        {"other memory id", set("memoryId", "memory.fact.two"), "Continuity memory identifiers do not match"},
        {"tombstone flag", [](auto& e) { e.tombstone = true; },
         "Continuity memory tombstone operation does not match payload"},
        {"capital canonical kind", set("canonicalKind", "Fact"), "Continuity memory canonicalKind is not supported"},
        {"journal as journal",
         [](auto& e) {
             // A canonical kind of journal does not go with a kind of the same name. The passing
             // table shows the accepted pair: canonical kind journal with kind note.
             e.payload.data["canonicalKind"] = "journal";
             e.payload.data["kind"] = "journal";
         },
         "Continuity memory kind does not match canonicalKind"},
        {"title 161", set("title", std::string(161, 't')), "Continuity memory title exceeds the v1 limit"},
        {"markdown 20001", set("markdown", std::string(20001, 'm')), "Continuity memory markdown exceeds the v1 limit"},
        {"no data", drop("data"), "Continuity memory requires payload.data.data"},
        {"tag twice", set("tags", {"a", "a"}), "Continuity memory tags must be unique"},
        {"empty tag", set("tags", {""}), "Continuity memory tags contains an invalid value"},
        {"two-byte link", set("links", {"ab"}), "Continuity payload.data.links is not a contract identifier"},
        {"numeric project", set("projectId", 7), "Continuity memory projectId must be an identifier"},
        {"seven provenance members", provenance("extra", 1), "Continuity memory provenance shape is invalid"},
        {"five provenance members", [](auto& e) { e.payload.data["provenance"].erase("evidenceRefs"); },
         "Continuity memory provenance shape is invalid"},
        {"account.0", provenance("sourceId", "account.0"),
         "Continuity memory provenance sourceId must be an account id"},
        {"account.", provenance("sourceId", "account."),
         "Continuity memory provenance sourceId must be an account id"},
        {"account.12a", provenance("sourceId", "account.12a"),
         "Continuity memory provenance sourceId must be an account id"},
        {"Quarn", provenance("originAgentId", "Quarn"),
         "Continuity memory provenance does not match Quarn and the event origin"},
        {"other device", provenance("originDeviceId", "device.phone.two"),
         "Continuity memory provenance does not match Quarn and the event origin"},
        {"confidence above 1", set("confidence", 1.0000001), "Continuity memory confidence must be between 0 and 1"},
        {"negative confidence", set("confidence", -0.0001), "Continuity memory confidence must be between 0 and 1"},
        {"confidence text", set("confidence", "0.5"), "Continuity memory confidence must be between 0 and 1"},
        {"corrected without correctionOf", set("assertionState", "corrected"),
         "Corrected continuity memory requires correctionOf"},
        {"updated before created", set("updatedAt", "2026-03-01T07:58:59.999Z"),
         "Continuity memory timestamps are out of order"},
        {"occurred after updated", [](auto& e) { e.occurred_at = "2026-03-01T08:00:01Z"; },
         "Continuity memory timestamps are out of order"},
        {"fresh until soon", set("freshUntil", "soon"), "Continuity memory freshUntil is invalid"},
    };
    for (const auto& c : cases) {
        // A new event for each case keeps one case's change from hiding or causing the error of
        // the next.
        auto e = memory_event();
        c.change(e);
        const auto checked = validate_memory_continuity_payload(e);
        // A payload that wrongly passes is compared as empty text, so the failure message shows
        // which error was expected.
        EXPECT_EQ(checked ? "" : checked.error(), c.error) << c.name;
    }

    // These sit on or near the limits that the first table crosses: confidence 0 and 1 against
    // -0.0001 and 1.0000001, and 20000 characters of markdown against 20001. The multibyte title
    // has 120 single-byte and 20 two-byte characters, which makes 160 bytes in UTF-8. An account
    // number of 24 digits passes, though it is too large for a 64-bit integer.
    const Case passing[] = {
        {"title 160 multibyte", set("title", std::string(80, 'x') + std::string(40, 'x') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"), ""},
        {"markdown 20000", set("markdown", std::string(20000, 'm')), ""},
        {"confidence 0", set("confidence", 0), ""},
        {"confidence 1", set("confidence", 1), ""},
        {"journal note",
         [](auto& e) {
             e.payload.data["canonicalKind"] = "journal";
             e.payload.data["kind"] = "note";
         },
         ""},
        {"long account id", provenance("sourceId", "account." + std::string(24, '7')), ""},
        {"updated equals occurred", [](auto& e) { e.occurred_at = "2026-03-01T08:00:00Z"; }, ""},
        {"corrected with correctionOf",
         [](auto& e) {
             // Both members are set together because "corrected" is refused without correctionOf,
             // as the first table shows. That extra member is accepted here although the base
             // event does not have it.
             e.payload.data["assertionState"] = "corrected";
             e.payload.data["correctionOf"] = "memory.fact.zero";
         },
         ""},
    };
    for (const auto& c : passing) {
        auto e = memory_event();
        c.change(e);
        const auto checked = validate_memory_continuity_payload(e);
        EXPECT_TRUE(checked) << c.name << ": " << checked.error();
    }
}

}  // namespace
}  // namespace orvel
