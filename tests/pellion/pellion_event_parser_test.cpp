/*
 * Feeds runtime output lines through the event parser and checks what comes out: the JSON items
 * for the transcript, the native session id and the final answer text. Lines come either from
 * recorded fixture files or from JSON written in the test, and they go through one stateful parser
 * in order, because later lines can finish what earlier ones began. Small helpers then filter the
 * items by kind or fold them by call id before they are compared. The last tests cover the line
 * diff and the choice of local root on their own, and then store parsed items in a session record
 * to check that only final answers remain, with growing numbers.
 */
#include "pellion/pellion_event_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "fixtures/temp_folder.h"
#include "pellion/pellion_session_events.h"
#include "test_paths.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// What one pass over some lines gathered. A line can give a result with no items, so results may
// be well above items.size(): the recorded Claude text run has 11 results and 3 items.
struct Run {
    std::vector<json> items;
    std::vector<std::string> native_ids;
    std::size_t results = 0;
};

// Collects items in line order and skips lines the parser gives no result for. The parser is taken
// by reference and keeps its state after the call, so a test can feed a transcript in two parts,
// or ask for the final text afterwards.
Run feed(PellionRuntimeEventParser& parser, const std::vector<std::string>& lines) {
    Run run;
    for (const auto& line : lines) {
        auto parsed = parse_pellion_runtime_output_line(parser, line);
        if (!parsed) continue;
        ++run.results;
        if (parsed->native_id) run.native_ids.push_back(*parsed->native_id);
        for (auto& item : parsed->items) run.items.push_back(std::move(item));
    }
    return run;
}

