// The stream baseline reset through the dispatcher, on a signed-in workspace.
#include <gtest/gtest.h>

#include "account/account_test_support.h"
#include "commands/fake_command_shell.h"
#include "core/json.h"

namespace orvel {
namespace {

using testing::CommandHarness;
using testing::rejection_text;

// Refused calls must give their exact text and leave no receipt behind; the reset that follows
// runs against one planted gap and is checked twice, in the answer it returns and in the row it
// stores.
TEST(OmbrelContinuityCommands, ResetTakesTheTypedWordOnlyAndAnswersTheReceipt) {
    testing::AccountWorkspace workspace;
    workspace.sign_in(42);
    workspace.copy_continuity_data_keys_to(workspace.credentials());
    CommandHarness harness;
    constexpr auto name = "reset_ombrel_continuity_stream_baseline";

    struct Case {
        const char* input;
        const char* error;
    };
    // The typed word is compared as it stands, with no trimming or change of case. Leaving confirm
    // out is an argument error that names the field instead. The last two rows give the right word
    // and fail on the stream id: one has a capital letter, the other only two characters, one
    // short of the least allowed.
    const Case refused[] = {
        {R"({"input":{"streamId":"stream.alpha","confirm":"reset"}})",
         "Type RESET exactly to repair this Ombrel sync stream."},
        {R"({"input":{"streamId":"stream.alpha","confirm":"RESET "}})",
         "Type RESET exactly to repair this Ombrel sync stream."},
        {R"({"input":{"streamId":"stream.alpha","confirm":"RESET."}})",
         "Type RESET exactly to repair this Ombrel sync stream."},
        {R"({"input":{"streamId":"stream.alpha"}})",
         "invalid args `input` for command `reset_ombrel_continuity_stream_baseline`: missing field `confirm`"},
        {R"({"input":{"streamId":"Stream.alpha","confirm":"RESET"}})",
         "Continuity streamId is not a contract identifier"},
        {R"({"input":{"streamId":"st","confirm":"RESET"}})", "Continuity streamId is not a contract identifier"},
    };
    for (const auto& c : refused) EXPECT_EQ(rejection_text(harness.call(name, c.input)), c.error) << c.input;
    EXPECT_EQ(workspace.db().query_scalar<std::int64_t>("SELECT count(*) FROM ombrel_continuity_receipts").value(), 0);

    // VALUES goes by column position with no column list, so a change to the table's columns has
    // to be carried into this row. It is filed under the signed-in account and is the single gap
    // behind the abandonedGapCount of 1 below.
    ASSERT_TRUE(workspace.db().execute(
        "INSERT INTO ombrel_continuity_gaps VALUES ('account.42', 'gap.x', 'device.phone.one', 'stream.alpha', 3, 5, "
        "3, 4, 'requested', 't', NULL, '{}')"));
    const auto reset = harness.call(name, R"({"input":{"streamId":"stream.alpha","confirm":"RESET"}})");
    ASSERT_FALSE(reset.is_error) << reset.json;
    // The ordered parse keeps members as they were written; the default nlohmann object sorts its
    // keys and would hide a changed order from the check below.
    const auto receipt = parse_json_strict_ordered(reset.json).value();
    EXPECT_EQ(receipt["accountRef"], "account.42");
    EXPECT_TRUE(receipt["receiptId"].get<std::string>().starts_with("receipt.continuity.reset."));
    EXPECT_EQ(receipt["status"], "completed");
    EXPECT_EQ(receipt["abandonedGapCount"], 1);
    // No event of stream.alpha was appended here, so the highest prior sequence is 0 even though
    // the planted gap carries numbers up to 5: a gap does not count as a held event.
    EXPECT_EQ(receipt["priorMaxSequence"], 0);
    std::vector<std::string> order;
    for (const auto& [member, value] : receipt.items()) order.push_back(member);
    EXPECT_EQ(order, (std::vector<std::string>{"accountRef", "receiptId", "streamId", "status", "priorMaxSequence",
                                               "archivedCount", "abandonedGapCount", "resetAt"}));
    // In the stored row request_id repeats the receipt_id, and the device is a fixed maintenance
    // name. The count of exactly 1 shows that one reset writes one such receipt.
    EXPECT_EQ(workspace.db()
                  .query_scalar<std::int64_t>("SELECT count(*) FROM ombrel_continuity_receipts WHERE kind = "
                                              "'baseline_reset' AND device_id = 'orvel.desktop.maintenance' AND "
                                              "request_id = receipt_id")
                  .value(),
              1);
}


// The refusals run while nobody is signed in, which lets the last row prove that an empty object
// decodes: it gets past the reader and stops at the account check. sign_in therefore has to stay
// below that loop.
TEST(OmbrelContinuityCommands, ImportReadsThePayloadWithTheLedgersReaderAndAnswersTheSnapshot) {
    testing::AccountWorkspace workspace;
    CommandHarness harness;
    constexpr auto name = "import_ombrel_sync_payload";
    struct Case {
        const char* args;
        const char* error;
    };
    // An absent payload and a null one get different texts, so a caller can tell them apart. An
    // agent needs its name, while its id may be left out, as the import further down shows.
    const Case refused[] = {
        {R"({})", "invalid args `payload` for command `import_ombrel_sync_payload`: command import_ombrel_sync_payload "
                  "missing required key payload"},
        {R"({"payload":null})", "invalid args `payload` for command `import_ombrel_sync_payload`: invalid type: null, "
                                "expected struct OmbrelSyncImportPayload"},
        {R"({"payload":[null,null,null,null,null,null,null]})",
         "invalid args `payload` for command `import_ombrel_sync_payload`: invalid length 8, expected struct "
         "OmbrelSyncImportPayload with 13 elements"},
        {R"({"payload":{"agents":[{"id":"a"}]}})",
         "invalid args `payload` for command `import_ombrel_sync_payload`: missing field `name`"},
        // Read by the reader, then refused: nobody is signed in.
        {R"({"payload":{}})",
         "account_authority_denied: sign in with a confirmed Vaskerune account before continuity operations"},
    };
    for (const auto& c : refused) EXPECT_EQ(rejection_text(harness.call(name, c.args)), c.error) << c.args;

    workspace.sign_in(42);
    const auto imported =
        harness.call(name, R"({"payload":{"agents":[{"name":"Nova Scout"}],"messages":[{"id":"m1"}]}})");
    ASSERT_FALSE(imported.is_error) << imported.json;
    const auto answer = parse_json_strict_ordered(imported.json).value();
    std::vector<std::string> order;
    for (const auto& [member, value] : answer.items()) order.push_back(member);
    EXPECT_EQ(order, (std::vector<std::string>{"state", "summary", "redactionPolicy"}));
    // With no id given, one is made from the name: Nova Scout is lowercased, its space becomes a
    // hyphen, and the ombrel-agent- prefix goes in front.
    EXPECT_EQ(answer["state"]["ombrelSync"]["importedAgents"][0]["id"], "ombrel-agent-nova-scout");
    EXPECT_EQ(answer["summary"]["agentCount"], 1);
    // The payload lists no memory events and no conversations; the counts of 1 here and below come
    // from the agent and the message it does carry.
    EXPECT_EQ(answer["summary"]["memoryEventCount"], 1);
    EXPECT_EQ(answer["summary"]["state"]["syncedConversationCount"], 1);
    EXPECT_EQ(answer["redactionPolicy"],
              "Exported Ombrel sync folders omit raw secrets, bearer tokens, setup codes, API keys, OAuth payloads, "
              "and hidden/system/developer prompt fields.");
}

// The payload argument by the array and object rules of the one record reader; a
// key given twice keeps its last value, as the parsed arguments hold it.
TEST(OmbrelContinuityCommands, ThePayloadArgumentFollowsTheRecordRulesAndKeepsTheLastOfARepeatedKey) {
    testing::AccountWorkspace workspace;
    CommandHarness harness;
    constexpr auto name = "import_ombrel_sync_payload";
    const std::string prefix = "invalid args `payload` for command `import_ombrel_sync_payload`: ";
    // Nobody is signed in, so a payload that decodes is refused after the reader.
    const std::string decoded =
        "account_authority_denied: sign in with a confirmed Vaskerune account before continuity operations";
    // Writes a payload in array form with count elements, all null but for the third, which a
    // caller may replace: nulls(3, "5") gives {"payload":[null,null,5]}. Below three elements the
    // replacement is not used.
    const auto nulls = [](std::size_t count, std::string third = "null") {
        std::string out = "[";
        for (std::size_t i = 0; i < count; ++i) out += std::string(i ? "," : "") + (i == 2 ? third : "null");
        return R"({"payload":)" + out + "]}";
    };
    struct Case {
        std::string args;
        std::string answer;
    };
    // Thirteen elements are the exact length. Seven nulls are reported as length 8, so the number
    // in the text is not simply the count given. Item and conversation counts may be negative, a
    // conversation count may not be fractional, and 9223372036854775808 is one above the largest
    // i64. A cursor in array form has its own length of 4.
    const Case cases[] = {
        {nulls(13), decoded},
        {nulls(12), prefix + "invalid length 12, expected struct OmbrelSyncImportPayload with 13 elements"},
        {nulls(14), prefix + "invalid length 14, expected fewer elements in array"},
        {nulls(7), prefix + "invalid length 8, expected struct OmbrelSyncImportPayload with 13 elements"},
        // A cursor in its object form inside a payload in its array form.
        {nulls(13, R"([{"domainId":"memory","itemCount":-3}])"), decoded},
        {nulls(13, R"([["memory",null,1]])"),
         prefix + "invalid length 3, expected struct OmbrelSyncCursorInput with 4 elements"},
        // A key written twice keeps its last value: the first would be refused for its type.
        {R"({"payload":{"status":5,"status":"b"}})", decoded},
        {R"({"payload":{"syncMode":5,"agents":5}})", prefix + "invalid type: integer `5`, expected a sequence"},
        {R"({"payload":{"conversationCount":-1}})", decoded},
        {R"({"payload":{"conversationCount":1.5}})", prefix + "invalid type: floating point `1.5`, expected i64"},
        {R"({"payload":{"conversationCount":9223372036854775808}})",
         prefix + "invalid value: integer `9223372036854775808`, expected i64"},
    };
    for (const auto& c : cases) EXPECT_EQ(rejection_text(harness.call(name, c.args)), c.answer) << c.args;
}

// Nobody signs in here, so the preview has to answer without an account. The expected list is
// alphabetical, and the order is compared as well as the names.
TEST(OmbrelContinuityCommands, TheAgenticRuntimePreviewAnswersItsFiveMembersInNameOrder) {
    testing::AccountWorkspace workspace;
    CommandHarness harness;
    const auto preview = harness.call("get_agentic_runtime_preview", "{}");
    ASSERT_FALSE(preview.is_error) << preview.json;
    const auto answer = parse_json_strict_ordered(preview.json).value();
    std::vector<std::string> order;
    for (const auto& [member, value] : answer.items()) order.push_back(member);
    EXPECT_EQ(order, (std::vector<std::string>{"agentSeats", "ombrelSync", "productivity", "toolCapabilities",
                                               "toolExecutionReceipts"}));
}

}  // namespace
}  // namespace orvel
