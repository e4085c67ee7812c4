/*
 * Runs whole Quarn turns against a local server that plays one provider route and refuses requests
 * that break its rules. SetUp points the route's base URL, credential, vault lookup and model at
 * that server. A test then scripts the replies in order, executes a turn, follows its events to
 * the end, and checks the stored run or conversation together with the request bodies the server
 * accepted. The fixture is parameterised by route, and two derived fixtures reuse it with fewer
 * routes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstdio>
#include <memory>

#include "fixtures/strict_provider_server.h"
#include "quarn/commands/quarn_approval_commands.h"
#include "quarn/commands/quarn_turn_commands.h"
#include "quarn/provider/strict_provider_routes.h"
#include "quarn/quarn_command_turn_fixture.h"

namespace orvel {
namespace {

using nlohmann::json;
using testing::ScriptedModelReply;
using testing::StrictProviderRoute;

// The route's credential: an API key, or a stored OAuth token.
class StrictRouteSecrets final : public ProviderCredentialStore {
public:
    explicit StrictRouteSecrets(StrictProviderRoute route) : route_(route) {}
    Result<std::string> load(std::string_view service, std::string_view account) override {
        // This name must match the reference given by the vault lookup in use_route; any other
        // account has no secret here.
        if (account != "vault-ref") return fail("no such provider secret");
        // An OAuth route finds its token as a JSON document under the token service, and a key
        // route finds the bare key under the secret service. Asking for the wrong kind fails, so a
        // turn that mixes them up cannot go on.
        if (route_.uses_oauth() && service == quarn::kProviderOAuthTokenService)
            return json{{"access_token", route_.settings().credential}, {"token_type", "Bearer"}}.dump();
        if (!route_.uses_oauth() && service == quarn::kProviderSecretService) return route_.settings().credential;
        return fail("no such provider secret");
    }
    Status store(std::string_view, std::string_view, std::string_view) override { return fail("read only"); }

private:
    StrictProviderRoute route_;
};

// Quarn turns whose verified provider is the strict stand-in of one route.
class QuarnStrictProviderTurn : public testing::QuarnTurnFixture,
                                public ::testing::WithParamInterface<StrictProviderRoute> {
protected:
    void SetUp() override { use_route(GetParam()); }

    void use_route(const StrictProviderRoute& route) {
        // The server must be running before the next line, which publishes its address in the
        // route's base URL setting.
        provider = std::make_unique<testing::StrictProviderServer>(route.api);
        env_.set(route.base_url_setting, provider->base_url());
        context.credential_store = std::make_shared<StrictRouteSecrets>(route);
        // The route is captured by value because this function lives on in the context's store
        // after the reference passed in may be gone. It replaces the vault lookup and gives a
        // verified credential for whichever provider is asked about.
        context.store->vault_credentials = [route](db::Connection&, std::string_view)
            -> Result<std::optional<QuarnVaultCredential>> {
            return QuarnVaultCredential{route.provider, route.method, "vault-ref", "verified"};
        };
        // The run takes its model from the settings the account's store was seeded with.
        (void)workspace.open();
        auto db = workspace.connection();
        // The opening above seeds the settings row first; an UPDATE before that would find no row
        // to change, and the run would use the seeded model.
        ASSERT_TRUE(db.run("UPDATE quarn_runtime_settings SET model = ?1", std::string(route.model)));
    }

    // A scripted call must carry the name the provider was told, not the tool id, or the call
    // would not match a tool.
    static std::string function_name(std::string_view tool_id) { return quarn::provider_safe_tool_name(tool_id); }

    QuarnTurnInput turn(std::string request_id, std::string content) {
        QuarnTurnInput input;
        input.request_id = std::move(request_id);
        input.content = std::move(content);
        return input;
    }

    void expect_no_refusals() {
        // ADD_FAILURE does not stop the test, so all the refusals are reported with their rules.
        for (const auto& refusal : provider->refusals()) ADD_FAILURE() << refusal.rule << ": " << refusal.body;
    }

    std::unique_ptr<testing::StrictProviderServer> provider;  // the route's stand-in
};

TEST_P(QuarnStrictProviderTurn, TwoToolRoundsCompleteAgainstTheService) {
    // The stream is a temporary that ends with this statement, so the file is written and closed
    // before the turn reads it.
    std::ofstream(workspace.root() / "notes.txt") << "buy oat milk\n";
    // Three replies make three requests: one asks for the listing, one for the file, and one ends
    // the turn with text and no call.
    provider->script({"", {{function_name("fs.list"), {{"path", "."}}}}});
    provider->script({"Reading the notes.", {{function_name("fs.read"), {{"path", "notes.txt"}}}}});
    provider->script({"The notes say: buy oat milk.", {}});

    auto accepted = quarn::execute_quarn_turn(sink(), context, turn("strict-request", "What do my notes say?"));
    ASSERT_TRUE(accepted) << accepted.error();
    const auto events = events_until(accepted->run.run_id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "run_finished") << events.back().dump();
    EXPECT_EQ(events.back()["outcome"], "completed") << events.back().dump();
    expect_no_refusals();

    auto view = quarn::read_quarn_conversation(context, accepted->conversation_id);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->messages.back().role, "assistant");
    EXPECT_EQ(view->messages.back().content, "The notes say: buy oat milk.");
    // Zero left shows each scripted reply was asked for, so the turn did not end a round early.
    EXPECT_EQ(provider->scripted_left(), 0u);

    // The last request carried both rounds, the relative read answered from the workspace.
    const auto bodies = provider->accepted_bodies();
    ASSERT_GE(bodies.size(), 3u);
    const std::string last = bodies.back().dump();
    // The file's text was in no scripted call, so a request that holds it shows the tool result
    // was sent back to the model.
    EXPECT_NE(last.find("buy oat milk"), std::string::npos) << last;
    EXPECT_NE(last.find("notes.txt"), std::string::npos) << last;
    // The tool registry names the workspace root for the model.
    EXPECT_NE(bodies.front().dump().find("Workspace root: "), std::string::npos);
}

TEST_P(QuarnStrictProviderTurn, ATurnWithEveryToolTurnedOffSendsNoTools) {
    auto snapshot = quarn::read_quarn_runtime_snapshot(context);
    ASSERT_TRUE(snapshot) << snapshot.error();
    // Each tool keeps its own approval mode, so being turned off is the one thing that changes.
    for (const auto& permission : snapshot->tool_permissions)
        ASSERT_TRUE(quarn::set_quarn_tool_permission(context, {permission.tool_id, false, permission.approval_mode}));

    auto accepted = quarn::execute_quarn_turn(sink(), context, turn("strict-no-tools", "Say hello"));
    ASSERT_TRUE(accepted) << accepted.error();
    const auto events = events_until(accepted->run.run_id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["outcome"], "completed") << events.back().dump();
    expect_no_refusals();
    const auto bodies = provider->accepted_bodies();
    // With no tool to call there is no second round, so one request is the whole turn.
    ASSERT_EQ(bodies.size(), 1u);
    // Both members must be left out altogether; an empty tools list would fail here as well.
    EXPECT_FALSE(bodies[0].contains("tools") || bodies[0].contains("tool_choice")) << bodies[0].dump();
}

// A Quarn run whose provider ends its answer early in each way, the answer forced at the iteration
// limit among them: the run ends as the answer truly did, a part is kept and sent on marked, and a
// failure names what happened.
class QuarnRunAnswerEnds : public QuarnStrictProviderTurn {};

TEST_P(QuarnRunAnswerEnds, EveryEndIsKeptAndToldAsItHappened) {
    // One second keeps the silent case short, and it is the "1 s" that case expects in its error.
    env_.set("ORVEL_QUARN_PROVIDER_STREAM_IDLE_SECONDS", "1");
    using End = ScriptedModelReply::End;
    const std::string mark = "\n\n[This reply was cut off before its end.]";
    struct Case {
        const char* name;
        bool forced_final;  // the answer comes at an iteration limit of 1, after one tool round
        End first;
        // How the reply to a repeated request ends. It is empty for the length stops, where the
        // part is kept and the provider is not asked again.
        std::optional<End> second;
        const char* status;
        // The kept answer's text, or words the run's error holds.
        std::string kept;
        std::string error_holds;
    };
    // With an iteration limit of 1, the listing uses up the single round, so the next answer is
    // the forced one and starts with the sentence about the limit. A closed stream is asked again:
    // the half answer is dropped and the whole second one is kept. If the second asking breaks or
    // stays silent too, the run fails with an error that names this.
    const Case cases[] = {
        {"answer stopped at the length limit", false, End::length, std::nullopt, "failed", "The first half of the" + mark, ""},
        {"forced final stopped at the length limit", true, End::length, std::nullopt, "failed",
         "I reached the configured 1-iteration limit.\n\nThe first half of the" + mark, ""},
        {"closed, asked again whole", false, End::closed, End::whole, "completed", "The whole second answer.", ""},
        {"forced final closed, asked again whole", true, End::closed, End::whole, "completed",
         "I reached the configured 1-iteration limit.\n\nThe whole second answer.", ""},
        {"broken body, asked again broken", false, End::broken, End::broken, "failed", "",
         "'s streamed answer broke off after it began; "},
        {"silent second asking", false, End::silent, End::silent, "failed", "", " sent nothing for 1 s when asked again"},
    };
    // Empty for the first case, which starts a conversation. Later cases continue it, so the kept
    // parts are in the history of the last request.
    std::optional<std::string> conversation;
    std::vector<std::string> parts;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto db = workspace.connection();
            // The limit is set for each case, back to 200 where no forced answer is wanted, since
            // all cases share one database.
            ASSERT_TRUE(db.run("UPDATE quarn_runtime_settings SET iteration_limit = ?1", c.forced_final ? 1 : 200));
        }
        if (c.forced_final) provider->script({"", {{function_name("fs.list"), {{"path", "."}}}}});
        provider->script({"The first half of the", {}, {}, false, c.first, 3});
        if (c.second) provider->script({"The whole second answer.", {}, {}, false, *c.second, 0});
        auto input = turn(std::string("ends-") + c.name, "Tell me everything");
        input.conversation_id = conversation;
        auto accepted = quarn::execute_quarn_turn(sink(), context, input);
        ASSERT_TRUE(accepted) << accepted.error();
        conversation = accepted->conversation_id;
        const auto events = events_until(accepted->run.run_id);
        // Lets the run's threads end before its row is read and before the next case changes the
        // settings and the script.
        testing::wait_for_threads_named("quarn-");
        ASSERT_FALSE(events.empty());
        const auto run = stored_run(accepted->run.run_id);
        EXPECT_EQ(run.status, c.status) << run.error_message.value_or("");
        auto view = quarn::read_quarn_conversation(context, *conversation);
        ASSERT_TRUE(view) << view.error();
        if (!c.kept.empty()) {
            ASSERT_EQ(view->messages.back().role, "assistant");
            EXPECT_EQ(view->messages.back().content, c.kept);
            if (c.kept.ends_with(mark)) {
                // A part kept at the length limit still counts as failed, and this code tells it
                // apart from a run that has no answer to show.
                EXPECT_EQ(run.error_code.value_or(""), "provider_reply_cut_off");
                parts.push_back(c.kept);
            }
        } else {
            const std::string error = run.error_message.value_or("");
            EXPECT_NE(error.find(c.error_holds), std::string::npos) << error;
            // The provider was reached and had begun to answer, so the error must not claim a
            // connection problem.
            EXPECT_EQ(error.find("Unable to reach"), std::string::npos) << error;
        }
        EXPECT_EQ(provider->scripted_left(), 0u);
    }
    expect_no_refusals();
    // The next request carries each part marked as it was kept.
    provider->script({"Summed up.", {}});
    auto input = turn("ends-next", "Sum it up");
    input.conversation_id = conversation;
    auto accepted = quarn::execute_quarn_turn(sink(), context, input);
    ASSERT_TRUE(accepted) << accepted.error();
    events_until(accepted->run.run_id);
    testing::wait_for_threads_named("quarn-");
    const std::string sent = provider->accepted_bodies().back().dump();
    // The body was dumped as JSON, where the mark's line breaks are escaped, so the part is dumped
    // the same way before the search. The quotes this adds also require the part to be a complete
    // string value.
    for (const auto& part : parts) EXPECT_NE(sent.find(nlohmann::json(part).dump()), std::string::npos) << part;
}

// A provider that answers a tool call whose arguments are nested 100,000 levels
// deep, inside the arguments text or as the reply's own nesting, streamed or whole.
class QuarnHostileProviderReply : public QuarnStrictProviderTurn {};

TEST_P(QuarnHostileProviderReply, ArgumentsNestedWithoutEndFailTheRunWithTheReadersText) {
    // 100,000 opening and as many closing brackets: well-formed JSON whose depth is the one thing
    // wrong with it.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    const std::string name = function_name("fs.list");
    struct Case {
        std::string name;
        std::string arguments;  // JSON text of the "arguments" member
    };
    // In the first case the brackets sit inside a JSON string, so the reply itself is shallow and
    // the depth shows when the arguments are read. In the second they are bare, so reading the
    // reply already meets it.
    const Case cases[] = {
        {"in the arguments text", "\"" + deep + "\""},
        {"as the reply's nesting", deep},
    };
    for (const auto& c : cases) {
        // Set again for each case because the reply is built from that case's arguments.
        provider->http().on("POST", "/v1/chat/completions", [&](const testing::RecordedRequest& request) {
            // The call is joined as text, so the arguments go in exactly as the case gives them,
            // quoted or bare.
            const std::string call = R"({"index":0,"id":"call_1","type":"function","function":{"name":")" + name +
                                     R"(","arguments":)" + c.arguments + "}}";
            // Answers in the form that was asked for: one whole JSON body without the stream flag,
            // otherwise events.
            if (request.body.find("\"stream\":true") == std::string::npos) {
                return testing::LoopbackResponse::json(
                    200, R"({"id":"c1","object":"chat.completion","created":1,"model":"gpt-4.1-mini","choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[)" +
                             call + R"(]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})");
            }
            testing::LoopbackResponse stream;
            stream.headers = {{"Content-Type", "text/event-stream"}};
            // The first event carries the entire call, the second just the finish reason, and the
            // last line ends the stream.
            stream.body = R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"gpt-4.1-mini","choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[)" +
                          call + R"(]},"finish_reason":null}]})" "\n\n" +
                          R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"gpt-4.1-mini","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})" "\n\n" +
                          "data: [DONE]\n\n";
            return stream;
        });
        auto accepted = quarn::execute_quarn_turn(sink(), context, turn("deep-" + c.name, "List the workspace"));
        ASSERT_TRUE(accepted) << accepted.error();
        const auto events = events_until(accepted->run.run_id);
        ASSERT_FALSE(events.empty()) << c.name << ": the run must end";
        EXPECT_EQ(events.back()["type"], "run_finished") << c.name << ": " << events.back().dump();
        EXPECT_EQ(events.back()["outcome"], "failed") << c.name;
        const auto run = stored_run(accepted->run.run_id);
        EXPECT_EQ(run.status, "failed") << c.name;
        const std::string error = run.error_message.value_or("");
        // The reader stops at 128 levels, far short of 100,000, and the run's error must keep that
        // reason and not a general one.
        EXPECT_NE(error.find("nesting deeper than 128 levels"), std::string::npos) << c.name << ": " << error;
        std::printf("[figures] %s: run %s, \"%s\"\n", c.name.c_str(), run.status.c_str(), error.c_str());
    }
}

// Only this route, because the handler above answers a single path with bodies in the chat
// completion form.
INSTANTIATE_TEST_SUITE_P(OpenAI, QuarnHostileProviderReply, ::testing::Values(testing::kStrictProviderRoutes[0]),
                         testing::strict_route_test_name);

// The routes whose stand-ins end a stream early and stop an answer at the length limit.
INSTANTIATE_TEST_SUITE_P(Routes, QuarnRunAnswerEnds,
                         ::testing::Values(testing::kStrictProviderRoutes[0], testing::kStrictProviderRoutes[3]),
                         testing::strict_route_test_name);

// All routes run the base fixture's tests. A derived fixture does not inherit these test cases, so
// each of the three suites needs its own list of routes.
INSTANTIATE_TEST_SUITE_P(Routes, QuarnStrictProviderTurn, ::testing::ValuesIn(testing::kStrictProviderRoutes),
                         testing::strict_route_test_name);

}  // namespace
}  // namespace orvel