// Reads a fixture line by line, without the newlines. The check is an EXPECT because a gtest
// ASSERT can't be used in a function that returns a value. A file that can't be opened therefore
// fails here by name and still yields an empty list.
std::vector<std::string> fixture_lines(std::string_view name) {
    std::ifstream in(fs::path(ORVEL_PELLION_FIXTURES) / name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_FALSE(lines.empty()) << name;
    return lines;
}

// Returns copies in their original order, so an index into the result tells which item of that
// kind came first. Each item must have a "kind" key, since operator[] on a const json has no
// fallback for a missing one.
std::vector<json> of_kind(const std::vector<json>& items, std::string_view kind) {
    std::vector<json> out;
    for (const auto& item : items)
        if (item["kind"] == kind) out.push_back(item);
    return out;
}

// Counts the assistant texts that are no longer streaming. A well-formed turn in these tests gives
// exactly 1, however many partial items came before it.
std::size_t final_answers(const std::vector<json>& items) {
    std::size_t count = 0;
    for (const auto& item : of_kind(items, "assistant_text"))
        if (item["streaming"] == false) ++count;
    return count;
}

// Parses a single line with a new parser, so nothing from an earlier line can affect the result.
// The session id is fixed to "ses-1", which shows up again where an item falls back to it.
std::optional<ParsedRuntimeLine> one(PellionRuntimeKind kind, std::string_view line,
                                     std::optional<fs::path> root = std::nullopt) {
    auto parser = new_pellion_runtime_event_parser(kind, "ses-1", std::move(root));
    return parse_pellion_runtime_output_line(parser, line);
}

// The recorded CLI repeats the streamed text in its "assistant" line before the
// block's stop line; either order gives one final item.
TEST(ClaudeTranscript, AStreamedAnswerGivesOneFinalItem) {
    auto parser = new_pellion_runtime_event_parser(PellionRuntimeKind::claude_code, "ses-1", std::nullopt);
    const auto run = feed(parser, fixture_lines("claude-stream-json-text.jsonl"));
    EXPECT_EQ(run.results, 11u);
    // As many ids as results: each line that counts here also names the session, even when it
    // makes no item.
    EXPECT_EQ(run.native_ids.size(), 11u);
    EXPECT_EQ(run.native_ids.front(), "b5378fde-fead-40de-995d-83a0bc62f1f5");
    ASSERT_EQ(run.items.size(), 3u);
    // Streaming items hold the whole text so far and not just the new piece: "Hi, " first, then
    // the full sentence. All share one messageId. The extra parentheses stop the macro from
    // splitting its arguments at the commas inside the braces.
    EXPECT_EQ(run.items[0], (json{{"kind", "assistant_text"}, {"messageId", "claude-stream-1"},
                                  {"streaming", true}, {"text", "Hi, "}}));
    EXPECT_EQ(run.items[1]["text"], "Hi, the build is green.");
    EXPECT_EQ(run.items[2], (json{{"kind", "assistant_text"}, {"messageId", "claude-stream-1"},
                                  {"streaming", false}, {"text", "Hi, the build is green."}}));
    EXPECT_EQ(final_answers(run.items), 1u);
    EXPECT_EQ(take_pellion_runtime_final_text(parser), "Hi, the build is green.");
}

// The command items folded as the transcript shows them: one row per call id, the
// latest item of a call in its place.
std::vector<json> command_rows(const std::vector<json>& items) {
    std::vector<json> rows;
    for (const auto& item : of_kind(items, "command")) {
        // An item without a callId matches no row and so gets a row of its own. For a row without
        // one, value() gives null where a plain lookup on a const json would be invalid.
        auto same = std::ranges::find_if(rows, [&](const json& row) {
            return item.contains("callId") && row.value("callId", json()) == item["callId"];
        });
        // Overwriting in place keeps the order in which calls started. Items A started, B started,
        // B done, A done fold to the rows A done, B done.
        if (same == rows.end()) rows.push_back(item);
        else *same = item;
    }
    return rows;
}

TEST(ClaudeTranscript, AToolRoundTripGivesOneFinishedCommandAndOneFinalAnswer) {
    auto parser = new_pellion_runtime_event_parser(PellionRuntimeKind::claude_code, "ses-1", std::nullopt);
    const auto run = feed(parser, fixture_lines("claude-stream-json-tool.jsonl"));
    const auto commands = of_kind(run.items, "command");
    ASSERT_EQ(commands.size(), 2u);
    // While the command runs, exitCode is null and the output is a placeholder. A reader can tell
    // running from finished by the null alone.
    EXPECT_EQ(commands[0], (json{{"kind", "command"}, {"callId", "toolu_loopback_1"}, {"command", "echo hi > out.txt"},
                                 {"output", "Running…"}, {"exitCode", nullptr}}));
    // The tool result finishes the command it answers; no separate result row is made.
    EXPECT_EQ(commands[1], (json{{"kind", "command"}, {"callId", "toolu_loopback_1"}, {"command", "echo hi > out.txt"},
                                 {"output", "(Bash completed with no output)"}, {"exitCode", 0}}));
    EXPECT_EQ(command_rows(run.items), std::vector<json>{commands[1]});
    EXPECT_TRUE(of_kind(run.items, "tool_call").empty());
    EXPECT_EQ(final_answers(run.items), 1u);
    EXPECT_EQ(of_kind(run.items, "assistant_text").back()["messageId"], "claude-stream-1");
    EXPECT_EQ(take_pellion_runtime_final_text(parser), "done: the command ran");
}

// Lines as Claude Code prints them for Bash calls (the failing one as a real run of a
// command that exits 3 printed it).
TEST(ClaudeTranscript, EachBashCallEndsInItsOwnFinalState) {
    // Both lambdas paste their arguments into the JSON unescaped, so a quote or a lone backslash
    // in an argument would break the line. The "\\n" in the failing result below reaches the
    // parser as the JSON escape \n, which is a newline.
    auto use = [](std::string_view id, std::string_view command) {
        return R"({"type":"assistant","message":{"id":"msg_1","role":"assistant","content":[{"type":"tool_use","id":")" +
               std::string(id) + R"(","name":"Bash","input":{"command":")" + std::string(command) +
               R"(","description":"run it"}}]},"session_id":"s"})";
    };
    auto result = [](std::string_view id, std::string_view content, bool error) {
        return R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":")" +
               std::string(content) + R"(","is_error":)" + (error ? "true" : "false") + R"(,"tool_use_id":")" +
               std::string(id) + R"("}]},"session_id":"s"})";
    };
    auto parser = new_pellion_runtime_event_parser(PellionRuntimeKind::claude_code, "ses-1", std::nullopt);
    // All three calls are open at once and toolu_b is answered before toolu_a, so results can be
    // paired only by tool_use_id and not by order. toolu_other answers a call that was never
    // announced.
    const auto run = feed(parser, {use("toolu_a", "ls"), use("toolu_b", "echo oops >&2; exit 3"),
                                   use("toolu_c", "make"), result("toolu_b", "Exit code 3\\noops", true),
                                   result("toolu_a", "a.txt", false),
                                   result("toolu_c", "Permission to use Bash has been denied.", true),
                                   result("toolu_other", "read", false)});
    struct Row {
        std::string call_id;
        std::string command;
        std::string output;
        int exit_code;
    };
    // Rows are expected in call order. How the exit code is derived: no error gives 0; an error
    // starting "Exit code 3" gives 3, and that first line is cut so only "oops" is left; an error
    // without such a line gives 1 and keeps its whole text.
    const std::vector<Row> expected = {{"toolu_a", "ls", "a.txt", 0},
                                       {"toolu_b", "echo oops >&2; exit 3", "oops", 3},
                                       {"toolu_c", "make", "Permission to use Bash has been denied.", 1}};
    const auto rows = command_rows(run.items);
    // Fatal on purpose: the loop indexes both lists with the same i.
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i]["callId"], expected[i].call_id);
        EXPECT_EQ(rows[i]["command"], expected[i].command);
        EXPECT_EQ(rows[i]["output"], expected[i].output) << expected[i].call_id;
        EXPECT_EQ(rows[i]["exitCode"], expected[i].exit_code) << expected[i].call_id;
    }
    // A result for a call that was no command stays a tool result.
    const auto others = of_kind(run.items, "tool_call");
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0], (json{{"kind", "tool_call"}, {"callId", "toolu_other"}, {"tool", "tool"},
                               {"title", "Tool result"}, {"status", "done"}, {"output", "read"}}));
    // A repeated result of a finished command is an ordinary tool result again.
    auto again = parse_pellion_runtime_output_line(parser, result("toolu_a", "a.txt", false));
    // The same line gave a command item the first time, so a finished call must no longer be open
    // for pairing.
    ASSERT_TRUE(again);
    EXPECT_EQ(again->items.at(0)["kind"], "tool_call");
}

