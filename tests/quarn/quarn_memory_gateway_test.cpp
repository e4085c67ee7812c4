/*
 * Exercises a memory gateway bound to one account over a signed-in session, then the worker that
 * takes one leased task through a model call, then the installed lane target resolver. The gateway
 * tests sign in as 42 and bind for account.42 or account.43, so the error text tells which check
 * refused a call. The worker tests swap the gateway's slots for recording lambdas and the provider
 * for a loopback HTTP server, which makes both the call order and the request body comparable. The
 * resolver is shared by the whole process, so its test clears it before and after use.
 */
#include "quarn/runtime/quarn_memory_gateway.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/loopback_http_server.h"
#include "fixtures/scoped_environment.h"
#include "core/time.h"
#include "memory/session/memory_command_bodies.h"
#include "memory/memory_session_fixture.h"
#include "quarn/runtime/lane_completion_worker.h"

namespace orvel::quarn {
namespace {

using nlohmann::json;
using orvel::testing::LoopbackHttpServer;
using orvel::testing::LoopbackResponse;

TEST(QuarnMemoryGateway, ReadsRefuseAnotherPrincipalBeforeTheMemoryLayer) {
    orvel::testing::MemorySessionFixture memory;
    ASSERT_TRUE(memory.sign_in(42));
    // Bound to another account: a read that reached the layer would fail on the account instead.
    const auto gateway = bind_quarn_memory_gateway(memory.state, "account.43");
    struct Case {
        std::string kind, agent;
    };
    // Each case breaks the principal in one way: a wrong kind, a wrong agent id, and "Agent",
    // which shows that the kind is compared with its letter case.
    for (const Case& c : {Case{"project", "quarn"}, Case{"agent", "codex"}, Case{"Agent", "quarn"}}) {
        QuarnMemoryReadRequest request;
        request.query = "name";
        request.principal_kind = c.kind;
        request.agent_id = c.agent;
        const auto read = gateway->read_canonical_memory(request);
        ASSERT_FALSE(read) << c.kind << "/" << c.agent;
        EXPECT_EQ(read.error(), "Canonical memory request has the wrong principal scope");
    }
    // The principal fields keep their defaults here, so the request passes the principal check and
    // fails on account.43 instead. The different error prefix proves that the loop above stopped
    // earlier.
    QuarnMemoryReadRequest request;
    request.query = "name";
    const auto read = gateway->read_canonical_memory(request);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with("Canonical ORVEL Node memory denied or failed: memory authorization denied: "))
        << read.error();
}

TEST(QuarnMemoryGateway, EverySlotActsOnlyForTheActiveSessionsAccount) {
    orvel::testing::MemorySessionFixture memory;
    ASSERT_TRUE(memory.sign_in(42));
    const auto own = bind_quarn_memory_gateway(memory.state, "account.42");
    const auto other = bind_quarn_memory_gateway(memory.state, "account.43");
    const std::string mismatch(memory_captured_account_mismatch_text);

    TurnProfileFactInput turn;
    turn.agent_name = "quarn";
    turn.conversation_id = "quarn.conversation.1";
    turn.source_message_id = "quarn.message.1";
    turn.text = "my name is Ada";
    // This capture must succeed first, because the card read at the end looks for the name it
    // stored. The same input through the other gateway is refused, so the account alone makes the
    // difference.
    ASSERT_TRUE(own->capture_user_message_memory(turn));
    EXPECT_EQ(other->capture_user_message_memory(turn).error(), mismatch);
    EXPECT_EQ(other->lease_memory_cognition_task().error(), mismatch);
    const CognitionTaskInput task{"quarn.message.1", "user", "", "quarn", "quarn.conversation.1",
                                  std::string(200, 'a'), "quarn.message.1"};
    EXPECT_EQ(other->enqueue_memory_cognition_task(task).error(), mismatch);
    // The bound account's gateway accepts the very task just refused, which rules out a malformed
    // task as the cause of that refusal.
    EXPECT_TRUE(own->enqueue_memory_cognition_task(task));
    MemoryNodeContextRequest context;
    context.agent_id = "quarn";
    context.conversation_id = "quarn.conversation.1";
    context.current_request = "what is my name?";
    context.turn_created_at = "2026-12-19T10:00:00.000Z";
    EXPECT_EQ(other->read_turn_memory_context(context).error(), mismatch);
    QuarnMemoryReadRequest read;
    read.query = "name";
    // Canonical reads put their own prefix before the mismatch text, while the other slots return
    // it bare.
    EXPECT_EQ(other->read_canonical_memory(read).error(), "Canonical ORVEL Node memory denied or failed: " + mismatch);
    const auto card = own->read_turn_memory_context(context);
    ASSERT_TRUE(card) << card.error();
    EXPECT_NE(card->selection.card.find("Ada"), std::string::npos) << card->selection.card;
}

// A run's memory read is the captured-account retrieval: the time read before the
// gate, the session's own store, the session's agent principal.
TEST(QuarnMemoryGateway, AReadIsTheCapturedRetrievalOfTheSessionsStore) {
    orvel::testing::MemorySessionFixture memory;
    ASSERT_TRUE(memory.sign_in(42));
    ASSERT_TRUE(set_memory_agent_share(*memory.state, MemoryPolicyMutationRequest{true, {"all"}, 0}));
    const auto gateway = bind_quarn_memory_gateway(memory.state, "account.42");
    QuarnMemoryReadRequest request;
    request.query = "name";

    // The time is the call's start: a read that waits at the gate keeps it.
    std::string released_at;
    // Declared outside the block that holds the gate, so it is destroyed after held. A future from
    // std::async waits for its thread when destroyed, and that thread cannot finish while the gate
    // is held.
    std::future<Result<QuarnMemoryReadResult>> waiting;
    {
        auto held = enter_captured_memory_account(*memory.state, "account.42");
        ASSERT_TRUE(held) << held.error();
        std::atomic<bool> asked{false};
        waiting = std::async(std::launch::async, [&] {
            asked.store(true);
            return gateway->read_canonical_memory(request);
        });
        while (!asked.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        released_at = now_rfc3339_utc_millis();
    }
    const auto waited = waiting.get();
    ASSERT_TRUE(waited) << waited.error();
    EXPECT_EQ(waited->agent_id, "quarn");
    // Timestamps in this fixed-width UTC form sort as text in time order. A read begun at
    // 10:00:00.000 and released at 10:00:00.300 compares less; a clock read after the gate could
    // not.
    EXPECT_LT(waited->generated_at, released_at) << "the time was read after the gate";
    EXPECT_EQ(waited->receipt.created_at, waited->generated_at);

    // The session's open store answers even when its folder no longer sits where
    // a fresh connection would look for it.
    const auto accounts = memory.state->memory_folder / "accounts";
    std::filesystem::rename(accounts / "account.42", accounts / "account.42.moved");
    const auto moved = gateway->read_canonical_memory(request);
    // The folder is put back before the result is asserted, because a failing ASSERT returns at
    // once and would leave it renamed.
    std::filesystem::rename(accounts / "account.42.moved", accounts / "account.42");
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->receipt.action, "memory.retrieve");
}

// The completion worker over a gateway whose slots record their calls.
class LaneCompletionWorker : public ::testing::Test {
protected:
    LaneCompletionWorker() { env_.set("ORVEL_OPENAI_BASE_URL", server_.base_url()); }

