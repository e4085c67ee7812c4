// A phone turn's end: the driver's outcome stored once, sealed, on the running
// row, then exported: milestone, status and (for an answer) the final message in
// the phone conversation, the row ended, the doorbell rung after each commit.
#include "pellion_remote_turn_fixture.h"

#include "ombrel/crypto/protected_continuity_field.h"
#include "ombrel/pellion/pellion_terminal_export.h"
#include "ombrel/pellion/pellion_terminal_persistence.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "platform/credential_store.h"
#include "snapshot/initialize_workspace.h"

namespace orvel {
namespace {

// Each test starts with request.demo queued and then marked running, since a terminal is meant for
// a claimed turn. The helpers split the path in three: store() saves and exports, do_export() only
// exports, and seal() only fills the sealed column, so a test can stop between the steps.
class PellionTerminal : public testing::PellionRemoteTurnWorkspace {
protected:
    void SetUp() override {
        PellionRemoteTurnWorkspace::SetUp();
        queue_turn("request.demo");
        mark_running("request.demo");
    }
    Status store(const PersistedPellionTerminal& t) { return store_pellion_remote_terminal(db(), author(), t, ring()); }
    Status do_export(const PersistedPellionTerminal& t) {
        return export_pellion_remote_terminal(db(), author(), t, ring());
    }
    // Stores the sealed terminal as the store step would, without exporting it.
    void seal(const PersistedPellionTerminal& t) {
        // The account, request, number and device in this binding must match those the store step
        // uses. A later store() of the same request compares its report with what was sealed here,
        // and a field sealed under another binding would not open.
        const auto sealed = seal_protected_continuity_json(
            data_keys_, db(),
            pellion_remote_terminal_binding(authority_.active_account_ref, t.request_id, 1,
                                            std::string(testing::kPellionPhoneDevice)),
            PersistedPellionTerminal_to_json_value(t));
        ASSERT_TRUE(sealed) << sealed.error();
        // Only the terminal column is written. The state stays running, which is the situation of
        // a turn whose outcome was saved but not yet sent.
        ASSERT_TRUE(db().run("UPDATE pellion_remote_turns SET protected_terminal_json=?1 WHERE request_id=?2", *sealed,
                             t.request_id));
    }
    std::int64_t messages() {
        return count("SELECT COUNT(*) FROM ombrel_continuity_ledger WHERE operation='message.created'");
    }
    std::string message_data(std::string_view member) {
        // The query has no filter by request and no order, so the result is meaningful only while
        // the ledger holds a single created message. With none, value() fails the test.
        const auto id = db().query_scalar<std::string>(
                                "SELECT event_id FROM ombrel_continuity_ledger WHERE operation='message.created'")
                            .value();
        // Strings come back without quotes so they compare directly with plain text. A missing
        // member becomes JSON null and reads as "null", other values as their JSON text.
        const auto value = event_data(id).value(member, nlohmann::json());
        return value.is_string() ? value.get<std::string>() : value.dump();
    }
};

// A terminal can arrive after a sign-out reset the workspace: persistence brings
// the schema back before it opens the database, and a failed initialisation is
// returned as it is.
TEST(PellionTerminalPersistence, InitialisesTheWorkspaceBeforeOpeningIt) {
    // This test uses no fixture because persist_pellion_remote_turn_terminal takes nothing but the
    // terminal. The workspace comes from the environment variable, and credentials from a memory
    // store that is in place only for this scope.
    testing::TempFolder folder{"orvel-pellion-terminal-root"};
    testing::ScopedEnvironment root{"ORVEL_OS_WORKSPACE_ROOT", folder.path().string()};
    platform::ScopedCredentialStoreForTesting store(std::make_shared<platform::MemoryCredentialStore>());
    const PersistedPellionTerminal terminal{"request.demo", "session.demo", "runtime.pellion.codex", "gpt-x", "ok",
                                            "done", std::nullopt};

    std::vector<std::filesystem::path> initialised;
    // The first initialiser records its path and refuses. Its error text has to come back
    // unchanged, and the database file must still be absent.
    install_pellion_terminal_workspace_initializer([&](const std::filesystem::path& at) -> Status {
        initialised.push_back(at);
        return fail("workspace initialisation refused");
    });
    EXPECT_EQ(persist_pellion_remote_turn_terminal(terminal).error(), "workspace initialisation refused");
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "system" / "orvel.db")) << "nothing opened before the initialisation";

