/*
 * Records what the companion asks of windows, login launch, notifications and the tray, without
 * touching a real desktop. A test fills the fields of the last fake, passes its platform() result
 * to the companion setup, and later reads the effects from the same shared objects. Failure flags
 * can be switched at any time, since the login and notifier fakes look at them on each call. The
 * window fake takes a lock because refresh events are emitted from worker threads.
 */
#pragma once
// In-memory desktop facilities for the companion tests, over a throw-away workspace.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "account/account_test_support.h"
#include "background/background_companion.h"

namespace orvel::testing {

using CompanionWorkspace = AccountWorkspace;

// Each map entry is a window: true means shown, false hidden, and a missing key closed.
class FakeWindows : public platform::DesktopWindows {
public:
    // Looks for the key and not its value, so a hidden window still counts as existing.
    bool has_window(std::string_view label) override {
        std::lock_guard lock(mutex);
        return windows.contains(std::string(label));
    }
    Status show_window(std::string_view label) override {
        std::lock_guard lock(mutex);
        // An unknown label gets a new entry, so showing a window that was closed brings it back.
        windows[std::string(label)] = true;
        calls.push_back("show " + std::string(label));
        return {};
    }
    Status hide_window(std::string_view label) override {
        std::lock_guard lock(mutex);
        windows[std::string(label)] = false;
        calls.push_back("hide " + std::string(label));
        return {};
    }
    Status close_window(std::string_view label) override {
        std::lock_guard lock(mutex);
        windows.erase(std::string(label));
        return {};
    }
    // Fails without running the callback, so code that needs a real window handle does nothing
    // here.
    Status with_native_window(std::string_view, std::function<void(void*)>) override {
        return fail("this shell has no native windows");
    }
    // Counts the request and ends nothing, so a test can go on after a quit and check what
    // follows.
    void quit() override { ++quit_requests; }
    void emit(std::string_view event, std::string json_payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event), std::move(json_payload));
    }

    // Returns a copy made under the lock, so the caller can walk it while another thread emits.
    std::vector<std::pair<std::string, std::string>> events_seen() {
        std::lock_guard lock(mutex);
        return events;
    }

    // Not recursive: a method that holds it must not call another one that locks.
    std::mutex mutex;
    std::map<std::string, bool> windows{{"main", true}};
    std::vector<std::string> calls;
    std::vector<std::pair<std::string, std::string>> events;
    std::atomic<int> quit_requests{0};
};

class FakeLoginLaunch : public platform::LoginLaunch {
public:
    Result<bool> is_registered() override {
        if (query_fails) return fail("query failed");
        return registered;
    }
    Status enable() override {
        // Counted before the refusal check, so a refused attempt also raises the number.
        ++changes;
        if (change_fails) return fail("refused");
        registered = true;
        return {};
    }
    Status disable() override {
        ++changes;
        if (change_fails) return fail("refused");
        registered = false;
        return {};
    }
    bool registered = false;
    bool query_fails = false;
    bool change_fails = false;
    int changes = 0;
};

class FakeNotifier : public platform::DesktopNotifier {
public:
    Status show(std::string_view title, std::string_view body) override {
        // Stored before the failure check, so the list holds attempts and not just successes.
        shown.emplace_back(std::string(title), std::string(body));
        if (fails) return fail("no server");
        return {};
    }
    std::vector<std::pair<std::string, std::string>> shown;
    bool fails = false;
};

// Keeps the last value given for each item id; an id that was never set has no entry.
class FakeTray : public platform::TrayIcon {
public:
    void set_item_text(const std::string& id, const std::string& text) override { texts[id] = text; }
    void set_item_enabled(const std::string& id, bool enabled) override { enabled_items[id] = enabled; }
    void set_tooltip(const std::string& text) override { tooltip = text; }
    std::map<std::string, std::string> texts;
    std::map<std::string, bool> enabled_items;
    std::string tooltip;
};

// The tray factory made by platform() captures this object's address, so it must stay in place for
// as long as that factory may be called.
struct FakeDesktop {
    std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
    std::shared_ptr<FakeLoginLaunch> login = std::make_shared<FakeLoginLaunch>();
    std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
    // Null until the factory has run; it dangles once the companion drops its tray.
    FakeTray* tray = nullptr;  // owned by the companion once built
    std::vector<platform::TraySpec> tray_specs;
    std::vector<std::string> arguments;

    CompanionPlatform platform() {
        CompanionPlatform out;
        out.windows = windows;
        out.login_launch = login;
        out.notifier = notifier;
        out.create_tray = [this](platform::TraySpec spec) -> Result<std::unique_ptr<platform::TrayIcon>> {
            tray_specs.push_back(spec);
            auto built = std::make_unique<FakeTray>();
            // The raw pointer has to be taken before the move, which leaves built empty.
            tray = built.get();
            return std::unique_ptr<platform::TrayIcon>(std::move(built));
        };
        // Copied at this moment, so arguments must be filled before platform() is called.
        out.process_arguments = arguments;
        // Reports a started listener on the loopback address without opening a socket.
        out.start_continuity_listener = [] {
            ContinuityTransportState state;
            state.bind_host = "127.0.0.1";
            return Result<ContinuityTransportState>(state);
        };
        out.scheduler_status_text = [] { return std::string("scheduler inactive"); };
        return out;
    }
};

// Forgets the process-wide companion values before and after a test.
struct CompanionReset {
    CompanionReset() { reset_background_companion_for_tests(); }
    // Locals declared after this object are already destroyed when this second reset runs.
    ~CompanionReset() { reset_background_companion_for_tests(); }
};

}  // namespace orvel::testing
