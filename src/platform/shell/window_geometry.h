#pragma once

namespace orvel::platform {

// Inner and least inner size of a new window, in logical pixels; it stays resizable.
struct WindowGeometry {
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
};

}  // namespace orvel::platform
