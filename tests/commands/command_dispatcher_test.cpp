#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "commands/application/application_commands.h"
#include "commands/blocking_operation.h"
#include "platform/process.h"
#include "fake_command_shell.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wait_until.h"
#include "memory/memory_command_state.h"
#include "pellion/pellion_runtime.h"
#include "quarn/quarn_command_state.h"

namespace orvel {
namespace {

using testing::CommandHarness;
using testing::rejection_text;

TEST(CommandTable, HoldsEveryNameOnceWithItsRouting) {
    const auto& rows = CommandTable::standard().rows();
    EXPECT_EQ(rows.size(), 234u);
    std::set<std::string> names;
    std::map<CommandRouting, int> by_routing;
    for (const auto& row : rows) {
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        ++by_routing[row.routing];
        EXPECT_GE(row.name.size(), 9u) << row.name;
        EXPECT_LE(row.name.size(), 41u) << row.name;
        EXPECT_TRUE(row.name.size() != 37 && row.name.size() != 38 && row.name.size() != 40) << row.name;
    }
    EXPECT_EQ(by_routing[CommandRouting::synchronous], 199);
    EXPECT_EQ(by_routing[CommandRouting::asynchronous], 28);
    EXPECT_EQ(by_routing[CommandRouting::in_dispatcher], 7);

    // Every row has a body to call.
    for (const auto& row : rows) EXPECT_TRUE(row.body) << row.name;
}

TEST(CommandDispatcher, EveryNameDispatchesAndAnswersExactlyOnce) {
    // Commands without parameters really run: their workspace must not be the user's.
    testing::TempFolder workspace("orvel-dispatch-all");
    testing::ScopedEnvironment root{"ORVEL_OS_WORKSPACE_ROOT", workspace.path().string()};
    testing::ScopedEnvironment app_data{"XDG_DATA_HOME", workspace.path().string()};
    CommandHarness harness;
    harness.states.manage(std::make_shared<WorkspaceRepairStatus>());
    const auto& rows = CommandTable::standard().rows();
    std::size_t expected_replies = 0;
    for (const auto& row : rows) {
        auto responder = std::make_shared<CommandResponder>(harness.replies.callback(row.name));
        // Every name is called with arguments that decode, except those that take none.
        bool handled = harness.dispatcher.dispatch_command(
            CommandInvocation{row.name, CommandPayload::raw_bytes({}), "main", responder});
        EXPECT_TRUE(handled) << row.name;
        if (row.name != "restart_app") ++expected_replies;
    }
    ASSERT_TRUE(harness.replies.wait_for(expected_replies));
    // The restart runs off the calling thread, after the lanes' earlier calls, and sends no reply.
    ASSERT_TRUE(testing::wait_until([&] { return harness.shell.restart_requests == 1; }));
    // A second reply to one call would follow its first at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto entries = harness.replies.entries();
    EXPECT_EQ(entries.size(), expected_replies);
    std::map<std::string, int> per_name;
    for (const auto& entry : entries) ++per_name[entry.tag];
    for (const auto& row : rows) {
        if (row.name == "restart_app") {
            EXPECT_FALSE(per_name.contains(row.name));
            continue;
        }
        EXPECT_EQ(per_name[row.name], 1) << row.name;
    }
    EXPECT_EQ(harness.shell.restart_requests, 1);
}

TEST(CommandDispatcher, ArgumentsAreRefusedWhileDecodingBeforeAnyBodyRuns) {
    // The profile commands that run here must not reach the user's own registry.
    testing::TempFolder app_data_folder("orvel-dispatch-profiles");
    testing::ScopedEnvironment app_data{"XDG_DATA_HOME", app_data_folder.path().string()};
    CommandHarness harness;
    EXPECT_EQ(rejection_text(harness.call("plans_delete", "{}")),
              "invalid args `planId` for command `plans_delete`: command plans_delete missing required key planId");
    EXPECT_EQ(rejection_text(harness.call("plans_delete", R"({"planId":7})")),
              "invalid args `planId` for command `plans_delete`: invalid type: integer `7`, expected a string");
    // Arguments sent as an array: every key is missing; the first in order is reported.
    EXPECT_EQ(rejection_text(harness.call("plans_mark_picked_up", R"(["p","s"])")),
              "invalid args `planId` for command `plans_mark_picked_up`: command plans_mark_picked_up missing "
              "required key planId");
    // First failure wins: a wrong first argument hides a missing second one.
    EXPECT_EQ(rejection_text(harness.call("plans_mark_picked_up", R"({"planId":false})")),
              "invalid args `planId` for command `plans_mark_picked_up`: invalid type: boolean `false`, expected a "
              "string");
    // A command without parameters ignores its payload.
    EXPECT_FALSE(harness.call("list_user_profiles", "not json at all").is_error);
    EXPECT_EQ(rejection_text(harness.call("put_artifact_blob_chunk", R"({"blobId":"b","index":-1,"bytes":[]})")),
              "invalid args `index` for command `put_artifact_blob_chunk`: invalid value: integer `-1`, expected an "
              "unsigned 64-bit integer");
    EXPECT_EQ(rejection_text(harness.call("put_artifact_blob_chunk", R"({"blobId":"b","index":0,"bytes":[256]})")),
              "invalid args `bytes` for command `put_artifact_blob_chunk`: invalid value: integer `256`, expected a "
              "byte (a whole number from 0 to 255)");
    EXPECT_EQ(rejection_text(harness.call("tombstone_artifact_record",
                                          R"({"artifactId":"a","expectedRevision":9223372036854775808})")),
              "invalid args `expectedRevision` for command `tombstone_artifact_record`: invalid value: integer "
              "`9223372036854775808`, expected a signed 64-bit integer");
    EXPECT_EQ(rejection_text(harness.call("remove_user_profile", R"({"input":["p1","REMOVE","extra"]})")),
              "invalid args `input` for command `remove_user_profile`: invalid length 3, expected fewer elements in "
              "array");
    EXPECT_EQ(rejection_text(harness.call("remove_user_profile", R"({"input":["p1","REMOVE"]})")),
              "This is the only user on this computer.");
    EXPECT_EQ(rejection_text(harness.call("start_fresh_app",
                                          R"({"input":{"confirm":"RESET","clearQuarn":true,"clearQuarn":false,)"
                                          R"("clearMemory":true}})")),
              "invalid args `input` for command `start_fresh_app`: duplicate field `clearQuarn`");
    // With its state in place, a word outside the enumeration is refused while decoding.
    harness.states.manage(std::make_shared<QuarnCommandState>());
    EXPECT_EQ(rejection_text(harness.call("set_quarn_tool_permission",
                                          R"({"input":{"toolId":"t","enabled":true,"approvalMode":"always"}})")),
              "invalid args `input` for command `set_quarn_tool_permission`: unknown variant `always`, expected one "
              "of `allow`, `ask`, `deny`");
}

TEST(CommandDispatcher, NearMissNamesAreNotFound) {
    CommandHarness harness;
    for (std::string_view name : {"Cancel_quarn_run", "CANCEL_QUARN_RUN", "cancel_quarn_run ", " cancel_quarn_run",
                                  "cancel_quarn_ru", "cancel_quarn_run\n", "plans_ge", "", "restart_appx"}) {
        EXPECT_EQ(rejection_text(harness.call(name)), "Command " + std::string(name) + " not found") << name;
    }
    // Lengths no command has: 8 or fewer, 37, 38, 40, 42 and more.
    for (std::size_t length : {1u, 8u, 37u, 38u, 40u, 42u, 100u}) {
        std::string name(length, 'a');
        auto responder = std::make_shared<CommandResponder>(harness.replies.callback(name));
        EXPECT_FALSE(harness.dispatcher.dispatch_command(CommandInvocation{name, CommandPayload::json("{}"), "main",
                                                                           responder}));
        EXPECT_FALSE(responder->has_replied()) << "the dispatcher sends nothing for an unknown name";
    }
}

TEST(CommandDispatcher, RestartSendsNoReplyUnlessItFails) {
    CommandHarness harness;
    auto responder = std::make_shared<CommandResponder>(harness.replies.callback("restart"));
    EXPECT_TRUE(harness.dispatcher.dispatch_command(
        CommandInvocation{"restart_app", CommandPayload::json("{}"), "main", responder}));
    ASSERT_TRUE(testing::wait_until([&] { return harness.shell.restart_requests == 1; }));
    EXPECT_FALSE(responder->has_replied());

    // A shell of its own: the first restart may still be reading the other's settings.
    CommandHarness failing;
    failing.shell.restart_failure = "Unable to restart ORVEL OS: exec failed";
    EXPECT_EQ(rejection_text(failing.call("restart_app")), "Unable to restart ORVEL OS: exec failed");
}

TEST(CommandDispatcher, StateLookupsAndResultEncoding) {
    CommandHarness harness;
    EXPECT_EQ(rejection_text(harness.call("read_workspace_repair_status")),
              "state not managed for field `state` on command `read_workspace_repair_status`. You must call "
              "`.manage()` before using this command");
    harness.states.manage(std::make_shared<WorkspaceRepairStatus>(
        WorkspaceRepairStatus{"ORVEL OS workspace is ready.", {"one", "two"}, false}));
    auto first = harness.call("read_workspace_repair_status", "[1,2,3]");
    auto second = harness.call("read_workspace_repair_status");
    EXPECT_FALSE(first.is_error);
    EXPECT_EQ(first.json, R"({"required":false,"message":"ORVEL OS workspace is ready.","details":["one","two"]})");
    EXPECT_EQ(first.json, second.json);
}

// A table whose given commands are built with test bodies.
CommandTable table_with(std::initializer_list<std::pair<std::string_view, CommandBody>> bodies) {
    CommandTable table = CommandTable::standard();
    for (const auto& [name, body] : bodies) table = table.with_body(name, body);
    return table;
}

TEST(CommandDispatcher, BodiesAnswerNullValuesErrorsAndWriterFailures) {
    auto table = table_with({
        {"plans_delete", [](const CommandContext&, DecodedParameters&) -> Result<CommandValue> { return {}; }},
        {"plans_get",
         [](const CommandContext&, DecodedParameters& p) -> Result<CommandValue> {
             return CommandValue(nlohmann::json{{"planId", p.value(0)}});
         }},
        {"plans_list",
         [](const CommandContext&, DecodedParameters&) -> Result<CommandValue> {
             return fail("account_authority_required: sign in before using account-scoped data");
         }},
        {"plans_save",
         [](const CommandContext&, DecodedParameters&) -> Result<CommandValue> {
             return CommandValue(nlohmann::json(std::string("\xff\xfe")));
         }},
        {"add_user_profile",
         [](const CommandContext&, DecodedParameters&) -> Result<CommandValue> {
             throw std::runtime_error("boom");
         }},
    });
    CommandHarness harness(table);
    auto deleted = harness.call("plans_delete", R"({"planId":"p"})");
    EXPECT_FALSE(deleted.is_error);
    EXPECT_EQ(deleted.json, "null");
    EXPECT_EQ(harness.call("plans_get", R"({"planId":"p"})").json, R"({"planId":"p"})");
    EXPECT_EQ(rejection_text(harness.call("plans_list")),
              "account_authority_required: sign in before using account-scoped data");
    auto unwritable = rejection_text(harness.call(
        "plans_save",
        R"({"plan":{"id":"x","title":"t","body":"b","sourceKind":"k","sourceId":"s","status":"ready","createdAt":1,"updatedAt":1}})"));
    EXPECT_NE(unwritable.find("invalid UTF-8"), std::string::npos) << unwritable;
    EXPECT_EQ(rejection_text(harness.call("add_user_profile")), "Unable to run add_user_profile: boom");
}

TEST(CommandDispatcher, AsynchronousCallsReplyLaterAndInAnyOrder) {
    std::promise<void> release_slow;
    auto released = release_slow.get_future().share();
    std::atomic<int> slow_runs{0};
    auto table = table_with({
        {"pellion_list_sessions",
         [&, released](const CommandContext& context, DecodedParameters&) -> Result<CommandValue> {
             ++slow_runs;
             // Waits on the blocking pool, as asynchronous commands do with slow work.
             auto waited = context.services.runtime.run_blocking([released] { released.wait(); return 1; });
             if (!waited) return fail(waited.error());
             return CommandValue(nlohmann::json("slow"));
         }},
        {"pellion_usage",
         [](const CommandContext&, DecodedParameters&) -> Result<CommandValue> {
             return CommandValue(nlohmann::json("fast"));
         }},
    });
    // Async bodies take the runtime state; register a stand-in for the not-yet-built type.
    auto rows = table.rows();
    for (auto& row : rows)
        if (row.name == "pellion_list_sessions" || row.name == "pellion_usage") row.parameters.clear();
    CommandTable stateless(std::move(rows));

    CommandHarness harness(stateless);
    harness.dispatcher.dispatch("pellion_list_sessions", "{}", "main", harness.replies.callback("slow"));
    harness.dispatcher.dispatch("pellion_usage", "{}", "main", harness.replies.callback("fast"));
    ASSERT_TRUE(harness.replies.wait_for(1));
    EXPECT_EQ(harness.replies.entries().at(0).tag, "fast");
    release_slow.set_value();
    ASSERT_TRUE(harness.replies.wait_for(2));
    auto entries = harness.replies.entries();
    EXPECT_EQ(entries.at(1).tag, "slow");
    EXPECT_EQ(entries.at(1).reply.json, R"("slow")");
    EXPECT_EQ(slow_runs, 1);
}

TEST(CommandTable, LongCallsAndTheirLanes) {
    struct Case {
        std::string_view name;
        CommandOrder order;
        std::string_view lane;
    };
    constexpr Case cases[] = {
        {"trigger_ombrel_sync_now", CommandOrder::long_running, "continuity_sync"},
        {"read_ombrel_sync_state_summary", CommandOrder::in_turn, "sync"},
        {"read_ombrel_messages_snapshot", CommandOrder::long_running, "sync"},
        {"read_ombrel_messages_conversation", CommandOrder::long_running, "messages_page"},
        {"write_artifact_record", CommandOrder::in_turn, "sync"},
        {"export_memory_node_backup", CommandOrder::long_running, "memory"},
        {"query_memory_records", CommandOrder::long_running, "memory"},
        // Every call that opens the memory store reads or writes among the account's records.
        {"write_memory_record", CommandOrder::long_running, "memory"},
        {"write_user_profile_fact", CommandOrder::long_running, "memory"},
        {"read_memory_records", CommandOrder::long_running, "memory"},
        {"read_teams_state", CommandOrder::long_running, "teams"},
        {"run_status_check", CommandOrder::long_running, "machines"},
        {"save_machine", CommandOrder::in_turn, "saved_machines"},
        {"dispatch_team_tasks", CommandOrder::long_running, "teams"},
        {"set_agent_memory_access", CommandOrder::in_turn, "machines"},
        {"transcribe_voice_audio", CommandOrder::long_running, "voice"},
        {"sign_out_account", CommandOrder::after_lanes, ""},
        {"restart_app", CommandOrder::after_lanes, ""},
        // The screens' wide reads run beside the other calls, in turn with their lane's writes.
        {"plans_list", CommandOrder::long_running, "plans"},
        {"plans_save", CommandOrder::in_turn, "plans"},
        {"read_quarn_runtime_snapshot", CommandOrder::long_running, "quarn"},
        {"list_quarn_models", CommandOrder::long_running, "quarn"},
        // Every opening of the Quarn store proves each of its rows: no call that opens it waits on
        // the calling thread, whichever lane it keeps its order in.
        {"update_quarn_identity", CommandOrder::long_running, "quarn"},
        {"read_quarn_conversation", CommandOrder::long_running, "quarn"},
        {"read_quarn_memory", CommandOrder::long_running, "memory"},
        {"create_schedule", CommandOrder::long_running, "quarn"},
        {"verify_quarn_provider", CommandOrder::in_turn, "quarn"},
        {"read_identity_documents", CommandOrder::long_running, "memory"},
        {"read_native_lanes_snapshot", CommandOrder::long_running, "native_lanes"},
        {"update_native_lane_settings", CommandOrder::in_turn, "native_lanes"},
        {"read_voice_runtime_status", CommandOrder::long_running, "voice"},
        {"read_background_companion_status", CommandOrder::long_running, "background_companion"},
        {"read_workspace_repair_status", CommandOrder::in_turn, ""},
        // The page adopts a workspace snapshot whole: one read before a write must not answer after it.
        {"bootstrap_workspace", CommandOrder::in_turn, ""},
        // Asynchronous calls never wait on the calling thread; they keep no lane.
        {"pellion_runtime_hosts", CommandOrder::in_turn, ""},
    };
    for (const auto& c : cases) {
        const auto* row = CommandTable::standard().find(c.name);
        ASSERT_NE(row, nullptr) << c.name;
        EXPECT_EQ(row->order, c.order) << c.name;
        EXPECT_EQ(row->lane, c.lane) << c.name;
    }
}

// A row's body held until the test lets it go, with nothing to decode.
CommandTable stateless(CommandTable table, std::initializer_list<std::string_view> names) {
    auto rows = table.rows();
    for (auto& row : rows)
        for (auto name : names)
            if (row.name == name) row.parameters.clear();
    return CommandTable(std::move(rows));
}

std::map<std::string, std::pair<std::size_t, std::string>> answers_by_tag(testing::ReplyLog& replies) {
    std::map<std::string, std::pair<std::size_t, std::string>> answers;
    auto entries = replies.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) answers[entries[i].tag] = {i, entries[i].reply.json};
    return answers;
}

// The calling thread is the one every screen's calls come through: neither a
// long call nor an account change waiting behind one holds it, and what must
// stay in order still does.
TEST(CommandDispatcher, LongCallsAndAccountChangesWaitOffTheCallingThreadInOrder) {
    std::promise<void> release_backup;
    auto released = release_backup.get_future().share();
    std::atomic<bool> backed_up{false};
    std::atomic<bool> signed_out{false};
    auto seen = [&](const CommandContext&, DecodedParameters&) -> Result<CommandValue> {
        return CommandValue(nlohmann::json(signed_out  ? "after the sign-out"
                                           : backed_up ? "after the backup"
                                                       : "during the backup"));
    };
    auto table = table_with({
        {"export_memory_node_backup",
         [released, &backed_up](const CommandContext&, DecodedParameters&) -> Result<CommandValue> {
             released.wait();
             backed_up = true;
             return CommandValue(nlohmann::json("backed up"));
         }},
        {"write_memory_record", seen},
        {"plans_save", seen},
        {"read_workspace_repair_status", seen},
        {"sign_out_account",
         [&](const CommandContext& context, DecodedParameters& parameters) -> Result<CommandValue> {
             auto answer = seen(context, parameters);
             signed_out = true;
             return answer;
         }},
    });
    // The dispatcher keeps a reference to its table.
    const auto decoded = stateless(table, {"export_memory_node_backup", "write_memory_record", "plans_save",
                                           "read_workspace_repair_status", "sign_out_account"});
    CommandHarness harness(decoded);
    auto& dispatcher = harness.dispatcher;
    auto& replies = harness.replies;

    dispatcher.dispatch("export_memory_node_backup", "{}", "main", replies.callback("backup"));
    dispatcher.dispatch("write_memory_record", "{}", "main", replies.callback("write before"));
    dispatcher.dispatch("read_workspace_repair_status", "{}", "main", replies.callback("trivial before"));
    dispatcher.dispatch("sign_out_account", "{}", "main", replies.callback("sign-out"));
    dispatcher.dispatch("read_workspace_repair_status", "{}", "main", replies.callback("trivial during"));
    dispatcher.dispatch("write_memory_record", "{}", "main", replies.callback("write after"));
    // Its lane is idle, yet it was asked after the sign-out.
    dispatcher.dispatch("plans_save", "{}", "main", replies.callback("plan after"));
    // Both trivial calls answered before dispatch returned, while the backup and the sign-out wait.
    auto answers = answers_by_tag(replies);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers["trivial before"].second, R"("during the backup")");
    EXPECT_EQ(answers["trivial during"].second, R"("during the backup")");

