#include <string>

#include <gtest/gtest.h>

#include "background/companion_notifications.h"

namespace orvel {
namespace {

constexpr std::string_view kHidden = "Sensitive message received; preview hidden.";

TEST(NotificationSecretPreview, HidesWhatTheSharedTestOrTheOwnMarkersFlag) {
    struct Case {
        std::string text;
        bool hidden;
    };
    const Case cases[] = {
        {"Authorization: basic", true},                       // shared marker, any case
        {"see TASK-12 for details", true},                    // shared marker "sk-"
        {"key " + std::string(12, 'a') + std::string(12, 'B'), true},  // shared token rule
        {"use ghp_abc for the repo", true},                   // own marker only
        {"AKIA is an id prefix", true},                       // own marker only
        {"a secret plan", true},                              // own marker only
        {"lunch at noon?", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(message_notification_preview(c.text) == kHidden, c.hidden) << c.text;
}

}  // namespace
}  // namespace orvel