    // The slots capture this and write to the members below, so the returned gateway must not
    // outlive the test object. Slots not assigned here keep their default state.
    QuarnMemoryGateway spy_gateway(bool with_task) {
        QuarnMemoryGateway gateway;
        gateway.lease_memory_cognition_task = [this, with_task]() -> Result<std::optional<CognitionReviewBatch>> {
            calls.push_back("lease");
            // No work is a successful result holding an empty optional, which the worker must tell
            // apart from a failed lease.
            if (!with_task) return std::optional<CognitionReviewBatch>();
            CognitionReviewBatch batch;
            batch.task_ids = {"task.1"};
            batch.prompt = "Review these messages.";
            return std::optional<CognitionReviewBatch>(batch);
        };
        gateway.report_memory_cognition_task = [this](const CognitionReviewBatch& batch,
                                                      const CognitionReviewResult& result)
            -> Result<std::vector<ProviderAssistedCandidate>> {
            calls.push_back("report " + batch.task_ids.at(0));
            reported = result;
            // A proposal comes back whatever the result was. When the provider call fails, a
            // missing capture is therefore the worker's own decision and not a lack of proposals.
            return std::vector<ProviderAssistedCandidate>{ProviderAssistedCandidate{.key = "preferred_name", .value = "Ada"}};
        };
        gateway.apply_memory_provider_capture = [this](const CognitionReviewRequest&,
                                                       const std::vector<ProviderAssistedCandidate>& proposals)
            -> Result<std::vector<ProfileFactCaptureOutcome>> {
            calls.push_back("capture " + proposals.at(0).value);
            return std::vector<ProfileFactCaptureOutcome>{};
        };
        return gateway;
    }

    static ProviderClientSettings client() {
        ProviderClientSettings settings;
        // A distinctive value that the failure test can search for in the reported error text.
        settings.credential = "lane-key-4711";
        settings.route = ProviderRoute::openai;
        return settings;
    }