    release_backup.set_value();
    ASSERT_TRUE(replies.wait_for(7));
    answers = answers_by_tag(replies);
    EXPECT_EQ(answers["backup"].second, R"("backed up")");
    EXPECT_EQ(answers["write before"].second, R"("after the backup")");
    EXPECT_EQ(answers["sign-out"].second, R"("after the backup")");
    EXPECT_EQ(answers["write after"].second, R"("after the sign-out")");
    EXPECT_EQ(answers["plan after"].second, R"("after the sign-out")");
    EXPECT_LT(answers["write before"].first, answers["sign-out"].first);
}

// A store's readers and writers run in one order, whatever else is busy: a dispatch
// of Teams tasks asked right after a save of the Teams state works on the saved state,
// and a list of the saved machines asked right after a save of a machine, while a
// check of another machine waits on it, has the saved one.
TEST(CommandDispatcher, AStoresReadsAndWritesAskedInTurnRunInTurn) {
    const struct {
        std::string_view store;
        std::string_view busy;  // holds its lane until released; the save itself when empty
        std::string_view save;
        std::string_view after;
    } cases[] = {
        {"teams", "", "save_teams_state", "dispatch_team_tasks"},
        {"saved machines", "run_status_check", "save_machine", "read_saved_machines"},
    };
    for (const auto& store : cases) {
        SCOPED_TRACE(std::string(store.store));
        std::promise<void> release;
        auto released = release.get_future().share();
        std::mutex mutex;
        std::vector<std::string> ran;
        auto body = [&, released](std::string name, bool waits) -> CommandBody {
            return [&, released, name, waits](const CommandContext&, DecodedParameters&) -> Result<CommandValue> {
                if (waits) released.wait();
                std::lock_guard lock(mutex);
                ran.push_back(name);
                return CommandValue(nlohmann::json(name));
            };
        };
        auto table = table_with({{store.save, body(std::string(store.save), store.busy.empty())},
                                 {store.after, body(std::string(store.after), false)}});
        if (!store.busy.empty()) table = table.with_body(store.busy, body(std::string(store.busy), true));
        const auto decoded = stateless(table, {store.busy, store.save, store.after});
        CommandHarness harness(decoded);
        std::size_t asked = 0;
        for (auto name : {store.busy, store.save, store.after}) {
            if (name.empty()) continue;
            harness.dispatcher.dispatch(name, "{}", "main", harness.replies.callback(std::string(name)));
            ++asked;
        }
        release.set_value();
        ASSERT_TRUE(harness.replies.wait_for(asked));
        std::lock_guard lock(mutex);
        const auto save = std::ranges::find(ran, store.save) - ran.begin();
        const auto after = std::ranges::find(ran, store.after) - ran.begin();
        EXPECT_LT(save, after) << "ran: " << ::testing::PrintToString(ran);
    }
}

