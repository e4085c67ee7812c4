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

// The inner size a window opens at on a work area, its frame (title bar and
// borders) counted on top: the wanted size where the whole window fits, else
// what the work area leaves, each side never below the least inner size.
constexpr WindowSize inner_size_on_work_area(const WindowGeometry& wanted, WindowSize work_area, WindowSize frame) {
    const auto fit = [](int want, int least, int room) { return std::max(least, std::min(want, room)); };
    return {fit(wanted.width, wanted.min_width, work_area.width - frame.width),
            fit(wanted.height, wanted.min_height, work_area.height - frame.height)};
}

// Where a view sits inside its window, in logical pixels.
struct ViewBounds {
    double x = 0;
    double y = 0;
    double width = 1;
    double height = 1;
};

}  // namespace orvel::platform
