#include "core/settings.h"

#include <charconv>
#include <cstdlib>

#include "core/text.h"

namespace orvel {

std::string setting_or(const char* name, std::string_view fallback) {
    if (const char* raw = std::getenv(name)) {
        auto trimmed = trim_unicode_whitespace(raw);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::string(fallback);
}

std::string base_url_setting_or(const char* name, std::string_view fallback) {
    auto value = setting_or(name, fallback);
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    return value;
}

std::optional<std::chrono::milliseconds> milliseconds_setting(const char* name) {
    const std::string text = setting_or(name, "");
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
    return std::chrono::milliseconds(value);
}

}  // namespace orvel
