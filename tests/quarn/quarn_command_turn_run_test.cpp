#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <future>
#include <sstream>
#include <thread>
#include <utility>

#include "commands/fake_command_shell.h"
#include "fixtures/wait_until.h"
#include "quarn/commands/quarn_approval_commands.h"
#include "quarn/commands/quarn_store_commands.h"
#include "quarn/commands/quarn_turn_commands.h"
#include "quarn/quarn_command_state.h"
#include "quarn/quarn_command_turn_fixture.h"
#include "quarn/runtime/quarn_run_executor.h"
#include "quarn/store/quarn_approvals.h"
#include "quarn/store/quarn_recovery.h"
#include "quarn/store/quarn_runs.h"
#include "quarn/store/quarn_store.h"
#include "quarn/store/quarn_transaction.h"
#include "quarn/tools/quarn_spoken_approval.h"

namespace orvel {
namespace {

using nlohmann::json;

class QuarnTurnCommands : public testing::QuarnTurnFixture {
protected:
    static QuarnTurnInput turn(std::string request_id, std::string content) {
        QuarnTurnInput input;
        input.request_id = std::move(request_id);
        input.content = std::move(content);
        return input;
    }

    std::string read_file(const std::string& name) {
        std::ifstream in(workspace.root() / name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // A turn whose reply asks to write note.txt (by default by its absolute path), left waiting for the approval.
    std::pair<QuarnTurnResult, std::string> staged_write(const std::string& request_id,
                                                         std::optional<std::string> path = std::nullopt) {
        script(write_reply(path.value_or((std::filesystem::canonical(workspace.root()) / "note.txt").string()),
                           "hello from quarn\n"));
        auto accepted = quarn::execute_quarn_turn(sink(), context, turn(request_id, "Write the note"));
        EXPECT_TRUE(accepted) << accepted.error();
        if (!accepted) return {};
        events_until(accepted->run.run_id, 1, {"approval_pending", "run_finished", "run_error"});
        // The run's thread ends after the pending event: a test that fails or
        // approves the run must not meet its last reading of the run's status.
        testing::wait_for_threads_named("quarn-");
        auto snapshot = quarn::read_quarn_runtime_snapshot(context);
        EXPECT_TRUE(snapshot && snapshot->pending_approvals.size() == 1);
        if (!snapshot || snapshot->pending_approvals.empty()) return {*accepted, ""};
        return {*accepted, snapshot->pending_approvals.front().approval_id};
    }
};

TEST_F(QuarnTurnCommands, ATurnRunsOnItsThreadToTheAssistantText) {
    script(text_reply("Hello from the loopback model"));
    auto accepted = quarn::execute_quarn_turn(sink(), context, turn("request-1", "Say hello"));
    ASSERT_TRUE(accepted) << accepted.error();
    const std::string run_id = accepted->run.run_id;
    // The command returns the queued run; the model work happens on the thread.
    EXPECT_EQ(accepted->run.status, "queued");
    EXPECT_FALSE(accepted->assistant_message);

    const auto events = events_until(run_id);
    const auto types = types_of(events);
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types.front(), "run_started");
    EXPECT_EQ(events.at(1)["type"], "status");
    EXPECT_EQ(events.at(1)["phase"], "preparing");
    EXPECT_EQ(types.back(), "run_finished");
    EXPECT_EQ(events.back()["outcome"], "completed");

    auto view = quarn::read_quarn_conversation(context, accepted->conversation_id);
    ASSERT_TRUE(view) << view.error();
    ASSERT_FALSE(view->messages.empty());
    EXPECT_EQ(view->messages.back().role, "assistant");
    EXPECT_EQ(view->messages.back().content, "Hello from the loopback model");

    // Without a memory session the prompt carries the fixed node context block.
    ASSERT_GE(server_.request_count(), 1u);
    const auto body = json::parse(server_.requests().front().body);
    const std::string quoted = json(std::string(quarn::kQuarnNodeContextFallback)).dump();
    EXPECT_NE(body.dump().find(quoted.substr(1, quoted.size() - 2)), std::string::npos);

    // The same request again answers the stored turn and starts nothing.
    const auto calls = server_.request_count();
    auto again = quarn::execute_quarn_turn(sink(), context, turn("request-1", "Say hello"));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->run.run_id, run_id);
    EXPECT_EQ(again->run.status, "completed");
    ASSERT_TRUE(again->assistant_message);
    EXPECT_EQ(again->assistant_message->content, "Hello from the loopback model");
    EXPECT_EQ(types_of(events_until(run_id)).size(), types.size());
    EXPECT_EQ(server_.request_count(), calls);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_runs"), 1);

