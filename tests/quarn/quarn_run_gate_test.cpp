/*
 * Checks what becomes of a single tool call: refused, staged for approval or executed, and with
 * which code, message and receipt. The calls go through process_quarn_tool_call against registry
 * and permission rows in the store, with scripted tools behind it. Two parts of a result matter:
 * the outcome describes the call itself, and the optional stop says whether the run has to fail or
 * wait for the user. Memory reads are also sent through the worker's entry point to compare its
 * codes, and the last test runs a batch of reads on several threads.
 */
#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "quarn/quarn_run_fixture.h"
#include "quarn/runtime/quarn_tool_gate.h"
#include "quarn/store/quarn_skills.h"

namespace orvel {
namespace {

using nlohmann::json;
using testing::tool_call;

// Registers one tool for each way the gate can decide, so that a case differs from its neighbours
// in a single registry or permission value.
class QuarnToolGateTest : public testing::QuarnRunFixture {
protected:
    // The base setup has to come first: it clears the registry, so tools put there earlier would
    // be lost.
    void SetUp() override {
        QuarnRunFixture::SetUp();
        put_tool("memory.read", "Read Memory", "builtin", "memory.read", "low", false, true, "allow");
        // Replaces the enabled fs.write of the base fixture with a disabled one.
        put_tool("fs.write", "Write File", "builtin", "filesystem.write", "high", true, false, "ask");
        // Approval is asked for by the permission mode alone here, while gated.allow below has
        // mode allow and a registry flag that requires approval. Either one is enough to stage a
        // call.
        put_tool("net.ask", "Ask First", "builtin", "network.fetch", "medium", false, true, "ask");
        put_tool("gated.allow", "Gated Tool", "builtin", "filesystem.write", "high", true, true, "allow");
        put_tool("gated.deny", "Denied Tool", "builtin", "filesystem.write", "high", true, true, "deny");
        // The last argument leaves out the permission row; off.permission on the next line has a
        // row that is switched off. The gate reports the two with different codes.
        put_tool("no.permission", "Loose Tool", "builtin", "filesystem.read", "low", false, true, "allow", true, false);
        put_tool("off.permission", "Off Tool", "builtin", "filesystem.read", "low", false, true, "allow", false);
        put_tool("remote.allow", "Remote Tool", "mcp", "mcp.call", "medium", false, true, "allow");
        put_tool("remote.ask", "Remote Ask", "mcp", "mcp.call", "medium", false, true, "ask");
        run = accept_run("gate");
    }

    // Passes 4 as the iteration, which the tests look for again in the receipts. Without an
    // explicit run, the one accepted in SetUp is used.
    Result<QuarnToolCallResult> gate(const std::string& tool_id, json arguments, const QuarnRun* with = nullptr) {
        return process_quarn_tool_call(context, with ? *with : run, tool_call("p1", tool_id, std::move(arguments)), 4);
    }

    QuarnRun run;
};

// Where several reasons would apply to a call, the expected code shows which check comes first.
// gated.deny both requires approval and is denied, and it must be reported as denied, not staged.
TEST_F(QuarnToolGateTest, EachCallIsRefusedStagedOrExecutedInTheGateOrder) {
    // Only this copy changes and the stored run keeps its value, so the case shows that the gate
    // judges the run it is handed.
    QuarnRun no_memory = run;
    no_memory.allow_memory_read = false;
    struct Case {
        std::string tool_id;
        json arguments;
        const QuarnRun* run;
        std::string status, code, message, stop_status;
    };
    // The list of valid tools in the unknown-tool message is sorted and leaves out fs.write, which
    // is disabled. The two remote tools show that staging comes before the check for an adapter:
    // remote.ask is staged, while remote.allow fails because nothing can execute it.
    const Case cases[] = {
        {"memory.read", {{"query", "x"}}, &no_memory, "blocked", "memory_read_not_allowed",
         "Memory read was disabled for this accepted turn", "failed"},
        {"x", json::object(), nullptr, "failed", "unknown_tool",
         "Provider requested unregistered tool 'x'. Valid tools: fs.list, fs.read, gated.allow, gated.deny, "
         "memory.read, net.ask, no.permission, off.permission, remote.allow, remote.ask",
         "failed"},
        {"fs.write", {{"path", "a"}}, nullptr, "blocked", "tool_disabled", "The registered Quarn tool is disabled",
         "failed"},
        {"fs.read", {{"bogus", 1}}, nullptr, "failed", "invalid_tool_arguments",
         "Tool arguments contain unsupported property 'bogus'", "failed"},
        {"no.permission", json::object(), nullptr, "failed", "tool_permission_missing",
         "The registered Quarn tool has no governed permission row", "failed"},
        {"off.permission", json::object(), nullptr, "blocked", "tool_permission_denied",
         "Tool is disabled by default or by the user", "failed"},
        {"gated.deny", json::object(), nullptr, "blocked", "tool_permission_denied",
         "Tool permission is explicitly denied", "failed"},
        {"gated.allow", {{"path", "a"}}, nullptr, "blocked", "tool_approval_required",
         "Gated Tool is staged for review. No effect was committed.", "requires_action"},
        {"net.ask", {{"path", "a"}}, nullptr, "blocked", "tool_approval_required",
         "Ask First is staged for review. No effect was committed.", "requires_action"},
        {"remote.allow", json::object(), nullptr, "failed", "external_tool_unavailable",
         "Registered external tool has no live receipt-producing adapter", "failed"},
        {"remote.ask", json::object(), nullptr, "blocked", "tool_approval_required",
         "Remote Ask is staged for review. No effect was committed.", "requires_action"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool_id);
        auto result = gate(c.tool_id, c.arguments, c.run);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->outcome.status, c.status);
        EXPECT_EQ(result->outcome.output.value("code", ""), c.code);
        EXPECT_EQ(result->outcome.error.value_or(""), c.message);
        // Every case has to stop the run. A refusal stops it as failed and a staged call as
        // requires_action, with the code and message of the outcome repeated.
        ASSERT_TRUE(result->stop);
        EXPECT_EQ(result->stop->status, c.stop_status);
        EXPECT_EQ(result->stop->code, c.code);
        EXPECT_EQ(result->stop->message, c.message);
        // The default of 0 makes a receipt without an iteration fail the comparison as well.
        EXPECT_EQ(result->outcome.receipt.value("iteration", 0), 4);
    }
    // None of the cases reached the scripted tool, so neither a refusal nor a staging had an
    // effect.
    EXPECT_TRUE(executed.empty());

