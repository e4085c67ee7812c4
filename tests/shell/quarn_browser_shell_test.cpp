// Quarn through the orvel-os executable in its browser shell, as the front end
// calls it: a turn whose process ends after the run was committed queued and
// before anything claimed it, an approved tool (a command, an MCP server's tool)
// whose process is stopped while it runs, and the next start of the app.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/session_cleanup/crash_points.h"
#include "core/sha256.h"
#include "core/text.h"
#include "fixtures/fake_account_service.h"
#include "fixtures/rerun_self.h"
#include "fixtures/strict_provider_server.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wait_until.h"
#include "shell/browser_shell_app.h"
#include "shell/raw_http_client.h"
#include "test_paths.h"
#include "workspace/workspace_db.h"

namespace orvel {
namespace {

constexpr std::string_view kHandle = "quarn-shell@example.test";

// The state letter of /proc/<pid>/stat ('T': stopped).
char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold spaces and parentheses, so the
    // last closing one marks its end. In "41 (a) b) T 1" the search lands after "b", and the state
    // letter is two places on, past the space.
    const auto name_end = text.rfind(')');
    // A process that is gone gives no text, so there is no parenthesis and the answer is '?'. A
    // caller waiting for a certain letter then goes on waiting instead of reading past the end.
    return name_end == std::string::npos || name_end + 2 >= text.size() ? '?' : text[name_end + 2];
}
constexpr std::string_view kPassword = "pw quarn-shell 4Tq";

// Apps are made inside the test bodies, so they are destroyed before the servers and the folder
// held here. Every app a test starts gets this environment or a copy with additions, which is what
// lets a later start find what an earlier one stored.
class QuarnThroughTheApp : public ::testing::Test {
protected:
    // A model that takes the request and answers only when the test ends.
    class SilentModel {
    public:
        // The chooser runs on the stand-in's thread and can still be waking when the
        // test ends, so what it waits on lives as long as the chooser does.
        explicit SilentModel(testing::StrictProviderServer& provider) : state_(std::make_shared<State>()) {
            provider.set_reply_chooser([state = state_](const nlohmann::json&) -> std::optional<testing::ScriptedModelReply> {
                // The lock guards both flags against the test's thread. The wait below gives it up
                // while it sleeps, so the test can look at the first flag while the request is
                // held.
                std::unique_lock lock(state->mutex);
                state->asked = true;
                state->changed.notify_all();
                // The condition is tested again after each waking, so the notice sent just above
                // for the other flag, or a chance waking, does not let the reply out early.
                state->changed.wait(lock, [&] { return state->released; });
                return testing::ScriptedModelReply{"Too late.", {}};
            });
        }
        // The flag is set under the lock, so a chooser between its test and its sleep cannot miss
        // the notice. This does not wait for the chooser to return. The flag stays set, so a
        // request that comes later is answered at once.
        ~SilentModel() {
            std::lock_guard lock(state_->mutex);
            state_->released = true;
            state_->changed.notify_all();
        }
        // Whether the request came within a minute.
        bool asked() {
            std::unique_lock lock(state_->mutex);
            // The flag is tested before sleeping, so a request that came before this call counts.
            // Nothing clears it again: one model can tell of its first request, not of a second.
            return state_->changed.wait_for(lock, std::chrono::seconds(60), [&] { return state_->asked; });
        }

    private:
        struct State {
            std::mutex mutex;
            std::condition_variable changed;
            bool asked = false;
            bool released = false;
        };
        std::shared_ptr<State> state_;
    };

    void SetUp() override {
        ORVEL_ONLY_ON_PRIVATE_KEYRING();
        // The account is the one each test signs in with, so the handle and password here must
        // stay those passed to the sign-in helper.
        accounts_.add_account({61, std::string(kHandle), std::string(kPassword), "quarn-shell"});
        // Later starts need the same folders and the same two service addresses. Tests that want a
        // crash point or another deadline add to a copy, so the additions do not reach the other
        // starts.
        environment_ = testing::own_folders_environment(root_.path());
        environment_.emplace_back("ORVEL_ACCOUNT_SERVICE_URL", accounts_.base_url());
        environment_.emplace_back("ORVEL_OPENAI_BASE_URL", provider_.base_url());
    }

    // Reads the workspace database without asking the app, so a test can look while no process
    // runs, or before a page command could have changed what the start itself did. A query that
    // finds no row gives an empty value.
    std::optional<std::string> stored(const std::string& sql) { return testing::stored_workspace_value(root_.path(), sql); }

    // An approved effect a stop cut: the approval, its tool call and the
    // conversation's preview say what the run's receipt says, that it may have run.
    void expect_every_record_says_the_effect_may_have_run(const nlohmann::json& read, const std::string& approval_id,
                                                          const std::string& tool_call_id) {
        const std::string may_have_run = "Quarn run was interrupted during its approved tool action, which may have run";
        EXPECT_EQ(stored("SELECT status FROM quarn_tool_approvals WHERE approval_id = '" + approval_id + "'"), "approved");
        nlohmann::json call;
        // If no listed call has the id, the value stays null. Looking up a key in it then gives
        // null, so the comparisons below fail with a message instead of throwing.
        for (const auto& listed : read["value"]["toolCalls"])
            if (listed["toolCallId"] == tool_call_id) call = listed;
        EXPECT_EQ(call["status"], "failed") << call.dump();
        EXPECT_EQ(call["errorMessage"], may_have_run) << call.dump();
        const auto preview = read["value"]["summary"]["lastMessagePreview"];
        // A failed assertion here leaves this helper and not the test that called it. It guards
        // the string conversions below, which would throw on a null preview.
        ASSERT_TRUE(preview.is_string()) << read["value"]["summary"].dump();
        // The two searches work together: the preview must not claim that nothing happened, and it
        // must carry the warning. Searching, not comparing, leaves room for other words around it.
        EXPECT_EQ(preview.get<std::string>().find("No effect was committed"), std::string::npos) << preview;
        EXPECT_NE(preview.get<std::string>().find(may_have_run), std::string::npos) << preview;
    }

