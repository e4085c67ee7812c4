/*
 * Replaces the provider, the tools and the clocks of a run with in-memory closures, while registry
 * rows, permissions, runs and tool calls stay in the store. SetUp wires the closures into one
 * context; a test then queues answers, hands the context to the loop or the gate, and compares the
 * recorded requests, executions, events and stored rows. The closures capture the fixture or the
 * scripted provider by pointer, so both must stay in place while the context is used. Recorded
 * events and executions share one mutex, because tools can be called from several threads.
 */
#pragma once
// Helpers of the run loop tests: a store with a small registry of test tools, a
// provider that answers from a script, tools that answer from a script, hand-
// moved clocks and the events a run emitted.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "quarn/quarn_store_fixture.h"
#include "quarn/runtime/quarn_run_context.h"
#include "quarn/runtime/quarn_run_events.h"
#include "quarn/store/quarn_approvals.h"
#include "quarn/store/quarn_run_lifecycle.h"
#include "quarn/store/quarn_runs.h"
#include "quarn/store/quarn_runtime_settings.h"
#include "quarn/store/quarn_tool_calls.h"

namespace orvel::testing {

// The first two arguments are both strings, so swapping them still compiles; the tests put the
// registry tool id, such as fs.read, in the second.
inline quarn::ProviderToolCall tool_call(std::string id, std::string name, nlohmann::json arguments) {
    return {std::move(id), std::move(name), std::move(arguments)};
}

// Leaves the tool calls and the end reason at their defaults, so a test that needs a cut-off reply
// sets the end reason afterwards.
inline quarn::StreamedChatReply text_reply(std::string text) {
    quarn::StreamedChatReply reply;
    reply.reply.model = "test-model";
    reply.reply.text = std::move(text);
    return reply;
}

inline quarn::StreamedChatReply calls_reply(std::vector<quarn::ProviderToolCall> calls) {
    quarn::StreamedChatReply reply;
    reply.reply.model = "test-model";
    reply.reply.tool_calls = std::move(calls);
    return reply;
}

// One scripted answer: text fragments (each after moving the clock), then the reply or an error.
struct ScriptedAnswer {
    // A fail(...) value here plays a provider error; the fragments are still sent before it is
    // returned.
    Result<quarn::StreamedChatReply> reply;
    // Each pair is the wait, then the text: {80 ms, "Hello"} moves the clock by 80 ms and then
    // delivers "Hello".
    std::vector<std::pair<std::chrono::milliseconds, std::string>> fragments = {};
    // Runs once the request is recorded and before the first fragment, which lets a test move the
    // clock as if the provider had been slow.
    std::function<void()> before = {};
};

// Answers are used up from the front, one per call. Requests pile up across runs until a test
// clears them, so a test that counts per case must clear them itself.
struct ScriptedProvider {
    std::deque<ScriptedAnswer> answers;
    std::vector<quarn::ProviderChatRequest> requests;
    // When this is empty, the waits of the fragments are ignored and the text is sent at once.
    std::function<void(std::chrono::milliseconds)> advance;

    // The closure points back at this object and takes no lock, so the object must outlive it and
    // calls must come one at a time.
    QuarnProviderStream stream() {
        return [this](const quarn::ProviderChatRequest& request,
                      const quarn::TextDeltaSink& sink) -> Result<quarn::StreamedChatReply> {
            // Recorded before the script is checked, so a request beyond the last answer still
            // shows up in the count.
            requests.push_back(request);
            if (answers.empty()) return fail("scripted provider has no answer left");
            // Taken off the queue before any callback runs, so a hook that queues further answers
            // affects later calls and not this one.
            ScriptedAnswer answer = std::move(answers.front());
            answers.pop_front();
            if (answer.before) answer.before();
            for (const auto& [wait, fragment] : answer.fragments) {
                if (advance) advance(wait);
                sink(fragment);
            }
            // The reply is not assembled from the fragments; a test that wants the two to agree
            // has to write both texts to match.
            return answer.reply;
        };
    }
};

// The last system message of a request, where the loop puts its instruction.
inline std::string last_message_text(const quarn::ProviderChatRequest& request) {
    // Takes the last message whatever its role. A request without messages and a message without
    // content both give an empty string.
    return request.messages.empty() ? std::string() : request.messages.back().content.value_or("");
}

class QuarnRunFixture : public QuarnStoreFixture {
protected:
    ScriptedProvider provider;
    // Guards the events and executed lists below; the helpers that read them take it too, so they
    // must not be called while it is held.
    std::mutex mutex;
    std::vector<QuarnRunEvent> events;
    std::vector<std::pair<std::string, nlohmann::json>> executed;  // tool id, arguments
    std::function<void(const std::string&, const nlohmann::json&)> on_execute;
    // Moves only when a fragment's wait or a test moves it, so timeouts can be tested without real
    // waiting.
    std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // Does not follow mono: advancing the monotonic clock by 200 s leaves this time where it was.
    std::chrono::system_clock::time_point utc = std::chrono::sys_days{std::chrono::year{2026} / 12 / 17};
    QuarnRunContext context;

