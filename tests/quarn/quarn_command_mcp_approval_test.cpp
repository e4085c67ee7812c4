/*
 * Drives an MCP tool call through a whole Quarn turn: a scripted model asks for the tool, the run
 * stops to wait for approval, and a second worker carries it to its end once the approval is
 * resolved. Model replies are queued with script() ahead of the step that uses them, so the tool
 * request comes before the turn and the closing text before the approval. The helpers form a
 * chain: ready_server registers the tool, staged_call then yields the approval, and approve or
 * approved_and_resumed takes it. Outcomes are read back from run events, the stored call, its
 * receipt, the server row, model request bodies and raw database bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "quarn/commands/quarn_approval_commands.h"
#include "quarn/commands/quarn_command_frame.h"
#include "quarn/commands/quarn_mcp_commands.h"
#include "quarn/commands/quarn_turn_commands.h"
#include "quarn/mcp/mcp_secrets.h"
#include "quarn/mcp_test_support.h"
#include "quarn/quarn_command_turn_fixture.h"
#include "quarn/store/quarn_tool_calls.h"

namespace orvel {
namespace {

using nlohmann::json;

// Given to servers as an environment value and later searched for in model requests and database
// bytes. It is distinctive, so a hit means the value itself got there.
constexpr const char* kApprovalSecret = "appr-secret-71d0c3e9";

// A turn whose model asks for a tool of a scripted MCP server: staged for
// approval, approved, and the run resumed with the tool's answer.
class QuarnMcpApproval : public testing::QuarnTurnFixture {
protected:
    // Saves and refreshes a server of the scripted fake in the given mode.
    void ready_server(const std::string& mode) {
        QuarnMcpServerInput input;
        // The name "Fake" becomes the server id "fake", which is the middle part of
        // "mcp.fake.echo" and the id that server() reads.
        input.name = "Fake";
        input.transport = "stdio";
        input.command = "node";
        // The mode travels as the script's own argument and picks how the fake behaves: "ok",
        // "tool-error" or "silent-crash" in these tests.
        input.args = {testing::mcp_fixture_path("mcp_fake_server.mjs").string(), mode};
        input.env = {{"API_TOKEN", kApprovalSecret}};
        input.enabled = true;
        auto ready = saved_and_refreshed(input);
        // A fatal assertion returns from this helper only and the calling test goes on, so tests
        // that need an approval assert its id themselves.
        ASSERT_EQ(ready.tools.size(), 1u);
        ASSERT_EQ(ready.tools[0].tool_id, "mcp.fake.echo");
    }

    // Refreshes by the id that the save returned, so it works for generated ids too. It returns a
    // value and so cannot use ASSERT; each failure is recorded and an empty record returned before
    // an empty result could be dereferenced.
    QuarnMcpServer saved_and_refreshed(const QuarnMcpServerInput& input) {
        auto saved = quarn::save_quarn_mcp_server(context, input);
        EXPECT_TRUE(saved) << saved.error();
        if (!saved) return {};
        auto ready = quarn::refresh_quarn_mcp_server(context, saved->server_id);
        EXPECT_TRUE(ready) << ready.error();
        if (!ready) return {};
        EXPECT_EQ(ready->status, "ready");
        return *ready;
    }

    static testing::ScriptedModelReply mcp_call_reply(const std::string& tool_id, const json& arguments) {
        return tool_reply(tool_id, arguments);
    }

    // The run left waiting on the MCP call, and its approval.
    std::pair<std::string, QuarnToolApproval> staged_call(const std::string& request_id,
                                                          const std::string& tool_id = "mcp.fake.echo",
                                                          const json& arguments = {{"message", "hi"}}) {
        // Queued before the turn starts, because the worker may ask the model as soon as the turn
        // is accepted.
        script(mcp_call_reply(tool_id, arguments));
        QuarnTurnInput input;
        input.request_id = request_id;
        input.content = "Echo hi";
        auto accepted = quarn::execute_quarn_turn(sink(), context, input);
        EXPECT_TRUE(accepted) << accepted.error();
        if (!accepted) return {};
        // The two ending events are named as well, so a run that ends without asking for approval
        // also stops the wait, and the snapshot check below reports it.
        events_until(accepted->run.run_id, 1, {"approval_pending", "run_finished", "run_error"});
        auto snapshot = quarn::read_quarn_runtime_snapshot(context);
        EXPECT_TRUE(snapshot && snapshot->pending_approvals.size() == 1);
        // Calling front() on an empty vector is undefined, so the run id goes back with an empty
        // approval, which tests recognise by its blank approval_id.
        if (!snapshot || snapshot->pending_approvals.empty()) return {accepted->run.run_id, {}};
        // A run that waits for an answer is stored as "requires_action": it has neither completed
        // nor failed.
        EXPECT_EQ(stored_run(accepted->run.run_id).status, "requires_action");
        return {accepted->run.run_id, snapshot->pending_approvals.front()};
    }

    // A failed read is recorded and gives a default record, so the caller's status check fails too
    // instead of touching an empty result.
    QuarnToolCallRecord tool_call(const std::string& id) {
        auto call = quarn::run_under_quarn_authority(
            context, [&](QuarnStore& store, const AccountAuthority&) { return read_quarn_tool_call(store, id); });
        EXPECT_TRUE(call) << call.error();
        return call ? *call : QuarnToolCallRecord{};
    }

    // Matches both the kind and the call id and returns the first hit. A failed snapshot read also
    // gives nullopt, so callers have to check the result.
    std::optional<QuarnReceiptRecord> tool_receipt(const std::string& tool_call_id) {
        auto snapshot = quarn::read_quarn_runtime_snapshot(context);
        if (snapshot)
            for (const auto& receipt : snapshot->receipts)
                if (receipt.kind == "tool" && receipt.tool_call_id == tool_call_id) return receipt;
        return std::nullopt;
    }

    // The id is fixed, so this fits only tests that went through ready_server.
    QuarnMcpServer server() {
        auto read = quarn::run_under_quarn_authority(
            context, [](QuarnStore& store, const AccountAuthority&) { return read_quarn_mcp_server(store, "fake"); });
        EXPECT_TRUE(read) << read.error();
        return read ? *read : QuarnMcpServer{};
    }

    // Searching raw bytes finds a value in whatever table or column it was written to, which a
    // query on chosen columns would not.
    std::string database_bytes() { return testing::database_file_bytes(workspace.database_path()); }

    // Approves and waits for the resumed run to end.
    std::vector<json> approve(const std::string& run_id, const std::string& approval_id) {
        // The `true` grants the call. Where the run is expected to go on to the model, its next
        // reply must already be scripted.
        auto approved = quarn::resolve_quarn_tool_approval(sink(), context, {approval_id, true});
        EXPECT_TRUE(approved) << approved.error();
        return events_until(run_id);
    }

    // Two plain members, so a test can unpack them with `auto [call, receipt]`.
    struct RecordedCall {
        QuarnToolCallRecord call;
        QuarnReceiptRecord receipt;
    };

    // Approves, expects the resumed run to complete and the call to be recorded
    // as completed, and returns the call with its tool receipt.
    RecordedCall approved_and_resumed(const std::string& run_id, const QuarnToolApproval& approval) {
        // The resumed run sends the tool's output to the model and needs this text to finish on,
        // so it is queued before the approval.
        script(text_reply("Done."));
        auto events = approve(run_id, approval.approval_id);
        // The emptiness test comes first because back() on an empty vector is undefined.
        EXPECT_TRUE(!events.empty() && events.back()["outcome"] == "completed");
        RecordedCall recorded{tool_call(approval.tool_call_id), {}};
        // "completed" says that the call was carried out, not that it succeeded: the "tool-error"
        // and "silent-crash" tests pass here as well and then find `ok` false in the output.
        EXPECT_EQ(recorded.call.status, "completed");
        auto receipt = tool_receipt(approval.tool_call_id);
        EXPECT_TRUE(receipt);
        if (receipt) recorded.receipt = *receipt;
        return recorded;
    }
};

TEST_F(QuarnMcpApproval, AnApprovedCallReachesTheServerAndTheRunResumesWithItsAnswer) {
    ready_server("ok");
    auto [run_id, approval] = staged_call("request-mcp");
    ASSERT_FALSE(approval.approval_id.empty());
    EXPECT_EQ(approval.tool_id, "mcp.fake.echo");

    script(text_reply("The server said hi."));
    auto events = approve(run_id, approval.approval_id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "run_finished");
    EXPECT_EQ(events.back()["outcome"], "completed");
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const json& event) {
        return event["type"] == "tool_call" && event["name"] == "mcp.fake.echo";
    }));

    auto call = tool_call(approval.tool_call_id);
    EXPECT_EQ(call.status, "completed");
    // `ok` and `isError` are opposites for a server that answered: true and false here, false and
    // true in the "tool-error" test.
    EXPECT_EQ(call.output["ok"], true);
    EXPECT_EQ(call.output["isError"], false);
    EXPECT_EQ(call.output["serverId"], "fake");
    EXPECT_EQ(call.output["tool"], "echo");
    // Fatal, because indexing a JSON object or string by number throws.
    ASSERT_TRUE(call.output["content"].is_array());
    EXPECT_EQ(call.output["content"][0]["text"], "echo: hi");
    // The server saw the value (it lists its environment) and it came back redacted.
    const std::string listed = call.output["content"][1]["text"];
    EXPECT_NE(listed.find("API_TOKEN=[redacted]"), std::string::npos) << listed;

    const auto receipt = tool_receipt(approval.tool_call_id);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->summary, "Quarn completed an explicitly approved MCP tool call");
    EXPECT_EQ(receipt->proof["outcome"], "completed");
    EXPECT_EQ(receipt->proof["remoteTool"], "echo");
    EXPECT_EQ(receipt->proof["approvalRequired"], true);

    // The model saw the answer when the run resumed, never the value.
    ASSERT_GE(server_.request_count(), 2u);
    const std::string resumed = server_.requests().back().body;
    EXPECT_NE(resumed.find("echo: hi"), std::string::npos);
    for (const auto& request : server_.requests()) EXPECT_EQ(request.body.find(kApprovalSecret), std::string::npos);
    EXPECT_EQ(database_bytes().find(kApprovalSecret), std::string::npos);
}

// The reference server from npm, over its standard streams (with an environment
// value given at save) and over streamable HTTP on loopback.
TEST_F(QuarnMcpApproval, TheReferenceServerIsBoundAndCalledFromARun) {
    if (!testing::reference_mcp_server_installed()) GTEST_SKIP() << "reference MCP server not installed (scripts/setup)";
    // Must outlive the loop, whose second pass depends on its URL.
    testing::ReferenceMcpHttpServer http;
    ASSERT_TRUE(http.ready());

    QuarnMcpServerInput over_stdio;
    over_stdio.name = "Everything";
    over_stdio.transport = "stdio";
    over_stdio.command = "node";
    over_stdio.args = {testing::reference_mcp_server_script().string(), "stdio"};
    over_stdio.env = {{"REFERENCE_TOKEN", kApprovalSecret}};
    over_stdio.enabled = true;
    QuarnMcpServerInput over_http;
    over_http.name = "Everything HTTP";
    over_http.transport = "http";
    over_http.url = http.url();
    over_http.enabled = true;

    // Gives each pass its own request id: "request-ref-1", then "request-ref-2".
    int turn = 0;
    for (const auto* input : {&over_stdio, &over_http}) {
        SCOPED_TRACE(input->transport);
        const auto ready = saved_and_refreshed(*input);
        // Tool ids have the form mcp.<server id>.<tool>. Taking the id from the saved record
        // avoids assuming how the name was turned into one.
        const std::string prefix = "mcp." + ready.server_id + ".";
        EXPECT_GE(ready.tools.size(), 2u);
        for (const auto& tool : ready.tools) {
            EXPECT_EQ(tool.source, "mcp");
            EXPECT_TRUE(tool.tool_id.starts_with(prefix)) << tool.tool_id;
            EXPECT_TRUE(tool.requires_approval);
        }
        // Only the stdio input has an environment, so that pass calls get-env to show the value
        // arriving, while the HTTP pass calls echo.
        const bool has_env = !input->env.empty();
        const std::string tool_id = prefix + (has_env ? "get-env" : "echo");
        // The tool must have been offered by the refresh before the scripted model asks for it;
        // otherwise a later failure would hide the cause.
        ASSERT_TRUE(std::any_of(ready.tools.begin(), ready.tools.end(),
                                [&](const auto& tool) { return tool.tool_id == tool_id; }));

        auto [run_id, approval] = staged_call("request-ref-" + std::to_string(++turn), tool_id,
                                              has_env ? json::object() : json{{"message", "hello reference"}});
        ASSERT_FALSE(approval.approval_id.empty());
        auto call = approved_and_resumed(run_id, approval).call;
        EXPECT_EQ(call.output["ok"], true) << call.output.dump();
        // The whole content is flattened to text, so the checks don't depend on which item holds
        // the answer.
        const std::string text = call.output["content"].dump();
        if (has_env) {
            // The value reached the server and came back redacted.
            EXPECT_NE(text.find("REFERENCE_TOKEN"), std::string::npos) << text;
            EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find("hello reference"), std::string::npos) << text;
        }
        EXPECT_EQ(text.find(kApprovalSecret), std::string::npos);
    }
    // These requests cover both passes of the loop.
    for (const auto& request : server_.requests()) EXPECT_EQ(request.body.find(kApprovalSecret), std::string::npos);
    EXPECT_EQ(database_bytes().find(kApprovalSecret), std::string::npos);
}

// A client can answer an approval the moment it hears of it. The worker that staged it must be
// done with the run by then: the run has one end, and it is the resumed run's.
TEST_F(QuarnMcpApproval, AnApprovalAnsweredTheMomentItIsAnnouncedLeavesTheRunOneEnd) {
    ready_server("ok");
    // Both replies are queued up front: the approval is answered inside the sink, which leaves the
    // test no moment in between to queue the second.
    script(mcp_call_reply("mcp.fake.echo", {{"message", "hi"}}));
    script(text_reply("The server said hi."));
    // The resumed run gets this plain recording sink rather than `answering`, so its events are
    // recorded without being answered again.
    const auto record = sink();
    // Answers from inside the announcement and waits there for the resumed run to end.
    const QuarnRunEventSink answering = [&, record](const QuarnRunEvent& event) {
        record(event);
        if (event.kind != QuarnRunEvent::Kind::approval_pending) return;
        // For this kind of event, `text` carries the approval id.
        auto approved = quarn::resolve_quarn_tool_approval(record, context, {event.text, true});
        EXPECT_TRUE(approved) << approved.error();
        // Holding the announcement until the run has ended means that anything the staging worker
        // emitted afterwards would land behind the true end, where the count below finds it.
        events_until(event.run_id);
    };
    QuarnTurnInput input;
    input.request_id = "request-mcp-at-once";
    input.content = "Echo hi";
    auto accepted = quarn::execute_quarn_turn(answering, context, input);
    ASSERT_TRUE(accepted) << accepted.error();
    const auto run_id = accepted->run.run_id;
    events_until(run_id);
    // Both workers have ended: whatever the staging one still had to say has been said.
    testing::wait_for_threads_named("quarn-");

    std::vector<json> ends;
    // Reads the events afresh, since the earlier wait could return at the first end and miss a
    // later one. Errors count too: a late run_error beside a run_finished would make two ends.
    for (const auto& event : events_until(run_id))
        if (event["type"] == "run_finished" || event["type"] == "run_error") ends.push_back(event);
    ASSERT_EQ(ends.size(), 1u) << json(ends).dump();
    EXPECT_EQ(ends[0]["type"], "run_finished");
    EXPECT_EQ(ends[0]["outcome"], "completed");
    EXPECT_EQ(stored_run(run_id).status, "completed");
}

// The server replied, so the call counts as completed and the failure shows only in its output and
// in the receipt's "server_error" outcome.
TEST_F(QuarnMcpApproval, AnErrorAnswerIsStillACompletedCall) {
    ready_server("tool-error");
    auto [run_id, approval] = staged_call("request-mcp-error");
    ASSERT_FALSE(approval.approval_id.empty());
    auto [call, receipt] = approved_and_resumed(run_id, approval);
    EXPECT_EQ(call.output["ok"], false);
    EXPECT_EQ(call.output["isError"], true);
    EXPECT_EQ(receipt.summary, "Approved MCP tool returned an error result");
    EXPECT_EQ(receipt.proof["outcome"], "server_error");
    // An error answer still proves the server reachable, so it stays "ready", unlike in the next
    // test.
    EXPECT_EQ(server().status, "ready");
}

// In this mode the fake lists its tool during the refresh and goes away when the tool is called,
// so the loss is noticed only after the approval.
TEST_F(QuarnMcpApproval, AnUnreachableServerLosesItsToolsAndTheRunResumes) {
    ready_server("silent-crash");
    auto [run_id, approval] = staged_call("request-mcp-gone");
    ASSERT_FALSE(approval.approval_id.empty());
    auto [call, receipt] = approved_and_resumed(run_id, approval);
    EXPECT_EQ(call.output["ok"], false);
    // Only the fixed start is compared; the text after the colon is left open. value() gives ""
    // when the key is absent, so the check fails instead of throwing.
    EXPECT_TRUE(call.output.value("error", "").starts_with("MCP server closed its output unexpectedly: "))
        << call.output.dump();
    EXPECT_EQ(receipt.summary, "Approved MCP tool failed because its server became unavailable");
    EXPECT_EQ(receipt.proof["outcome"], "server_unavailable");

    const auto after = server();
    EXPECT_EQ(after.status, "error");
    // The call and the server row carry the same text, so the server's state explains the failed
    // call.
    EXPECT_EQ(after.last_error, call.output["error"].get<std::string>());
    EXPECT_TRUE(after.tools.empty());
    // The tool has to go from the registry table as well as from the server record.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_tool_registry WHERE source = 'mcp'"), 0);
}

TEST_F(QuarnMcpApproval, AValueMissingFromTheCredentialStoreFailsTheRunAndRunsNothing) {
    ready_server("ok");
    auto [run_id, approval] = staged_call("request-mcp-secret");
    ASSERT_FALSE(approval.approval_id.empty());
    // Removed only after staging, so saving, refreshing and staging all had the value and the
    // approved call is the first to miss it.
    ASSERT_TRUE(secrets->remove(quarn::kQuarnMcpEnvService,
                                quarn::derive_quarn_mcp_env_secret_name(workspace.owner(), "fake", "API_TOKEN")));
    // No further model reply is scripted, since the run has to end before it asks the model again.
    auto events = approve(run_id, approval.approval_id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "run_error");
    EXPECT_EQ(events.back()["message"], "MCP secret API_TOKEN is unavailable in the OS secure store");
    EXPECT_EQ(stored_run(run_id).status, "failed");
    // "blocked" sets a call that was never sent apart from one that ran and returned an error.
    EXPECT_EQ(tool_call(approval.tool_call_id).status, "blocked");
    // Not a failure of the server: its status and tools stay.
    EXPECT_EQ(server().status, "ready");
    EXPECT_EQ(server().tools.size(), 1u);
}

}  // namespace
}  // namespace orvel