    // Each start its own folder for its output.
    std::filesystem::path output_folder(std::string_view name) const {
        auto folder = root_.path() / "output" / std::string(name);
        // A folder that already exists is accepted, so the names must differ between the starts of
        // one test, or their output would share a folder.
        std::filesystem::create_directories(folder);
        return folder;
    }

    // The user's OpenAI key, saved in the vault and verified against the stand-in.
    void connect_verified_key(const testing::BrowserShellApp& app) {
        // The vault commands carry the account and authority revision the caller believes current.
        // They are read from the database after sign-in, and the handle is closed when this lambda
        // returns, before the first command goes to the app.
        auto intent = [&] {
            auto db = open_workspace_db(root_.path() / "workspace").value();
            return db
                .query_one("SELECT active_account_ref, authority_revision FROM ombrel_account_authority",
                           [](const db::Statement& row) {
                               // The columns are taken by position, so their order here must
                               // follow the SELECT: the account reference first, the revision
                               // second.
                               return nlohmann::json{{"expectedAccountRef", row.column_text(0)},
                                                     {"expectedAuthorityRevision", row.column_int64(1)}};
                           })
                .value();
        }();
        // Each command gets a fresh copy of the account fields with its own fields merged in, so
        // one command's fields do not leak into the next. A refusal is reported by name, but the
        // answer's value is still returned.
        auto vault = [&](std::string_view command, const nlohmann::json& fields) {
            auto input = intent;
            input.update(fields);
            auto answer = app.call({{"cmd", command}, {"args", {{"input", input}}}});
            EXPECT_EQ(answer["ok"], true) << command << ": " << answer.dump();
            return answer["value"];
        };
        // The order matters: the vault is unlocked, the entry is created, and the check uses the
        // id that creation returned.
        vault("unlock_api_vault", nlohmann::json::object());
        const auto created = vault("create_api_vault_entry", {{"requestId", "request-quarn-shell-key"},
                                                              {"provider", "openai"},
                                                              {"friendlyLabel", "Quarn shell key"},
                                                              {"secret", "sk-proj-quarn-shell-0061"},
                                                              {"syncPolicy", "desktop-only"}});
        // Takes the first entry as the one just made, which holds while the vault was empty
        // before. Call this helper once for a workspace; later starts in the same folder find the
        // key already there.
        const std::string entry_id = created["snapshot"]["localEntries"][0]["entryId"];
        // The expected revision is 1 because the entry has just been created and nothing has
        // changed it since.
        const auto verified = vault("verify_api_vault_entry", {{"requestId", "request-quarn-shell-verify"},
                                                               {"entryId", entry_id},
                                                               {"expectedRevision", 1}});
        ASSERT_EQ(verified["snapshot"]["localEntries"][0]["healthState"], "verified") << verified.dump();
    }

    // Declared first, so it is destroyed last: the folder is still there while the servers below
    // are taken down.
    testing::TempFolder root_{"quarn-shell"};
    testing::FakeAccountService accounts_;
    testing::StrictProviderServer provider_{testing::ProviderApi::openai_chat};
    testing::AppEnvironment environment_;
};

// A run its process left queued is ended at the next start as interrupted, with
// its receipt, and the conversation the page reads says so.
TEST_F(QuarnThroughTheApp, ARunLeftQueuedByAProcessThatEndedIsInterruptedAtTheNextStart) {
    std::string conversation_id;
    {
        // The crash point goes into a copy of the environment. The second start uses the plain
        // one, or it would be set to end at the same place.
        auto stopping = environment_;
        stopping.emplace_back(kCrashPointVariable, "quarn_run_queued_before_claim");
        testing::BrowserShellApp app(ORVEL_OS_EXECUTABLE, stopping, root_.path());
        ASSERT_NE(app.wait_ready().first, 0) << app.standard_error();
        ASSERT_EQ(testing::sign_in_unless_signed_in(app, kHandle, kPassword), std::nullopt) << app.standard_error();
        const auto conversation =
            app.call({{"cmd", "create_quarn_conversation"}, {"args", {{"input", {{"title", "Left behind"}}}}}});
        ASSERT_EQ(conversation["ok"], true) << conversation.dump();
        conversation_id = conversation["value"]["conversationId"];
        const auto turn = app.call({{"cmd", "execute_quarn_turn"},
                                    {"args",
                                     {{"input",
                                       {{"conversationId", conversation_id},
                                        {"content", "Are you there?"},
                                        {"requestId", "quarn.request.7f9c2e14-5b0a-4d6e-9a31-0c8b7e2f4d15"},
                                        {"allowMemoryRead", true}}}}}});
        // The process ends inside this call, so there is no successful answer to expect. Any other
        // outcome passes here, and the exit code below says why the process ended.
        EXPECT_NE(turn["ok"], true) << turn.dump();
        // This code belongs to the crash point, so a process that ended for some other reason
        // fails here and does not pass for the wanted stop.
        EXPECT_EQ(app.wait_exit(), kCrashPointExitCode) << app.standard_error();
    }
    // Asked while no app is running, so this is the state the ended process left. The run's id has
    // to come from the database, since the turn gave no answer to read it from.
    const auto run_id = stored("SELECT run_id FROM quarn_runs WHERE status = 'queued'");
    ASSERT_TRUE(run_id) << "the stopped turn left no queued run";

    testing::BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment_, root_.path());
    ASSERT_NE(app.wait_ready().first, 0) << app.standard_error();
    // Ended by the start itself, before its ready line, not by the first Quarn call.
    EXPECT_EQ(stored("SELECT status || '/' || error_code FROM quarn_runs WHERE run_id = '" + *run_id + "'"),
              "failed/runtime_interrupted");
    const auto read = app.call({{"cmd", "read_quarn_conversation"}, {"args", {{"conversationId", conversation_id}}}});
    ASSERT_EQ(read["ok"], true) << read.dump();
    // Stays null when the run is not listed, which the assertion after the loop turns into a
    // failure showing the whole conversation.
    nlohmann::json run;
    for (const auto& listed : read["value"]["runs"])
        if (listed["runId"] == *run_id) run = listed;
    ASSERT_TRUE(run.is_object()) << read.dump();
    EXPECT_EQ(run["status"], "failed") << run.dump();
    EXPECT_EQ(run["errorCode"], "runtime_interrupted") << run.dump();
    EXPECT_EQ(run["errorMessage"], "Quarn runtime was interrupted before terminal persistence") << run.dump();
    EXPECT_FALSE(run["finishedAt"].is_null()) << run.dump();

