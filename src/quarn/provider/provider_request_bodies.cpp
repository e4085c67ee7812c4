/*
 * Builds the JSON request bodies of the provider dialects from one ProviderChatRequest. The
 * chat-completions body is written directly as text, while the Gemini, Anthropic and Codex ones
 * are built as JSON trees. Each builder walks the messages in order and maps roles, tool calls and
 * tool results to its dialect; outside chat completions, system messages are pulled out and joined
 * into one instruction text. Tool definitions are added only when the request has some. The Gemini
 * and Anthropic builders share append_turn, which merges neighbouring messages of one role.
 */
#include "quarn/provider/provider_request_bodies.h"

#include <map>

#include "core/canonical_json.h"
#include "core/json.h"
#include "core/text.h"
#include "quarn/provider/json_member.h"
#include "quarn/provider/provider_routes.h"

namespace orvel::quarn {

namespace {

using json = nlohmann::json;

// Separators go only between texts, so one text comes back unchanged and an empty list gives an
// empty string.
std::string join_with_blank_lines(const std::vector<std::string>& texts) {
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) joined += "\n\n";
        joined += texts[i];
    }
    return joined;
}

// Whitespace alone counts as text here, unlike in has_non_blank_text, which the Codex body uses.
bool has_text(const std::optional<std::string>& content) { return content && !content->empty(); }
bool has_non_blank_text(const std::optional<std::string>& content) {
    return content && !trim_unicode_whitespace(*content).empty();
}

// Appends the parts to the last turn when it has the same role, else opens a new turn.
void append_turn(json& turns, const char* parts_key, const std::string& role, json parts) {
    // A message with neither text nor tool calls opens no turn, so no turn with an empty list of
    // parts is sent.
    if (parts.empty()) return;
    if (!turns.empty()) {
        json& last = turns.back();
        // Two tool results in a row both have the role "user" and so end up in one turn, which
        // keeps the roles alternating and parallel results together.
        if (last.contains("role") && last["role"] == role && last.contains(parts_key) && last[parts_key].is_array()) {
            for (auto& part : parts) last[parts_key].push_back(std::move(part));
            return;
        }
    }
    turns.push_back(json{{parts_key, std::move(parts)}, {"role", role}});
}

// A string as the compact JSON writer writes it. Its escapes are the canonical
// ones; ill-formed UTF-8 goes through that writer for its replacement rule.
void append_body_string(std::string& out, std::string_view text) {
    if (is_valid_utf8(text)) append_json_string(out, text);
    else out += to_compact_json(json(std::string(text)));
}

// Writes the calls with their keys in the byte order build_openai_chat_body keeps: "arguments"
// before "name", and "function" before "id" before "type".
void append_tool_calls_text(std::string& out, const std::vector<ProviderToolCall>& tool_calls) {
    out.push_back('[');
    for (std::size_t i = 0; i < tool_calls.size(); ++i) {
        const auto& call = tool_calls[i];
        if (i) out.push_back(',');
        out += R"({"function":{"arguments":)";
        // The arguments travel as a string that itself holds JSON, hence two steps: the object
        // {"a":1} becomes its compact text, which is then quoted and escaped.
        append_body_string(out, provider_arguments_text(call.arguments));
        out += R"(,"name":)";
        append_body_string(out, call.name);
        out += R"(},"id":)";
        append_body_string(out, call.id);
        out += R"(,"type":"function"})";
    }
    out.push_back(']');
}

}  // namespace

// Shared by the chat-completions and Codex bodies, so a call's arguments have the same text in
// both.
std::string provider_arguments_text(const nlohmann::json& arguments) { return to_compact_json(arguments); }

