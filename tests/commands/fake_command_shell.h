#pragma once
// An in-memory shell for command tests: records events and restart requests,
// keeps a provider sign-in window that tests drive by navigations and closes
// (with the same outcome logic as the desktop window), and collects replies with a
// count per call.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "providers/provider_oauth_window_finish.h"

#include "commands/command_dispatcher.h"
#include "commands/command_runtime.h"
#include "core/state_registry.h"
#include "fixtures/wait_until.h"
#include "platform/shell/command_shell.h"

namespace orvel::testing {

class RecordingEventSink : public EventSink {
public:
    void emit(std::string_view event_name, std::string json_payload) override {
        // Set before any emitter runs: a test holds an emitting thread here.
        if (before_emit) before_emit(event_name, json_payload);
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event_name), std::move(json_payload));
    }
    std::function<void(std::string_view, const std::string&)> before_emit;
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
};

class FakeCommandShell : public CommandShell {
public:
    EventSink& events() override { return sink; }
    Status restart_application() override {
        ++restart_requests;
        if (restart_failure) return fail(*restart_failure);
        return {};
    }
    std::optional<std::string> restart_failure;
    RecordingEventSink sink;
    std::atomic<int> restart_requests{0};

    // The provider sign-in window. Blocking work runs inline, so a navigation or a
    // close has finished all its effects when it returns.
    Status open_provider_sign_in_window(ProviderSignInWindowRequest request) override {
        std::lock_guard lock(sign_in_mutex);
        if (sign_in_open_failure) return fail(*sign_in_open_failure);
        // A window still open gives way with its login kept pending.
        if (sign_in_flow) {
            sign_in_flow->mark_handled();
            sign_in_flow->on_close_requested();
            ++sign_in_window_closes;
        }
        ++sign_in_window_opens;
        sign_in_requests.push_back({request.authorization_url, request.provider});
        sign_in_hooks = request.hooks;
        auto flow = std::make_shared<platform::ProviderSignInFlow>(std::move(request.hooks),
                                                                   sign_in_actions(sign_in_window_opens.load()));
        sign_in_flow = flow;
        return {};
    }
    void close_provider_sign_in_window(bool keep_login_pending = false) override {
        auto flow = take_sign_in_flow();
        if (!flow) return;
        if (keep_login_pending) flow->mark_handled();
        flow->on_close_requested();
    }
    void show_and_focus_main_window() override { ++main_window_focus_requests; }

    // Windows on the application's own page, by label, once a test turns them on;
    // otherwise the shell has none, as the base says.
    bool has_page_window(std::string_view label) override {
        std::lock_guard lock(page_window_mutex);
        return page_windows.contains(std::string(label));
    }
    Status present_page_window(std::string_view label, PageWindowStep step) override {
        std::lock_guard lock(page_window_mutex);
        if (!page_windows_enabled) return CommandShell::present_page_window(label, step);
        if (failing_page_window_step == step) return fail("window system refused");
        ++page_window_presents;
        return {};
    }
    Status open_page_window(std::string label, std::string page, std::string title,
                            platform::WindowGeometry geometry) override {
        std::lock_guard lock(page_window_mutex);
        if (!page_windows_enabled) return CommandShell::open_page_window(label, page, title, geometry);
        page_windows.try_emplace(std::move(label), PageWindow{std::move(page), std::move(title), geometry});
        return {};
    }
    Status retitle_page_window(std::string_view label, std::string title) override {
        std::lock_guard lock(page_window_mutex);
        if (auto found = page_windows.find(std::string(label)); found != page_windows.end())
            found->second.title = std::move(title);
        return {};
    }
    struct PageWindow {
        std::string page;
        std::string title;
        platform::WindowGeometry geometry;
    };
    std::mutex page_window_mutex;
    bool page_windows_enabled = false;
    std::optional<PageWindowStep> failing_page_window_step;
    int page_window_presents = 0;
    std::map<std::string, PageWindow> page_windows;

