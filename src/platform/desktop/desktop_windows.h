#pragma once
// What the background companion and the window chrome need of the application's
// windows. The shell's own interface covers show, close, lookup, exit and events;
// hiding a window and reaching its native window come from `WindowControl`, which
// a shell with native windows implements.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/shell/shell.h"

namespace orvel::platform {

// Implemented by a shell whose windows are native (GTK) windows. Any thread.
class WindowControl {
public:
    virtual ~WindowControl() = default;
    // Hides the window without closing it; its page keeps running.
    virtual Status hide_window(std::string_view label) = 0;
    // Runs `task` on the event-loop thread with the window's GtkWindow*; an error
    // when there is no such window.
    virtual Status with_native_window(std::string_view label, std::function<void(void* native_window)> task) = 0;
};

class DesktopWindows {
public:
    virtual ~DesktopWindows() = default;
    virtual bool has_window(std::string_view label) = 0;
    // Show, leave the minimised state, take the focus.
    virtual Status show_window(std::string_view label) = 0;
    virtual Status hide_window(std::string_view label) = 0;
    virtual Status close_window(std::string_view label) = 0;
    // Runs on the event-loop thread with the native window; an error when the
    // shell has no native windows.
    virtual Status with_native_window(std::string_view label, std::function<void(void* native_window)> task) = 0;
    // Ends the program with exit code 0 through the shell's exit handling.
    virtual void quit() = 0;
    virtual void emit(std::string_view event, std::string json_payload) = 0;
};

// Over the application's shell; hide and native windows work when the shell
// implements WindowControl.
std::shared_ptr<DesktopWindows> shell_desktop_windows(Shell& shell);

}  // namespace orvel::platform
