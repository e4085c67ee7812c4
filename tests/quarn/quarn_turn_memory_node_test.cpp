#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "memory/memory_session_fixture.h"
#include "memory/node/memory_detection_patterns.h"
#include "memory/session/captured_memory_services.h"
#include "memory/session/memory_command_bodies.h"
#include "quarn/commands/quarn_turn_commands.h"
#include "quarn/quarn_command_turn_fixture.h"
#include "quarn/runtime/lane_completion_worker.h"

namespace orvel {
namespace {

using nlohmann::json;

// Quarn turns with the signed-in account's memory session in place: the user's
// words are captured after the turn is stored and the next prompt carries the
// memory node's card.
class QuarnTurnMemoryNode : public testing::QuarnTurnFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(memory.sign_in(42));
        ASSERT_EQ(memory.signed_in_ref, workspace.owner());
        context.memory = memory.state;
    }

    // Runs one turn to its end against the next scripted reply.
    void run_turn(const std::string& request_id, const std::string& content) {
        script(text_reply("Noted."));
        QuarnTurnInput input;
        input.request_id = request_id;
        input.content = content;
        if (conversation_id) input.conversation_id = conversation_id;
        auto accepted = quarn::execute_quarn_turn(sink(), context, input);
        ASSERT_TRUE(accepted) << accepted.error();
        conversation_id = accepted->conversation_id;
        const auto events = events_until(accepted->run.run_id);
        ASSERT_FALSE(events.empty());
        ASSERT_EQ(events.back()["type"], "run_finished") << events.back().dump();
    }

    // The system message of a provider request that carries the memory card.
    static std::optional<std::string> supporting_memory(const testing::RecordedRequest& request) {
        const auto body = json::parse(request.body);
        for (const auto& message : body["messages"]) {
            if (message["role"] != "system" || !message["content"].is_string()) continue;
            const auto content = message["content"].get<std::string>();
            if (content.starts_with("SupportingMemory:\n")) return content.substr(18);
        }
        return std::nullopt;
    }

    testing::MemorySessionFixture memory;
    std::optional<std::string> conversation_id;
};

TEST_F(QuarnTurnMemoryNode, ANameGivenInOneTurnReachesTheNextPromptAndLeavesATrace) {
    run_turn("request-1", "my name is Ada");
    run_turn("request-2", "what is my name?");

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto card = supporting_memory(requests[1]);
    ASSERT_TRUE(card) << requests[1].body;
    EXPECT_TRUE(card->starts_with("ORVEL Node Context\n")) << *card;
    EXPECT_NE(card->find("Pinned profile identity\n"), std::string::npos) << *card;
    EXPECT_NE(card->find("- Preferred name: Ada\n"), std::string::npos) << *card;

    // The trace read answers the second turn: its request, the pinned fact and the card sent.
    const auto trace = read_memory_injection_trace(*memory.state);
    ASSERT_TRUE(trace) << trace.error();
    ASSERT_TRUE(*trace);
    const auto& stored = **trace;
    EXPECT_EQ(stored.agent_id, "quarn");
    EXPECT_EQ(stored.conversation_id, *conversation_id);
    EXPECT_EQ(stored.current_request_label, "what is my name?");
    EXPECT_EQ(stored.current_request_hash, sha256_hex_of_text("what is my name?"));
    EXPECT_EQ(stored.selected_fact_keys, std::vector<std::string>{"preferred_name"});
    EXPECT_EQ(stored.selected_fact_ids, std::vector<std::string>{"profile_fact:preferred_name"});
    EXPECT_EQ(stored.card_hash, sha256_hex_of_text(*card));
    EXPECT_TRUE(stored.injected_into_native_prompt);
    const auto written = json::parse(MemoryInjectionTrace_write_json(stored));
    EXPECT_EQ(written["selectedFactKeys"], json::array({"preferred_name"}));

    // The first prompt reports the background write of the name.
    const auto first = supporting_memory(requests[0]);
    ASSERT_TRUE(first);
    EXPECT_NE(first->find("- background write completed for Preferred name;"), std::string::npos) << *first;
}