TEST(CodexTranscript, TextRunDropsTheHookNoticesAndKeepsTheAnswer) {
    auto parser = new_pellion_runtime_event_parser(PellionRuntimeKind::codex, "ses-1", std::nullopt);
    const auto run = feed(parser, fixture_lines("codex-exec-json-text.jsonl"));
    // Six lines give a result but only one item and one id come out. Unlike the Claude lines, here
    // a single line names the session.
    EXPECT_EQ(run.results, 6u);
    EXPECT_EQ(run.native_ids, std::vector<std::string>{"01a28219-98bf-7bb2-8cef-7e611b28ad6a"});
    ASSERT_EQ(run.items.size(), 1u);
    EXPECT_EQ(run.items[0], (json{{"kind", "assistant_text"}, {"messageId", "item_2"}, {"streaming", false},
                                  {"text", "hi"}}));
    EXPECT_EQ(take_pellion_runtime_final_text(parser), "hi");
}

TEST(CodexTranscript, ToolRunShowsOneCommandStartedThenDone) {
    auto parser = new_pellion_runtime_event_parser(PellionRuntimeKind::codex, "ses-1", std::nullopt);
    const auto run = feed(parser, fixture_lines("codex-exec-json-tool.jsonl"));
    ASSERT_EQ(run.items.size(), 3u);
    EXPECT_EQ(run.items[0], (json{{"kind", "command"}, {"callId", "item_2"}, {"command", "/bin/bash -lc 'echo hi > out.txt'"},
                                  {"output", ""}, {"exitCode", nullptr}}));
    EXPECT_EQ(run.items[1], (json{{"kind", "command"}, {"callId", "item_2"}, {"command", "/bin/bash -lc 'echo hi > out.txt'"},
                                  {"output", ""}, {"exitCode", 0}}));
    EXPECT_EQ(command_rows(run.items), std::vector<json>{run.items[1]});
    EXPECT_EQ(run.items[2]["text"], "done: the command ran");
    EXPECT_EQ(final_answers(run.items), 1u);

    // Two commands in one run, one failing: a row each, in its final state; an item without
    // an id carries none.
    auto two = new_pellion_runtime_event_parser(PellionRuntimeKind::codex, "ses-1", std::nullopt);
    // item_1 starts first but finishes last, so the rows show that a late finish doesn't move a
    // row.
    const auto both = feed(two, {
        R"({"type":"item.started","item":{"id":"item_1","type":"command_execution","command":"ls","aggregated_output":"","exit_code":null,"status":"in_progress"}})",
        R"({"type":"item.started","item":{"id":"item_2","type":"command_execution","command":"false","aggregated_output":"","exit_code":null,"status":"in_progress"}})",
        R"({"type":"item.completed","item":{"id":"item_2","type":"command_execution","command":"false","aggregated_output":"","exit_code":1,"status":"failed"}})",
        R"({"type":"item.completed","item":{"id":"item_1","type":"command_execution","command":"ls","aggregated_output":"a.txt\n","exit_code":0,"status":"completed"}})",
        R"({"type":"item.completed","item":{"type":"command_execution","command":"pwd","exit_code":0}})",
    });
    const auto rows = command_rows(both.items);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["callId"], "item_1");
    EXPECT_EQ(rows[0]["exitCode"], 0);
    // The reported output is "a.txt\n"; the trailing newline is dropped.
    EXPECT_EQ(rows[0]["output"], "a.txt");
    EXPECT_EQ(rows[1]["callId"], "item_2");
    EXPECT_EQ(rows[1]["exitCode"], 1);
    // The pwd item has no id, so it can't be folded into another call and stands as the third row.
    EXPECT_FALSE(rows[2].contains("callId"));
}