    // Test drivers. A navigation the window would make: whether it may load.
    bool navigate_sign_in_window(const std::string& url) {
        std::shared_ptr<platform::ProviderSignInFlow> flow;
        {
            std::lock_guard lock(sign_in_mutex);
            flow = sign_in_flow;
        }
        return flow ? flow->on_navigation(url) : false;
    }
    // The user closes the window.
    void user_closes_sign_in_window() { close_provider_sign_in_window(false); }
    // The window could not be created after the opening had started.
    void fail_sign_in_window_creation() {
        auto flow = take_sign_in_flow();
        std::string url;
        ProviderSignInWindowHooks hooks;
        {
            std::lock_guard lock(sign_in_mutex);
            if (!sign_in_requests.empty()) url = sign_in_requests.back().url;
            hooks = sign_in_hooks;
        }
        finish_provider_oauth_window(*this, url, hooks.cancel_login);
    }
    bool has_sign_in_window() {
        std::lock_guard lock(sign_in_mutex);
        return sign_in_flow != nullptr;
    }
    // How many "provider://oauth-completed" events were emitted.
    std::size_t completed_events() {
        std::lock_guard lock(sink.mutex);
        std::size_t count = 0;
        for (const auto& [name, payload] : sink.events) count += name == platform::kProviderSignInCompletedEvent;
        return count;
    }

    struct SignInRequest {
        std::string url;
        std::string provider;
    };
    std::mutex sign_in_mutex;
    std::optional<std::string> sign_in_open_failure;
    std::vector<SignInRequest> sign_in_requests;
    ProviderSignInWindowHooks sign_in_hooks;
    std::shared_ptr<platform::ProviderSignInFlow> sign_in_flow;
    std::atomic<int> sign_in_window_opens{0};
    std::atomic<int> sign_in_window_closes{0};
    std::atomic<int> main_window_focus_requests{0};
    std::atomic<int> failure_notices{0};

private:
    std::shared_ptr<platform::ProviderSignInFlow> take_sign_in_flow(int only_window = 0) {
        std::lock_guard lock(sign_in_mutex);
        if (only_window && only_window != sign_in_window_opens.load()) return nullptr;
        auto flow = std::move(sign_in_flow);
        sign_in_flow.reset();
        if (flow) ++sign_in_window_closes;
        return flow;
    }
    platform::ProviderSignInFlow::Actions sign_in_actions(int window) {
        platform::ProviderSignInFlow::Actions actions;
        actions.show_and_focus_main = [this] { show_and_focus_main_window(); };
        actions.emit_completed = [this] { sink.emit(platform::kProviderSignInCompletedEvent, "null"); };
        // The flow closes the window it belongs to; the close handler then finds it handled.
        actions.close_window = [this, window] {
            if (auto flow = take_sign_in_flow(window)) flow->on_close_requested();
        };
        actions.show_failure_notice = [this] { ++failure_notices; };
        return actions;
    }
};

// Collects every reply of every call; waits for a number of them.
class ReplyLog {
public:
    ReplyCallback callback(std::string tag) {
        return [this, tag = std::move(tag)](CommandReply reply) {
            std::lock_guard lock(mutex_);
            replies_.push_back({tag, std::move(reply)});
            changed_.notify_all();
        };
    }
    struct Entry {
        std::string tag;
        CommandReply reply;
    };
    bool wait_for(std::size_t count, std::chrono::milliseconds limit = kPatience) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return replies_.size() >= count; });
    }
    std::vector<Entry> entries() {
        std::lock_guard lock(mutex_);
        return replies_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> replies_;
};

// Everything a dispatcher needs, owned together.
struct CommandHarness {
    explicit CommandHarness(const CommandTable& table = CommandTable::standard())
        : dispatcher(CommandServices{states, shell, runtime}, table) {}
    StateRegistry states;
    FakeCommandShell shell;
    ReplyLog replies;  // outlives the runtime, whose dropped tasks still reply
    CommandRuntime runtime{4, 4};
    CommandDispatcher dispatcher;

    // Calls one command and returns its only reply (waiting for asynchronous ones).
    CommandReply call(std::string_view name, std::string arguments = "{}") {
        auto before = replies.entries().size();
        dispatcher.dispatch(name, std::move(arguments), "main", replies.callback(std::string(name)));
        replies.wait_for(before + 1);
        return replies.entries().at(before).reply;
    }
};

// The JSON string a rejection carries.
inline std::string rejection_text(const CommandReply& reply) {
    return reply.is_error ? nlohmann::json::parse(reply.json).get<std::string>() : std::string("<resolved>");
}

}  // namespace orvel::testing
