// The account's memory in every Pellion turn: its own P.E.L.L.I.O.N.md, the profile
// rendered from its facts and the node's card, read from the signed-in account's
// memory store and never from another account's.
#include "pellion/native/pellion_persona_memory.h"

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/fake_command_shell.h"
#include "core/time.h"
#include "memory/memory_session_fixture.h"
#include "memory/session/identity_documents.h"
#include "memory/session/memory_command_bodies.h"
#include "memory/store/memory_record_store.h"
#include "pellion/pellion_runtime.h"
#include "pellion/pellion_test_files.h"
#include "pellion/pellion_turn_fixture.h"
#include "pellion/turns/pellion_turn_host.h"
#include "pellion/turns/pellion_turn_start.h"
#include "providers/provider_state.h"
#include "quarn/quarn_command_state.h"
#include "test_paths.h"
#include "workspace/workspace_db.h"

namespace orvel {
namespace {

using testing::read_file;

// Prepares persona contexts directly against a memory store with account 42 signed in, without a
// runtime. Tests change the account by signing in again on the same store.
class PellionPersonaMemory : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(memory.sign_in(42)); }

    // Runs one preparation inside the active memory session. With capture false the message is
    // only a query; with true, facts it states may be written to the account's memory.
    Result<PellionPersonaContext> prepare(bool capture, std::string message) {
        return with_active_memory_session(*memory.state, [&](ActiveMemorySession& session) {
            PellionPersonaRequest request{"ses-1", "native_pellion_claude-code", std::nullopt, message, capture,
                                          now_rfc3339_utc_millis()};
            // Capture flag, session id and message go in twice, once directly and once through the
            // request, so both must come from the same arguments.
            return prepare_pellion_persona_context(session, capture, "ses-1", std::nullopt, message,
                                                   pellion_memory_turn_request(request));
        });
    }
    // Reads the stored document back from the store, so a test sees what was saved and not just
    // what a preparation returned. Empty when the account has no such record yet.
    std::optional<MemoryRecord> persona_record() {
        auto records = read_memory_records(*memory.state, false).value();
        for (auto& record : records)
            if (record.memory_id == pellion_persona_memory_id) return record;
        return std::nullopt;
    }

    // The derived turn fixture builds its runtime on this same state, which is how a sign-in here
    // reaches the turns.
    testing::MemorySessionFixture memory;
};

TEST_F(PellionPersonaMemory, TheBuiltInTextsDifferOnlyByTheDisciplineSectionAndTheFifthCharacterBullet) {
    const std::string current(pellion_builtin_persona_document());
    const std::string previous(pellion_previous_builtin_persona_document());
    EXPECT_TRUE(current.starts_with("# P.E.L.L.I.O.N.\n\n"));
    EXPECT_TRUE(current.ends_with(".\n"));
    EXPECT_NE(current.find("one durable partner whose identity belongs to ORVEL OS, never to a model vendor.\n"),
              std::string::npos);
    EXPECT_NE(current.find("## Operating discipline\n"), std::string::npos);
    EXPECT_EQ(previous.find("## Operating discipline"), std::string::npos);
    EXPECT_EQ(previous.find("not occasions for emotional percussion"), std::string::npos);
    EXPECT_NE(current.find("not occasions for emotional percussion"), std::string::npos);
    // Shows that the previous text is a real document, so the missing phrases above aren't missing
    // merely because it is empty.
    EXPECT_NE(previous.find("## Memory authority\n"), std::string::npos);
}