TEST(CodexTranscript, ReasoningEditsAndGenericItems) {
    // The parser gets this folder as its root and reads changed files from it, so the tests can
    // control the contents before and after an edit.
    testing::TempFolder root{"pellion-codex"};
    auto parser = new_pellion_runtime_event_parser(PellionRuntimeKind::codex, "ses-1", root.path());
    auto lines = fixture_lines("codex-exec-json-items.jsonl");
    // The runtime creates notes.md between the started and the completed change.
    const auto before = feed(parser, {lines.begin(), lines.begin() + 2});
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // completed change is parsed.
    std::ofstream(root.path() / "notes.md") << "x\n";
    const auto after = feed(parser, {lines.begin() + 2, lines.end()});
    auto items = before.items;
    items.insert(items.end(), after.items.begin(), after.items.end());

    EXPECT_EQ(of_kind(items, "thinking"), (std::vector<json>{json{{"kind", "thinking"}, {"label", "**Checking the notes**"}}}));
    const auto diffs = of_kind(items, "diff");
    ASSERT_EQ(diffs.size(), 1u);
    // The file was absent before, so the old side has zero lines and "x" counts as one addition:
    // -1,0 +1,1.
    EXPECT_EQ(diffs[0], (json{{"kind", "diff"}, {"file", "notes.md"}, {"unified", "@@ -1,0 +1,1 @@\n+x"},
                              {"additions", 1}, {"deletions", 0}}));
    const auto calls = of_kind(items, "tool_call");
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0]["title"], "Editing files");
    EXPECT_EQ(calls[1]["title"], "Edited files");
    EXPECT_EQ(calls[2], (json{{"kind", "tool_call"}, {"callId", "item_3"}, {"tool", "todo_list"}, {"title", "todo list"},
                              {"status", "running"}, {"output", nullptr}}));
    EXPECT_EQ(calls[3]["status"], "done");
    // An item type with no handling of its own is shown as its whole JSON when it completes. The
    // keys are in alphabetical order because nlohmann::json sorts object keys, whatever order the
    // runtime printed.
    EXPECT_EQ(calls[3]["output"],
              R"({"id":"item_3","items":[{"completed":true,"text":"write notes"}],"type":"todo_list"})");
}

