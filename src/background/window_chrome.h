#pragma once
// The main window's title bar coloured to match the front end's theme.
#include <optional>
#include <string_view>

#include "core/result.h"
#include "platform/desktop/desktop_windows.h"
#include "platform/desktop/header_bar_colors.h"

namespace orvel {

// "#rgb", "#rrggbb" or "#rrggbbaa" (alpha ignored), any number of leading "#",
// white space around; anything else is no colour.
std::optional<platform::RgbColor> parse_window_color(std::string_view text);
// "main window is not available" without a main window; colours that do not
// parse are skipped; a shell without native windows changes nothing.
Status apply_window_chrome(platform::DesktopWindows& windows, std::string_view caption_color,
                           std::string_view text_color);

}  // namespace orvel