// A screen's read of a lane answers while an account change waits for the calls
// asked before it (a check of a machine that does not answer); the lane's writes
// asked after the change still wait for it, and so does a read asked once the
// change runs.
TEST(CommandDispatcher, AReadAnswersWhileAnAccountChangeWaitsAndAfterTheChangeOnceItRuns) {
    std::promise<void> release_check;
    auto check_released = release_check.get_future().share();
    std::promise<void> release_sign_out;
    auto sign_out_released = release_sign_out.get_future().share();
    std::atomic<bool> signing_out{false};
    std::atomic<bool> signed_out{false};
    auto seen = [&](const CommandContext&, DecodedParameters&) -> Result<CommandValue> {
        return CommandValue(nlohmann::json(signed_out ? "after the sign-out" : "before the sign-out"));
    };
    auto table = table_with({
        {"run_status_check",
         [check_released](const CommandContext&, DecodedParameters&) -> Result<CommandValue> {
             check_released.wait();
             return CommandValue(nlohmann::json("checked"));
         }},
        {"sign_out_account",
         [&, sign_out_released](const CommandContext&, DecodedParameters&) -> Result<CommandValue> {
             signing_out = true;
             sign_out_released.wait();
             signed_out = true;
             return CommandValue(nlohmann::json("signed out"));
         }},
        {"read_memory_records", seen},
        {"read_scheduler_snapshot", seen},
        {"write_memory_record", seen},
    });
    const auto decoded = stateless(table, {"run_status_check", "sign_out_account", "read_memory_records",
                                           "read_scheduler_snapshot", "write_memory_record"});
    CommandHarness harness(decoded);
    auto& dispatcher = harness.dispatcher;
    auto& replies = harness.replies;
    // A failed assertion still lets the held calls end before the harness stops its runtime.
    struct Release {
        std::promise<void>& check;
        std::promise<void>& sign_out;
        bool done = false;
        ~Release() {
            if (done) return;
            check.set_value();
            sign_out.set_value();
        }
    } release{release_check, release_sign_out};

    dispatcher.dispatch("run_status_check", "{}", "main", replies.callback("check"));
    dispatcher.dispatch("sign_out_account", "{}", "main", replies.callback("sign-out"));
    dispatcher.dispatch("write_memory_record", "{}", "main", replies.callback("write after"));
    dispatcher.dispatch("read_scheduler_snapshot", "{}", "main", replies.callback("scheduler while waiting"));
    // Behind the write in its lane, so it reads what the write wrote.
    dispatcher.dispatch("read_memory_records", "{}", "main", replies.callback("memory behind the write"));
    ASSERT_TRUE(replies.wait_for(1));
    auto answers = answers_by_tag(replies);
    ASSERT_EQ(answers.size(), 1u) << "a call ran before the sign-out it was asked after";
    EXPECT_EQ(answers["scheduler while waiting"].second, R"("before the sign-out")");

    release.done = true;
    release_check.set_value();
    if (!testing::wait_until([&] { return signing_out.load(); })) release_sign_out.set_value();
    ASSERT_TRUE(signing_out.load());
    dispatcher.dispatch("read_scheduler_snapshot", "{}", "main", replies.callback("scheduler while signing out"));
    release_sign_out.set_value();
    ASSERT_TRUE(replies.wait_for(6));
    answers = answers_by_tag(replies);
    EXPECT_EQ(answers["check"].second, R"("checked")");
    EXPECT_EQ(answers["write after"].second, R"("after the sign-out")");
    EXPECT_EQ(answers["memory behind the write"].second, R"("after the sign-out")");
    EXPECT_EQ(answers["scheduler while signing out"].second, R"("after the sign-out")");
}