    // The receipt's id is derived from the run's id by its hash, so it can be looked up without
    // having been told. The stored summary is the marker "[sealed]"; the words are seen through
    // the page's read, as the silent model's test checks.
    EXPECT_EQ(stored("SELECT kind || '/' || status || '/' || summary FROM quarn_receipts WHERE receipt_id = "
                     "'quarn.receipt.interrupted." +
                     sha256_hex(*run_id) + "' AND run_id = '" + *run_id + "'"),
              "run/failed/[sealed]");
    // Nothing is left for anyone to carry on.
    EXPECT_EQ(stored("SELECT COUNT(*) FROM quarn_runs WHERE status IN ('queued', 'running', 'cancelling')"), "0");
    EXPECT_EQ(app.stop(), 0) << app.standard_error();
}

// The page's memory search obeys the model's own argument rules, as the agent's
// read does: the query's length counts characters, a numeral of any script is a
// term, and a wildcard or a query with no term is refused before memory is read.
TEST_F(QuarnThroughTheApp, ThePagesMemoryReadFollowsTheModelsRules) {
    testing::BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment_, root_.path());
    ASSERT_NE(app.wait_ready().first, 0) << app.standard_error();
    ASSERT_EQ(testing::sign_in_unless_signed_in(app, kHandle, kPassword), std::nullopt) << app.standard_error();
    // Sharing is turned on first, so the refusals expected below come from the query rules. The
    // expected revision is 0 because this workspace has not set its sharing before.
    const auto shared = app.call({{"cmd", "set_memory_agent_share"},
                                  {"args",
                                   {{"request",
                                     {{"sharingEnabled", true},
                                      {"scopes", nlohmann::json::array({"all"})},
                                      {"expectedRevision", 0}}}}}});
    ASSERT_EQ(shared["ok"], true) << shared.dump();
    // Repeats a whole character given as its UTF-8 bytes. The one used below takes two bytes, so
    // 600 of them make 1200 bytes and must pass, while 601 must fail: a limit counted in bytes
    // would refuse both.
    const auto repeated = [](std::string_view character, int times) {
        std::string text;
        for (int i = 0; i < times; ++i) text += character;
        return text;
    };
    // A null result limit means the field is left out of the request, which is not the same as
    // sending 0. The first two rows send 50 and 0, and both must be answered.
    const struct {
        std::string query;
        nlohmann::json max_results;
        std::string error;  // empty: the read answers, with the trimmed query
    } cases[] = {
        {"  coffee  ", 50, ""},
        {"coffee", 0, ""},
        {repeated("\xC3\xA9", 600), nullptr, ""},
        {repeated("\xC3\xA9", 601), nullptr, "memory.read query exceeds 600 characters"},
        // Arabic-Indic digits one to three: numeric, so a term.
        {"\xD9\xA1\xD9\xA2\xD9\xA3", nullptr, ""},
        {"   ", nullptr, "memory.read requires a non-empty query"},
        {"a?", nullptr, "memory.read wildcard or empty-term queries are not allowed"},
        {"-- !", nullptr, "memory.read wildcard or empty-term queries are not allowed"},
    };
    for (const auto& c : cases) {
        nlohmann::json input = {{"query", c.query}};
        if (!c.max_results.is_null()) input["maxResults"] = c.max_results;
        const auto answer = app.call({{"cmd", "read_quarn_memory"}, {"args", {{"input", input}}}});
        if (!c.error.empty()) {
            EXPECT_EQ(answer["ok"], false) << c.query.substr(0, 20);
            // A missing error reads as an empty text, so an answer without one fails this
            // comparison with a clear message.
            EXPECT_EQ(answer.value("error", ""), c.error) << c.query.substr(0, 20);
            continue;
        }
        EXPECT_EQ(answer["ok"], true) << c.query.substr(0, 20) << ": " << answer.dump().substr(0, 300);
        // The failure is already recorded. Going on to the next row avoids reading a value the
        // answer may not have and still tries the remaining queries.
        if (answer["ok"] != true) continue;
        // The answer repeats the query without its outer spaces: "  coffee  " comes back as
        // "coffee". The accented and Arabic-Indic rows must come back unchanged.
        EXPECT_EQ(answer["value"]["query"], std::string(trim_unicode_whitespace(c.query)));
    }
    EXPECT_EQ(app.stop(), 0) << app.standard_error();
}

