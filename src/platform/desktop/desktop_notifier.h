#pragma once
// Desktop notifications (a title and a body) through the session's notification server.
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel::platform {

class DesktopNotifier {
public:
    virtual ~DesktopNotifier() = default;
    // Success once the notification server accepted the notification.
    virtual Status show(std::string_view title, std::string_view body) = 0;
};

// libnotify on the session bus, application name "ORVEL OS". The body is given
// as plain text: it is escaped whenever the server renders body markup, so text
// from a phone or a model cannot add links or images.
std::unique_ptr<DesktopNotifier> make_libnotify_notifier();

// The body as a markup-rendering server must receive it to show `text` literally.
std::string escape_notification_markup(std::string_view text);

}  // namespace orvel::platform