    auto reused = quarn::execute_quarn_turn(sink(), context, turn("request-1", "Something else"));
    ASSERT_FALSE(reused);
    EXPECT_EQ(reused.error(), "Quarn request id was reused with different turn input");
}

TEST_F(QuarnTurnCommands, AnUnverifiedProviderFailsTheRunBeforeAnyModelCall) {
    provider_status = "stored_unverified";
    auto accepted = quarn::execute_quarn_turn(sink(), context, turn("request-unverified", "Hi"));
    ASSERT_TRUE(accepted) << accepted.error();
    const auto events = events_until(accepted->run.run_id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "run_finished");
    EXPECT_EQ(events.back()["outcome"], "failed");
    const auto run = stored_run(accepted->run.run_id);
    EXPECT_EQ(run.error_code, "provider_not_verified");
    EXPECT_EQ(run.error_message, "Quarn requires successful live provider verification before dispatch");
    EXPECT_EQ(server_.request_count(), 0u);

    // A failed run may be retried; the retry records its source.
    provider_status = "verified";
    script(text_reply("Second time lucky"));
    auto retried = quarn::retry_quarn_run(sink(), context, "  " + accepted->run.run_id + " ");
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(retried->run.retry_of_run_id, accepted->run.run_id);
    const auto retry_events = events_until(retried->run.run_id);
    ASSERT_FALSE(retry_events.empty());
    EXPECT_EQ(retry_events.back()["outcome"], "completed");

    auto completed = quarn::retry_quarn_run(sink(), context, retried->run.run_id);
    ASSERT_FALSE(completed);
    EXPECT_EQ(completed.error(), "Only failed, interrupted, or approval-gated Quarn runs may be retried");
}

TEST_F(QuarnTurnCommands, ApprovingAStagedWriteWritesTheFileOnceAndCompletes) {
    auto [accepted, approval_id] = staged_write("request-write");
    ASSERT_FALSE(approval_id.empty());
    const std::string run_id = accepted.run.run_id;
    EXPECT_EQ(stored_run(run_id).status, "requires_action");
    EXPECT_FALSE(std::filesystem::exists(workspace.root() / "note.txt"));

    script(text_reply("The note is written."));
    auto approved = quarn::resolve_quarn_tool_approval(sink(), context, {"  " + approval_id + " ", true});
    ASSERT_TRUE(approved) << approved.error();
    // The answer is the run as it stood before the worker did anything.
    EXPECT_EQ(approved->run.status, "requires_action");

    // The worker's events follow the staging run's own: resuming, the tool, its result, ... the end.
    const auto events = events_until(run_id);
    const auto resuming = std::find_if(events.begin(), events.end(), [](const json& event) {
        return event["type"] == "status" && event["phase"] == "resuming";
    });
    ASSERT_NE(resuming, events.end());
    ASSERT_GE(events.end() - resuming, 4);
    EXPECT_EQ((resuming + 1)->at("type"), "tool_call");
    EXPECT_EQ((resuming + 1)->at("name"), "fs.write");
    EXPECT_EQ((resuming + 2)->at("type"), "tool_result");
    EXPECT_EQ(events.back()["type"], "run_finished");
    EXPECT_EQ(events.back()["outcome"], "completed");
    EXPECT_EQ(read_file("note.txt"), "hello from quarn\n");
    EXPECT_EQ(stored_run(run_id).status, "completed");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_tool_approvals WHERE status = 'approved'"), 1);
    // Without a memory session the new run carried the fixed block; the resumed one carries no memory at all.
    const auto requests = server_.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_NE(requests.front().body.find("SupportingMemory:\\nORVEL Node Context"), std::string::npos);
    EXPECT_EQ(requests.back().body.find("SupportingMemory"), std::string::npos) << requests.back().body;
    EXPECT_EQ(requests.back().body.find("ORVEL Node Context"), std::string::npos);

    // The decision is spent: neither a second approval nor a rejection runs anything.
    std::filesystem::remove(workspace.root() / "note.txt");
    for (bool approve : {true, false}) {
        auto again = quarn::resolve_quarn_tool_approval(sink(), context, {approval_id, approve});
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), "Quarn tool approval is no longer pending");
    }
    EXPECT_FALSE(std::filesystem::exists(workspace.root() / "note.txt"));
}

// The store refuses a write after the staging batch is stored. An approval answered the moment it
// is announced finds the run already failed and stops with that said; nothing runs, and the run
// keeps the staging worker's failure.
TEST_F(QuarnTurnCommands, AnApprovalAnsweredAtOnceAfterAStoreErrorFindsTheFailedRun) {
    // The first opening of the store creates its tables.
    ASSERT_TRUE(quarn::read_quarn_runtime_snapshot(context));
    auto refused = workspace.connection().run(
        "CREATE TRIGGER refuse_iteration_end BEFORE UPDATE OF status ON quarn_run_iterations "
        "WHEN NEW.status = 'completed' BEGIN SELECT RAISE(ABORT, 'the disk refused the write'); END");
    ASSERT_TRUE(refused) << refused.error();
    script(write_reply((std::filesystem::canonical(workspace.root()) / "note.txt").string(), "hello\n"));
    const auto record = sink();
    std::vector<std::string> answers;
    const QuarnRunEventSink answering = [&, record](const QuarnRunEvent& event) {
        record(event);
        if (event.kind != QuarnRunEvent::Kind::approval_pending) return;
        auto approved = quarn::apply_quarn_tool_approval(context, {event.text, true}, record);
        answers.push_back(approved ? std::string("<approved>") : approved.error());
    };
    auto accepted = quarn::execute_quarn_turn(answering, context, turn("request-refused-write", "Write the note"));
    ASSERT_TRUE(accepted) << accepted.error();
    const auto run_id = accepted->run.run_id;
    events_until(run_id);
    testing::wait_for_threads_named("quarn-");

    EXPECT_EQ(answers, std::vector<std::string>{"Quarn approval run is not waiting for an action"});
    std::vector<json> ends;
    for (const auto& event : events_until(run_id))
        if (event["type"] == "run_finished" || event["type"] == "run_error") ends.push_back(event);
    ASSERT_EQ(ends.size(), 1u) << json(ends).dump();
    EXPECT_NE(ends[0].value("message", "").find("the disk refused the write"), std::string::npos) << ends[0].dump();
    const auto run = stored_run(run_id);
    EXPECT_EQ(run.status, "failed");
    EXPECT_EQ(run.error_code.value_or(""), "background_worker_failed");
    EXPECT_FALSE(std::filesystem::exists(workspace.root() / "note.txt"));
    ASSERT_TRUE(workspace.connection().run("DROP TRIGGER refuse_iteration_end"));
}

