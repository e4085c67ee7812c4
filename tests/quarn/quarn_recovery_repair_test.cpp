#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/sha256.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/crypto/proven_within_start.h"
#include "quarn/quarn_store_fixture.h"
#include "quarn/store/quarn_history_repair.h"
#include "quarn/store/quarn_messages.h"
#include "quarn/store/quarn_receipts.h"
#include "quarn/store/quarn_recovery.h"
#include "quarn/store/quarn_runs.h"
#include "quarn/store/quarn_sealed_payloads.h"
#include "quarn/store/quarn_tool_calls.h"
#include "quarn/store/quarn_tool_registry.h"
#include "workspace/workspace_lock.h"

namespace orvel {
namespace {

using nlohmann::json;
using QuarnRecoveryTest = testing::QuarnStoreFixture;

TEST_F(QuarnRecoveryTest, ARunLeftByAKilledProcessFailsAtTheNextOpenWhileALiveRunIsUntouched) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The child claims a run and dies without writing a terminal status.
        auto child_store = open_quarn_store(workspace.shared(), workspace.authority());
        if (!child_store) _exit(2);
        auto accepted = accept_quarn_turn(*child_store, {"from the child", std::nullopt, "child", std::nullopt});
        if (!accepted) _exit(3);
        if (!claim_quarn_run_for_dispatch(*child_store, accepted->run().run_id)) _exit(4);
        raise(SIGKILL);
        _exit(5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

    const QuarnRun live = accept_run("live");
    QuarnLiveRunRegistration registration(live.run_id);
    ASSERT_TRUE(claim_quarn_run_for_dispatch(store, live.run_id));
    ASSERT_TRUE(request_quarn_run_cancellation(store, live.run_id));  // cancelling counts as active too

    for (int open = 0; open < 2; ++open) {
        auto reopened = workspace.open();
        auto interrupted = find_quarn_turn_by_request_id(reopened, "child");
        ASSERT_TRUE(interrupted && *interrupted);
        const QuarnRun& run = (*interrupted)->run;
        EXPECT_EQ(run.status, "failed");
        EXPECT_EQ(run.error_code, "runtime_interrupted");
        EXPECT_EQ(run.error_message, "Quarn runtime was interrupted before terminal persistence");
        EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_receipts WHERE receipt_id = 'quarn.receipt.interrupted." +
                       sha256_hex(run.run_id) + "'"),
                  1);
        EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_receipts WHERE summary = '[sealed]' AND status = 'failed'"), 1);
        EXPECT_EQ(read_quarn_run(reopened, live.run_id)->status, "cancelling");
    }
}

// A run committed queued by a process that ended before anything claimed it is
// ended at the next open as interrupted; a run this process queued is left to
// the thread that takes it, and is ended once that thread has gone without it.
TEST_F(QuarnRecoveryTest, ARunLeftQueuedByAGoneProcessOrThreadIsInterruptedAtTheNextOpen) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        auto child_store = open_quarn_store(workspace.shared(), workspace.authority());
        if (!child_store) _exit(2);
        if (!accept_quarn_turn(*child_store, {"from the child", std::nullopt, "child-queued", std::nullopt})) _exit(3);
        raise(SIGKILL);
        _exit(5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

    const QuarnRun waiting = accept_run("waiting");
    const QuarnRun abandoned = accept_run("abandoned");
    { const QuarnLiveRunRegistration thread_that_ended(abandoned.run_id); }

    auto reopened = workspace.open();
    auto left = find_quarn_turn_by_request_id(reopened, "child-queued");
    ASSERT_TRUE(left && *left);
    for (const QuarnRun& run : {(*left)->run, *read_quarn_run(reopened, abandoned.run_id)}) {
        SCOPED_TRACE(run.run_id);
        EXPECT_EQ(run.status, "failed");
        EXPECT_EQ(run.error_code, "runtime_interrupted");
        EXPECT_EQ(run.error_message, "Quarn runtime was interrupted before terminal persistence");
        EXPECT_TRUE(run.finished_at);
        EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_receipts WHERE receipt_id = 'quarn.receipt.interrupted." +
                       sha256_hex(run.run_id) + "' AND run_id = '" + run.run_id + "' AND status = 'failed'"),
                  1);
    }
    EXPECT_EQ(read_quarn_run(reopened, waiting.run_id)->status, "queued");
    // What is left is this process's own: a read need not open the store whole again.
    EXPECT_TRUE(is_quarn_store_settled(workspace.shared(), reopened).value_or(false));
    ASSERT_TRUE(claim_quarn_run_for_dispatch(reopened, waiting.run_id));
}