    // A refusal serialises with its keys in byte order.
    auto refused = gate("remote.allow", json::object());
    ASSERT_TRUE(refused);
    EXPECT_EQ(to_compact_json(refused->outcome.output),
              R"({"code":"external_tool_unavailable","error":"Registered external tool has no live receipt-producing adapter","ok":false})");

    // A staged call carries one argument hash in its output and receipt, and the preview unchanged.
    auto staged = gate("gated.allow", {{"path", "a"}});
    ASSERT_TRUE(staged);
    // The hash ties the later approval to these exact arguments, so both places must carry the
    // same value.
    EXPECT_EQ(staged->outcome.output["argumentHash"], staged->outcome.receipt["argumentHash"]);
    EXPECT_EQ(staged->outcome.output["requiresApproval"], true);
    EXPECT_EQ(staged->outcome.receipt["effectCommitted"], false);
    EXPECT_EQ(staged->outcome.approval_preview.value_or(json()),
              (json{{"kind", "test_preview"}, {"toolId", "gated.allow"}, {"arguments", {{"path", "a"}}}}));

    // The run's settings may deny every approval-gated tool; an explicit deny is still reported first.
    change_run_settings(run.run_id, [](QuarnRuntimeSettings& s) { s.mutating_approval_mode = "deny"; });
    // The same call was staged a moment ago. The run member was not read again, so the new answer
    // can come only from the settings stored with the run.
    auto denied = gate("gated.allow", {{"path", "a"}});
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->outcome.output.value("code", ""), "mutating_tools_denied");
    EXPECT_EQ(denied->outcome.error.value_or(""), "Quarn's run settings deny mutating and approval-gated tools");
    auto explicit_deny = gate("gated.deny", json::object());
    ASSERT_TRUE(explicit_deny);
    EXPECT_EQ(explicit_deny->outcome.output.value("code", ""), "tool_permission_denied");
}

