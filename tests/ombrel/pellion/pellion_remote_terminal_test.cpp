// The stored form of a phone turn's outcome: written with exactly its seven keys,
// read back from the object form (any key order, extra keys skipped) and from the
// array form, with the strict reader's texts for what does not fit.
#include <gtest/gtest.h>

#include "core/json.h"
#include "ombrel/pellion/pellion_remote_terminal.h"

namespace orvel {
namespace {

PersistedPellionTerminal sample(std::optional<std::string> final_text) {
    return {"request.demo", "session.one", "runtime.pellion.claude-code", "claude-fable-5", "ok", "Turn complete",
            std::move(final_text)};
}

TEST(PellionRemoteTerminal, WritesSevenSortedKeysWithNullForAnAbsentAnswerAndReadsItBack) {
    EXPECT_EQ(to_compact_json(PersistedPellionTerminal_to_json_value(sample(std::nullopt))),
              R"({"finalText":null,"modelId":"claude-fable-5","outcome":"ok","requestId":"request.demo",)"
              R"("runtimeId":"runtime.pellion.claude-code","sessionId":"session.one","summary":"Turn complete"})");
    for (const auto& terminal : {sample(std::nullopt), sample("Done."), sample("")}) {
        const auto text = to_compact_json(PersistedPellionTerminal_to_json_value(terminal));
        EXPECT_EQ(PersistedPellionTerminal_deserialize(text).value(), terminal) << text;
    }
}

TEST(PellionRemoteTerminal, ReadsTheObjectAndArrayFormsAndRefusesWhatDoesNotFit) {
    // "ok:<finalText or none>" or the error.
    const std::string fields = R"("requestId":"r.one","sessionId":"s","runtimeId":"rt","modelId":"m","outcome":"ok")";
    const std::string array = R"(["r.one","s","rt","m","ok","Done")";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{" + fields + R"(,"summary":"Done","finalText":"A"})", "ok:A"},
        {"{" + fields + R"(,"summary":"Done","extra":[1,{"x":2}]})", "ok:none"},
        {"{" + fields + R"(,"summary":"Done","finalText":null})", "ok:none"},
        {array + R"(,"A"])", "ok:A"},
        {array + R"(,null])", "ok:none"},
        {"{" + fields + "}", "missing field `summary` at line 1 column 83"},
        {"{" + fields + R"(,"summary":"Done","summary":"Again"})", "duplicate field `summary` at line 1 column 110"},
        {"{" + fields + R"(,"summary":7})", "invalid type: integer `7`, expected a string at line 1 column 94"},
        {R"(["r.one","s","rt","m","ok"])",
         "invalid length 5, expected struct PersistedPellionTerminal with 7 elements at line 1 column 27"},
        {array + R"(,null,"more"])", "invalid length 8, expected fewer elements in array"},
        {R"("text")", "invalid type: string \"text\", expected struct PersistedPellionTerminal at line 1 column 6"},
    };
    for (const auto& [text, expected] : cases) {
        const auto read = PersistedPellionTerminal_deserialize(text);
        const std::string got = read ? "ok:" + read->final_text.value_or("none") : read.error();
        EXPECT_EQ(got, expected) << text;
    }
}

TEST(PellionRemoteTerminal, OnlyOkWithANonEmptyAnswerIsACompletion) {
    EXPECT_TRUE(is_completed_pellion_terminal(sample("Done.")));
    EXPECT_FALSE(is_completed_pellion_terminal(sample("")));
    EXPECT_FALSE(is_completed_pellion_terminal(sample(std::nullopt)));
    auto cancelled = sample("Done.");
    cancelled.outcome = "cancelled";
    EXPECT_FALSE(is_completed_pellion_terminal(cancelled));
}

}  // namespace
}  // namespace orvel
