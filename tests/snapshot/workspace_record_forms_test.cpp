// Exact JSON forms of the records command results carry, and the member rules
// every workspace record shares: every member written, null for an absent
// optional, table order in the compact and pretty texts, name order as a value.
#include "snapshot/workspace_snapshot_json.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace orvel {
namespace workspace_record_forms_test {

// Leaves host, agent, model provider and model unset, so these four must come out as null; the
// other members have values the tests look for. Setting one of the four here would break
// AbsentValuesAreNullAndNumbersBare.
AgentSeat bare_seat() {
    AgentSeat seat;
    seat.id = "seat.one";
    seat.name = "Scout";
    seat.kind = "assistant";
    seat.runtime = "quarn";
    seat.role = "helper";
    seat.description = "d";
    seat.status = "ready";
    seat.user_configurable = true;
    seat.tool_policy = {"seat.one", {"memory.context.read"}, "auto_read", "read", "seat", "2026-01-02T03:04:05Z"};
    seat.updated_at = "2026-01-02T03:04:05Z";
    return seat;
}

TEST(WorkspaceRecordForms, CommandResultGoldens) {
    // A confidence of -2 shows that a negative number is written bare, and the missing root path
    // that an absent optional keeps its member with null.
    DiscoveredAgentSystem system{"system.one", "hermes", "Hermes", std::nullopt, "found", -2, {"config"}, {}};
    system.agents.push_back({"Nova", "hermes", "/a/nova", std::nullopt, std::nullopt, "hermes send", "ready"});
    LanScanCandidate host{"192.168.1.20", "nas", "ssh_config", {22, 80}, {"ssh"}};
    // Sets absent optionals beside empty lists: the two host name members become null, the ports
    // and evidence become [].
    LanScanCandidate silent{"192.168.1.21", std::nullopt, std::nullopt, {}, {}};
    // written is computed while the table is built, so the loop below merely compares two strings
    // and names the case that differs.
    struct Case {
        const char* name;
        std::string written;
        std::string golden;
    };
    // Neighbouring raw strings are joined by the compiler into one golden, so the breaks between
    // source lines add nothing to the expected text.
    const Case cases[] = {
        {"discovered system", to_compact_json(to_ordered_json(system)),
         R"({"id":"system.one","runtime":"hermes","name":"Hermes","rootPath":null,"status":"found","confidence":-2,)"
         R"("evidence":["config"],"agents":[{"name":"Nova","runtime":"hermes","path":"/a/nova","soulPath":null,)"
         R"("workingDirectory":null,"messageCommand":"hermes send","status":"ready"}]})"},
        {"scan candidate", to_compact_json(to_ordered_json(host)),
         R"({"address":"192.168.1.20","hostname":"nas","hostnameSource":"ssh_config","openPorts":[22,80],)"
         R"("evidence":["ssh"]})"},
        {"scan candidate without ports", to_compact_json(to_ordered_json(silent)),
         R"({"address":"192.168.1.21","hostname":null,"hostnameSource":null,"openPorts":[],"evidence":[]})"},
        {"pellion binding",
         to_compact_json(to_ordered_json(PellionConversationBinding{"binding.one", "conversation.one", "session.one"})),
         R"({"bindingId":"binding.one","conversationId":"conversation.one","sessionId":"session.one"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.written, c.golden) << c.name;
}

TEST(WorkspaceRecordForms, SyncNowResultEmbedsTheCompactReadinessSummary) {
    // The last braces leave the summary at its defaults. The members set below then appear with
    // their values, the untouched counts as 0 and the latest export as null.
    OmbrelSyncNowResult result{true, true, false, "Sync requested.", "2026-01-02T03:04:05Z", {}};
    result.summary.state = default_ombrel_sync_state();
    result.summary.agent_count = 2;
    // 7 and 8 are the first and last missing numbers of the gap, written as missingFrom and
    // missingThrough.
    result.summary.open_gaps.push_back({"stream.alpha", "device.phone.one", 7, 8, "requested", "2026-01-02T03:04:05Z"});
    result.summary.advertised_stream_ids = {"stream.continuity.primary.001"};
    const auto text = to_compact_json(to_ordered_json(result));
    // The state is serialized on its own and spliced into the expected text. The test thus pins
    // how the summary embeds it, in compact form and as the first member, and leaves the state's
    // own form unchecked.
    const std::string state = to_compact_json(ombrel_sync_state_to_json(result.summary.state));
    EXPECT_EQ(text,
              R"({"paired":true,"attempted":true,"peerAcknowledged":false,"message":"Sync requested.",)"
              R"("completedAt":"2026-01-02T03:04:05Z","summary":{"state":)" +
                  state +
                  R"(,"agentCount":2,"memoryEventCount":0,"memoryNodeCount":0,"memoryEdgeCount":0,)"
                  R"("latestExport":null,"openGaps":[{"streamId":"stream.alpha","deviceId":"device.phone.one",)"
                  R"("missingFrom":7,"missingThrough":8,"status":"requested","requestedAt":"2026-01-02T03:04:05Z"}],)"
                  R"("advertisedStreamIds":["stream.continuity.primary.001"]}})");
}

TEST(WorkspaceRecordForms, AbsentValuesAreNullAndNumbersBare) {
    const auto seat = to_compact_json(to_ordered_json(bare_seat()));
    for (const char* member : {"\"hostId\":null", "\"agentId\":null", "\"modelProvider\":null", "\"modelId\":null"})
        EXPECT_NE(seat.find(member), std::string::npos) << member;

    // An empty pair of braces makes an optional absent. For the two optional flags that means no
    // answer, not false, which is why they are expected as null.
    ToolExecutionReceipt receipt{{"r.one", "2026-01-02T03:04:05Z", "a", "t", "ok", "p"}, {}, {}, {}, {}, {}};
    EXPECT_EQ(to_compact_json(to_ordered_json(receipt)),
              R"({"id":"r.one","timestamp":"2026-01-02T03:04:05Z","action":"a","target":"t","result":"ok","proof":"p",)"
              R"("seatId":null,"capabilityId":null,"approvalMode":null,"userApproved":null,"simulated":null})");
    // A present false must be written as false. A writer testing the flag's value in place of its
    // presence would give null here.
    receipt.user_approved = false;
    EXPECT_NE(to_compact_json(to_ordered_json(receipt)).find("\"userApproved\":false"), std::string::npos);

    // Neither 0 nor -1 may be taken for an absent revision. The comma in the searched text marks
    // the end of the number, so "revision":0 followed by further digits would not match.
    for (std::int64_t revision : {0, -1}) {
        ProjectRecord project;
        project.revision = revision;
        const auto text = to_compact_json(to_ordered_json(project));
        EXPECT_NE(text.find("\"revision\":" + std::to_string(revision) + ","), std::string::npos) << text;
    }

    // One list is filled and the tags are left empty, so both list forms are checked within a
    // single record.
    MemoryNote note;
    note.frontmatter = {"title: One"};
    const auto note_text = to_compact_json(to_ordered_json(note));
    EXPECT_NE(note_text.find(R"("tags":[],)"), std::string::npos);
    EXPECT_NE(note_text.find(R"("frontmatter":["title: One"],)"), std::string::npos);

    // Checks just the first four members of a default state, their order and their empty lists;
    // what follows them is left open.
    EXPECT_EQ(to_compact_json(to_ordered_json(ProductivityState{}))
                  .starts_with(R"({"calendars":[],"events":[],"todos":[],"timeEntries":[])"),
              true);
}

TEST(WorkspaceRecordForms, OneSeatInTableOrderAsTextAndNameOrderAsValue) {
    const auto seat = to_ordered_json(bare_seat());
    const std::string compact = to_compact_json(seat);
    EXPECT_TRUE(compact.starts_with(R"({"id":"seat.one","name":"Scout","kind":"assistant","runtime":"quarn",)"));
    // The closing brace matters: the tool policy ends in an "updatedAt" with the same time, but if
    // it came last the text would end in two braces and not match.
    EXPECT_TRUE(compact.ends_with(R"("updatedAt":"2026-01-02T03:04:05Z"})"));
    const std::string pretty = to_pretty_json(seat);
    EXPECT_TRUE(pretty.starts_with("{\n  \"id\": \"seat.one\",\n  \"name\": \"Scout\",\n")) << pretty;
    // The nested object is indented one step further, two spaces for toolPolicy and four for its
    // members.
    EXPECT_NE(pretty.find("  \"toolPolicy\": {\n    \"seatId\": \"seat.one\",\n"), std::string::npos) << pretty;

    // nlohmann::json keeps object members sorted by name, so converting the ordered form drops the
    // table order. Parentheses are used because braces can, with some compilers, wrap the value in
    // a one-element array.
    const nlohmann::json value(seat);
    std::vector<std::string> names;
    for (const auto& [name, member] : value.items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"agentId", "description", "hostId", "id", "kind", "modelId",
                                               "modelProvider", "name", "role", "runtime", "status", "toolPolicy",
                                               "updatedAt", "userConfigurable"}));
    // The conversion reaches nested objects too: seatId comes first in the pretty text above but
    // fifth here.
    names.clear();
    for (const auto& [name, member] : value["toolPolicy"].items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"allowedCapabilityIds", "approvalMode", "memoryAccess",
                                               "receiptScope", "seatId", "updatedAt"}));
}

}  // namespace workspace_record_forms_test
}  // namespace orvel