// Walks one record through three states: seeded, upgraded from the previous built-in text, then
// edited by the user. Each write passes the revision last read from the store.
TEST_F(PellionPersonaMemory, TheAccountGetsItsOwnPersonaOnceAndAnEditIsNeverReplaced) {
    // First turn: seeded with the current text.
    auto first = prepare(false, "hello");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->persona_document, pellion_builtin_persona_document());
    auto seeded = persona_record();
    ASSERT_TRUE(seeded);
    auto tags = seeded->tags;
    // Sorted on a copy, so the check doesn't depend on the order in which the store returns tags.
    std::ranges::sort(tags);
    EXPECT_EQ(tags, (std::vector<std::string>{"agent-document", "identity", "pellion"}));
    EXPECT_EQ(seeded->title, "P.E.L.L.I.O.N.md");
    // Nothing else was written without capture.
    EXPECT_EQ(read_memory_records(*memory.state, false).value().size(), 1u);

    // A copy that still holds the previous built-in text is upgraded once.
    ASSERT_TRUE(write_memory_record(*memory.state,
                                    build_pellion_document_mutation(
                                        std::string(pellion_previous_builtin_persona_document()), seeded->revision)));
    // Preparing a context is what performs the upgrade; the test then reads the result from the
    // store.
    ASSERT_TRUE(prepare(false, "hello"));
    auto upgraded = persona_record();
    EXPECT_EQ(upgraded->markdown, pellion_builtin_persona_document());
    ASSERT_TRUE(prepare(false, "hello"));
    // An unchanged revision proves that the further preparation wrote nothing, not even the same
    // text again.
    EXPECT_EQ(persona_record()->revision, upgraded->revision);

    // One character away from the previous text is the user's own document.
    auto edited = std::string(pellion_previous_builtin_persona_document()) + " ";
    // The upgraded revision is still the current one here, because the preparation before it left
    // the record alone.
    ASSERT_TRUE(write_memory_record(*memory.state, build_pellion_document_mutation(edited, upgraded->revision)));
    auto kept = prepare(false, "hello");
    ASSERT_TRUE(kept) << kept.error();
    // Checked in both places: the turn must receive the edited text, and the store must still hold
    // it afterwards.
    EXPECT_EQ(kept->persona_document, edited);
    EXPECT_EQ(persona_record()->markdown, edited);
}

TEST_F(PellionPersonaMemory, ACapturedNameReachesTheProfileAndTheNodeCardOfThatAccountOnly) {
    auto captured = prepare(true, "My name is Ada Lovelace.");
    ASSERT_TRUE(captured) << captured.error();
    // The question doesn't contain the name and isn't captured, so a name in the answer can only
    // come from what the first call stored.
    auto later = prepare(false, "What is my name?");
    ASSERT_TRUE(later) << later.error();
    EXPECT_NE(later->user_profile.find("Ada Lovelace"), std::string::npos) << later->user_profile;
    EXPECT_TRUE(later->node_context.starts_with("ORVEL Node Context\n")) << later->node_context;
    EXPECT_NE(later->node_context.find("Ada Lovelace"), std::string::npos) << later->node_context;

    ASSERT_TRUE(memory.sign_in(7));
    auto other = prepare(false, "What is my name?");
    ASSERT_TRUE(other) << other.error();
    // Searches for the shorter "Ada", which also catches a partial leak that the full name would
    // miss.
    EXPECT_EQ(other->user_profile.find("Ada"), std::string::npos) << other->user_profile;
    EXPECT_EQ(other->node_context.find("Ada"), std::string::npos) << other->node_context;
}

