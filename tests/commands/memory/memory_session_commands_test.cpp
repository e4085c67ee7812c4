#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>

#include "commands/fake_command_shell.h"
#include "core/busy_waiters.h"
#include "core/database.h"
#include "fixtures/wait_until.h"
#include "memory/memory_session_fixture.h"

namespace orvel {
namespace {

using testing::CommandHarness;
using testing::rejection_text;

constexpr std::string_view no_session = "memory authorization denied: no active authenticated Vaskerune account";

nlohmann::json share_everything() {
    return {{"sharingEnabled", true}, {"scopes", nlohmann::json::array({"all"})}, {"expectedRevision", 0}};
}

class MemorySessionCommands : public ::testing::Test {
protected:
    void SetUp() override { harness_.states.manage(memory_.state); }

    CommandReply call(std::string_view name, const nlohmann::json& arguments = nlohmann::json::object()) {
        return harness_.call(name, arguments.dump());
    }
    nlohmann::json resolved(std::string_view name, const nlohmann::json& arguments = nlohmann::json::object()) {
        const auto reply = call(name, arguments);
        EXPECT_FALSE(reply.is_error) << name << ": " << reply.json;
        return reply.is_error ? nlohmann::json() : nlohmann::json::parse(reply.json);
    }
    std::vector<std::string> record_titles() {
        std::vector<std::string> titles;
        for (const auto& record : resolved("read_memory_records")) titles.push_back(record["title"]);
        return titles;
    }

    testing::MemorySessionFixture memory_;
    CommandHarness harness_;
};

TEST_F(MemorySessionCommands, RecordsFollowTheSignedInAccount) {
    ASSERT_TRUE(memory_.sign_in(42));
    const auto written =
        resolved("write_memory_record", {{"mutation", testing::standard_memory_mutation("Water the plants")}});
    EXPECT_TRUE(written["applied"].get<bool>());
    const std::string memory_id = written["record"]["memoryId"];
    EXPECT_TRUE(memory_id.starts_with("memory.task.")) << memory_id;
    const auto records = resolved("read_memory_records");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["memoryId"], memory_id);
    EXPECT_EQ(records[0]["provenance"]["sourceId"], "account.42");
    EXPECT_EQ(records[0]["revision"], 1);

    // Signed out, every memory command answers the same refusal.
    ASSERT_TRUE(memory_.sign_out());
    const std::pair<std::string_view, nlohmann::json> commands[] = {
        {"read_memory_records", nlohmann::json::object()},
        {"read_memory_records", {{"includeTombstones", true}}},
        {"write_memory_record", {{"mutation", testing::standard_memory_mutation("Other")}}},
        {"run_memory_cognition", nlohmann::json::object()},
        {"read_memory_conflicts", nlohmann::json::object()},
        {"set_memory_agent_share", {{"request", share_everything()}}},
        {"read_memory_agent_share", nlohmann::json::object()},
        {"enqueue_memory_cognition",
         {{"request", {{"jobId", "job.one"}, {"kind", "refresh_freshness"}, {"payload", nlohmann::json::object()}}}}},
        {"read_sensitive_memory_fields", {{"memoryId", memory_id}}},
        {"read_memory_injection_trace", nlohmann::json::object()},
        {"read_memory_continuity_events", nlohmann::json::object()},
        {"retrieve_memory_bundle",
         {{"request",
           {{"query", "plants"}, {"scope", "agent"}, {"projectIds", nlohmann::json::array()},
            {"threadIds", nlohmann::json::array()}, {"kinds", nlohmann::json::array()},
            {"tags", nlohmann::json::array()}, {"includeContradicted", false}, {"limit", 5}}}}},
        {"read_identity_documents", nlohmann::json::object()},
        {"read_memory_node_graph", nlohmann::json::object()},
        {"suppress_memory_profile_fact", {{"request", {{"key", "city"}, {"reason", "private"}}}}},
        {"restore_memory_profile_fact", {{"request", {{"key", "city"}, {"reason", "private"}}}}},
        {"write_quarn_document", {{"mutation", {{"markdown", "# Quarn.md"}, {"expectedRevision", 0}}}}},
        {"write_user_profile_fact", {{"mutation", {{"key", "city"}, {"value", "Oslo"}, {"expectedRevision", 0}}}}},
    };
    for (const auto& [name, arguments] : commands)
        EXPECT_EQ(rejection_text(call(name, arguments)), no_session) << name << " " << arguments.dump();