TEST(CodexEvents, EdgeCases) {
    using K = PellionRuntimeKind;
    // An event without an item still gives a result when it carries an id, so the session id isn't
    // lost.
    auto id_only = one(K::codex, R"({"type":"turn.started","thread_id":"t-1"})");
    ASSERT_TRUE(id_only);
    EXPECT_EQ(id_only->native_id, "t-1");
    EXPECT_TRUE(id_only->items.empty());
    // An item.updated line makes no item even for a message with text, but the line still counts
    // as a result.
    EXPECT_TRUE(one(K::codex, R"({"type":"item.updated","thread_id":"t","item":{"type":"agent_message","text":"x"}})")->items.empty());
    EXPECT_EQ(one(K::codex, R"({"type":"session_meta","payload":{"id":"p-1"}})")->native_id, "p-1");
    EXPECT_EQ(one(K::codex, R"({"type":"x","thread_id":5,"session_id":"s"})")->native_id, std::nullopt)
        << "a present non-text first key decides";
    EXPECT_FALSE(one(K::codex, R"({"type":"item.started","thread_id":"t-1"})")) << "no item: no result at all";
    // Three kinds of unusable line give no result and no exception: text that isn't JSON, a "type"
    // that isn't a string, and a top level that isn't an object.
    EXPECT_FALSE(one(K::codex, "not json"));
    EXPECT_FALSE(one(K::codex, R"({"type":3})"));
    EXPECT_FALSE(one(K::codex, R"([1,2])"));

    // A text that isn't a string leads to the fixed label; the summary "s" isn't used in its
    // place.
    auto reasoning = one(K::codex, R"({"type":"item.completed","item":{"type":"reasoning","text":4,"summary":"s"}})");
    EXPECT_EQ(reasoning->items.at(0)["label"], "Reasoning through the change");
    // Reasoning becomes a thinking item only when completed. A started one is an ordinary tool
    // call.
    auto started_reasoning = one(K::codex, R"({"type":"item.started","item":{"type":"reasoning","text":"t"}})");
    EXPECT_EQ(started_reasoning->items.at(0)["kind"], "tool_call");

    // This notice is dropped even with leading spaces. The line still gives a result, only with no
    // items.
    EXPECT_TRUE(one(K::codex, R"({"type":"item.completed","item":{"type":"error","message":"  Skill descriptions were shortened to fit the budget"}})")
                    ->items.empty());
    // Redaction replaces the key and its value together and leaves the rest of the message
    // readable. The item has no id, so a fixed callId is used.
    auto error = one(K::codex, R"({"type":"item.completed","item":{"type":"error","message":"token: abc123 failed"}})");
    EXPECT_EQ(error->items.at(0), (json{{"kind", "tool_call"}, {"callId", "codex-error"}, {"tool", "runtime"},
                                        {"title", "Codex runtime error"}, {"status", "error"},
                                        {"output", "[REDACTED] failed"}}));
    auto message_without_text = one(K::codex, R"({"type":"item.completed","item":{"type":"agent_message"}})");
    EXPECT_TRUE(message_without_text->items.empty());
    // No aggregated_output is given here, so the placeholder appears; the recorded run above shows
    // an empty output instead.
    EXPECT_EQ(one(K::codex, R"({"type":"item.started","item":{"type":"command_execution"}})")->items.at(0)["output"],
              "Running…");
    // A completed command without an exit code keeps null. Reporting 0 would claim a success
    // nobody reported.
    EXPECT_EQ(one(K::codex, R"({"type":"item.completed","item":{"type":"command_execution"}})")->items.at(0)["exitCode"],
              nullptr);
    auto no_type = one(K::codex, R"({"type":"item.completed","item":{"id":"i"}})");
    EXPECT_EQ(no_type->items.at(0)["tool"], "activity");
}