    void SetUp() override {
        provider.advance = [this](std::chrono::milliseconds by) { mono += by; };
        context.store = &store;
        context.provider = provider.stream();
        context.event_sink = [this](const QuarnRunEvent& event) {
            std::lock_guard lock(mutex);
            events.push_back(event);
        };
        context.clocks.monotonic = [this] { return mono; };
        context.clocks.utc = [this] { return utc; };
        context.tool_environment = QuarnToolContext{workspace.root(), std::chrono::seconds(120)};
        context.tools.execute_builtin = [this](const QuarnToolContext&, const std::string& tool_id,
                                               const nlohmann::json& arguments) -> Result<BuiltinToolExecution> {
            {
                // The lock ends with this inner block, before on_execute runs; a hook calling
                // executed_count would otherwise lock the same non-recursive mutex twice.
                std::lock_guard lock(mutex);
                executed.emplace_back(tool_id, arguments);
            }
            if (on_execute) on_execute(tool_id, arguments);
            // A call carrying "fail": true is already in the executed list at this point, so
            // counts include failed attempts. The arguments must be a JSON object, since value()
            // throws on other types.
            if (arguments.value("fail", false)) return fail("scripted failure of " + tool_id);
            BuiltinToolExecution execution;
            execution.summary = "Quarn ran " + tool_id;
            execution.result = {{"ok", true}, {"echo", arguments}};
            execution.output = execution.result;
            execution.receipt_details = {{"toolId", tool_id},
                                 {"argumentHash", sha256_hex_of_json_value(arguments)},
                                 {"outcome", "completed"}};
            return execution;
        };
        // This preview says test_preview and the registered one below says tool_request, so a test
        // can tell which builder the gate picked. Only this one receives the tool environment.
        context.tools.build_approval_preview = [](const QuarnToolContext&, const QuarnRegistryTool& tool,
                                                  const nlohmann::json& arguments) -> Result<nlohmann::json> {
            return nlohmann::json{{"kind", "test_preview"}, {"toolId", tool.tool_id}, {"arguments", arguments}};
        };
        context.tools.build_registered_preview = [](const QuarnRegistryTool& tool, const nlohmann::json& arguments) {
            return nlohmann::json{{"kind", "tool_request"}, {"tool", tool.tool_id}, {"arguments", arguments}};
        };
        use_test_tools();
    }

    // Registry rows and permissions written directly: the loop reads only these.
    void put_tool(const std::string& tool_id, const std::string& display_name, const std::string& source,
                  const std::string& capability, const std::string& risk, bool requires_approval, bool enabled,
                  const std::string& mode, bool permission_enabled = true, bool with_permission = true) {
        // Every tool put here shares this schema. Unknown properties are refused, so {"bogus": 1}
        // is invalid, and nothing is required, so an empty object is valid.
        const nlohmann::json schema = {{"type", "object"},
                                       {"additionalProperties", false},
                                       {"properties", {{"path", {{"type", "string"}}},
                                                       {"content", {{"type", "string"}}},
                                                       {"fail", {{"type", "boolean"}}},
                                                       {"query", {{"type", "string"}}},
                                                       {"context", nlohmann::json::object()}}},
                                       {"required", nlohmann::json::array()}};
        // Replacing lets a later call change a tool that exists already. A failed ASSERT leaves
        // only this helper, and the calling test carries on.
        ASSERT_TRUE(store.connection.run(
            "INSERT OR REPLACE INTO quarn_tool_registry (owner_account_ref, tool_id, display_name, description, "
            "source, capability, risk, requires_approval, proof_required, enabled, parameter_schema_json, "
            "registered_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, ?9, ?10, 'now', 'now')",
            store.owner_account_ref, tool_id, display_name, "Test tool " + tool_id, source, capability, risk,
            requires_approval ? 1 : 0, enabled ? 1 : 0, to_compact_json(schema)));
        // Deleted first, so that with_permission = false really leaves the tool without a
        // permission row even if an earlier call had added one.
        ASSERT_TRUE(store.connection.run("DELETE FROM quarn_tool_permissions WHERE owner_account_ref = ?1 AND tool_id = ?2",
                                         store.owner_account_ref, tool_id));
        if (with_permission) {
            ASSERT_TRUE(store.connection.run(
                "INSERT INTO quarn_tool_permissions (owner_account_ref, tool_id, enabled, approval_mode, updated_at) "
                "VALUES (?1, ?2, ?3, ?4, 'now')",
                store.owner_account_ref, tool_id, permission_enabled ? 1 : 0, mode));
        }
    }

