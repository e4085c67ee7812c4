/*
 * Checks the text that run events, argument previews and schema errors are turned into. The tests
 * use no fixture and share no state, so each can run alone. Results are compared as exact strings,
 * which makes the order of JSON members and the wording of errors part of what is fixed here.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarn/runtime/quarn_run_events.h"
#include "quarn/runtime/quarn_tool_schema_check.h"

namespace orvel {
namespace {

using nlohmann::json;
using RunEventKind = QuarnRunEvent::Kind;

// One helper builds most kinds from a single text, and the writer picks the member it goes to:
// delta for a token, phase for a status, outcome for a finished run. run_started has no such
// member. The tool call and the iteration are filled by hand because they carry a name with a
// preview and a number instead.
TEST(QuarnRunEventTest, EveryVariantWritesTypeThenRunIdThenItsOwnMembers) {
    QuarnRunEvent call;
    call.kind = RunEventKind::tool_call;
    call.run_id = "r";
    call.name = "fs.read";
    // The preview is itself JSON text but is written as a plain string, so its quotes come out
    // escaped in the expected line.
    call.args_preview = R"({"path":"a"})";
    QuarnRunEvent iteration;
    iteration.kind = RunEventKind::iteration_started;
    iteration.run_id = "r";
    iteration.n = 7;
    const std::pair<QuarnRunEvent, std::string> cases[] = {
        {quarn_run_text_event(RunEventKind::run_started, "r", ""), R"({"type":"run_started","runId":"r"})"},
        {iteration, R"({"type":"iteration_started","runId":"r","n":7})"},
        {quarn_run_text_event(RunEventKind::token, "r", "he\"y"), R"({"type":"token","runId":"r","delta":"he\"y"})"},
        {quarn_run_text_event(RunEventKind::assistant_draft, "r", "all"), R"({"type":"assistant_draft","runId":"r","text":"all"})"},
        {call, R"({"type":"tool_call","runId":"r","name":"fs.read","argsPreview":"{\"path\":\"a\"}"})"},
        {quarn_run_text_event(RunEventKind::tool_result, "r", "ok"), R"({"type":"tool_result","runId":"r","receiptPreview":"ok"})"},
        {quarn_run_text_event(RunEventKind::approval_pending, "r", "a1"),
         R"({"type":"approval_pending","runId":"r","approvalId":"a1"})"},
        {quarn_run_text_event(RunEventKind::status, "r", "tools"), R"({"type":"status","runId":"r","phase":"tools"})"},
        {quarn_run_text_event(RunEventKind::run_finished, "r", "completed"),
         R"({"type":"run_finished","runId":"r","outcome":"completed"})"},
        {quarn_run_text_event(RunEventKind::run_error, "r", "boom"), R"({"type":"run_error","runId":"r","message":"boom"})"},
    };
    for (const auto& [event, expected] : cases) EXPECT_EQ(write_quarn_run_event_json(event), expected);

    // These statuses produce no event, so callers must check the optional before writing it.
    for (const char* status : {"requires_action", "running", "queued"})
        EXPECT_FALSE(build_quarn_run_finished_event("r", status)) << status;
    auto finished = build_quarn_run_finished_event("r", "cancelled");
    ASSERT_TRUE(finished);
    EXPECT_EQ(write_quarn_run_event_json(*finished), R"({"type":"run_finished","runId":"r","outcome":"cancelled"})");
}

TEST(QuarnRunEventTest, PreviewsAreShortOrderedAndMasked) {
    // One character but three bytes in UTF-8. It is added after the 240 kept characters, so a cut
    // preview is 241 characters long.
    const std::string ellipsis = "\xE2\x80\xA6";
    EXPECT_EQ(truncate_preview_text(std::string(240, 'a')), std::string(240, 'a'));
    EXPECT_EQ(truncate_preview_text(std::string(241, 'a')), std::string(240, 'a') + ellipsis);
    // Characters, not bytes: 241 two-byte letters keep 240 of them.
    std::string umlauts;
    // Each letter is two bytes, so 240 of them fill 480. A cut counted in bytes would keep only
    // 120.
    for (int i = 0; i < 241; ++i) umlauts += "\xC3\xA4";
    EXPECT_EQ(truncate_preview_text(umlauts), umlauts.substr(0, 480) + ellipsis);

    // Eight entries are shown at most. Ten keys give a to h and a "..." entry counting the other
    // 2, while exactly eight give no such entry.
    json ten = json::object();
    for (char c = 'a'; c < 'a' + 10; ++c) ten[std::string(1, c)] = 1;
    json eight = json::object();
    for (char c = 'a'; c < 'a' + 8; ++c) eight[std::string(1, c)] = 1;
    // Arrays shrink to a count and strings over 80 characters to their length, with no part of the
    // text shown. Masking goes by key and replaces a value of any type, here a number, an array
    // and a string. Keys come out sorted, so "content" precedes "path". The count stands without
    // quotes, so a preview is for reading and need not parse as JSON.
    const std::pair<json, std::string> cases[] = {
        {json(nullptr), "null"},
        {json(42), "42"},
        {json(1.5), "1.5"},
        {json::array({1, 2, 3}), "[3 items]"},
        {json{{"path", "a.txt"}, {"content", "secret text"}}, R"({"content":"[redacted]","path":"a.txt"})"},
        {json{{"Authorization", 1}, {"requestBody", {1}}, {"tokens", "x"}},
         R"({"Authorization":"[redacted]","requestBody":"[redacted]","tokens":"[redacted]"})"},
        {ten, R"({"a":1,"b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"...":"[2 more]"})"},
        {eight, R"({"a":1,"b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1})"},
        {json(std::string(80, 'x')), "\"" + std::string(80, 'x') + "\""},
        {json(std::string(81, 'x')), R"("[81 chars]")"},
        {json{{"outer", {{"inner", json::array({json::array({1})})}}}}, R"({"outer":{"inner":[1 items]}})"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(build_json_value_preview(value), expected) << value.dump();

    // A large object is cut at 240 characters, possibly inside an entry.
    json wide = json::object();
    // Sixty characters stay under the 80 that would turn a value into its length, so each entry is
    // written in full at 69 characters. Eight of them pass 240 long before the end.
    for (int i = 0; i < 8; ++i) wide["key" + std::to_string(i)] = std::string(60, 'v');
    const std::string preview = build_json_value_preview(wide);
    EXPECT_EQ(preview.size(), 240 + ellipsis.size());
    EXPECT_EQ(preview.substr(preview.size() - ellipsis.size()), ellipsis);
}

TEST(QuarnRunEventTest, DeeplyNestedArgumentsPreviewWithoutRecursingThroughThemAll) {
    // Provider arguments may nest objects far deeper than the stack allows.
    json deep = json::object();
    json* cursor = &deep;
    // Built in a loop, one level per step, since building it by recursion would itself need the
    // stack this test is about.
    for (int i = 0; i < 200000; ++i) cursor = &((*cursor)["k"] = json::object());
    const std::string preview = build_json_value_preview(deep);
    // Each level adds the five characters {"k": to the text, so 48 levels already fill the 240.
    // The preview can stop there and need not visit the rest.
    EXPECT_EQ(preview.rfind(R"({"k":{"k":)", 0), 0u);
    EXPECT_EQ(preview.size(), 240 + 3u);
}

// The checks run in this order: the arguments are an object, no unsupported property, no missing
// one, then the type and allowed values of each. With {"b", "a"} against path_only both are
// unsupported and path is missing too; the error names 'a', the first in sorted key order.
TEST(QuarnToolSchemaCheckTest, TopLevelChecksRunInOrder) {
    const json path_only = {{"type", "object"},
                            {"properties", {{"path", {{"type", "string"}}}}},
                            {"required", {"path"}},
                            {"additionalProperties", false}};
    // The 5 is no property name and is skipped: with x present, the next one reported missing is
    // y.
    const json mixed_required = {{"required", {"x", 5, "y"}}};
    // Only a single type name and an enum are applied. The maximum of 2 does not stop n = 3, and
    // the list of types on "any" lets 5 through. An empty enum allows no value.
    const json typed = {{"properties",
                         {{"n", {{"type", "integer"}, {"maximum", 2}}},
                          {"m", {{"enum", {"GET", "POST"}}}},
                          {"e", {{"enum", json::array()}}},
                          {"one", {{"enum", {1}}}},
                          {"any", {{"type", {"string", "null"}}}}}}};
    struct Case {
        json schema;
        json arguments;
        std::string error;  // empty: ok
    };
    // Numbers are told apart by their JSON form: 3.0 is not an integer, and 1.0 does not match the
    // enum value 1, although the JSON library's own == treats the two as equal. Strings must match
    // in case, so "get" is refused where "GET" is listed.
    const Case cases[] = {
        {path_only, json::array(), "Tool arguments must be a JSON object"},
        {path_only, "text", "Tool arguments must be a JSON object"},
        {path_only, {{"b", 1}, {"a", 1}}, "Tool arguments contain unsupported property 'a'"},
        {path_only, json::object(), "Tool arguments are missing required property 'path'"},
        {path_only, {{"path", 1}}, "Tool property 'path' has the wrong JSON type"},
        {path_only, {{"path", "ok"}}, ""},
        {{{"additionalProperties", false}}, json::object(), ""},
        {{{"additionalProperties", false}}, {{"z", 1}}, "Tool arguments contain unsupported property 'z'"},
        {mixed_required, {{"y", 1}}, "Tool arguments are missing required property 'x'"},
        {mixed_required, {{"x", 1}}, "Tool arguments are missing required property 'y'"},
        {typed, {{"n", 3.0}}, "Tool property 'n' has the wrong JSON type"},
        {typed, {{"n", 3}}, ""},
        {typed, {{"m", "get"}}, "Tool property 'm' is outside its allowed values"},
        {typed, {{"m", "POST"}}, ""},
        {typed, {{"e", "anything"}}, "Tool property 'e' is outside its allowed values"},
        {typed, {{"one", 1.0}}, "Tool property 'one' is outside its allowed values"},
        {typed, {{"one", 1}}, ""},
        {typed, {{"any", 5}, {"unlisted", "free"}}, ""},
    };
    for (const auto& c : cases) {
        auto checked = check_tool_arguments_against_schema(c.schema, c.arguments);
        if (c.error.empty())
            EXPECT_TRUE(checked) << c.arguments.dump() << ": " << checked.error();
        else
            EXPECT_EQ(checked ? std::string("ok") : checked.error(), c.error) << c.arguments.dump();
    }
}

}  // namespace
}  // namespace orvel
