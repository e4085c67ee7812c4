/*
 * Carries a command's outcome to the page at most once, and reads the page's calls on the way in.
 * Copies of a ShellReply share one State, and every resolve or reject passes through answer into
 * State::give. When the last copy goes without an answer, the State destructor sends a rejection
 * along the same path.
 */
#include "platform/shell/shell_reply.h"

#include <atomic>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace orvel::platform {

struct ShellReply::State {
    std::string command;
    Deliver deliver;
    std::atomic<bool> answered{false};

    void give(Result<std::string> result) {
        // The exchange sets the flag and returns its old value in one step, so of two threads
        // answering at once only one delivers.
        if (answered.exchange(true)) return;
        if (deliver) deliver(std::move(result));
    }
    ~State() {
        if (!answered.load()) give(fail("Command " + command + " ended without a reply"));
    }
};

ShellReply::ShellReply(std::string command, Deliver deliver) : state_(std::make_shared<State>()) {
    state_->command = std::move(command);
    state_->deliver = std::move(deliver);
}

void ShellReply::resolve(const nlohmann::json& value) const { answer(to_compact_json(value)); }

void ShellReply::resolve(const nlohmann::ordered_json& value) const { answer(to_compact_json(value)); }

void ShellReply::resolve_json_text(std::string json_text) const { answer(std::move(json_text)); }

void ShellReply::reject(std::string error) const { answer(fail(std::move(error))); }

void ShellReply::answer(Result<std::string> result) const {
    // A default-constructed reply has no state, and answering it does nothing.
    if (state_) state_->give(std::move(result));
}

std::string shell_reply_envelope(const Result<std::string>& result) {
    // The value is already JSON text and goes in as it is; the error is plain text and must be
    // encoded as a JSON string.
    if (result) return "{\"ok\":true,\"value\":" + *result + "}";
    return "{\"ok\":false,\"error\":" + to_compact_json(nlohmann::json(result.error())) + "}";
}

Result<nlohmann::json> read_ipc_request(std::string_view text) {
    auto parsed = parse_json_strict(text);
    if (!parsed) return fail("Invalid IPC request: " + parsed.error());
    if (!parsed->is_object()) return fail(std::string("Invalid IPC request: expected a JSON object"));
    return std::move(*parsed);
}

Result<std::optional<std::string>> read_call_account(const nlohmann::json& request) {
    auto account = request.find("account");
    if (account == request.end() || account->is_null()) return std::optional<std::string>();
    if (!account->is_string()) return fail(std::string("Invalid IPC request: \"account\" must be a string"));
    return std::optional<std::string>(account->get<std::string>());
}

}  // namespace orvel::platform
