/*
 * Scripts a chat model by registering two routes on the loopback server when the provider is
 * constructed. The chat route parses the body, lets the two helpers choose between a tool call and
 * text, and hands the reply to the shared encoder. The only state kept from one chat request to
 * the next is an atomic counter, which varies the text and numbers the encoded reply.
 */
#include "seasoned/seasoned_provider.h"

#include <nlohmann/json.hpp>

#include "fixtures/strict_provider_rules.h"
#include "fixtures/strict_provider_server.h"

namespace orvel::seasoned {
namespace {

using testing::LoopbackResponse;
using testing::ProviderApi;
using testing::RecordedRequest;

// The provider-safe name of the memory tool the request offers, if any.
std::optional<std::string> offered_memory_tool(const nlohmann::json& body) {
    for (const auto& tool : body.value("tools", nlohmann::json::array())) {
        const auto name = tool.value("function", nlohmann::json::object()).value("name", std::string());
        // The first name containing both substrings wins, in lower case only, and is returned
        // unchanged so the call names the tool exactly as the request did.
        if (name.find("memory") != std::string::npos && name.find("read") != std::string::npos) return name;
    }
    return std::nullopt;
}

// The last message the request carries: a tool result is answered with text.
bool asks_for_a_lookup(const nlohmann::json& body) {
    const auto& messages = body.value("messages", nlohmann::json::array());
    if (messages.empty()) return false;
    const auto& last = messages.back();
    // After a tool call the last message is the tool's result, not the user's, so the next answer
    // is text and the turn can end.
    if (last.value("role", std::string()) != "user" || !last.contains("content")) return false;
    // Content may also be an array of parts; dumping it to JSON text lets one search cover both
    // forms.
    const auto content = last["content"].is_string() ? last["content"].get<std::string>() : last["content"].dump();
    return content.find("look it up") != std::string::npos;
}

}  // namespace

SeasonedProvider::SeasonedProvider() {
    http_.on("GET", "/v1/models", [](const RecordedRequest&) {
        nlohmann::json data = nlohmann::json::array();
        for (const auto& id : testing::openai_catalogue_model_ids())
            data.push_back({{"id", id}, {"object", "model"}, {"created", 1700000000}, {"owned_by", "openai"}});
        return LoopbackResponse::json(200, nlohmann::json{{"object", "list"}, {"data", std::move(data)}}.dump());
    });
    http_.on("POST", "/v1/chat/completions", [this](const RecordedRequest& request) {
        http_.clear_requests();
        // With exceptions off, malformed JSON gives a discarded value that fails is_object(), so
        // it still gets a text reply under the default model.
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        const auto serial = answers_.fetch_add(1);
        testing::ScriptedModelReply reply;
        const auto tool = body.is_object() ? offered_memory_tool(body) : std::nullopt;
        if (tool && asks_for_a_lookup(body)) {
            reply.tool_calls.push_back({*tool, {{"query", "garage"}, {"maxResults", 3}}, std::nullopt});
        } else {
            // The number runs from 2 to 8: serial 0 gives 2, serial 6 gives 8 and serial 7 gives 2
            // again.
            reply.text = "Here is what I found: " + std::to_string(serial % 7 + 2) +
                         " notes match, and the most recent one is from last week. The short version: keep the "
                         "shelves clear, book the train early and send the quote on Friday.";
        }
        const auto model = body.is_object() ? body.value("model", std::string("gpt-4.1-mini")) : "gpt-4.1-mini";
        const bool stream = body.is_object() && body.value("stream", false);
        return testing::encode_provider_reply(ProviderApi::openai_chat, reply, model, stream, serial);
    });
}

}  // namespace orvel::seasoned
