#pragma once
// An in-memory shell for command tests: records events and restart requests,
// and collects replies with a count per call.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_dispatcher.h"
#include "commands/command_runtime.h"
#include "commands/command_shell.h"
#include "commands/state_registry.h"

namespace orvel::testing {

class RecordingEventSink : public EventSink {
public:
    void emit(std::string_view event_name, std::string json_payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event_name), std::move(json_payload));
    }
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
    bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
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
