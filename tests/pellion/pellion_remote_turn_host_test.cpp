// The outcome the runtime host recorded for a phone request, as the bridge's
// start-up repair and the driver's hand-off read it from the session's events.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/worker_threads.h"
#include "fixtures/wait_until.h"
#include "ombrel/pellion/pellion_remote_turns.h"
#include "ombrel/schema/ombrel_schema_migrations.h"
#include "platform/credential_store.h"
#include "pellion/pellion_runtime.h"
#include "pellion/pellion_session_events.h"
#include "pellion/pellion_turn_fixture.h"
#include "pellion/sessions/pellion_remote_turn_host.h"

namespace orvel {
namespace {

class PellionRemoteTurnHostTerminal : public orvel::testing::PellionTurnTest {
protected:
    void event(nlohmann::json value) { (void)append_pellion_session_event(session(), std::move(value)); }
    std::string found(std::string_view request, std::string_view runtime_id = "runtime.pellion.claude-code",
                      std::string_view model = "claude-fable-5", std::string_view account = "account.42") {
        auto terminal = find_pellion_runtime_terminal(*runtime, account, request, "ses-1", runtime_id, model);
        if (!terminal) return terminal.error();
        if (!*terminal) return "none";
        return (*terminal)->outcome + "|" + (*terminal)->summary + "|" + (*terminal)->final_text.value_or("-") + "|" +
               (*terminal)->session_id + "|" + (*terminal)->runtime_id + "|" + (*terminal)->model_id;
    }
};

TEST_F(PellionRemoteTurnHostTerminal, TheTurnThatCarriedTheRequestGivesItsOutcomeAndLastReply) {
    event({{"kind", "user_message"}, {"requestId", "request.done"}, {"text", "Write"}});
    event({{"kind", "assistant_text"}, {"streaming", true}, {"text", "Wor"}});
    event({{"kind", "assistant_text"}, {"streaming", false}, {"text", "Working on it"}});
    event({{"kind", "assistant_text"}, {"streaming", false}, {"text", "The report is done."}});
    event({{"kind", "turn_done"}, {"outcome", "ok"}, {"summary", "Turn complete"}});
    event({{"kind", "user_message"}, {"requestId", "request.stopped"}, {"text", "Again"}});
    event({{"kind", "turn_done"}, {"outcome", "interrupted"}, {"summary", "Stopped after trusted-device revocation"}});
    event({{"kind", "user_message"}, {"requestId", "request.restart"}, {"text", "Again"}});
    event({{"kind", "turn_done"}, {"outcome", "interrupted"}, {"summary", "Interrupted when ORVEL OS restarted"}});
    event({{"kind", "user_message"}, {"requestId", "request.running"}, {"text", "Still going"}});
    EXPECT_EQ(found("request.done"),
              "ok|Turn complete|The report is done.|ses-1|runtime.pellion.claude-code|claude-fable-5");
    EXPECT_EQ(found("request.stopped"),
              "interrupted|Stopped after trusted-device revocation|-|ses-1|runtime.pellion.claude-code|claude-fable-5");
    // What only the restart says is no outcome: the repair marks the turn interrupted itself.
    EXPECT_EQ(found("request.restart"), "none");
    EXPECT_EQ(found("request.running"), "none");
    EXPECT_EQ(found("request.unknown"), "none");
    EXPECT_EQ(found("request.done", "runtime.pellion.claude-code", "claude-fable-5", "account.7"), "none");
}

TEST_F(PellionRemoteTurnHostTerminal, AFailedTurnKeepsItsReplyAndARetriedRequestIsAnsweredFromItsLastTry) {
    event({{"kind", "user_message"}, {"requestId", "request.retried"}, {"text", "First try"}});
    event({{"kind", "assistant_text"}, {"text", "First answer"}});
    event({{"kind", "turn_done"}, {"outcome", "ok"}});
    event({{"kind", "user_message"}, {"requestId", "request.retried"}, {"text", "Second try"}});
    event({{"kind", "user_message"}, {"requestId", "request.batched"}, {"text", "Same batch"}});
    event({{"kind", "assistant_text"}, {"text", "Partial findings"}});
    event({{"kind", "assistant_text"}, {"streaming", false}, {"text", " \n\t "}});
    event({{"kind", "assistant_text"}, {"streaming", true}, {"text", "Partial findings and mo"}});
    event({{"kind", "turn_done"}, {"outcome", "error"}});
    event({{"kind", "user_message"}, {"requestId", "request.silent"}, {"text", "Anything"}});
    event({{"kind", "turn_done"}, {"outcome", "ok"}});
    const std::string seat = "|ses-1|runtime.pellion.claude-code|claude-fable-5";
    EXPECT_EQ(found("request.retried"), "error|Pellion turn failed|Partial findings" + seat);
    EXPECT_EQ(found("request.batched"), "error|Pellion turn failed|Partial findings" + seat);
    EXPECT_EQ(found("request.silent"), "ok|Turn complete|-" + seat);
}

// The summary is sealed into the bridge row and sent to the phone: a secret the
// runtime printed must not travel with it.
TEST_F(PellionRemoteTurnHostTerminal, ARuntimeSummaryIsRedactedBeforeItIsHandedOn) {
    event({{"kind", "user_message"}, {"requestId", "request.leaky"}, {"text", "Call the API"}});
    event({{"kind", "turn_done"},
           {"outcome", "error"},
           {"summary", "Provider refused Authorization: Bearer sk-live-abcdefghijklmnop with api_key=hunter2"}});
    EXPECT_EQ(found("request.leaky"),
              "error|Provider refused Authorization: [REDACTED] with [REDACTED]|-|ses-1|runtime.pellion.claude-code|"
              "claude-fable-5");
}

TEST_F(PellionRemoteTurnHostTerminal, ASeatThatIsNoModelOfTheTableOrNotItsRuntimeIsRefused) {
    EXPECT_EQ(found("request.done", "runtime.pellion.claude-code", "no-such-model"),
              "Pellion continuity row has an unknown local model seat");
    EXPECT_EQ(found("request.done", "runtime.pellion.codex", "claude-fable-5"),
              "Pellion continuity row runtime does not match its local model seat");
}

// The coordinator is installed once per process, so this suite holds one test.
class PellionRemoteTurnCoordinatorErrors : public orvel::testing::PellionTurnTest {};

// A pass that fails writes its retry line to standard error with what looks like a
// credential hidden: the keyring's own error text may carry one.
TEST_F(PellionRemoteTurnCoordinatorErrors, TheRetryLineHidesCredentialsInTheError) {
    environment.set("ORVEL_OS_WORKSPACE_ROOT", (root.path() / "workspace").string());
    auto keyring = std::make_shared<platform::MemoryCredentialStore>();
    const platform::CredentialError refused{platform::CredentialErrorKind::read_failed,
                                            "the keyring said api_key=sk-live-0123456789abcdef"};
    platform::ScopedCredentialStoreForTesting scoped(keyring);
    {
        auto db = open_workspace_db(root.path() / "workspace");
        ASSERT_TRUE(db) << db.error();
        auto migrated = run_ombrel_schema_migrations(*db);
        ASSERT_TRUE(migrated) << migrated.error();
    }
    for (auto operation : {platform::CredentialOperation::open, platform::CredentialOperation::load,
                           platform::CredentialOperation::store})
        keyring->inject_failure(operation, refused);
    auto opened = open_pellion_runtime(root.path() / "workspace", memory);
    ASSERT_TRUE(opened) << opened.error();

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(install_pellion_remote_turn_coordinator(*opened));
    // The retry thread starts only after the line was written.
    const bool retrying = orvel::testing::wait_until([] {
        const auto names = running_thread_names_for_testing();
        return std::ranges::any_of(names, [](const std::string& name) { return name == "pellion-remote-turn-retry"; });
    });
    const auto written = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(retrying) << written;
    EXPECT_NE(written.find("Pellion remote turn coordinator will retry durable work in 250ms: "), std::string::npos)
        << written;
    EXPECT_EQ(written.find("sk-live-0123456789abcdef"), std::string::npos) << written;
    EXPECT_NE(written.find("[REDACTED]"), std::string::npos) << written;
    keyring->clear_failures();
}

}  // namespace
}  // namespace orvel
