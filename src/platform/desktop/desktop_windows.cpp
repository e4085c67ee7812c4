/*
 * Forwards window requests to the application's shell. Hiding and native access need a second
 * interface, looked up once at construction; without it those two calls return an error while the
 * others still work.
 */
#include "platform/desktop/desktop_windows.h"

namespace orvel::platform {
namespace {

class ShellDesktopWindows final : public DesktopWindows {
public:
    // The cast goes sideways from Shell to WindowControl and gives null when the shell's class
    // does not implement it.
    explicit ShellDesktopWindows(Shell& shell) : shell_(shell), control_(dynamic_cast<WindowControl*>(&shell)) {}

    bool has_window(std::string_view label) override { return shell_.has_window(label); }
    Status show_window(std::string_view label) override { return shell_.show_window(label); }
    Status hide_window(std::string_view label) override {
        if (!control_) return fail("this shell cannot hide a window");
        return control_->hide_window(label);
    }
    Status close_window(std::string_view label) override { return shell_.close_window(label); }
    Status with_native_window(std::string_view label, std::function<void(void*)> task) override {
        if (!control_) return fail("this shell has no native windows");
        return control_->with_native_window(label, std::move(task));
    }
    void quit() override { shell_.request_exit(); }
    void emit(std::string_view event, std::string json_payload) override { shell_.emit(event, std::move(json_payload)); }

private:
    // Neither pointer nor reference owns the shell, so it must outlive this object and every
    // shared_ptr to it.
    Shell& shell_;
    WindowControl* control_;
};

}  // namespace

std::shared_ptr<DesktopWindows> shell_desktop_windows(Shell& shell) {
    return std::make_shared<ShellDesktopWindows>(shell);
}

}  // namespace orvel::platform