// Follows calls that are allowed to execute, first with a workspace and then without one, where
// some tools can still be staged and others cannot.
TEST_F(QuarnToolGateTest, BuiltinAndSkillCallsExecuteAndStageWithoutAWorkspace) {
    auto executed_read = gate("fs.read", {{"path", "a"}});
    ASSERT_TRUE(executed_read);
    // No stop means the loop may go on to its next provider request after this call.
    EXPECT_FALSE(executed_read->stop);
    EXPECT_EQ(executed_read->outcome.status, "completed");
    EXPECT_EQ(executed_read->outcome.proof, "Quarn ran fs.read");
    EXPECT_EQ(executed_read->outcome.receipt.value("phase", 0), 4);
    EXPECT_EQ(executed_read->outcome.receipt.value("iteration", 0), 4);
    // The tool's own error text becomes the message of the outcome unchanged; the gate adds just
    // the code.
    auto failed = gate("fs.read", {{"path", "a"}, {"fail", true}});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->outcome.output.value("code", ""), "tool_execution_failed");
    EXPECT_EQ(failed->outcome.error.value_or(""), "scripted failure of fs.read");

    // Storing the skill also gives it a registry tool id, under which it is called through the
    // gate like the other tools.
    auto skill = upsert_quarn_skill(store, {std::nullopt, "Triage", "when triaging", "# Steps", {"fs.read"}, true});
    ASSERT_TRUE(skill) << skill.error();
    // A bare object schema accepts a context of any type, so the number 5 below gets past the
    // argument check and reaches the handling of the skill itself.
    ASSERT_TRUE(store.connection.run("UPDATE quarn_tool_registry SET parameter_schema_json = '{\"type\":\"object\"}' "
                                     "WHERE tool_id = ?1",
                                     skill->registry_tool_id));
    // A context that is not a string counts as empty, and a long one is cut: 2500 characters come
    // back as the first 2000.
    const std::pair<json, std::string> contexts[] = {
        {json{{"context", 5}}, ""},
        {json{{"context", std::string(2500, 'c')}}, std::string(2000, 'c')},
    };
    for (const auto& [arguments, expected] : contexts) {
        auto loaded = gate(skill->registry_tool_id, arguments);
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(loaded->outcome.status, "completed");
        // The default "?" differs from both expected texts, so a missing key cannot pass as an
        // empty context.
        EXPECT_EQ(loaded->outcome.output.value("context", "?"), expected);
        EXPECT_EQ(loaded->outcome.output["toolAllowlist"], json::array({"fs.read"}));
    }

    // From here on there is no workspace. Whether a call can still be staged depends on whether
    // its preview needs one.
    context.tool_environment.reset();
    ASSERT_TRUE(store.connection.run("UPDATE quarn_tool_permissions SET approval_mode = 'ask' WHERE tool_id = ?1",
                                     skill->registry_tool_id));
    // Enabled again and without the approval flag, so that the mode ask is what sends this call to
    // staging.
    put_tool("fs.write", "Write File", "builtin", "filesystem.write", "high", false, true, "ask");
    auto staged_skill = gate(skill->registry_tool_id, json::object());
    ASSERT_TRUE(staged_skill);
    EXPECT_EQ(staged_skill->stop.value_or(QuarnToolRunError{}).status, "requires_action");
    // The kind tool_request belongs to the registered preview, which takes no tool environment;
    // that is why the skill can still be staged.
    EXPECT_EQ(staged_skill->outcome.approval_preview.value_or(json())["kind"], "tool_request");
    auto unstageable = gate("fs.write", {{"path", "a"}});
    ASSERT_TRUE(unstageable);
    // The preview of a builtin tool needs the workspace, so this call is refused before an
    // approval is created for it.
    EXPECT_EQ(unstageable->outcome.output.value("code", ""), "invalid_tool_arguments");
    EXPECT_EQ(unstageable->outcome.error.value_or(""),
              "Quarn cannot stage this tool because its workspace environment is unavailable");
    // This tool has mode allow and skips staging, so the lack of a workspace shows up at execution
    // and under another code.
    auto no_workspace = gate("fs.read", {{"path", "a"}});
    ASSERT_TRUE(no_workspace);
    EXPECT_EQ(no_workspace->outcome.output.value("code", ""), "tool_environment_unavailable");
}

