// The Quarn reads the screens make, on a workspace of months: the runtime
// snapshot (Overview, Automations, Vault, Settings and Messages read it) on an
// empty account against one with 300 conversations, the conversation list's
// first page, and one conversation read at 300 messages against a conversation
// of one message. Each read is the command body and its JSON text, as the
// dispatcher answers it. The fixture is written through the store's own turn
// writers: accepted turn, claimed run, iteration, a tool batch on one turn in
// four, final answer.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/database.h"
#include "platform/credential_store.h"
#include "quarn/commands/quarn_runtime_context.h"
#include "quarn/commands/quarn_store_commands.h"
#include "quarn/store/quarn_conversations.h"
#include "quarn/store/quarn_field_cipher.h"
#include "quarn/store/quarn_run_counters.h"
#include "quarn/store/quarn_run_lifecycle.h"
#include "quarn/store/quarn_run_progress.h"
#include "quarn/store/quarn_runtime_snapshot.h"
#include "quarn/store/quarn_store.h"
#include "quarn/store/quarn_tool_batches.h"
#include "quarn/store/quarn_turns.h"

namespace {

namespace fs = std::filesystem;

// Counts the short and the long conversation too, so the loop in make_workspace adds 298 more.
constexpr int kConversations = 300;
constexpr int kTurnsPerConversation = 3;
constexpr int kLongTurns = 150;  // two messages each: 300

// Aborts instead of skipping a benchmark, so no read is timed on a half-written fixture.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "quarn_read_bench: %s\n", what.c_str());
    std::abort();
}

// Unwraps a fixture step's result by moving the value out, or ends the process with the step's
// name and its error.
template <typename T>
T must(orvel::Result<T> value, const char* what) {
    if (!value) die(std::string(what) + ": " + value.error());
    return std::move(*value);
}

void must(const orvel::Status& status, const char* what) {
    if (!status) die(std::string(what) + ": " + status.error());
}

struct Workspace {
    fs::path root;
    orvel::quarn::QuarnRuntimeContext context;
    // The same values stand in the account rows that make_workspace inserts: reference account.42,
    // number 42, revision 1. Change them together.
    orvel::AccountAuthority authority{"account.42", 42, 1};
    // This and long_run stay empty in the workspace that is not seasoned, so only benchmarks on
    // the seasoned one may read them.
    std::string long_conversation;
    std::string long_run;  // its last run
    std::string short_conversation;

    // Deletes the whole directory tree, so a Workspace must have one owner. It is handed on by
    // pointer or reference, not copied.
    ~Workspace() { fs::remove_all(root); }
};

// One turn as a run writes it: a text answer, or on `with_tool` a tool round first. Returns its run.
std::string write_turn(orvel::QuarnStore& store, const std::string& conversation, int turn, bool with_tool) {
    // The number goes into the request, call and response ids, so the caller must not repeat it
    // within a store. Turn 7 gives request.bench.7, resp.7 and, with a tool, call.7.
    const std::string n = std::to_string(turn);
    auto accepted = must(orvel::accept_quarn_turn(store, {"Turn " + n + ": what is on the list for the garage today?",
                                                          conversation, "request.bench." + n, std::nullopt}),
                         "accept");
    // The run id comes from accepting the turn, and the later steps write under it, so accepting
    // has to come first.
    const std::string run_id = accepted.run().run_id;
    must(orvel::claim_quarn_run_for_dispatch(store, run_id), "claim");
    // A plain turn answers in iteration 1. A tool turn spends iteration 1 on the call and answers
    // in iteration 2.
    std::int64_t iteration = 1;
    const nlohmann::json usage = {{"prompt_tokens", 900}, {"completion_tokens", 120}, {"total_tokens", 1020}};
    if (with_tool) {
        must(orvel::start_quarn_run_iteration(store, run_id, iteration), "start iteration");
        orvel::quarn::ProviderChatReply ask;
        ask.model = "openai/gpt-4.1-mini";
        ask.response_id = "resp.tool." + n;
        ask.tool_calls.push_back({"call." + n, "memory.read", {{"query", "garage list"}}});
        ask.usage = usage;
        orvel::QuarnExecutedToolCall done;
        // The executed call copies the requested one, so both sides of the batch carry the same
        // call id, name and arguments.
        done.call = ask.tool_calls.front();
        done.status = "completed";
        done.summary = "Read two notes";
        done.output = {{"records", nlohmann::json::array({"shelves", "paint"})}};
        done.provider_result = done.output;
        done.proof = {{"records", 2}};
        // Stored between the start and the completion of iteration 1, with the run given as still
        // running, since the answer follows in the next iteration.
        must(orvel::persist_quarn_tool_call_batch(store, run_id, ask, {done}, iteration, "running", std::nullopt,
                                                  std::nullopt, nullptr),
             "tool batch");
        must(orvel::complete_quarn_run_iteration(store, run_id, iteration, ask.response_id, 1, 1, usage, 0),
             "complete iteration");
        ++iteration;
    }
    must(orvel::start_quarn_run_iteration(store, run_id, iteration), "start iteration");
    orvel::quarn::ProviderChatReply answer;
    answer.model = "openai/gpt-4.1-mini";
    answer.response_id = "resp." + n;
    answer.text = "Answer " + n + ": the shelves first, then the paint. The drill bits are in the blue box.";
    answer.usage = usage;
    // The answer's text is passed on its own as well as inside the reply. Dereferencing it is
    // valid because it was assigned just above.
    must(orvel::record_quarn_provider_response(store, run_id, answer, *answer.text), "answer");
    must(orvel::complete_quarn_run_iteration(store, run_id, iteration, answer.response_id, 0, 0, usage, 0),
         "complete iteration");
    return run_id;
}