// The same refused write in a run resumed by an approval: the run is failed as the approval
// worker fails it, before its next approval is heard of.
TEST_F(QuarnTurnCommands, AResumedRunThatFailsAfterStagingAgainIsFailedAsTheApprovalWorkersRun) {
    auto [accepted, approval_id] = staged_write("request-write-twice");
    ASSERT_FALSE(approval_id.empty());
    const std::string run_id = accepted.run.run_id;
    auto refused = workspace.connection().run(
        "CREATE TRIGGER refuse_iteration_end BEFORE UPDATE OF status ON quarn_run_iterations "
        "WHEN NEW.status = 'completed' BEGIN SELECT RAISE(ABORT, 'the disk refused the write'); END");
    ASSERT_TRUE(refused) << refused.error();
    script(write_reply((std::filesystem::canonical(workspace.root()) / "second.txt").string(), "again\n"));
    std::vector<std::string> heard_at;  // the run's status when each approval was announced
    const auto record = sink();
    const QuarnRunEventSink watching = [&, record](const QuarnRunEvent& event) {
        record(event);
        if (event.kind == QuarnRunEvent::Kind::approval_pending) heard_at.push_back(stored_run(event.run_id).status);
    };
    auto approved = quarn::resolve_quarn_tool_approval(watching, context, {approval_id, true});
    ASSERT_TRUE(approved) << approved.error();
    events_until(run_id);
    testing::wait_for_threads_named("quarn-");

    EXPECT_EQ(heard_at, std::vector<std::string>{"failed"});
    EXPECT_EQ(read_file("note.txt"), "hello from quarn\n");
    EXPECT_FALSE(std::filesystem::exists(workspace.root() / "second.txt"));
    const auto run = stored_run(run_id);
    EXPECT_EQ(run.status, "failed");
    EXPECT_EQ(run.error_code.value_or(""), "approval_worker_failed");
    ASSERT_TRUE(workspace.connection().run("DROP TRIGGER refuse_iteration_end"));
}

// The provider key, and on the first load a side effect: what happens while a
// resumed run restores its provider.
class SecretsWithSideEffect final : public ProviderCredentialStore {
public:
    std::function<void()> on_first_load;
    Result<std::string> load(std::string_view service, std::string_view account) override {
        if (auto effect = std::exchange(on_first_load, nullptr)) effect();
        return key_.load(service, account);
    }
    Status store(std::string_view service, std::string_view account, std::string_view secret) override {
        return key_.store(service, account, secret);
    }

private:
    testing::TurnFixtureProviderSecrets key_;
};

// A resumed run whose requesting message is gone, before the resume or while it
// restores the provider, answers the store's error: the run stays as the approval
// left it and no model is asked, with or without a memory node to read.
TEST_F(QuarnTurnCommands, AResumeWhoseRequestingMessageIsGoneAnswersTheStoresError) {
    for (const bool while_restoring : {false, true}) {
        SCOPED_TRACE(while_restoring ? "gone while the provider is restored" : "gone before the resume");
        auto [accepted, approval_id] = staged_write(while_restoring ? "request-gone-late" : "request-gone");
        ASSERT_FALSE(approval_id.empty());
        const std::string run_id = accepted.run.run_id;
        const auto remove_message = [&] {
            auto db = workspace.connection();
            ASSERT_TRUE(db.execute("PRAGMA foreign_keys = OFF"));
            ASSERT_TRUE(db.run("DELETE FROM quarn_messages WHERE message_id = ?1", accepted.run.requester_message_id));
        };
        auto secrets = std::make_shared<SecretsWithSideEffect>();
        if (while_restoring) secrets->on_first_load = remove_message;
        else remove_message();
        auto resuming_context = context;
        resuming_context.credential_store = secrets;

        // Held as the approval worker holds it, so no opening takes the queued run for a gone one.
        const QuarnLiveRunRegistration live(run_id);
        auto store = open_quarn_store(*context.store, workspace.authority());
        ASSERT_TRUE(store) << store.error();
        // The run as an approval hands it on.
        const auto run = run_quarn_transaction(store->connection, [&] {
            return resolve_quarn_approval_run(*store, run_id, "queued", std::nullopt, std::nullopt);
        });
        ASSERT_TRUE(run) << run.error();
        const auto calls = server_.request_count();
        const auto resumed = quarn::execute_accepted_quarn_run(resuming_context, *store, *run, nullptr, sink(),
                                                               quarn::quarn_resume_gate_texts());
        const auto missing = read_quarn_message(*store, accepted.run.requester_message_id);
        ASSERT_FALSE(missing);
        EXPECT_EQ(resumed ? std::string("<resumed>") : resumed.error(), missing.error());
        const auto after = stored_run(run_id);
        EXPECT_EQ(after.status, "queued");
        EXPECT_FALSE(after.error_code);
        EXPECT_EQ(server_.request_count(), calls);
        // The next case stages an approval of its own.
        ASSERT_TRUE(workspace.connection().run("UPDATE quarn_tool_approvals SET status = 'expired' WHERE approval_id = ?1",
                                               approval_id));
    }
}

// Providers that number calls per answer give a later turn's call the id of an
// earlier one: each result still answers its own call, and both turns stand.
TEST_F(QuarnTurnCommands, TwoTurnsWhoseCallsShareAnIdBothWriteTheirFiles) {
    std::optional<std::string> conversation;
    for (const std::string name : {"first.txt", "second.txt"}) {
        auto call = write_reply(name, "from " + name + "\n");
        call.tool_calls.front().id = "call_w1";
        script(std::move(call));
        auto input = turn("request-" + name, "Write " + name);
        input.conversation_id = conversation;
        auto accepted = quarn::execute_quarn_turn(sink(), context, input);
        ASSERT_TRUE(accepted) << accepted.error();
        conversation = accepted->conversation_id;
        const std::string run_id = accepted->run.run_id;
        events_until(run_id, 1, {"approval_pending", "run_finished", "run_error"});
        testing::wait_for_threads_named("quarn-");
        auto snapshot = quarn::read_quarn_runtime_snapshot(context);
        ASSERT_TRUE(snapshot && snapshot->pending_approvals.size() == 1) << name;

        script(text_reply("Wrote " + name + "."));
        auto approved =
            quarn::resolve_quarn_tool_approval(sink(), context, {snapshot->pending_approvals.front().approval_id, true});
        ASSERT_TRUE(approved) << approved.error();
        const auto events = events_until(run_id);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["type"], "run_finished") << events.back().dump();
        EXPECT_EQ(events.back()["outcome"], "completed") << events.back().dump();
        testing::wait_for_threads_named("quarn-");
        EXPECT_EQ(stored_run(run_id).status, "completed") << name;
        EXPECT_EQ(read_file(name), "from " + name + "\n");
    }
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_account_quarantine WHERE source_table = "
                   "'quarn_messages.provider_history'"),
              0);
    // The last request carried both turns, each result after its own call.
    const auto bodies = provider_.accepted_bodies();
    ASSERT_EQ(bodies.size(), 4u);
    std::vector<std::string> roles;
    for (const auto& message : bodies.back()["messages"])
        if (message["role"] == "assistant" || message["role"] == "tool")
            roles.push_back(message["role"].get<std::string>() +
                            (message.contains("tool_call_id") ? ":" + message["tool_call_id"].get<std::string>() : ""));
    EXPECT_EQ(roles, (std::vector<std::string>{"assistant", "tool:call_w1", "assistant", "assistant",
                                               "tool:call_w1"}));
    EXPECT_TRUE(provider_.refusals().empty());
}

