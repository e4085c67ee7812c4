/*
 * Builds an application context from the fixture bundle and pins its identity, window, icon and
 * development URL, then checks the version parser and the command permissions on their own. The
 * permission tests go from the whole table down to the label globs, whose matching shows why some
 * window labels are admitted and near misses refused. Each test builds its own context or table,
 * so no result carries over from one to the next.
 */
#include <gtest/gtest.h>

#include "context/application_context.h"

namespace orvel {
// Declared outside the unnamed namespace below, because a declaration inside it would name a
// separate function with internal linkage.
const AssetBundle& fixture_asset_bundle();

namespace {

TEST(ApplicationContext, HoldsTheProductIdentityAndTheMainWindow) {
    auto context = build_application_context(fixture_asset_bundle());
    ASSERT_TRUE(context.has_value()) << context.error();
    EXPECT_EQ(context->config.product_name, "ORVEL OS");
    EXPECT_EQ(context->config.version, "0.2.7");
    EXPECT_EQ(context->package.version.text(), "0.2.7");
    EXPECT_EQ(context->config.identifier, "com.vaskerune.orvelos");
    EXPECT_EQ(context->package.package_name, "orvel-os");
    EXPECT_FALSE(context->config.content_security_policy.has_value());
    EXPECT_FALSE(context->isolated_ipc);
    // Compared by address: the context points at the caller's bundle, which therefore has to
    // outlive it.
    EXPECT_EQ(context->assets, &fixture_asset_bundle());
    EXPECT_EQ(context->config.bundle_icons.size(), 6u);

    ASSERT_EQ(context->config.windows.size(), 1u);
    const auto& main = context->config.windows.front();
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.title, "ORVEL OS");
    EXPECT_EQ(main.page, "index.html");
    EXPECT_EQ(main.inner_size.width, 1400);
    EXPECT_EQ(main.inner_size.height, 900);
    EXPECT_EQ(main.minimum_inner_size.width, 1000);
    EXPECT_EQ(main.minimum_inner_size.height, 720);
    EXPECT_TRUE(main.resizable && main.decorations && main.visible && main.drag_and_drop);
    EXPECT_FALSE(main.fullscreen || main.transparent || main.always_on_top || main.use_https_scheme);

    // 32 x 32 RGBA, opaque in the middle and transparent in the corners.
    EXPECT_EQ(context->default_window_icon.size(), 4096u);
    // Pixel (16, 16) starts at byte (16 * 32 + 16) * 4 = 2112, and + 3 selects its alpha, byte
    // 2115. Index 3 below is the alpha of the very first pixel.
    EXPECT_EQ(context->default_window_icon[(16 * 32 + 16) * 4 + 3], 0xFF);
    EXPECT_EQ(context->default_window_icon[3], 0x00);
}

// A build setting: no variable of the environment moves it.
TEST(ApplicationContext, DevelopmentServerIsABuildSetting) {
    ::setenv("ORVEL_DEV_SERVER_URL", "http://127.0.0.1:5173", 1);
    // The variable is set only while the context is built. It is cleared before the assertions
    // because a failing ASSERT returns at once and would leave it set for later tests in the
    // process.
    auto context = build_application_context(fixture_asset_bundle());
    ::unsetenv("ORVEL_DEV_SERVER_URL");
    ASSERT_TRUE(context.has_value()) << context.error();
    EXPECT_EQ(context->config.development_url, "http://127.0.0.1:1420");
}

TEST(ApplicationContext, SemanticVersionsParseStrictly) {
    struct Case { std::string_view text; bool valid; };
    // Exactly three numeric parts are accepted, so two, four or an empty one fail. A leading zero
    // fails too: "01.2.3" is refused while "10.0.1" passes.
    constexpr Case cases[] = {{"0.2.7", true},  {"10.0.1", true}, {"0.2", false},  {"0.2.7.1", false},
                              {"01.2.3", false}, {"a.b.c", false}, {"-1.2.3", false}, {"", false}, {"1..3", false}};
    for (auto c : cases) EXPECT_EQ(parse_semantic_version(c.text).has_value(), c.valid) << c.text;
}

struct AclCase {
    std::string_view key;
    std::string_view window;
    bool application_origin;
    bool allowed;
};

TEST(CommandPermissions, GrantsTheShellOperationsToMainAndSessionWindowsOnly) {
    auto table = CommandPermissionTable::build();
    ASSERT_TRUE(table.has_value());
    auto keys = table->granted_operations_for_testing();
    // The count covers the whole table, so granting or withdrawing an operation changes this
    // number as well.
    EXPECT_EQ(keys.size(), 94u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

    // A grant needs a listed operation, a matching label and the application origin together.
    // "pellion-session-" passes with nothing after the hyphen, while "pellion-session" lacks the
    // hyphen and is refused.
    const AclCase cases[] = {
        {"events:listen", "main", true, true},
        {"events:unlisten", "main", true, true},
        {"file_dialogs:open", "main", true, true},
        {"file_dialogs:save", "pellion-session-0123456789ab", true, true},
        {"windows:inner_size", "pellion-session-", true, true},
        {"windows:inner_size", "pellion-session-anything at all", true, true},
        {"events:listen", "main2", true, false},
        {"events:listen", "pellion-session", true, false},
        {"events:listen", "Main", true, false},
        {"events:listen", "dashboard-0123456789ab", true, false},
        {"events:listen", "provider-oauth", true, false},
        {"events:listen", "main", false, false},
        {"windows:close", "main", true, false},
        {"windows:set_size", "main", true, false},
        {"message_dialogs:message", "main", true, false},
        {"opener:open_url", "main", true, false},
        {"autostart:enable", "main", true, false},
    };
    for (const auto& c : cases) {
        auto checked = table->check_shell_operation(c.key, {c.window, c.window, c.application_origin});
        EXPECT_EQ(checked.has_value(), c.allowed) << c.key << " from " << c.window;
        // error() may be read only when no value is held, hence the branch.
        if (!checked) {
            EXPECT_EQ(checked.error(), "Command " + std::string(c.key) + " not allowed by ACL");
        }
    }
}

TEST(CommandPermissions, LabelPatternsAreGlobs) {
    struct Case { std::string_view pattern, label; bool matches; };
    // A star takes any run of characters, even none, and the pattern must cover the whole label.
    // In "a*c" the star takes "bbb" from "abbbc", but "abbbd" fails on its last character.
    constexpr Case cases[] = {{"main", "main", true},         {"main", "main2", false},  {"a*c", "abbbc", true},
                              {"a*c", "abbbd", false},        {"*", "", true},           {"*-*", "a-b", true},
                              {"x**y", "xy", true},           {"pellion-session-*", "pellion-session-", true}};
    for (auto c : cases) {
        auto pattern = LabelPattern::compile(std::string(c.pattern));
        ASSERT_TRUE(pattern.has_value());
        EXPECT_EQ(pattern->matches(c.label), c.matches) << c.pattern << " ~ " << c.label;
    }
}

}  // namespace
}  // namespace orvel
