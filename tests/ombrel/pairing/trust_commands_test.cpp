// The three trust commands through the dispatcher, on a signed-in workspace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/account_test_support.h"
#include "commands/fake_command_shell.h"
#include "ombrel/device_server/continuity_listener.h"
#include "ombrel/pairing/peer_errors.h"
#include "ombrel/sync/ombrel_sync_state.h"

namespace orvel {
namespace {

using testing::CommandHarness;
using testing::rejection_text;

TEST(OmbrelTrustCommands, AnswerThroughTheDispatcher) {
    testing::AccountWorkspace workspace;
    workspace.sign_in(42);
    CommandHarness harness;

    ASSERT_TRUE(record_ombrel_peer_error(workspace.db(), "pairing_code_invalid: x", std::string("device.phone")));
    auto cleared = harness.call("clear_ombrel_peer_error");
    ASSERT_FALSE(cleared.is_error) << cleared.json;
    EXPECT_EQ(cleared.json, R"({"ok":true})");
    EXPECT_FALSE(read_ombrel_sync_state(workspace.db()).value().last_peer_error_code);
    EXPECT_EQ(harness.call("clear_ombrel_peer_error").json, R"({"ok":true})");

    EXPECT_EQ(rejection_text(harness.call("revoke_ombrel_trusted_device", R"({"deviceId":"  device.none "})")),
              "trusted_device_not_found: no trust record exists for device");
    EXPECT_EQ(rejection_text(harness.call("force_repair_ombrel_pairing",
                                          R"({"input":{"deviceId":"device.none","confirm":"reset"}})")),
              "Type RESET exactly to revoke this pairing and create a new QR.");
    // The listener the command starts offers no phone-reachable transport from
    // here: no proxy returns this installation's identity. Which repair text it
    // publishes depends on whether the machine has a LAN address; a confirmed
    // repair stops at that text and revokes nothing.
    const auto first = rejection_text(harness.call("force_repair_ombrel_pairing",
                                                   R"({"input":{"deviceId":"device.none","confirm":"RESET"}})"));
    const auto published = read_continuity_transport_state();
    ASSERT_TRUE(published && published->transport.repair) << first;
    const auto unreachable = *published->transport.repair;
    EXPECT_THAT(unreachable, ::testing::AnyOf(::testing::StartsWith("No phone-reachable Tailscale or LAN address"),
                                            ::testing::StartsWith("A phone-reachable address exists, but no configured")));
    EXPECT_EQ(first, unreachable);
    // Creating and refreshing a pairing session are one operation, which the same transport stops.
    for (const char* name : {"create_ombrel_pairing_session", "refresh_ombrel_pairing_session"})
        EXPECT_EQ(rejection_text(harness.call(name)), unreachable) << name;
    EXPECT_EQ(workspace.db().query_scalar<std::int64_t>("SELECT count(*) FROM ombrel_pairing_bootstraps").value(), 0);
}

// Clearing the last peer error is best effort: a save that fails still answers ok
// and leaves the error in place.
TEST(OmbrelTrustCommands, ClearingThePeerErrorAnswersOkEvenWhenTheSaveFails) {
    testing::AccountWorkspace workspace;
    workspace.sign_in(42);
    CommandHarness harness;
    ASSERT_TRUE(record_ombrel_peer_error(workspace.db(), "pairing_code_invalid: x", std::string("device.phone")));
    ASSERT_TRUE(workspace.db()
                    .execute("CREATE TRIGGER refuse BEFORE UPDATE ON ombrel_sync_state "
                             "BEGIN SELECT RAISE(ABORT, 'disk full'); END")
                    .has_value());
    const auto cleared = harness.call("clear_ombrel_peer_error");
    ASSERT_FALSE(cleared.is_error) << cleared.json;
    EXPECT_EQ(cleared.json, R"({"ok":true})");
    EXPECT_EQ(read_ombrel_sync_state(workspace.db()).value().last_peer_error_code,
              "pairing_code_invalid");
}

TEST(OmbrelPeerErrors, RecordsCodeAndCleanedMessage) {
    struct Case {
        std::string error;
        std::string code;
        std::string message;
    };
    // Single-letter words, so no word is long enough to look like a token.
    std::string long_text = "a", exact_text = "ab";
    for (int i = 0; i < 120; ++i) long_text += " a";
    for (int i = 0; i < 119; ++i) exact_text += " a";
    const Case cases[] = {
        {"pairing_code_invalid: setup code is invalid, expired, or already removed", "pairing_code_invalid",
         "setup code is invalid, expired, or already removed"},
        {"Unable to commit pairing consume: x", "peer_request_rejected", "Unable to commit pairing consume: x"},
        {"no colon here", "peer_request_rejected", "no colon here"},
        {"ab: x", "peer_request_rejected", "ab: x"},
        {"valid_code:", "valid_code", "No further detail was returned to the phone."},
        {"bad_code: code (ABCD-EFGH-JKLM), seen", "bad_code", "code [REDACTED] seen"},
        // A 31-digit hexadecimal word is no digest, but at 24 letters and digits or more it is a token.
        {"bad_code: " + std::string(64, 'f') + " " + std::string(24, 't') + " " + std::string(23, 't') + " " +
             std::string(31, 'a') + " " + std::string(23, 'a'),
         "bad_code", "[REDACTED] [REDACTED] " + std::string(23, 't') + " [REDACTED] " + std::string(23, 'a')},
        {"bad_code: a \t\n  b", "bad_code", "a b"},
        {"bad_code: " + long_text, "bad_code", long_text.substr(0, 240) + "..."},
        {"bad_code: " + exact_text, "bad_code", exact_text},
    };
    testing::AccountWorkspace workspace;
    workspace.sign_in(42);
    for (const auto& c : cases) {
        ASSERT_TRUE(record_ombrel_peer_error(workspace.db(), c.error, std::string("bad id")));
        const auto state = read_ombrel_sync_state(workspace.db()).value();
        EXPECT_EQ(state.last_peer_error_code, c.code) << c.error;
        EXPECT_EQ(state.last_peer_error_message, c.message) << c.error;
        EXPECT_FALSE(state.last_peer_error_device_id) << c.error;
        EXPECT_EQ(state.last_peer_error_at, state.updated_at);
    }
    const auto before = read_ombrel_sync_state(workspace.db()).value();
    ASSERT_TRUE(clear_sync_state_peer_error(workspace.db()));
    const auto after = read_ombrel_sync_state(workspace.db()).value();
    FixedClock later(std::chrono::system_clock::now() + std::chrono::hours(1));
    ASSERT_TRUE(clear_sync_state_peer_error(workspace.db(), later));
    EXPECT_EQ(read_ombrel_sync_state(workspace.db()).value().updated_at, after.updated_at);
    (void)before;
}

}  // namespace
}  // namespace orvel
