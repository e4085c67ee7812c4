/*
 * Checks how a dashboard's embedded webview gets its label and how the registry recalls the URL
 * last stored for a label. The label tests compare against label_of, which rebuilds the expected
 * value from SHA-256, with one literal digest to anchor it. The registry tests use fresh local
 * instances, except the last, which goes through the process-wide one.
 */
#include "core/dashboard_webviews.h"

#include <gtest/gtest.h>

#include "core/sha256.h"

namespace orvel {
namespace {

std::string label_of(std::string_view key) { return "dashboard-embed-" + sha256_hex(key).substr(0, 12); }

TEST(DashboardWebviewLabel, KeyIsTrimmedIdElseUrlAsGivenElseFallback) {
    EXPECT_EQ(dashboard_embed_webview_label("abc", "", "Dashboard"), "dashboard-embed-ba7816bf8f01");
    // The non-breaking space is trimmed like the ordinary ones. Once an id is left, neither the
    // URL nor the fallback affects the label.
    EXPECT_EQ(dashboard_embed_webview_label("  abc \u00A0", "https://x", "F"),
              dashboard_embed_webview_label("abc", "https://y", "G"));
    // An id of nothing but whitespace counts as absent. The URL is then hashed with its outer
    // spaces intact.
    EXPECT_EQ(dashboard_embed_webview_label(" \t", " https://host/ ", "F"), label_of(" https://host/ "));
    EXPECT_EQ(dashboard_embed_webview_label(std::nullopt, "https://host/", "F"), label_of("https://host/"));
    EXPECT_EQ(dashboard_embed_webview_label(std::nullopt, "  ", "Dashboard"), label_of("Dashboard"));
    EXPECT_EQ(dashboard_embed_webview_label(std::nullopt, "", " My board "), label_of(" My board "));
    // The prefix has 16 characters and the shortened digest 12, hence 28.
    EXPECT_EQ(dashboard_embed_webview_label("x", "", "").size(), 28u);
}

TEST(DashboardWebviewRegistry, RemembersTheLastUrlPerLabel) {
    DashboardWebviewRegistry registry;
    EXPECT_FALSE(registry.shows_url("dashboard-embed-a", "u1"));
    registry.remember("dashboard-embed-a", "u1");
    EXPECT_TRUE(registry.shows_url("dashboard-embed-a", "u1"));
    registry.remember("dashboard-embed-a", "u2");
    EXPECT_FALSE(registry.shows_url("dashboard-embed-a", "u1"));
    EXPECT_TRUE(registry.shows_url("dashboard-embed-a", "u2"));
    EXPECT_FALSE(registry.shows_url("dashboard-embed-b", "u2"));
    EXPECT_FALSE(registry.shows_url("dashboard-embed-a", "u2 "));  // byte-for-byte
}

TEST(DashboardWebviewRegistry, PoisonedRegistryForgetsQuietly) {
    DashboardWebviewRegistry registry;
    registry.remember("dashboard-embed-a", "u1");
    registry.poison();
    EXPECT_FALSE(registry.shows_url("dashboard-embed-a", "u1"));
    registry.remember("dashboard-embed-b", "u2");
    EXPECT_FALSE(registry.shows_url("dashboard-embed-b", "u2"));
}

TEST(DashboardWebviewRegistry, ProcessWideFunctionsShareOneRegistry) {
    // The shared registry outlives this test, so the key is one no other test here uses.
    const std::string label = dashboard_embed_webview_label("process-wide-test", "", "");
    remember_dashboard_webview_url(label, "https://a/");
    EXPECT_TRUE(dashboard_webview_shows_url(label, "https://a/"));
    EXPECT_TRUE(dashboard_webview_registry().shows_url(label, "https://a/"));
}

}  // namespace
}  // namespace orvel