// Appends to a single string and builds no tree, which spares a copy of each message text. The key
// order is therefore kept by the order of the statements: a new member has to be inserted at its
// sorted place.
std::string build_openai_chat_body(ProviderRoute route, const ProviderChatRequest& request, bool stream) {
    std::string out;
    // A guess that saves reallocations, not a limit: two messages, one of 100 bytes and one
    // without content, give 256 + 164 + 64 = 484. Escapes, tool calls and definitions may exceed
    // it, and the string then grows.
    std::size_t estimate = 256;
    for (const auto& message : request.messages) estimate += 64 + (message.content ? message.content->size() : 0);
    out.reserve(estimate);
    // Members in ascending byte order of their keys at every depth, as the other bodies' writer gives them.
    out += R"({"messages":[)";
    for (std::size_t i = 0; i < request.messages.size(); ++i) {
        const auto& message = request.messages[i];
        if (i) out.push_back(',');
        out += R"({"content":)";
        // Missing content is written as null and stays distinct from an empty string, as in an
        // assistant message that holds only tool calls.
        if (message.content) append_body_string(out, *message.content);
        else out += "null";
        out += R"(,"role":)";
        append_body_string(out, message.role);
        // Sorts before "tool_calls" because the underscore (0x5F) is a smaller byte than "s"
        // (0x73).
        if (message.tool_call_id) {
            out += R"(,"tool_call_id":)";
            append_body_string(out, *message.tool_call_id);
        }
        if (!message.tool_calls.empty()) {
            out += R"(,"tool_calls":)";
            append_tool_calls_text(out, message.tool_calls);
        }
        out.push_back('}');
    }
    out += R"(],"model":)";
    append_body_string(out, normalize_provider_model_id(route, request.model));
    out += stream ? R"(,"stream":true)" : R"(,"stream":false)";
    out += R"(,"temperature":0.2)";
    // The chat completions services refuse an empty "tools" array, and "tool_choice"
    // without tools, with a 400: a turn offering no tools sends neither.
    if (!request.tool_definitions.empty()) {
        out += R"(,"tool_choice":"auto","tools":[)";
        for (std::size_t i = 0; i < request.tool_definitions.size(); ++i) {
            const auto& definition = request.tool_definitions[i];
            if (i) out.push_back(',');
            out += R"({"function":{"description":)";
            append_body_string(out, definition.description);
            out += R"(,"name":)";
            append_body_string(out, definition.name);
            out += R"(,"parameters":)";
            // Unlike call arguments, the parameter schema goes in as JSON itself, not as a quoted
            // string.
            out += to_compact_json(definition.parameters);
            out += R"(},"type":"function"})";
        }
        out.push_back(']');
    }
    out.push_back('}');
    return out;
}

// The schema goes under "parametersJsonSchema", the member that takes plain JSON Schema, so it is
// passed on unconverted.
nlohmann::json gemini_function_declarations(const std::vector<ProviderToolDefinition>& definitions) {
    json declarations = json::array();
    for (const auto& definition : definitions)
        declarations.push_back(json{{"description", definition.description},
                                    {"name", definition.name},
                                    {"parametersJsonSchema", definition.parameters}});
    return declarations;
}

