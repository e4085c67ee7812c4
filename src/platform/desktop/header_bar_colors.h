#pragma once
// The main window's title bar coloured to match the front end's theme: the
// window's header bar (its client-side title bar) gets a background and a text
// colour. A window whose title bar the window manager draws keeps its colours.
#include <cstdint>
#include <optional>

namespace orvel::platform {

struct RgbColor {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    bool operator==(const RgbColor&) const = default;
};

// GTK thread, with the window's GtkWindow*. A colour left out keeps its value.
void apply_header_bar_colors(void* gtk_window, std::optional<RgbColor> caption, std::optional<RgbColor> text);

}  // namespace orvel::platform