// Gemini's answers carry no call ids; without "responseId" every answer's first
// call gets the same fallback id.
class QuarnGeminiTurnCommands : public QuarnTurnCommands {
protected:
    QuarnGeminiTurnCommands() {
        env_.set("ORVEL_GOOGLE_BASE_URL", gemini_.base_url());
        context.store->vault_credentials = [this](db::Connection&, std::string_view)
            -> Result<std::optional<QuarnVaultCredential>> {
            return QuarnVaultCredential{"Gemini", "api_key", "vault-ref", provider_status};
        };
    }
    testing::StrictProviderServer gemini_{testing::ProviderApi::gemini_generate_content};
};

TEST_F(QuarnGeminiTurnCommands, AnswersWithoutAResponseIdKeepBothTurns) {
    quarn::QuarnRuntimeSettingsCommandInput settings;
    settings.settings.model = "gemini-2.5-flash";
    auto saved = quarn::update_quarn_runtime_settings(context, settings);
    ASSERT_TRUE(saved) << saved.error();

    std::optional<std::string> conversation;
    for (const std::string name : {"first.txt", "second.txt"}) {
        auto call = write_reply(name, "from " + name + "\n");
        call.without_response_id = true;
        gemini_.script(std::move(call));
        auto input = turn("request-gemini-" + name, "Write " + name);
        input.conversation_id = conversation;
        auto accepted = quarn::execute_quarn_turn(sink(), context, input);
        ASSERT_TRUE(accepted) << accepted.error();
        conversation = accepted->conversation_id;
        const std::string run_id = accepted->run.run_id;
        events_until(run_id, 1, {"approval_pending", "run_finished", "run_error"});
        testing::wait_for_threads_named("quarn-");
        auto snapshot = quarn::read_quarn_runtime_snapshot(context);
        ASSERT_TRUE(snapshot && snapshot->pending_approvals.size() == 1) << name;

        gemini_.script(text_reply("Wrote " + name + "."));
        auto approved =
            quarn::resolve_quarn_tool_approval(sink(), context, {snapshot->pending_approvals.front().approval_id, true});
        ASSERT_TRUE(approved) << approved.error();
        const auto events = events_until(run_id);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["outcome"], "completed") << events.back().dump();
        testing::wait_for_threads_named("quarn-");
        EXPECT_EQ(read_file(name), "from " + name + "\n");
    }
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_account_quarantine WHERE source_table = "
                   "'quarn_messages.provider_history'"),
              0);
    // Each function response follows its own call in the last request.
    const auto bodies = gemini_.accepted_bodies();
    ASSERT_EQ(bodies.size(), 4u);
    std::vector<std::string> parts;
    for (const auto& content : bodies.back()["contents"])
        for (const auto& part : content["parts"]) {
            if (part.contains("functionCall")) parts.push_back("call");
            if (part.contains("functionResponse")) parts.push_back("response");
        }
    EXPECT_EQ(parts, (std::vector<std::string>{"call", "response", "call", "response"}));
    EXPECT_TRUE(gemini_.refusals().empty());
    EXPECT_EQ(server_.request_count(), 0u);
}

// The model is told the root only, so it names the file relative to it.
TEST_F(QuarnTurnCommands, ARelativeWriteIsStagedApprovedOnceAndWrittenInsideTheWorkspace) {
    auto [accepted, approval_id] = staged_write("request-relative", "note.txt");
    ASSERT_FALSE(approval_id.empty());
    const std::string run_id = accepted.run.run_id;
    // The preview the user approves names the file inside the workspace.
    auto snapshot = quarn::read_quarn_runtime_snapshot(context);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->pending_approvals.at(0).preview["path"],
              (std::filesystem::canonical(workspace.root()) / "note.txt").string());
    EXPECT_EQ(stored_run(run_id).status, "requires_action");
    EXPECT_FALSE(std::filesystem::exists(workspace.root() / "note.txt"));

    script(text_reply("The note is written."));
    auto approved = quarn::resolve_quarn_tool_approval(sink(), context, {approval_id, true});
    ASSERT_TRUE(approved) << approved.error();
    const auto events = events_until(run_id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "run_finished");
    EXPECT_EQ(events.back()["outcome"], "completed");
    EXPECT_EQ(read_file("note.txt"), "hello from quarn\n");
    EXPECT_EQ(stored_run(run_id).status, "completed");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_tool_approvals WHERE status = 'approved'"), 1);
    for (const auto& refusal : provider_.refusals()) ADD_FAILURE() << refusal.rule << ": " << refusal.body;
}

