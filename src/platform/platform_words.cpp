/*
 * Rewords texts for this system and finds the name of the operating system. The wording functions
 * work on strings alone. For the name, this_computer_os_name reads an os-release file,
 * os_release_name picks the key, and the value is unquoted and then checked for display before it
 * is accepted.
 */
#include "platform/platform_words.h"

#include <array>
#include <fstream>
#include <utility>

#include "core/text.h"

namespace orvel::platform {

namespace {

// Longer wordings first, so a shorter one never splits them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> substitutions = {{
    {"the PC running ORVEL OS", "the computer running ORVEL OS"},
    {"Windows login launch", "Login launch"},
    {"this PC", "this computer"},
}};

// The search resumes after the inserted text, so a replacement that contains the searched wording
// is not replaced again. The wording must not be empty, or the loop would not end.
std::string replace_all(std::string text, std::string_view written, std::string_view spoken) {
    for (auto at = text.find(written); at != std::string::npos; at = text.find(written, at + spoken.size()))
        text.replace(at, written.size(), spoken);
    return text;
}

// A value as a shell reads it: double quotes keep "\" only before $ " \ and `,
// single quotes keep everything, and outside quotes "\" keeps the next character.
std::string os_release_value(std::string_view raw) {
    std::string value;
    if (raw.starts_with('"')) {
        for (std::size_t at = 1; at < raw.size() && raw[at] != '"'; ++at) {
            // Before any other character the backslash itself is kept: "a\$b" in double quotes
            // gives a$b, while "a\nb" keeps both the backslash and the n.
            if (raw[at] == '\\' && at + 1 < raw.size() && std::string_view("$\"\\`").find(raw[at + 1]) != std::string_view::npos)
                ++at;
            value += raw[at];
        }
    } else if (raw.starts_with('\'')) {
        const auto end = raw.find('\'', 1);
        // For 'Debian' the closing quote is at index 7, so 6 characters are taken from index 1.
        // Without a closing quote the rest of the text is the value.
        value = raw.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    } else {
        for (std::size_t at = 0; at < raw.size(); ++at) {
            if (raw[at] == '\\' && at + 1 < raw.size()) ++at;
            value += raw[at];
        }
    }
    return value;
}

// A name fit to show: valid UTF-8 without control characters, trimmed.
std::string shown_name(const std::string& value) {
    if (!is_valid_utf8(value)) return {};
    // Read as unsigned char, since bytes of multi-byte characters could otherwise be negative and
    // pass for control characters. One control character rejects the whole name.
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f) return {};
    return std::string(trim_unicode_whitespace(value));
}

}  // namespace

std::string on_this_platform(std::string_view text) {
    std::string shown(text);
    for (const auto& [written, spoken] : substitutions) shown = replace_all(std::move(shown), written, spoken);
    return shown;
}

std::string environment_path_text(std::string_view variable, std::string_view relative) {
    return "$" + std::string(variable) + "/" + std::string(relative);
}

std::string os_release_name(std::string_view os_release_text) {
    std::string pretty_name;
    std::string name;
    for (auto line : split_on_char(os_release_text, '\n')) {
        line = trim_unicode_whitespace(line);
        if (line.empty() || line.starts_with('#')) continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const auto key = line.substr(0, equals);
        // The key must match exactly, so VERSION_CODENAME is not taken for NAME. When a key is
        // repeated the last line counts, even if its value is rejected and leaves the name empty.
        if (key == "PRETTY_NAME") pretty_name = shown_name(os_release_value(line.substr(equals + 1)));
        else if (key == "NAME") name = shown_name(os_release_value(line.substr(equals + 1)));
    }
    return pretty_name.empty() ? name : pretty_name;
}

std::string this_computer_os_name(const std::vector<std::filesystem::path>& os_release_files) {
    for (const auto& path : os_release_files) {
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error)) continue;
        std::ifstream file(path, std::ios::binary);
        if (!file) continue;
        // The file is a few hundred bytes; a larger one is read no further than this.
        std::string text(64 * 1024, '\0');
        file.read(text.data(), static_cast<std::streamsize>(text.size()));
        // A file shorter than the buffer sets the end and fail flags but not bad, so the text is
        // cut to the bytes that arrived: a 300-byte file leaves 300.
        text.resize(static_cast<std::size_t>(file.gcount()));
        if (file.bad()) continue;
        auto name = os_release_name(text);
        // The first file that can be read decides; if it holds no usable name, the later ones are
        // not tried.
        return name.empty() ? "Linux" : name;
    }
    return "Linux";
}

}  // namespace orvel::platform