// A save never waits out a sync: the sync reads what the writes queued, apart
// from their lane, and its next batch takes what they wrote meanwhile.
TEST(CommandDispatcher, WritesAnswerWhileASyncRuns) {
    std::promise<void> release_sync;
    auto released = release_sync.get_future().share();
    std::atomic<bool> synced{false};
    std::vector<std::string> writes;
    for (const auto& row : CommandTable::standard().rows())
        if (row.lane == "sync" && row.order == CommandOrder::in_turn) writes.push_back(row.name);
    ASSERT_GE(writes.size(), 5u);
    auto table = table_with({{"trigger_ombrel_sync_now",
                              [released, &synced](const CommandContext&, DecodedParameters&) -> Result<CommandValue> {
                                  released.wait();
                                  synced = true;
                                  return CommandValue(nlohmann::json("synced"));
                              }}});
    for (const auto& name : writes)
        table = table.with_body(name, [&synced](const CommandContext&, DecodedParameters&) -> Result<CommandValue> {
            return CommandValue(nlohmann::json(synced ? "after the sync" : "during the sync"));
        });
    auto rows = table.rows();
    for (auto& row : rows) row.parameters.clear();
    const CommandTable decoded(std::move(rows));
    CommandHarness harness(decoded);

    harness.dispatcher.dispatch("trigger_ombrel_sync_now", "{}", "main", harness.replies.callback("sync"));
    for (const auto& name : writes) harness.dispatcher.dispatch(name, "{}", "main", harness.replies.callback(name));
    ASSERT_TRUE(harness.replies.wait_for(writes.size()));
    for (const auto& entry : harness.replies.entries()) {
        EXPECT_NE(entry.tag, "sync");
        EXPECT_EQ(entry.reply.json, R"("during the sync")") << entry.tag;
    }
    release_sync.set_value();
    ASSERT_TRUE(harness.replies.wait_for(writes.size() + 1));
}

