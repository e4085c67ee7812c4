/*
 * Derives a stable label for an embedded dashboard webview and remembers which URL each label was
 * last given. The free functions at the end all work on one registry shared by the whole process,
 * whose map is reached only through its lock.
 */
#include "core/dashboard_webviews.h"

#include "core/sha256.h"
#include "core/text.h"

namespace orvel {

// A non-blank id wins over the URL, so a dashboard keeps its label when its URL changes. The id is
// hashed trimmed, so " sales " and "sales" agree, while the URL is hashed as given, outer spaces
// included.
std::string dashboard_embed_webview_label(std::optional<std::string_view> dashboard_id, std::string_view url,
                                          std::string_view fallback) {
    std::string_view key = fallback;
    if (dashboard_id && !trim_unicode_whitespace(*dashboard_id).empty())
        key = trim_unicode_whitespace(*dashboard_id);
    else if (!trim_unicode_whitespace(url).empty())
        key = url;
    // The prefix of 16 characters and 12 hash digits make every label 28 characters long.
    return "dashboard-embed-" + sha256_hex(key).substr(0, 12);
}

void DashboardWebviewRegistry::remember(std::string_view label, std::string_view url) {
    auto entries = entries_.lock();
    if (!entries) return;
    (**entries).insert_or_assign(std::string(label), std::string(url));
}

// An exact text comparison: an unknown label, a differing URL and a lock that cannot be had all
// give false.
bool DashboardWebviewRegistry::shows_url(std::string_view label, std::string_view url) {
    auto entries = entries_.lock();
    if (!entries) return false;
    const auto found = (**entries).find(label);
    return found != (**entries).end() && found->second == url;
}

// Returns copies, so the caller can use the labels after the lock is released.
std::vector<std::string> DashboardWebviewRegistry::labels() {
    std::vector<std::string> labels;
    auto entries = entries_.lock();
    if (!entries) return labels;
    for (const auto& [label, url] : **entries) labels.push_back(label);
    return labels;
}

DashboardWebviewRegistry& dashboard_webview_registry() {
    static DashboardWebviewRegistry registry;
    return registry;
}

void remember_dashboard_webview_url(std::string_view label, std::string_view url) {
    dashboard_webview_registry().remember(label, url);
}

bool dashboard_webview_shows_url(std::string_view label, std::string_view url) {
    return dashboard_webview_registry().shows_url(label, url);
}

std::vector<std::string> list_dashboard_webview_labels() { return dashboard_webview_registry().labels(); }

}  // namespace orvel