    install_pellion_terminal_workspace_initializer([&](const std::filesystem::path& at) -> Status {
        initialised.push_back(at);
        TRY(initialize_workspace(at));
        return {};
    });
    // Nobody is signed in: the call gets as far as the authority, over a full schema.
    EXPECT_EQ(persist_pellion_remote_turn_terminal(terminal).error(), kAccountAuthoritySignInRequired);
    // The installed lambda refers to the local vector, so it has to be removed before the test
    // returns. Otherwise a later call would write to a vector that no longer exists.
    install_pellion_terminal_workspace_initializer(nullptr);
    // Two entries, both the workspace root: the initialiser ran once for each call, also after the
    // first one had failed.
    EXPECT_EQ(initialised, (std::vector<std::filesystem::path>{folder.path(), folder.path()}));
    auto db = open_workspace_db(folder.path());
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(db->query_scalar<std::int64_t>(
                    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'pellion_remote_turns'")
                  .value(),
              1);
}

TEST_F(PellionTerminal, ACompletedAnswerIsStoredThenSentAsTheFinalMessageOnce) {
    const auto stored = store(terminal("request.demo"));
    ASSERT_TRUE(stored) << stored.error();
    // The ids depend on the account and request alone, so the test can derive them again and
    // compare. A repeated report therefore leads to the same message id and not to a second
    // message.
    const auto ids = derive_pellion_final_message_ids(authority_.active_account_ref, "request.demo");
    EXPECT_EQ(state("request.demo"), "completed");
    EXPECT_EQ(turn_column("request.demo", "final_message_id"), ids.final_message_id);
    EXPECT_EQ(turn_column("request.demo", "terminal_receipt_id"), ids.completed_receipt_id);
    EXPECT_EQ(turn_column("request.demo", "terminal_at"), "2026-03-01T08:00:00Z");
    EXPECT_EQ(messages(), 1);
    EXPECT_EQ(message_data("text"), "The report is done.");
    EXPECT_EQ(message_data("messageId"), ids.final_message_id);
    EXPECT_EQ(message_data("senderAgentId"), "pellion");
    const auto events = turn_events("request.demo");
    // Milestone "done", status "completed", then the answer itself.
    ASSERT_GE(events.size(), 3u);
    // Only the last three events are compared, because queueing and starting the turn may have
    // left earlier ones. The size check above keeps end() - 3 inside the vector.
    EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
              (std::vector<std::string>{"pellion.turn.milestone",
                                        "pellion.turn.status " + status_event("request.demo", "completed"),
                                        "message.created"}));
    // Three events went out but the bell rang once, so milestone, status and message reach the
    // phone as one commit.
    ASSERT_EQ(rung.size(), 1u);
    // The same report again: nothing more is sent.
    EXPECT_TRUE(store(terminal("request.demo")));
    // The export is also called directly, because store() might return early on a known terminal.
    // Both entry points must recognise a turn that has already ended.
    EXPECT_TRUE(do_export(terminal("request.demo")));
    EXPECT_EQ(messages(), 1);
    EXPECT_EQ(rung.size(), 1u);
    // The stored terminal opens only under its own binding.
    const auto sealed = turn_column("request.demo", "protected_terminal_json");
    auto opened = open_protected_continuity_field(
        data_keys_, db(),
        pellion_remote_terminal_binding(authority_.active_account_ref, "request.demo", 1,
                                        std::string(testing::kPellionPhoneDevice)),
        sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(PersistedPellionTerminal_deserialize(*opened).value(), terminal("request.demo"));
    // The account, request, number and device are the same as in the successful open above. Only
    // the kind of binding differs, so a sealed terminal can't be read as if it were a sealed
    // request.
    EXPECT_FALSE(open_protected_continuity_field(
        data_keys_, db(),
        pellion_remote_turn_request_binding(authority_.active_account_ref, "request.demo", 1,
                                            std::string(testing::kPellionPhoneDevice)),
        sealed));
}

TEST_F(PellionTerminal, AnOutcomeThatIsNoAnswerEndsTheTurnFailedOrCancelled) {
    struct Case {
        const char* outcome;
        std::optional<std::string> final_text;
        const char* state;
    };
    // An "ok" outcome is not enough to complete a turn: with empty or absent text it ends failed,
    // like "error". Both "cancelled" and "interrupted" end as cancelled.
    const Case cases[] = {{"ok", std::string(), "failed"},
                          {"ok", std::nullopt, "failed"},
                          {"error", std::nullopt, "failed"},
                          {"cancelled", std::nullopt, "cancelled"},
                          {"interrupted", std::nullopt, "cancelled"}};
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own row, request.case1 to request.case5, since a turn that has ended
        // can't be used for the next outcome.
        const std::string request = "request.case" + std::to_string(++n);
        SCOPED_TRACE(request + " " + c.outcome);
        queue_turn(request);
        mark_running(request);
        auto t = terminal(request, c.outcome, c.final_text);
        t.summary = "Runtime ended without a final response";
        ASSERT_TRUE(store(t));
        EXPECT_EQ(state(request), c.state);
        EXPECT_EQ(turn_column(request, "error_summary"), "Runtime ended without a final response");
        EXPECT_EQ(turn_column(request, "final_message_id"), "NULL");
        EXPECT_EQ(turn_events(request).back(), "pellion.turn.status " + status_event(request, c.state));
        // Rings add up over the loop, so the latest one is compared and not the number of rings.
        EXPECT_EQ(rung.back(), status_event(request, c.state));
    }
    EXPECT_EQ(messages(), 0);
}