    // Another account sees none of the first account's memory, and writes its own.
    ASSERT_TRUE(memory_.sign_in(43));
    EXPECT_TRUE(record_titles().empty());
    resolved("write_memory_record", {{"mutation", testing::standard_memory_mutation("Feed the cat")}});
    EXPECT_EQ(record_titles(), std::vector<std::string>{"Feed the cat"});

    // Back as the first account, its record is there again and only it.
    ASSERT_TRUE(memory_.sign_in(42));
    EXPECT_EQ(record_titles(), std::vector<std::string>{"Water the plants"});
}

// A memory command that finds the store taken by another connection of this
// process is counted among the store's waiters while it sleeps, so a holder
// working in batches can end its batch for it, and it goes in once the holder
// commits: the save on the session's own connection, and the search that first
// indexes what the save queued on a connection of its own.
TEST_F(MemorySessionCommands, ACommandWaitingForTheStoreIsCountedAndGoesInOnceItIsFree) {
    ASSERT_TRUE(memory_.sign_in(42));
    const auto store = memory_.root() / "system" / "memory" / "accounts" / "account.42" / "orvel.db";
    const std::pair<std::string_view, nlohmann::json> commands[] = {
        {"write_memory_record", {{"mutation", testing::standard_memory_mutation("Water the plants")}}},
        {"query_memory_records", {{"request", {{"query", "plants"}}}}},
    };
    for (const auto& [name, arguments] : commands) {
        auto holder = db::Connection::open(store);
        ASSERT_TRUE(holder) << holder.error();
        auto holding = db::Transaction::immediate(*holder);
        ASSERT_TRUE(holding) << holding.error();
        auto reply = std::async(std::launch::async, [&, name = name, arguments = arguments] {
            return call(name, arguments);
        });
        const auto counted_or_answered = [&] {
            return db::busy_waiters(holder->handle()) > 0 ||
                   reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        };
        ASSERT_TRUE(testing::wait_until(counted_or_answered)) << name;
        EXPECT_EQ(db::busy_waiters(holder->handle()), 1u) << name;
        ASSERT_TRUE(holding->commit());
        const auto answer = reply.get();
        EXPECT_FALSE(answer.is_error) << name << ": " << answer.json;
    }
    const auto found = resolved("query_memory_records", {{"request", {{"query", "plants"}}}});
    EXPECT_NE(found.dump().find("Water the plants"), std::string::npos) << found.dump();
}

TEST_F(MemorySessionCommands, DefaultsAndEmptyAnswers) {
    ASSERT_TRUE(memory_.sign_in(42));
    EXPECT_TRUE(resolved("read_memory_agent_share").is_null());
    EXPECT_TRUE(resolved("read_memory_injection_trace").is_null());
    EXPECT_TRUE(resolved("read_memory_conflicts").empty());
    EXPECT_TRUE(resolved("read_memory_continuity_events").empty());

    // A tombstoned record shows only when asked for; a missing or null flag reads as false.
    const auto written =
        resolved("write_memory_record", {{"mutation", testing::standard_memory_mutation("Old errand")}});
    const auto memory_id = written["record"]["memoryId"].get<std::string>();
    auto tombstone = testing::standard_memory_mutation("Old errand", memory_id, 1);
    tombstone["tombstone"] = true;
    EXPECT_TRUE(resolved("write_memory_record", {{"mutation", tombstone}})["applied"].get<bool>());
    EXPECT_TRUE(resolved("read_memory_records").empty());
    EXPECT_TRUE(resolved("read_memory_records", {{"includeTombstones", nullptr}}).empty());
    EXPECT_EQ(resolved("read_memory_records", {{"includeTombstones", true}}).size(), 1u);
    // The continuity stream carries both accepted revisions.
    EXPECT_EQ(resolved("read_memory_continuity_events").size(), 2u);

    // The share is set by the owner for the built-in agent and read back.
    const auto share = resolved("set_memory_agent_share",
                                {{"request", share_everything()}});
    EXPECT_EQ(share["agentId"], "quarn");
    EXPECT_EQ(share["updatedByPrincipalId"], "account.42");
    EXPECT_EQ(resolved("read_memory_agent_share"), share);

    // Cognition jobs are enqueued and run as the agent; a missing limit runs up to 20.
    const auto job = resolved("enqueue_memory_cognition", {{"request",
                                                            {{"jobId", "job.fresh"},
                                                             {"kind", "refresh_freshness"},
                                                             {"payload", nlohmann::json::object()}}}});
    EXPECT_EQ(job["agentId"], "quarn");
    EXPECT_EQ(job["status"], "queued");
    const auto run = resolved("run_memory_cognition");
    EXPECT_EQ(run["completed"].size(), 1u) << run.dump();
}

// A note vault projection writes a record's tags and links in its front matter as
// quoted YAML items: DEL and the C1 controls, which YAML refuses raw, are escaped.
TEST_F(MemorySessionCommands, AProjectedNoteEscapesControlsInItsFrontMatterLists) {
    ASSERT_TRUE(memory_.sign_in(42));
    resolved("set_memory_agent_share", {{"request", share_everything()}});
    auto mutation = testing::standard_memory_mutation("Water the plants");
    mutation["tags"] = nlohmann::json::array({"garden", "a\x7f" "b\u0080c\u009fd\u00a0e"});
    const std::string memory_id = resolved("write_memory_record", {{"mutation", mutation}})["record"]["memoryId"];
    resolved("enqueue_memory_cognition",
             {{"request", {{"jobId", "job.vault"}, {"kind", "project_obsidian"},
                           {"payload", {{"memoryIds", nlohmann::json::array({memory_id})}}}}}});
    const auto run = resolved("run_memory_cognition");
    ASSERT_EQ(run["completed"].size(), 1u) << run.dump();
    const std::string markdown = run["completed"][0]["output"]["projections"][0]["markdown"];
    EXPECT_NE(markdown.find("\ntags:\n  - \"a\\u007fb\\u0080c\\u009fd\u00a0e\"\n  - \"garden\"\nlinks: []\n---\n"),
              std::string::npos)
        << markdown;
}

TEST_F(MemorySessionCommands, SuppressionAnswersWithTheRefreshedGraph) {
    ASSERT_TRUE(memory_.sign_in(42));
    auto graph = resolved("read_memory_node_graph");
    EXPECT_TRUE(graph["nodes"].empty());
    EXPECT_TRUE(graph["latestInjectionTrace"].is_null());
    EXPECT_EQ(graph["counts"]["nodeCount"], 0);

    resolved("write_user_profile_fact", {{"mutation", {{"key", "City"}, {"value", "Oslo"}, {"expectedRevision", 0}}}});
    graph = resolved("read_memory_node_graph");
    ASSERT_EQ(graph["nodes"].size(), 1u);
    EXPECT_EQ(graph["nodes"][0]["nodeId"], "profile_fact:city");
    EXPECT_EQ(graph["nodes"][0]["connectedItems"], nlohmann::json::array({"agent:quarn"}));
    EXPECT_FALSE(graph["nodes"][0]["suppressed"].get<bool>());
    ASSERT_EQ(graph["edges"].size(), 1u);
    EXPECT_EQ(graph["edges"][0]["fromNodeId"], "agent:quarn");

    const auto suppressed =
        resolved("suppress_memory_profile_fact", {{"request", {{"key", "city"}, {"reason", "private"}}}});
    EXPECT_TRUE(suppressed["nodes"][0]["suppressed"].get<bool>());
    EXPECT_EQ(suppressed["counts"]["suppressedFactCount"], 1);
    EXPECT_TRUE(resolved("read_identity_documents")["user"]["facts"].empty());

    const auto restored = resolved("restore_memory_profile_fact",
                                   {{"request", {{"key", "city"}, {"reason", "private"}, {"agentId", nullptr}}}});
    const auto& nodes = restored["nodes"];
    const auto city = std::find_if(nodes.begin(), nodes.end(),
                                   [](const nlohmann::json& node) { return node["nodeId"] == "profile_fact:city"; });
    ASSERT_NE(city, nodes.end());
    EXPECT_FALSE((*city)["suppressed"].get<bool>());
    EXPECT_EQ(restored["counts"]["suppressedFactCount"], 0);
    EXPECT_EQ(resolved("read_identity_documents")["user"]["facts"].size(), 1u);

    // The key and reason rule belongs to the suppression step; nothing is read after it fails.
    EXPECT_EQ(rejection_text(call("suppress_memory_profile_fact", {{"request", {{"key", "city"}, {"reason", " a "}}}})),
              "fact suppression requires a key and a reason of at least 3 characters");
}

// The profile fact inputs refuse a member they do not name, as the page would
// send it, before anything is written.
TEST_F(MemorySessionCommands, ProfileFactInputsRefuseUnknownMembers) {
    ASSERT_TRUE(memory_.sign_in(42));
    struct Case {
        std::string_view command;
        std::string_view key;
        nlohmann::json input;
        std::string_view refusal;
    };
    const Case cases[] = {
        {"write_user_profile_fact", "mutation",
         {{"key", "city"}, {"value", "Oslo"}, {"expectedRevision", 0}, {"note", "x"}},
         "unknown field `note`, expected one of `key`, `value`, `expectedRevision`"},
        {"suppress_memory_profile_fact", "request",
         {{"key", "city"}, {"reason", "private"}, {"actorId", "someone"}},
         "unknown field `actorId`, expected one of `key`, `reason`, `agentId`, `conversationId`"},
        {"restore_memory_profile_fact", "request",
         {{"key", "city"}, {"reason", "private"}, {"conversationID", nullptr}},
         "unknown field `conversationID`, expected one of `key`, `reason`, `agentId`, `conversationId`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(rejection_text(call(c.command, {{c.key, c.input}})),
                  "invalid args `" + std::string(c.key) + "` for command `" + std::string(c.command) + "`: " +
                      std::string(c.refusal));
    }
    EXPECT_TRUE(resolved("read_identity_documents")["user"]["facts"].empty());
    EXPECT_EQ(resolved("read_memory_node_graph")["counts"]["suppressedFactCount"], 0);
}

TEST_F(MemorySessionCommands, RetrievalIsForTheAgentPrincipal) {
    ASSERT_TRUE(memory_.sign_in(42));
    resolved("write_memory_record", {{"mutation", testing::standard_memory_mutation("Water the plants")}});
    resolved("set_memory_agent_share",
             {{"request", share_everything()}});
    const auto bundle = resolved(
        "retrieve_memory_bundle",
        {{"request",
          {{"query", "plants"}, {"scope", "owner"}, {"projectIds", nlohmann::json::array()},
           {"threadIds", nlohmann::json::array()}, {"kinds", nlohmann::json::array()},
           {"tags", nlohmann::json::array()}, {"includeContradicted", false}, {"limit", 5}}}});
    EXPECT_EQ(bundle["agentId"], "quarn");
    ASSERT_EQ(bundle["records"].size(), 1u) << bundle.dump();
    EXPECT_EQ(bundle["records"][0]["title"], "Water the plants");
}

TEST_F(MemorySessionCommands, ExpiredSignInRefusesWithTheCheckText) {
    ASSERT_TRUE(memory_.sign_in(42));
    memory_.authorization_failure = "memory authorization denied: Vaskerune session expired";
    EXPECT_EQ(rejection_text(call("read_memory_records")), "memory authorization denied: Vaskerune session expired");
    EXPECT_EQ(rejection_text(call("write_memory_record", {{"mutation", testing::standard_memory_mutation("X")}})),
              "memory authorization denied: Vaskerune session expired");
    // The session stays until the next reset or switch.
    memory_.authorization_failure.reset();
    EXPECT_TRUE(resolved("read_memory_records").empty());
}

TEST_F(MemorySessionCommands, SensitiveRecordsAreSealedAndReadByTheOwner) {
    ASSERT_TRUE(memory_.sign_in(42));
    const auto written = resolved(
        "write_memory_record",
        {{"mutation", testing::standard_memory_mutation("Door code", std::nullopt, 0, "sensitive")}});
    const std::string memory_id = written["record"]["memoryId"];
    // Listings show the protected form only.
    const auto records = resolved("read_memory_records");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["title"], "Protected memory");
    const auto fields = resolved("read_sensitive_memory_fields", {{"memoryId", memory_id}});
    EXPECT_EQ(fields["title"], "Door code");
    EXPECT_EQ(fields["markdown"], "Water the plants on Sunday.");
    // The id is read trimmed, as a pasted one arrives.
    for (const std::string& padded : {"  " + memory_id + "\n", "\t" + memory_id + "\u3000", "\u00a0" + memory_id})
        EXPECT_EQ(resolved("read_sensitive_memory_fields", {{"memoryId", padded}})["title"], "Door code") << padded;
}

}  // namespace
}  // namespace orvel