TEST(CodexEvents, FileChangeSnapshotsAndDiffs) {
    testing::TempFolder root{"pellion-snap"};
    std::ofstream(root.path() / "same.txt") << "a\nb\n";
    std::ofstream(root.path() / "changed.txt") << "a\nb\nc\n";
    auto parser = new_pellion_runtime_event_parser(PellionRuntimeKind::codex, "ses-1", root.path());
    // One change for each case: a file left alone, a file edited between start and completion, and
    // a path with no file on disk whose diff comes with the event.
    const std::string changes = R"("changes":[{"path":"same.txt"},{"path":"changed.txt"},{"path":"given.txt","diff":"+++ b\n+new\n-old"}])";
    // This must run before changed.txt is rewritten, because the started event is what saves the
    // old contents.
    ASSERT_TRUE(parse_pellion_runtime_output_line(parser, R"({"type":"item.started","item":{"type":"file_change",)" + changes + "}}"));
    std::ofstream(root.path() / "changed.txt") << "a\nB\nc\n";
    // A second start keeps the first before-image.
    ASSERT_TRUE(parse_pellion_runtime_output_line(parser, R"({"type":"item.started","item":{"type":"file_change",)" + changes + "}}"));
    auto done = parse_pellion_runtime_output_line(parser, R"({"type":"item.completed","item":{"type":"file_change",)" + changes + "}}");
    ASSERT_TRUE(done);
    const auto diffs = of_kind(done->items, "diff");
    ASSERT_EQ(diffs.size(), 2u) << "an unchanged file gives no diff";
    EXPECT_EQ(diffs[0]["file"], "changed.txt");
    EXPECT_EQ(diffs[0]["unified"], "@@ -2,1 +2,1 @@\n-b\n+B");
    // A diff given in the event is passed on as it is. Its "+++ b" line is a header and isn't
    // counted, which leaves one addition and one deletion.
    EXPECT_EQ(diffs[1]["unified"], "+++ b\n+new\n-old");
    EXPECT_EQ(diffs[1]["additions"], 1);
    EXPECT_EQ(diffs[1]["deletions"], 1);
    EXPECT_EQ(done->items.back()["title"], "Edited files");

    // Without a root no file can be read and the change brings no diff, so the tool call is the
    // only item.
    auto no_root = new_pellion_runtime_event_parser(PellionRuntimeKind::codex, "ses-1", std::nullopt);
    auto only_call = parse_pellion_runtime_output_line(
        no_root, R"({"type":"item.completed","item":{"type":"file_change","changes":[{"path":"x"}]}})");
    ASSERT_EQ(only_call->items.size(), 1u);
    EXPECT_EQ(only_call->items[0]["title"], "Edited files");
}