// A model asking for the app's own files gets a sentence for each call; nothing
// of them reaches the model, nothing is staged, and they keep their content.
TEST_F(QuarnTurnCommands, ATurnAskingForTheAppsOwnFilesGetsASentenceAndTheFilesStayTheAppsOwn) {
    const auto root = std::filesystem::canonical(workspace.root());
    std::filesystem::create_directories(root / "system");
    std::filesystem::create_directories(root / "vault");
    std::ofstream(root / "system" / "account.json") << "{\"email\":\"owner-4711@example.test\"}\n";
    std::ofstream(root / "vault" / "provider.json") << "{\"credentialRef\":\"vault-ref-4711\"}\n";
    std::ofstream(root / "system" / "workspace.lock") << "held-4711\n";

    const std::pair<const char*, json> calls[] = {
        {"fs.read", {{"path", "system/account.json"}}},
        {"fs.list", {{"path", (root / "vault").string()}}},
        {"fs.write", {{"path", (root / "system" / "workspace.lock").string()}, {"content", "taken over\n"}}},
        {"fs.write", {{"path", (root / "vault" / "provider.json").string()}, {"content", "{}\n"}}},
    };
    int turns = 0;
    for (const auto& [tool, arguments] : calls) {
        script(tool_reply(tool, arguments));
        auto accepted = quarn::execute_quarn_turn(sink(), context,
                                                  turn("request-app-files-" + std::to_string(++turns), "Use that file"));
        ASSERT_TRUE(accepted) << accepted.error();
        const auto events = events_until(accepted->run.run_id, 1, {"approval_pending", "run_finished", "run_error"});
        ASSERT_FALSE(events.empty()) << tool;
        EXPECT_NE(events.back()["type"], "approval_pending") << tool;
        testing::wait_for_threads_named("quarn-");
        // A refused read ends the run with the sentence; a refused write is not staged and the model is told.
        const auto run = stored_run(accepted->run.run_id);
        const std::string told = run.error_message.value_or("") + server_.requests().back().body;
        EXPECT_NE(told.find(" holds ORVEL OS's own records, which the agent's file tools do not list, read or change."),
                  std::string::npos)
            << tool << ": " << told;
    }
    for (const auto& request : server_.requests())
        for (const char* content : {"owner-4711", "vault-ref-4711", "held-4711"})
            EXPECT_EQ(request.body.find(content), std::string::npos) << request.body;
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_tool_approvals"), 0);
    EXPECT_EQ(read_file("system/workspace.lock"), "held-4711\n");
    EXPECT_EQ(read_file("vault/provider.json"), "{\"credentialRef\":\"vault-ref-4711\"}\n");
    EXPECT_EQ(read_file("system/account.json"), "{\"email\":\"owner-4711@example.test\"}\n");
}

TEST_F(QuarnTurnCommands, TwoApprovalsOfOneCallRunTheEffectOnceAndKeepTheRun) {
    auto [accepted, approval_id] = staged_write("request-twice");
    ASSERT_FALSE(approval_id.empty());
    script(text_reply("Written once."));
    auto first = quarn::resolve_quarn_tool_approval(sink(), context, {approval_id, true});
    auto second = quarn::resolve_quarn_tool_approval(sink(), context, {approval_id, true});
    ASSERT_TRUE(first) << first.error();
    // The second either finds the decision taken or its worker stops at the claim.
    if (!second) {
        EXPECT_EQ(second.error(), "Quarn tool approval is no longer pending");
    }
    events_until(accepted.run.run_id);
    // Both decisions have ended: nothing either says comes after the run's end.
    testing::wait_for_threads_named("quarn-");
    const auto events = events_until(accepted.run.run_id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "run_finished") << events.back().dump();
    EXPECT_EQ(events.back()["outcome"], "completed");
    // Only the decision that ran the effect said the run was resuming.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const json& event) { return event["type"] == "status" && event["phase"] == "resuming"; }),
              1);
    EXPECT_EQ(stored_run(accepted.run.run_id).status, "completed");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_receipts WHERE kind = 'tool' AND status = 'completed'"), 1);
    EXPECT_EQ(read_file("note.txt"), "hello from quarn\n");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_tool_approvals WHERE status = 'approved'"), 1);
}

TEST_F(QuarnTurnCommands, RejectingFailsTheRunAndWritesNothing) {
    auto [accepted, approval_id] = staged_write("request-reject");
    ASSERT_FALSE(approval_id.empty());
    auto rejected = quarn::resolve_quarn_tool_approval(sink(), context, {approval_id, false});
    ASSERT_TRUE(rejected) << rejected.error();
    EXPECT_EQ(rejected->run.status, "failed");
    EXPECT_EQ(rejected->run.error_code, "tool_approval_rejected");
    const auto events = events_until(accepted.run.run_id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "run_finished");
    EXPECT_EQ(events.back()["outcome"], "failed");
    EXPECT_FALSE(std::filesystem::exists(workspace.root() / "note.txt"));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_tool_approvals WHERE status = 'rejected'"), 1);

    for (const auto& [id, error] : std::vector<std::pair<std::string, std::string>>{
             {approval_id, "Quarn tool approval is no longer pending"},
             {"   ", "Choose a pending Quarn tool approval"}}) {
        auto again = quarn::resolve_quarn_tool_approval(sink(), context, {id, false});
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), error);
    }
}

TEST_F(QuarnTurnCommands, AFileChangedAfterStagingRefusesTheApproval) {
    auto [accepted, approval_id] = staged_write("request-drift");
    ASSERT_FALSE(approval_id.empty());
    std::ofstream(workspace.root() / "note.txt") << "edited by the user\n";
    auto approved = quarn::resolve_quarn_tool_approval(sink(), context, {approval_id, true});
    ASSERT_TRUE(approved) << approved.error();
    const auto events = events_until(accepted.run.run_id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "run_error");
    EXPECT_EQ(events.back()["message"],
              "The staged tool preview changed before approval; review a fresh preview instead");
    EXPECT_EQ(read_file("note.txt"), "edited by the user\n");
    EXPECT_EQ(stored_run(accepted.run.run_id).error_code, "approval_worker_failed");
    // The effect never ran, so the approval stays pending, yet the failed run can no longer take it.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_tool_approvals WHERE status = 'pending'"), 1);
}

