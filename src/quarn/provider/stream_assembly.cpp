#include "quarn/provider/stream_assembly.h"

#include "core/text.h"
#include "quarn/provider/json_member.h"
#include "quarn/provider/provider_routes.h"
#include "quarn/provider/provider_tool_calls.h"

namespace orvel::quarn {

namespace {

using json = nlohmann::json;

// Some servers repeat a call's id (or name) in every fragment; a fragment equal to
// what is already there is that repetition, not a continuation.
void append_fragment(std::string& accumulated, std::string_view fragment) {
    if (!accumulated.empty() && fragment == accumulated) return;
    accumulated += fragment;
}

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

const std::string* member_string(const json& value, std::string_view key) {
    const json* member = json_member(value, key);
    return member && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string_view> optional_view(const std::string* text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

std::optional<std::string_view> optional_view(const ScannedText& text) {
    return text.has_value ? std::optional<std::string_view>(text.value) : std::nullopt;
}

}  // namespace

ChatCompletionsStreamAssembly::ChatCompletionsStreamAssembly(std::string_view label, std::string_view request_model)
    : label_(label) {
    reply_.model = std::string(request_model);
}

void ChatCompletionsStreamAssembly::add_event(const ProviderStreamEventView& event) {
    if (error_) return;
    if (event.scanned) add_scanned(*event.scanned);
    else add_parsed(*event.value);
}

void ChatCompletionsStreamAssembly::add_fragment(std::optional<std::uint64_t> index, std::optional<std::string_view> id,
                                                 std::optional<std::string_view> name,
                                                 std::optional<std::string_view> arguments) {
    auto& entry = fragments_[index.value_or(fragments_.size())];
    if (id) append_fragment(entry.id, *id);
    if (name) append_fragment(entry.name, *name);
    if (arguments) entry.arguments += *arguments;
}

void ChatCompletionsStreamAssembly::add_parsed(const json& event) {
    if (event.is_discarded()) {
        error_ = label_ + " returned an invalid SSE event";
        return;
    }
    if (json_member(event, "error")) {
        error_ = label_ + " streaming response failed: " + extract_provider_error_message_of(event);
        return;
    }
    if (const std::string* id = member_string(event, "id"); id && !reply_.response_id) reply_.response_id = *id;
    if (const std::string* model = member_string(event, "model")) reply_.model = *model;
    if (const json* usage = json_member(event, "usage"); usage && !usage->is_null()) reply_.usage = *usage;
    const json* choices = json_member(event, "choices");
    if (!choices || !choices->is_array() || choices->empty()) return;
    if (const std::string* reason = member_string(choices->front(), "finish_reason")) {
        ended_ = true;
        ended_for_length_ = *reason == "length";
    }
    const json* delta = json_member(choices->front(), "delta");
    if (!delta) return;
    if (const std::string* content = member_string(*delta, "content")) text_ += *content;
    const json* tool_calls = json_member(*delta, "tool_calls");
    if (!tool_calls || !tool_calls->is_array()) return;
    for (const auto& fragment : *tool_calls) {
        const json* function = json_member(fragment, "function");
        add_fragment(non_negative_index(json_member(fragment, "index")), optional_view(member_string(fragment, "id")),
                     optional_view(function ? member_string(*function, "name") : nullptr),
                     optional_view(function ? member_string(*function, "arguments") : nullptr));
    }
}

// The scanner hands on no event with an "error", a non-null "usage" or a finish reason.
void ChatCompletionsStreamAssembly::add_scanned(const ScannedStreamEvent& event) {
    if (event.id.has_value && !reply_.response_id) reply_.response_id = std::string(event.id.value);
    if (event.model.has_value) reply_.model = event.model.value;
    if (event.content.has_value) text_ += event.content.value;
    for (const auto& fragment : event.tool_calls())
        add_fragment(fragment.index, optional_view(fragment.id), optional_view(fragment.name), optional_view(fragment.arguments));
}

Result<ProviderChatReply> ChatCompletionsStreamAssembly::finish() {
    if (error_) return fail(*error_);
    ProviderChatReply reply = std::move(reply_);
    for (auto& [position, entry] : fragments_)
        reply.tool_calls.push_back(
            TRY(finalize_streamed_tool_call(std::move(entry.id), std::move(entry.name), entry.arguments, label_)));
    if (is_blank(text_) && reply.tool_calls.empty())
        return fail(label_ + " stream completed without text or tool calls");
    if (!is_blank(text_)) reply.text = std::move(text_);
    reply.end = !ended_ ? ProviderReplyEnd::cut_off
                        : ended_for_length_ ? ProviderReplyEnd::length : ProviderReplyEnd::finished;
    return reply;
}

AnthropicStreamAssembly::AnthropicStreamAssembly(std::string_view request_model) {
    reply_.model = std::string(request_model);
}

void AnthropicStreamAssembly::add_event(const ProviderStreamEventView& event) {
    if (error_) return;
    if (event.scanned) add_scanned(*event.scanned);
    else add_parsed(*event.value);
}

void AnthropicStreamAssembly::add_parsed(const json& event) {
    if (event.is_discarded()) {
        error_ = "Anthropic returned an invalid SSE event";
        return;
    }
    auto merge_usage = [&](const json* source) {
        if (!source || !source->is_object()) return;
        for (auto it = source->begin(); it != source->end(); ++it) usage_[it.key()] = it.value();
    };
    auto text_or_empty = [](const std::string* value) { return value ? *value : std::string(); };
    const std::string* kind = member_string(event, "type");
    if (!kind) return;
    if (*kind == "error") {
        error_ = "Anthropic streaming response failed: " + extract_provider_error_message_of(event);
    } else if (*kind == "content_block_start") {
        auto& block = blocks_[non_negative_index(json_member(event, "index")).value_or(0)];
        const json* started = json_member(event, "content_block");
        static const json empty = json::object();
        if (!started) started = &empty;
        block.type = text_or_empty(member_string(*started, "type"));
        block.id = text_or_empty(member_string(*started, "id"));
        block.name = text_or_empty(member_string(*started, "name"));
        if (const json* input = json_member(*started, "input"))
            block.input = *input;
        else
            block.input.reset();
        if (const std::string* text = member_string(*started, "text")) block.text += *text;
    } else if (*kind == "content_block_delta") {
        auto& block = blocks_[non_negative_index(json_member(event, "index")).value_or(0)];
        const json* delta = json_member(event, "delta");
        if (!delta) return;
        const std::string* delta_type = member_string(*delta, "type");
        if (!delta_type) return;
        if (*delta_type == "input_json_delta") {
            if (const std::string* piece = member_string(*delta, "partial_json")) block.partial_json += *piece;
        } else if (*delta_type == "text_delta") {
            if (const std::string* piece = member_string(*delta, "text")) block.text += *piece;
        }
    } else if (*kind == "message_start") {
        const json* message = json_member(event, "message");
        if (!message) return;
        const std::string* id = member_string(*message, "id");
        reply_.response_id = id ? std::optional<std::string>(*id) : std::nullopt;
        if (const std::string* model = member_string(*message, "model")) reply_.model = *model;
        merge_usage(json_member(*message, "usage"));
    } else if (*kind == "message_delta") {
        merge_usage(json_member(event, "usage"));
        const json* delta = json_member(event, "delta");
        if (const std::string* reason = delta ? member_string(*delta, "stop_reason") : nullptr) {
            ended_ = true;
            ended_for_length_ = *reason == "max_tokens";
        }
    } else if (*kind == "message_stop") {
        ended_ = true;
    }
}

// The scanner hands on no error event, no end of the message and none with a
// "message", a non-null "usage" or a block "input", so only the block events are left.
void AnthropicStreamAssembly::add_scanned(const ScannedStreamEvent& event) {
    if (event.type == ScannedEventType::content_block_start) {
        auto& block = blocks_[event.index.value_or(0)];
        block.type = event.block_type.has_value ? event.block_type.value : std::string_view();
        block.id = event.block_id.has_value ? event.block_id.value : std::string_view();
        block.name = event.block_name.has_value ? event.block_name.value : std::string_view();
        block.input.reset();
        if (event.block_text.has_value) block.text += event.block_text.value;
    } else if (event.type == ScannedEventType::content_block_delta) {
        auto& block = blocks_[event.index.value_or(0)];
        if (event.delta_type == ScannedDeltaType::input_json_delta && event.delta_partial_json.has_value)
            block.partial_json += event.delta_partial_json.value;
        else if (event.delta_type == ScannedDeltaType::text_delta && event.delta_text.has_value)
            block.text += event.delta_text.value;
    }
}

Result<ProviderChatReply> AnthropicStreamAssembly::finish() {
    if (error_) return fail(*error_);
    ProviderChatReply reply = std::move(reply_);
    std::string text;
    for (auto& [index, block] : blocks_) {
        if (block.type == "text") {
            text += block.text;
        } else if (block.type == "tool_use") {
            if (is_blank(block.id) || is_blank(block.name)) return fail("Anthropic streaming tool call is incomplete");
            json arguments = json::object();
            if (!is_blank(block.partial_json)) {
                arguments = TRY(read_provider_json(block.partial_json));
                if (arguments.is_discarded()) return fail("Anthropic streaming tool arguments are invalid");
            } else if (block.input) {
                arguments = *block.input;
            }
            reply.tool_calls.push_back(ProviderToolCall{block.id, block.name, std::move(arguments)});
        }
    }
    if (is_blank(text) && reply.tool_calls.empty()) return fail("Anthropic stream completed without text or tool calls");
    if (!is_blank(text)) reply.text = std::move(text);
    reply.usage = std::move(usage_);
    reply.end = !ended_ ? ProviderReplyEnd::cut_off
                        : ended_for_length_ ? ProviderReplyEnd::length : ProviderReplyEnd::finished;
    return reply;
}

}  // namespace orvel::quarn