// The whole path of a coding turn: the prompt the runtime reads on its standard input.
class PellionPersonaTurn : public PellionPersonaMemory {
protected:
    void SetUp() override {
        // The sign-in comes first, then the runtime is created on the same memory state.
        PellionPersonaMemory::SetUp();
        std::filesystem::create_directories(project());
        runtime = create_pellion_runtime(folder.path() / "workspace", memory.state).value();
        // The workspace holds its own account row beside the memory sign-in. A test that switches
        // accounts has to change both, as the one with account 7 does.
        ASSERT_TRUE(testing::write_workspace_account(folder.path() / "workspace", 42));
        auto& host = pellion_turn_host(*runtime);
        testing::answer_pellion_status_probes(*runtime, [] { return true; });
        // Fixed, ample numbers keep the load of the test machine from deferring a turn.
        host.measure_headroom = [] {
            return Result<SystemHeadroom>(SystemHeadroom{64ull << 30, 60ull << 30, 1ull << 40, 1ull << 40});
        };
        set_pellion_local_execution_consent_provider(*runtime, [] { return Result<bool>(true); });
        runtime->store.sessions["ses-42"] = testing::pellion_turn_session("ses-42", "account.42", project().string());
        runtime->store.sessions["ses-7"] = testing::pellion_turn_session("ses-7", "account.7", project().string());
        ASSERT_TRUE(save_pellion_state(runtime->paths.state_file, runtime->store));
        const auto fake = folder.path() / "fake-claude";
        testing::write_file(fake, "#!/bin/sh\ncat > '" + (folder.path() / "stdin").string() + "'\ncat '" +
                                      std::string(ORVEL_PELLION_FIXTURES) + "/claude-stream-json-text.jsonl'\n");
        ::chmod(fake.c_str(), 0755);
        environment.set("ORVEL_PELLION_CLAUDE_BIN", fake.string());
    }
    // Turns run on their own threads and use the runtime and the folder, so they must be idle
    // before the members are destroyed.
    void TearDown() override { EXPECT_TRUE(wait_pellion_turn_threads_idle_for_testing(*runtime, testing::kPatience)); }

    std::string run_turn(const std::string& session_id, const std::string& text) {
        EXPECT_TRUE(dispatch_next_pellion_queued_turn(*runtime, session_id, text, {}, std::nullopt, {}));
        EXPECT_TRUE(wait_pellion_turn_threads_idle_for_testing(*runtime, testing::kPatience));
        return read_file(folder.path() / "stdin");
    }
    std::filesystem::path project() const { return folder.path() / "project"; }

    // Declared before the runtime and therefore destroyed after it, so the workspace files outlast
    // the object that uses them.
    testing::TempFolder folder{"pellion-persona-turn"};
    testing::ScopedEnvironment environment;
    std::shared_ptr<PellionRuntime> runtime;
};

TEST_F(PellionPersonaTurn, ALaterTurnOfTheAccountKnowsTheUserAndAnotherAccountsTurnDoesNot) {
    auto first = run_turn("ses-42", "My name is Ada Lovelace.");
    // This phrase is in the current built-in text but not in the previous one, so it shows which
    // persona reached the prompt.
    EXPECT_NE(first.find("not occasions for emotional percussion"), std::string::npos) << first;

    auto later = run_turn("ses-42", "What should we build next?");
    const auto profile = later.find("[Governed user profile from the native ORVEL Node]\n");
    const auto node = later.find("[Relevant governed memory from the native ORVEL Node]\n");
    ASSERT_NE(profile, std::string::npos);
    ASSERT_NE(node, std::string::npos);
    // Cuts out the profile block alone, from its header to the node header, so a name found only
    // in the node card doesn't count. With headers at 100 and 400 the slice is 300 characters.
    EXPECT_NE(later.substr(profile, node - profile).find("Ada Lovelace"), std::string::npos) << later;
    EXPECT_NE(later.find("ORVEL Node Context\n", node), std::string::npos) << later;
    EXPECT_EQ(later.find("No governed user profile is currently available."), std::string::npos);
    EXPECT_EQ(later.find("canonical account memory unavailable"), std::string::npos);

    ASSERT_TRUE(memory.sign_in(7));
    ASSERT_TRUE(testing::write_workspace_account(folder.path() / "workspace", 7));
    auto other = run_turn("ses-7", "What should we build next?");
    EXPECT_EQ(other.find("Ada"), std::string::npos) << other;
}