TEST_F(PellionTerminal, AnAnswerTheQueueRefusesBlocksTheTurnWithNothingOfTheAttemptLeft) {
    // An answer of white space alone is no message the queue takes.
    auto t = terminal("request.demo", "ok", std::string("   "));
    // The call succeeds although the answer was refused: the refusal is settled in the row as
    // blocked, and the caller has nothing to repeat.
    ASSERT_TRUE(store(t));
    EXPECT_EQ(state("request.demo"), "blocked");
    EXPECT_TRUE(turn_column("request.demo", "error_summary").starts_with("Final export blocked: Outbound message text must contain between 1 and"))
        << turn_column("request.demo", "error_summary");
    EXPECT_EQ(turn_column("request.demo", "final_message_id"), "NULL");
    EXPECT_EQ(messages(), 0);
    const auto events = turn_events("request.demo");
    EXPECT_EQ(events.back(), "pellion.turn.status " + status_event("request.demo", "blocked"));
    // A sent answer has its "completed" status written ahead of the message. Finding none here
    // shows that the refused attempt was undone as a whole before "blocked" was recorded.
    EXPECT_EQ(std::count(events.begin(), events.end(),
                         "pellion.turn.status " + status_event("request.demo", "completed")),
              0);
}

// A busy database says nothing about the answer: the turn stays running with its
// terminal and the next attempt sends it.
TEST_F(PellionTerminal, ADatabaseFailureOfTheCompletedExportLeavesTheTurnRunning) {
    // store() would export at once, so the terminal is sealed by hand to let the export meet the
    // full database first.
    seal(terminal("request.demo"));
    const auto pages = db().query_scalar<std::int64_t>("PRAGMA page_count").value();
    // With the limit set to the present page count the file can't grow, and SQLite refuses a write
    // that needs a new page. This gives a repeatable database failure in the middle of the export.
    ASSERT_TRUE(db().execute("PRAGMA max_page_count=" + std::to_string(pages)));
    const auto failed = do_export(terminal("request.demo"));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("database or disk is full"), std::string::npos) << failed.error();
    ASSERT_TRUE(db().execute("PRAGMA max_page_count=1073741823"));
    EXPECT_EQ(state("request.demo"), "running");
    EXPECT_TRUE(do_export(terminal("request.demo")));
    EXPECT_EQ(state("request.demo"), "completed");
}