// Every opening of the Quarn store proves each of its rows, so a read of a conversation
// takes longer the more the user keeps. The page's reads wait in their own line: a write
// the page asks while they wait answers at once, not after them.
TEST_F(QuarnThroughTheApp, AWriteAnswersWhileThePagesConversationReadsWait) {
    testing::BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment_, root_.path());
    ASSERT_NE(app.wait_ready().first, 0) << app.standard_error();
    ASSERT_EQ(testing::sign_in_unless_signed_in(app, kHandle, kPassword), std::nullopt) << app.standard_error();
    // Long skills, whose proof at each opening takes its time: twelve imports of a hundred.
    for (int import = 0; import < 12; ++import) {
        nlohmann::json skills = nlohmann::json::array();
        for (int i = 0; i < 100; ++i)
            skills.push_back({{"name", "Handbook " + std::to_string(import) + "." + std::to_string(i)},
                              {"triggerDescription", "When the garage is mentioned"},
                              {"markdown", std::string(20000, 'g')},
                              {"toolAllowlist", nlohmann::json::array()},
                              {"enabled", true}});
        // The payload is a JSON document sent as a string inside the request, so it is dumped once
        // here and escaped again with the rest. Each carries about 2 MB of text, hence the longer
        // time limit.
        const auto imported = app.call(
            {{"cmd", "import_quarn_skills"},
             {"args", {{"payload", nlohmann::json{{"version", 1}, {"skills", std::move(skills)}}.dump()}}}},
            std::chrono::seconds(120));
        ASSERT_EQ(imported["ok"], true) << imported.dump().substr(0, 500);
    }
    const auto conversation =
        app.call({{"cmd", "create_quarn_conversation"}, {"args", {{"input", {{"title", "Garage"}}}}}});
    ASSERT_EQ(conversation["ok"], true) << conversation.dump();
    const nlohmann::json read = {{"cmd", "read_quarn_conversation"},
                                 {"args", {{"conversationId", conversation["value"]["conversationId"]}}}};
    // One read by itself first, so a request that is refused shows here and not among the forty
    // sent together.
    ASSERT_EQ(app.call(read)["ok"], true);

    // Sends the request and returns without reading the answer, so many can be under way at once.
    // The caller must keep the returned connection open until it has read from it.
    auto ask = [&](const nlohmann::json& request) {
        auto connection = std::make_unique<testing::RawConnection>(app.port());
        const auto body = request.dump();
        // Asking the server to close the connection gives the answer a plain end, so a reader can
        // take everything up to it without working out the answer's length.
        connection->send_text("POST /__orvel/ipc HTTP/1.1\r\n" + app.authorized_headers() +
                              "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body);
        return connection;
    };
    // Enough reads that the last is still waiting when the write is answered, provided the write
    // does not stand behind them.
    constexpr int reads = 40;
    std::vector<std::unique_ptr<testing::RawConnection>> readers;
    for (int i = 0; i < reads; ++i) readers.push_back(ask(read));
    // Every read has come in before the write.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const nlohmann::json append = {
        {"cmd", "append_overwatch_work_event"},
        {"args",
         {{"request",
           {{"workId", "work.beside.reads"},
            {"idempotencyKey", "beside.reads.1"},
            {"actorId", "shell-agent"},
            {"event", {{"type", "lifecycle_observed"}, {"state", "active"}, {"detail", "Still going."}}}}}}}};
    auto writer = ask(append);
    // JSON escapes control characters, so this text cannot occur in the answer. The read therefore
    // goes on to the end of the connection or the time limit and returns the whole answer.
    const auto written = writer->read_until("\x01never\x01", std::chrono::seconds(60));
    // The reads run one after another, so the last one asked is the last to answer.
    const bool last_read_waits = readers.back()->read_until("HTTP/1.1", std::chrono::milliseconds(5)).empty();
    EXPECT_NE(written.find(R"("ok":true)"), std::string::npos) << written;
    EXPECT_TRUE(last_read_waits) << "the write answered only once every read before it had";
    // Being overtaken must not cost the reads anything: each of the forty still has to answer
    // successfully.
    for (auto& reader : readers)
        EXPECT_NE(reader->read_until("\x01never\x01", std::chrono::seconds(60)).find(R"("ok":true)"), std::string::npos);
    EXPECT_EQ(app.stop(), 0) << app.standard_error();
}

