/*
 * Converts the tool calls of provider replies into ProviderToolCall values, one parser for each
 * reply form and one for calls gathered from a stream. The list parsers return an empty list when
 * the input is not an array, and one bad entry fails the whole list. In every form a call without
 * arguments gets an empty object, so later code sees a JSON value rather than an absence.
 */
#include "quarn/provider/provider_tool_calls.h"

#include "core/text.h"
#include "quarn/provider/json_member.h"

namespace orvel::quarn {

namespace {

using json = nlohmann::json;

// Absent, non-string and empty values all become nullopt, so callers report them alike as missing.
// A string of spaces still counts as present here.
std::optional<std::string> non_empty_string(const json* value) {
    if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace

Result<ProviderToolCall> parse_provider_tool_call(const nlohmann::json& value) {
    auto id = non_empty_string(json_member(value, "id"));
    if (!id) return fail("Provider tool call is missing an id");
    const json* function = json_member(value, "function");
    if (!function) return fail("Provider tool call is missing a function");
    auto name = non_empty_string(json_member(*function, "name"));
    if (!name) return fail("Provider tool call is missing a function name");
    ProviderToolCall call{*id, *name, json::object()};
    // The arguments may be JSON text or a ready value: the string "{\"a\":1}" is parsed into an
    // object, anything else is copied as it is. The parsed value is not required to be an object.
    if (const json* arguments = json_member(*function, "arguments")) {
        if (arguments->is_string()) {
            auto parsed = TRY(read_provider_json(arguments->get_ref<const std::string&>()));
            if (parsed.is_discarded()) return fail("Provider tool arguments are not valid JSON");
            call.arguments = std::move(parsed);
        } else {
            call.arguments = *arguments;
        }
    }
    return call;
}

Result<std::vector<ProviderToolCall>> parse_provider_tool_calls(const nlohmann::json& values) {
    std::vector<ProviderToolCall> calls;
    if (!values.is_array()) return calls;
    for (const auto& value : values) calls.push_back(TRY(parse_provider_tool_call(value)));
    return calls;
}

Result<std::vector<ProviderToolCall>> parse_gemini_function_calls(const nlohmann::json& parts,
                                                                  const std::optional<std::string>& response_id) {
    std::vector<ProviderToolCall> calls;
    if (!parts.is_array()) return calls;
    std::size_t position = 0;
    for (const auto& part : parts) {
        // Counted before parts without a call are skipped, so the number is the place in the whole
        // list: a text part followed by a call without ids yields "gemini.response.tool.2".
        // Generated ids therefore differ within one reply.
        ++position;
        const json* function_call = json_member(part, "functionCall");
        if (!function_call) continue;
        auto name = non_empty_string(json_member(*function_call, "name"));
        if (!name) return fail("Gemini function call is missing a name");
        auto id = non_empty_string(json_member(*function_call, "id"));
        if (!id) id = response_id.value_or("gemini.response") + ".tool." + std::to_string(position);
        const json* args = json_member(*function_call, "args");
        calls.push_back(ProviderToolCall{*id, *name, args ? *args : json::object()});
    }
    return calls;
}

Result<std::vector<ProviderToolCall>> parse_anthropic_tool_uses(const nlohmann::json& blocks) {
    std::vector<ProviderToolCall> calls;
    if (!blocks.is_array()) return calls;
    for (const auto& block : blocks) {
        const json* type = json_member(block, "type");
        // Compared as JSON values, so a type that is not a string is merely unequal and its block
        // is skipped without an exception.
        if (!type || *type != "tool_use") continue;
        auto id = non_empty_string(json_member(block, "id"));
        if (!id) return fail("Anthropic tool use is missing an id");
        auto name = non_empty_string(json_member(block, "name"));
        if (!name) return fail("Anthropic tool use is missing a name");
        const json* input = json_member(block, "input");
        calls.push_back(ProviderToolCall{*id, *name, input ? *input : json::object()});
    }
    return calls;
}

Result<ProviderToolCall> finalize_streamed_tool_call(std::string id, std::string name, std::string_view arguments,
                                                     std::string_view label) {
    // Trimming serves only this test; the id and name are passed on with any surrounding blanks.
    if (trim_unicode_whitespace(id).empty() || trim_unicode_whitespace(name).empty())
        return fail(std::string(label) + " streaming tool call is incomplete");
    // Blank argument text stands for a call without parameters and keeps this empty object, since
    // an empty text is not valid JSON and would fail the parse.
    json parsed = json::object();
    if (!trim_unicode_whitespace(arguments).empty()) {
        parsed = TRY(read_provider_json(arguments));
        if (parsed.is_discarded()) return fail(std::string(label) + " streaming tool arguments are invalid");
    }
    return ProviderToolCall{std::move(id), std::move(name), std::move(parsed)};
}

}  // namespace orvel::quarn