// A sync ends itself at its next batch once the account changed, so a sign-out
// does not wait for it; a sync asked after the sign-out runs after it.
TEST(CommandDispatcher, ASignOutDoesNotWaitOutASync) {
    std::promise<void> release_sync;
    auto released = release_sync.get_future().share();
    std::atomic<bool> signed_out{false};
    std::atomic<int> syncs{0};
    auto table = table_with({
        {"trigger_ombrel_sync_now",
         [released, &signed_out, &syncs](const CommandContext&, DecodedParameters&) -> Result<CommandValue> {
             if (syncs++ == 0) released.wait();
             return CommandValue(nlohmann::json(signed_out ? "after the sign-out" : "before the sign-out"));
         }},
        {"sign_out_account",
         [&signed_out](const CommandContext&, DecodedParameters&) -> Result<CommandValue> {
             signed_out = true;
             return CommandValue(nlohmann::json("signed out"));
         }},
    });
    const auto decoded = stateless(table, {"sign_out_account"});
    CommandHarness harness(decoded);
    harness.dispatcher.dispatch("trigger_ombrel_sync_now", "{}", "main", harness.replies.callback("sync"));
    harness.dispatcher.dispatch("sign_out_account", "{}", "main", harness.replies.callback("sign-out"));
    ASSERT_TRUE(harness.replies.wait_for(1));
    EXPECT_EQ(harness.replies.entries().at(0).tag, "sign-out");
    release_sync.set_value();
    harness.dispatcher.dispatch("trigger_ombrel_sync_now", "{}", "main", harness.replies.callback("later sync"));
    ASSERT_TRUE(harness.replies.wait_for(3));
    auto answers = answers_by_tag(harness.replies);
    EXPECT_EQ(answers["later sync"].second, R"("after the sign-out")");
}

// Account changes run one at a time, in the order they were asked.
TEST(CommandDispatcher, AccountChangesRunOneAfterAnother) {
    std::promise<void> release_first;
    auto released = release_first.get_future().share();
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    auto change = [&](bool waits) {
        return [&, waits, released](const CommandContext&, DecodedParameters&) -> Result<CommandValue> {
            if (inside++ != 0) ++overlaps;
            if (waits) released.wait();
            --inside;
            return CommandValue(nlohmann::json(nullptr));
        };
    };
    auto table = table_with({{"sign_out_account", change(true)}, {"reconnect_account", change(false)},
                             {"add_user_profile", change(false)}});
    const auto decoded = stateless(table, {"sign_out_account", "reconnect_account", "add_user_profile"});
    CommandHarness harness(decoded);
    harness.dispatcher.dispatch("sign_out_account", "{}", "main", harness.replies.callback("sign-out"));
    harness.dispatcher.dispatch("reconnect_account", "{}", "main", harness.replies.callback("reconnect"));
    harness.dispatcher.dispatch("add_user_profile", "{}", "main", harness.replies.callback("add"));
    EXPECT_TRUE(harness.replies.entries().empty());
    release_first.set_value();
    ASSERT_TRUE(harness.replies.wait_for(3));
    std::vector<std::string> order;
    for (const auto& entry : harness.replies.entries()) order.push_back(entry.tag);
    EXPECT_EQ(order, (std::vector<std::string>{"sign-out", "reconnect", "add"}));
    EXPECT_EQ(overlaps.load(), 0);
}

