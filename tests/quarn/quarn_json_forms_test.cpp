/*
 * Fixes the JSON text of the quarn store's records: key order, null for absent values, and what
 * must stay out. Expected output is mostly written as literal text, while the direct text writer
 * for conversations is held to the dump of the equivalent JSON value, so the two have to change
 * together. Fixed sample records are shared between the tests, and a larger view builds on them
 * with awkward strings and numbers. The closing tests use a fixture's store to check the snapshot
 * of a new account and the cap on its receipts.
 */
#include <limits>
#include <map>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/shell_single_quote.h"
#include "core/json.h"
#include "quarn/quarn_store_fixture.h"
#include "quarn/store/quarn_command_result_forms.h"
#include "quarn/store/quarn_conversations.h"
#include "quarn/store/quarn_messages.h"
#include "quarn/store/quarn_receipts.h"
#include "quarn/store/quarn_runtime_snapshot.h"

namespace orvel {
namespace {

using nlohmann::json;

// Fields not set here keep their defaults, which the expected text then shows as null, 0 or false.
// The provider is left unset while its method is an empty string, so the output has to keep those
// two apart.
QuarnRun golden_quarn_run() {
    QuarnRun run;
    run.run_id = "r";
    run.conversation_id = "c";
    run.requester_message_id = "m";
    run.attempt = 1;
    run.provider_method = "";
    // A marker to search for: the turn test looks for this text in its output to prove that the
    // reference isn't written.
    run.credential_ref = "never-shown";
    run.model = "gpt";
    run.privacy_policy = "authorized_content_only.v1";
    run.history_cutoff_message_id = "m";
    run.status = "queued";
    run.allow_memory_read = true;
    run.created_at = "t0";
    run.updated_at = "t1";
    return run;
}

// Filled by position, so a member added in the middle of the struct would shift the values after
// it. The run id is absent and the request id present, which gives the expected text one null and
// one real value side by side.
QuarnMessage golden_quarn_message() {
    return {"m", "c", std::nullopt, std::string("req"), "user", "hi", "submitted", json::object(), "t0"};
}

// An absent optional is printed as null and its key is kept, so a reader finds the same keys in
// each record of a kind. Renaming, reordering or dropping a key fails the comparison.
TEST(QuarnJsonForms, EveryRecordFormHasItsKeysInOrderWithNullForAbsent) {
    EXPECT_EQ(to_compact_json(quarn_run_json(golden_quarn_run())),
              R"({"runId":"r","conversationId":"c","requesterMessageId":"m","attempt":1,"provider":null,)"
              R"("providerMethod":"","model":"gpt","privacyPolicy":"authorized_content_only.v1",)"
              R"("historyCutoffMessageId":"m","retryOfRunId":null,"status":"queued","cancellationRequested":false,)"
              R"("allowMemoryRead":true,"providerResponseId":null,"errorCode":null,"errorMessage":null,)"
              R"("exitReason":null,"iterationCount":0,"providerCallCount":0,"toolCallCount":0,)"
              R"("completedToolCallCount":0,"invalidToolCount":0,"malformedArgsCount":0,"noProgressCount":0,)"
              R"("inputTokens":0,"outputTokens":0,"totalTokens":0,"compactedMessageCount":0,"startedAt":null,)"
              R"("finishedAt":null,"createdAt":"t0","updatedAt":"t1"})");
    EXPECT_EQ(to_compact_json(quarn_message_json(golden_quarn_message())),
              R"({"messageId":"m","conversationId":"c","runId":null,"requestId":"req","role":"user","content":"hi",)"
              R"("status":"submitted","metadata":{},"createdAt":"t0"})");
    EXPECT_EQ(to_compact_json(quarn_conversation_json({"c", "Title", "open", std::nullopt, std::nullopt, "t0", "t1"})),
              R"({"conversationId":"c","title":"Title","status":"open","lastMessageAt":null,)"
              R"("lastMessagePreview":null,"createdAt":"t0","updatedAt":"t1"})");
    // The output is a JSON null and the error message an empty optional; both come out as null in
    // the text.
    QuarnToolCallRecord call{"tc", "r", std::nullopt, "memory.read", 2, json{{"q", 1}}, "pending", nullptr,
                             std::nullopt, "t0", std::nullopt};
    EXPECT_EQ(to_compact_json(quarn_tool_call_json(call)),
              R"({"toolCallId":"tc","runId":"r","providerCallId":null,"toolId":"memory.read","iteration":2,)"
              R"("arguments":{"q":1},"status":"pending","output":null,"errorMessage":null,"requestedAt":"t0",)"
              R"("completedAt":null})");
    // The proof is given as b, then a, but printed as a, then b. Free values are plain nlohmann
    // objects, which sort their keys, while the record around them keeps its fixed order.
    EXPECT_EQ(to_compact_json(quarn_receipt_json({"q", std::nullopt, std::nullopt, "permission", "updated", "s",
                                                  json{{"b", 1}, {"a", 2}}, "t0"})),
              R"({"receiptId":"q","runId":null,"toolCallId":null,"kind":"permission","status":"updated",)"
              R"("summary":"s","proof":{"a":2,"b":1},"createdAt":"t0"})");
    EXPECT_EQ(to_compact_json(quarn_run_iteration_json({"r", 1, "running", std::nullopt, 0, 0, json::object(), false,
                                                        "t0", std::nullopt})),
              R"({"runId":"r","iteration":1,"status":"running","providerResponseId":null,"toolCallCount":0,)"
              R"("completedToolCallCount":0,"usage":{},"compacted":false,"startedAt":"t0","finishedAt":null})");
    // No spoken preview is supplied, yet its key is written, with empty text and coversEffect
    // false.
    EXPECT_EQ(to_compact_json(quarn_tool_approval_json({"a", "r", "tc", "file.write", "pending",
                                                        json{{"argumentHash", "h"}}, "t0", std::nullopt})),
              R"({"approvalId":"a","runId":"r","toolCallId":"tc","toolId":"file.write","status":"pending",)"
              R"("preview":{"argumentHash":"h"},"spokenPreview":{"text":"","coversEffect":false},"createdAt":"t0",)"
              R"("resolvedAt":null})");
    EXPECT_EQ(to_compact_json(quarn_tool_permission_json({"shell.exec", false, "ask", "t0"})),
              R"({"toolId":"shell.exec","enabled":false,"approvalMode":"ask","updatedAt":"t0"})");
    QuarnRegistryTool tool{"skill.x", "X", "D", "skill", "skill.load", "low", false, true, true,
                           json{{"type", "object"}}, "t0", "t1"};
    EXPECT_EQ(to_compact_json(quarn_registry_tool_json(tool)),
              R"({"toolId":"skill.x","displayName":"X","description":"D","source":"skill","capability":"skill.load",)"
              R"("risk":"low","requiresApproval":false,"proofRequired":true,"enabled":true,)"
              R"("parameterSchema":{"type":"object"},"registeredAt":"t0","updatedAt":"t1"})");
    QuarnSkill skill{"quarn.skill.1", "Notes", "When", "# md", {}, "skill.notes", true, "t0", "t1"};
    EXPECT_EQ(to_compact_json(quarn_skill_json(skill)),
              R"({"skillId":"quarn.skill.1","name":"Notes","triggerDescription":"When","markdown":"# md",)"
              R"("toolAllowlist":[],"registryToolId":"skill.notes","enabled":true,"createdAt":"t0","updatedAt":"t1"})");
    // Set by name because many fields stay at their defaults: the missing command and URL must
    // print as null, whereas the missing lists must print as empty arrays.
    QuarnMcpServer server;
    server.server_id = "s";
    server.name = "S";
    server.transport = "stdio";
    server.status = "configured";
    server.created_at = "t0";
    server.updated_at = "t1";
    EXPECT_EQ(to_compact_json(quarn_mcp_server_json(server)),
              R"({"serverId":"s","name":"S","transport":"stdio","command":null,"args":[],"envKeys":[],"url":null,)"
              R"("enabled":false,"status":"configured","lastError":null,"tools":[],"createdAt":"t0","updatedAt":"t1"})");

    QuarnTurnResult turn{"c", golden_quarn_message(), golden_quarn_run(), std::nullopt, {}, {}};
    const std::string turn_text = to_compact_json(quarn_turn_result_json(turn));
    // Calling rfind with position 0 can match just at the start, so this is a prefix test. The
    // next check includes the closing brace, which pins receipts as the last key.
    EXPECT_EQ(turn_text.rfind(R"({"conversationId":"c","userMessage":{"messageId":"m",)", 0), 0u);
    EXPECT_NE(turn_text.find(R"("assistantMessage":null,"toolCalls":[],"receipts":[]})"), std::string::npos);
    EXPECT_EQ(turn_text.find("never-shown"), std::string::npos);
}

// Texts with every kind of character the dump treats apart, and free values
// with floats, large and negative numbers and keys out of order.
QuarnConversationView awkward_view() {
    // The NUL is added as a single char because a string literal converted to std::string would
    // end at it and lose the text behind. The fourth entry mixes characters of two, three and four
    // bytes.
    const std::string texts[] = {"plain",
                                 "quote \" backslash \\ slash /",
                                 std::string("controls \b\f\n\r\t \x01\x1f \x7f end") + '\0' + "after nul",
                                 "non-ASCII \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                                 ""};
    // The numbers are picked to expose lossy conversion. The negative one lies just past 2^53, so
    // going through a double would change its last digit, and the unsigned one is the largest
    // 64-bit value, which a signed integer can't hold. Negative zero and 1.0 must keep their sign
    // and fraction as the dump prints them.
    const json free = {{"z", 1.5},
                       {"a", json::array({1e16, 0.00001, -0.0, 1.0, 123456789.125})},
                       {"n", -9007199254740993},
                       {"u", 18446744073709551615ull},
                       {"s", texts[2]},
                       {"o", {{"y", nullptr}, {"b", true}}}};
    QuarnConversationView view;
    view.summary = {"c", texts[3], "open", std::string("t9"), texts[1], "t0", "t1"};
    // The index makes fields alternate, so that both forms occur within one view. Records 1 and 3
    // have a provider and 0, 2 and 4 don't; cancellation is set on the even ones; and the first
    // message has empty metadata where later ones carry the free value.
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        const std::string n = std::to_string(i);
        QuarnRun run = golden_quarn_run();
        run.run_id = "r" + n;
        run.error_message = texts[i];
        run.provider = i % 2 ? std::optional<std::string>(texts[i]) : std::nullopt;
        // Runs from 0 down to -4. No real attempt number is meant; the point is to have zero and
        // negative integers written, next to the widest 64-bit ones below.
        run.attempt = -static_cast<std::int64_t>(i);
        run.total_tokens = std::numeric_limits<std::int64_t>::max();
        run.input_tokens = std::numeric_limits<std::int64_t>::min();
        run.cancellation_requested = i % 2 == 0;
        run.finished_at = "t" + n;
        view.runs.push_back(run);
        view.messages.push_back({"m" + n, "c", run.run_id, std::nullopt, "assistant", texts[i], "completed",
                                 i == 0 ? json::object() : free, "t" + n});
        view.tool_calls.push_back({"tc" + n, run.run_id, texts[i], "memory.read", static_cast<std::int64_t>(i), free,
                                   "completed", i % 2 ? json(nullptr) : json(texts[i]), texts[i], "t0",
                                   std::string("t1")});
        view.receipts.push_back({"q" + n, run.run_id, std::nullopt, "run", "queued", texts[i], free, "t" + n});
        view.iterations.push_back({run.run_id, static_cast<std::int64_t>(i), "completed", texts[i], 1, 0,
                                   i ? free : json::object(), i % 2 == 1, "t0", std::nullopt});
    }
    return view;
}

TEST(QuarnJsonForms, TheWrittenViewTextIsTheDumpOfItsValue) {
    // An empty view covers lists with no elements, where a writer that places commas and brackets
    // itself can easily go wrong.
    const QuarnConversationView empty;
    EXPECT_EQ(quarn_conversation_view_text(empty), quarn_conversation_view_json(empty).dump());
    const QuarnConversationView view = awkward_view();
    const auto text = quarn_conversation_view_text(view);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, quarn_conversation_view_json(view).dump());
    // Each record's form on its own, too.
    const auto alone = [](auto write, const auto& record) {
        // Each record gets a new writer, since finish is called on an rvalue and uses it up. A
        // refusal turns into "<refused>", which can't equal the dump of an object, so the
        // comparison fails visibly instead of reading an absent result.
        QuarnRecordText out;
        (out.*write)(record);
        return std::move(out).finish().value_or("<refused>");
    };
    for (const auto& run : view.runs) EXPECT_EQ(alone(&QuarnRecordText::run, run), quarn_run_json(run).dump());
    for (const auto& message : view.messages)
        EXPECT_EQ(alone(&QuarnRecordText::message, message), quarn_message_json(message).dump());
    for (const auto& call : view.tool_calls)
        EXPECT_EQ(alone(&QuarnRecordText::tool_call, call), quarn_tool_call_json(call).dump());
    for (const auto& receipt : view.receipts)
        EXPECT_EQ(alone(&QuarnRecordText::receipt, receipt), quarn_receipt_json(receipt).dump());
    for (const auto& iteration : view.iterations)
        EXPECT_EQ(alone(&QuarnRecordText::run_iteration, iteration), quarn_run_iteration_json(iteration).dump());
}

TEST(QuarnJsonForms, AViewTextHoldingIllFormedUtf8IsRefusedAsTheDumpRefusesIt) {
    // A lone continuation byte, a cut sequence, an overlong form and a surrogate,
    // in a plain text or inside a free value.
    for (const std::string bad : {"\x80", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "ok\xF4\x90\x80\x80"}) {
        // The last sequence in the list encodes U+110000, one past the highest code point Unicode
        // allows. Each bad text goes into the last record of its list, so a check of the first
        // record alone would miss it.
        QuarnConversationView in_text = awkward_view();
        in_text.receipts.back().summary = "before " + bad;
        QuarnConversationView in_value = awkward_view();
        in_value.messages.back().metadata = {{"note", bad}};
        // The two routes refuse in different ways: the text writer returns an empty result, while
        // nlohmann's dump throws a type_error under its default strict handling of UTF-8.
        for (const auto* view : {&in_text, &in_value}) {
            EXPECT_FALSE(quarn_conversation_view_text(*view)) << ::testing::PrintToString(bad);
            EXPECT_THROW((void)quarn_conversation_view_json(*view).dump(), json::type_error);
        }
    }
}

TEST(QuarnJsonForms, MemoryReadDiscoveryWipeAndShellQuoting) {
    // The list of omitted ids isn't set, so the expected text must show it as an empty array.
    QuarnMemoryReadResult read;
    read.query = "q";
    read.scope = "shared";
    read.agent_id = "quarn";
    read.records.push_back({"mem-1", "note", "T", "E", {"a"}, std::nullopt, 3, "h", "t0"});
    read.receipt = {"rc", "memory.read", "ok", std::nullopt, std::nullopt, json{{"count", 1}}, "t1"};
    read.generated_at = "t2";
    EXPECT_EQ(to_compact_json(quarn_memory_read_result_json(read)),
              R"({"query":"q","scope":"shared","agentId":"quarn","records":[{"memoryId":"mem-1","kind":"note",)"
              R"("title":"T","excerpt":"E","tags":["a"],"projectId":null,"revision":3,"contentHash":"h",)"
              R"("updatedAt":"t0"}],"omittedMemoryIds":[],"receipt":{"receiptId":"rc","action":"memory.read",)"
              R"("status":"ok","inputHash":null,"outputHash":null,"proof":{"count":1},"createdAt":"t1"},)"
              R"("generatedAt":"t2"})");
    // This form carries the same fields with sorted keys, beginning with agentId where the one
    // above begins with query. A default record is accepted: strings come out empty, the hashes
    // null and the proof an empty object.
    auto value = serialize_quarn_memory_read_result(QuarnMemoryReadResult{});
    ASSERT_TRUE(value);
    EXPECT_EQ(to_compact_json(*value),
              R"({"agentId":"","generatedAt":"","omittedMemoryIds":[],"query":"",)"
              R"("receipt":{"action":"","createdAt":"","inputHash":null,"outputHash":null,"proof":{},"receiptId":"",)"
              R"("status":""},"records":[],"scope":""})");
    auto receipt = serialize_quarn_tool_receipt(read.receipt);
    ASSERT_TRUE(receipt);
    // Sorted keys put action first, whereas the receipt nested in the text above starts with
    // receiptId.
    EXPECT_EQ(to_compact_json(*receipt).rfind(R"({"action":"memory.read","createdAt":"t1","inputHash":null,)", 0), 0u);

    RuntimeMemoryDiscovery discovery{{{"c1", "codex", "Codex", "T", "P", "small"}}, 2, {{"x", "unreadable"}}, "n"};
    EXPECT_EQ(to_compact_json(runtime_memory_discovery_json(discovery)),
              R"({"candidates":[{"candidateId":"c1","runtime":"codex","sourceLabel":"Codex","title":"T","preview":"P",)"
              R"("sizeBucket":"small"}],"scannedSourceCount":2,"skippedSources":[{"sourceLabel":"x",)"
              R"("reason":"unreadable"}],"privacyNotice":"n"})");
    // A single-quoted shell string can't contain an escaped quote, so the text is closed, an
    // escaped quote added and the string reopened. An empty input must give a pair of quotes, or
    // the argument would vanish from the command line.
    EXPECT_EQ(shell_single_quote("it's"), R"('it'\''s')");
    EXPECT_EQ(shell_single_quote(""), "''");
}

using QuarnSnapshotTest = testing::QuarnStoreFixture;

TEST_F(QuarnSnapshotTest, NewAccountSnapshot) {
    auto snapshot = build_quarn_runtime_snapshot(store);
    ASSERT_TRUE(snapshot) << snapshot.error();
    const auto ordered = quarn_runtime_snapshot_json(*snapshot);
    // Two forms are kept on purpose. The ordered one is needed to check the sequence of keys,
    // while the parsed copy sorts them and serves for looking up values by name.
    const json value = json::parse(to_compact_json(ordered));
    std::vector<std::string> keys;
    for (const auto& item : ordered.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"identity", "settings", "provider", "conversations", "recentRuns",
                                              "toolRegistry", "toolPermissions", "pendingApprovals", "mcpServers",
                                              "skills", "receipts", "updatedAt"}));
    EXPECT_EQ(value["identity"]["displayName"], "Quarn");
    EXPECT_EQ(value["settings"]["model"], "openai/gpt-4.1-mini");
    EXPECT_EQ(value["settings"]["maxContextMessages"], 24);
    EXPECT_EQ(value["settings"]["iterationLimit"], 200);
    EXPECT_EQ(value["provider"]["status"], "needs_setup");
    // The registry is compared as a full list in alphabetical order, so adding a tool or returning
    // the rows in another order fails here.
    std::vector<std::string> tools;
    for (const auto& tool : value["toolRegistry"]) tools.push_back(tool["toolId"]);
    EXPECT_EQ(tools, (std::vector<std::string>{"codex.dispatch", "fs.list", "fs.read", "fs.write", "hermes.dispatch",
                                                "http.fetch", "memory.read", "openclaw.dispatch", "shell.exec"}));
    // A new account's permissions follow each tool's registry flag, except shell, which starts off;
    // the dispatch tools are off in the registry itself.
    std::map<std::string, bool> registry_enabled;
    for (const auto& tool : value["toolRegistry"]) registry_enabled[tool["toolId"]] = tool["enabled"];
    EXPECT_FALSE(registry_enabled.at("codex.dispatch"));
    // Equal sizes are required first, as the loop below would pass without complaint if
    // permissions were missing.
    ASSERT_EQ(value["toolPermissions"].size(), tools.size());
    for (const auto& permission : value["toolPermissions"]) {
        const std::string id = permission["toolId"];
        // For shell.exec the expectation is false without consulting the registry. For any other
        // id it is the registry's flag, so codex.dispatch is expected off, and an id the registry
        // doesn't know makes the lookup throw.
        EXPECT_EQ(permission["enabled"], id != "shell.exec" && registry_enabled.at(id)) << id;
    }
    for (const char* empty : {"conversations", "recentRuns", "pendingApprovals", "mcpServers", "skills", "receipts"})
        EXPECT_TRUE(value[empty].empty()) << empty;
}

TEST_F(QuarnSnapshotTest, ReceiptListIsCappedAtFifty) {
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(insert_quarn_receipt(store, std::nullopt, std::nullopt, "test", "ok", "s" + std::to_string(i),
                                         json::object()));
    // Giving all rows the same time removes it as a sort key, which leaves the receipt id to
    // decide the order.
    ASSERT_TRUE(store.connection.execute("UPDATE quarn_receipts SET created_at = 'same'"));
    auto receipts = list_recent_quarn_receipts(store);
    ASSERT_TRUE(receipts) << receipts.error();
    ASSERT_EQ(receipts->size(), 50u);
    // Ids must fall strictly from one entry to the next, which also rules out the same receipt
    // appearing twice.
    for (std::size_t i = 1; i < receipts->size(); ++i)
        EXPECT_GT((*receipts)[i - 1].receipt_id, (*receipts)[i].receipt_id);
    // The snapshot has to apply the same cap: 60 receipts exist, and 50 are carried.
    auto snapshot = build_quarn_runtime_snapshot(store);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->receipts.size(), 50u);
}

}  // namespace
}  // namespace orvel