TEST_F(PellionTerminal, ExportRefusesAChangedSeatOrAMissingRequestStreamAndKeepsTheTurnRunning) {
    seal(terminal("request.demo"));
    ASSERT_TRUE(db().run("UPDATE pellion_remote_turns SET model_id='other-model'"));
    EXPECT_EQ(do_export(terminal("request.demo")).error(), "Pellion terminal provenance no longer matches its local seat");
    // The model is put back in the same statement that breaks the event id. With both wrong, the
    // error would not tell which check had refused.
    ASSERT_TRUE(db().run("UPDATE pellion_remote_turns SET model_id=?1, request_event_id='event.gone'",
                         testing::kPellionSeatModel));
    EXPECT_EQ(do_export(terminal("request.demo")).error(), "Pellion source request stream is unavailable");
    EXPECT_EQ(state("request.demo"), "running");
    EXPECT_EQ(messages(), 0);
}

TEST_F(PellionTerminal, ACallbackThatDoesNotFitTheRowIsRefusedOrDropped) {
    auto other_runtime = terminal("request.demo");
    other_runtime.runtime_id = "runtime.pellion.codex";
    EXPECT_EQ(store(other_runtime).error(), "Pellion terminal callback does not match the claimed local seat");
    // A report for an unknown request counts as handled: it returns success and writes nothing,
    // unlike a wrong runtime on a known row, which is an error.
    EXPECT_TRUE(store(terminal("request.unknown")));  // no row of this account
    EXPECT_EQ(turn_column("request.demo", "protected_terminal_json"), "NULL");
    // Stored once; a changed repeat is refused.
    seal(terminal("request.demo"));
    // Only the summary differs, which shows that a repeat is compared beyond its outcome and final
    // text.
    auto changed = terminal("request.demo");
    changed.summary = "Something else";
    EXPECT_EQ(store(changed).error(), "Pellion terminal callback changed content for the same request");
    // A late callback for a turn that ended another way stores nothing.
    queue_turn("request.late");
    mark_running("request.late");
    ASSERT_TRUE(db().run("UPDATE pellion_remote_turns SET state='interrupted_by_restart' WHERE request_id='request.late'"));
    // Success here means the report was dropped. The turn already has another end, and the late
    // outcome must not replace it.
    EXPECT_TRUE(store(terminal("request.late")));
    EXPECT_EQ(turn_column("request.late", "protected_terminal_json"), "NULL");
}

TEST_F(PellionTerminal, AStoredTerminalWhoseExportFailedIsExportedByTheRepeat) {
    ASSERT_TRUE(db().run("UPDATE pellion_remote_turns SET request_event_id='event.gone'"));
    // The error comes from the export, after the terminal was saved. The column checked next must
    // keep it, or the outcome would be lost with the failed attempt.
    EXPECT_EQ(store(terminal("request.demo")).error(), "Pellion source request stream is unavailable");
    EXPECT_NE(turn_column("request.demo", "protected_terminal_json"), "NULL");
    EXPECT_EQ(turn_column("request.demo", "terminal_at"), turn_column("request.demo", "updated_at"));
    ASSERT_TRUE(db().run("UPDATE pellion_remote_turns SET request_event_id='event.phone.request.demo'"));
    // The repeat has the same content, so it passes the changed-content check and goes on to the
    // export that failed before. An already stored terminal must not end the call early while the
    // row is still running.
    EXPECT_TRUE(store(terminal("request.demo")));
    EXPECT_EQ(state("request.demo"), "completed");
}

}  // namespace
}  // namespace orvel