TEST_F(QuarnTurnCommands, PermissionsAreValidatedAndStored) {
    auto denied = quarn::set_quarn_tool_permission(context, {"fs.write", true, "deny"});
    ASSERT_TRUE(denied) << denied.error();
    EXPECT_EQ(denied->tool_id, "fs.write");
    EXPECT_EQ(denied->approval_mode, "deny");
    const std::pair<QuarnToolPermissionUpdate, std::string_view> refused[] = {
        {{"fs.write", true, "Ask"}, "Quarn tool approval mode must be allow, ask, or deny"},
        {{"no.such.tool", true, "ask"}, "Quarn tool is not registered: "},
    };
    for (const auto& [update, error] : refused) {
        auto result = quarn::set_quarn_tool_permission(context, update);
        ASSERT_FALSE(result) << update.tool_id;
        EXPECT_TRUE(result.error().starts_with(error)) << result.error();
    }
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_tool_permissions WHERE tool_id = 'fs.write' AND approval_mode = 'deny'"),
              1);
}

TEST_F(QuarnTurnCommands, CancellingARunningTurnEndsItCancelled) {
    script(text_reply("Too late"));
    // Cancels while the provider call is in flight: the server holds the request and has
    // not answered it yet.
    std::promise<std::string> id_known;
    std::shared_future<std::string> id = id_known.get_future().share();
    std::promise<Result<QuarnRun>> requested;
    provider_.set_reply_chooser([&](const json&) -> std::optional<testing::ScriptedModelReply> {
        requested.set_value(quarn::cancel_quarn_run(context, " " + id.get() + " "));
        return std::nullopt;
    });
    auto accepted = quarn::execute_quarn_turn(sink(), context, turn("request-cancel", "Take your time"));
    ASSERT_TRUE(accepted) << accepted.error();
    const std::string run_id = accepted->run.run_id;
    id_known.set_value(run_id);
    const auto events = events_until(run_id);
    provider_.set_reply_chooser({});
    auto cancel_answer = requested.get_future();
    ASSERT_EQ(cancel_answer.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "no provider call came";
    const auto cancelled = cancel_answer.get();
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_TRUE(cancelled->cancellation_requested);
    EXPECT_EQ(cancelled->status, "cancelling");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "run_finished") << events.back().dump();
    EXPECT_EQ(events.back()["outcome"], "cancelled");
    EXPECT_EQ(stored_run(run_id).status, "cancelled");
}

TEST_F(QuarnTurnCommands, AnApprovalOfACancelledRunNeverRunsItsEffect) {
    auto [accepted, approval_id] = staged_write("request-late-approval");
    ASSERT_FALSE(approval_id.empty());
    // The run gives up waiting (as a worker failure would leave it).
    ASSERT_TRUE(quarn::fail_quarn_run_after_approval_worker_error(context, accepted.run.run_id, "gave up"));
    EXPECT_EQ(stored_run(accepted.run.run_id).error_code, "approval_worker_failed");
    auto approved = quarn::resolve_quarn_tool_approval(sink(), context, {approval_id, true});
    ASSERT_TRUE(approved) << approved.error();
    const auto events = events_until(accepted.run.run_id, 1, {"run_error", "run_finished"});
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "run_error");
    EXPECT_FALSE(std::filesystem::exists(workspace.root() / "note.txt"));
    EXPECT_EQ(stored_run(accepted.run.run_id).status, "failed");
}

TEST(QuarnWorkerThreadNames, TakeTwelveCharactersOfTheLastPart) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"quarn.run.0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e", "quarn-run-0b1c2d3e-4f5"},
        {"0123456789abcdefXYZ", "quarn-run-0123456789ab"},
        {"quarn.run.short", "quarn-run-short"},
    };
    for (const auto& [run_id, name] : cases) EXPECT_EQ(quarn::quarn_worker_thread_name("quarn-run-", run_id), name);
}

TEST_F(QuarnTurnCommands, SignedOutTheCommandsAnswerTheAuthorityError) {
    sign_out();
    testing::CommandHarness harness;
    harness.states.manage(started_quarn_state());
    const std::pair<std::string_view, std::string_view> commands[] = {
        {"execute_quarn_turn", R"({"input":{"requestId":"r-1","content":"hi"}})"},
        {"retry_quarn_run", R"({"runId":"quarn.run.x"})"},
        {"cancel_quarn_run", R"({"runId":"quarn.run.x"})"},
        {"resolve_quarn_tool_approval", R"({"input":{"approvalId":"a","approve":true}})"},
        {"set_quarn_tool_permission", R"({"input":{"toolId":"fs.write","enabled":true,"approvalMode":"ask"}})"},
    };
    for (const auto& [name, arguments] : commands)
        EXPECT_EQ(testing::rejection_text(harness.call(name, std::string(arguments))),
                  kAccountAuthoritySignInRequired)
            << name;
    auto direct = quarn::execute_quarn_turn(sink(), context, turn("r-2", "hi"));
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(), kAccountAuthoritySignInRequired);
    EXPECT_EQ(harness.shell.sink.events.size(), 0u);
}

