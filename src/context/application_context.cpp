/*
 * Assembles the startup record from constants, the permission table and a borrowed asset bundle.
 * The window icon is computed at compile time, while the version string is parsed when the record
 * is built, so a malformed constant surfaces as a failed Result. The permission table is built
 * after that, and its failure is passed on in the same way.
 */
#include "context/application_context.h"

#include <charconv>

#include <fmt/format.h>

namespace orvel {

namespace {

constexpr std::string_view default_development_url = "http://127.0.0.1:1420";

// The window icon: the product mark, a filled disc in the accent colour on transparency.
constexpr std::array<std::uint8_t, window_icon_side * window_icon_side * 4> make_window_icon() {
    std::array<std::uint8_t, window_icon_side * window_icon_side * 4> pixels{};
    constexpr int side = static_cast<int>(window_icon_side);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            // Coordinates are doubled so that the centre, which lies between pixels 15 and 16,
            // stays a whole number: x = 15 gives -1, x = 16 gives 1, x = 0 gives -31.
            int dx = 2 * x + 1 - side, dy = 2 * y + 1 - side;
            // In doubled units the limit is 30, a radius of 15 pixels. In row 15, x = 0 gives 961
            // + 1 = 962, above 900 and so transparent; x = 1 gives 841 + 1 = 842, inside.
            bool inside = dx * dx + dy * dy <= (side - 2) * (side - 2);
            // True from a radius of 11 pixels outwards, also beyond the disc; only the alpha byte
            // below limits the visible rim.
            bool ring = dx * dx + dy * dy >= (side - 10) * (side - 10);
            auto* pixel = &pixels[static_cast<std::size_t>((y * side + x) * 4)];
            pixel[0] = ring ? 0x5E : 0x1D;
            pixel[1] = ring ? 0xC7 : 0x2A;
            pixel[2] = ring ? 0xA8 : 0x3A;
            pixel[3] = inside ? 0xFF : 0x00;
        }
    }
    return pixels;
}

constexpr auto window_icon = make_window_icon();

WindowDefinition main_window() {
    WindowDefinition window;
    // The permission table grants shell operations by window label, and "main" is one of its two
    // patterns. A new label needs a matching pattern there, or this window's shell calls are
    // refused.
    window.label = "main";
    window.page = "index.html";
    window.title = "ORVEL OS";
    window.inner_size = {1400, 900};
    window.minimum_inner_size = {1000, 720};
    return window;
}

}  // namespace

std::string SemanticVersion::text() const { return fmt::format("{}.{}.{}", major, minor, patch); }

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    std::array<std::uint64_t, 3> parts{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto end = i + 1 < parts.size() ? text.find('.', at) : text.size();
        if (end == std::string_view::npos) return std::nullopt;
        auto part = text.substr(at, end - at);
        // No sign, no leading zero except "0" itself.
        if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::nullopt;
        auto [ptr, error] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
        // Requiring the whole part to be consumed rejects trailing characters such as "7-beta";
        // the error code covers signs, non-digits and numbers too large for 64 bits.
        if (error != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
        at = end + 1;
    }
    return SemanticVersion{parts[0], parts[1], parts[2]};
}

Result<ApplicationContext> build_application_context(const AssetBundle& assets) {
    ApplicationContext context;
    context.config.product_name = "ORVEL OS";
    context.config.version = "0.2.7";
    context.config.identifier = "com.vaskerune.orvelos";
    context.config.windows = {main_window()};
    context.config.development_url = std::string(default_development_url);
    context.config.release_frontend_dir = "../dist";
    context.config.content_security_policy = std::nullopt;
    context.config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                   "icons/icon.png",  "icons/icon.icns",   "icons/icon.ico"};

    auto version = parse_semantic_version(context.config.version);
    if (!version) return fail(fmt::format("application version `{}` is not a semantic version", context.config.version));
    context.package = PackageInfo{"ORVEL OS", *version, "ORVEL OS local desktop command system", "orvel-os",
                                  "The ORVEL OS developers"};

    context.permissions = TRY(CommandPermissionTable::build());
    // Only the address is kept, so the bundle must outlive the context and its copies.
    context.assets = &assets;
    context.default_window_icon = window_icon;
    context.isolated_ipc = false;
    return context;
}

}  // namespace orvel
