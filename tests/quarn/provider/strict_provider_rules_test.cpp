/*
 * Checks a set of request rules from both sides: that they refuse malformed provider requests, and
 * that they accept what the real client builds. One accepted request per API is the baseline, and
 * each refusal case edits a copy of it and names the rule and status expected back. The rule test
 * also gathers the rules that answered, so a rule in a table without a case fails the test. A
 * second test compares chosen error bodies word for word. The parameterised test then runs the
 * client against a loopback server for each route and inspects the bodies the server accepted.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "fixtures/scoped_environment.h"
#include "fixtures/strict_provider_rules.h"
#include "quarn/provider/provider_chat_client.h"
#include "quarn/provider/provider_test_conversation.h"
#include "quarn/provider/strict_provider_routes.h"

namespace orvel::quarn {
namespace {

using nlohmann::json;
using orvel::testing::kStrictProviderRoutes;
using orvel::testing::ProviderApi;
using orvel::testing::RecordedRequest;
using orvel::testing::StrictProviderRoute;

// A request each service accepts: a system text, a user turn, one tool call with its
// result, another user turn, one tool offered.
RecordedRequest accepted_request(ProviderApi api) {
    // The refusal cases reach into these bodies by fixed index, so the order of messages, parts,
    // items and tools here is part of their contract. Inserting a turn or swapping two blocks
    // shifts what an edit touches, and a case may then break a different rule from the one it
    // names. Check the edits for an API whenever its body changes.
    RecordedRequest request;
    request.method = "POST";
    json body;
    switch (api) {
        case ProviderApi::anthropic_messages:
            // The tool result shares a user turn with the text that follows it, which keeps the
            // roles alternating: user, assistant, user. The edits count on the tool_use being
            // messages[1].content[1] and its result being messages[2].content[0]. Because the text
            // "u2" stays behind when the result is erased, that turn is still not empty and the
            // unanswered tool_use is what remains wrong.
            request.headers = {{"x-api-key", "k"}, {"anthropic-version", "2023-06-01"}};
            body = json::parse(R"({"model":"claude-sonnet-4-5","max_tokens":2048,"system":"s","stream":true,
                "output_config":{"effort":"high"},
                "messages":[{"role":"user","content":[{"type":"text","text":"u"}]},
                  {"role":"assistant","content":[{"type":"text","text":"a"},{"type":"tool_use","id":"toolu_1","name":"fs_read","input":{}}]},
                  {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"r"},{"type":"text","text":"u2"}]}],
                "tools":[{"name":"fs_read","description":"d","input_schema":{"type":"object"}}]})");
            break;
        case ProviderApi::gemini_generate_content:
            // The call and its response carry no id in this body; they share a name and stand in
            // neighbouring turns. That is why the function_turns cases work by removing a turn or
            // repeating a response rather than by changing an id. The call is contents[1].parts[1]
            // and the response contents[2].parts[0].
            request.headers = {{"x-goog-api-key", "k"}};
            body = json::parse(R"({"contents":[{"role":"user","parts":[{"text":"u"}]},
                  {"role":"model","parts":[{"text":"a"},{"functionCall":{"name":"fs_read","args":{"path":"a"}}}]},
                  {"role":"user","parts":[{"functionResponse":{"name":"fs_read","response":{"ok":true}}},{"text":"u2"}]}],
                "systemInstruction":{"parts":[{"text":"s"}]},"generationConfig":{"temperature":0.2},
                "tools":[{"functionDeclarations":[{"name":"fs_read","description":"d","parametersJsonSchema":{"type":"object"}}]}]})");
            break;
        case ProviderApi::chatgpt_responses:
            // Here the call and its output are items of their own, linked by call_id, rather than
            // blocks inside a message. The edits use input[1] for the call, input[2] for its
            // output and input[3] for the assistant text. The body has no temperature, since one
            // case adds it to provoke known_parameters.
            request.headers = {{"authorization", "Bearer t"}};
            body = json::parse(R"({"model":"gpt-5.6-sol","instructions":"s","store":false,"stream":true,"tool_choice":"auto",
                "input":[{"role":"user","content":[{"type":"input_text","text":"u"}]},
                  {"type":"function_call","call_id":"call_1","name":"fs_read","arguments":"{}"},
                  {"type":"function_call_output","call_id":"call_1","output":"r"},
                  {"role":"assistant","content":[{"type":"output_text","text":"a"}]}],
                "tools":[{"type":"function","name":"fs_read","description":"d","parameters":{"type":"object"}}]})");
            break;
        case ProviderApi::openai_responses:
            // As Codex sends it through a provider of its own: no instructions, a custom tool beside a function.
            request.headers = {{"authorization", "Bearer k"}};
            // Two developer items come first, so the positions differ from the ChatGPT body above:
            // the call is input[3], its output input[4] and the assistant text input[5]. An edit
            // copied from one API to the other must have its indexes moved by two. The custom tool
            // is tools[1], which the unknown tool type case alters while leaving the function at
            // tools[0] intact.
            body = json::parse(R"({"model":"gpt-5.6-sol","stream":true,"store":false,"tool_choice":"auto",
                "parallel_tool_calls":false,"reasoning":{"effort":"medium"},"include":[],"prompt_cache_key":"p",
                "client_metadata":{"turn_id":"t"},
                "input":[{"type":"additional_tools","role":"developer","tools":[]},
                  {"type":"message","role":"developer","content":[{"type":"input_text","text":"s"}]},
                  {"role":"user","content":[{"type":"input_text","text":"u"}]},
                  {"type":"function_call","call_id":"call_1","name":"fs_read","arguments":"{}"},
                  {"type":"function_call_output","call_id":"call_1","output":"r"},
                  {"role":"assistant","content":[{"type":"output_text","text":"a"}]}],
                "tools":[{"type":"function","name":"fs_read","description":"d","strict":false,"parameters":{"type":"object"}},
                  {"type":"custom","name":"apply_patch","description":"p","format":{"type":"grammar","syntax":"lark","definition":"start: x"}}]})");
            break;
        default:
            // OpenAI, OpenRouter and xAI chat all land here and share one body, so the model name
            // must be one that the rules of all three accept. The assistant's null content is
            // accepted because tool_calls is beside it; the message_content cases take that
            // support away or put null in a user turn. An API added to the enumeration without a
            // case of its own would get this body too.
            request.headers = {{"authorization", "Bearer k"}};
            body = json::parse(R"({"model":"gpt-4.1-mini","stream":true,"temperature":0.2,"tool_choice":"auto",
                "messages":[{"role":"system","content":"s"},{"role":"user","content":"u"},
                  {"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"fs_read","arguments":"{}"}}]},
                  {"role":"tool","tool_call_id":"call_1","content":"r"},{"role":"user","content":"u2"}],
                "tools":[{"type":"function","function":{"name":"fs_read","description":"d","parameters":{"type":"object"}}}]})");
            break;
    }
    // The body is stored as text, as a server would receive it. Each test parses it again before
    // editing, so an edit works on a fresh copy and cannot leak into the next case.
    request.body = body.dump();
    return request;
}

using BodyEdit = std::function<void(json& body, RecordedRequest& request)>;

// Adapts an edit that needs just the JSON to the wider signature, so that body edits and header
// edits can sit in the same table. The inner function is captured by copy because the returned
// edit outlives this call.
BodyEdit body_edit(std::function<void(json&)> edit) {
    return [edit](json& body, RecordedRequest&) { edit(body); };
}
BodyEdit without_header(std::string name) {
    // The name is compared exactly, so it must be spelled in lower case as accepted_request writes
    // it. A name that matches nothing leaves the request unchanged, and the test then reports that
    // the case was accepted.
    return [name](json&, RecordedRequest& request) {
        std::erase_if(request.headers, [&](const auto& header) { return header.name == name; });
    };
}
// The test then sends text that is not JSON.
BodyEdit not_json() {
    // A discarded value is the mark the JSON library uses for a failed parse, and no ordinary edit
    // yields it. The rule test looks for it with is_discarded and sends a broken text instead of
    // calling dump.
    return [](json& body, RecordedRequest&) { body = json(json::value_t::discarded); };
}

// One faulty request and the answer it must get. The edit should leave a single rule to blame, or
// at least make the named rule the one reported, because the test compares the rule's name and not
// merely the fact of a refusal.
struct RefusalCase {
    ProviderApi api;
    const char* what;
    BodyEdit edit;
    const char* rule;
    // Cases that leave this out expect 400. The exceptions in the tables are missing credentials,
    // with 401 or Gemini's 403, and the unlisted model, with 404.
    int status = 400;
};

// The chat completions cases hold for OpenAI, OpenRouter and xAI alike.
std::vector<RefusalCase> chat_cases(ProviderApi api) {
    // This replaces messages[2] whole, so the tool result at messages[3] loses its call as well.
    // The case still expects message_content, which means that rule has to be reported ahead of
    // tool_results_answer_calls. Reordering the rules could change which one this case meets.
    const json assistant_calls_missing = json{{"role", "assistant"}, {"content", nullptr}};
    // Positions in the chat body: messages[1] is the user turn, messages[2] the assistant's call
    // and messages[3] its result. For a result before any call, a copy of messages[3] goes in at
    // index 1, which moves the call to index 3, behind that copy. For a call without an answer,
    // erasing index 3 leaves the user text "u2" directly after the call.
    return {
        {api, "no bearer credential", without_header("authorization"), "credential", 401},
        {api, "a body that is not JSON", not_json(), "json_body"},
        {api, "no model", body_edit([](json& b) { b.erase("model"); }), "model"},
        {api, "temperature above 2", body_edit([](json& b) { b["temperature"] = 3; }), "sampling"},
        {api, "stream as text", body_edit([](json& b) { b["stream"] = "yes"; }), "sampling"},
        {api, "no messages", body_edit([](json& b) { b["messages"] = json::array(); }), "messages"},
        {api, "an unknown role", body_edit([](json& b) { b["messages"][1]["role"] = "model"; }), "messages"},
        {api, "assistant content null without tool_calls",
         body_edit([=](json& b) { b["messages"][2] = assistant_calls_missing; }), "message_content"},
        {api, "user content null", body_edit([](json& b) { b["messages"][1]["content"] = nullptr; }),
         "message_content"},
        {api, "empty tool_calls",
         body_edit([](json& b) { b["messages"][2]["tool_calls"] = json::array(); b["messages"][2]["content"] = "a"; }),
         "assistant_tool_calls"},
        {api, "a called function named with a dot",
         body_edit([](json& b) { b["messages"][2]["tool_calls"][0]["function"]["name"] = "fs.read"; }),
         "assistant_tool_calls"},
        {api, "call arguments as an object",
         body_edit([](json& b) { b["messages"][2]["tool_calls"][0]["function"]["arguments"] = json::object(); }),
         "assistant_tool_calls"},
        {api, "a call id over 40 characters",
         body_edit([](json& b) {
             // Both ends of the link get the same 41 characters, one past the limit of 40.
             // Changing only the call's id would also orphan the tool result and leave the case
             // with two faults instead of one.
             b["messages"][2]["tool_calls"][0]["id"] = std::string(41, 'c');
             b["messages"][3]["tool_call_id"] = std::string(41, 'c');
         }),
         "assistant_tool_calls"},
        {api, "a tool result answering no call",
         body_edit([](json& b) { b["messages"][3]["tool_call_id"] = "call_9"; }), "tool_results_answer_calls"},
        {api, "a tool result without an id", body_edit([](json& b) { b["messages"][3].erase("tool_call_id"); }),
         "tool_results_answer_calls"},
        {api, "a tool result before any call",
         body_edit([](json& b) { b["messages"].insert(b["messages"].begin() + 1, b["messages"][3]); }),
         "tool_results_answer_calls"},
        {api, "a call never answered", body_edit([](json& b) { b["messages"].erase(3); }), "tool_calls_answered"},
        {api, "empty tools", body_edit([](json& b) { b["tools"] = json::array(); }), "tools"},
        {api, "a tool named with a dot", body_edit([](json& b) { b["tools"][0]["function"]["name"] = "fs.read"; }),
         "tools"},
        {api, "a tool name of 65 characters",
         body_edit([](json& b) { b["tools"][0]["function"]["name"] = std::string(65, 't'); }), "tools"},
        {api, "tool_choice without tools", body_edit([](json& b) { b.erase("tools"); }), "tool_choice"},
    };
}

// Builds the whole table anew on each call. The order of the cases has no effect on the outcome,
// since each one starts from its own accepted request, but it decides which failure shows up
// first.
std::vector<RefusalCase> refusal_cases() {
    std::vector<RefusalCase> cases;
    // The shared cases are built once per API because each entry stores the API it is aimed at.
    // The range for keeps the returned vector alive for the whole loop, so its elements can be
    // moved out instead of copied.
    for (auto api : {ProviderApi::openai_chat, ProviderApi::openrouter_chat, ProviderApi::xai_chat})
        for (auto& c : chat_cases(api)) cases.push_back(std::move(c));
    // OpenAI answers only for the models its catalogue lists.
    cases.push_back({ProviderApi::openai_chat, "a model outside the catalogue",
                     body_edit([](json& b) { b["model"] = "gpt-unlisted"; }), "model_listed", 404});
    // Short names keep the table's rows narrow. R and P both take input items but differ in their
    // rules: R refuses temperature and a missing instructions field, while the accepted body of P
    // has no instructions at all. A case that holds for one should not be assumed to hold for the
    // other.
    const auto A = ProviderApi::anthropic_messages;
    const auto G = ProviderApi::gemini_generate_content;
    const auto R = ProviderApi::chatgpt_responses;
    const auto P = ProviderApi::openai_responses;
    // Each row makes the smallest change that provokes its rule. For Gemini, repeating the one
    // functionResponse gives two responses for one call, and erasing contents[1] leaves the
    // response turn directly after a user turn; both must come back as function_turns. When adding
    // a rule to a table, add a row here as well, because the rule test fails for a rule that no
    // case has provoked.
    std::vector<RefusalCase> rest = {
        {ProviderApi::openai_chat, "an unknown parameter", body_edit([](json& b) { b["generationConfig"] = json::object(); }),
         "known_parameters"},

        {A, "no x-api-key", without_header("x-api-key"), "credential", 401},
        {A, "no anthropic-version", without_header("anthropic-version"), "version_header"},
        {A, "a body that is not JSON", not_json(), "json_body"},
        {A, "an unknown field", body_edit([](json& b) { b["tool_choices"] = "auto"; }), "known_fields"},
        {A, "no model", body_edit([](json& b) { b.erase("model"); }), "model"},
        {A, "output_config as text", body_edit([](json& b) { b["output_config"] = "high"; }), "output_config"},
        {A, "an unknown member inside output_config",
         body_edit([](json& b) { b["output_config"]["budget"] = 5; }), "output_config"},
        {A, "an effort that is not a level", body_edit([](json& b) { b["output_config"]["effort"] = "extreme"; }),
         "output_config"},
        {A, "an effort as a number", body_edit([](json& b) { b["output_config"]["effort"] = 3; }), "output_config"},
        {A, "a format that is not a JSON schema",
         body_edit([](json& b) { b["output_config"]["format"] = {{"type", "text"}}; }), "output_config"},
        {A, "no max_tokens", body_edit([](json& b) { b.erase("max_tokens"); }), "max_tokens"},
        {A, "max_tokens zero", body_edit([](json& b) { b["max_tokens"] = 0; }), "max_tokens"},
        {A, "stream as text", body_edit([](json& b) { b["stream"] = "yes"; }), "stream"},
        {A, "system as a number", body_edit([](json& b) { b["system"] = 5; }), "system"},
        {A, "no messages", body_edit([](json& b) { b["messages"] = json::array(); }), "messages"},
        {A, "a system role inside messages",
         body_edit([](json& b) { b["messages"].insert(b["messages"].begin(), json{{"role", "system"}, {"content", "s"}}); }),
         "messages"},
        {A, "two user turns in a row",
         body_edit([](json& b) { b["messages"].insert(b["messages"].begin(), b["messages"][0]); }),
         "alternating_roles"},
        {A, "two assistant turns in a row",
         body_edit([](json& b) { b["messages"].insert(b["messages"].begin() + 1, json{{"role", "assistant"}, {"content", "x"}}); }),
         "alternating_roles"},
        {A, "an empty text block", body_edit([](json& b) { b["messages"][0]["content"][0]["text"] = ""; }),
         "content_blocks"},
        {A, "a blank text block", body_edit([](json& b) { b["messages"][0]["content"][0]["text"] = " \n"; }),
         "content_blocks"},
        {A, "empty content", body_edit([](json& b) { b["messages"][0]["content"] = json::array(); }), "content_blocks"},
        {A, "a tool_use named with a dot", body_edit([](json& b) { b["messages"][1]["content"][1]["name"] = "fs.read"; }),
         "content_blocks"},
        {A, "a tool_use id with a dot",
         body_edit([](json& b) {
             // The call and its result are renamed together so that they still match. With only
             // the first changed, the result would answer no tool_use, and the fault under test,
             // the dots in the id, would no longer be the only one.
             b["messages"][1]["content"][1]["id"] = "resp.tool.1";
             b["messages"][2]["content"][0]["tool_use_id"] = "resp.tool.1";
         }),
         "content_blocks"},
        {A, "tool_use input as text", body_edit([](json& b) { b["messages"][1]["content"][1]["input"] = "{}"; }),
         "content_blocks"},
        {A, "a tool_result answering no tool_use",
         body_edit([](json& b) { b["messages"][2]["content"][0]["tool_use_id"] = "toolu_9"; }),
         "tool_results_answer_tool_uses"},
        {A, "a tool_use never answered", body_edit([](json& b) { b["messages"][2]["content"].erase(0); }),
         "tool_uses_answered"},
        {A, "a tool named with a dot", body_edit([](json& b) { b["tools"][0]["name"] = "fs.read"; }), "tools"},
        {A, "a tool without input_schema", body_edit([](json& b) { b["tools"][0].erase("input_schema"); }), "tools"},
        {A, "tool_choice without tools",
         body_edit([](json& b) { b.erase("tools"); b["tool_choice"] = {{"type", "auto"}}; }), "tool_choice"},

        {G, "no API key", without_header("x-goog-api-key"), "credential", 403},
        {G, "a body that is not JSON", not_json(), "json_body"},
        {G, "tool_choice, which Gemini does not have", body_edit([](json& b) { b["tool_choice"] = "auto"; }),
         "known_fields"},
        {G, "an unknown field inside a function call",
         body_edit([](json& b) { b["contents"][1]["parts"][1]["functionCall"]["arguments"] = "{}"; }), "known_fields"},
        {G, "no contents", body_edit([](json& b) { b["contents"] = json::array(); }), "contents"},
        {G, "the assistant role", body_edit([](json& b) { b["contents"][1]["role"] = "assistant"; }), "contents"},
        {G, "a turn without parts", body_edit([](json& b) { b["contents"][0]["parts"] = json::array(); }), "contents"},
        {G, "a part with text and a function call",
         body_edit([](json& b) { b["contents"][1]["parts"][1]["text"] = "x"; }), "contents"},
        {G, "a function declared with a dot",
         body_edit([](json& b) { b["tools"][0]["functionDeclarations"][0]["name"] = "fs.read"; }), "function_names"},
        {G, "a function called with a dot",
         body_edit([](json& b) { b["contents"][1]["parts"][1]["functionCall"]["name"] = "fs.read"; }),
         "function_names"},
        {G, "a function name starting with a digit",
         body_edit([](json& b) { b["tools"][0]["functionDeclarations"][0]["name"] = "1read"; }), "function_names"},
        {G, "a response that is a bare number",
         body_edit([](json& b) { b["contents"][2]["parts"][0]["functionResponse"]["response"] = 42; }),
         "function_values"},
        {G, "args that are text",
         body_edit([](json& b) { b["contents"][1]["parts"][1]["functionCall"]["args"] = "{}"; }), "function_values"},
        {G, "a response turn after a user turn", body_edit([](json& b) { b["contents"].erase(1); }), "function_turns"},
        {G, "more responses than calls",
         body_edit([](json& b) { b["contents"][2]["parts"].push_back(b["contents"][2]["parts"][0]); }),
         "function_turns"},
        {G, "a call turn first", body_edit([](json& b) { b["contents"].erase(0); }), "function_turns"},
        {G, "both schema fields",
         body_edit([](json& b) { b["tools"][0]["functionDeclarations"][0]["parameters"] = {{"type", "OBJECT"}}; }),
         "tools"},
        {G, "temperature above 2", body_edit([](json& b) { b["generationConfig"]["temperature"] = 2.5; }),
         "generation_config"},

        {R, "no bearer token", without_header("authorization"), "credential", 401},
        {R, "a body that is not JSON", not_json(), "json_body"},
        {R, "temperature, which the back end refuses", body_edit([](json& b) { b["temperature"] = 0.2; }),
         "known_parameters"},
        {R, "store true", body_edit([](json& b) { b["store"] = true; }), "store"},
        {R, "stream false", body_edit([](json& b) { b["stream"] = false; }), "stream"},
        {R, "no instructions", body_edit([](json& b) { b.erase("instructions"); }), "instructions"},
        {R, "no model", body_edit([](json& b) { b.erase("model"); }), "model"},
        {R, "assistant text as input_text",
         body_edit([](json& b) { b["input"][3]["content"][0]["type"] = "input_text"; }), "input_items"},
        {R, "a function_call named with a dot", body_edit([](json& b) { b["input"][1]["name"] = "fs.read"; }),
         "input_items"},
        {R, "function_call arguments as an object", body_edit([](json& b) { b["input"][1]["arguments"] = json::object(); }),
         "input_items"},
        {R, "an unknown item type", body_edit([](json& b) { b["input"][0]["type"] = "chat"; }), "input_items"},
        {R, "an output answering no function_call", body_edit([](json& b) { b["input"][2]["call_id"] = "call_9"; }),
         "outputs_answer_calls"},
        {R, "a function_call never answered", body_edit([](json& b) { b["input"].erase(2); }), "calls_answered"},
        {R, "empty tools", body_edit([](json& b) { b["tools"] = json::array(); }), "tools"},
        {R, "a tool named with a dot", body_edit([](json& b) { b["tools"][0]["name"] = "fs.read"; }), "tools"},
        {R, "tool_choice without tools", body_edit([](json& b) { b.erase("tools"); }), "tool_choice"},

        {P, "no bearer key", without_header("authorization"), "credential", 401},
        {P, "a body that is not JSON", not_json(), "json_body"},
        {P, "messages, which is the chat completions' name", body_edit([](json& b) { b["messages"] = b["input"]; }),
         "known_parameters"},
        {P, "no model", body_edit([](json& b) { b.erase("model"); }), "model"},
        {P, "stream as text", body_edit([](json& b) { b["stream"] = "yes"; }), "types"},
        {P, "store as a number", body_edit([](json& b) { b["store"] = 0; }), "types"},
        {P, "reasoning as text", body_edit([](json& b) { b["reasoning"] = "high"; }), "types"},
        {P, "max_output_tokens as text", body_edit([](json& b) { b["max_output_tokens"] = "10"; }), "types"},
        {P, "instructions as an object", body_edit([](json& b) { b["instructions"] = json::object(); }), "types"},
        {P, "an unknown tool_choice", body_edit([](json& b) { b["tool_choice"] = "any"; }), "types"},
        {P, "an unknown service tier", body_edit([](json& b) { b["service_tier"] = "fast"; }), "types"},
        {P, "no input", body_edit([](json& b) { b.erase("input"); }), "input_items"},
        {P, "assistant text as input_text",
         body_edit([](json& b) { b["input"][5]["content"][0]["type"] = "input_text"; }), "input_items"},
        {P, "an unknown item type", body_edit([](json& b) { b["input"][1]["type"] = "chat"; }), "input_items"},
        {P, "additional_tools without a tool list",
         body_edit([](json& b) { b["input"].insert(b["input"].begin(), json{{"type", "additional_tools"}}); }),
         "input_items"},
        {P, "an output answering no function_call", body_edit([](json& b) { b["input"][4]["call_id"] = "call_9"; }),
         "outputs_answer_calls"},
        {P, "a function_call never answered", body_edit([](json& b) { b["input"].erase(4); }), "calls_answered"},
        {P, "a tool named with a dot", body_edit([](json& b) { b["tools"][0]["name"] = "fs.read"; }), "tools"},
        {P, "an unknown tool type", body_edit([](json& b) { b["tools"][1]["type"] = "freeform"; }), "tools"},
    };
    for (auto& c : rest) cases.push_back(std::move(c));
    return cases;
}

// The error body in the shape the service documents for its errors.
void expect_service_error_shape(ProviderApi api, const std::string& text, const std::string& what) {
    // The arguments turn off exceptions, so a body that is not JSON comes back as a discarded
    // value and fails the object check below. That assertion returns from this helper only; the
    // caller goes on with its next case. The body is deliberately not const: reading a missing key
    // then adds a null, and the comparison fails instead of being undefined.
    json body = json::parse(text, nullptr, false);
    ASSERT_TRUE(body.is_object()) << what << ": " << text;
    // There is no default, so an API without a case here would pass with nothing but the object
    // check. Give a new API its own error shape when adding it.
    switch (api) {
        case ProviderApi::openai_chat:
        case ProviderApi::openai_responses:
            EXPECT_EQ(body["error"]["type"], "invalid_request_error") << what;
            // Only the presence of param and code is required, because either may be null: the
            // error for an unlisted model has a null param, as the next test shows.
            EXPECT_TRUE(body["error"]["message"].is_string() && body["error"].contains("param") &&
                        body["error"].contains("code"))
                << what << ": " << text;
            break;
        case ProviderApi::openrouter_chat:
            EXPECT_TRUE(body["error"]["code"].is_number_integer() && body["error"]["message"].is_string()) << text;
            break;
        case ProviderApi::xai_chat:
            // xAI's error is flat: error is itself the message text, and code is a string next to
            // it rather than inside it.
            EXPECT_TRUE(body["code"].is_string() && body["error"].is_string()) << text;
            break;
        case ProviderApi::anthropic_messages:
            EXPECT_EQ(body["type"], "error") << what;
            EXPECT_TRUE(body["error"]["type"].is_string() && body["error"]["message"].is_string()) << text;
            break;
        case ProviderApi::gemini_generate_content:
            EXPECT_TRUE(body["error"]["code"].is_number_integer() && body["error"]["message"].is_string() &&
                        body["error"]["status"].is_string())
                << text;
            break;
        case ProviderApi::chatgpt_responses:
            // Two shapes are accepted. If detail is present it must be a string and error is not
            // looked at; otherwise error needs both a string message and the invalid_request_error
            // type, since both of those conditions belong to the second branch.
            EXPECT_TRUE(body.contains("detail") ? body["detail"].is_string()
                                                : body["error"]["message"].is_string() &&
                                                      body["error"]["type"] == "invalid_request_error")
                << text;
            break;
    }
}

TEST(StrictProviderRules, EveryRuleRefusesWhatItsServiceRefusesAndNothingElse) {
    // The baselines are proved first, because a refusal of an edited request says something about
    // the edit only if the unedited one passes. The failure message may dereference the refusal,
    // since the streamed operands are evaluated only when the expectation fails, and then there is
    // one.
    for (auto api : orvel::testing::kEveryProviderApi)
        EXPECT_FALSE(refuse_provider_request(api, accepted_request(api)))
            << provider_api_name(api) << " refused " << refuse_provider_request(api, accepted_request(api))->body;

    std::map<ProviderApi, std::set<std::string>> refused_by;
    for (const auto& c : refusal_cases()) {
        const std::string what = std::string(provider_api_name(c.api)) + ": " + c.what;
        RecordedRequest request = accepted_request(c.api);
        json body = json::parse(request.body);
        c.edit(body, request);
        // Calling dump on a discarded value would not give a chosen text, so the broken body is
        // written out here. Every other edit is sent as the JSON it produced, with any header
        // change already made in the request.
        request.body = body.is_discarded() ? std::string("{not json") : body.dump();
        auto refusal = refuse_provider_request(c.api, request);
        // This has to be fatal because the lines after it dereference the refusal. One accepted
        // case therefore ends the test, and neither the later cases nor the coverage check run.
        ASSERT_TRUE(refusal) << what << " was accepted";
        EXPECT_EQ(refusal->rule, c.rule) << what << ": " << refusal->body;
        EXPECT_EQ(refusal->status, c.status) << what;
        expect_service_error_shape(c.api, refusal->body, what);
        // The rule recorded is the one that actually answered, not the one the case expected. A
        // case caught by the wrong rule thus fails above and also gives no credit to the rule it
        // was written for.
        refused_by[c.api].insert(refusal->rule);
    }
    // Every rule of every table is shown refusing at least one request.
    for (auto api : orvel::testing::kEveryProviderApi)
        for (const auto& rule : provider_request_rules(api))
            EXPECT_TRUE(refused_by[api].contains(std::string(rule.name)))
                << provider_api_name(api) << " rule " << rule.name << " has no case";
}

TEST(StrictProviderRules, TheServicesOwnWordsForTheCommonFaults) {
    // Returns the parsed body of the refusal and dereferences it without a check, so pass only
    // edits that the rules refuse. Comparing parsed JSON makes key order and spacing irrelevant,
    // while the wording of each message must match exactly.
    auto refusal_of = [](ProviderApi api, const BodyEdit& edit) {
        RecordedRequest request = accepted_request(api);
        json body = json::parse(request.body);
        edit(body, request);
        request.body = body.dump();
        return json::parse(refuse_provider_request(api, request)->body);
    };
    const auto openai = ProviderApi::openai_chat;
    // The expected text is split over neighbouring raw strings that the compiler joins before
    // parsing. A space just before the closing parenthesis belongs to the message, so keep it when
    // rewrapping these lines.
    EXPECT_EQ(refusal_of(openai, body_edit([](json& b) { b["tools"] = json::array(); })),
              json::parse(R"({"error":{"message":"Invalid 'tools': empty array. Expected an array with minimum length 1, )"
                          R"(but got an empty array instead.","type":"invalid_request_error","param":"tools","code":"empty_array"}})"));
    EXPECT_EQ(refusal_of(openai, body_edit([](json& b) { b["model"] = "gpt-unlisted"; })),
              json::parse(R"({"error":{"message":"The model `gpt-unlisted` does not exist or you do not have access )"
                          R"(to it.","type":"invalid_request_error","param":null,"code":"model_not_found"}})"));
    // Erasing tools is enough to provoke this, because the accepted body still carries tool_choice
    // "auto". Only the message is compared here, not the fields around it.
    EXPECT_EQ(refusal_of(openai, body_edit([](json& b) { b.erase("tools"); }))["error"]["message"],
              "Invalid value for 'tool_choice': 'tool_choice' is only allowed when 'tools' are specified.");
    EXPECT_EQ(refusal_of(ProviderApi::anthropic_messages, body_edit([](json& b) { b.erase("max_tokens"); })),
              json::parse(R"({"type":"error","error":{"type":"invalid_request_error","message":"max_tokens: Field required"}})"));
    EXPECT_EQ(refusal_of(ProviderApi::anthropic_messages, body_edit([](json& b) { b["output_config"]["effort"] = "extreme"; })),
              json::parse(R"({"type":"error","error":{"type":"invalid_request_error",)"
                          R"("message":"output_config.effort: Input should be 'low', 'medium', 'high' or 'max'"}})"));
    // An empty array serves as well as a filled one, since the parameter's name is what gets
    // refused and not its value.
    EXPECT_EQ(refusal_of(ProviderApi::openai_responses, body_edit([](json& b) { b["messages"] = json::array(); })),
              json::parse(R"({"error":{"message":"Unknown parameter: 'messages'.","type":"invalid_request_error",)"
                          R"("param":"messages","code":"unknown_parameter"}})"));
    EXPECT_EQ(refusal_of(ProviderApi::openai_responses, body_edit([](json& b) { b["stream"] = "yes"; })),
              json::parse(R"({"error":{"message":"Invalid type for 'stream': expected a boolean, but got a string instead.",)"
                          R"("type":"invalid_request_error","param":"stream","code":"invalid_type"}})"));
    EXPECT_EQ(refusal_of(ProviderApi::gemini_generate_content, body_edit([](json& b) { b["tool_choice"] = "auto"; })),
              json::parse(R"({"error":{"code":400,"message":"Invalid JSON payload received. Unknown name \"tool_choice\": )"
                          R"(Cannot find field.","status":"INVALID_ARGUMENT"}})"));
}

// Each route's client, streamed and whole, sends bodies its service accepts: with the
// tools of a conversation that called two of them, and with no tool at all.
class StrictProviderClient : public ::testing::TestWithParam<StrictProviderRoute> {};

TEST_P(StrictProviderClient, BuiltBodiesPassTheServicesRules) {
    const auto& route = GetParam();
    // The server must exist before the setting, which needs its base_url. Locals are destroyed in
    // reverse order, so the environment guard goes first and the server is still there while the
    // setting points at it.
    orvel::testing::StrictProviderServer server(route.api);
    orvel::testing::ScopedEnvironment env(route.base_url_setting, server.base_url());
    const auto settings = route.settings();

    auto with_tools = orvel::quarn::testing::shared_conversation(route.model);
    // The copy keeps the model and the other request fields the same, so the two requests differ
    // only in tools and messages. Clearing the definitions alone would not do: the shared
    // conversation holds earlier tool calls, so its messages are replaced by a plain system and
    // user pair.
    auto without_tools = with_tools;
    without_tools.tool_definitions.clear();
    without_tools.messages = {{"system", {}, "You are Quarn.", std::nullopt}, {"user", {}, "Say hi.", std::nullopt}};

    // The order of this loop and of the two calls inside it fixes the order of the recorded
    // bodies: 0 is streamed with tools, 1 whole with tools, 2 streamed without tools and 3 whole
    // without tools. The index checks at the end depend on it.
    for (const auto* request : {&with_tools, &without_tools}) {
        std::string streamed_text;
        auto streamed = stream_provider_chat_completion(settings, *request, [&](std::string_view piece) {
            streamed_text.append(piece);
        });
        ASSERT_TRUE(streamed) << streamed.error();
        EXPECT_FALSE(streamed->fell_back);
        EXPECT_EQ(streamed->reply.text, "Hello from the strict loopback model.");
        auto whole = request_provider_chat_completion(settings, *request);
        ASSERT_TRUE(whole) << whole.error();
        EXPECT_EQ(whole->text, "Hello from the strict loopback model.");
    }
    // Refusals are reported before the count is asserted, so a short count comes with the rule and
    // error body that explain it. ADD_FAILURE does not stop the test, which lets several refusals
    // show at once.
    for (const auto& refusal : server.refusals()) ADD_FAILURE() << refusal.rule << ": " << refusal.body;
    const auto bodies = server.accepted_bodies();
    // Two conversations times two calls gives four. An additional accepted request, such as a
    // repeat, would fail this too. The assertion is fatal because the checks below index up to 3.
    ASSERT_EQ(bodies.size(), 4u);
    // Without tools, no route names tools or a tool choice at all.
    EXPECT_FALSE(bodies[2].contains("tools") || bodies[2].contains("tool_choice")) << bodies[2].dump();
    EXPECT_FALSE(bodies[3].contains("tools") || bodies[3].contains("tool_choice")) << bodies[3].dump();
    // Guards the two checks above against passing for the wrong reason: if the client left tools
    // out of every request, those would still hold, but this one would not.
    EXPECT_TRUE(bodies[0].contains("tools")) << bodies[0].dump();
}

// Tests are labelled with the route's name rather than its provider, because OpenAI and ChatGPT
// both give "OpenAI" as provider and GoogleTest needs unique names. A new label must consist of
// letters, digits or underscores. The routes do not include openai_responses, so in these tests
// that API is covered by the rule cases alone.
INSTANTIATE_TEST_SUITE_P(Routes, StrictProviderClient, ::testing::ValuesIn(kStrictProviderRoutes),
                         orvel::testing::strict_route_test_name);

}  // namespace
}  // namespace orvel::quarn
