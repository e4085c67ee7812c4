/*
 * Table-driven checks of the two readers that take provider tool-call data out of persisted
 * message metadata: one returns the calls an assistant announced, the other the id of the call a
 * tool message answers. Each test feeds JSON values to one reader and compares either the value or
 * the exact error text. The readers treat absence differently: no announced calls is a valid empty
 * result, while a missing answered id is an error.
 */
#include "quarn/store/quarn_provider_tool_call_metadata.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

using nlohmann::json;

TEST(QuarnProviderToolCallMetadata, ReadsAnnouncedCalls) {
    struct Case {
        json metadata;
        // Compared only when a read is expected to succeed; the refused rows leave it at 0.
        std::size_t calls;
        std::string_view error;
    };
    // A missing key, or metadata that isn't an object, gives zero calls, but a key holding null is
    // refused. Likewise an entry needs its arguments, though their value may be null. Ids are
    // compared untrimmed, so "c1" and " c1" count as two calls, while a name of three spaces is
    // refused as empty.
    const Case cases[] = {
        {json::object(), 0, ""},
        {json{{"usage", {{"input", 1}}}}, 0, ""},
        {json{{"providerToolCalls", json::array()}}, 0, ""},
        {json::array(), 0, ""},
        {json{{"providerToolCalls", nullptr}}, 0, "Persisted provider tool-call metadata is invalid"},
        {json{{"providerToolCalls", json::object()}}, 0, "Persisted provider tool-call metadata is invalid"},
        {json{{"providerToolCalls", {{{"id", "c1"}, {"name", "fs.read"}}}}}, 0,
         "Persisted provider tool-call metadata is invalid"},
        {json{{"providerToolCalls", {{{"id", "c1"}, {"name", "fs.read"}, {"arguments", nullptr}},
                                     json::array({"c2", "fs.list", json::object()})}}},
         2, ""},
        {json{{"providerToolCalls", {{{"id", "c1"}, {"name", "a"}, {"arguments", 1}},
                                     {{"id", "c1"}, {"name", "b"}, {"arguments", 1}}}}},
         0, "Persisted provider tool calls require unique non-empty ids"},
        {json{{"providerToolCalls", {{{"id", "c1"}, {"name", "a"}, {"arguments", 1}},
                                     {{"id", " c1"}, {"name", "b"}, {"arguments", 1}}}}},
         2, ""},
        {json{{"providerToolCalls", {{{"id", "c1"}, {"name", "   "}, {"arguments", 1}}}}}, 0,
         "Persisted provider tool calls require unique non-empty ids"},
        {json{{"providerToolCalls", {{{"id", ""}, {"name", "a"}, {"arguments", 1}}}}}, 0,
         "Persisted provider tool calls require unique non-empty ids"},
        // The list held as JSON text reads the same, under the same rules.
        {json{{"providerToolCalls", R"([{"id":"c1","name":"fs.read","arguments":{}},["c2","fs.list",null]])"}}, 2, ""},
        {json{{"providerToolCalls", R"([{"id":"c1","name":"a","arguments":1},{"id":"c1","name":"b","arguments":1}])"}},
         0, "Persisted provider tool calls require unique non-empty ids"},
        {json{{"providerToolCalls", "[{\"id\":"}}, 0, "Persisted provider tool-call metadata is invalid"},
        {json{{"providerToolCalls", R"({"id":"c1"})"}}, 0, "Persisted provider tool-call metadata is invalid"},
        {json{{"providerToolCalls", ""}}, 0, "Persisted provider tool-call metadata is invalid"},
    };
    for (const auto& c : cases) {
        auto calls = read_persisted_provider_tool_calls(c.metadata);
        if (c.error.empty()) {
            // A fatal assertion, because the next line dereferences the result; a failure here
            // also skips the remaining rows. The dumped metadata tells which row failed.
            ASSERT_TRUE(calls) << c.metadata.dump() << ": " << calls.error();
            EXPECT_EQ(calls->size(), c.calls) << c.metadata.dump();
        } else {
            ASSERT_FALSE(calls) << c.metadata.dump();
            EXPECT_EQ(calls.error(), c.error) << c.metadata.dump();
        }
    }
}

TEST(QuarnProviderToolCallMetadata, ReadsTheAnsweredCallId) {
    struct Case {
        json metadata;
        std::string_view id;  // empty: refused
    };
    // The id is trimmed, so "  call_1 " yields "call_1". The providerCallId key is a fallback for
    // an absent providerToolCallId only: with the latter present as null, "call_3" is not used and
    // the read is refused.
    const Case cases[] = {
        {json{{"providerToolCallId", "  call_1 "}}, "call_1"},
        {json{{"providerCallId", "\tcall_2"}}, "call_2"},
        {json{{"providerToolCallId", nullptr}, {"providerCallId", "call_3"}}, ""},
        {json{{"providerToolCallId", ""}}, ""},
        {json{{"providerToolCallId", 7}}, ""},
        {json::object(), ""},
        {json("call_4"), ""},
    };
    for (const auto& c : cases) {
        auto id = read_tool_message_provider_call_id(c.metadata);
        // An empty expected id marks a refusal, so a row can't expect a successful read of an
        // empty id.
        if (c.id.empty()) {
            ASSERT_FALSE(id) << c.metadata.dump();
            // Missing, null, empty and non-string ids share one message, as does metadata that
            // isn't an object.
            EXPECT_EQ(id.error(), "Tool messages require a providerToolCallId");
        } else {
            ASSERT_TRUE(id) << c.metadata.dump();
            EXPECT_EQ(*id, c.id);
        }
    }
}

}  // namespace
}  // namespace orvel