// Every lane's long call may wait at once (a sync, an export, a transcription, a
// screen's wide read): each still starts, and a call of no lane answers meanwhile.
TEST(CommandDispatcher, EveryLaneRunsItsLongCallAtOnceBesideTheCallingThread) {
    std::vector<std::string> long_calls;
    std::map<std::string, std::string> lane_of;
    for (const auto& row : CommandTable::standard().rows())
        if (row.order == CommandOrder::long_running && !lane_of.contains(row.lane) &&
            row.routing == CommandRouting::synchronous) {
            lane_of[row.lane] = row.name;
            long_calls.push_back(row.name);
        }
    ASSERT_GE(long_calls.size(), 9u);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<std::size_t> running{0};
    auto held = [released, &running](const CommandContext&, DecodedParameters&) -> Result<CommandValue> {
        ++running;
        released.wait();
        return CommandValue(nlohmann::json("done"));
    };
    auto table = CommandTable::standard();
    for (const auto& name : long_calls) table = table.with_body(name, held);
    table = table.with_body("read_workspace_repair_status", [&running](const CommandContext&, DecodedParameters&) {
        return Result<CommandValue>(CommandValue(nlohmann::json(running.load())));
    });
    auto rows = table.rows();
    for (auto& row : rows)
        if ((lane_of.contains(row.lane) && lane_of[row.lane] == row.name) || row.name == "read_workspace_repair_status")
            row.parameters.clear();
    CommandTable stateless(std::move(rows));
    CommandHarness harness(stateless);

    for (const auto& name : long_calls) harness.dispatcher.dispatch(name, "{}", "main", harness.replies.callback(name));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (running < long_calls.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(running.load(), long_calls.size()) << "a lane waited for another lane's worker";
    harness.dispatcher.dispatch("read_workspace_repair_status", "{}", "main", harness.replies.callback("trivial"));
    auto entries = harness.replies.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].tag, "trivial");
    EXPECT_EQ(entries[0].reply.json, std::to_string(long_calls.size()));
    release.set_value();
    ASSERT_TRUE(harness.replies.wait_for(long_calls.size() + 1));
}

TEST(CommandDispatcher, AsynchronousDecodeFailuresArriveThroughTheResponder) {
    CommandHarness harness;
    // The command's state is there, so the missing argument is what is refused.
    testing::TempFolder root{"dispatcher-async"};
    harness.states.manage(create_pellion_runtime(root.path() / "workspace", nullptr).value());
    auto responder = std::make_shared<CommandResponder>(harness.replies.callback("events"));
    EXPECT_TRUE(harness.dispatcher.dispatch_command(
        CommandInvocation{"pellion_events", CommandPayload::json(R"({"sessionId":"s"})"), "main", responder}));
    ASSERT_TRUE(harness.replies.wait_for(1));
    EXPECT_EQ(rejection_text(harness.replies.entries().at(0).reply),
              "invalid args `afterSeq` for command `pellion_events`: command pellion_events missing required key "
              "afterSeq");
}

// Event tails as many as the task threads, each waiting on the blocking pool for the coding
// session's memory that a long operation holds: none of them keeps a task thread meanwhile,
// so another asynchronous call still answers, and each tail answers once the memory is free.
TEST(CommandDispatcher, AsynchronousCallsWaitingOnTheBlockingPoolHoldNoTaskThread) {
    CommandHarness harness;
    testing::TempFolder root{"dispatcher-free-tasks"};
    auto memory = std::make_shared<MemoryCommandState>();
    memory->active_account_id = 42;
    harness.states.manage(create_pellion_runtime(root.path() / "workspace", memory).value());
    std::unique_lock held(memory->mutex);
    constexpr int tails = 4;
    for (int i = 0; i < tails; ++i)
        harness.dispatcher.dispatch("pellion_events", R"({"sessionId":"ses-none","afterSeq":0})", "main",
                                    harness.replies.callback("tail"));
    harness.dispatcher.dispatch("pellion_events", R"({"sessionId":"ses-none"})", "main",
                                harness.replies.callback("other"));
    const bool answered = harness.replies.wait_for(1, std::chrono::seconds(5));
    held.unlock();
    ASSERT_TRUE(answered) << "every task thread waited for the tails' blocking work";
    EXPECT_EQ(harness.replies.entries().at(0).tag, "other");
    ASSERT_TRUE(harness.replies.wait_for(tails + 1));
    for (const auto& entry : harness.replies.entries()) EXPECT_TRUE(entry.reply.is_error) << entry.tag;
}

TEST(CommandDispatcher, TasksDroppedByAStoppingRuntimeStillReplyOnce) {
    auto table = table_with({{"pellion_usage", [](const CommandContext&, DecodedParameters&) -> Result<CommandValue> {
                                  return CommandValue(nlohmann::json(1));
                              }}});
    testing::ReplyLog replies;
    StateRegistry states;
    testing::FakeCommandShell shell;
    {
        CommandRuntime runtime(1, 1);
        CommandDispatcher dispatcher(CommandServices{states, shell, runtime}, table);
        runtime.stop();
        dispatcher.dispatch("pellion_usage", "{}", "main", replies.callback("usage"));
    }
    ASSERT_TRUE(replies.wait_for(1));
    auto entries = replies.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(rejection_text(entries[0].reply),
              "Unable to run pellion_usage: the command runtime stopped before it finished.");
}

// A body's answer made from its blocking job's outcome is the call's answer, also when
// making it throws: the call is answered with the error, as a body that threw is.
TEST(CommandDispatcher, AnAnswerThatThrowsOnceItsJobEndedStillAnswersTheCall) {
    auto table = table_with({{"pellion_usage", [](const CommandContext& context, DecodedParameters&) {
                                  return answer_after_blocking(
                                      context, [] { return 7; }, [](Result<int> outcome) -> Result<CommandValue> {
                                          if (outcome) throw std::runtime_error("usage window unreadable");
                                          return CommandValue(nlohmann::json(nullptr));
                                      });
                              }}});
    const auto decoded = stateless(table, {"pellion_usage"});
    CommandHarness harness(decoded);
    harness.dispatcher.dispatch("pellion_usage", "{}", "main", harness.replies.callback("usage"));
    ASSERT_TRUE(harness.replies.wait_for(1)) << "the call was never answered";
    EXPECT_EQ(rejection_text(harness.replies.entries().at(0).reply),
              "Unable to run pellion_usage: usage window unreadable");
}

