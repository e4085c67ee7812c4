/*
 * Runs Quarn commands against a temporary workspace and checks what surrounds each operation:
 * decoding, the session and authority checks, the lock, the opening of the store and the authority
 * check afterwards. Tests that need the JSON encodings go through CommandHarness, with a started
 * state registered in it first. The others call the quarn functions directly with the fixture's
 * context. Both work on one database file, so a test can open a second connection to count rows,
 * damage them or change the authority in the middle of an operation.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/fake_command_shell.h"
#include "providers/provider_state.h"
#include "quarn/commands/quarn_command_frame.h"
#include "quarn/commands/quarn_runtime_context.h"
#include "quarn/commands/quarn_store_commands.h"
#include "quarn/quarn_command_fixture.h"
#include "quarn/quarn_command_state.h"
#include "quarn/store/quarn_conversations.h"
#include "quarn/store/quarn_run_lifecycle.h"
#include "quarn/store/quarn_turns.h"
#include "ombrel/schema/ombrel_schema_migrations.h"
#include "workspace/main_schema.h"

namespace orvel {
namespace {

using testing::CommandHarness;
using testing::rejection_text;

// Adds two row counts that tell how far a call got. Before the start has run, the presence of
// tables shows an opening; after it, the tables exist anyway and the identity row is the sign.
class QuarnCommandFrame : public testing::QuarnCommandFixture {
protected:
    // Workspace initialisation applies the companion-store versions; the Quarn
    // opener only checks them, since one of them compacts the file.
    void initialize_companion_store() {
        // A failed ASSERT here leaves this helper but not the test that called it. The test is
        // marked failed and still goes on to its next line.
        auto db = workspace.connection();
        auto done = run_ombrel_schema_migrations(db);
        ASSERT_TRUE(done) << done.error();
    }
    // The count takes in every sqlite_master entry whose name matches, so a matching index would
    // count as well. Compare it with zero rather than with a number of tables.
    std::int64_t quarn_tables() { return rows("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'quarn_%'"); }
    // Once the start has prepared the tables: every opening seeds the account's identity.
    std::int64_t seeded_identities() { return rows("SELECT COUNT(*) FROM quarn_identity"); }
};

// Every wired Quarn command, called through the dispatcher with valid arguments.
struct WiredQuarnCommand {
    // Both views point at string literals, which live as long as the program, so the table owns
    // nothing.
    std::string_view name;
    std::string_view arguments;
};
// Each entry has to decode, because decoding comes first and a bad argument would answer with its
// own error instead of the sign-in one. The ids need not exist, since the calls are refused before
// a lookup. The settings entry uses the array form with all 15 positions filled.
constexpr WiredQuarnCommand kWiredQuarnCommands[] = {
    {"read_quarn_runtime_snapshot", "{}"},
    {"update_quarn_runtime_settings",
     R"({"input":["gpt-5",24,200,64,8,120,300,7200,3,3,3,24,16000,"ask",true]})"},
    {"create_quarn_conversation", R"({"input":{}})"},
    {"read_quarn_conversation", R"({"conversationId":"quarn.conversation.x"})"},
    {"update_quarn_identity", R"({"input":{"displayName":"Q","personality":"calm"}})"},
    {"save_quarn_mcp_server", R"({"input":{"name":"m","transport":"stdio","command":"node","enabled":true}})"},
    {"delete_quarn_mcp_server", R"({"serverId":"m"})"},
    {"refresh_quarn_mcp_server", R"({"serverId":"m"})"},
    {"save_quarn_skill", R"({"input":{"name":"s","triggerDescription":"t","markdown":"m","enabled":true}})"},
    {"delete_quarn_skill", R"({"skillId":"quarn.skill.x"})"},
    {"export_quarn_skills", "{}"},
    {"import_quarn_skills", R"({"payload":"{\"version\":1,\"skills\":[]}"})"},
    {"list_quarn_models", "{}"},
    {"read_quarn_memory", R"({"input":{"query":"coffee"}})"},
};

// The sign-out comes before the start, so no account is active when the state is prepared. That
// keeps the identity count at zero unless one of the commands opens the store.
TEST_F(QuarnCommandFrame, SignedOutEveryWiredCommandIsDeniedAndOpensNoStore) {
    sign_out();
    CommandHarness harness;
    // The start has to run even though every call is refused: it creates the quarn_identity table
    // that the last check counts.
    harness.states.manage(started_quarn_state());
    for (const auto& command : kWiredQuarnCommands)
        EXPECT_EQ(rejection_text(harness.call(command.name, std::string(command.arguments))),
                  kAccountAuthoritySignInRequired)
            << command.name;
    // No store was opened: none seeded the account.
    EXPECT_EQ(seeded_identities(), 0);
}

// Covers the dispatcher's side of a command: argument errors name the argument and the command,
// and each kind of result has its own JSON form.
TEST_F(QuarnCommandFrame, WrappersDecodeFirstAndAnswerInTheirEncodings) {
    // Declared first and so destroyed last: the replacement credential store outlives the harness
    // and the state. It holds no maker session, which is why the state's session demand is
    // switched off below.
    platform::ScopedCredentialStoreForTesting keys(std::make_shared<platform::MemoryCredentialStore>());
    CommandHarness harness;
    auto state = started_quarn_state();
    state->requires_account_session = false;
    harness.states.manage(state);

    // The input is an object of the right shape with one field absent, so the decoder's message
    // appears behind the prefix naming the argument and the command.
    EXPECT_EQ(rejection_text(harness.call("update_quarn_identity", R"({"input":{"displayName":"Q"}})")),
              "invalid args `input` for command `update_quarn_identity`: missing field `personality`");
    // Has to be checked before the next call. The export opens the store and seeds the identity,
    // after which zero would no longer prove that decoding failed first.
    EXPECT_EQ(seeded_identities(), 0);

    auto exported = harness.call("export_quarn_skills");
    ASSERT_FALSE(exported.is_error) << exported.json;
    // The export answers a JSON string that itself contains a document. One parse gives that text,
    // so the comparison covers its indentation and line breaks too.
    EXPECT_EQ(nlohmann::json::parse(exported.json), "{\n  \"version\": 1,\n  \"skills\": []\n}");
    auto saved = harness.call("save_quarn_skill",
                              R"({"input":{"name":"s","triggerDescription":"t","markdown":"m","enabled":true}})");
    ASSERT_FALSE(saved.is_error) << saved.json;
    const auto id = nlohmann::json::parse(saved.json)["skillId"].get<std::string>();
    // A command with no value to return answers null, while an empty list answers [].
    EXPECT_EQ(harness.call("delete_quarn_skill", nlohmann::json{{"skillId", id}}.dump()).json, "null");
    EXPECT_EQ(harness.call("list_quarn_models").json, "[]");
}

// The expected text comes from dumping the view in the test itself, so success and refusal are
// both compared with what the JSON library does for the same stored rows.
TEST_F(QuarnCommandFrame, AConversationReadAnswersTheDumpOfItsViewOrTheDumpsRefusal) {
    platform::ScopedCredentialStoreForTesting keys(std::make_shared<platform::MemoryCredentialStore>());
    CommandHarness harness;
    auto state = started_quarn_state();
    state->requires_account_session = false;
    harness.states.manage(state);
    // The title arrives as JSON escapes and is decoded to an accented letter and real quotes,
    // which the later read has to escape again.
    auto created = harness.call("create_quarn_conversation", R"({"input":{"title":"Caf\u00e9 \"notes\""}})");
    ASSERT_FALSE(created.is_error) << created.json;
    const auto id = nlohmann::json::parse(created.json)["conversationId"].get<std::string>();
    const auto state_context = quarn::quarn_runtime_context(*state);
    const auto view_dump = [&]() {
        // The helper reads through the same frame as the command. The lambda names its return type
        // because it returns both a string and a failure.
        return quarn::run_under_quarn_authority(
            state_context, [&](QuarnStore& store, const AccountAuthority&) -> Result<std::string> {
                const auto view = TRY(read_quarn_conversation_view(store, id));
                // dump() throws when a string is not valid UTF-8. Catching it here turns the
                // exception's text into an ordinary error that can be compared with the command's
                // rejection.
                try {
                    return quarn_conversation_view_json(view).dump();
                } catch (const nlohmann::json::exception& refusal) {
                    return fail(refusal.what());
                }
            });
    };
    // The content mixes a line break, quotes, a three-byte character (E2 82 AC) and the control
    // byte 01, so that escaped and unescaped output both occur in the answer.
    auto accepted = quarn::run_under_quarn_authority(state_context, [&](QuarnStore& store, const AccountAuthority&) {
        return accept_quarn_turn(store, {"Line one\nline \"two\" \xE2\x82\xAC \x01", id, "request.frame.1",
                                         std::nullopt});
    });
    ASSERT_TRUE(accepted) << accepted.error();

    const auto arguments = nlohmann::json{{"conversationId", id}}.dump();
    auto read = harness.call("read_quarn_conversation", arguments);
    ASSERT_FALSE(read.is_error) << read.json;
    auto expected = view_dump();
    ASSERT_TRUE(expected) << expected.error();
    // Compares the raw text, not parsed values, so key order and escaping have to agree as well.
    EXPECT_EQ(read.json, *expected);

    // A stored text that is not UTF-8 gets the value's own refusal, as before.
    ASSERT_TRUE(workspace.connection().run("UPDATE quarn_messages SET created_at = CAST(X'32C3' AS TEXT)"));
    // The two bytes written are 32, the digit 2, and C3, which opens a two-byte UTF-8 sequence
    // that never gets its second byte. SQLite's cast keeps them as they are.
    auto refused = harness.call("read_quarn_conversation", arguments);
    ASSERT_TRUE(refused.is_error) << refused.json;
    auto refusal = view_dump();
    ASSERT_FALSE(refusal);
    EXPECT_EQ(rejection_text(refused), refusal.error());
}

// The operation would succeed if it were reached, so the error can come only from the frame. The
// start is not run here, which lets a table count of zero show that no store was prepared.
TEST_F(QuarnCommandFrame, MissingMakerSessionStopsBeforeTheStore) {
    platform::ScopedCredentialStoreForTesting no_session(std::make_shared<platform::MemoryCredentialStore>());
    context.require_session = true;
    auto result = quarn::run_under_quarn_authority(
        context, [](QuarnStore&, const AccountAuthority&) -> Status { return {}; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "memory authorization denied: Vaskerune session is unavailable");
    EXPECT_EQ(quarn_tables(), 0);
}

// The authority is compared again after the operation has returned. By then the insert is
// committed, so this error does not mean that the write was undone.
TEST_F(QuarnCommandFrame, AuthorityChangeDuringTheOperationReportsItButKeepsTheRow) {
    auto result = quarn::run_under_quarn_authority(
        context, [&](QuarnStore& store, const AccountAuthority&) -> Result<QuarnConversation> {
            auto created = insert_quarn_conversation(store, std::string("kept"));
            // Writes through a second connection while the frame is still running, so the revision
            // differs from the one the frame began with.
            advance_authority();
            return created;
        });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kAccountAuthorityChangedRetry);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM quarn_conversations"), 1);

    // The lock was released: the next frame runs under the new revision.
    auto next = quarn::run_under_quarn_authority(
        context, [](QuarnStore& store, const AccountAuthority&) { return list_quarn_conversations(store); });
    // The frame takes the revision current at its own start, so the change that failed the
    // previous call does not affect this one.
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->size(), 1u);
}

// The account is changed while the lock is held. A frame that read the authority before waiting
// would come back with the account signed in earlier.
TEST_F(QuarnCommandFrame, AFrameWaitsForTheLockAndReadsTheAuthorityThen) {
    // Starts as a failure, so a frame that never assigns it cannot pass. The thread writes it and
    // join() comes before the read, which makes the plain variable enough.
    Result<std::string> owner = fail("not run");
    {
        // The optional lets the lock be given up before the end of the block. Joining with it
        // still held would wait forever for a thread that waits for the lock.
        std::optional<AccountAuthorityTransitionGuard> held;
        held.emplace(lock_account_authority_transition().value());
        std::thread frame([&] {
            owner = quarn::run_under_quarn_authority(context, [](QuarnStore& store, const AccountAuthority&) {
                return Result<std::string>(store.owner_account_ref);
            });
        });
        workspace.sign_in(43);
        held.reset();
        frame.join();
    }
    ASSERT_TRUE(owner) << owner.error();
    EXPECT_EQ(*owner, "account.43");
}

// A wide read of a settled store holds the lock shared: it answers while
// another reader holds it, and a sign-in waits for neither. The run progress
// the voice orb polls is such a read.
TEST_F(QuarnCommandFrame, ReadsOfASettledStoreRunBesideAnotherReader) {
    const auto conversation = quarn::create_quarn_conversation(context, {std::string("kept")});
    ASSERT_TRUE(conversation) << conversation.error();
    std::string run_id;
    {
        // The store is closed at the end of this block, before the lock and the reads are tried.
        auto store = workspace.open();
        auto accepted = accept_quarn_turn(store, {"asked", conversation->conversation_id, "asked", std::nullopt});
        ASSERT_TRUE(accepted) << accepted.error();
        run_id = accepted->run().run_id;
    }
    // The first opening in this process does its upkeep alone.
    ASSERT_TRUE(quarn::read_quarn_runtime_snapshot(context));

    auto reader = lock_account_authority_for_reading().value();
    // The async policy forces a second thread; a deferred call would not start during the timed
    // wait. Failures travel back as a Status, so every assertion stays on the test's thread.
    auto reads = std::async(std::launch::async, [&]() -> Status {
        const auto snapshot = TRY(quarn::read_quarn_runtime_snapshot(context));
        if (snapshot.conversations.size() != 1) return fail("the snapshot lost the conversation");
        const auto page = TRY(quarn::list_quarn_conversations(context, std::nullopt, std::nullopt));
        if (page.conversations.size() != 1) return fail("the page lost the conversation");
        const auto view = TRY(quarn::read_quarn_conversation(context, page.conversations.front().conversation_id));
        if (view.summary.title != "kept") return fail("the conversation read another title");
        const auto progress = TRY(quarn::read_quarn_run_progress(context, run_id, std::nullopt));
        if (progress.run.run_id != run_id) return fail("the progress read another run");
        return {};
    });
    // The time limit turns a blocked read into a failed test instead of one that hangs.
    const bool answered = reads.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    {
        // Moving the guard into this block releases the lock at its closing brace, before any
        // ASSERT can return. The future of std::async waits for its thread when destroyed, and it
        // is destroyed before reader, so an early return with the lock held would never finish.
        auto released = std::move(reader);
    }
    ASSERT_TRUE(answered) << "the reads waited for the other reader";
    const auto outcome = reads.get();
    EXPECT_TRUE(outcome) << outcome.error();
}

// Every opening proves every sealed row, a read's as much as a write's, however
// often this process opened the same file before: one changed byte of a message
// the call never reads refuses it with the store's own error, and the same call
// answers again once the byte is put back.
TEST_F(QuarnCommandFrame, EveryOpeningProvesTheRowsAgain) {
    {
        auto store = workspace.open();
        ASSERT_TRUE(accept_quarn_turn(store, {"kept", std::nullopt, "kept", std::nullopt}));
    }
    // Two successful reads come first, so the refusal below cannot be put down to a first opening.
    ASSERT_TRUE(quarn::read_quarn_runtime_snapshot(context));
    ASSERT_TRUE(quarn::read_quarn_runtime_snapshot(context));
    auto db = workspace.connection();
    const auto id = testing::text(db, "SELECT message_id FROM quarn_messages");
    const auto original = testing::text(db, "SELECT payload_ciphertext FROM quarn_messages");
    auto changed = original;
    // The prefix is 15 characters long, and the offset adds half of the text from the prefix
    // onward. With the prefix at 0 and 115 characters in all, the place is 0 + 15 + 57 = 72, well
    // inside the sealed part. The text from the prefix has to be longer than 30 characters for the
    // index to stay in range.
    const auto at = changed.find("orvel-field:v3:") + 15 + (changed.size() - changed.find("orvel-field:v3:")) / 2;
    // Picks B where an A stands and A everywhere else, so the character is sure to change while
    // the length stays the same.
    changed[at] = changed[at] == 'A' ? 'B' : 'A';
    ASSERT_TRUE(db.run("UPDATE quarn_messages SET payload_ciphertext = ?1", changed));

    const std::string refusal = "Quarn v4 row failed authentication: quarn_messages:" + id;
    auto read = quarn::read_quarn_runtime_snapshot(context);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), refusal);
    // The write concerns a new conversation and not the damaged message, yet it gets the same
    // error, because the proof belongs to the opening.
    auto written = quarn::create_quarn_conversation(context, {std::string("another")});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), refusal);

    // With the old bytes back the same call answers, so a refusal leaves no lasting mark on the
    // process or the file.
    ASSERT_TRUE(db.run("UPDATE quarn_messages SET payload_ciphertext = ?1", original));
    auto again = quarn::read_quarn_runtime_snapshot(context);
    EXPECT_TRUE(again) << again.error();
}

// What the opening would repair is repaired by a read too: it opens the store as
// before whenever the store is not settled.
TEST_F(QuarnCommandFrame, AReadOfAStoreWithUpkeepDueDoesTheUpkeep) {
    {
        // Settles the store first, so that each case below starts with exactly one thing to
        // repair.
        const auto first = quarn::read_quarn_runtime_snapshot(context);
        ASSERT_TRUE(first) << first.error();
    }
    // Each case breaks one thing and gives a query that goes from 0 to 1 when the opening has put
    // it right.
    struct Case {
        std::string_view name;
        std::function<void()> unsettle;
        std::string settled;  // counts 1 once the opening has run
    };
    // Kept outside the table because the last case fills it inside a lambda that captures by
    // reference.
    std::string run_id;
    const Case cases[] = {
        {"removed runtime settings",
         [&] { ASSERT_TRUE(workspace.connection().run("DELETE FROM quarn_runtime_settings")); },
         "SELECT COUNT(*) FROM quarn_runtime_settings"},
        {"a tool without its permission",
         [&] { ASSERT_TRUE(workspace.connection().run("DELETE FROM quarn_tool_permissions WHERE tool_id = 'memory.read'")); },
         "SELECT COUNT(*) FROM quarn_tool_permissions WHERE tool_id = 'memory.read'"},
        {"a changed built-in tool",
         [&] {
             // The query asks for any name other than Renamed, so it does not depend on the exact
             // built-in name.
             ASSERT_TRUE(workspace.connection().run(
                 "UPDATE quarn_tool_registry SET display_name = 'Renamed' WHERE tool_id = 'memory.read'"));
         },
         "SELECT COUNT(*) FROM quarn_tool_registry WHERE tool_id = 'memory.read' AND display_name <> 'Renamed'"},
        {"a run its thread left",
         [&] {
             auto store = workspace.open();
             auto accepted = accept_quarn_turn(store, {"left behind", std::nullopt, "left", std::nullopt});
             ASSERT_TRUE(accepted) << accepted.error();
             run_id = accepted->run().run_id;
             // The turn's message is read once; then only the run is left to recover.
             ASSERT_TRUE(quarn::read_quarn_runtime_snapshot(context));
             // Claims the run for dispatch although no thread works on it. The next opening finds
             // it abandoned and marks it failed with runtime_interrupted.
             ASSERT_TRUE(claim_quarn_run_for_dispatch(store, run_id));
         },
         "SELECT COUNT(*) FROM quarn_runs WHERE status = 'failed' AND error_code = 'runtime_interrupted'"},
    };
    for (const auto& c : cases) {
        c.unsettle();
        // An ASSERT inside unsettle leaves just the lambda. This check stops the test if the
        // change did not take effect, since the count would then be 1 from the start.
        ASSERT_EQ(rows(c.settled), 0) << c.name;
        const auto snapshot = quarn::read_quarn_runtime_snapshot(context);
        ASSERT_TRUE(snapshot) << c.name << ": " << snapshot.error();
        EXPECT_EQ(rows(c.settled), 1) << c.name;
    }
    const auto snapshot = quarn::read_quarn_runtime_snapshot(context);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->identity.display_name, "Quarn");
}

// A later phase compares the captured authority before its operation, unlike the first frame,
// which reports a change afterwards. The ran flag proves that the operation was skipped.
TEST_F(QuarnCommandFrame, LaterPhaseRefusesAnotherAccountAndConfirmSeesTheChange) {
    const auto captured = workspace.authority();
    ASSERT_TRUE(quarn::confirm_quarn_authority_unchanged(context, captured));
    workspace.sign_in(43);
    EXPECT_EQ(quarn::confirm_quarn_authority_unchanged(context, captured).error(), kAccountAuthorityChangedRetry);
    bool ran = false;
    // The phrase passed in becomes the end of the error, after the words Account authority changed
    // while.
    auto phase = quarn::run_quarn_later_phase(context, captured, "saving MCP server",
                                              [&](QuarnStore&, const AccountAuthority&) -> Status {
                                                  ran = true;
                                                  return {};
                                              });
    ASSERT_FALSE(phase);
    EXPECT_EQ(phase.error(), "Account authority changed while saving MCP server");
    EXPECT_FALSE(ran);
}

TEST_F(QuarnCommandFrame, ReadyMemoryPortIsSharedWhateverTheOwner) {
    // A port that fails if it is read. The test compares pointers and never asks it for memory.
    struct NoMemory final : quarn::QuarnMemoryPort {
        Result<QuarnMemoryReadResult> read_canonical_memory(const quarn::QuarnMemoryReadRequest&) override {
            return fail("unused");
        }
    };
    auto port = std::make_shared<NoMemory>();
    // The field takes a memory state in the fixture and a finished port here. The explicit
    // conversion to the base pointer selects the port form.
    context.memory = std::shared_ptr<quarn::QuarnMemoryPort>(port);
    EXPECT_EQ(quarn::open_quarn_memory_port(context, "account.1"), port);
    EXPECT_EQ(quarn::open_quarn_memory_port(context, "account.2"), port);
}

TEST_F(QuarnCommandFrame, PrepareMigratesTheWorkspaceDatabase) {
    platform::ScopedCredentialStoreForTesting keys(workspace.credentials());
    // Has to come before the preparation, which checks the companion-store versions but does not
    // apply them.
    initialize_companion_store();
    auto prepared = quarn::prepare_quarn_runtime(workspace.root(), nullptr);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->database_path, workspace.database_path());
    // A prepared context demands a maker session by default, whereas the fixture's own context
    // turns that off.
    EXPECT_TRUE(prepared->require_session);
    EXPECT_GT(quarn_tables(), 0);
}

TEST_F(QuarnCommandFrame, TheStoreSeesTheAccountsVerifiedProviderSetup) {
    platform::ScopedCredentialStoreForTesting keys(workspace.credentials());
    initialize_companion_store();
    auto prepared = quarn::prepare_quarn_runtime(workspace.root(), nullptr);
    ASSERT_TRUE(prepared) << prepared.error();
    // The lookup is a callable that may be empty, so it is checked before the calls below.
    ASSERT_TRUE(prepared->store->vault_credentials);
    auto connection = db::Connection::open(workspace.database_path());
    ASSERT_TRUE(connection) << connection.error();
    // Nothing saved yet: no credential, so a turn asks for provider setup.
    auto none = prepared->store->vault_credentials(*connection, "account.1");
    // There are two layers: the result says whether the lookup worked, the optional inside it
    // whether a credential was found. Finding none is not an error.
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);

    ASSERT_TRUE(connection->execute(main_schema_batch()));
    // Owner 1 here is the same account that the lookup names account.1.
    auto state = default_provider_state_for_owner(1);
    state.configured = true;
    state.provider = "openai";
    state.method = "api_key";
    state.credential_ref = "provider-ref";
    state.status = "verified";
    state.assistant_available = true;
    ASSERT_TRUE(write_provider_state(*connection, state));
    auto found = prepared->store->vault_credentials(*connection, "account.1");
    // The message is chosen so that error() is called just when the lookup failed, and an empty
    // optional prints none.
    ASSERT_TRUE(found && *found) << (found ? "none" : found.error());
    EXPECT_EQ((*found)->provider_label, "openai");
    EXPECT_EQ((*found)->credential_kind, "api_key");
    EXPECT_EQ((*found)->secret_reference, "provider-ref");
    // The older provider setup serves only as the vault's fallback, and says so.
    EXPECT_EQ((*found)->status, "legacy_verified");
    // Another account's setup is not this one's.
    auto other = prepared->store->vault_credentials(*connection, "account.2");
    ASSERT_TRUE(other) << other.error();
    EXPECT_FALSE(*other);
}

}  // namespace
}  // namespace orvel
