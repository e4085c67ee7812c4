#pragma once
// The one-shot reply channel of one call. The first use takes the callback out
// of its slot under a lock, so a reply from any thread is delivered exactly once.
#include <functional>
#include <mutex>
#include <string>

namespace orvel {

// What the page receives: the result as JSON text, or (is_error) the rejection
// value as JSON text, which in this system is always a JSON string.
struct CommandReply {
    bool is_error = false;
    std::string json;
};

using ReplyCallback = std::function<void(CommandReply)>;

class CommandResponder {
public:
    explicit CommandResponder(ReplyCallback callback) : callback_(std::move(callback)) {}
    CommandResponder(const CommandResponder&) = delete;
    CommandResponder& operator=(const CommandResponder&) = delete;

    // Each returns false when the call was already answered; nothing is sent then.
    bool resolve(std::string result_json);
    bool reject(std::string_view error_text);
    bool has_replied() const;

private:
    bool send(CommandReply reply);

    mutable std::mutex mutex_;
    ReplyCallback callback_;
};

}  // namespace orvel
