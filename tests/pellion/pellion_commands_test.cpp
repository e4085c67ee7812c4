/*
 * Drives the Pellion commands by name and JSON arguments through the command harness, and compares
 * both the JSON replies and the exact refusal texts the page shows. The fixture builds on the
 * shared turn fixture and registers the runtime and a memory state with the harness; fake
 * command-line tools in a temporary folder stand in for the real ones. One long table test walks a
 * single session through its life, so its rows depend on what earlier rows left behind. The later
 * tests each isolate one rule: routing by usage windows, sign-in, durable writes, request ids,
 * rollback or transcript counting. State is reached both through commands and directly through the
 * runtime, and where a turn may still be running the tests wait for it to settle or take the state
 * lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <sstream>
#include <tuple>

#include <nlohmann/json.hpp>

#include "account/account_authority.h"
#include "commands/fake_command_shell.h"
#include "core/sha256.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wait_until.h"
#include "pellion/jobs/pellion_job_scan.h"
#include "pellion/pellion_status_cache.h"
#include "pellion/pellion_session_events.h"
#include "pellion/pellion_turn_fixture.h"
#include "pellion/turns/pellion_session_window.h"
#include "pellion/turns/pellion_turn_recovery.h"
#include "platform/process.h"
#include "quarn/quarn_command_state.h"
#include "test_paths.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvel::testing::CommandHarness;
using orvel::testing::rejection_text;
using orvel::testing::write_file;

// Registers the same runtime object that the base fixture owns, so a test can change the session
// directly and then see the effect through a command, or the reverse.
class PellionCommands : public orvel::testing::PellionTurnTest {
protected:
    // The base SetUp has to run first because it provides the runtime, the memory and the
    // temporary root used below. A failed ASSERT here keeps the test body from running at all.
    void SetUp() override {
        PellionTurnTest::SetUp();
        harness.states.manage(runtime);
        // The memory state here has no live session: the workspace's account stands for it.
        auto quarn = std::make_shared<QuarnCommandState>();
        // Both states have to name the same workspace root, since that is where the signed-in
        // account is looked up for this memory state.
        quarn->workspace_root = runtime->workspace_root;
        quarn->memory = memory;
        quarn->requires_account_session = false;
        harness.states.manage(quarn);
        ASSERT_TRUE(seed_pellion_delegate_skill(runtime->workspace_root));
        // The length is given explicitly: the eight bytes of the PNG signature and two filler
        // bytes make ten, which the attachment rows later expect as sizeBytes. The preview row
        // checks the base64 text of that same signature.
        write_file(root.path() / "pic.png", std::string("\x89PNG\r\n\x1a\nxx", 10));
        const auto bin = root.path() / "bin";
        fs::create_directories(bin);
        // Prints one project path whatever it is asked, so the discovery row can expect exactly
        // one project named app at /home/dev/app without any network.
        write_file(bin / "ssh", "#!/bin/sh\necho /home/dev/app\n");
        ::chmod((bin / "ssh").c_str(), 0755);
        // The fake folder comes first so its ssh and the terminal written later win over installed
        // ones; the system folders stay because the scripts themselves need tools such as mv and
        // cat.
        environment.set("PATH", bin.string() + ":/usr/bin:/bin");
        // Answers a turn with a single successful result line and exits, so a turn run through
        // this fake ends quickly and wait_until_settled can return.
        write_fake_cli("fake-claude",
                       "echo '{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":\"Hi\"}'");
    }
    // A background job of the session, started the way a scan of the drop box does.
    std::string start_sleeping_job() {
        // The request file's name carries the job's identity: a file called <uuid>.json becomes
        // the job "job-<uuid>", which is the id returned below. The thirty-second sleep keeps the
        // job running while the table lists it and then cancels it.
        const auto dir = runtime->paths.runtime_folder / "jobs" / "ses-1";
        write_file(dir / "requests" / (std::string(job_uuid) + ".json"), R"({"command":"sleep 30","wakeOnExit":false})");
        auto scanned = scan_pellion_background_job_requests(*runtime, "account.42", "ses-1");
        // The scan must report exactly one started job. EXPECT is used because this helper returns
        // a string, and ASSERT can only be used in functions returning void.
        EXPECT_TRUE(scanned && scanned->size() == 1u);
        return std::string("job-") + job_uuid;
    }
    static constexpr const char* job_uuid = "5a3c1e0f-7b2d-4c8e-9f10-2b3c4d5e6f70";
    CommandHarness harness;
};

// One row of the table: a call that must succeed and, unless refusal is empty, a second call of
// the same command that must fail. The refused call runs after the valid one and its check, so a
// row may use the change just made; deleting the same queued turn twice is refused because the
// first call removed it.
struct CommandCase {
    std::string command;
    std::string valid;
    // Gets the parsed reply. It returns void so the lambdas may use ASSERT, but a failed ASSERT
    // leaves just that lambda and the table goes on to the refused call.
    std::function<void(const json&)> check;
    std::string refused;
    std::string refusal;  // the whole text, or its start when it ends in "…"
};

// The order of the rows is part of the test. Queued turns are listed before one is deleted and the
// other steered, the work order is submitted before it is listed, the window is opened before the
// rename looks at its title, and the session is deleted last because the rows before it still use
// it. A new row belongs where the state it needs exists and where it does not disturb the counts
// checked after it.
TEST_F(PellionCommands, EveryCommandAnswersThroughTheDispatcher) {
    // Read before any command runs, since the doctrine row replaces the file. Its hash is both
    // what the skills row must report and the base hash the edit has to present.
    const auto doctrine = orvel::testing::read_file(pellion_delegate_skill_path(runtime->workspace_root));
    const auto pic = (root.path() / "pic.png").string();
    const auto missing = (root.path() / "missing.png").string();
    const auto project_path = project().string();
    // Sequence numbers 1 and 2 are fixed so the pellion_events row can ask for what follows 1 and
    // know that the first event returned is number 2, however many the turns in between have
    // added.
    session().events = {json{{"seq", 1}, {"sessionId", "ses-1"}, {"at", 1}, {"kind", "user_message"}},
                        json{{"seq", 2}, {"sessionId", "ses-1"}, {"at", 2}, {"kind", "assistant_text"}}};
    // Two queued turns to edit, a job to list and cancel, a display and a terminal for the sign-in.
    const std::string queued_a = "11111111-1111-4111-8111-111111111111";
    const std::string queued_b = "22222222-2222-4222-8222-222222222222";
    const std::string gone = "33333333-3333-4333-8333-333333333333";
    session().pending_turns = {orvel::testing::pellion_queued_turn(queued_a, "first"),
                               orvel::testing::pellion_queued_turn(queued_b, "second")};
    // The session was edited in memory, so it is written out before the commands start working on
    // it and the state file holds the same two events and two queued turns.
    ASSERT_TRUE(save_pellion_state(runtime->paths.state_file, runtime->store));
    // Started after the save, so the job is added to a session whose seeded content is already on
    // disk. The returned id is compared by the list row and used by the cancel row.
    const auto job_id = start_sleeping_job();
    const auto terminal_args = root.path() / "terminal-args";
    // The script writes its arguments one per line to a .part file and then renames it. The
    // waiting row looks only for the final name, and because the rename happens in one step it
    // cannot read a half-written list.
    write_file(root.path() / "bin" / "x-terminal-emulator", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" +
                                                                terminal_args.string() + ".part'; mv '" +
                                                                terminal_args.string() + ".part' '" +
                                                                terminal_args.string() + "'\n");
    ::chmod((root.path() / "bin" / "x-terminal-emulator").c_str(), 0755);
    environment.set("DISPLAY", ":99");
    harness.shell.page_windows_enabled = true;
    // The label is computed by the same function the product code offers, and is the key under
    // which the fake shell keeps the window; the open row and the rename row both look it up.
    const auto window = pellion_session_window_label("ses-1");
    // Rows that start a turn call this before returning, so the next row does not meet a session
    // that is still working. Wrapping the ASSERT in a lambda means a timeout is recorded but does
    // not end the whole test.
    const auto settled = [this] { ASSERT_TRUE(wait_until_settled()); };
    const auto gone_text = std::string("The queued Pellion turn is no longer pending.");
    const std::vector<CommandCase> cases = {
        {"pellion_models", "{}",
         [](const json& r) {
             ASSERT_EQ(r.size(), 9u);
             // The whole first entry is compared, so an added, missing or renamed field fails
             // here. For the last entry the id is enough to pin the order of the list.
             EXPECT_EQ(r[0], json::parse(R"({"id":"claude-fable-5","label":"Fable 5","runtime":"claude-code",)"
                                         R"("role":"orchestration \u00b7 judgment"})"));
             EXPECT_EQ(r[8]["id"], "grok-4.5");
         },
         "", ""},
        {"pellion_list_sessions", "{}",
         [](const json& r) {
             ASSERT_EQ(r.size(), 1u);
             EXPECT_EQ(r[0]["id"], "ses-1");
         },
         "", ""},
        {"pellion_list_queued_turns", R"({"sessionId":"ses-1"})",
         [&](const json& r) {
             // Both seeded turns must be there, in the order they were queued; this is why the row
             // stands before the ones that edit, delete and steer them.
             ASSERT_EQ(r.size(), 2u);
             EXPECT_EQ(r[0]["requestId"], queued_a);
         },
         R"({"sessionId":"ses-other"})", "Pellion session was not found."},
        {"pellion_update_queued_turn", json{{"sessionId", "ses-1"}, {"requestId", queued_a}, {"text", "edited"}}.dump(),
         [&](const json& r) {
             EXPECT_EQ(r["requestId"], queued_a);
             EXPECT_EQ(r["text"], "edited");
         },
         json{{"sessionId", "ses-1"}, {"requestId", gone}, {"text", "edited"}}.dump(), gone_text},
        {"pellion_delete_queued_turn", json{{"sessionId", "ses-1"}, {"requestId", queued_b}}.dump(),
         [](const json& r) { EXPECT_EQ(r, nullptr); }, json{{"sessionId", "ses-1"}, {"requestId", queued_b}}.dump(),
         gone_text},
        {"pellion_list_background_jobs", R"({"sessionId":"ses-1"})",
         [&](const json& r) {
             ASSERT_EQ(r.size(), 1u);
             EXPECT_EQ(r[0]["id"], job_id);
             EXPECT_EQ(r[0]["status"], "running");
         },
         R"({"sessionId":"ses-other"})", "Pellion session was not found."},
        {"pellion_cancel_background_job", json{{"sessionId", "ses-1"}, {"jobId", " " + job_id + " "}}.dump(),
         [&](const json& r) {
             // The job id was sent with a space on each side, so success also shows that the id is
             // trimmed. The refused call then names the same job without spaces and finds it no
             // longer running.
             EXPECT_EQ(r, nullptr);
             // Background work can touch the session, so it is read under the state lock. The
             // guard ends with the lambda, before the next command is called.
             auto guard = runtime->state_lock.lock();
             EXPECT_EQ(session().background_jobs.at(0).status, "cancelled");
         },
         json{{"sessionId", "ses-1"}, {"jobId", job_id}}.dump(), "The background job is not running."},
        {"pellion_steer_queued_turn", json{{"sessionId", "ses-1"}, {"requestId", queued_a}}.dump(),
         [&](const json& r) {
             // Steering takes the queued turn and starts it at once under its own request id. Once
             // it has settled the turn is no longer pending, which is what the refused repeat
             // relies on.
             EXPECT_EQ(r["requestId"], queued_a);
             EXPECT_EQ(r["status"], "started");
             settled();
         },
         json{{"sessionId", "ses-1"}, {"requestId", queued_a}}.dump(), gone_text},
        {"pellion_submit_turn",
         R"({"sessionId":"ses-1","text":"hi","attachments":null,"disposition":"queue","requestId":"44444444-4444-4444-8444-444444444444"})",
         [&](const json& r) {
             // The disposition is queue, yet the answer is started, because the session is idle at
             // this point. The row also passes null for attachments, which must be accepted like
             // an absent list.
             EXPECT_EQ(r["status"], "started");
             settled();
         },
         R"({"sessionId":"ses-1","text":"hi","disposition":"queue","requestId":"abc"})",
         "Pellion submission request identifier is invalid."},
        {"pellion_send_turn", R"({"sessionId":"ses-1","text":"again"})",
         [&](const json& r) {
             EXPECT_EQ(r, nullptr);
             settled();
         },
         R"({"sessionId":"ses-other","text":"again"})", "Pellion session was not found."},
        {"pellion_submit_work_order",
         R"({"sessionId":"ses-1","instruction":"Build it","attachments":[],"mode":"delegate","requestId":"55555555-5555-4555-8555-555555555555"})",
         [&](const json& r) {
             EXPECT_EQ(r["requestId"], "55555555-5555-4555-8555-555555555555");
             settled();
         },
         R"({"sessionId":"ses-1","instruction":"Build it","attachments":[],"mode":"solo","requestId":"66666666-6666-4666-8666-666666666666"})",
         "Choose Velmix or Delegate for this work order."},
        {"pellion_list_work_orders", R"({"sessionId":"ses-1"})",
         [](const json& r) {
             // The count of one covers the refused order too: the "solo" order of the row above
             // must have left nothing behind.
             ASSERT_EQ(r.size(), 1u);
             EXPECT_EQ(r[0]["mode"], "delegate");
         },
         R"({"sessionId":"ses-other"})", "Pellion session was not found."},
        {"pellion_transcript_page", R"({"sessionId":"ses-1","beforeSeq":null})",
         [](const json& r) { EXPECT_FALSE(r["events"].empty()) << r; },
         R"({"sessionId":"ses-1","beforeSeq":1.5})", "invalid args `beforeSeq` for command `pellion_transcript_page`: …"},
        {"pellion_interrupt", R"({"sessionId":"ses-1"})", [](const json& r) { EXPECT_EQ(r, nullptr); },
         R"({"sessionId":"ses-other"})", "Pellion session was not found."},
        {"pellion_set_model_policy", R"({"sessionId":"ses-1","policy":"adaptive"})",
         [](const json& r) { EXPECT_EQ(r["modelPolicy"], "adaptive"); }, R"({"sessionId":"ses-1","policy":"auto"})",
         "Choose fixed or adaptive model routing."},
        {"pellion_set_model", R"({"modelId":"claude-opus-5"})",
         [&](const json& r) {
             EXPECT_EQ(r, nullptr);
             // Without a session id the choice is stored for the account, under the key
             // account.42. The refused call differs only in its capital letters, so model ids are
             // matched exactly.
             EXPECT_EQ(runtime->store.account_models.at("account.42").active_model_id, "claude-opus-5");
         },
         R"({"modelId":"Claude-Opus-5","sessionId":null})", "Pellion model is not supported."},
        {"pellion_connect_runtime", R"({"runtimeId":"claude-code"})",
         [&](const json& r) {
             EXPECT_EQ(r, nullptr);
             // The terminal runs as a process of its own, so its argument file may appear after
             // the reply. Waiting for the file replaces any fixed delay.
             EXPECT_TRUE(orvel::testing::wait_until([&] { return fs::exists(terminal_args); }));
             // Four arguments, one per line: the terminal's -e, the full path of the configured
             // CLI, then auth and login. Passing them separately keeps a path with spaces in one
             // piece.
             EXPECT_EQ(orvel::testing::read_file(terminal_args),
                       "-e\n" + (root.path() / "fake-claude").string() + "\nauth\nlogin\n");
             // Events can be added from other threads, so the sink is read under its own mutex.
             // The emptiness check must come before back(), which is undefined on an empty list.
             std::lock_guard lock(harness.shell.sink.mutex);
             ASSERT_FALSE(harness.shell.sink.events.empty());
             EXPECT_EQ(harness.shell.sink.events.back().first, "pellion://execution-availability");
             EXPECT_TRUE(json::parse(harness.shell.sink.events.back().second)["at"].is_number_integer());
         },
         R"({"runtimeId":"hermes"})", "Pellion runtime is not supported."},
        {"pellion_open_session_window", R"({"sessionId":" ses-1 "})",
         [&](const json& r) {
             // The dump is compared as text. That works because this JSON type keeps object keys
             // sorted, so action, label, ok and sessionId come out in this order whatever order
             // they were set in.
             EXPECT_EQ(r.dump(), R"({"action":"opened","label":")" + window + R"(","ok":true,"sessionId":"ses-1"})");
             EXPECT_EQ(harness.shell.page_windows.at(window).title, "Turns \u2014 P.E.L.L.I.O.N.");
             EXPECT_EQ(harness.shell.page_windows.at(window).page, "index.html?orvel-window=coding&session=ses-1");
             const auto& geometry = harness.shell.page_windows.at(window).geometry;
             EXPECT_EQ(std::tuple(geometry.width, geometry.height, geometry.min_width, geometry.min_height),
                       std::tuple(1280, 850, 760, 620));
             // The second call finds the window already open, so it answers focused and opens
             // nothing new. The steps below rely on this path, since they concern an existing
             // window.
             auto again = harness.call("pellion_open_session_window", R"({"sessionId":"ses-1"})");
             EXPECT_EQ(json::parse(again.json)["action"], "focused");
             // Each step of bringing the open window forward fails in its own words.
             using Step = CommandShell::PageWindowStep;
             for (auto [step, text] : {std::pair{Step::show, "Unable to show the P.E.L.L.I.O.N. thread window: "},
                                       std::pair{Step::restore, "Unable to restore the P.E.L.L.I.O.N. thread window: "},
                                       std::pair{Step::focus, "Unable to focus the P.E.L.L.I.O.N. thread window: "}}) {
                 // One step is made to fail at a time, so the rejection must carry that step's own
                 // opening words followed by the shell's error text.
                 harness.shell.failing_page_window_step = step;
                 EXPECT_EQ(rejection_text(harness.call("pellion_open_session_window", R"({"sessionId":"ses-1"})")),
                           std::string(text) + "window system refused");
             }
             // Without this reset the fake shell would go on failing the focus step for any later
             // call that brings a window forward.
             harness.shell.failing_page_window_step.reset();
         },
         R"({"sessionId":" \n "})", "Choose a P.E.L.L.I.O.N. thread before opening a new window."},
        {"pellion_attachment_preview", json{{"path", pic}}.dump(),
         [](const json& r) { EXPECT_TRUE(r.get<std::string>().starts_with("data:image/png;base64,iVBORw0KGg")); },
         json{{"path", missing}}.dump(), "Attachment preview is no longer available."},
        {"pellion_create_session", json{{"projectPath", project_path}, {"title", "Made"}}.dump(),
         [](const json& r) {
             EXPECT_EQ(r["title"], "Made");
             // Either form is accepted for a local project: the field may be left out or be null,
             // but it must not name a computer.
             EXPECT_TRUE(!r.contains("sourceHost") || r["sourceHost"].is_null()) << r;
         },
         json{{"projectPath", project_path + "/none"}}.dump(),
         "Pellion project path does not exist: " + project_path + "/none"},
        {"pellion_discover_projects", R"({"sourceHost":"dev"})",
         [](const json& r) {
             EXPECT_EQ(r, json::parse(R"({"host":"dev","projects":[{"name":"app","path":"/home/dev/app"}]})"));
         },
         R"({"sourceHost":"  "})", "Choose a computer before opening the project."},
        {"pellion_native_skills", "{}",
         [&](const json& r) {
             ASSERT_EQ(r.size(), 1u);
             EXPECT_EQ(r[0]["id"], "delegate");
             EXPECT_EQ(r[0]["enabled"], true);
             // The hash is taken over the exact text of the file read at the start, so this row
             // has to come before the one that edits the doctrine.
             EXPECT_EQ(r[0]["doctrineHash"], sha256_hex(doctrine));
         },
         "", ""},
        {"pellion_usage", "{}", [](const json& r) { EXPECT_TRUE(r.is_array()); }, "", ""},
        {"pellion_prepare_attachments", json{{"paths", {pic}}}.dump(),
         [](const json& r) {
             ASSERT_EQ(r.size(), 1u);
             EXPECT_EQ(r[0]["name"], "pic.png");
             EXPECT_EQ(r[0]["mediaType"], "image/png");
             // Ten is the size of the picture written in SetUp. The refused call names a missing
             // file, and its message shows the file name alone rather than the full path.
             EXPECT_EQ(r[0]["sizeBytes"], 10);
         },
         json{{"paths", {missing}}}.dump(), "Attachment no longer exists: missing.png"},
        {"pellion_rename_session", R"({"sessionId":"ses-1","title":" Renamed "})",
         [&](const json& r) {
             EXPECT_EQ(r["title"], "Renamed");
             // The open window of the session takes the new name.
             EXPECT_EQ(harness.shell.page_windows.at(window).title, "Renamed \u2014 P.E.L.L.I.O.N.");
         },
         R"({"sessionId":"ses-1","title":"  "})",
         "Give this thread a name before renaming it."},
        {"pellion_set_delegate_enabled", R"({"enabled":false})",
         [](const json& r) {
             EXPECT_EQ(r["enabled"], false);
             EXPECT_TRUE(r.contains("readyRuntimeCount"));
             EXPECT_TRUE(r.contains("routingSummary"));
         },
         R"({"enabled":"no"})", "invalid args `enabled` for command `pellion_set_delegate_enabled`: …"},
        {"pellion_set_session_archived", R"({"sessionId":" ses-1 ","archived":true})",
         [](const json& r) { EXPECT_TRUE(r["archivedAt"].is_number()); }, R"({"sessionId":"ses-other","archived":true})",
         "Pellion session was not found."},
        {"pellion_stage_attachment_chunk",
         R"({"uploadId":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"a.txt","offset":0,"bytes":[104,105],"done":true})",
         [](const json& r) {
             // The id is the word attachment, a hyphen and the upload id. The two bytes 104 and
             // 105 arrive in one chunk at offset 0 with done set, so the file is complete with a
             // size of 2; 256 in the refused call does not fit in a byte.
             EXPECT_EQ(r["id"], "attachment-0f8fad5b-d9cb-469f-a165-70867728950e");
             EXPECT_EQ(r["sizeBytes"], 2);
             EXPECT_FALSE(r.contains("mediaType"));
         },
         R"({"uploadId":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"a","offset":0,"bytes":[256],"done":true})",
         "invalid args `bytes` for command `pellion_stage_attachment_chunk`: …"},
        {"pellion_system_headroom", "{}", [](const json& r) { EXPECT_TRUE(r.contains("ok")); }, "", ""},
        {"pellion_update_native_skill",
         json{{"skillId", " delegate "}, {"markdown", "# Delegate\nNew"}, {"baseHash", sha256_hex(doctrine)}}.dump(),
         [](const json& r) {
             EXPECT_EQ(r["markdown"], "# Delegate\nNew");
             // The new hash is that of the text just written. The refused call presents the old
             // hash again, which no longer matches, so an editor working from a stale copy cannot
             // overwrite the newer doctrine.
             EXPECT_EQ(r["doctrineHash"], sha256_hex("# Delegate\nNew"));
         },
         json{{"skillId", "delegate"}, {"markdown", "x"}, {"baseHash", sha256_hex(doctrine)}}.dump(),
         "This doctrine changed after the editor loaded it. Refresh Skills, review the latest doctrine, and apply "
         "your edit again."},
        {"pellion_events", R"({"sessionId":"ses-1","afterSeq":1})",
         [](const json& r) {
             // The seeded second event and what the turns above appended, never the first.
             ASSERT_GE(r.size(), 2u);
             EXPECT_EQ(r[0]["seq"], 2);
             for (const auto& event : r) EXPECT_GT(event["seq"].get<std::uint64_t>(), 1u);
         },
         R"({"sessionId":"ses-1","afterSeq":-1})", "invalid args `afterSeq` for command `pellion_events`: …"},
        {"pellion_status", R"({"sessionId":null})",
         [](const json& r) {
             EXPECT_TRUE(r["hud"] == "offline" || r["hud"] == "listening") << r;
             EXPECT_EQ(r["connections"].size(), 3u);
             EXPECT_EQ(r["activeModelId"], "claude-fable-5");
         },
         R"({"sessionId":7})", "invalid args `sessionId` for command `pellion_status`: …"},
        {"pellion_runtime_hosts", "{}",
         [](const json& r) {
             ASSERT_EQ(r.size(), 1u);
             EXPECT_EQ(r[0]["id"], "local");
             EXPECT_EQ(r[0]["connections"].size(), 4u);
         },
         R"({"machines":[["a","b"]]})", "invalid args `machines` for command `pellion_runtime_hosts`: …"},
        {"pellion_native_runtime_options", "{}",
         [](const json& r) {
             ASSERT_EQ(r.size(), 5u);
             EXPECT_EQ(r[0]["id"], "provider");
             EXPECT_EQ(r[2]["id"], "codex");
             EXPECT_EQ(r[4]["id"], "hermes");
         },
         "", ""},
        {"pellion_native_turn",
         R"({"conversationId":" conv-1 ","messages":[{"role":"user","content":"hi"}],"runtimeId":" claude-code "})",
         [](const json& r) { EXPECT_EQ(r, nullptr); },
         R"({"conversationId":" \n ","messages":[]})",
         "Pellion needs a connected AI provider. Open Settings to connect and verify one."},
        {"pellion_native_turn_answer", R"({"conversationId":" conv-9 ","turnId":"99999999-9999-4999-8999-999999999999"})",
         [](const json& r) {
             // An unknown turn is not an error: the reply repeats both ids with the status
             // unknown, and the conversation id comes back without the spaces it was sent with.
             EXPECT_EQ(r, json::parse(
                              R"({"turnId":"99999999-9999-4999-8999-999999999999","conversationId":"conv-9","status":"unknown"})"));
         },
         R"({"conversationId":"conv-9","turnId":" \n "})",
         "invalid args `turnId` for command `pellion_native_turn_answer`: a blank text"},
        {"pellion_delete_session", R"({"sessionId":"ses-1"})", [](const json& r) { EXPECT_EQ(r, nullptr); },
         R"({"sessionId":"ses-1"})", "Pellion session was not found."},
    };
    // Each step below works on the state left by the rows before it, so a row whose valid call
    // fails stops the test at once instead of producing a chain of misleading failures.
    for (const auto& each : cases) {
        SCOPED_TRACE(each.command);
        auto reply = harness.call(each.command, each.valid);
        ASSERT_FALSE(reply.is_error) << reply.json;
        each.check(json::parse(reply.json));
        // An empty refusal marks a command with no refused call in this table, so the second call
        // is skipped.
        if (each.refusal.empty()) continue;
        auto refused = rejection_text(harness.call(each.command, each.refused));
        // The ellipsis takes three bytes in UTF-8, which is why three are cut from the end before
        // comparing. It is used where the rest of the message is the parser's own wording.
        if (each.refusal.ends_with("…"))
            EXPECT_TRUE(refused.starts_with(each.refusal.substr(0, each.refusal.size() - 3))) << refused;
        else
            EXPECT_EQ(refused, each.refusal);
    }

    // A turn is named by the page with a UUID as it writes one; any other id is refused by both
    // the turn and the collecting of its answer.
    for (const char* turn : {"turn-9", "99999999-9999-4999-8999-99999999999", "99999999-9999-4999-8999-99999999999Z",
                             "99999999999949998999999999999999", "99999999-9999-4999-8999-9999999999AA"}) {
        SCOPED_TRACE(turn);
        // The five ids break the form in different ways: a plain name, 35 characters, a Z that is
        // no hex digit, 32 digits without hyphens, and upper-case letters. All five must get this
        // same text from both commands.
        const std::string form = "not a UUID in its 36-character lower-case form";
        EXPECT_EQ(rejection_text(harness.call("pellion_native_turn_answer",
                                              json{{"conversationId", "conv-9"}, {"turnId", turn}}.dump())),
                  "invalid args `turnId` for command `pellion_native_turn_answer`: " + form);
        EXPECT_EQ(rejection_text(harness.call(
                      "pellion_native_turn", json{{"conversationId", "conv-1"},
                                                  {"messages", {{{"role", "user"}, {"content", "hi"}}}},
                                                  {"turnId", turn}}
                                                 .dump())),
                  "invalid args `turnId` for command `pellion_native_turn`: " + form);
    }

    // The commands that cannot fail still refuse without their state; the catalog needs none.
    CommandHarness bare;
    EXPECT_FALSE(bare.call("pellion_models").is_error);
    for (const char* command : {"pellion_native_skills", "pellion_system_headroom", "pellion_native_runtime_options",
                                "pellion_usage", "pellion_list_sessions"})
        EXPECT_TRUE(rejection_text(bare.call(command)).starts_with("state not managed")) << command;
}

// A usage report whose job the stopping runtime drops reported nothing: the call
// answers an empty list, and the last report, which routing reads, stays.
TEST_F(PellionCommands, AUsageJobThatDidNotRunKeepsTheLastReport) {
    // Stored before the call so there is a report to lose. If the dropped job were treated as a
    // successful empty report, this window would be gone at the end.
    const PellionUsageWindow kept{.runtime = "codex", .used_percent = 60, .remaining_percent = 40, .window_label = "5h"};
    store_pellion_usage_snapshot(*runtime, {kept});
    orvel::testing::ReplyLog replies;
    // With one thread of each kind the order of work is fixed: whatever occupies the blocking
    // thread holds back all later blocking jobs, and tasks run one after the other.
    CommandRuntime pools(1, 1);
    CommandDispatcher dispatcher(CommandServices{harness.states, harness.shell, pools}, CommandTable::standard());
    // The one blocking thread is busy, so the usage job waits in the pool's queue.
    std::promise<void> busy, release;
    // The future is shared so the blocking job can hold its own copy and wait on it by value.
    auto released = release.get_future().share();
    pools.post_blocking([&busy, released] {
        busy.set_value();
        released.wait();
    });
    // Waits until the blocking thread has really taken the job. Dispatching earlier would leave
    // open which of the two jobs runs first.
    busy.get_future().wait();
    dispatcher.dispatch("pellion_usage", "{}", "main", replies.callback("usage"));
    // One task thread: once this task runs, the usage call's task has handed in its job.
    std::promise<void> handed;
    pools.spawn([&handed] { handed.set_value(); });
    handed.get_future().wait();
    // Stopping happens on another thread because this one still has to release the blocking job
    // that the pool may be waiting for.
    std::thread stopping([&] { pools.stop(); });
    // Finds out from outside when the pool has begun to drop jobs, by posting probes until one is
    // destroyed without having run. A probe that is merely queued sets neither flag, and the loop
    // tries again.
    const bool dropping = orvel::testing::wait_until([&] {
        // The flags are shared and not plain locals because an accepted probe stays in the queue
        // after this lambda has returned, and touches them when it is finally destroyed.
        auto ran = std::make_shared<std::atomic<bool>>(false);
        auto taken = std::make_shared<std::atomic<bool>>(false);
        // The pointer holds null, but its deleter still runs when the last copy goes away, so the
        // flag is set at the moment the pool lets go of the job, whether or not the job ran.
        pools.post_blocking([ran, held = std::shared_ptr<void>(nullptr, [taken](void*) { taken->store(true); })] {
            ran->store(true);
        });
        return taken->load() && !ran->load();
    });
    // Released only after the pool was seen dropping jobs; otherwise the freed thread could pick
    // up the waiting usage job and run it, and the test would check the wrong path.
    release.set_value();
    stopping.join();
    // Checked after the join on purpose. Leaving the test earlier would destroy a thread that is
    // still joinable, which ends the whole program.
    ASSERT_TRUE(dropping);
    ASSERT_TRUE(replies.wait_for(1));
    const auto reply = replies.entries().at(0).reply;
    ASSERT_FALSE(reply.is_error) << reply.json;
    EXPECT_EQ(json::parse(reply.json), json::array());
    // The reply is an empty list, but the stored snapshot must still hold the one window from the
    // start: the answer to the page and the memory used for routing are kept apart.
    const auto snapshot = read_pellion_usage_snapshot(*runtime);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->windows, std::vector<PellionUsageWindow>{kept});
}

// A family whose one model window is spent is held in reserve by the route a turn takes
// and by the Delegate plan, both the one the status shows and the note the turn carries,
// even while the family's whole-runtime window has room.
TEST_F(PellionCommands, RoutingAndTheDelegateNoteHoldTheSameFamilyInReserve) {
    const auto window = [](std::string runtime, std::uint8_t remaining, std::optional<std::string> model = {}) {
        // The two shares add up to 100, so 3 remaining gives 97 used. The cast is needed because
        // the subtraction yields an int, which braces would not narrow silently.
        return PellionUsageWindow{.runtime = std::move(runtime), .model_id = std::move(model),
                                  .used_percent = static_cast<std::uint8_t>(100 - remaining),
                                  .remaining_percent = remaining, .window_label = "5h"};
    };
    const std::string claude_primary =
        "Claude primary: Codex is in protected reserve. Keep Fable in orchestration and use Opus for heavy coding "
        "when available; consume GPT only with explicit user intent.";
    const std::string codex_primary =
        "Codex primary: Claude Code is in protected reserve. Use Sol for orchestration and heavy coding; consume "
        "Claude only with explicit user intent.";
    struct Case {
        std::string name;
        std::vector<PellionUsageWindow> windows;
        std::string cli;
        // The fake CLI's record holds one argument per line, so the flag and its value are matched
        // as neighbouring lines, including the line break that ends the value.
        std::string model_arguments;  // as the CLI reads its model
        std::string summary;
    };
    // In the first case Codex has 50 percent left overall but 3 percent for Sol, so the turn must
    // go to Claude with opus. The second mirrors it: 50 overall but 3 for Haiku holds Claude Code,
    // and the turn goes to Codex with gpt-5.6-sol.
    const Case cases[] = {
        {"a spent Sol window holds Codex",
         {window("codex", 50), window("codex", 3, "gpt-5.6-sol"), window("claude-code", 80)}, "fake-claude",
         "--model\nopus\n", claude_primary},
        {"a spent Haiku window holds Claude Code",
         {window("claude-code", 50), window("claude-code", 3, "claude-haiku-4-5"), window("codex", 80)},
         "fake-codex", "-m\ngpt-5.6-sol\n", codex_primary},
    };
    // Replays a recorded Codex output, so the second case can finish a turn through this family as
    // the first does through the fake Claude.
    write_fake_cli("fake-codex", "cat '" + std::string(ORVEL_PELLION_FIXTURES) + "/codex-exec-json-text.jsonl'");
    // The session has to be on adaptive routing for the usage windows to decide between the
    // families; the same session serves both cases.
    ASSERT_FALSE(harness.call("pellion_set_model_policy", R"({"sessionId":"ses-1","policy":"adaptive"})").is_error);
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        store_pellion_usage_snapshot(*runtime, each.windows);
        const auto status = harness.call("pellion_status", R"({"sessionId":"ses-1"})");
        ASSERT_FALSE(status.is_error) << status.json;
        EXPECT_EQ(json::parse(status.json)["delegate"]["routingSummary"], each.summary);

        // Removes any prompt recorded by an earlier turn, so the text read below can only come
        // from this one. Removing a file that does not exist is not an error.
        fs::remove(root.path() / (each.cli + ".stdin"));
        const auto submitted = harness.call("pellion_send_turn", R"({"sessionId":"ses-1","text":"fix the tests"})");
        ASSERT_FALSE(submitted.is_error) << submitted.json;
        // The submission answers before the turn is done. The recorded arguments and prompt are
        // read only after the turn has settled.
        ASSERT_TRUE(wait_until_settled());
        const auto argv = orvel::testing::read_file(root.path() / (each.cli + ".argv"));
        EXPECT_NE(argv.find(each.model_arguments), std::string::npos) << argv;
        const auto prompt = orvel::testing::read_file(root.path() / (each.cli + ".stdin"));
        // The line breaks on both sides show that the note stands on a line of its own and is the
        // same sentence the status gave, with nothing added to it.
        EXPECT_NE(prompt.find("\nActive routing: " + each.summary + "\n"), std::string::npos) << prompt;
    }
}

// The status the page polls holds a family in reserve when any of its windows is at 5
// percent or less, its id matched exactly; a family with no window is never held.
TEST_F(PellionCommands, TheStatusHoldsAFamilyInReserveByItsLowestWindow) {
    // The optional model id limits a window to one model; left out, the window covers the whole
    // runtime. Both kinds count towards the family's lowest value.
    const auto window = [](std::string runtime, std::uint8_t remaining, std::optional<std::string> model = {}) {
        return PellionUsageWindow{.runtime = std::move(runtime), .model_id = std::move(model),
                                  .used_percent = static_cast<std::uint8_t>(100 - remaining),
                                  .remaining_percent = remaining, .window_label = "week"};
    };
    const std::string neither =
        "Fable orchestrates and reviews; Sol is the preferred heavy-coding seat when the current harness can select it.";
    const std::string codex_held =
        "Claude primary: Codex is in protected reserve. Keep Fable in orchestration and use Opus for heavy coding "
        "when available; consume GPT only with explicit user intent.";
    const std::string claude_held =
        "Codex primary: Claude Code is in protected reserve. Use Sol for orchestration and heavy coding; consume "
        "Claude only with explicit user intent.";
    const std::string both_held = "Both runtime reserves are protected at 5% remaining or less. Work solo unless the "
                                  "user explicitly authorizes reserve usage.";
    struct Case {
        std::string name;
        std::vector<PellionUsageWindow> windows;
        std::string summary;
    };
    // The lowest window decides. Codex at 80 and 15 gives 15 and is free, 80 and 5 gives 5 and is
    // held, and 80 and 6 gives 6 and is free again. Placing the 5 before a 90 shows that a later
    // window does not replace an earlier one, and in the last row 0 and 5 hold both families.
    const std::vector<Case> cases = {
        {"no windows", {}, neither},
        {"80 and 15", {window("codex", 80), window("codex", 15)}, neither},
        {"80 and 5", {window("codex", 80), window("codex", 5)}, codex_held},
        {"the first window spent, a later one full", {window("codex", 5), window("codex", 90)}, codex_held},
        {"6 is not a reserve", {window("codex", 80), window("codex", 6, "gpt-5.6-luna")}, neither},
        {"another family's spent window", {window("grok-cli", 1), window("codex", 70)}, neither},
        {"the id in another case", {window("Codex", 3), window("codex", 70), window("Claude-Code", 2)}, neither},
        {"Claude Code's model window", {window("codex", 40), window("claude-code", 60), window("claude-code", 4, "claude-opus-5")},
         claude_held},
        {"both", {window("codex", 0), window("claude-code", 100), window("claude-code", 5, "claude-sonnet-5")},
         both_held},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // Each case stores its own full set of windows, and the result shows that nothing of the
        // previous case's set counts any longer.
        store_pellion_usage_snapshot(*runtime, each.windows);
        const auto status = harness.call("pellion_status", R"({"sessionId":"ses-1"})");
        ASSERT_FALSE(status.is_error) << status.json;
        EXPECT_EQ(json::parse(status.json)["delegate"]["routingSummary"], each.summary);
    }
}

// A runtime that cannot run says what to do about it, in the sentence a native turn
// refuses with; the readiness comes from the CLIs' own status commands.
TEST_F(PellionCommands, NativeRuntimeOptionsTellHowToInstallOrSignIn) {
    // This CLI exists but fails whatever it is asked, its status command included, so Codex must
    // be reported as installed but not signed in.
    write_fake_cli("fake-codex", "exit 1");
    // Points at a path where no file exists, which is the other condition: nothing to run, so the
    // advice is to install and not to sign in.
    environment.set("ORVEL_PELLION_CLAUDE_BIN", (root.path() / "no-claude").string());
    // A new runtime is made after the environment was changed, so nothing the fixture's own
    // runtime may have learned about the CLIs can enter the answer. It gets its own folder,
    // account file and harness for the same reason.
    auto fresh = create_pellion_runtime(root.path() / "fresh", memory);
    ASSERT_TRUE(fresh) << fresh.error();
    ASSERT_TRUE(orvel::testing::write_workspace_account((*fresh)->workspace_root, 42));
    CommandHarness own;
    own.states.manage(*fresh);
    auto quarn = std::make_shared<QuarnCommandState>();
    quarn->workspace_root = (*fresh)->workspace_root;
    quarn->memory = memory;
    quarn->requires_account_session = false;
    own.states.manage(quarn);

    auto reply = own.call("pellion_native_runtime_options", "{}");
    ASSERT_FALSE(reply.is_error) << reply.json;
    const auto options = json::parse(reply.json);
    ASSERT_EQ(options.size(), 5u);
    struct Expected {
        // The position in the reply, counted from 0. Entry 0 is the provider, so Claude Code is
        // expected at 1 and Codex at 2.
        std::size_t at;
        std::string id, state, detail;
    };
    const Expected expected[] = {
        {1, "claude-code", "not-installed",
         "Claude Code is not installed or not on PATH. Install the official CLI, then run `claude auth status` to "
         "verify it."},
        {2, "codex", "sign-in-required",
         "Codex is installed but not signed in. Run `codex login --device-auth`, then verify with `codex login "
         "status`."},
    };
    for (const auto& each : expected) {
        SCOPED_TRACE(each.id);
        EXPECT_EQ(options[each.at]["id"], each.id);
        EXPECT_EQ(options[each.at]["state"], each.state);
        EXPECT_EQ(options[each.at]["detail"], each.detail);
    }
}

// What a session's owner changes needs the workspace's signed-in account, as a submitted
// turn does, even while the memory session still names that account; nothing is written.
TEST_F(PellionCommands, SessionChangesNeedTheWorkspacesSignedInAccount) {
    // Removes the signed-in account from the workspace while the memory state remains as SetUp
    // made it, so a check that asked only the memory would wrongly let these commands through.
    ASSERT_TRUE(orvel::testing::write_workspace_account(runtime->workspace_root, std::nullopt));
    // The file's full content is the reference for all cases. Since no case may change it, the
    // cases do not depend on each other and the delete can stand before the work orders.
    const auto before = orvel::testing::read_file(runtime->paths.state_file);
    const auto order = [](std::string_view request_id) {
        return json{{"sessionId", "ses-1"}, {"instruction", "Build it"}, {"attachments", json::array()},
                    {"mode", "delegate"}, {"requestId", request_id}}
            .dump();
    };
    struct Case {
        std::string what;
        std::string command;
        std::string arguments;
        // Makes the measured headroom small, so the order would be held back and not started. The
        // sign-in check has to refuse on that path as well.
        bool short_of_resources = false;
    };
    const std::vector<Case> cases = {
        {"create", "pellion_create_session", json{{"projectPath", project().string()}}.dump()},
        {"rename", "pellion_rename_session", R"({"sessionId":"ses-1","title":"Renamed"})"},
        {"archive", "pellion_set_session_archived", R"({"sessionId":"ses-1","archived":true})"},
        {"delete", "pellion_delete_session", R"({"sessionId":"ses-1"})"},
        {"work order", "pellion_submit_work_order", order("77777777-7777-4777-8777-777777777777")},
        {"work order held for resources", "pellion_submit_work_order", order("88888888-8888-4888-8888-888888888888"),
         true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        // Replaces the host's measurement for this case. The flag is captured by value because the
        // host keeps the function beyond this pass of the loop. Only the fourth figure changes,
        // from 2 to the power of 40 down to 2 to the power of 30.
        pellion_turn_host(*runtime).measure_headroom = [short_of = each.short_of_resources] {
            return Result<SystemHeadroom>(
                SystemHeadroom{64ull << 30, 60ull << 30, 1ull << 40, short_of ? 1ull << 30 : 1ull << 40});
        };
        EXPECT_EQ(rejection_text(harness.call(each.command, each.arguments)), kAccountAuthoritySignInRequired);
        EXPECT_EQ(orvel::testing::read_file(runtime->paths.state_file), before);
    }
    // Confirms that no refused command left a turn running behind the reply.
    EXPECT_TRUE(wait_until_settled());
}

// Run by the next test under strace: one doctrine edit through the command.
TEST_F(PellionCommands, HelperEditsTheDoctrineOnce) {
    // The variable does two jobs: its presence says that this is the traced child, and its value
    // is the file in which the parent expects the folder's path.
    const char* report = std::getenv("ORVEL_TEST_DOCTRINE_EDIT");
    if (!report) GTEST_SKIP() << "run under strace by the next test";
    const auto path = pellion_delegate_skill_path(runtime->workspace_root);
    // The folder lies in this process's own temporary root, which the parent cannot know. It is
    // reported so the parent can recognise the folder's opening in the trace.
    write_file(report, path.parent_path().string());
    // The current text is needed for its hash: the command refuses an edit whose base hash does
    // not match the doctrine on disk.
    const auto doctrine = orvel::testing::read_file(path);
    const auto reply = harness.call(
        "pellion_update_native_skill",
        json{{"skillId", "delegate"}, {"markdown", "# Delegate\nSynced"}, {"baseHash", sha256_hex(doctrine)}}.dump());
    EXPECT_FALSE(reply.is_error) << reply.json;
}

// The edit is written through: once the new doctrine is moved over the old one, its
// folder is opened and flushed, so a crash cannot bring the old doctrine back.
TEST(PellionDoctrineEdit, TheMovedDoctrinesFolderIsFlushed) {
    // The variable marks the traced child, where starting another trace must not happen.
    if (std::getenv("ORVEL_TEST_DOCTRINE_EDIT")) GTEST_SKIP();
    // With this variable set, a missing strace is not a reason to skip: the run goes ahead and the
    // checks on its result fail. Elsewhere the test is skipped when the tool is not installed.
    const bool required = std::getenv("ORVEL_TEST_PEERS_BIN") != nullptr;
    if (!required && !fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    orvel::testing::TempFolder scratch;
    const auto trace = scratch.path() / "trace";
    const auto report = scratch.path() / "folder";
    platform::ProcessSpec spec;
    // Without the test run's preloads: eatmydata would swallow the very flush looked for.
    spec.argv = {"env", "-u", "LD_PRELOAD", "strace", "-ff", "-qq", "-s", "4096", "-e", "trace=rename,renameat,renameat2,open,openat,fsync", "-o", trace.string(),
                 fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=PellionCommands.HelperEditsTheDoctrineOnce"};
    // The leak checker cannot run in a traced process and would fail the child at its exit.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    // Keeps options that are already set and adds the new one after a colon: abort_on_error=1
    // becomes abort_on_error=1:detect_leaks=0. An unset or empty variable gives just
    // detect_leaks=0, without a leading colon.
    const std::string options = (sanitizer && *sanitizer ? std::string(sanitizer) + ":" : "") + "detect_leaks=0";
    spec.environment = {{"ORVEL_TEST_DOCTRINE_EDIT", report.string()}, {"ASAN_OPTIONS", options}};
    auto ran = platform::run_process(spec);
    ASSERT_TRUE(ran) << ran.error();
    // strace passes on the exit code of the program it ran, so a failed expectation in the child
    // shows up here, with its output attached.
    ASSERT_EQ(ran->exit_code, 0) << ran->standard_output << ran->standard_error;
    const auto folder = orvel::testing::read_file(report);
    // A child that skipped its work would also exit with 0. The reported folder is the sign that
    // the helper really got as far as the edit.
    ASSERT_FALSE(folder.empty());
    // Each thread's calls in a file of their own, in order.
    bool moved = false;
    bool flushed = false;
    for (const auto& entry : fs::directory_iterator(scratch.path())) {
        // The scratch folder also holds the helper's report, which is not a trace and must not be
        // read as one.
        if (!entry.path().filename().string().starts_with("trace.")) continue;
        std::istringstream lines(orvel::testing::read_file(entry.path()));
        std::string line;
        // Only what follows the thread's last move counts: the edit's, not the seeding's.
        bool moved_here = false;
        // Stays tied to moved_here: it can be set only after a move in the same file, since lines
        // are ordered within one thread and not between threads.
        bool flushed_here = false;
        std::string folder_fd;
        while (std::getline(lines, line)) {
            // The closing quote right after SKILL.md requires a path that ends there, so a
            // temporary name with something after it does not match, and "= 0" accepts only moves
            // that succeeded.
            if (line.starts_with("rename") && line.find("SKILL.md\"") != std::string::npos && line.ends_with("= 0")) {
                // Starts the search afresh at each move. A flush seen before this move says
                // nothing about it, so both the flag and the remembered descriptor are cleared.
                moved_here = true;
                flushed_here = false;
                folder_fd.clear();
            } else if (moved_here && line.starts_with("open") && line.find("\"" + folder + "\"") != std::string::npos &&
                       line.find("O_DIRECTORY") != std::string::npos) {
                // Takes the number after the last "= ": an opening that ends in "= 7" gives 7, and
                // the next step then looks for fsync(7). A failed opening ends in "= -1" and an
                // error text, which no fsync line can match.
                folder_fd = line.substr(line.rfind("= ") + 2);
            } else if (!folder_fd.empty() && line.starts_with("fsync(" + folder_fd + ")") && line.ends_with("= 0")) {
                flushed_here = true;
            }
        }
        // One thread that did the move and the flush is enough; the other threads' files may
        // contain neither.
        moved = moved || moved_here;
        flushed = flushed || flushed_here;
    }
    EXPECT_TRUE(moved) << "the doctrine was never moved into place";
    EXPECT_TRUE(flushed) << "the doctrine's folder was not flushed after the move";
}

// A work order is checked in its own order: the request id, then the mode, then the
// attachments, so an order with too many attachments still hears about its id or mode first.
TEST_F(PellionCommands, AWorkOrderNamesItsFirstFaultBeforeItsAttachmentCount) {
    const auto before = orvel::testing::read_file(runtime->paths.state_file);
    // Twenty-one copies of one picture, one more than the limit of 20, so the attachment count is
    // at fault in all three cases and only the first two have an earlier fault to name.
    const auto many = json(std::vector<json>(
        21, json{{"id", "attachment-pic"}, {"name", "pic.png"}, {"path", (root.path() / "pic.png").string()},
                 {"kind", "image"}}));
    struct Case { std::string request_id; std::string mode; std::string refusal; };
    const Case cases[] = {
        {"not-a-uuid", "delegate", "Pellion work-order request identifier is invalid."},
        {"99999999-9999-4999-8999-999999999999", "Delegate", "Choose Velmix or Delegate for this work order."},
        {"99999999-9999-4999-8999-999999999999", "delegate", "Pellion accepts at most 20 attachments per turn."},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.request_id + " " + each.mode);
        // The session, the instruction and the attachments stay the same in all cases. Only the id
        // and the mode vary, so the differing refusals can come only from these two.
        const auto arguments = json{{"sessionId", "ses-1"}, {"instruction", "Build it"}, {"attachments", many},
                                    {"mode", each.mode}, {"requestId", each.request_id}};
        EXPECT_EQ(rejection_text(harness.call("pellion_submit_work_order", arguments.dump())), each.refusal);
        // None of the three refusals may leave a trace of the order in the saved state.
        EXPECT_EQ(orvel::testing::read_file(runtime->paths.state_file), before);
    }
}

// A turn queued under a braced or URN request id, as the submission accepts them, can be
// edited and removed again under that same id.
TEST_F(PellionCommands, AQueuedTurnKeepsTheRequestIdItWasSentWith) {
    // A session that is already working makes the submission wait in the queue. On an idle session
    // the same disposition starts the turn at once, and there would be nothing to edit.
    session().session.status = "working";
    ASSERT_TRUE(save_pellion_state(runtime->paths.state_file, runtime->store));
    for (const std::string id : {"{0F8FAD5B-D9CB-469F-A165-70867728950E}", "urn:uuid:7c9e6679-7425-40de-944b-e07fc1f90ae7"}) {
        SCOPED_TRACE(id);
        auto submitted = harness.call("pellion_submit_turn", json{{"sessionId", "ses-1"}, {"text", "later"},
                                                                  {"disposition", "queue"}, {"requestId", id}}
                                                                 .dump());
        ASSERT_FALSE(submitted.is_error) << submitted.json;
        EXPECT_EQ(json::parse(submitted.json)["status"], "queued");
        // The id is sent with a space on each side but otherwise as submitted, braces and capitals
        // or URN prefix included, so the lookup has to trim it and still find the queued turn.
        const auto named = json{{"sessionId", "ses-1"}, {"requestId", " " + id + " "}};
        // Works on a copy, so the arguments without the text remain for the delete below.
        auto edit = named;
        edit["text"] = "edited";
        auto edited = harness.call("pellion_update_queued_turn", edit.dump());
        ASSERT_FALSE(edited.is_error) << edited.json;
        EXPECT_EQ(json::parse(edited.json)["text"], "edited");
        auto deleted = harness.call("pellion_delete_queued_turn", named.dump());
        ASSERT_FALSE(deleted.is_error) << deleted.json;
        // Taken only after the last command of this pass and released at its end, so the next
        // pass's commands do not wait for a lock held by the test itself.
        auto guard = runtime->state_lock.lock();
        // The queue must be empty again, which also gives the second id the same starting point as
        // the first.
        EXPECT_TRUE(session().pending_turns.empty());
    }
}

// A model switch whose thread cannot start is rolled back and answered as the failure it is.
TEST_F(PellionCommands, AModelSwitchThatCannotStartItsThreadAnswersTheFailure) {
    // Makes the host report this error in place of starting a thread; the same words must come
    // back at the end of the refusal.
    pellion_turn_host(*runtime).thread_start_fault = "Resource temporarily unavailable";
    EXPECT_EQ(rejection_text(harness.call("pellion_set_model", R"({"modelId":"gpt-5.6-sol","sessionId":"ses-1"})")),
              "Pellion could not start the model switch: Resource temporarily unavailable");
    auto guard = runtime->state_lock.lock();
    // The rollback has to undo all parts of the switch: the session is idle, keeps its former
    // model, has no pending model and no active run. Any one left behind would make the session
    // look busy or half switched.
    EXPECT_EQ(session().session.status, "idle");
    EXPECT_EQ(session().session.model_id, "claude-fable-5");
    EXPECT_FALSE(session().session.pending_model_id);
    EXPECT_FALSE(find_pellion_active_run(*runtime, "ses-1", std::nullopt).value());
}

// A remote session on a computer ssh cannot be started for says so in the user's words.
TEST_F(PellionCommands, ARemoteSessionWithoutSshSaysItCouldNotReachTheHost) {
    const auto empty = root.path() / "no-ssh";
    fs::create_directories(empty);
    // The search path becomes one empty folder, so not even the fake ssh from SetUp can be found.
    // The end of the message is the system's text for a missing file.
    environment.set("PATH", empty.string());
    EXPECT_EQ(rejection_text(harness.call("pellion_create_session",
                                          R"({"projectPath":"/srv/app","sourceHost":"dev-box"})")),
              "ORVEL OS could not reach dev-box over SSH: No such file or directory");
}

// The page marks where the conversation a new turn carries begins: every exchange there
// reads "User: …", one line break and "Pellion: …", and the marker counts those characters.
TEST_F(PellionCommands, TheTranscriptPageCountsEachExchangeAsTheNextPromptCarriesIt) {
    struct Case {
        std::size_t user_length;
        bool marked;
    };
    // Exchanges of 4000 characters each: 4000 + 4000 + 2 passes the 8000 budget; of 3999 they fit.
    for (const auto& [user_length, marked] : {Case{3982, true}, Case{3981, false}}) {
        SCOPED_TRACE(user_length);
        {
            // The lock covers building and saving the events and ends with this block. The page
            // command below is called without it, so it is free to take the lock itself.
            auto guard = runtime->state_lock.lock();
            session().events.clear();
            // Each exchange is three events, a user message, an answer and the end of the turn, so
            // two exchanges give the six events expected on the page.
            for (int turn = 0; turn < 2; ++turn) {
                ASSERT_TRUE(append_pellion_session_event(
                    session(), {{"kind", "user_message"}, {"text", std::string(user_length, 'u')}}));
                ASSERT_TRUE(append_pellion_session_event(session(), {{"kind", "assistant_text"}, {"text", "ok"}}));
                ASSERT_TRUE(append_pellion_session_event(session(), {{"kind", "turn_done"}, {"outcome", "ok"}}));
            }
            ASSERT_TRUE(save_pellion_state(runtime->paths.state_file, runtime->store));
        }
        auto reply = harness.call("pellion_transcript_page", R"({"sessionId":"ses-1","beforeSeq":null})");
        ASSERT_FALSE(reply.is_error) << reply.json;
        const auto page = json::parse(reply.json);
        // All six events fit on one page, so its first event is the first user message and can
        // serve as the expected position of the marker.
        ASSERT_EQ(page["events"].size(), 6u);
        // The oldest of the counted exchanges begins at the first user message.
        if (marked) EXPECT_EQ(page.value("activeContextStartSeq", json()), page["events"][0]["seq"]);
        else EXPECT_FALSE(page.contains("activeContextStartSeq"));
    }
}

}  // namespace
}  // namespace orvel