TEST_F(QuarnTurnMemoryNode, ASecretIsNeitherStoredNorSentAsMemory) {
    run_turn("request-1", "my password is hunter2");
    run_turn("request-2", "what is my password?");
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        const auto card = supporting_memory(request);
        ASSERT_TRUE(card);
        EXPECT_EQ(card->find("hunter2"), std::string::npos) << *card;
    }
    const auto first = supporting_memory(requests[0]);
    EXPECT_NE(first->find("- memory write blocked: secret_or_credential; do not claim it was saved"),
              std::string::npos)
        << *first;
    // The stored trace never holds the sensitive request itself.
    const auto trace = read_memory_injection_trace(*memory.state).value();
    ASSERT_TRUE(trace);
    EXPECT_EQ(trace->current_request_label, "[sensitive request omitted]");
    EXPECT_EQ(trace->current_request_hash, sha256_hex_of_text("what is my password?"));
}

// A long request queues a cognition task; the node lane that reviews it after the
// run is one of the process's named workers, so waiting for them finds it done.
TEST_F(QuarnTurnMemoryNode, TheNodeLaneIsAWorkerThatCanBeWaitedFor) {
    run_turn("request-1", "Please remember for later that I usually plan the week on Sunday evenings, that "
                          "my team meets on Tuesdays, and that I prefer short written summaries to calls.");
    testing::wait_for_threads_named("quarn-");
    const auto counts = read_memory_node_counts_for_account(*memory.state, memory.signed_in_ref);
    ASSERT_TRUE(counts) << counts.error();
    EXPECT_EQ(counts->pending_cognition_count, 0u);
    // The turn's request and the lane's review.
    EXPECT_EQ(server_.requests().size(), 2u);
}

// After the run, the node lane's own provider and model review the task when the
// lane resolves; when it does not, the run's own model does.
class QuarnTurnNodeLane : public QuarnTurnMemoryNode {
protected:
    void TearDown() override {
        testing::wait_for_threads_named("quarn-");
        quarn::install_node_lane_target_resolver({});
        QuarnTurnMemoryNode::TearDown();
    }

    // The model the lane's review asked for, after a long request's turn.
    std::string lane_model_after_a_long_turn() {
        run_turn("request-1", "Please remember for later that I usually plan the week on Sunday evenings, that my "
                              "team meets on Tuesdays, and that I prefer short written summaries to calls.");
        testing::wait_for_threads_named("quarn-");
        const auto requests = server_.requests();
        EXPECT_EQ(requests.size(), 2u);
        if (requests.size() != 2u) return "";
        run_model = json::parse(requests[0].body)["model"].get<std::string>();
        return json::parse(requests[1].body)["model"].get<std::string>();
    }

    std::string run_model;
};

TEST_F(QuarnTurnNodeLane, AReadyLaneAnswersOnItsOwnModel) {
    std::vector<std::string> asked_for;
    quarn::install_node_lane_target_resolver(
        [&asked_for](const std::filesystem::path&, std::string_view account,
                     ProviderCredentialStore&) -> Result<quarn::NodeLaneTarget> {
            asked_for.emplace_back(account);
            quarn::NodeLaneTarget target;
            target.client.credential = "turn-key-4711";
            target.client.route = quarn::ProviderRoute::openai;
            target.model = "gpt-lane-model";
            return target;
        });
    EXPECT_EQ(lane_model_after_a_long_turn(), "gpt-lane-model");
    EXPECT_EQ(asked_for, std::vector<std::string>{memory.signed_in_ref});
}

TEST_F(QuarnTurnNodeLane, ALaneThatIsNotReadyLeavesTheReviewToTheRunsModel) {
    quarn::install_node_lane_target_resolver(
        [](const std::filesystem::path&, std::string_view, ProviderCredentialStore&) -> Result<quarn::NodeLaneTarget> {
            return fail("ORVEL Node has no connected execution provider. Open Settings and connect one.");
        });
    EXPECT_EQ(lane_model_after_a_long_turn(), run_model);
    const auto counts = read_memory_node_counts_for_account(*memory.state, memory.signed_in_ref);
    ASSERT_TRUE(counts) << counts.error();
    EXPECT_EQ(counts->pending_cognition_count, 0u);
}

}  // namespace
}  // namespace orvel