// The user approves a shell command and the app is stopped while it runs, by a
// kill and by the ordinary quit: the command ran once, and after the restart the
// run says its action was interrupted and may have run, and nothing asks for the
// approval again.
TEST_F(QuarnThroughTheApp, AnApprovedCommandStoppedWhileItRunsHasRunOnceAndIsNotAskedAgain) {
    std::mutex mutex;
    std::string workspace;
    std::string command;
    // The model asks for the command on the user's message and answers in words after it.
    provider_.set_reply_chooser([&](const nlohmann::json& body) -> std::optional<testing::ScriptedModelReply> {
        // The last message tells the two requests of a turn apart. One from the user gets the tool
        // call; anything else, such as the tool's result, gets plain words, which keeps the model
        // from asking for the command again.
        if (!body.contains("messages") || body["messages"].empty() || body["messages"].back()["role"] != "user")
            return testing::ScriptedModelReply{"The command has run.", {}};
        for (const auto& tool : body.value("tools", nlohmann::json::array())) {
            const std::string name = tool["function"]["name"];
            // Matched by its beginning, then sent back exactly as the request offered it, so the
            // test does not depend on what may follow the prefix.
            if (!name.starts_with("shell_exec")) continue;
            std::lock_guard lock(mutex);
            return testing::ScriptedModelReply{"", {{name, {{"command", command}, {"cwd", workspace}}}}};
        }
        return std::nullopt;
    });

    // Held by pointer because the loop below replaces the app after each stop.
    auto app = std::make_unique<testing::BrowserShellApp>(ORVEL_OS_EXECUTABLE, environment_, output_folder("first"));
    ASSERT_NE(app->wait_ready().first, 0) << app->standard_error();
    {
        std::lock_guard lock(mutex);
        // The path must exist to be resolved, and it must be set before the first turn, because
        // the chooser puts it in the command's working folder.
        workspace = std::filesystem::canonical(root_.path() / "workspace").string();
    }
    ASSERT_EQ(testing::sign_in_unless_signed_in(*app, kHandle, kPassword), std::nullopt) << app->standard_error();
    connect_verified_key(*app);
    // The mode "ask" makes the command wait for the user. This and the key are set once, before
    // the loop: the second pass relies on both having outlived the first restart.
    const auto permitted = app->call({{"cmd", "set_quarn_tool_permission"},
                                      {"args", {{"input", {{"toolId", "shell.exec"}, {"enabled", true}, {"approvalMode", "ask"}}}}}});
    ASSERT_EQ(permitted["ok"], true) << permitted.dump();

    // A process cannot catch the first signal, so nothing of its own exit runs. The second lets it
    // go through its ordinary exit. Both must leave the same records.
    const std::pair<int, std::string> stops[] = {{SIGKILL, "kill"}, {SIGTERM, "term"}};
    for (const auto& [signal_number, name] : stops) {
        SCOPED_TRACE(name);
        // Each pass writes to its own file, so the single line expected at the end counts this
        // pass's command alone.
        const std::string effects = "effects-" + name + ".txt";
        {
            std::lock_guard lock(mutex);
            // The text is appended, so a second run would show as a second line. The sleep comes
            // after the effect and keeps the command running for four seconds, which leaves time
            // to stop the app while it is under way.
            command = "echo ran >> " + effects + "; sleep 4";
        }
        const auto conversation =
            app->call({{"cmd", "create_quarn_conversation"}, {"args", {{"input", {{"title", "Stopped " + name}}}}}});
        ASSERT_EQ(conversation["ok"], true) << conversation.dump();
        const std::string conversation_id = conversation["value"]["conversationId"];
        // The request id differs between the passes, since both turns go to the same workspace.
        const auto turn = app->call({{"cmd", "execute_quarn_turn"},
                                     {"args",
                                      {{"input",
                                        {{"conversationId", conversation_id},
                                         {"content", "Note that it ran."},
                                         {"requestId", "quarn.request.5d2b7c40-1e9a-4f3b-8c6d-" + std::string(name == "kill" ? "0a1b2c3d4e5f" : "6a7b8c9d0e1f")},
                                         {"allowMemoryRead", true}}}}}});
        ASSERT_EQ(turn["ok"], true) << turn.dump();
        const std::string run_id = turn["value"]["run"]["runId"];

        nlohmann::json approval;
        // The approval is picked by this turn's run id and not by its place in the list. The value
        // becomes an object once the approval is found, which ends the wait.
        ASSERT_TRUE(testing::wait_until([&] {
            const auto snapshot = app->call({{"cmd", "read_quarn_runtime_snapshot"}});
            for (const auto& pending : snapshot["value"]["pendingApprovals"])
                if (pending["runId"] == run_id) approval = pending;
            return approval.is_object();
        })) << app->standard_error();
        const std::string approval_id = approval["approvalId"];
        const auto approved = app->call({{"cmd", "resolve_quarn_tool_approval"},
                                         {"args", {{"input", {{"approvalId", approval_id}, {"approve", true}}}}}});
        ASSERT_EQ(approved["ok"], true) << approved.dump();

        const auto effect_file = std::filesystem::path(workspace) / effects;
        // Reads the file afresh at each call. A file not yet made reads as empty, so the same
        // function serves the wait below and the final count.
        auto effect_lines = [&] {
            std::ifstream in(effect_file);
            return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        };
        // The line in the file proves the command has begun. Stopping the app sooner could catch
        // the run before its effect, which is a different case.
        ASSERT_TRUE(testing::wait_until([&] { return !effect_lines().empty(); })) << app->standard_error();
        ASSERT_EQ(::kill(app->pid(), signal_number), 0);
        (void)app->wait_exit();

        // The new app is built before the old object is destroyed. That works because the wait
        // above has already seen the old process end.
        app = std::make_unique<testing::BrowserShellApp>(ORVEL_OS_EXECUTABLE, environment_, output_folder(name));
        ASSERT_NE(app->wait_ready().first, 0) << app->standard_error();
        ASSERT_EQ(testing::sign_in_unless_signed_in(*app, kHandle, kPassword), std::nullopt) << app->standard_error();
        const auto read = app->call({{"cmd", "read_quarn_conversation"}, {"args", {{"conversationId", conversation_id}}}});
        ASSERT_EQ(read["ok"], true) << read.dump();
        nlohmann::json run;
        for (const auto& listed : read["value"]["runs"])
            if (listed["runId"] == run_id) run = listed;
        EXPECT_EQ(run["status"], "failed") << run.dump();
        EXPECT_EQ(run["errorCode"], "runtime_interrupted") << run.dump();
        EXPECT_EQ(run["errorMessage"], "Quarn run was interrupted during its approved tool action, which may have run")
            << run.dump();
        nlohmann::json receipt;
        // The receipt is found by the id derived from the run's id, the same form used for a run
        // that was left queued. If it is missing, the value stays null and the checks below fail.
        for (const auto& listed : read["value"]["receipts"])
            if (listed["receiptId"] == "quarn.receipt.interrupted." + sha256_hex(run_id)) receipt = listed;
        EXPECT_EQ(receipt["kind"], "run") << read["value"]["receipts"].dump();
        EXPECT_EQ(receipt["status"], "failed") << receipt.dump();
        EXPECT_EQ(receipt["summary"], "Quarn run was interrupted during its approved tool action, which may have run")
            << receipt.dump();
        EXPECT_EQ(receipt["toolCallId"], approval["toolCallId"]) << receipt.dump();
        // The whole object is compared, so a field too many fails as well as one missing. It names
        // the approval and the tool, which the receipt of a run without an approved action does
        // not.
        EXPECT_EQ(receipt["proof"], (nlohmann::json{{"approvalId", approval_id},
                                                    {"code", "runtime_interrupted"},
                                                    {"runId", run_id},
                                                    {"toolId", "shell.exec"}}))
            << receipt.dump();

        const auto snapshot = app->call({{"cmd", "read_quarn_runtime_snapshot"}});
        ASSERT_EQ(snapshot["ok"], true) << snapshot.dump();
        EXPECT_EQ(snapshot["value"]["pendingApprovals"], nlohmann::json::array()) << snapshot.dump();
        expect_every_record_says_the_effect_may_have_run(read, approval_id, approval["toolCallId"]);
        // Approving the same request again must be refused, and for the reason that it is no
        // longer pending.
        const auto again = app->call({{"cmd", "resolve_quarn_tool_approval"},
                                      {"args", {{"input", {{"approvalId", approval_id}, {"approve", true}}}}}});
        EXPECT_NE(again["ok"], true) << again.dump();
        EXPECT_NE(again.dump().find("Quarn tool approval is no longer pending"), std::string::npos) << again.dump();
        // Checked last, after the restart and the second approval, so a command run again by
        // either would show as "ran" twice.
        EXPECT_EQ(effect_lines(), "ran\n");
    }
    for (const auto& refusal : provider_.refusals()) ADD_FAILURE() << refusal.rule << ": " << refusal.body;
    EXPECT_EQ(app->stop(), 0) << app->standard_error();
}