// Both kinds of workspace get the one-question conversation, so the empty one is not quite without
// rows. Only a seasoned one gets the long conversation and the other 298.
std::unique_ptr<Workspace> make_workspace(bool seasoned) {
    std::string pattern = (fs::temp_directory_path() / "orvel-quarn-read-bench-XXXXXX").string();
    auto workspace = std::make_unique<Workspace>();
    // mkdtemp writes the unique name over the trailing X characters, so it needs the mutable
    // buffer of a named string.
    workspace->root = mkdtemp(pattern.data());
    fs::create_directories(workspace->root / "system");
    auto shared =
        orvel::make_quarn_shared_state(workspace->root, std::make_shared<orvel::platform::MemoryCredentialStore>());
    {
        // The inner scope closes this connection before the store is opened. The account rows are
        // in place by then.
        auto db = orvel::db::Connection::open(shared->database_path);
        if (!db || !db->execute(R"(
CREATE TABLE account_state (id TEXT PRIMARY KEY, status TEXT NOT NULL, account_id INTEGER, email TEXT,
    display_name TEXT, session_credential_id TEXT, message TEXT NOT NULL, signed_in INTEGER NOT NULL,
    updated_at TEXT NOT NULL);
CREATE TABLE ombrel_account_authority (id TEXT PRIMARY KEY, active_account_ref TEXT,
    authority_revision INTEGER NOT NULL, transition_state TEXT NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO account_state (id, status, account_id, message, signed_in, updated_at)
    VALUES ('default', 'signed_in', 42, '', 1, 'now');
INSERT INTO ombrel_account_authority VALUES ('default', 'account.42', 1, 'active', 'now');
)"))
            die("account tables");
    }
    // This store serves only to write the fixture and goes away on return. The benchmarks read
    // through the context, which holds the shared state instead.
    auto store = must(orvel::open_quarn_store(*shared, workspace->authority), "open store");
    auto& context = workspace->context;
    context.database_path = shared->database_path;
    context.workspace_root = workspace->root;
    // A null pointer: the context carries no memory state.
    context.memory = std::shared_ptr<orvel::MemoryCommandState>();
    context.store = shared;
    context.mcp_secret_store = std::make_shared<orvel::platform::MemoryCredentialStore>();
    context.require_session = false;

    workspace->short_conversation = must(orvel::insert_quarn_conversation(store, "One question"), "conversation")
                                        .conversation_id;
    // The turn is accepted but its run is not claimed or answered, so the conversation keeps its
    // single message. The id ending in "one" cannot collide with the numbered ids of write_turn.
    must(orvel::accept_quarn_turn(store, {"Just one question.", workspace->short_conversation, "request.bench.one",
                                          std::nullopt}),
         "accept");
    if (!seasoned) return workspace;

    // Runs on through both loops, which keeps the request ids distinct across conversations.
    int turn = 0;
    workspace->long_conversation =
        must(orvel::insert_quarn_conversation(store, "The long garage thread"), "conversation").conversation_id;
    // Turns 0 to 149, without tools. long_run is overwritten each time and ends as the run of turn
    // 149.
    for (int t = 0; t < kLongTurns; ++t)
        workspace->long_run = write_turn(store, workspace->long_conversation, turn++, false);
    // Starts at 2 because the short and the long conversation already exist.
    for (int c = 2; c < kConversations; ++c) {
        const auto id =
            must(orvel::insert_quarn_conversation(store, "Conversation " + std::to_string(c)), "conversation")
                .conversation_id;
        // Turns 150 to 1043. Those with remainder 1 use a tool, the first being 153. As a
        // conversation has three turns and the step is four, the tool round falls on its first,
        // second or third turn by rotation.
        for (int t = 0; t < kTurnsPerConversation; ++t, ++turn) write_turn(store, id, turn, turn % 4 == 1);
    }
    // Moves the write-ahead log's pages into the database file and cuts the log to nothing, so the
    // reads don't have to search the log left by the fixture's writes.
    must(store.connection.execute("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
    return workspace;
}

const Workspace& empty_workspace() {
    // Built once per process, on first use. The library may call a benchmark function several
    // times while it settles the iteration count, and those calls share this fixture. The
    // directory is removed when the static is destroyed at exit.
    static const auto workspace = make_workspace(false);
    return *workspace;
}

const Workspace& seasoned_workspace() {
    // Same scheme as the empty one. Callers fetch it before their timed loop, so the writing of
    // over a thousand turns is not measured.
    static const auto workspace = make_workspace(true);
    return *workspace;
}

// Each command builds its own Quarn state, so its field cipher has opened
// nothing yet: every read here starts from such a state, as the app's do.
orvel::quarn::QuarnRuntimeContext command_context(const Workspace& workspace) {
    // The copy shares its pointers with the workspace's context. The store pointer is therefore
    // replaced by one to a copied state; changing the state in place would alter the fixture for
    // the other benchmarks.
    auto context = workspace.context;
    auto fresh = std::make_shared<orvel::QuarnSharedState>(*workspace.context.store);
    // A new cipher object over the same database path and credentials, so it can still get at the
    // keys the fixture was sealed with.
    fresh->field_cipher = std::make_shared<orvel::QuarnPlatformFieldCipher>(fresh->database_path, fresh->credentials);
    context.store = std::move(fresh);
    return context;
}

// `write` gives the reply's JSON text as the command body makes it.
template <class Read, class Write>
void read_repeatedly(benchmark::State& state, const Workspace& workspace, Read&& read, Write&& write) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The context is built inside the timed loop on purpose: the new state and cipher are part
        // of what each command pays for.
        auto value = read(command_context(workspace));
        if (!value) {
            state.SkipWithError(value.error().c_str());
            // Leaves the loop but still sets the counter below, which is 0 if the first read
            // failed.
            break;
        }
        const std::string text = write(*value);
        bytes = text.size();
        // Keeps the compiler from dropping the text as unused.
        benchmark::DoNotOptimize(text.data());
    }
    // The size of the last reply, reported as it is and not divided by time or iterations.
    state.counters["bytes"] = static_cast<double>(bytes);
}

void read_snapshot(benchmark::State& state, const Workspace& workspace) {
    read_repeatedly(
        state, workspace, [](const auto& context) { return orvel::quarn::read_quarn_runtime_snapshot(context); },
        [](const auto& snapshot) { return orvel::quarn_runtime_snapshot_json(snapshot).dump(); });
}

void read_conversation(benchmark::State& state, const Workspace& workspace, const std::string& conversation) {
    read_repeatedly(
        state, workspace,
        [&](const auto& context) { return orvel::quarn::read_quarn_conversation(context, conversation); },
        [](const auto& view) {
            // The view's ready text is used when there is one; otherwise the JSON is built and
            // dumped. Both ways give a string, so the byte counter stays comparable.
            auto text = orvel::quarn_conversation_view_text(view);
            return text ? std::move(*text) : orvel::quarn_conversation_view_json(view).dump();
        });
}

// The same read as the next benchmark, so the difference between the two is what the seasoned
// account's rows cost.
void BM_QuarnSnapshotEmptyAccount(benchmark::State& state) { read_snapshot(state, empty_workspace()); }
void BM_QuarnSnapshot300Conversations(benchmark::State& state) { read_snapshot(state, seasoned_workspace()); }
void BM_QuarnConversationListFirstPage(benchmark::State& state) {
    // Both optional arguments are left out, which asks for the first page.
    read_repeatedly(
        state, seasoned_workspace(),
        [](const auto& context) { return orvel::quarn::list_quarn_conversations(context, std::nullopt, std::nullopt); },
        [](const auto& page) { return orvel::quarn_conversation_page_json(page).dump(); });
}
void BM_QuarnRead1MessageConversation(benchmark::State& state) {
    // Reads from the same database as the 300-message case, so the two differ in the
    // conversation's length and not in the size of the store.
    const auto& workspace = seasoned_workspace();
    read_conversation(state, workspace, workspace.short_conversation);
}
void BM_QuarnRead300MessageConversation(benchmark::State& state) {
    const auto& workspace = seasoned_workspace();
    read_conversation(state, workspace, workspace.long_conversation);
}
// The orb's poll of the long conversation's last run, beside the whole read it replaces.
void BM_QuarnRunProgressIn300MessageConversation(benchmark::State& state) {
    // The polled run already has its recorded answer and completed iteration, so this measures the
    // poll of a run with nothing more to write.
    const auto& workspace = seasoned_workspace();
    read_repeatedly(
        state, workspace,
        [&](const auto& context) {
            return orvel::quarn::read_quarn_run_progress(context, workspace.long_run, std::nullopt);
        },
        [](const auto& progress) { return orvel::quarn_run_progress_json(progress).dump(); });
}

// No iteration count is fixed, unlike the MCP benchmarks: these reads run inside the process, and
// the library chooses how many it needs for a steady figure.
BENCHMARK(BM_QuarnSnapshotEmptyAccount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuarnSnapshot300Conversations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuarnConversationListFirstPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuarnRead1MessageConversation)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuarnRead300MessageConversation)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuarnRunProgressIn300MessageConversation)->Unit(benchmark::kMillisecond);

}  // namespace
