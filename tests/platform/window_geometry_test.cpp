#include "platform/shell/window_geometry.h"

#include <gtest/gtest.h>

namespace orvel::platform {
namespace {

// The main window: 1400 x 900 inside, never below 1000 x 720, under a GTK title
// bar and borders that add 10 x 56 (as measured under Xvfb without a compositor).
constexpr WindowGeometry kMain{.width = 1400, .height = 900, .min_width = 1000, .min_height = 720};
constexpr WindowSize kFrame{10, 56};

struct Case {
    const char* screen;
    WindowSize work_area;
    WindowSize inner;
};

// Where the least size does not fit, it gives way to the work area: a window
// that cannot be seen whole is of no use.
TEST(WindowGeometry, TheWindowOpensWithinTheWorkArea) {
    constexpr Case cases[] = {
        {"1920x1080", {1920, 1080}, {1400, 900}},
        {"1920x1080 under a 32 px panel", {1920, 1048}, {1400, 900}},
        {"exactly room", {1410, 956}, {1400, 900}},
        {"one pixel short each way", {1409, 955}, {1399, 899}},
        {"1440x900", {1440, 900}, {1400, 844}},
        {"1280x800", {1280, 800}, {1270, 744}},
        {"1366x768 with room for the least", {1366, 776}, {1356, 720}},
        {"1366x768", {1366, 768}, {1356, 712}},
        {"1024x768", {1024, 768}, {1014, 712}},
        {"1024x700", {1024, 700}, {1014, 644}},
        {"1920x1080 at 200 %", {960, 540}, {950, 484}},
        {"800x600", {800, 600}, {790, 544}},
    };
    for (const auto& c : cases) EXPECT_EQ(inner_size_on_work_area(kMain, c.work_area, kFrame), c.inner) << c.screen;
}

TEST(WindowGeometry, TheLeastSizeGivesWayOnlyWhereItCannotFit) {
    EXPECT_EQ(least_inner_size_on_work_area(kMain, {1920, 1080}, kFrame), (WindowSize{1000, 720}));
    EXPECT_EQ(least_inner_size_on_work_area(kMain, {1010, 776}, kFrame), (WindowSize{1000, 720}));
    EXPECT_EQ(least_inner_size_on_work_area(kMain, {1024, 700}, kFrame), (WindowSize{1000, 644}));
    EXPECT_EQ(least_inner_size_on_work_area(kMain, {960, 540}, kFrame), (WindowSize{950, 484}));
}

TEST(WindowGeometry, WithoutAFrameTheWorkAreaIsTheInnerRoom) {
    EXPECT_EQ(inner_size_on_work_area(kMain, {1280, 800}, {0, 0}), (WindowSize{1280, 800}));
    EXPECT_EQ(inner_size_on_work_area(WindowGeometry{.width = 1280, .height = 850}, {1280, 800}, {0, 0}),
              (WindowSize{1280, 800}));
}

}  // namespace
}  // namespace orvel::platform
