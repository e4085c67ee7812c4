/*
 * Calls the observation command through the command harness against a scripted provider server,
 * and checks what is sent, which answers are accepted and how each refusal reads. The fixture
 * signs account 42 in, points the provider's base URL at that server and stores a vault row with
 * its secret. Each test pins a model for the lane before it asks for an observation. The server's
 * list of accepted bodies then tells whether a request was made.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "account/account_test_support.h"
#include "commands/fake_command_shell.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/strict_provider_server.h"
#include "fixtures/wait_until.h"

namespace orvel {
namespace {

using testing::CommandHarness;
using testing::rejection_text;
using nlohmann::json;

// One sentence stands for several causes, so a test that expects it cannot tell a malformed answer
// from a prose one.
constexpr std::string_view kNoObservation =
    "Overwatch could not obtain a valid observation from its configured provider. Check Settings and try again.";

class OverwatchObservationCommand : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("ORVEL_OPENAI_BASE_URL", provider_.base_url());
        workspace_.sign_in(42);
        // The row ties three things together: the owner has to be the account signed in above, and
        // the secret's name and 'ref-1' have to be the pair the credential is stored under below.
        ASSERT_TRUE(workspace_.db()
                        .run("INSERT INTO vault_entries VALUES ('account.42', ?1, 'openai', 'OpenAI', 'Key', 'api_key', "
                             "'ORVEL_OS_PROVIDER_SECRET', 'ref-1', 0, 1, 'verified', '[]', 'unknown', NULL, 'd', "
                             "'local', 'desktop-only', 'local-only', 'active', 1, NULL, 't', 't', NULL)",
                             "vault.entry." + std::string(32, '1'))
                        .has_value());
        ASSERT_TRUE(workspace_.credentials().store("ORVEL_OS_PROVIDER_SECRET", "ref-1", "observation-key-58"));
    }
    // Sets the lane through the settings command, as a user's choice would be. An ASSERT that
    // fails here ends this helper, not the test that called it.
    void pin(std::string model) {
        const auto reply = harness_.call(
            "update_native_lane_settings",
            json{{"input", {{"lane", "overwatch"}, {"providerId", "openai"}, {"modelId", model}, {"allowCustomModel", true}}}}
                .dump());
        ASSERT_FALSE(reply.is_error) << reply.json;
    }
    CommandReply observe(std::string work = "work.one") {
        return harness_.call("run_overwatch_observation", json{{"workId", std::move(work)}}.dump());
    }
    std::int64_t count(const std::string& table) {
        return workspace_.db().query_scalar<std::int64_t>("SELECT COUNT(*) FROM " + table).value();
    }

    // Members are destroyed from last to first, so the harness goes while the provider, the
    // environment and the workspace still stand.
    testing::AccountWorkspace workspace_;
    testing::ScopedEnvironment env_;
    testing::StrictProviderServer provider_{testing::ProviderApi::openai_chat};
    CommandHarness harness_;
};

TEST_F(OverwatchObservationCommand, SendsThePromptOnceAndAcceptsTheContract) {
    pin("gpt-4.1-mini");
    // The answer has blanks around it and an upper-case HIGH. The reply expected below has
    // neither, so this pins the trimming and the lower-casing of the confidence.
    provider_.script({R"(  {"transition":"observe","summary":"Nothing yet","confidence":"HIGH"} )", {}});
    // Counted after pin, whose own write to the lane settings must not be taken for one made by
    // the observation.
    const auto lanes_before = count("native_lane_settings");
    const auto reply = observe();
    ASSERT_FALSE(reply.is_error) << reply.json;
    EXPECT_EQ(reply.json, R"({"transition":"observe","summary":"Nothing yet","confidence":"high"})");
    const auto bodies = provider_.accepted_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["model"], "gpt-4.1-mini");
    ASSERT_EQ(bodies[0]["messages"].size(), 1u);
    EXPECT_EQ(bodies[0]["messages"][0]["role"], "user");
    // The prompt command answers in JSON, so its reply is parsed before it is compared with the
    // message content.
    const auto prompt = harness_.call("read_overwatch_observation_prompt", json{{"workId", "work.one"}}.dump());
    EXPECT_EQ(bodies[0]["messages"][0]["content"], json::parse(prompt.json));
    // Passes when tools is absent or empty. The contains check goes first because operator[] on a
    // const json object must not be given a missing key.
    EXPECT_FALSE(bodies[0].contains("tools") && !bodies[0]["tools"].empty());
    // Nothing is written.
    EXPECT_EQ(count("overwatch_work_events"), 0);
    EXPECT_EQ(count("native_lane_settings"), lanes_before);
}

TEST_F(OverwatchObservationCommand, EveryFailureOfTheCallOrTheContractReadsTheSame) {
    pin("gpt-4.1-mini");
    provider_.script({"```json\n{\"transition\":\"blocked\",\"summary\":\"s\"}\n```", {}});
    EXPECT_EQ(rejection_text(observe()), kNoObservation);
    provider_.script({R"({"transition":"Blocked","summary":"s"})", {}});
    EXPECT_EQ(rejection_text(observe()), kNoObservation);
    // The stand-in's default answer is prose.
    EXPECT_EQ(rejection_text(observe()), kNoObservation);
    // Inheriting while the account has no Quarn model: refused before any request.
    ASSERT_FALSE(harness_.call("update_native_lane_settings",
                               json{{"input", {{"lane", "overwatch"}, {"providerId", "inherit"}, {"modelId", ""}}}}.dump())
                     .is_error);
    ASSERT_TRUE(workspace_.db().execute("DELETE FROM quarn_runtime_settings"));
    // The observations above have already made requests, so the test looks for an unchanged count,
    // not for zero.
    const auto asked = provider_.accepted_bodies().size();
    EXPECT_EQ(rejection_text(observe()),
              "Overwatch has no execution model selected. Open Settings and choose a model.");
    EXPECT_EQ(provider_.accepted_bodies().size(), asked);
    // The vault row stays and its secret goes, so the provider is still found and the refusal is
    // about the credential. The lane was set to inherit above, hence the second pin.
    ASSERT_TRUE(workspace_.credentials().remove("ORVEL_OS_PROVIDER_SECRET", "ref-1"));
    pin("gpt-4.1-mini");
    const auto before = provider_.accepted_bodies().size();
    EXPECT_EQ(rejection_text(observe()),
              "Overwatch could not access its provider credential. Open Settings and reconnect it.");
    EXPECT_EQ(provider_.accepted_bodies().size(), before);
}

TEST_F(OverwatchObservationCommand, ASignOutDuringTheCallReturnsAtOnceAndTheObservationIsDenied) {
    pin("gpt-4.1-mini");
    // The provider holds its answer until the sign-out has returned; a sign-out
    // that waited for the provider would find it held until the patience ran out.
    std::promise<void> signed_out;
    // A shared future can be copied into the chooser, which waits on it from the server's side.
    auto released = signed_out.get_future().share();
    std::atomic<bool> held_out{false};
    provider_.set_reply_chooser([&, released](const json&) -> std::optional<testing::ScriptedModelReply> {
        held_out = released.wait_for(testing::kPatience) != std::future_status::ready;
        return testing::ScriptedModelReply{R"({"transition":"blocked","summary":"Waiting on review"})", {}};
    });
    CommandReply reply;
    std::thread observation([&] { reply = observe(); });
    // The sign-out may begin once the request has arrived; earlier, it could fall before the call
    // and test something else.
    ASSERT_TRUE(provider_.http().wait_for_requests(1));
    {
        auto guard = lock_account_authority_transition();
        ASSERT_TRUE(guard);
        workspace_.sign_out();
    }
    signed_out.set_value();
    observation.join();
    EXPECT_FALSE(held_out.load()) << "the sign-out waited for the provider";
    // The provider's answer arrives after the sign-out, and the account's absence decides the
    // reply.
    EXPECT_EQ(rejection_text(reply), std::string(kAccountAuthoritySignInRequired));
}

}  // namespace
}  // namespace orvel