// A run no thread here carries may be another live process's that holds the
// workspace: an open here ends none of it; once that process is gone, one does.
TEST_F(QuarnRecoveryTest, ARunOfAnotherLiveProcessHoldingTheWorkspaceIsLeftToIt) {
    const QuarnRun theirs = accept_run("theirs");
    ASSERT_TRUE(claim_quarn_run_for_dispatch(store, theirs.run_id));
    int held[2];
    int go[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        if (!take_workspace_lock(workspace.root())) _exit(2);
        char byte = 'h';
        if (::write(held[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) _exit(3);
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(held[0], &byte, 1), 1);

    auto beside = workspace.open();
    EXPECT_EQ(read_quarn_run(beside, theirs.run_id)->status, "running");
    EXPECT_FALSE(has_quarn_runs_to_recover(beside).value_or(true));

    ASSERT_EQ(::write(go[1], &byte, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {held[0], held[1], go[0], go[1]}) ::close(fd);
    auto after = workspace.open();
    EXPECT_EQ(read_quarn_run(after, theirs.run_id)->status, "failed");
    EXPECT_EQ(read_quarn_run(after, theirs.run_id)->error_code, "runtime_interrupted");
}

TEST_F(QuarnRecoveryTest, OnlyRunningAndCancellingRunsOfDeadThreadsAreRecovered) {
    const QuarnRun queued = accept_run("q");
    const QuarnRun held = accept_run("h");
    const QuarnRun cancelling = accept_run("c");
    set_status(held.run_id, "requires_action");
    set_status(cancelling.run_id, "cancelling");
    ASSERT_TRUE(recover_interrupted_quarn_runs(store));
    EXPECT_EQ(read_quarn_run(store, queued.run_id)->status, "queued");
    EXPECT_EQ(read_quarn_run(store, held.run_id)->status, "requires_action");
    EXPECT_EQ(read_quarn_run(store, cancelling.run_id)->status, "failed");
    {
        // Registered twice, live until both registrations end.
        const QuarnRun again = accept_run("twice");
        set_status(again.run_id, "running");
        std::optional<QuarnLiveRunRegistration> first(std::in_place, again.run_id);
        QuarnLiveRunRegistration second(again.run_id);
        first.reset();
        EXPECT_TRUE(is_live_quarn_run(again.run_id));
        ASSERT_TRUE(recover_interrupted_quarn_runs(store));
        EXPECT_EQ(read_quarn_run(store, again.run_id)->status, "running");
    }
}

TEST_F(QuarnRecoveryTest, SignOutCancelsActiveRunsInCreationOrder) {
    const QuarnRun queued = accept_run("so-1");
    const QuarnRun running = accept_run("so-2");
    ASSERT_TRUE(claim_quarn_run_for_dispatch(store, running.run_id));
    const QuarnRun done = accept_run("so-3");
    set_status(done.run_id, "completed");
    // Runs accepted within one millisecond keep their creation order too.
    ASSERT_TRUE(store.connection.execute("UPDATE quarn_runs SET created_at = '2026-01-01T00:00:00.000Z'"));
    auto runs = list_active_quarn_runs(store);
    ASSERT_TRUE(runs) << runs.error();
    ASSERT_EQ(runs->size(), 2u);
    EXPECT_EQ((*runs)[0].status, "cancelled");
    EXPECT_EQ((*runs)[1].status, "cancelling");
}

class QuarnHistoryRepairTest : public testing::QuarnStoreFixture {
protected:
    void write(const QuarnRun& run, std::string id, std::string role, std::int64_t order, const json& metadata,
               bool with_run = true) {
        auto sealed = seal_quarn_message_payload(store.cipher(), store.owner_account_ref, id, {"c:" + id, metadata});
        ASSERT_TRUE(sealed) << sealed.error();
        ASSERT_TRUE(store.connection.run(
            "INSERT INTO quarn_messages (owner_account_ref, message_id, conversation_id, run_id, role, content, status, "
            "metadata_json, created_at, payload_ciphertext, provider_order) VALUES (?1, ?2, ?3, ?4, ?5, '', "
            "'completed', '{}', '2025-01-01T00:00:00.000Z', ?6, ?7)",
            store.owner_account_ref, id, run.conversation_id,
            with_run ? std::optional<std::string>(run.run_id) : std::nullopt, role, *sealed, order));
    }

    json metadata_of(const std::string& id) {
        auto message = read_quarn_message(store, id);
        EXPECT_TRUE(message) << message.error();
        return message ? message->metadata : json();
    }

    std::int64_t changes_of_repair() {
        const auto before = sqlite3_total_changes64(store.connection.handle());
        auto repaired = repair_quarn_provider_history(store);
        EXPECT_TRUE(repaired) << repaired.error();
        return sqlite3_total_changes64(store.connection.handle()) - before;
    }
};

json announce_quarn_call(std::string id) {
    return {{"providerToolCalls", json::array({{{"id", id}, {"name", "memory.read"}, {"arguments", json::object()}}})}};
}

TEST_F(QuarnHistoryRepairTest, HealthyHistoryIsLeftAlone) {
    const QuarnRun run = accept_run("healthy");
    write(run, "a1", "assistant", 20, announce_quarn_call("call-1"));
    write(run, "t1", "tool", 30, {{"providerToolCallId", "call-1"}});
    EXPECT_EQ(changes_of_repair(), 0);
}

// Providers that number calls per answer repeat an id in a later turn: each
// result answers the call of its own assistant message, and nothing is lost.
TEST_F(QuarnHistoryRepairTest, ACallIdRepeatedByALaterTurnKeepsBothTurns) {
    const QuarnRun first = accept_run("first turn");
    write(first, "a1", "assistant", 20, announce_quarn_call("call_w1"));
    write(first, "t1", "tool", 30, {{"providerToolCallId", "call_w1"}});
    write(first, "a1-done", "assistant", 40, json::object());
    set_status(first.run_id, "completed");
    const QuarnRun second = accept("second turn", "again", first.conversation_id).run();
    write(second, "a2", "assistant", 60, announce_quarn_call("call_w1"));
    write(second, "t2", "tool", 70, {{"providerToolCallId", "call_w1"}});
    EXPECT_EQ(changes_of_repair(), 0);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_account_quarantine WHERE source_table = 'quarn_messages.provider_history'"), 0);
    EXPECT_EQ(metadata_of("t1"), (json{{"providerToolCallId", "call_w1"}}));
    EXPECT_EQ(metadata_of("t2"), (json{{"providerToolCallId", "call_w1"}}));
}

TEST_F(QuarnHistoryRepairTest, LegacyKeysAreRenamedAndOrphansRebuiltOrQuarantined) {
    const QuarnRun run = accept_run("repair");
    write(run, "a1", "assistant", 20, announce_quarn_call("call-legacy"));
    write(run, "t-legacy", "tool", 30, {{"providerCallId", "call-legacy"}});
    // An orphan whose durable call exists: rebuilt once, a later result of the same call then passes.
    auto call = create_quarn_tool_call_for_testing(store, run.run_id, "call-orphan", "memory.read", json{{"q", 1}}, 1);
    ASSERT_TRUE(call);
    write(run, "t-orphan", "tool", 50, {{"providerToolCallId", "call-orphan"}});
    write(run, "t-orphan-2", "tool", 60, {{"providerToolCallId", "call-orphan"}});
    // An announcement after its result does not count.
    write(run, "a-same", "assistant", 75, announce_quarn_call("call-same"));
    write(run, "t-same", "tool", 70, {{"providerToolCallId", "call-same"}});
    write(run, "a-null", "assistant", 80, {{"providerToolCalls", nullptr}});
    write(run, "t-norun", "tool", 90, {{"providerToolCallId", "x"}}, false);
    write(run, "t-noid", "tool", 100, {{"providerToolCallId", "  "}, {"providerCallId", "fallback"}});
    // The order below this orphan is taken, so nothing can be rebuilt for it.
    auto blocked = create_quarn_tool_call_for_testing(store, run.run_id, "call-blocked", "memory.read", json::object(),
                                                      1);
    ASSERT_TRUE(blocked);
    write(run, "u-119", "user", 119, json::object());
    write(run, "t-blocked", "tool", 120, {{"providerToolCallId", "call-blocked"}});

    EXPECT_GT(changes_of_repair(), 0);
    EXPECT_EQ(metadata_of("t-legacy"), (json{{"providerToolCallId", "call-legacy"}}));

    const std::string rebuilt = "quarn.message.repair." + sha256_hex("t-orphan");
    auto synthesized = read_quarn_message(store, rebuilt);
    ASSERT_TRUE(synthesized) << synthesized.error();
    EXPECT_EQ(synthesized->metadata["historyRepair"], "legacy_orphan_tool_result");
    EXPECT_EQ(synthesized->metadata["providerToolCalls"][0]["arguments"], (json{{"q", 1}}));
    EXPECT_EQ(rows("SELECT provider_order FROM quarn_messages WHERE message_id = '" + rebuilt + "'"), 49);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_provider_history_repairs"), 1);

    const std::string reasons = testing::text(
        store.connection, "SELECT group_concat(source_key || '=' || reason, ' ') FROM (SELECT * FROM "
                          "quarn_account_quarantine WHERE source_table = 'quarn_messages.provider_history' ORDER BY source_key)");
    EXPECT_EQ(reasons,
              "a-null=relationship_malformed_assistant_tool_metadata "
              "t-blocked=relationship_durable_tool_call_missing "
              "t-noid=relationship_tool_result_provider_call_missing "
              "t-norun=relationship_tool_message_run_missing "
              "t-same=relationship_durable_tool_call_missing");
    auto quarantined = read_quarn_message(store, "t-same");
    ASSERT_TRUE(quarantined);
    EXPECT_EQ(quarantined->role, "assistant");
    EXPECT_EQ(quarantined->status, "failed");
    EXPECT_FALSE(quarantined->run_id);
    EXPECT_EQ(quarantined->content, "c:t-same");
    EXPECT_EQ(quarantined->metadata["legacyRelationshipQuarantined"], "durable_tool_call_missing");
    EXPECT_EQ(quarantined->metadata["originalMetadataSha256"],
              sha256_hex(R"({"providerToolCallId":"call-same"})"));

    EXPECT_EQ(changes_of_repair(), 0);
    workspace.open();
}

// Each open reads back only what changed since the last one, and a changed
// payload is judged again, whichever side of the relation changed.
TEST_F(QuarnHistoryRepairTest, HistoryChangedSinceTheLastOpenIsJudgedAgain) {
    const QuarnRun run = accept_run("changed");
    write(run, "a1", "assistant", 20, announce_quarn_call("call-1"));
    write(run, "t1", "tool", 30, {{"providerToolCallId", "call-1"}});
    EXPECT_EQ(changes_of_repair(), 0);

    auto reseal = [&](const std::string& id, const json& metadata) {
        auto sealed = seal_quarn_message_payload(store.cipher(), store.owner_account_ref, id, {"c:" + id, metadata});
        ASSERT_TRUE(sealed) << sealed.error();
        ASSERT_TRUE(store.connection.run("UPDATE quarn_messages SET payload_ciphertext = ?1 WHERE message_id = ?2",
                                         *sealed, id));
    };
    reseal("t1", {{"providerCallId", "call-1"}});
    EXPECT_GT(changes_of_repair(), 0);
    EXPECT_EQ(metadata_of("t1"), (json{{"providerToolCallId", "call-1"}}));

    reseal("a1", announce_quarn_call("call-2"));
    EXPECT_GT(changes_of_repair(), 0);
    EXPECT_EQ(metadata_of("t1")["legacyRelationshipQuarantined"], "durable_tool_call_missing");
    EXPECT_EQ(changes_of_repair(), 0);

    // A payload moved from another row still fails to open, as on the first read.
    ASSERT_TRUE(store.connection.run(
        "UPDATE quarn_messages SET payload_ciphertext = (SELECT payload_ciphertext FROM quarn_messages "
        "WHERE message_id = 't1') WHERE message_id = 'a1'"));
    EXPECT_EQ(repair_quarn_provider_history(store).error(), "Quarn field authentication failed closed");
}

// What one connection found sound says nothing of another's later writes: a
// tool result resealed elsewhere, or an announcement changed by a plain
// SQLite connection, is read and judged again by the next repair.
TEST_F(QuarnHistoryRepairTest, WritesOfAnotherConnectionAreJudgedAgain) {
    const QuarnRun run = accept_run("elsewhere");
    write(run, "a1", "assistant", 20, announce_quarn_call("call-1"));
    write(run, "t1", "tool", 30, {{"providerToolCallId", "call-1"}});
    EXPECT_EQ(changes_of_repair(), 0);
    EXPECT_EQ(changes_of_repair(), 0);

    auto other = workspace.open();
    auto legacy = seal_quarn_message_payload(other.cipher(), other.owner_account_ref, "t1",
                                             {"c:t1", {{"providerCallId", "call-1"}}});
    ASSERT_TRUE(legacy) << legacy.error();
    ASSERT_TRUE(other.connection.run("UPDATE quarn_messages SET payload_ciphertext = ?1 WHERE message_id = 't1'",
                                     *legacy));
    EXPECT_GT(changes_of_repair(), 0);
    EXPECT_EQ(metadata_of("t1"), (json{{"providerToolCallId", "call-1"}}));
    EXPECT_EQ(changes_of_repair(), 0);

    db::Connection plain = workspace.connection();
    ASSERT_TRUE(plain.run("UPDATE quarn_messages SET payload_ciphertext = (SELECT payload_ciphertext FROM "
                          "quarn_messages WHERE message_id = 't1') WHERE message_id = 'a1'"));
    EXPECT_EQ(repair_quarn_provider_history(store).error(), "Quarn field authentication failed closed");
}

// Messages this process wrote are known to the next repair by their stored
// text: sound ones pass, and one replaced since by another connection is read
// and judged again.
TEST_F(QuarnHistoryRepairTest, MessagesWrittenHereAreJudgedByTheirStoredText) {
    const QuarnRun run = accept_run("written");
    ASSERT_TRUE(insert_quarn_message(store, run.conversation_id, run.run_id, std::nullopt, "assistant", "",
                                     "completed", announce_quarn_call("call-1")));
    ASSERT_TRUE(insert_quarn_message(store, run.conversation_id, run.run_id, std::nullopt, "tool", "out",
                                     "completed", {{"providerToolCallId", "call-1"}}));
    EXPECT_EQ(changes_of_repair(), 0);
    const std::string tool_id =
        testing::text(store.connection, "SELECT message_id FROM quarn_messages WHERE role = 'tool' AND run_id = '" +
                                            run.run_id + "'");

    ASSERT_TRUE(insert_quarn_message(store, run.conversation_id, run.run_id, std::nullopt, "assistant", "",
                                     "completed", announce_quarn_call("call-2")));
    ASSERT_TRUE(insert_quarn_message(store, run.conversation_id, run.run_id, std::nullopt, "tool", "out",
                                     "completed", {{"providerToolCallId", "call-2"}}));
    auto legacy = seal_quarn_message_payload(store.cipher(), store.owner_account_ref, tool_id,
                                             {"out", {{"providerCallId", "call-1"}}});
    ASSERT_TRUE(legacy) << legacy.error();
    db::Connection plain = workspace.connection();
    ASSERT_TRUE(plain.run("UPDATE quarn_messages SET payload_ciphertext = ?1 WHERE message_id = ?2", *legacy,
                          tool_id));
    EXPECT_GT(changes_of_repair(), 0);
    EXPECT_EQ(metadata_of(tool_id), (json{{"providerToolCallId", "call-1"}}));
    EXPECT_EQ(changes_of_repair(), 0);
}

// A start's proof opens every sealed value, and its repair takes what the
// proof read of each assistant and tool message instead of opening it again;
// a message changed after the proof is opened and judged by the repair.
TEST_F(QuarnHistoryRepairTest, AStartsRepairTakesWhatItsProofOpened) {
    const QuarnRun run = accept_run("proven");
    write(run, "u1", "user", 15, json::object());
    write(run, "a1", "assistant", 20, announce_quarn_call("call-1"));
    write(run, "t1", "tool", 30, {{"providerToolCallId", "call-1"}});
    write(run, "a2", "assistant", 40, announce_quarn_call("call-2"));
    write(run, "t2", "tool", 50, {{"providerToolCallId", "call-2"}});
    // Another process's start: nothing of this one's ciphers or history is known to it.
    auto next_start = [&] { return make_quarn_shared_state(workspace.root(), workspace.credentials()); };
    {
        auto shared = next_start();
        StartProofScope start;
        const auto before = sealed_values_opened_for_testing();
        auto opened = open_quarn_store(*shared, workspace.authority());
        ASSERT_TRUE(opened) << opened.error();
        const auto by_start = sealed_values_opened_for_testing() - before;
        const auto alone = sealed_values_opened_for_testing();
        ASSERT_TRUE(prove_quarn_store_rows(*shared, *opened, {}));
        EXPECT_EQ(by_start, sealed_values_opened_for_testing() - alone) << "each sealed value opened once";
        EXPECT_GT(by_start, 5u);
    }
    {
        // Changed after the start's proof: the repair opens it, and refuses it.
        auto shared = next_start();
        StartProofScope start;
        db::Connection connection = workspace.connection();
        ContinuityDataKeyStore keys(workspace.credentials(), true);
        ASSERT_TRUE(migrate_quarn_store(connection, keys, true));
        ASSERT_TRUE(connection.run("UPDATE quarn_messages SET payload_ciphertext = (SELECT payload_ciphertext FROM "
                                   "quarn_messages WHERE message_id = 't1') WHERE message_id = 'a1'"));
        auto opened = open_quarn_store(*shared, workspace.authority());
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), "Quarn field authentication failed closed");
    }
}

// A start whose process knows nothing yet of the history repairs it from the
// rows its proof read, and a message written after the proof, which the proof
// never saw, is repaired as well.
TEST_F(QuarnHistoryRepairTest, AStartsRepairMendsWhatItsProofReadAndWhatCameAfter) {
    for (const bool written_after_proof : {false, true}) {
        SCOPED_TRACE(written_after_proof ? "a message written after the proof" : "nothing written after the proof");
        const QuarnRun run = accept_run(written_after_proof ? "late" : "proven");
        const std::string prefix = written_after_proof ? "late-" : "proven-";
        write(run, prefix + "u1", "user", 15, json::object());
        write(run, prefix + "a1", "assistant", 20, announce_quarn_call("call-1"));
        write(run, prefix + "t1", "tool", 30, {{"providerCallId", "call-1"}});
        // A refused repair keeps nothing: the start then knows no more of the
        // history than a new process does.
        ASSERT_TRUE(store.connection.run("UPDATE quarn_messages SET provider_order = NULL WHERE message_id = ?1",
                                         prefix + "a1"));
        ASSERT_FALSE(repair_quarn_provider_history(store));
        ASSERT_TRUE(store.connection.run("UPDATE quarn_messages SET provider_order = 20 WHERE message_id = ?1",
                                         prefix + "a1"));
        {
            auto shared = make_quarn_shared_state(workspace.root(), workspace.credentials());
            StartProofScope start;
            db::Connection connection = workspace.connection();
            ContinuityDataKeyStore keys(workspace.credentials(), true);
            ASSERT_TRUE(migrate_quarn_store(connection, keys, true));
            if (written_after_proof) {
                write(run, prefix + "a2", "assistant", 40, announce_quarn_call("call-2"));
                write(run, prefix + "t2", "tool", 50, {{"providerCallId", "call-2"}});
            }
            auto opened = open_quarn_store(*shared, workspace.authority());
            ASSERT_TRUE(opened) << opened.error();
        }
        EXPECT_EQ(metadata_of(prefix + "t1"), (json{{"providerToolCallId", "call-1"}}));
        if (written_after_proof) {
            EXPECT_EQ(metadata_of(prefix + "t2"), (json{{"providerToolCallId", "call-2"}}));
        }
        EXPECT_EQ(changes_of_repair(), 0);
    }
}

// A message that does not read as its role's scan reads it refuses the repair
// with that text, an assistant's before any payload is judged and a tool
// result's only after the assistants are, whether the repair reads the
// conversations changed since the last or the whole history; what neither
// scan reads is left alone.
struct QuarnHistoryDamage {
    const char* name;
    const char* damage;
    const char* refusal;  // empty: the repair passes
};

class QuarnHistoryDamageTest : public QuarnHistoryRepairTest,
                               public ::testing::WithParamInterface<QuarnHistoryDamage> {};

TEST_P(QuarnHistoryDamageTest, RefusesTheRepairAsItsRoleIsRead) {
    const QuarnRun run = accept_run("damaged");
    write(run, "a1", "assistant", 20, announce_quarn_call("call-1"));
    write(run, "t1", "tool", 30, {{"providerToolCallId", "call-1"}});
    ASSERT_TRUE(store.connection.execute(GetParam().damage));
    // Once by the conversations changed since the opening judged them, then,
    // since a refused repair keeps nothing, by the whole history.
    for (const char* read : {"changed conversations", "whole history"}) {
        SCOPED_TRACE(read);
        const auto before = sqlite3_total_changes64(store.connection.handle());
        const auto repaired = repair_quarn_provider_history(store);
        if (*GetParam().refusal) {
            ASSERT_FALSE(repaired);
            EXPECT_EQ(repaired.error(), GetParam().refusal);
        } else {
            EXPECT_TRUE(repaired) << repaired.error();
        }
        EXPECT_EQ(sqlite3_total_changes64(store.connection.handle()), before);
        // A history found sound is judged whole again after a refusal.
        if (!*GetParam().refusal && std::string_view(read) == "changed conversations") {
            ASSERT_TRUE(store.connection.execute(
                "UPDATE quarn_messages SET provider_order = NULL WHERE role = 'user'; UPDATE quarn_messages SET "
                "role = 'tool' WHERE role = 'user'"));
            EXPECT_FALSE(repair_quarn_provider_history(store));
            ASSERT_TRUE(store.connection.execute(
                "UPDATE quarn_messages SET role = 'user', provider_order = 10 WHERE provider_order IS NULL"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Messages, QuarnHistoryDamageTest,
    ::testing::Values(
        QuarnHistoryDamage{"AssistantWithoutItsOrder",
                           "UPDATE quarn_messages SET provider_order = NULL WHERE message_id = 'a1'",
                           "Invalid column type Null at index 5, name provider_order"},
        QuarnHistoryDamage{"ToolResultWhoseTimeIsBytes",
                           "UPDATE quarn_messages SET created_at = X'00' WHERE message_id = 't1'",
                           "Invalid column type Blob at index 4, name created_at"},
        QuarnHistoryDamage{"ToolResultWithoutItsOrder",
                           "UPDATE quarn_messages SET provider_order = NULL WHERE message_id = 't1'",
                           "Invalid column type Null at index 5, name provider_order"},
        QuarnHistoryDamage{"AssistantThatDoesNotOpenBesideADamagedToolResult",
                           "UPDATE quarn_messages SET created_at = X'00' WHERE message_id = 't1'; "
                           "UPDATE quarn_messages SET payload_ciphertext = (SELECT payload_ciphertext FROM "
                           "quarn_messages WHERE message_id = 't1') WHERE message_id = 'a1'",
                           "Quarn field authentication failed closed"},
        QuarnHistoryDamage{"AssistantTimeItsScanDoesNotRead",
                           "UPDATE quarn_messages SET created_at = X'00' WHERE message_id = 'a1'", ""},
        QuarnHistoryDamage{"UserMessage",
                           "UPDATE quarn_messages SET created_at = X'00' WHERE role = 'user'", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvel

namespace orvel {
namespace {

// The built-in catalog is already in place, so a second opening writes nothing.
TEST(QuarnStoreOpening, ASecondOpenWritesNothing) {
    testing::QuarnTestWorkspace workspace;
    sqlite3* first_connection = nullptr;
    sqlite3_int64 first_changes = 0;
    {
        auto first = workspace.open();
        auto accepted = accept_quarn_turn(first, {"hello", std::nullopt, "open-twice", std::nullopt});
        ASSERT_TRUE(accepted) << accepted.error();
        first_connection = first.connection.handle();
        first_changes = sqlite3_total_changes64(first_connection);
    }
    auto second = workspace.open();
    // The second opening takes the connection the first gave back, whose count
    // already holds the first one's writes.
    ASSERT_EQ(second.connection.handle(), first_connection);
    EXPECT_EQ(sqlite3_total_changes64(second.connection.handle()) - first_changes, 0);
}

}  // namespace
}  // namespace orvel
