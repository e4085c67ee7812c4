/*
 * Pins the label, title and page address built for a session's window.
 */
#include "pellion/turns/pellion_session_window.h"

#include <gtest/gtest.h>

#include "core/sha256.h"

namespace orvel {
namespace {

TEST(PellionSessionWindow, LabelTitleAndPage) {
    EXPECT_EQ(pellion_session_window_label("ses-1"), "pellion-session-" + sha256_hex("pellion-session:ses-1").substr(0, 12));
    // The prefix has 16 characters and the shortened hash adds 12.
    EXPECT_EQ(pellion_session_window_label("ses-1").size(), 28u);
    EXPECT_EQ(pellion_session_window_title("  Fix the build \n"), "Fix the build — P.E.L.L.I.O.N.");
    EXPECT_EQ(pellion_session_window_title("   "), "P.E.L.L.I.O.N. Thread");
    // The cut to 96 applies to the title alone, before the suffix is added.
    EXPECT_EQ(pellion_session_window_title(std::string(200, 'x')), std::string(96, 'x') + " — P.E.L.L.I.O.N.");
    EXPECT_EQ(pellion_session_window_page("ses-1 a/b&c*_."),
              "index.html?orvel-window=coding&session=ses-1+a%2Fb%26c*_.");
}

}  // namespace
}  // namespace orvel
