#include "background/window_chrome.h"

#include "core/hex.h"
#include "core/text.h"
#include "platform/desktop/desktop_module.h"

namespace orvel {
namespace {

std::optional<std::uint8_t> hex_digit(char c) {
    const int value = hex_digit_value(c);
    if (value < 0) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

std::optional<std::uint8_t> hex_byte(std::string_view two) {
    auto high = hex_digit(two[0]);
    auto low = hex_digit(two[1]);
    if (!high || !low) return std::nullopt;
    return static_cast<std::uint8_t>(*high * 16 + *low);
}

}  // namespace

std::optional<platform::RgbColor> parse_window_color(std::string_view text) {
    std::string_view value = trim_unicode_whitespace(text);
    while (!value.empty() && value.front() == '#') value.remove_prefix(1);
    if (value.size() == 3) {
        auto r = hex_digit(value[0]), g = hex_digit(value[1]), b = hex_digit(value[2]);
        if (!r || !g || !b) return std::nullopt;
        return platform::RgbColor{static_cast<std::uint8_t>(*r * 17), static_cast<std::uint8_t>(*g * 17),
                                  static_cast<std::uint8_t>(*b * 17)};
    }
    if (value.size() == 6 || value.size() == 8) {
        auto r = hex_byte(value.substr(0, 2)), g = hex_byte(value.substr(2, 2)), b = hex_byte(value.substr(4, 2));
        if (!r || !g || !b) return std::nullopt;
        return platform::RgbColor{*r, *g, *b};
    }
    return std::nullopt;
}

Status apply_window_chrome(platform::DesktopWindows& windows, std::string_view caption_color,
                           std::string_view text_color) {
    if (!windows.has_window("main")) return fail("main window is not available");
    auto caption = parse_window_color(caption_color);
    auto text = parse_window_color(text_color);
    if (!caption && !text) return {};
    // A shell without native windows (the browser shell) has no title bar to colour.
    const auto* desktop = platform::loaded_desktop_module();
    if (!desktop) return {};
    (void)windows.with_native_window("main", [apply = desktop->apply_header_bar_colors, caption, text](void* native) {
        apply(native, caption, text);
    });
    return {};
}

}  // namespace orvel