// A provider that fails its live verification is refused before the turn is prepared:
// nothing of the account's memory is seeded or captured for a turn that never runs.
TEST_F(PellionPersonaTurn, AProviderTurnRefusedByTheVerificationLeavesTheMemoryUntouched) {
    {
        // The inner block closes the database before the command runs.
        auto db = open_workspace_db(runtime->workspace_root);
        ASSERT_TRUE(db) << db.error();
        auto state = default_provider_state_for_owner(42);
        // The row describes a connected OAuth provider, but the test stores no secret for its
        // reference. The row alone looks usable; the live check is what refuses it.
        state.configured = true;
        state.provider = "openai";
        state.method = "oauth";
        state.status = "oauth_connected";
        state.credential_ref = "vault-ref";
        state.assistant_available = true;
        ASSERT_TRUE(write_provider_state(*db, state));
    }
    testing::CommandHarness harness;
    harness.states.manage(runtime);
    auto quarn = std::make_shared<QuarnCommandState>();
    quarn->workspace_root = runtime->workspace_root;
    quarn->memory = memory.state;
    // No keyring session here: the refusal is the live check's, not the session's.
    quarn->requires_account_session = false;
    harness.states.manage(quarn);
    const nlohmann::json turn{{"conversationId", "conv-1"},
                              {"messages", {{{"role", "user"}, {"content", "My name is Ada Lovelace."}}}},
                              {"runtimeId", "provider"},
                              {"modelId", "gpt-5.6-luna"}};
    EXPECT_EQ(testing::rejection_text(harness.call("pellion_native_turn", turn.dump())),
              "Pellion could not reach the configured AI provider. Check Settings and try again.");
    // Even the persona document must be missing, although an ordinary first preparation seeds it
    // without capture. The name in the message would have left a record too.
    EXPECT_TRUE(read_memory_records(*memory.state, false).value().empty());
}

// A phone turn whose cancellation is under way when its batch comes up never runs: the
// runtime hears only the rest of the batch, and nothing the cancelled turn said is
// captured into the account's memory, also when it is all the batch holds.
TEST_F(PellionPersonaTurn, ACancelledPhoneTurnOfAQueuedBatchIsNeitherHeardNorRemembered) {
    // What the account's memory tells the next turn.
    auto remembers_ada = [&] {
        // Runs a whole extra turn and so overwrites the saved prompt; anything needed from the
        // earlier prompt must be read before this is called.
        return run_turn("ses-42", "What should we build next?").find("Ada") != std::string::npos;
    };
    auto& record = runtime->store.sessions.at("ses-42");
    record.pending_turns = {testing::pellion_queued_turn("phone-1", "My name is Ada Lovelace."),
                            testing::pellion_queued_turn("r-2", "What should we build next?")};
    refresh_pellion_session_counters(record);
    ASSERT_TRUE(save_pellion_state(runtime->paths.state_file, runtime->store));
    // The fence names account, session and request, so it covers phone-1 and leaves r-2 free to
    // run.
    ASSERT_TRUE(set_pellion_cancellation_fence(*runtime, "account.42", "ses-42", "phone-1"));

    auto started = dispatch_next_pellion_queued_turn(*runtime, "ses-42", "", {}, std::nullopt, record.pending_turns);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(wait_pellion_turn_threads_idle_for_testing(*runtime, testing::kPatience));
    const auto heard = read_file(folder.path() / "stdin");
    EXPECT_NE(heard.find("What should we build next?"), std::string::npos) << heard;
    EXPECT_EQ(heard.find("Ada"), std::string::npos) << heard;
    // One turn is left of the two, so it must read as an ordinary prompt without the headings of a
    // batch.
    EXPECT_EQ(heard.find("[Queued message"), std::string::npos) << heard;
    EXPECT_FALSE(remembers_ada());

    auto& again = runtime->store.sessions.at("ses-42");
    // Reuses the fenced id, this time as the whole batch. The fence set above is still in force.
    again.pending_turns = {testing::pellion_queued_turn("phone-1", "My name is Ada Lovelace.")};
    refresh_pellion_session_counters(again);
    EXPECT_EQ(dispatch_next_pellion_queued_turn(*runtime, "ses-42", "", {}, std::nullopt, again.pending_turns).error(),
              pellion_fenced_request_text);
    // The refused turn is also taken out of the queue, so it can't come up again at the next
    // dispatch.
    EXPECT_TRUE(runtime->store.sessions.at("ses-42").pending_turns.empty());
    EXPECT_FALSE(remembers_ada());
}

}  // namespace
}  // namespace orvel