// A quit while a turn waits on the model leaves the workspace's write-ahead log
// folded into the database, as a plain quit does, so the next start reads no log back.
TEST_F(QuarnThroughTheApp, AQuitWhileATurnWaitsOnTheModelLeavesNoWriteAheadLog) {
    // The model takes the request and answers only when the test ends.
    SilentModel model(provider_);
    // The name SQLite gives the write-ahead log of a database: its file name with "-wal" added.
    const auto log = root_.path() / "workspace" / "system" / "orvel.db-wal";
    auto log_bytes = [&] {
        std::error_code missing;
        const auto size = std::filesystem::file_size(log, missing);
        // A missing file counts as 0 bytes. The check for an error is needed because the size call
        // then returns the largest number there is. A log that was removed and one that was
        // emptied thus both count as folded in.
        return missing ? std::uintmax_t{0} : size;
    };

    // The plain quit goes first and sets the measure; the quit during an answer must then leave
    // the same. Both use one workspace, so the second pass starts from what the first left.
    for (const bool mid_answer : {false, true}) {
        SCOPED_TRACE(mid_answer ? "a quit mid-answer" : "a plain quit");
        testing::BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment_,
                                     output_folder(mid_answer ? "mid-answer" : "plain"));
        ASSERT_NE(app.wait_ready().first, 0) << app.standard_error();
        ASSERT_EQ(testing::sign_in_unless_signed_in(app, kHandle, kPassword), std::nullopt) << app.standard_error();
        if (mid_answer) {
            connect_verified_key(app);
            const auto conversation =
                app.call({{"cmd", "create_quarn_conversation"}, {"args", {{"input", {{"title", "Cut short"}}}}}});
            ASSERT_EQ(conversation["ok"], true) << conversation.dump();
            const auto turn = app.call({{"cmd", "execute_quarn_turn"},
                                        {"args",
                                         {{"input",
                                           {{"conversationId", conversation["value"]["conversationId"]},
                                            {"content", "Tell me a long story."},
                                            {"requestId", "quarn.request.3c8e1f52-7a4d-4b9e-a06c-2d5f8e7b1a93"},
                                            {"allowMemoryRead", true}}}}}});
            ASSERT_EQ(turn["ok"], true) << turn.dump();
            // The quit has to come while the model holds the request. The turn's own answer does
            // not show that, since it comes back before the model has replied.
            ASSERT_TRUE(model.asked()) << app.standard_error();
        }
        // The session's writes are in the log while the app runs.
        EXPECT_GT(log_bytes(), 0u);
        ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
        // The model is still holding its request in the second pass, so a clean exit here means
        // the app did not need the model's reply to finish.
        EXPECT_EQ(app.wait_exit(), 0) << app.standard_error();
        EXPECT_EQ(log_bytes(), 0u) << app.standard_error();
    }
}