// Fails only for a tool message without a call id. System texts are collected wherever they stand
// in the conversation and leave the list of contents.
Result<nlohmann::json> build_gemini_body(const ProviderChatRequest& request) {
    std::vector<std::string> system_texts;
    json contents = json::array();
    // Maps call ids to tool names. A Gemini function response carries the tool's name, but a tool
    // message holds only the id, so the name is remembered from the assistant call that came
    // earlier.
    std::map<std::string, std::string> tool_names;
    for (const auto& message : request.messages) {
        if (message.role == "system") {
            if (has_text(message.content)) system_texts.push_back(*message.content);
            continue;
        }
        // Gemini knows the roles "model" and "user" here; tool results are sent as the user's.
        const std::string role = message.role == "assistant" ? "model" : "user";
        json parts = json::array();
        if (message.role == "tool") {
            if (!message.tool_call_id) return fail("Gemini tool result is missing its tool call id");
            auto name = tool_names.find(*message.tool_call_id);
            // "response" is a JSON object on the wire (Gemini refuses a bare number,
            // text or array there): anything else travels inside {"content": ...}.
            json response{{"content", nullptr}};
            if (message.content) {
                // A tool's output is outside text: one nested past the reader's depth travels as text.
                auto parsed = read_provider_json(*message.content);
                // Output that is not readable JSON is sent as plain text. So hello becomes
                // {"content":"hello"}, 42 becomes {"content":42}, {"a":1} is sent as it is, and
                // missing content stays {"content":null}.
                if (!parsed || parsed->is_discarded()) response["content"] = *message.content;
                else if (parsed->is_object()) response = std::move(*parsed);
                else response["content"] = std::move(*parsed);
            }
            parts.push_back(json{{"functionResponse",
                                  json{{"id", *message.tool_call_id},
                                       {"name", name == tool_names.end() ? std::string("tool") : name->second},
                                       {"response", std::move(response)}}}});
        } else {
            if (has_text(message.content)) parts.push_back(json{{"text", *message.content}});
            for (const auto& call : message.tool_calls) {
                // Recorded while walking forward, so a call has to precede its result; a repeated
                // id takes the latest name.
                tool_names[call.id] = call.name;
                parts.push_back(
                    json{{"functionCall", json{{"args", call.arguments}, {"id", call.id}, {"name", call.name}}}});
            }
        }
        append_turn(contents, "parts", role, std::move(parts));
    }
    json body{{"contents", std::move(contents)}, {"generationConfig", json{{"temperature", 0.2}}}};
    if (!system_texts.empty())
        body["systemInstruction"] = json{{"parts", json::array({json{{"text", join_with_blank_lines(system_texts)}}})}};
    if (!request.tool_definitions.empty())
        body["tools"] =
            json::array({json{{"functionDeclarations", gemini_function_declarations(request.tool_definitions)}}});
    return body;
}

nlohmann::json anthropic_tool_definitions(const std::vector<ProviderToolDefinition>& definitions) {
    json tools = json::array();
    for (const auto& definition : definitions)
        tools.push_back(json{{"description", definition.description},
                             {"input_schema", definition.parameters},
                             {"name", definition.name}});
    return tools;
}

// Follows the same walk as build_gemini_body with content blocks in place of parts. Results refer
// to their call by id alone, so no table of names is needed.
Result<nlohmann::json> build_anthropic_body(const ProviderChatRequest& request) {
    std::vector<std::string> system_texts;
    json messages = json::array();
    for (const auto& message : request.messages) {
        if (message.role == "system") {
            if (has_text(message.content)) system_texts.push_back(*message.content);
            continue;
        }
        json blocks = json::array();
        if (message.role == "tool") {
            if (!message.tool_call_id) return fail("Anthropic tool result is missing its tool call id");
            // A tool that returned nothing still needs its result block, as each tool use must be
            // answered; its content is then an empty string.
            blocks.push_back(json{{"content", message.content.value_or("")},
                                  {"tool_use_id", *message.tool_call_id},
                                  {"type", "tool_result"}});
        } else {
            if (has_text(message.content)) blocks.push_back(json{{"text", *message.content}, {"type", "text"}});
            for (const auto& call : message.tool_calls)
                blocks.push_back(
                    json{{"id", call.id}, {"input", call.arguments}, {"name", call.name}, {"type", "tool_use"}});
        }
        append_turn(messages, "content", message.role == "assistant" ? "assistant" : "user", std::move(blocks));
    }
    std::string_view model = trim_unicode_whitespace(request.model);
    // Drops the routing prefix, 10 characters with the slash, as the service expects the bare
    // model name.
    if (model.starts_with("anthropic/")) model.remove_prefix(10);
    // The Messages API requires "max_tokens", so it is always sent; an answer is cut off at 2048
    // tokens.
    json body{{"max_tokens", 2048}, {"messages", std::move(messages)}, {"model", std::string(model)}};
    if (!system_texts.empty()) body["system"] = join_with_blank_lines(system_texts);
    if (!request.tool_definitions.empty()) body["tools"] = anthropic_tool_definitions(request.tool_definitions);
    return body;
}