    // Empties both tables, so a run is offered exactly the three tools below. The write tool needs
    // approval and therefore pauses a run.
    void use_test_tools() {
        ASSERT_TRUE(store.connection.run("DELETE FROM quarn_tool_permissions"));
        ASSERT_TRUE(store.connection.run("DELETE FROM quarn_tool_registry"));
        put_tool("fs.list", "List Directory", "builtin", "filesystem.list", "low", false, true, "allow");
        put_tool("fs.read", "Read File", "builtin", "filesystem.read", "low", false, true, "allow");
        put_tool("fs.write", "Write File", "builtin", "filesystem.write", "high", true, true, "ask");
    }

    // Rewrites the settings stored with one run, so the run must have been accepted before; other
    // runs keep theirs.
    void change_run_settings(const std::string& run_id, const std::function<void(QuarnRuntimeSettings&)>& change) {
        auto settings = read_quarn_run_settings(store, run_id);
        ASSERT_TRUE(settings) << settings.error();
        change(*settings);
        ASSERT_TRUE(store.connection.run("UPDATE quarn_runs SET runtime_config_json = ?1 WHERE run_id = ?2",
                                         write_quarn_runtime_settings_json(*settings), run_id));
    }

    // Uses EXPECT because ASSERT needs a void function. When the read fails, the test is marked
    // failed and goes on with a default run.
    QuarnRun reread(const std::string& run_id) {
        auto run = read_quarn_run(store, run_id);
        EXPECT_TRUE(run) << run.error();
        return run.value_or(QuarnRun{});
    }

    // Compares events in their serialised form, which also pins the field order and the spelling
    // of each line.
    std::vector<std::string> event_lines() {
        std::lock_guard lock(mutex);
        std::vector<std::string> lines;
        for (const auto& event : events) lines.push_back(write_quarn_run_event_json(event));
        return lines;
    }

    std::vector<QuarnRunEvent> events_of(QuarnRunEvent::Kind kind) {
        std::lock_guard lock(mutex);
        std::vector<QuarnRunEvent> out;
        for (const auto& event : events)
            if (event.kind == kind) out.push_back(event);
        return out;
    }

    std::size_t executed_count(const std::string& tool_id) {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const auto& [id, arguments] : executed) n += id == tool_id ? 1 : 0;
        return n;
    }

    // (tool id, status, code) of the run's stored calls in order.
    std::vector<std::tuple<std::string, std::string, std::string>> stored_calls(const std::string& run_id) {
        std::vector<std::tuple<std::string, std::string, std::string>> out;
        // Insertion order: the calls of one batch share their request time.
        auto ids = store.connection.query_all(
            "SELECT tool_call_id FROM quarn_tool_calls WHERE run_id = ?1 ORDER BY rowid",
            [](const db::Statement& row) { return row.column_text(0); }, run_id);
        EXPECT_TRUE(ids) << ids.error();
        if (!ids) return out;
        for (const auto& id : *ids) {
            auto call = read_quarn_tool_call(store, id);
            EXPECT_TRUE(call) << call.error();
            if (!call) continue;
            // The code is looked up only in an object; a call whose output is null or another type
            // gives an empty code.
            out.emplace_back(call->tool_id, call->status,
                             call->output.is_object() ? call->output.value("code", std::string()) : std::string());
        }
        return out;
    }
};

}  // namespace orvel::testing