// A quit while a turn waits on a model that takes the request and never answers:
// the call is told to stop when the exit is marked, so the exit does not wait out
// its deadline (set far off here). The next start, begun at once, waits for it,
// says so, and is ready on the page's port, with the turn ended as interrupted.
TEST_F(QuarnThroughTheApp, AQuitDuringATurnOnASilentModelEndsItAndTheNextStartIsReady) {
    SilentModel model(provider_);
    auto environment = environment_;
    // A full minute, so an exit that waited for its deadline would stand out from one that stopped
    // the call.
    environment.emplace_back("ORVEL_EXIT_DEADLINE_MS", "60000");

    testing::BrowserShellApp old(ORVEL_OS_EXECUTABLE, environment, output_folder("old"));
    // Kept to compare with the next start: the page must find the app on the same port.
    const auto page_port = old.wait_ready().first;
    ASSERT_NE(page_port, 0) << old.standard_error();
    ASSERT_EQ(testing::sign_in_unless_signed_in(old, kHandle, kPassword), std::nullopt) << old.standard_error();
    connect_verified_key(old);
    const auto conversation =
        old.call({{"cmd", "create_quarn_conversation"}, {"args", {{"input", {{"title", "Never answered"}}}}}});
    ASSERT_EQ(conversation["ok"], true) << conversation.dump();
    const std::string conversation_id = conversation["value"]["conversationId"];
    const auto turn = old.call({{"cmd", "execute_quarn_turn"},
                                {"args",
                                 {{"input",
                                   {{"conversationId", conversation_id},
                                    {"content", "Are you still there?"},
                                    {"requestId", "quarn.request.8e4a1c37-2f6b-4d90-b5e8-7c3d1a9f0b26"},
                                    {"allowMemoryRead", true}}}}}});
    ASSERT_EQ(turn["ok"], true) << turn.dump();
    const std::string run_id = turn["value"]["run"]["runId"];
    ASSERT_TRUE(model.asked()) << old.standard_error();

    // Held still first, so the quit is still pending when the next start looks.
    ASSERT_EQ(::kill(old.pid(), SIGSTOP), 0);
    // Sending the signal does not mean it has taken effect, so the test waits until the system
    // lists the process as stopped.
    ASSERT_TRUE(testing::wait_until([&] { return process_state(old.pid()) == 'T'; }));
    // A stopped process does not act on this signal until it is continued. The quit is therefore
    // asked for but cannot begin while the next start looks at the workspace.
    ASSERT_EQ(::kill(old.pid(), SIGTERM), 0);
    testing::BrowserShellApp next(ORVEL_OS_EXECUTABLE, environment, output_folder("next"));
    const std::string waiting = "ORVEL OS is waiting for the ORVEL OS process that is closing this workspace (process " +
                                std::to_string(old.pid()) + ") to finish exiting.";
    // The result is kept and not asserted at once. An assertion here would leave the test with the
    // old process still stopped, so that process is continued first.
    const bool said = testing::wait_until([&] { return next.standard_error().find(waiting) != std::string::npos; });
    ASSERT_EQ(::kill(old.pid(), SIGCONT), 0);
    EXPECT_TRUE(said) << next.standard_error();
    // The new start can become ready only after the old process has let go, so this also waits for
    // the old exit to free the port.
    EXPECT_EQ(next.wait_ready().first, page_port) << next.standard_error();
    EXPECT_EQ(old.wait_exit(), 0) << old.standard_error();
    // This line is what an exit that ran into its deadline would write. Its absence shows the held
    // call was ended by the quit itself.
    EXPECT_EQ(old.standard_error().find("ORVEL OS ended its exit after"), std::string::npos) << old.standard_error();

    ASSERT_EQ(testing::sign_in_unless_signed_in(next, kHandle, kPassword), std::nullopt) << next.standard_error();
    const auto read = next.call({{"cmd", "read_quarn_conversation"}, {"args", {{"conversationId", conversation_id}}}});
    ASSERT_EQ(read["ok"], true) << read.dump();
    nlohmann::json run;
    for (const auto& listed : read["value"]["runs"])
        if (listed["runId"] == run_id) run = listed;
    EXPECT_EQ(run["status"], "failed") << run.dump();
    EXPECT_EQ(run["errorCode"], "runtime_interrupted") << run.dump();
    // This run had no approved action, so the message does not say that anything may have run,
    // unlike the one after a stopped command.
    EXPECT_EQ(run["errorMessage"], "Quarn runtime was interrupted before terminal persistence") << run.dump();
    nlohmann::json receipt;
    for (const auto& listed : read["value"]["receipts"])
        if (listed["receiptId"] == "quarn.receipt.interrupted." + sha256_hex(run_id)) receipt = listed;
    EXPECT_EQ(receipt["summary"], "Quarn run recovered as interrupted") << read["value"]["receipts"].dump();
    // Just the code and the run: with no approval involved there is no approval or tool to name.
    EXPECT_EQ(receipt["proof"], (nlohmann::json{{"code", "runtime_interrupted"}, {"runId", run_id}})) << receipt.dump();
    EXPECT_EQ(next.stop(), 0) << next.standard_error();
}