TEST(CommandRuntime, BlockingJobsThatThrowDidNotFinish) {
    CommandRuntime runtime(1, 2);
    auto ok = runtime.run_blocking([] { return 41 + 1; });
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, 42);
    auto thrown = runtime.run_blocking([]() -> int { throw std::runtime_error("probe crashed"); });
    ASSERT_FALSE(thrown.has_value());
    EXPECT_EQ(thrown.error(), "did not finish: probe crashed");
}

// A job whose outcome goes on as a task holds no task thread while it runs; its outcome comes
// once, also when a stopping runtime drops the job or the task.
TEST(CommandRuntime, ABlockingJobsOutcomeComesAsATaskOnceItEnded) {
    CommandRuntime runtime(1, 1);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<Result<int>> outcome;
    runtime.spawn([&runtime, released, &outcome] {
        runtime.run_blocking([released] { released.wait(); return 42; },
                             [&outcome](Result<int> value) { outcome.set_value(std::move(value)); });
    });
    std::promise<void> other;
    runtime.spawn([&other] { other.set_value(); });
    EXPECT_EQ(other.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "the only task thread waited for the job";
    release.set_value();
    EXPECT_EQ(outcome.get_future().get(), 42);

    auto thrown = std::make_shared<std::promise<std::string>>();
    runtime.run_blocking([]() -> int { throw std::runtime_error("probe crashed"); },
                         [thrown](Result<int> value) { thrown->set_value(value ? "ran" : value.error()); });
    EXPECT_EQ(thrown->get_future().get(), "did not finish: probe crashed");

    std::atomic<int> delivered{0};
    std::string dropped;
    {
        CommandRuntime stopping(1, 1);
        std::promise<void> started;
        stopping.post_blocking([&started] { started.set_value(); });
        started.get_future().wait();
        stopping.stop();
        stopping.run_blocking([] { return 7; }, [&](Result<int> value) {
            ++delivered;
            dropped = value ? "ran" : value.error();
        });
    }
    EXPECT_EQ(delivered.load(), 1);
    EXPECT_EQ(dropped, "did not finish: the blocking pool stopped");
}

// A crowd of waits on silent machines each starts ssh at once: those starts must not take the
// processor from the calls the user waits for, while blocking work keeps its priority.
TEST(CommandRuntime, WaitsOnOtherMachinesAndTheProgramsTheyStartRunAtALowerPriority) {
    const auto own = [] {
        errno = 0;
        return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    };
    const int before = own();
    if (before >= 10) GTEST_SKIP() << "the tests already run at niceness " << before;
    struct Seen {
        int thread = 0;
        std::string started;
    };
    auto seen_from = [&](auto post) {
        auto seen = std::make_shared<std::promise<Seen>>();
        auto future = seen->get_future();
        post([seen, own] {
            Seen at{own(), {}};
            platform::ProcessSpec spec;
            spec.argv = {"nice"};
            auto ran = platform::run_process(spec);
            at.started = ran ? ran->standard_output : "failed: " + ran.error();
            while (!at.started.empty() && at.started.back() == '\n') at.started.pop_back();
            seen->set_value(std::move(at));
        });
        return future.get();
    };
    CommandRuntime runtime(1, 1, 1, 2);
    for (int round = 0; round < 2; ++round) {
        const auto waiting = seen_from([&](std::function<void()> job) { runtime.post_waiting(std::move(job)); });
        EXPECT_EQ(waiting.thread, 10);
        EXPECT_EQ(waiting.started, "10");
    }
    const auto blocking = seen_from([&](std::function<void()> job) { runtime.post_blocking(std::move(job)); });
    EXPECT_EQ(blocking.thread, before);
    EXPECT_EQ(blocking.started, std::to_string(before));
    EXPECT_EQ(own(), before);
}

// Silent machines all time out together, and the next crowd of waits would start one ssh each at
// the same moment: the waits begin one by one, and those still waiting for their turn when the
// runtime stops are dropped unrun, as a job the pool never began is.
// Counts itself once destroyed: a job's own state, which answers its call when dropped.
struct Dropped {
    explicit Dropped(std::shared_ptr<std::atomic<int>> counted) : count(std::move(counted)) {}
    ~Dropped() { count->fetch_add(1); }
    std::shared_ptr<std::atomic<int>> count;
};

TEST(CommandRuntime, WaitsOnOtherMachinesBeginOneByOneAndThoseNotBegunAreDroppedAtStop) {
    using Clock = std::chrono::steady_clock;
    constexpr int waits = 5;
    {
        CommandRuntime runtime(1, 1, 1, waits);
        std::mutex mutex;
        std::vector<Clock::time_point> began;
        std::promise<void> all;
        const auto posted = Clock::now();
        for (int i = 0; i < waits; ++i)
            runtime.post_waiting([&] {
                std::lock_guard lock(mutex);
                began.push_back(Clock::now());
                if (began.size() == static_cast<std::size_t>(waits)) all.set_value();
            });
        all.get_future().wait();
        // Each wait's turn comes a spacing after the one before, however late a thread woke for it.
        EXPECT_GE(began.back() - posted, (waits - 1) * CommandRuntime::kWaitingStartSpacing);
    }
    // Fewer threads than waits: most are still queued for a thread when the stop comes.
    CommandRuntime runtime(1, 1, 1, 4);
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto gone = std::make_shared<std::atomic<int>>(0);
    std::promise<void> first;
    auto first_ran = first.get_future();
    for (int i = 0; i < 40; ++i)
        runtime.post_waiting([ran, &first, held = std::make_shared<Dropped>(gone)] {
            if (ran->fetch_add(1) == 0) first.set_value();
        });
    first_ran.wait();
    runtime.stop();
    // Forty turns take over a second; the stop came at the first, so most never began, and
    // every one of them was let go by the time the stop returned.
    EXPECT_LT(ran->load(), 40);
    EXPECT_EQ(gone->load(), 40);
}

// Work queued behind a busy thread when the runtime stops is destroyed before the stop
// returns, in every pool, so what it owns has answered its call; work handed in after the
// stop is destroyed at once.
TEST(CommandRuntime, WorkQueuedAtTheStopIsDestroyedBeforeTheStopReturns) {
    const struct {
        std::string_view pool;
        void (*post)(CommandRuntime&, std::function<void()>);
    } pools[] = {
        {"tasks", [](CommandRuntime& runtime, std::function<void()> job) { runtime.spawn(std::move(job)); }},
        {"blocking", [](CommandRuntime& runtime, std::function<void()> job) { runtime.post_blocking(std::move(job)); }},
        {"lanes", [](CommandRuntime& runtime, std::function<void()> job) { runtime.post_lane(std::move(job)); }},
        {"waiting", [](CommandRuntime& runtime, std::function<void()> job) { runtime.post_waiting(std::move(job)); }},
    };
    for (const auto& pool : pools) {
        CommandRuntime runtime(1, 1, 1, 1);
        std::promise<void> busy, release;
        auto released = release.get_future().share();
        pool.post(runtime, [&busy, released] {
            busy.set_value();
            released.wait();
        });
        busy.get_future().wait();
        auto gone = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < 10; ++i) pool.post(runtime, [held = std::make_shared<Dropped>(gone)] {});
        std::thread stopping([&] { runtime.stop(); });
        // The busy job ends once the stop has begun (or just before: then the queued work runs,
        // and is destroyed all the same).
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release.set_value();
        stopping.join();
        EXPECT_EQ(gone->load(), 10) << pool.pool;
        pool.post(runtime, [held = std::make_shared<Dropped>(gone)] {});
        EXPECT_EQ(gone->load(), 11) << pool.pool << ": handed in after the stop";
    }
}

