#pragma once
// The one-shot answer to a page's call. The first answer wins; later ones are
// dropped. A reply released without an answer rejects the call, so a page never
// waits forever on a command that lost its reply.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace orvel::platform {

class ShellReply {
public:
    // The value travels as compact JSON text, so a record keeps its member order.
    using Deliver = std::function<void(Result<std::string>)>;

    ShellReply() = default;
    ShellReply(std::string command, Deliver deliver);

    void resolve(const nlohmann::json& value) const;
    void resolve(const nlohmann::ordered_json& value) const;
    // `json_text` must be one well-formed JSON value.
    void resolve_json_text(std::string json_text) const;
    void reject(std::string error) const;
    void answer(Result<std::string> json_text_or_error) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// What the page's bridge receives for an answer: {"ok":true,"value":…} or
// {"ok":false,"error":"…"}.
std::string shell_reply_envelope(const Result<std::string>& result);

// A page's call as either shell receives it: one JSON object, read by the one
// strict reader, so a key written twice at any depth is refused by name before
// any command sees the call, never read as the one value or the other.
Result<nlohmann::json> read_ipc_request(std::string_view text);

// The account the page showed when the user made the call (its `account` member), none when
// the call names none (the page's own polls and reads).
Result<std::optional<std::string>> read_call_account(const nlohmann::json& request);

}  // namespace orvel::platform
