// Every way a provider's answer can end, asked first with a stream and once more without, against
// the strict stand-ins of the routes that stream: what the caller gets back, and the text a failed
// call says what happened with.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "fixtures/scoped_environment.h"
#include "fixtures/strict_provider_server.h"
#include "quarn/provider/provider_chat_client.h"
#include "quarn/provider/strict_provider_routes.h"

namespace orvel::quarn {
namespace {

using orvel::testing::ScopedEnvironment;
using orvel::testing::ScriptedModelReply;
using orvel::testing::StrictProviderRoute;
using End = ScriptedModelReply::End;
using namespace std::chrono_literals;

// Holds no state: the test body builds its own server and environment for each route.
class ProviderCallEnds : public ::testing::TestWithParam<StrictProviderRoute> {};

// words('p', 3) gives "p1000 p1001 p1002". Counting from 1000 keeps the words distinct and equally
// long for up to 9000 of them.
std::string words(char letter, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += std::string(i ? " " : "") + letter + std::to_string(1000 + i);
    return text;
}

TEST_P(ProviderCallEnds, EachEndIsGivenBackOrNamedAsItHappened) {
    const auto& route = GetParam();
    ScopedEnvironment env;
    testing::StrictProviderServer provider(route.api);
    env.set(route.base_url_setting, provider.base_url());
    // This one-second idle bound is where "for 1 s" in the expected texts comes from; change both
    // together.
    env.set("ORVEL_QUARN_PROVIDER_STREAM_IDLE_SECONDS", "1");
    // Error texts name the xai_chat route "Grok"; the other routes go by their provider name.
    const std::string label(route.api == testing::ProviderApi::xai_chat ? "Grok" : route.provider);

    struct Case {
        const char* name;
        End first;
        std::optional<End> second;  // none: the stream's answer stands, nothing is asked again
        // A reply: how it ended, and whether it is the second asking's. An error: the words it holds.
        std::optional<ProviderReplyEnd> end;
        bool fell_back = false;
        // Looked for anywhere in the error, not compared whole. Entries ending in ": " leave open
        // the transport's own reason that follows.
        std::string error_holds;
        ProviderCallFailure failure = ProviderCallFailure::other;
    };
    // Stopping at the length limit counts as an answer, so it is not asked again. A stream that
    // closes, breaks or goes silent is asked once more, and if that fails too the error tells of
    // both askings.
    const Case cases[] = {
        {"length", End::length, std::nullopt, ProviderReplyEnd::length, false},
        {"closed, asked again whole", End::closed, End::whole, ProviderReplyEnd::finished, true},
        {"closed, asked again stopped at the length limit", End::closed, End::length, ProviderReplyEnd::length, true},
        {"silent first asking, asked again whole", End::silent, End::whole, ProviderReplyEnd::finished, true},
        {"broken body, asked again broken", End::broken, End::broken, std::nullopt, false,
         label + "'s streamed answer broke off after it began; " + label +
             "'s answer broke off after it began when asked again without streaming: ",
         ProviderCallFailure::ended_early},
        {"closed, asked again broken", End::closed, End::broken, std::nullopt, false,
         label + "'s streamed answer closed before the answer ended; " + label +
             "'s answer broke off after it began when asked again without streaming: ",
         ProviderCallFailure::ended_early},
        {"silent second asking", End::silent, End::silent, std::nullopt, false,
         label + "'s streamed answer went silent for 1 s after it began; " + label +
             " sent nothing for 1 s when asked again without streaming",
         ProviderCallFailure::ended_early},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server keeps the bodies of earlier cases, so the count is taken before the call and
        // only the difference is checked.
        const auto asked = provider.accepted_bodies().size();
        provider.script({words('p', 12), {}, 0ms, false, c.first, 3});
        // Scripted only when a second asking is expected; a leftover reply would be there for the
        // next case.
        if (c.second) provider.script({"The whole second answer.", {}, 0ms, false, *c.second, 0});
        auto settings = route.settings();
        // Well above the idle bound: a second asking left to the call's timeout would wait it out.
        settings.timeout = 20s;
        const auto started = std::chrono::steady_clock::now();
        auto reply = stream_provider_chat_completion(settings, {route.model, {{"user", {}, "Hello", std::nullopt}}, {}},
                                                     [](std::string_view) {});
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(provider.refusals().empty());
        EXPECT_EQ(provider.accepted_bodies().size() - asked, c.second ? 2u : 1u);
        // Two silent askings should cost about 1 s each. Staying under 12 s shows that the idle
        // bound ended them and not the 20 s timeout.
        EXPECT_LT(took, 12s);
        if (c.end) {
            ASSERT_TRUE(reply) << reply.error();
            EXPECT_EQ(reply->reply.end, *c.end);
            EXPECT_EQ(reply->fell_back, c.fell_back);
            continue;
        }
        ASSERT_FALSE(reply);
        EXPECT_NE(reply.error().find(c.error_holds), std::string::npos) << reply.error();
        // The provider was reached and had begun to answer, so the text must not open as if the
        // connection had failed.
        EXPECT_FALSE(reply.error().starts_with("Unable to reach")) << reply.error();
        // The kind is worked out from the text alone, so rewording an error can change how it is
        // classified.
        EXPECT_EQ(classify_provider_call_failure(reply.error()), c.failure) << reply.error();
    }
}

// The routes whose stand-ins end a stream early and stop an answer at the length limit.
INSTANTIATE_TEST_SUITE_P(Routes, ProviderCallEnds,
                         ::testing::Values(testing::kStrictProviderRoutes[0], testing::kStrictProviderRoutes[1],
                                           testing::kStrictProviderRoutes[2], testing::kStrictProviderRoutes[3]),
                         testing::strict_route_test_name);

TEST(ProviderCallFailureText, NamesWhatBecameOfTheCall) {
    struct Case {
        std::string error;
        ProviderCallFailure failure;
    };
    // Some texts hold the words of two kinds, and these rows fix which one wins. A stream that
    // broke off is ended_early even when "Unable to reach" follows in the same text. "sent
    // nothing" alone is went_silent, but in the table above it comes after "went silent for 1 s
    // after it began" and the whole is ended_early.
    const Case cases[] = {
        {std::string(kProviderCallCancelled), ProviderCallFailure::stopped},
        {std::string(kProviderCallOutOfTime), ProviderCallFailure::stopped},
        {"OpenAI's streamed answer broke off after it began; Unable to reach OpenAI provider: refused",
         ProviderCallFailure::ended_early},
        {"Gemini's answer broke off after it began: HTTP request failed: reset", ProviderCallFailure::ended_early},
        {"OpenAI sent nothing for 60 s when asked again without streaming", ProviderCallFailure::went_silent},
        {"Unable to reach OpenAI provider: Connection refused", ProviderCallFailure::unreachable},
        {"OpenAI returned 500 Internal Server Error: boom", ProviderCallFailure::other},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_provider_call_failure(c.error), c.failure) << c.error;
}

}  // namespace
}  // namespace orvel::quarn
