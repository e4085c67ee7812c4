#pragma once
#include <algorithm>

namespace orvel::platform {

// Inner and least inner size of a new window, in logical pixels; it stays resizable.
struct WindowGeometry {
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
};

struct WindowSize {
    int width = 0;
    int height = 0;
    bool operator==(const WindowSize&) const = default;
};

// The least inner size on a work area, its frame counted on top: the wanted
// least where the whole window fits, else what the work area leaves, so a
// screen smaller than the least still shows the whole window.
constexpr WindowSize least_inner_size_on_work_area(const WindowGeometry& wanted, WindowSize work_area, WindowSize frame) {
    const auto fit = [](int least, int room) { return std::min(least, std::max(room, 1)); };
    return {fit(wanted.min_width, work_area.width - frame.width), fit(wanted.min_height, work_area.height - frame.height)};
}

// The inner size a window opens at on a work area, its frame (title bar and
// borders) counted on top: the wanted size where the whole window fits, else
// what the work area leaves, each side never below the least inner size there.
constexpr WindowSize inner_size_on_work_area(const WindowGeometry& wanted, WindowSize work_area, WindowSize frame) {
    const auto least = least_inner_size_on_work_area(wanted, work_area, frame);
    const auto fit = [](int want, int at_least, int room) { return std::max(at_least, std::min(want, room)); };
    return {fit(wanted.width, least.width, work_area.width - frame.width),
            fit(wanted.height, least.height, work_area.height - frame.height)};
}

// Where a view sits inside its window, in logical pixels.
struct ViewBounds {
    double x = 0;
    double y = 0;
    double width = 1;
    double height = 1;
};

}  // namespace orvel::platform