// Whether the runtime has begun to stop: a job handed in now is destroyed unrun.
bool drops_new_work(CommandRuntime& runtime) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto gone = std::make_shared<std::atomic<int>>(0);
    runtime.post_blocking([ran, held = std::make_shared<Dropped>(gone)] { ran->store(true); });
    return gone->load() == 1 && !ran->load();
}

// A lane's worker busy with a long call when the runtime stops runs nothing more:
// the calls queued behind it answer that they did not run, as any work not begun.
TEST(CommandDispatcher, CallsQueuedInALaneAtTheStopAnswerThatTheyDidNotRun) {
    std::promise<void> release_backup;
    auto released = release_backup.get_future().share();
    std::promise<void> backup_began;
    std::atomic<int> writes{0};
    auto table = table_with({
        {"export_memory_node_backup",
         [&backup_began, released](const CommandContext&, DecodedParameters&) -> Result<CommandValue> {
             backup_began.set_value();
             released.wait();
             return CommandValue(nlohmann::json("backed up"));
         }},
        {"write_memory_record",
         [&writes](const CommandContext&, DecodedParameters&) -> Result<CommandValue> {
             ++writes;
             return CommandValue(nlohmann::json("written"));
         }},
    });
    const auto decoded = stateless(table, {"export_memory_node_backup", "write_memory_record"});
    testing::ReplyLog replies;
    StateRegistry states;
    testing::FakeCommandShell shell;
    CommandRuntime runtime(1, 1);
    CommandDispatcher dispatcher(CommandServices{states, shell, runtime}, decoded);
    dispatcher.dispatch("export_memory_node_backup", "{}", "main", replies.callback("backup"));
    backup_began.get_future().wait();
    for (const auto* tag : {"write 1", "write 2", "write 3"})
        dispatcher.dispatch("write_memory_record", "{}", "main", replies.callback(tag));

    std::thread stopping([&] { runtime.stop(); });
    const bool dropping = testing::wait_until([&] { return drops_new_work(runtime); });
    release_backup.set_value();
    stopping.join();
    ASSERT_TRUE(dropping);
    ASSERT_TRUE(replies.wait_for(4));
    auto answers = answers_by_tag(replies);
    EXPECT_EQ(answers["backup"].second, R"("backed up")");
    for (const auto* tag : {"write 1", "write 2", "write 3"})
        EXPECT_EQ(answers[tag].second, R"("Unable to run write_memory_record: the command runtime stopped before it finished.")")
            << tag;
    EXPECT_EQ(writes.load(), 0);
}

// Work handed in from other threads while the runtime stops is either taken in before
// the stop joins the pool, and destroyed there, or destroyed where it is handed in:
// none is left queued for the runtime's destruction.
TEST(CommandRuntime, WorkHandedInDuringTheStopIsGoneWhenTheStopReturns) {
    for (int round = 0; round < 20; ++round) {
        CommandRuntime runtime(1, 1, 1, 1);
        auto gone = std::make_shared<std::atomic<int>>(0);
        std::atomic<int> handed{0};
        std::atomic<bool> stopped{false};
        std::vector<std::thread> posters;
        for (int i = 0; i < 3; ++i)
            posters.emplace_back([&] {
                while (!stopped.load()) {
                    ++handed;
                    runtime.post_lane([held = std::make_shared<Dropped>(gone)] {});
                }
            });
        ASSERT_TRUE(testing::wait_until([&] { return handed.load() > 100; }));
        runtime.stop();
        stopped.store(true);
        for (auto& poster : posters) poster.join();
        EXPECT_EQ(gone->load(), handed.load()) << "round " << round;
    }
}

TEST(CommandRuntime, ABlockingOperationThatDidNotFinishAnswersItsCommandsPrefix) {
    CommandHarness harness;
    CommandServices services{harness.states, harness.shell, harness.runtime};
    CommandContext context{"pellion_list_sessions", "main", services};
    auto answered = run_on_blocking_pool(context, "Pellion session-list worker failed: ",
                                         [] { return Result<CommandValue>(CommandValue(nlohmann::json(7))); });
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->encode().value(), "7");
    auto refused = run_on_blocking_pool(context, "Pellion session-list worker failed: ",
                                        []() -> Result<CommandValue> { return fail("Pellion session was not found."); });
    EXPECT_EQ(refused.error(), "Pellion session was not found.");
    auto thrown = run_on_blocking_pool(context, "Pellion session-list worker failed: ", []() -> Result<CommandValue> {
        throw std::runtime_error("lock poisoned");
    });
    EXPECT_EQ(thrown.error(), "Pellion session-list worker failed: lock poisoned");
}

TEST(CommandResponder, AnswersOnceFromAnyThread) {
    std::atomic<int> calls{0};
    CommandResponder responder([&](CommandReply) { ++calls; });
    std::vector<std::thread> threads;
    std::atomic<int> accepted{0};
#ifdef NDEBUG
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { accepted += responder.resolve("1") ? 1 : 0; });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(accepted, 1);
#else
    EXPECT_TRUE(responder.resolve("1"));
#endif
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(responder.has_replied());
}

}  // namespace
}  // namespace orvel
