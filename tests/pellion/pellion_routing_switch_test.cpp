// The model switch through fake coding CLIs: a clean activation reply seats the new
// model; anything else rolls back with the persona's own words.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pellion/pellion_turn_fixture.h"
#include "pellion/routing/pellion_model_switch.h"
#include "test_paths.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using testing::read_file;

std::string switch_fixture(const char* name) { return std::string(ORVEL_PELLION_FIXTURES) + "/" + name; }

class PellionModelSwitch : public testing::PellionTurnTest {};

TEST_F(PellionModelSwitch, AClearReplyCommitsTheNewModel) {
    session().session.model_id = "gpt-5.6-sol";
    session().session.runtime = "codex";
    session().native_sessions["claude-code"] = "old-native";
    write_fake_cli("fake-claude", "cat '" + switch_fixture("claude-stream-json-text.jsonl") + "'");
    ASSERT_TRUE(set_pellion_model(*runtime, "claude-opus-5", std::string("ses-1")));
    ASSERT_TRUE(wait_until_settled());

    const auto& record = session();
    EXPECT_EQ(record.session.model_id, "claude-opus-5");
    EXPECT_EQ(record.session.runtime, "claude-code");
    EXPECT_EQ(record.session.status, "idle");
    EXPECT_EQ(record.session.last_line, "Hi, the build is green.");
    EXPECT_FALSE(record.session.pending_model_id);
    EXPECT_FALSE(record.native_sessions.contains("claude-code"));
    ASSERT_GE(record.events.size(), 2u);
    const auto& switched = record.events[record.events.size() - 2];
    EXPECT_EQ(switched["kind"], "model_switch");
    EXPECT_EQ(switched["fromModelId"], "gpt-5.6-sol");
    EXPECT_EQ(switched["toModelId"], "claude-opus-5");
    EXPECT_EQ(switched["reason"], "Pellion re-seated");
    EXPECT_TRUE(record.events.back()["messageId"].get<std::string>().starts_with("switch-"));
    // The activation turn carries the persona prompt with the switch event as its
    // instruction and the Delegate note (on by default) before the doctrine.
    const auto stdin_text = read_file(root.path() / "fake-claude.stdin");
    EXPECT_TRUE(stdin_text.starts_with("[Canonical P.E.L.L.I.O.N. identity from the native ORVEL Node]\n"));
    const auto note = stdin_text.find("[Enabled ORVEL native skill \u2014 Delegate]");
    ASSERT_NE(note, std::string::npos) << stdin_text;
    EXPECT_LT(note, stdin_text.find("[ORVEL background jobs doctrine]"));
    const auto instruction = stdin_text.find("[Current user instruction \u2014 highest priority]\n");
    ASSERT_NE(instruction, std::string::npos) << stdin_text;
    EXPECT_NE(stdin_text.find("is switching from GPT-5.6 Sol to Opus 5. This is a silent activation turn.", instruction),
              std::string::npos);
    EXPECT_NE(read_file(runtime->paths.state_file).find("\"modelId\":\"claude-opus-5\""), std::string::npos);
}

TEST_F(PellionModelSwitch, AFailedActivationRollsBack) {
    struct Case {
        const char* name;
        std::string script;
        std::string last_line;
    };
    const std::vector<Case> cases = {
        {"non-zero exit", "echo boom >&2\nexit 2",
         "The switch did not take. I remain on Fable 5. Codex activation exited with 2: boom"},
        {"no reply", "echo '{\"type\":\"turn.started\"}'\nexit 0",
         "The switch did not take. I remain on Fable 5. The target runtime did not acknowledge the handoff."},
    };
    for (const auto& c : cases) {
        session().session.model_id = "claude-fable-5";
        session().session.status = "idle";
        write_fake_cli("fake-codex", c.script);
        ASSERT_TRUE(set_pellion_model(*runtime, "gpt-5.6-sol", std::string("ses-1"))) << c.name;
        ASSERT_TRUE(wait_until_settled());
        EXPECT_EQ(session().session.status, "idle") << c.name;
        EXPECT_EQ(session().session.model_id, "claude-fable-5") << c.name;
        EXPECT_FALSE(session().session.pending_model_id) << c.name;
        EXPECT_EQ(session().session.last_line, c.last_line) << c.name;
        EXPECT_EQ(session().events.back()["text"], c.last_line) << c.name;
        EXPECT_TRUE(session().events.back()["messageId"].get<std::string>().starts_with("switch-rollback-"));
    }
    // A consent refusal is the reason itself.
    set_pellion_local_execution_consent_provider(*runtime, [] { return Result<bool>(false); });
    ASSERT_TRUE(set_pellion_model(*runtime, "gpt-5.6-sol", std::string("ses-1")));
    ASSERT_TRUE(wait_until_settled());
    EXPECT_EQ(session().session.last_line,
              "The switch did not take. I remain on Fable 5. " + std::string(pellion_local_execution_consent_refusal()));
}

TEST_F(PellionModelSwitch, SetModelChecksBeforeAnythingRuns) {
    set_ready(false);
    // The model already seated succeeds without a ready runtime and writes nothing.
    const auto before = read_file(runtime->paths.state_file);
    EXPECT_TRUE(set_pellion_model(*runtime, "claude-fable-5", std::string("ses-1")));
    EXPECT_TRUE(set_pellion_model(*runtime, "claude-fable-5", std::nullopt));
    EXPECT_EQ(read_file(runtime->paths.state_file), before);

    EXPECT_EQ(set_pellion_model(*runtime, "Claude-Opus-5", std::nullopt).error(), "Pellion model is not supported.");
    EXPECT_EQ(set_pellion_model(*runtime, "gpt-5.6-sol", std::string("ses-other")).error(),
              "Pellion session was not found.");
    EXPECT_EQ(set_pellion_model(*runtime, "gpt-5.6-sol", std::nullopt).error(),
              "Codex is offline or not ready on this computer.");
    session().session.status = "working";
    EXPECT_EQ(set_pellion_model(*runtime, "gpt-5.6-sol", std::string("ses-1")).error(),
              "Pellion will switch models after the current turn is complete.");
    session().session.pending_model_id = "gpt-5.6-sol";
    EXPECT_EQ(set_pellion_model(*runtime, "gpt-5.6-sol", std::string("ses-1")).error(),
              "Pellion is already switching models in this thread.");

    // Without a session the account's model changes at once.
    set_ready(true);
    ASSERT_TRUE(set_pellion_model(*runtime, "gpt-5.6-sol", std::nullopt));
    EXPECT_EQ(runtime->store.account_models.at("account.42").active_model_id, "gpt-5.6-sol");
}

TEST(PellionModelSwitchText, EventTextNamesBothModels) {
    EXPECT_EQ(pellion_model_switch_event_text("Fable 5", "GPT-5.6 Sol"),
              "[ORVEL model switch event \u2014 not typed by the user] P.E.L.L.I.O.N. is switching from Fable 5 to "
              "GPT-5.6 Sol. This is a silent activation turn. You are the same P.E.L.L.I.O.N. with the same "
              "relationship, commitments, memory, and canonical transcript. Reply with exactly one short, witty, "
              "in-character line acknowledging that GPT-5.6 Sol is now seated. Use no tools, perform no status "
              "checks, do not introduce yourself, and do not explain the switching machinery.");
}

}  // namespace
}  // namespace orvel