TEST(ClaudeEvents, EdgeCases) {
    using K = PellionRuntimeKind;
    // A session_id alone isn't enough for these two types: without their message or event there is
    // no result. A system line needs nothing more than the id.
    EXPECT_FALSE(one(K::claude_code, R"({"type":"assistant","session_id":"s"})"));
    EXPECT_FALSE(one(K::claude_code, R"({"type":"stream_event","session_id":"s"})"));
    EXPECT_EQ(one(K::claude_code, R"({"type":"system","session_id":"s"})")->native_id, "s");

    // The tool name is matched without regard to case, so "BASH" is a command too.
    auto bash = one(K::claude_code,
                    R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"BASH","input":{"command":"ls"}}]}})");
    EXPECT_EQ(bash->items.at(0)["kind"], "command");
    // Any other tool keeps its name and shows its input as compact JSON. With no id in the line,
    // callId falls back to "claude-tool".
    auto other = one(K::claude_code,
                     R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Grep","input":{"pattern":"x"}}]}})");
    EXPECT_EQ(other->items.at(0), (json{{"kind", "tool_call"}, {"callId", "claude-tool"}, {"tool", "Grep"},
                                        {"title", "Grep tool"}, {"detail", R"({"pattern":"x"})"}, {"status", "running"}}));
    auto edit = one(K::claude_code,
                    R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"e","name":"Edit","input":{"file_path":"/p/a.c","old_string":"a\nb","new_string":"c"}}]}})");
    ASSERT_EQ(edit->items.size(), 2u);
    // The diff comes from old_string and new_string, not from the file, so there is no line number
    // to give and no @@ header. Two old lines and one new one make 2 deletions and 1 addition.
    EXPECT_EQ(edit->items[0], (json{{"kind", "diff"}, {"file", "/p/a.c"}, {"unified", "-a\n-b\n+c"}, {"additions", 1},
                                    {"deletions", 2}}));
    EXPECT_EQ(edit->items[1]["title"], "Edit file");
    EXPECT_EQ(edit->items[1]["tool"], "Edit");

    // The text part between the two tool results makes no item. Content that isn't a string is
    // shown as JSON text, so null becomes "null" and the array keeps its brackets.
    auto user = one(K::claude_code,
                    R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"u","is_error":true,"content":null},{"type":"text","text":"x"},{"type":"tool_result","content":[{"type":"text","text":"y"}]}]}})");
    ASSERT_EQ(user->items.size(), 2u);
    EXPECT_EQ(user->items[0]["status"], "error");
    EXPECT_EQ(user->items[0]["output"], "null");
    EXPECT_EQ(user->items[1]["output"], R"([{"text":"y","type":"text"}])");

    auto parser = new_pellion_runtime_event_parser(K::claude_code, "ses-9", std::nullopt);
    feed(parser, {R"({"type":"assistant","message":{"content":[{"type":"text","text":"first"}]}})",
                  R"({"type":"result","result":"other"})"});
    EXPECT_EQ(take_pellion_runtime_final_text(parser), "first") << "the result fills only an empty answer";
    auto unnamed = one(K::claude_code, R"({"type":"assistant","message":{"content":[{"type":"text","text":"x"}]}})");
    // The message has no id, so the parser's session id stands in for it.
    EXPECT_EQ(unnamed->items.at(0)["messageId"], "ses-1");

    auto late = new_pellion_runtime_event_parser(K::claude_code, "ses-1", std::nullopt);
    const auto run = feed(late, {R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"text","text":"A"}}})",
                                 R"({"type":"stream_event","event":{"type":"content_block_stop"}})",
                                 R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"text":"B"}}})"});
    ASSERT_EQ(run.items.size(), 2u) << "a delta after the block's stop makes no item";
    EXPECT_EQ(run.items[1]["streaming"], false);
    // A result of only spaces counts as empty, so there is no final text at all instead of a blank
    // one.
    auto only_result = new_pellion_runtime_event_parser(K::claude_code, "s", std::nullopt);
    feed(only_result, {R"({"type":"result","result":"  "})"});
    EXPECT_EQ(take_pellion_runtime_final_text(only_result), std::nullopt);
}

TEST(GrokAndHermesLines, PlainTextAndNothing) {
    auto parser = new_pellion_runtime_event_parser(PellionRuntimeKind::grok_cli, "ses-1", std::nullopt);
    // Plain lines build up one growing message. The blank line makes no item and adds nothing to
    // the text, so "a" and "b " are joined by a single newline; the trailing space of "b " is
    // kept.
    const auto run = feed(parser, {"a", "   ", "b "});
    ASSERT_EQ(run.items.size(), 2u);
    EXPECT_EQ(run.items[0]["text"], "a");
    EXPECT_EQ(run.items[1], (json{{"kind", "assistant_text"}, {"messageId", "grok-message"}, {"streaming", true},
                                  {"text", "a\nb "}}));
    EXPECT_EQ(take_pellion_runtime_final_text(parser), "a\nb ");
    auto grok = new_pellion_runtime_event_parser(PellionRuntimeKind::grok_cli, "ses-1", std::nullopt);
    EXPECT_EQ(feed(grok, fixture_lines("grok-plain.txt")).items.size(), 2u);
    auto hermes = new_pellion_runtime_event_parser(PellionRuntimeKind::hermes, "ses-1", std::nullopt);
    // For this runtime neither JSON nor plain text gives a result.
    EXPECT_EQ(feed(hermes, {R"({"type":"assistant"})", "text"}).results, 0u);
}

