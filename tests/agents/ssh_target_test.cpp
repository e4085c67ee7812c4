/*
 * Runs pasted SSH targets through validate_ssh_target and compares either the cleaned value or the
 * exact refusal text.
 */
#include "agents/ssh_target.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel {
namespace {

constexpr const char* kBlank = "SSH target is blank.";
constexpr const char* kOption = "SSH target cannot start with an option. Use a host alias from your SSH config.";
constexpr const char* kSingle =
    "SSH target must be a single host or user@host value. Put ports and options in your SSH config.";
constexpr const char* kControl = "SSH target contains an invalid control character.";

TEST(RunnerSshTarget, CleansPastedCommandsAndRefusesWhatSshWouldReadOtherwise) {
    struct Case {
        std::string target;
        std::string cleaned;  // empty: refused
        // An empty error marks the row as accepted: the loop branches on this field, so a row that
        // expects a refusal has to carry its text.
        std::string error;
    };
    // Leading ssh words go first: "ssh ssh user@h" gives "user@h", yet "ssh" alone stays as a
    // host. "ssh -J a b" is therefore refused for its option, not for its several words. The bytes
    // C2 85 count as white space, C2 80 as a control character. Some literals are split before the
    // b because a hex escape would swallow it as another digit.
    const Case cases[] = {
        {"  ssh ssh user@h  ", "user@h", ""},
        {"ssh", "ssh", ""},
        {"user@host.example", "user@host.example", ""},
        {"alias_1", "alias_1", ""},
        {"", "", kBlank},
        {"   ", "", kBlank},
        {"ssh  user@h", "user@h", ""},
        {"-oProxyCommand=x", "", kOption},
        {"ssh -J a b", "", kOption},
        {"a b", "", kSingle},
        // A tab is white space first: the single-host check runs before the control one.
        {"a\tb", "", kSingle},
        {"a\xC2\x85" "b", "", kSingle},
        {"a\x01" "b", "", kControl},
        {"a\xC2\x80" "b", "", kControl},
        {"a\x7F" "b", "", kControl},
        {"\xE2\x80\x83host\xE2\x80\x83", "host", ""},
    };
    for (const auto& [target, cleaned, error] : cases) {
        const auto result = validate_ssh_target(target);
        if (error.empty()) {
            ASSERT_TRUE(result) << target << ": " << result.error();
            EXPECT_EQ(*result, cleaned) << target;
        } else {
            ASSERT_FALSE(result) << target;
            EXPECT_EQ(result.error(), error) << target;
        }
    }
}

}  // namespace
}  // namespace orvel
