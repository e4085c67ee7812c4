#pragma once

namespace orvel::platform {

// Inner and least inner size of a new window, in logical pixels; it stays resizable.
struct WindowGeometry {
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
};

// Where a view sits inside its window, in logical pixels.
struct ViewBounds {
    double x = 0;
    double y = 0;
    double width = 1;
    double height = 1;
};

}  // namespace orvel::platform
