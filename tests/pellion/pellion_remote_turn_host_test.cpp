// The outcome the runtime host recorded for a phone request, as the bridge's
// start-up repair and the driver's hand-off read it from the session's events.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orvel
