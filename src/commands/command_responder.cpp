#include "commands/command_responder.h"

#include <cassert>

#include <nlohmann/json.hpp>

namespace orvel {

bool CommandResponder::resolve(std::string result_json) {
    return send(CommandReply{false, std::move(result_json)});
}

bool CommandResponder::reject(std::string_view error_text) {
    // The error text is ours or an operation's; invalid UTF-8 in it must not stop the reply.
    auto value = nlohmann::json(std::string(error_text))
                     .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return send(CommandReply{true, std::move(value)});
}

bool CommandResponder::has_replied() const {
    std::lock_guard lock(mutex_);
    return !callback_;
}

bool CommandResponder::send(CommandReply reply) {
    ReplyCallback callback;
    {
        std::lock_guard lock(mutex_);
        callback = std::move(callback_);
        callback_ = nullptr;
    }
    // A second reply is a programming fault of the command; it is dropped, never sent twice.
    assert(callback && "a command replied twice");
    if (!callback) return false;
    callback(std::move(reply));
    return true;
}

}  // namespace orvel