TEST(LineDiff, HeaderAndCounts) {
    // Empty text has zero lines, so the old side is -1,0.
    EXPECT_EQ(pellion_line_diff("", "x"), "@@ -1,0 +1,1 @@\n+x");
    // Line endings don't count as a change, and a final newline doesn't add a line. Both texts
    // have two equal lines, so the header points just past them, at 3, and has no body.
    EXPECT_EQ(pellion_line_diff("a\r\nb\n", "a\nb\n"), "@@ -3,0 +3,0 @@");
    EXPECT_EQ(pellion_line_diff("a\nb\nc", "a\nc"), "@@ -2,1 +2,0 @@\n-b");
    // Equal lines are matched from the start first, so the second "x" is the deleted one. The lone
    // new "x" can't be matched again from the end.
    EXPECT_EQ(pellion_line_diff("x\nx", "x"), "@@ -2,1 +2,0 @@\n-x");
    // The header line is skipped, but a bare "+" is an added empty line and counts: +a, + and +b
    // make 3. Deletions follow the same rule with "---" and "-".
    EXPECT_EQ(count_unified_diff_additions("+++ b/f\n+a\n+\n+b"), 3u);
    EXPECT_EQ(count_unified_diff_deletions("--- a/f\n-a\n\n-"), 2u);
}

TEST(SessionLocalRoot, ProjectForLocalSessionsLocalPathForRemoteOnes) {
    // With no host the project path wins, even though a local path is given.
    EXPECT_EQ(resolve_pellion_session_local_root("/p", std::nullopt, "/l"), fs::path("/p"));
    EXPECT_EQ(resolve_pellion_session_local_root("/p", "host", "/l"), fs::path("/l"));
    // A remote session without a local path has no root. It doesn't fall back to the project path.
    EXPECT_EQ(resolve_pellion_session_local_root("/p", "host", std::nullopt), std::nullopt);
}

// Runs two turns into one record. The final answers of both carry the messageId "claude-stream-1",
// since each turn has a new parser, so the second must not replace the first.
TEST(StoredTranscript, AStreamedAnswerIsStoredOnceInItsFinalForm) {
    SessionRecord record;
    record.session.id = "ses-1";
    ASSERT_TRUE(append_pellion_session_event(record, json{{"kind", "user_message"}, {"text", "go"}}));
    for (const auto* name : {"claude-stream-json-text.jsonl", "claude-stream-json-tool.jsonl"}) {
        auto parser = new_pellion_runtime_event_parser(PellionRuntimeKind::claude_code, "ses-1", std::nullopt);
        // The loop runs over a member of a temporary Run; binding that member keeps the whole Run
        // alive until the loop ends.
        for (auto& item : feed(parser, fixture_lines(name)).items) ASSERT_TRUE(append_pellion_session_event(record, item));
        ASSERT_TRUE(append_pellion_session_event(record, json{{"kind", "user_message"}, {"text", "next"}}));
    }
    std::vector<std::string> texts;
    for (const auto& event : record.events)
        if (event["kind"] == "assistant_text") texts.push_back(event["text"]);
    // The partial "Hi, " is gone: an answer that streamed in several items leaves one stored
    // event.
    EXPECT_EQ(texts, (std::vector<std::string>{"Hi, the build is green.", "done: the command ran"}));
    // Numbers only grow, so a poll cursor never misses the final item.
    std::uint64_t last = 0;
    for (const auto& event : record.events) {
        // Gaps are allowed, repeats and steps back are not. As last starts at 0, the first number
        // must be at least 1.
        EXPECT_GT(event["seq"].get<std::uint64_t>(), last);
        last = event["seq"];
    }
    // next_seq holds the number last given out, not the next free one.
    EXPECT_EQ(last, record.next_seq);
}

}  // namespace
}  // namespace orvel
