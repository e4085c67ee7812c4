/*
 * Shows notifications through libnotify, one at a time under a mutex. Each call connects if
 * needed, asks the server for its capabilities and escapes the body when markup would be rendered.
 * The server's answer then becomes the returned status.
 */
#include "platform/desktop/desktop_notifier.h"

#include <glib.h>
#include <libnotify/notify.h>

#include <mutex>

namespace orvel::platform {
namespace {

bool server_renders_body_markup() {
    GList* caps = notify_get_server_caps();
    // Unknown capabilities: escape, since showing an entity is harmless and
    // rendering outside markup is not.
    if (!caps) return true;
    bool markup = false;
    for (GList* item = caps; item; item = item->next)
        if (item->data && std::string_view(static_cast<const char*>(item->data)) == "body-markup") markup = true;
    // The caller owns both the list and its strings.
    g_list_free_full(caps, g_free);
    return markup;
}

class LibnotifyNotifier final : public DesktopNotifier {
public:
    Status show(std::string_view title, std::string_view body) override {
        std::lock_guard lock(mutex_);
        // Initialisation is checked on each call, so a failed attempt is tried again at the next
        // notification.
        if (!notify_is_initted() && !notify_init("ORVEL OS")) return fail("Unable to reach the notification server.");
        std::string summary(title);
        std::string text = server_renders_body_markup() ? escape_notification_markup(body) : std::string(body);
        NotifyNotification* notification = notify_notification_new(summary.c_str(), text.c_str(), nullptr);
        GError* error = nullptr;
        gboolean shown = notify_notification_show(notification, &error);
        // The message is copied because g_error_free releases it.
        std::string cause = error && error->message ? error->message : "the notification server refused it";
        if (error) g_error_free(error);
        g_object_unref(notification);
        if (!shown) return fail(cause);
        return {};
    }

private:
    std::mutex mutex_;
};

}  // namespace

std::string escape_notification_markup(std::string_view text) {
    // The length is passed because a string_view need not end in a zero byte. The text "a < b"
    // becomes "a &lt; b".
    gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
    std::string out = escaped ? escaped : "";
    g_free(escaped);
    return out;
}

std::unique_ptr<DesktopNotifier> make_libnotify_notifier() { return std::make_unique<LibnotifyNotifier>(); }

}  // namespace orvel::platform