// The user approves a call of their MCP server's tool and quits while the server
// holds it. The quit ended the server's process, which says nothing of the server:
// after the restart it is as it was, ready with its tool, and the run says its
// action was interrupted and may have run, as after any stop of the app.
TEST_F(QuarnThroughTheApp, AQuitDuringAnApprovedMcpCallLeavesTheServerAsItWas) {
    // The folder is handed to the fake server below, and the file "called" appearing in it is how
    // the test learns that the server has the call.
    const auto held = root_.path() / "mcp-held";
    std::filesystem::create_directories(held);
    // Follows the same two steps as the shell command's chooser, but with a fixed argument. It
    // shares nothing with the test's thread, so it needs no lock.
    provider_.set_reply_chooser([](const nlohmann::json& body) -> std::optional<testing::ScriptedModelReply> {
        if (!body.contains("messages") || body["messages"].empty() || body["messages"].back()["role"] != "user")
            return testing::ScriptedModelReply{"Echoed.", {}};
        for (const auto& tool : body.value("tools", nlohmann::json::array())) {
            const std::string name = tool["function"]["name"];
            if (name.starts_with("mcp_fake_echo"))
                return testing::ScriptedModelReply{"", {{name, {{"message", "hi"}}}}};
        }
        return std::nullopt;
    });

    auto app = std::make_unique<testing::BrowserShellApp>(ORVEL_OS_EXECUTABLE, environment_, output_folder("first"));
    ASSERT_NE(app->wait_ready().first, 0) << app->standard_error();
    ASSERT_EQ(testing::sign_in_unless_signed_in(*app, kHandle, kPassword), std::nullopt) << app->standard_error();
    connect_verified_key(*app);
    // The server is a script run by node over standard input and output. Its arguments tell it to
    // hold the call and name the folder made above.
    const auto saved = app->call(
        {{"cmd", "save_quarn_mcp_server"},
         {"args",
          {{"input",
            {{"name", "Fake"},
             {"transport", "stdio"},
             {"command", "node"},
             {"args", {(std::filesystem::path(ORVEL_MCP_FIXTURES) / "mcp_fake_server.mjs").string(), "held", held.string()}},
             {"env", nlohmann::json::object()},
             {"enabled", true}}}}}});
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    const std::string server_id = saved["value"]["serverId"];
    // The server has to be ready with its tool before the turn, as the chooser can pick the tool
    // only if the request offers it.
    const auto ready = app->call({{"cmd", "refresh_quarn_mcp_server"}, {"args", {{"serverId", server_id}}}});
    ASSERT_EQ(ready["ok"], true) << ready.dump();
    ASSERT_EQ(ready["value"]["status"], "ready") << ready.dump();
    // Kept whole, so the list after the restart can be compared with it and a lost or altered tool
    // would show.
    const auto tools = ready["value"]["tools"];
    ASSERT_EQ(tools.size(), 1u) << ready.dump();

    const auto conversation =
        app->call({{"cmd", "create_quarn_conversation"}, {"args", {{"input", {{"title", "Echo at the quit"}}}}}});
    ASSERT_EQ(conversation["ok"], true) << conversation.dump();
    const std::string conversation_id = conversation["value"]["conversationId"];
    const auto turn = app->call({{"cmd", "execute_quarn_turn"},
                                 {"args",
                                  {{"input",
                                    {{"conversationId", conversation_id},
                                     {"content", "Echo hi."},
                                     {"requestId", "quarn.request.2b6e9d14-8c3f-4a57-b1e0-9f4d7c2a6e38"},
                                     {"allowMemoryRead", true}}}}}});
    ASSERT_EQ(turn["ok"], true) << turn.dump();
    const std::string run_id = turn["value"]["run"]["runId"];
    nlohmann::json approval;
    ASSERT_TRUE(testing::wait_until([&] {
        const auto snapshot = app->call({{"cmd", "read_quarn_runtime_snapshot"}});
        for (const auto& pending : snapshot["value"]["pendingApprovals"])
            if (pending["runId"] == run_id) approval = pending;
        return approval.is_object();
    })) << app->standard_error();
    const std::string approval_id = approval["approvalId"];
    const auto approved = app->call({{"cmd", "resolve_quarn_tool_approval"},
                                     {"args", {{"input", {{"approvalId", approval_id}, {"approve", true}}}}}});
    ASSERT_EQ(approved["ok"], true) << approved.dump();
    // The server holds the call; the quit comes now.
    ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(held / "called"); })) << app->standard_error();
    // The call is approved and under way at this point, so the quit cuts an action that may have
    // had its effect.
    ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
    EXPECT_EQ(app->wait_exit(), 0) << app->standard_error();
    EXPECT_EQ(app->standard_error().find("ORVEL OS ended its exit after"), std::string::npos) << app->standard_error();

    app = std::make_unique<testing::BrowserShellApp>(ORVEL_OS_EXECUTABLE, environment_, output_folder("next"));
    ASSERT_NE(app->wait_ready().first, 0) << app->standard_error();
    ASSERT_EQ(testing::sign_in_unless_signed_in(*app, kHandle, kPassword), std::nullopt) << app->standard_error();
    // The server is not refreshed after the restart, so what this shows is the state the app kept
    // and not the result of a new connection.
    const auto snapshot = app->call({{"cmd", "read_quarn_runtime_snapshot"}});
    ASSERT_EQ(snapshot["ok"], true) << snapshot.dump();
    nlohmann::json server;
    for (const auto& listed : snapshot["value"]["mcpServers"])
        if (listed["serverId"] == server_id) server = listed;
    EXPECT_EQ(server["status"], "ready") << server.dump();
    // The ending of the server's process by the quit must not have been recorded as a fault of the
    // server.
    EXPECT_EQ(server["lastError"], nullptr) << server.dump();
    EXPECT_EQ(server["tools"], tools) << server.dump();
    EXPECT_EQ(snapshot["value"]["pendingApprovals"], nlohmann::json::array()) << snapshot.dump();

    const auto read = app->call({{"cmd", "read_quarn_conversation"}, {"args", {{"conversationId", conversation_id}}}});
    ASSERT_EQ(read["ok"], true) << read.dump();
    nlohmann::json run;
    for (const auto& listed : read["value"]["runs"])
        if (listed["runId"] == run_id) run = listed;
    EXPECT_EQ(run["status"], "failed") << run.dump();
    EXPECT_EQ(run["errorCode"], "runtime_interrupted") << run.dump();
    EXPECT_EQ(run["errorMessage"], "Quarn run was interrupted during its approved tool action, which may have run")
        << run.dump();
    // The stopped MCP call must leave the same records as the stopped shell command, so both go
    // through one helper.
    expect_every_record_says_the_effect_may_have_run(read, approval_id, approval["toolCallId"]);
    for (const auto& refusal : provider_.refusals()) ADD_FAILURE() << refusal.rule << ": " << refusal.body;
    EXPECT_EQ(app->stop(), 0) << app->standard_error();
}

// Stands outside the fixture, so the filter given here does not match it and the second run does
// not start yet another.
TEST(QuarnBrowserShell, RunsOnAPrivateSessionBusWithItsOwnKeyring) {
    ORVEL_RERUN_ON_PRIVATE_KEYRING("QuarnThroughTheApp.*", "");
}

}  // namespace
}  // namespace orvel