// Feeds one and the same attempt to the gate and to the worker. They share the code for bad
// arguments but name reader and verification failures differently, so neither set of codes can
// stand in for the other.
TEST_F(QuarnToolGateTest, MemoryReadCodesDifferBetweenGateAndWorker) {
    using Failure = QuarnMemoryReadAttempt::Failure;
    struct Case {
        Failure failure;
        std::string gate_code, worker_code;
    };
    const Case cases[] = {
        {Failure::arguments, "invalid_memory_query", "invalid_memory_query"},
        {Failure::reader, "canonical_memory_unavailable", "memory_read_failed"},
        {Failure::verification, "invalid_canonical_memory_result", "memory_contract_violation"},
        {Failure::none, "", ""},
    };
    for (const auto& c : cases) {
        // Captures the current case by reference, which holds because the reader is replaced on
        // each pass and once more after the loop.
        context.tools.read_memory = [&](const json&) {
            QuarnMemoryReadAttempt attempt;
            attempt.failure = c.failure;
            attempt.message = "step message";
            // Two records are claimed while the output lists none, so the recordCount expected
            // below must come from this field and not from counting the list.
            attempt.record_count = 2;
            attempt.agent_id = "quarn";
            attempt.output = {{"records", json::array()}};
            return attempt;
        };
        const auto call = tool_call("m", "memory.read", {{"query", "tea"}});
        auto gated = process_quarn_tool_call(context, run, call, 1);
        // The worker gets the tools and the environment directly instead of the whole context.
        auto worked = execute_quarn_tool_call(context.tools, context.tool_environment, run, call, 1);
        ASSERT_TRUE(gated);
        ASSERT_TRUE(worked);
        EXPECT_EQ(gated->outcome.output.value("code", ""), c.gate_code);
        EXPECT_EQ(worked->outcome.output.value("code", ""), c.worker_code);
        // A successful read differs too: the proofs have different wording, and agentId appears
        // only in the gate's receipt.
        if (c.failure == Failure::none) {
            EXPECT_EQ(gated->outcome.proof, "Quarn read canonical ORVEL Node memory");
            EXPECT_EQ(worked->outcome.proof, "Quarn read canonical ORVEL memory");
            EXPECT_TRUE(gated->outcome.receipt.contains("agentId"));
            EXPECT_TRUE(gated->outcome.receipt.contains("omittedMemoryIds"));
            EXPECT_FALSE(worked->outcome.receipt.contains("agentId"));
            EXPECT_EQ(worked->outcome.receipt.value("recordCount", 0), 2);
        }
    }
    // A failure to encode is the exception: it yields no outcome with a code, but makes the whole
    // gate call return an error.
    context.tools.read_memory = [](const json&) {
        QuarnMemoryReadAttempt attempt;
        attempt.failure = Failure::encoding;
        attempt.message = "cannot encode";
        return attempt;
    };
    auto encoding = process_quarn_tool_call(context, run, tool_call("m", "memory.read", {{"query", "q"}}), 1);
    ASSERT_FALSE(encoding);
    EXPECT_EQ(encoding.error(), "cannot encode");
}

// Checks three things about a batch: how many reads overlap, that the results keep the order of
// the calls, and that an exception in one worker leaves the others intact.
TEST_F(QuarnToolGateTest, ConcurrentReadsRunInChunksAndAStoppedWorkerFailsOnlyItsCall) {
    std::atomic<int> running{0}, peak{0};
    // Takes the place of the fixture's executor, so the executed list stays empty in this test.
    context.tools.execute_builtin = [&](const QuarnToolContext&, const std::string&,
                                       const json& arguments) -> Result<BuiltinToolExecution> {
        const int now = ++running;
        int seen = peak.load();
        // Raises the peak to now unless another thread got there first. A failed exchange loads
        // the current peak into seen: with now = 2 and a peak already at 2, seen becomes 2 and the
        // loop ends.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
        // Holds the call open for a moment, so that reads running side by side really overlap and
        // are counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Counted down before the throw below; otherwise the faulting call would stay counted and
        // raise the peak of the next pass.
        --running;
        if (arguments.value("path", "") == "throw") throw std::runtime_error("worker fault");
        BuiltinToolExecution execution;
        execution.summary = "read " + arguments.value("path", "");
        return execution;
    };
    const std::vector<quarn::ProviderToolCall> calls = {tool_call("a", "fs.read", {{"path", "1"}}),
                                                        tool_call("b", "fs.read", {{"path", "throw"}}),
                                                        tool_call("c", "fs.list", {{"path", "3"}})};
    // A call qualifies for a batch only if it could execute at once: wrong arguments or a needed
    // approval rule it out.
    EXPECT_TRUE(is_concurrent_read_call(store, calls[0]));
    EXPECT_FALSE(is_concurrent_read_call(store, tool_call("d", "fs.read", {{"bogus", 1}})));
    EXPECT_FALSE(is_concurrent_read_call(store, tool_call("e", "gated.allow", json::object())));
    // With 2, the three calls run as a pair and a single one. A concurrency of 0 has to work like
    // 1 rather than start nothing or everything.
    for (std::int64_t concurrency : {2, 0}) {
        // Without this reset, the second pass would still see the peak of 2 from the first and
        // fail its limit of 1.
        peak = 0;
        auto results = run_concurrent_read_batch(context, run, calls, 2, concurrency);
        ASSERT_TRUE(results) << results.error();
        ASSERT_EQ(results->size(), 3u);
        EXPECT_EQ((*results)[0].outcome.proof, "read 1");
        // The exception's own text does not appear; the call gets a fixed code and message, and
        // the batch as a whole still succeeds.
        EXPECT_EQ((*results)[1].outcome.output.value("code", ""), "tool_worker_failed");
        EXPECT_EQ((*results)[1].outcome.error.value_or(""), "A concurrent read worker stopped unexpectedly");
        EXPECT_TRUE((*results)[1].stop);
        EXPECT_EQ((*results)[2].outcome.proof, "read 3");
        // An upper bound only, since the scheduler may happen to run the reads one after the
        // other.
        EXPECT_LE(peak.load(), concurrency < 1 ? 1 : 2) << concurrency;
    }
}

}  // namespace
}  // namespace orvel