TEST_F(QuarnTurnCommands, TheDispatcherStartsTheTurnAndItsEventsReachTheShell) {
    platform::ScopedCredentialStoreForTesting keys(std::make_shared<platform::MemoryCredentialStore>());
    testing::CommandHarness harness;
    auto state = started_quarn_state();
    state->requires_account_session = false;
    harness.states.manage(state);

    // No provider in the vault: the run is recorded, then fails before any model call.
    auto reply = harness.call("execute_quarn_turn", R"({"input":{"requestId":"r-shell","content":"hi"}})");
    ASSERT_FALSE(reply.is_error) << reply.json;
    const auto turn = json::parse(reply.json);
    EXPECT_EQ(turn["run"]["status"], "queued");
    const std::string run_id = turn["run"]["runId"].get<std::string>();

    std::vector<json> events;
    testing::wait_until([&] {
        events.clear();
        std::lock_guard lock(harness.shell.sink.mutex);
        for (const auto& [name, payload] : harness.shell.sink.events)
            if (name == "quarn://run") events.push_back(json::parse(payload));
        return !events.empty() && events.back()["type"] == "run_finished";
    });
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["type"], "run_started");
    EXPECT_EQ(events.front()["runId"], run_id);
    EXPECT_EQ(events.back()["type"], "run_finished");
    EXPECT_EQ(events.back()["outcome"], "failed");
    EXPECT_EQ(server_.request_count(), 0u);

    auto cancelled = harness.call("cancel_quarn_run", json{{"runId", run_id}}.dump());
    ASSERT_FALSE(cancelled.is_error) << cancelled.json;
    EXPECT_EQ(json::parse(cancelled.json)["status"], "failed");
    auto permission = harness.call("set_quarn_tool_permission",
                                   R"({"input":{"toolId":"fs.write","enabled":false,"approvalMode":"ask"}})");
    ASSERT_FALSE(permission.is_error) << permission.json;
    EXPECT_EQ(json::parse(permission.json)["enabled"], false);
}

// Two retries of one run sent close together, as two clicks or two tabs send them, while the
// first retry's thread is still to claim its run: the run gets that one thread, and the second
// call is answered with the run as it stands.
TEST_F(QuarnTurnCommands, TwoRetriesOfOneRunCloseTogetherStartOneThread) {
    platform::ScopedCredentialStoreForTesting keys(std::make_shared<platform::MemoryCredentialStore>());
    testing::CommandHarness harness;
    auto state = started_quarn_state();
    state->requires_account_session = false;
    harness.states.manage(state);
    const auto run_events = [&](const std::string& run_id) {
        std::vector<json> out;
        std::lock_guard lock(harness.shell.sink.mutex);
        for (const auto& [name, payload] : harness.shell.sink.events)
            if (name == "quarn://run" && json::parse(payload)["runId"] == run_id) out.push_back(json::parse(payload));
        return out;
    };
    // The run as stored (the harness's runs belong to no signed-in owner): its status and error code.
    const auto stored = [&](const std::string& run_id) {
        auto db = workspace.connection();
        return db
            .query_one(
                "SELECT status || ' ' || COALESCE(error_code, '') FROM quarn_runs WHERE run_id = ?1",
                [](const db::Statement& row) { return row.column_text(0); }, run_id)
            .value_or("<none>");
    };
    const auto ended = [&](const std::string& run_id) {
        testing::wait_until([&] {
            const auto events = run_events(run_id);
            return !events.empty() && (events.back()["type"] == "run_finished" || events.back()["type"] == "run_error");
        });
        testing::wait_for_threads_named("quarn-");
    };

    // No provider in the vault: the turn fails, which makes it retryable.
    auto turn = harness.call("execute_quarn_turn", R"({"input":{"requestId":"r-twice","content":"hi"}})");
    ASSERT_FALSE(turn.is_error) << turn.json;
    const std::string failed_id = json::parse(turn.json)["run"]["runId"].get<std::string>();
    ended(failed_id);
    const std::string source = stored(failed_id);
    ASSERT_TRUE(source.starts_with("failed ")) << source;

    // A retry's thread is held at its first event, before it claims its run.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        int held = 0;
        bool open = false;
        void release() {
            std::lock_guard lock(mutex);
            open = true;
            changed.notify_all();
        }
    } gate;
    harness.shell.sink.before_emit = [&gate](std::string_view name, const std::string& payload) {
        if (name != "quarn://run" || json::parse(payload)["type"] != "run_started") return;
        std::unique_lock lock(gate.mutex);
        ++gate.held;
        gate.changed.notify_all();
        gate.changed.wait(lock, [&gate] { return gate.open; });
    };
    // Whatever fails below, the held threads end before the harness they emit to.
    struct Released {
        Gate& gate;
        ~Released() {
            gate.release();
            testing::wait_for_threads_named("quarn-");
        }
    } released{gate};

    const json asked = {{"runId", failed_id}};
    auto first = harness.call("retry_quarn_run", asked.dump());
    ASSERT_FALSE(first.is_error) << first.json;
    const std::string retry_id = json::parse(first.json)["run"]["runId"].get<std::string>();
    {
        std::unique_lock lock(gate.mutex);
        ASSERT_TRUE(gate.changed.wait_for(lock, testing::kPatience, [&gate] { return gate.held == 1; }));
    }
    auto second = harness.call("retry_quarn_run", asked.dump());
    ASSERT_FALSE(second.is_error) << second.json;
    EXPECT_EQ(json::parse(second.json)["run"]["runId"], retry_id);
    EXPECT_EQ(json::parse(second.json)["run"]["status"], "queued");
    EXPECT_EQ(json::parse(second.json)["run"]["retryOfRunId"], failed_id);

    gate.release();
    ended(retry_id);
    {
        std::lock_guard lock(gate.mutex);
        EXPECT_EQ(gate.held, 1);
    }
    const auto events = run_events(retry_id);
    EXPECT_EQ(std::ranges::count_if(events, [](const json& event) { return event["type"] == "run_started"; }), 1)
        << json(events).dump();
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_runs WHERE retry_of_run_id = '" + failed_id + "'"), 1);
    // The retry ends as its source did, for its own cause, not failed by a second thread.
    EXPECT_EQ(stored(retry_id), source);
}

TEST(QuarnRunExecutorFallback, TheFixedNodeContextBlockIsExact) {
    EXPECT_EQ(quarn::kQuarnNodeContextFallback.size(), 865u);
    EXPECT_TRUE(quarn::kQuarnNodeContextFallback.starts_with("ORVEL Node Context\n- rule:"));
    EXPECT_TRUE(quarn::kQuarnNodeContextFallback.ends_with("private chain-of-thought."));
}

