/*
 * Reads tool-call ids back out of message metadata: the list of calls an assistant message
 * announced, and the single call a tool message answers. Absent calls give an empty list, but
 * malformed ones fail as a whole, with no partial list.
 */
#include "quarn/store/quarn_provider_tool_call_metadata.h"

#include <set>

#include "core/json.h"
#include "core/text.h"

namespace orvel {

namespace {

// Accepts an object with id, name and arguments, or a three-element array in that order, such as
// ["c1", "search", {}]. Arguments may be any JSON value, null included, but must be present.
std::optional<QuarnProviderToolCall> decode_call(const nlohmann::json& item) {
    if (item.is_object()) {
        auto id = item.find("id");
        auto name = item.find("name");
        auto arguments = item.find("arguments");
        if (id == item.end() || name == item.end() || arguments == item.end() || !id->is_string() ||
            !name->is_string())
            return std::nullopt;
        return QuarnProviderToolCall{id->get<std::string>(), name->get<std::string>(), *arguments};
    }
    if (item.is_array() && item.size() == 3 && item[0].is_string() && item[1].is_string())
        return QuarnProviderToolCall{item[0].get<std::string>(), item[1].get<std::string>(), item[2]};
    return std::nullopt;
}

}  // namespace

Result<std::vector<QuarnProviderToolCall>> read_persisted_provider_tool_calls(const nlohmann::json& metadata) {
    std::vector<QuarnProviderToolCall> calls;
    if (!metadata.is_object()) return calls;
    auto member = metadata.find("providerToolCalls");
    if (member == metadata.end()) return calls;
    // Older rows keep the list as JSON text.
    nlohmann::json held;
    // Points at the stored array or, for text, at its parsed form. That form lives in held,
    // declared outside the branch so the pointer stays valid through the loop.
    const nlohmann::json* list = &*member;
    if (member->is_string()) {
        auto parsed = parse_json_strict(member->get_ref<const std::string&>());
        if (!parsed) return fail("Persisted provider tool-call metadata is invalid");
        held = std::move(*parsed);
        list = &held;
    }
    if (!list->is_array()) return fail("Persisted provider tool-call metadata is invalid");
    for (const auto& item : *list) {
        auto call = decode_call(item);
        if (!call) return fail("Persisted provider tool-call metadata is invalid");
        calls.push_back(std::move(*call));
    }
    // Ids must be unique because a tool result is paired with its call by id: two calls with id
    // "c1" fail, while two calls to the same name pass.
    std::set<std::string, std::less<>> seen;
    for (const auto& call : calls) {
        if (trim_unicode_whitespace(call.id).empty() || trim_unicode_whitespace(call.name).empty() ||
            !seen.insert(call.id).second)
            return fail("Persisted provider tool calls require unique non-empty ids");
    }
    return calls;
}

Result<std::string> read_tool_message_provider_call_id(const nlohmann::json& metadata) {
    if (metadata.is_object()) {
        auto member = metadata.find("providerToolCallId");
        // The second key is tried only when the first is absent. A first key that is blank or not
        // a string fails even if the second holds an id.
        if (member == metadata.end()) member = metadata.find("providerCallId");
        if (member != metadata.end() && member->is_string()) {
            const auto text = trim_unicode_whitespace(member->get_ref<const std::string&>());
            // The id is returned without its surrounding whitespace, so " c1 " gives "c1".
            if (!text.empty()) return std::string(text);
        }
    }
    return fail("Tool messages require a providerToolCallId");
}

}  // namespace orvel
