/*
 * Gathers the text, tool calls, usage and ending of a Codex response into one chat reply, either
 * from a raw body or from events that were framed beforehand. Both ways fill the same
 * accumulators, and reply_of finally moves their contents into the reply or turns them into an
 * error. The service can send the same content more than once, as pieces and again in full, so
 * full texts count only while no text has arrived and calls are kept once per id. Events must
 * therefore be applied in the order they came.
 */
#include "quarn/provider/codex_responses_reader.h"

#include <set>

#include "core/text.h"
#include "quarn/provider/json_member.h"
#include "quarn/provider/provider_routes.h"

namespace orvel::quarn {

namespace {

using json = nlohmann::json;

}  // namespace

// Defined outside the unnamed namespace because the header declares this type and the assembly
// class owns one through a pointer.
struct CodexAccumulators {
    std::string model;
    std::optional<std::string> response_id;
    json usage = json::object();
    std::string text;
    std::vector<ProviderToolCall> tool_calls;
    std::set<std::string> seen_call_ids;
    // Kept aside instead of ending the read: it becomes the error only if neither text nor tool
    // calls were gathered.
    std::optional<std::string> failure_message;
    bool saw_event = false;
    // Cut off until the stream says the response completed, or stopped at its length limit.
    ProviderReplyEnd end = ProviderReplyEnd::cut_off;
};

namespace {

// Runs for single finished items and again for the items of a whole response, so it must tolerate
// seeing the same item twice.
Status apply_codex_output_item(const json& item, CodexAccumulators& acc) {
    const json* type = json_member(item, "type");
    if (!type || !type->is_string()) return {};
    if (*type == "function_call") {
        const json* call_id = json_member(item, "call_id");
        // "id" is tried only when "call_id" is not found; a "call_id" that is blank or not a
        // string fails instead of falling back.
        if (!call_id) call_id = json_member(item, "id");
        if (!call_id || !call_id->is_string() || trim_unicode_whitespace(call_id->get_ref<const std::string&>()).empty())
            return fail("OpenAI Codex function call is missing a call id");
        const std::string id = call_id->get<std::string>();
        // A repeated call ends here, before its name and arguments are looked at, so the first
        // copy is the one kept.
        if (!acc.seen_call_ids.insert(id).second) return {};
        const json* name = json_member(item, "name");
        if (!name || !name->is_string() || trim_unicode_whitespace(name->get_ref<const std::string&>()).empty())
            return fail("OpenAI Codex function call is missing a function name");
        json arguments = json::object();
        if (const json* given = json_member(item, "arguments")) {
            // Arguments usually arrive as JSON encoded in a string: the string {"a":1} becomes an
            // object with a = 1. Any other value is taken as it is, and a call without arguments
            // gets an empty object.
            if (given->is_string()) {
                arguments = TRY(read_provider_json(given->get_ref<const std::string&>()));
                if (arguments.is_discarded()) return fail("OpenAI Codex function arguments are not valid JSON");
            } else {
                arguments = *given;
            }
        }
        acc.tool_calls.push_back(ProviderToolCall{id, name->get<std::string>(), std::move(arguments)});
    } else if (*type == "message") {
        // Tested once before the loop, so text from earlier deltas is not doubled, yet all parts
        // of this item are joined: "Hel" and "lo" give "Hello".
        if (!acc.text.empty()) return {};
        const json* content = json_member(item, "content");
        if (!content || !content->is_array()) return {};
        for (const auto& part : *content) {
            const json* part_type = json_member(part, "type");
            if (!part_type || (*part_type != "text" && *part_type != "output_text")) continue;
            const json* text = json_member(part, "text");
            if (text && text->is_string()) acc.text += text->get_ref<const std::string&>();
        }
    }
    return {};
}

Status apply_codex_response_object(const json& response, CodexAccumulators& acc) {
    // The first response id stays, while a later model name or usage replaces the earlier one;
    // usage is not added up.
    if (const json* id = json_member(response, "id"); id && id->is_string() && !acc.response_id)
        acc.response_id = id->get<std::string>();
    if (const json* model = json_member(response, "model"); model && model->is_string()) acc.model = model->get<std::string>();
    if (const json* usage = json_member(response, "usage")) acc.usage = *usage;
    if (const json* output = json_member(response, "output"); output && output->is_array())
        for (const auto& item : *output) TRY(apply_codex_output_item(item, acc));
    return {};
}

Status apply_event(const json& event, CodexAccumulators& acc) {
    // Unreadable data is skipped without setting saw_event, so a body with nothing else still gets
    // its try as one whole JSON object.
    if (event.is_discarded()) return {};
    acc.saw_event = true;
    const json* type = json_member(event, "type");
    if (!type || !type->is_string()) return {};
    const auto& kind = type->get_ref<const std::string&>();
    if (kind == "response.output_text.delta") {
        if (const json* delta = json_member(event, "delta"); delta && delta->is_string())
            acc.text += delta->get_ref<const std::string&>();
    } else if (kind == "response.output_text.done") {
        // The full text repeats the deltas: after "Hel" and "lo", adding "Hello" would give
        // "HelloHello". It is used only when no delta came.
        if (const json* text = json_member(event, "text"); text && text->is_string() && acc.text.empty())
            acc.text += text->get_ref<const std::string&>();
    } else if (kind == "response.output_item.done") {
        if (const json* item = json_member(event, "item")) TRY(apply_codex_output_item(*item, acc));
    } else if (kind == "response.completed" || kind == "response.done") {
        if (const json* response = json_member(event, "response")) TRY(apply_codex_response_object(*response, acc));
        acc.end = ProviderReplyEnd::finished;
    } else if (kind == "error" || kind == "response.failed" || kind == "response.incomplete") {
        acc.failure_message = extract_provider_error_message_of(event);
        // A missing path yields null, which differs from the string, so any other reason leaves
        // the ending as it was.
        if (kind == "response.incomplete" &&
            event.value(json::json_pointer("/response/incomplete_details/reason"), json()) == "max_output_tokens")
            acc.end = ProviderReplyEnd::length;
    }
    return {};
}

// Partial content wins over a failure message, and the ending tells the caller that it may be
// incomplete. The accumulators are moved from, so this can be called only once for each set.
Result<ProviderChatReply> reply_of(CodexAccumulators& acc) {
    const auto trimmed = trim_unicode_whitespace(acc.text);
    if (!trimmed.empty() || !acc.tool_calls.empty()) {
        ProviderChatReply reply;
        reply.model = std::move(acc.model);
        reply.tool_calls = std::move(acc.tool_calls);
        reply.response_id = std::move(acc.response_id);
        // The trimmed view points into acc.text, which must stay untouched until this copy is
        // made.
        if (!trimmed.empty()) reply.text = std::string(trimmed);
        reply.usage = std::move(acc.usage);
        reply.end = acc.end;
        return reply;
    }
    if (acc.failure_message && !trim_unicode_whitespace(*acc.failure_message).empty())
        return fail("OpenAI ChatGPT/Codex response failed: " + *acc.failure_message);
    return fail("OpenAI ChatGPT/Codex stream completed without text or tool calls");
}

}  // namespace

Result<ProviderChatReply> parse_codex_responses_events(std::string_view initial_model, std::string_view event_text) {
    CodexAccumulators acc;
    acc.model = std::string(initial_model);
    std::size_t start = 0;
    // Equality is allowed so that an empty body or one ending in a newline gives a last empty
    // line; the search then finds no newline and the loop breaks.
    while (start <= event_text.size()) {
        auto end = event_text.find('\n', start);
        std::string_view line =
            event_text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim_unicode_whitespace(line);
        if (line.size() >= 5 && line.starts_with("data:")) {
            auto value = trim_unicode_whitespace(line.substr(5));
            // "[DONE]" is an end marker and not JSON, so it must not reach the parser.
            if (!value.empty() && value != "[DONE]") TRY(apply_event(TRY(read_provider_json(value)), acc));
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (!acc.saw_event) {
        auto whole = TRY(read_provider_json(event_text));
        if (whole.is_discarded()) return fail("OpenAI ChatGPT/Codex returned a non-JSON response");
        TRY(apply_codex_response_object(whole, acc));
        // A plain body brings no completion event, so its status stands in for one: "incomplete"
        // gives the length ending, another status or none gives finished.
        acc.end = whole.value("status", json()) == "incomplete" ? ProviderReplyEnd::length : ProviderReplyEnd::finished;
    }
    return reply_of(acc);
}

CodexResponsesStreamAssembly::CodexResponsesStreamAssembly(std::string_view initial_model)
    : accumulators_(std::make_unique<CodexAccumulators>()) {
    accumulators_->model = std::string(initial_model);
}

// Defaulted here, where CodexAccumulators is complete; in the header the owning pointer could not
// delete it.
CodexResponsesStreamAssembly::~CodexResponsesStreamAssembly() = default;

void CodexResponsesStreamAssembly::add_event(const ProviderStreamEventView& event) {
    // After the first error later events are ignored, so finish reports the original cause.
    if (error_) return;
    if (!event.scanned) {
        if (auto applied = apply_event(*event.value, *accumulators_); !applied) error_ = std::move(applied).error();
        return;
    }
    // The scanner hands on no failure event and none with an "item" or a "response".
    const ScannedStreamEvent& scanned = *event.scanned;
    // These branches repeat the text rules of apply_event for events without parsed JSON; a change
    // to one needs the same change in the other.
    auto& acc = *accumulators_;
    acc.saw_event = true;
    if (scanned.type == ScannedEventType::output_text_delta && scanned.delta.has_value)
        acc.text += scanned.delta.value;
    else if (scanned.type == ScannedEventType::output_text_done && scanned.text.has_value && acc.text.empty())
        acc.text += scanned.text.value;
}

Result<ProviderChatReply> CodexResponsesStreamAssembly::finish() {
    // An error outweighs any text already gathered, unlike a failure event, which gives way to it.
    if (error_) return fail(*error_);
    return reply_of(*accumulators_);
}

}  // namespace orvel::quarn