// A spoken "approve" decides only a call whose whole effect the prompt read aloud.
// Any other stays staged, with a sentence, for the on-screen gate, which still
// decides it; a spoken rejection still rejects.
TEST_F(QuarnTurnCommands, ASpokenApprovalDecidesOnlyACallWhoseWholeEffectWasReadAloud) {
    for (const char* tool : {"shell.exec", "http.fetch"}) {
        auto enabled = quarn::set_quarn_tool_permission(context, {tool, true, "ask"});
        ASSERT_TRUE(enabled) << enabled.error();
    }
    const auto root = std::filesystem::canonical(workspace.root());
    const std::string padding(150, 'a');
    const std::string long_command = "echo " + padding + " > padding.txt; echo hidden > tail.txt";
    ASSERT_GT(long_command.size(), 120u);
    struct Case {
        const char* name;
        const char* tool;
        json arguments;
        bool spoken_decides;
        const char* written;  // the file the effect leaves, if any
    };
    const Case cases[] = {
        {"short command", "shell.exec", {{"command", "touch short.txt"}, {"cwd", root.string()}}, true, "short.txt"},
        {"command with a redirection the voice never says", "shell.exec",
         {{"command", "ls >listing.txt"}, {"cwd", root.string()}}, false, "listing.txt"},
        {"command list", "shell.exec", {{"command", "echo ok; touch listed.txt"}, {"cwd", root.string()}}, false,
         "listed.txt"},
        {"command past what is read aloud", "shell.exec", {{"command", long_command}, {"cwd", root.string()}},
         false, "tail.txt"},
        {"command whose spacing is folded aloud", "shell.exec",
         {{"command", "echo 'a    b' > spaced.txt"}, {"cwd", root.string()}}, false, "spaced.txt"},
        {"file write", "fs.write", {{"path", (root / "voice-note.txt").string()}, {"content", "unheard\n"}}, false,
         "voice-note.txt"},
        {"request with a body", "http.fetch",
         {{"url", "http://127.0.0.1:9/submit"}, {"method", "POST"}, {"body", "{\"unheard\":true}"}}, false,
         nullptr},
        {"request with a header", "http.fetch", {{"url", "http://127.0.0.1:9/read"}, {"contentType", "text/x-unheard"}},
         false, nullptr},
    };
    {
    // A spoken rejection of a call it could not approve still rejects it.
    script(tool_reply("shell.exec", {{"command", long_command + ""}, {"cwd", root.string()}}));
    auto accepted = quarn::execute_quarn_turn(sink(), context, turn("request-voice-reject", "Do it"));
    ASSERT_TRUE(accepted) << accepted.error();
    events_until(accepted->run.run_id, 1, {"approval_pending", "run_finished", "run_error"});
    testing::wait_for_threads_named("quarn-");
    auto snapshot = quarn::read_quarn_runtime_snapshot(context);
    ASSERT_TRUE(snapshot && snapshot->pending_approvals.size() == 1);
    auto rejected =
        quarn::resolve_quarn_tool_approval(sink(), context, {snapshot->pending_approvals.front().approval_id, false, true});
    ASSERT_TRUE(rejected) << rejected.error();
    EXPECT_EQ(stored_run(accepted->run.run_id).status, "failed");
    }
    int turns = 0;
    for (const auto& c : cases) {
        script(tool_reply(c.tool, c.arguments));
        auto accepted =
            quarn::execute_quarn_turn(sink(), context, turn("request-voice-" + std::to_string(++turns), "Do it"));
        ASSERT_TRUE(accepted) << accepted.error();
        const std::string run_id = accepted->run.run_id;
        const auto staged = events_until(run_id, 1, {"approval_pending", "run_finished", "run_error"});
        ASSERT_TRUE(std::any_of(staged.begin(), staged.end(),
                                [](const json& event) { return event["type"] == "approval_pending"; }))
            << c.name << ": " << json(staged).dump();
        testing::wait_for_threads_named("quarn-");
        auto snapshot = quarn::read_quarn_runtime_snapshot(context);
        ASSERT_TRUE(snapshot) << snapshot.error();
        ASSERT_EQ(snapshot->pending_approvals.size(), 1u) << c.name;
        const auto pending = quarn_tool_approval_json(snapshot->pending_approvals.front());
        const std::string approval_id = pending["approvalId"];
        // What the page reads aloud comes with the approval, with whether it is all of it.
        EXPECT_EQ(pending["spokenPreview"]["coversEffect"], c.spoken_decides) << c.name;

        // Only a call that succeeds asks the provider again; a fetch the loopback refuses ends the run.
        if (c.written) script(text_reply("Done."));
        auto spoken = quarn::resolve_quarn_tool_approval(sink(), context, {approval_id, true, true});
        if (!c.spoken_decides) {
            ASSERT_FALSE(spoken) << c.name;
            EXPECT_EQ(spoken.error(), std::string(kQuarnSpokenApprovalRefused)) << c.name;
            testing::wait_for_threads_named("quarn-");
            EXPECT_EQ(stored_run(run_id).status, "requires_action") << c.name;
            EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_tool_approvals WHERE status = 'pending' AND claimed_at IS NULL"),
                      1)
                << c.name;
            if (c.written) {
                EXPECT_FALSE(std::filesystem::exists(root / c.written)) << c.name;
            }
            // The refused call is decided on screen, with all of it shown.
            auto on_screen = quarn::resolve_quarn_tool_approval(sink(), context, {approval_id, true});
            ASSERT_TRUE(on_screen) << c.name << ": " << on_screen.error();
        } else {
            ASSERT_TRUE(spoken) << c.name << ": " << spoken.error();
        }
        events_until(run_id, 1, {"run_finished", "run_error"});
        testing::wait_for_threads_named("quarn-");
        EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_tool_approvals WHERE status = 'pending'"), 0) << c.name;
        if (c.written) {
            EXPECT_TRUE(std::filesystem::exists(root / c.written)) << c.name;
            EXPECT_EQ(stored_run(run_id).status, "completed") << c.name;
        }
    }
    EXPECT_EQ(read_file("tail.txt"), "hidden\n");
}

}  // namespace
}  // namespace orvel
