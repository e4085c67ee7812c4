// Opening the Quarn store, as every Quarn command and run does: the cost of an
// open must stay flat as the account's sealed messages grow. And the proof of
// every sealed value each open makes, per value, at 300 conversations of 28
// messages (the seasoned workspace's 8,400) and at 3,000: flat in the history.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/database.h"
#include "platform/credential_store.h"
#include "quarn/store/quarn_sealed_payloads.h"
#include "quarn/store/quarn_store.h"

namespace {

namespace fs = std::filesystem;

// Builds throwaway workspaces in the temp folder and times two operations on their Quarn store.
// make_workspace writes the account rows, opens the store once and can seal one conversation of
// messages into it; open_repeatedly then times whole opens of that workspace. make_history starts
// from an empty workspace and adds many conversations, over which BM_QuarnProofPerValue times
// prove_quarn_store_rows on one connection. The authority held here has the same account
// reference, id and revision as the rows make_workspace inserts, so a change to one must be made
// to the other. Set-up failures abort the process, while failures inside a timed loop mark the
// benchmark as skipped.
struct Workspace {
    fs::path root;
    std::shared_ptr<orvel::QuarnSharedState> shared;
    orvel::AccountAuthority authority{"account.42", 42, 1};
};

Workspace make_workspace(int messages) {
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string
    // and not a literal.
    std::string pattern = (fs::temp_directory_path() / "orvel-quarn-open-bench-XXXXXX").string();
    Workspace workspace{mkdtemp(pattern.data()), nullptr};
    fs::create_directories(workspace.root / "system");
    workspace.shared =
        orvel::make_quarn_shared_state(workspace.root, std::make_shared<orvel::platform::MemoryCredentialStore>());
    {
        // The inner block ends this connection's life before the store below opens the same
        // database.
        auto db = orvel::db::Connection::open(workspace.shared->database_path);
        if (!db || !db->execute(R"(
CREATE TABLE account_state (id TEXT PRIMARY KEY, status TEXT NOT NULL, account_id INTEGER, message TEXT NOT NULL,
    signed_in INTEGER NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE ombrel_account_authority (id TEXT PRIMARY KEY, active_account_ref TEXT,
    authority_revision INTEGER NOT NULL, transition_state TEXT NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO account_state VALUES ('default', 'signed_in', 42, '', 1, 'now');
INSERT INTO ombrel_account_authority VALUES ('default', 'account.42', 1, 'active', 'now');
)"))
            std::abort();
    }
    // The Quarn tables filled below are not created here, so they come from this first open. It
    // also keeps first-time set-up out of the timed opens, even for a workspace without messages.
    auto store = orvel::open_quarn_store(*workspace.shared, workspace.authority);
    if (!store) std::abort();
    if (messages == 0) return workspace;

    const auto& cipher = store->cipher();
    // The account reference and id given to the seal are the ones the row is stored under; keep
    // the two in step when changing either.
    auto title = orvel::seal_quarn_conversation_payload(cipher, "account.42", "c1", {"Bench"});
    if (!title || !store->connection.run("INSERT INTO quarn_conversations VALUES ('account.42', 'c1', '[sealed]', "
                                         "'open', 't', 't', ?1)",
                                         *title))
        std::abort();
    // Sealing is finished before the transaction begins, so the write lock is held just for the
    // inserts.
    std::vector<std::string> sealed;
    for (int i = 0; i < messages; ++i) {
        const std::string id = "quarn.message." + std::to_string(i);
        auto payload = orvel::seal_quarn_message_payload(
            cipher, "account.42", id, {"message number " + std::to_string(i), nlohmann::json::object()});
        if (!payload) std::abort();
        sealed.push_back(std::move(*payload));
    }
    // One transaction gives 10,000 inserts a single commit instead of one commit each.
    if (!store->connection.execute("BEGIN IMMEDIATE")) std::abort();
    // The text lives in payload_ciphertext and content stays empty. provider_order climbs in tens:
    // message 0 gets 10, message 1 gets 20, message 9,999 gets 100,000.
    for (int i = 0; i < messages; ++i)
        if (!store->connection.run(
                "INSERT INTO quarn_messages (owner_account_ref, message_id, conversation_id, role, content, status, "
                "metadata_json, created_at, payload_ciphertext, provider_order) VALUES ('account.42', ?1, 'c1', "
                "'user', '', 'completed', '{}', 't', ?2, ?3)",
                "quarn.message." + std::to_string(i), sealed[i], (i + 1) * 10))
            std::abort();
    // The checkpoint moves a write-ahead log into the database file and cuts the log to zero
    // length, so timed opens don't start with the set-up's writes still in it.
    if (!store->connection.execute("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);")) std::abort();
    return workspace;
}

void open_repeatedly(benchmark::State& state, int messages) {
    const Workspace workspace = make_workspace(messages);
    for (auto _ : state) {
        // The store is destroyed at the end of the loop body, so the measured time covers closing
        // it as well as opening it.
        auto store = orvel::open_quarn_store(*workspace.shared, workspace.authority);
        if (!store) {
            state.SkipWithError(store.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(store->account_id);
    }
    fs::remove_all(workspace.root);
}

// `conversations` conversations of `each` sealed messages, written straight into
// the tables in one transaction.
Workspace make_history(int conversations, int each) {
    // Zero messages also means no "c1" conversation from make_workspace, so the conversations come
    // from the loop below alone.
    Workspace workspace = make_workspace(0);
    auto store = orvel::open_quarn_store(*workspace.shared, workspace.authority);
    if (!store) std::abort();
    const auto& cipher = store->cipher();
    if (!store->connection.execute("BEGIN IMMEDIATE")) std::abort();
    for (int c = 0; c < conversations; ++c) {
        const std::string conversation = "c" + std::to_string(c);
        auto title = orvel::seal_quarn_conversation_payload(cipher, "account.42", conversation, {"Bench"});
        if (!title || !store->connection.run("INSERT INTO quarn_conversations VALUES ('account.42', ?1, '[sealed]', "
                                             "'open', 't', 't', ?2)",
                                             conversation, *title))
            std::abort();
        for (int m = 0; m < each; ++m) {
            // Both indexes go into the id, as in "quarn.message.2.5", because m starts again at 0
            // in each conversation. provider_order starts again at 10 in the same way.
            const std::string id = "quarn.message." + std::to_string(c) + "." + std::to_string(m);
            auto payload = orvel::seal_quarn_message_payload(
                cipher, "account.42", id,
                {"Message " + std::to_string(m) + ": the shelves first, then the paint. The drill bits are in the "
                 "blue box, and the ladder is behind the door of the garage.",
                 nlohmann::json{{"source", "quarn.native"}}});
            if (!payload ||
                !store->connection.run(
                    "INSERT INTO quarn_messages (owner_account_ref, message_id, conversation_id, role, content, status, "
                    "metadata_json, created_at, payload_ciphertext, provider_order) VALUES ('account.42', ?1, ?2, "
                    "'user', '', 'completed', '{}', 't', ?3, ?4)",
                    id, conversation, *payload, (m + 1) * 10))
                std::abort();
        }
    }
    if (!store->connection.execute("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);")) std::abort();
    return workspace;
}

// The proof alone, as an open makes it, on the cores the process may use; per
// value (seconds, real time).
void BM_QuarnProofPerValue(benchmark::State& state) {
    const Workspace workspace = make_history(static_cast<int>(state.range(0)), 28);
    // Connecting happens once, before the loop, which leaves the proof as the timed work.
    auto store = orvel::connect_quarn_store(*workspace.shared, workspace.shared->field_cipher, workspace.authority);
    if (!store) return state.SkipWithError(store.error().c_str());
    // For 300 conversations this is 8,400 messages and 300 titles, 8,700 values, plus the rows of
    // quarn_identity.
    auto values = store->connection.query_scalar<std::int64_t>(
        "SELECT (SELECT COUNT(*) FROM quarn_messages) + (SELECT COUNT(*) FROM quarn_conversations) + "
        "(SELECT COUNT(*) FROM quarn_identity)");
    if (!values) return state.SkipWithError(values.error().c_str());
    for (auto _ : state) {
        if (auto proven = orvel::prove_quarn_store_rows(*workspace.shared, *store); !proven) {
            state.SkipWithError(proven.error().c_str());
            break;
        }
    }
    state.counters["values"] = static_cast<double>(*values);
    // The flags multiply the count by the iterations, divide by the elapsed time and invert the
    // result, giving seconds per value. With 8,700 values proven in 8.7 ms, the counter reads one
    // microsecond.
    state.counters["per_value"] = benchmark::Counter(static_cast<double>(*values),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
    fs::remove_all(workspace.root);
}

void BM_OpenEmptyQuarnStore(benchmark::State& state) { open_repeatedly(state, 0); }
void BM_OpenQuarnStoreWith10kSealedMessages(benchmark::State& state) { open_repeatedly(state, 10000); }

BENCHMARK(BM_OpenEmptyQuarnStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenQuarnStoreWith10kSealedMessages)->Unit(benchmark::kMicrosecond);
// Real time is needed for work spread over several threads: the library's default CPU clock covers
// just the thread that runs the benchmark.
BENCHMARK(BM_QuarnProofPerValue)->Arg(300)->Arg(3000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
