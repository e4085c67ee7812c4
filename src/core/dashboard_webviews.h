#pragma once
// Labels of embedded dashboard web views and the process-wide record of the URL
// each one was last navigated to, so a remount skips a needless reload.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/poisonable_mutex.h"

namespace orvel {

// "dashboard-embed-" + the first 12 hex digits of SHA-256 of the key: the trimmed
// id when it is not empty, else the URL as given when its trim is not empty,
// else the fallback as given.
std::string dashboard_embed_webview_label(std::optional<std::string_view> dashboard_id, std::string_view url,
                                          std::string_view fallback);

// Label -> last URL, ordered by label; entries are added or replaced, never removed.
// A poisoned lock makes it forget quietly: the web view is then navigated again.
class DashboardWebviewRegistry {
public:
    DashboardWebviewRegistry() : entries_("dashboard webview registry") {}
    void remember(std::string_view label, std::string_view url);
    bool shows_url(std::string_view label, std::string_view url);
    // Every label, ascending; none when the lock is poisoned.
    std::vector<std::string> labels();
    void poison() { entries_.mutex().poison(); }

private:
    Poisonable<std::map<std::string, std::string, std::less<>>> entries_;
};

// The process-wide registry, created empty on first use.
DashboardWebviewRegistry& dashboard_webview_registry();

void remember_dashboard_webview_url(std::string_view label, std::string_view url);
bool dashboard_webview_shows_url(std::string_view label, std::string_view url);
std::vector<std::string> list_dashboard_webview_labels();

}  // namespace orvel