// Skips texts that are only whitespace, but returns the others untrimmed and in message order.
std::vector<std::string> collect_system_texts(const std::vector<ProviderChatMessage>& messages) {
    std::vector<std::string> texts;
    for (const auto& message : messages)
        if (message.role == "system" && has_non_blank_text(message.content)) texts.push_back(*message.content);
    return texts;
}

// The Responses form is flat: name and parameters stand beside "type", not inside a "function"
// object as in chat completions.
nlohmann::json codex_tool_definitions(const std::vector<ProviderToolDefinition>& definitions) {
    json tools = json::array();
    for (const auto& definition : definitions)
        tools.push_back(json{{"description", definition.description},
                             {"name", definition.name},
                             {"parameters", definition.parameters},
                             {"type", "function"}});
    return tools;
}

// Produces a flat list of items in place of turns: a message with text and two calls becomes three
// items, in that order. Neighbouring messages are therefore not merged.
Result<nlohmann::json> build_codex_responses_body(const ProviderChatRequest& request) {
    json input = json::array();
    for (const auto& message : request.messages) {
        // System messages travel in "instructions" below, so sending them here as well would
        // repeat them.
        if (message.role == "system") continue;
        if (message.role == "tool") {
            // Stricter than the other builders: a blank call id is refused too, because the output
            // could not be matched to its call.
            if (!message.tool_call_id || trim_unicode_whitespace(*message.tool_call_id).empty())
                return fail("OpenAI Codex tool output is missing its call id");
            input.push_back(json{{"call_id", *message.tool_call_id},
                                 {"output", message.content.value_or("")},
                                 {"type", "function_call_output"}});
            continue;
        }
        const bool assistant = message.role == "assistant";
        // The content type depends on who spoke: earlier assistant text must be "output_text", and
        // all other roles are sent as user "input_text".
        if (has_non_blank_text(message.content))
            input.push_back(json{
                {"content", json::array({json{{"text", *message.content},
                                              {"type", assistant ? "output_text" : "input_text"}}})},
                {"role", assistant ? "assistant" : "user"}});
        for (const auto& call : message.tool_calls)
            input.push_back(json{{"arguments", provider_arguments_text(call.arguments)},
                                 {"call_id", call.id},
                                 {"name", call.name},
                                 {"type", "function_call"}});
    }
    std::string_view trimmed = trim_unicode_whitespace(request.model);
    if (trimmed.starts_with("openai/")) trimmed.remove_prefix(7);
    std::string model(trimmed);
    // The comparison ignores case, so "openai/GPT-5.6" also becomes "gpt-5.6-sol"; other names
    // keep their spelling.
    if (lower_ascii(model) == "gpt-5.6") model = "gpt-5.6-sol";
    // "instructions" is present even without system texts, then as an empty string. Streaming is
    // fixed, so the answer has to be read as an event stream.
    json body{{"input", std::move(input)},
              {"instructions", join_with_blank_lines(collect_system_texts(request.messages))},
              {"model", std::move(model)},
              {"store", false},
              {"stream", true}};
    if (!request.tool_definitions.empty()) {
        body["tool_choice"] = "auto";
        body["tools"] = codex_tool_definitions(request.tool_definitions);
    }
    return body;
}

// Has the members of a Codex body without tools, with one short user message, so a probe exercises
// the same request form at little cost.
nlohmann::json build_chatgpt_live_probe_body() {
    return json{{"input", json::array({json{{"content", json::array({json{{"text", "ok"}, {"type", "input_text"}}})},
                                            {"role", "user"}}})},
                {"instructions", "Reply with only the word ok."},
                {"model", "gpt-5.6-luna"},
                {"store", false},
                {"stream", true}};
}

}  // namespace orvel::quarn
