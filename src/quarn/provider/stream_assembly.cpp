#include "quarn/provider/stream_assembly.h"

#include <cstdint>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "quarn/provider/json_member.h"
#include "quarn/provider/provider_routes.h"
#include "quarn/provider/provider_tool_calls.h"

namespace orvel::quarn {

namespace {

using json = nlohmann::json;

std::optional<std::uint64_t> non_negative_index(const json* value) {
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

// Some servers repeat a call's id (or name) in every fragment; a fragment equal to
// what is already there is that repetition, not a continuation.
void append_fragment(std::string& accumulated, const std::string& fragment) {
    if (!accumulated.empty() && fragment == accumulated) return;
    accumulated += fragment;
}

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

struct PartialToolCall {
    std::string id;
    std::string name;
    std::string arguments;
};

struct AnthropicBlock {
    std::string type;
    std::string id;
    std::string name;
    std::string text;
    std::string partial_json;
    std::optional<json> input;
};

std::vector<ProviderStreamEvent> parse_all(const std::vector<std::string>& payloads) {
    std::vector<ProviderStreamEvent> events;
    events.reserve(payloads.size());
    for (const auto& payload : payloads) events.push_back(provider_stream_event(payload));
    return events;
}

}  // namespace

Result<ProviderChatReply> assemble_chat_completions_stream(const std::vector<std::string>& payloads,
                                                           std::string_view label, std::string_view request_model) {
    return assemble_chat_completions_stream(parse_all(payloads), label, request_model);
}

Result<ProviderChatReply> assemble_anthropic_stream(const std::vector<std::string>& payloads,
                                                    std::string_view request_model) {
    return assemble_anthropic_stream(parse_all(payloads), request_model);
}

Result<ProviderChatReply> assemble_chat_completions_stream(const std::vector<ProviderStreamEvent>& events,
                                                           std::string_view label, std::string_view request_model) {
    const std::string name_of(label);
    ProviderChatReply reply;
    reply.model = std::string(request_model);
    std::string text;
    std::map<std::uint64_t, PartialToolCall> fragments;
    for (const auto& streamed : events) {
        const json& event = streamed.value;
        if (!streamed.is_json()) return fail(name_of + " returned an invalid SSE event");
        if (json_member(event, "error"))
            return fail(name_of + " streaming response failed: " + extract_provider_error_message_of(event));
        if (const json* id = json_member(event, "id"); id && id->is_string() && !reply.response_id)
            reply.response_id = id->get<std::string>();
        if (const json* model = json_member(event, "model"); model && model->is_string())
            reply.model = model->get<std::string>();
        if (const json* usage = json_member(event, "usage"); usage && !usage->is_null()) reply.usage = *usage;
        const json* choices = json_member(event, "choices");
        if (!choices || !choices->is_array() || choices->empty()) continue;
        const json* delta = json_member(choices->front(), "delta");
        if (!delta) continue;
        if (const json* content = json_member(*delta, "content"); content && content->is_string())
            text += content->get_ref<const std::string&>();
        const json* tool_calls = json_member(*delta, "tool_calls");
        if (!tool_calls || !tool_calls->is_array()) continue;
        for (const auto& fragment : *tool_calls) {
            auto position = non_negative_index(json_member(fragment, "index")).value_or(fragments.size());
            auto& entry = fragments[position];
            if (const json* id = json_member(fragment, "id"); id && id->is_string())
                append_fragment(entry.id, id->get<std::string>());
            if (const json* function = json_member(fragment, "function")) {
                if (const json* name = json_member(*function, "name"); name && name->is_string())
                    append_fragment(entry.name, name->get<std::string>());
                if (const json* arguments = json_member(*function, "arguments"); arguments && arguments->is_string())
                    entry.arguments += arguments->get_ref<const std::string&>();
            }
        }
    }
    for (auto& [position, entry] : fragments)
        reply.tool_calls.push_back(
            TRY(finalize_streamed_tool_call(std::move(entry.id), std::move(entry.name), entry.arguments, label)));
    if (is_blank(text) && reply.tool_calls.empty())
        return fail(name_of + " stream completed without text or tool calls");
    if (!is_blank(text)) reply.text = std::move(text);
    return reply;
}

Result<ProviderChatReply> assemble_anthropic_stream(const std::vector<ProviderStreamEvent>& events,
                                                    std::string_view request_model) {
    ProviderChatReply reply;
    reply.model = std::string(request_model);
    json usage = json::object();
    std::map<std::uint64_t, AnthropicBlock> blocks;
    auto merge_usage = [&](const json* source) {
        if (!source || !source->is_object()) return;
        for (auto it = source->begin(); it != source->end(); ++it) usage[it.key()] = it.value();
    };
    auto text_or_empty = [](const json* value) {
        return value && value->is_string() ? value->get<std::string>() : std::string();
    };
    for (const auto& streamed : events) {
        const json& event = streamed.value;
        if (!streamed.is_json()) return fail("Anthropic returned an invalid SSE event");
        const json* type = json_member(event, "type");
        if (!type || !type->is_string()) continue;
        const auto& kind = type->get_ref<const std::string&>();
        if (kind == "error") return fail("Anthropic streaming response failed: " + extract_provider_error_message_of(event));
        if (kind == "content_block_start") {
            auto& block = blocks[non_negative_index(json_member(event, "index")).value_or(0)];
            const json* started = json_member(event, "content_block");
            static const json empty = json::object();
            if (!started) started = &empty;
            block.type = text_or_empty(json_member(*started, "type"));
            block.id = text_or_empty(json_member(*started, "id"));
            block.name = text_or_empty(json_member(*started, "name"));
            if (const json* input = json_member(*started, "input"))
                block.input = *input;
            else
                block.input.reset();
            if (const json* text = json_member(*started, "text"); text && text->is_string())
                block.text += text->get_ref<const std::string&>();
        } else if (kind == "content_block_delta") {
            auto& block = blocks[non_negative_index(json_member(event, "index")).value_or(0)];
            const json* delta = json_member(event, "delta");
            if (!delta) continue;
            const json* delta_type = json_member(*delta, "type");
            if (!delta_type || !delta_type->is_string()) continue;
            if (*delta_type == "input_json_delta") {
                if (const json* piece = json_member(*delta, "partial_json"); piece && piece->is_string())
                    block.partial_json += piece->get_ref<const std::string&>();
            } else if (*delta_type == "text_delta") {
                if (const json* piece = json_member(*delta, "text"); piece && piece->is_string())
                    block.text += piece->get_ref<const std::string&>();
            }
        } else if (kind == "message_start") {
            const json* message = json_member(event, "message");
            if (!message) continue;
            const json* id = json_member(*message, "id");
            reply.response_id = id && id->is_string() ? std::optional<std::string>(id->get<std::string>()) : std::nullopt;
            if (const json* model = json_member(*message, "model"); model && model->is_string())
                reply.model = model->get<std::string>();
            merge_usage(json_member(*message, "usage"));
        } else if (kind == "message_delta") {
            merge_usage(json_member(event, "usage"));
        }
    }
    std::string text;
    for (auto& [index, block] : blocks) {
        if (block.type == "text") {
            text += block.text;
        } else if (block.type == "tool_use") {
            if (is_blank(block.id) || is_blank(block.name)) return fail("Anthropic streaming tool call is incomplete");
            json arguments = json::object();
            if (!is_blank(block.partial_json)) {
                arguments = json::parse(block.partial_json, nullptr, false);
                if (arguments.is_discarded()) return fail("Anthropic streaming tool arguments are invalid");
            } else if (block.input) {
                arguments = *block.input;
            }
            reply.tool_calls.push_back(ProviderToolCall{block.id, block.name, std::move(arguments)});
        }
    }
    if (is_blank(text) && reply.tool_calls.empty()) return fail("Anthropic stream completed without text or tool calls");
    if (!is_blank(text)) reply.text = std::move(text);
    reply.usage = std::move(usage);
    return reply;
}

}  // namespace orvel::quarn