    // The order matters: server_ exists before the constructor asks for its base URL, and env_ is
    // destroyed before server_.
    LoopbackHttpServer server_;
    orvel::testing::ScopedEnvironment env_;
    std::vector<std::string> calls;
    std::optional<CognitionReviewResult> reported;
};

TEST_F(LaneCompletionWorker, LeasesAsksTheModelOnceReportsAndCaptures) {
    // The reply names the model "served" while the worker asks for "gpt-lane", so the later check
    // on model_id shows that the requested name is reported and not the one in the reply.
    server_.on("POST", "/v1/chat/completions",
               LoopbackResponse::json(200, json{{"id", "r1"},
                                                {"model", "served"},
                                                {"choices", json::array({json{{"message", {{"content", "[]"}}}}})}}
                                               .dump()));
    run_lane_completion_worker(spy_gateway(true), client(), "gpt-lane");
    EXPECT_EQ(calls, (std::vector<std::string>{"lease", "report task.1", "capture Ada"}));
    ASSERT_EQ(server_.request_count(), 1u);
    const auto body = json::parse(server_.requests().at(0).body);
    EXPECT_EQ(body["model"], "gpt-lane");
    EXPECT_EQ(body["messages"], json::array({json{{"role", "user"}, {"content", "Review these messages."}}}));
    EXPECT_FALSE(body.contains("tools"));
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->answer, "[]");
    EXPECT_EQ(reported->provider_id, "openai");
    EXPECT_EQ(reported->model_id, "gpt-lane");
    EXPECT_EQ(reported->error, std::nullopt);
}

TEST_F(LaneCompletionWorker, NoTaskMeansNoRequestAndAFailedCallIsReportedWithoutCapture) {
    run_lane_completion_worker(spy_gateway(false), client(), "gpt-lane");
    EXPECT_EQ(calls, std::vector<std::string>{"lease"});
    EXPECT_EQ(server_.request_count(), 0u);

    // The log grows across runs within one test, so it is emptied before the second run is
    // compared.
    calls.clear();
    server_.on("POST", "/v1/chat/completions", LoopbackResponse::json(500, R"({"error":{"message":"down"}})"));
    run_lane_completion_worker(spy_gateway(true), client(), "gpt-lane");
    EXPECT_EQ(calls, (std::vector<std::string>{"lease", "report task.1"}));
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->answer, std::nullopt);
    ASSERT_TRUE(reported->error);
    // A 500 from the provider is reported as an error that may be tried again, with no answer set.
    EXPECT_TRUE(reported->retryable);
    EXPECT_EQ(reported->error->find("lane-key-4711"), std::string::npos) << *reported->error;
}

TEST_F(LaneCompletionWorker, AGatewayWithoutCognitionSlotsOrAThrowingSlotEndsQuietly) {
    // Neither run has anything to assert but its return: an exception leaving the worker would
    // fail the test. No request is sent, since no task was leased.
    run_lane_completion_worker(QuarnMemoryGateway{}, client(), "gpt-lane");
    auto throwing = spy_gateway(true);
    throwing.lease_memory_cognition_task = []() -> Result<std::optional<CognitionReviewBatch>> {
        throw std::runtime_error("lease broke");
    };
    run_lane_completion_worker(throwing, client(), "gpt-lane");
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST(NodeLaneTargetResolver, IsRefusedUntilInstalledAndThenAnswersTheLanes) {
    // Loading always fails, so a resolver that needed a secret could not succeed with this store.
    // The resolver installed below ignores it.
    class NoSecrets final : public ProviderCredentialStore {
    public:
        Result<std::string> load(std::string_view, std::string_view) override { return fail("none"); }
        Status store(std::string_view, std::string_view, std::string_view) override { return {}; }
    } credentials;
    // Installing an empty resolver forces the unconfigured state, whatever an earlier test in the
    // same process installed.
    install_node_lane_target_resolver({});
    EXPECT_EQ(resolve_installed_node_lane_target("/tmp", "account.42", credentials).error(),
              "ORVEL Node is not configured");
    install_node_lane_target_resolver(
        [](const std::filesystem::path& root, std::string_view account, ProviderCredentialStore&) -> Result<NodeLaneTarget> {
            NodeLaneTarget target;
            // Both arguments are folded into the model name, so one comparison proves that they
            // arrive unchanged: "/w" and "account.42" give "/w account.42".
            target.model = root.string() + " " + std::string(account);
            return target;
        });
    EXPECT_EQ(resolve_installed_node_lane_target("/w", "account.42", credentials)->model, "/w account.42");
    install_node_lane_target_resolver({});
}

}  // namespace
}  // namespace orvel::quarn
