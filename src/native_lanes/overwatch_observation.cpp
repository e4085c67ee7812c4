#include "native_lanes/overwatch_observation.h"

#include "core/json_text_reader.h"
#include "core/text.h"
#include "core/utf8.h"
#include "overwatch/overwatch_observation_prompt.h"

namespace orvel {

namespace overwatch_observation {

std::size_t scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++count) at += utf8::decode_at(text, at).length;
    return count;
}

bool is_one_of(std::string_view value, std::initializer_list<std::string_view> names) {
    for (auto name : names)
        if (value == name) return true;
    return false;
}

}  // namespace overwatch_observation

nlohmann::ordered_json OverwatchObservation_to_json(const OverwatchObservation& observation) {
    nlohmann::ordered_json out;
    out["transition"] = observation.transition;
    out["summary"] = observation.summary;
    out["confidence"] = observation.confidence;
    return out;
}

quarn::ProviderChatRequest build_overwatch_observation_request(std::string_view model, const WorkSnapshot& snapshot) {
    quarn::ProviderChatRequest request;
    request.model = std::string(model);
    quarn::ProviderChatMessage message;
    message.role = "user";
    message.content = build_overwatch_observation_prompt(snapshot);
    request.messages.push_back(std::move(message));
    return request;
}

std::optional<OverwatchObservation> parse_overwatch_observation(const std::optional<std::string>& reply_text) {
    const std::string text = reply_text.value_or("");
    const auto trimmed = trim_unicode_whitespace(text);
    auto value = read_json_document(trimmed, 128);
    if (!value || !value->is_object()) return std::nullopt;
    const auto transition = value->find("transition");
    const auto summary = value->find("summary");
    if (transition == value->end() || !transition->is_string() || summary == value->end() || !summary->is_string())
        return std::nullopt;
    OverwatchObservation observation;
    observation.transition = std::string(trim_unicode_whitespace(transition->get_ref<const std::string&>()));
    observation.summary = std::string(trim_unicode_whitespace(summary->get_ref<const std::string&>()));
    const auto confidence = value->find("confidence");
    observation.confidence = lower_ascii(trim_unicode_whitespace(
        confidence != value->end() && confidence->is_string() ? confidence->get_ref<const std::string&>() : "low"));
    const auto length = overwatch_observation::scalar_count(observation.summary);
    if (length == 0 || length > 400) return std::nullopt;
    if (!overwatch_observation::is_one_of(observation.transition, {"blocked", "observe", "terminal", "waitingOnYou",
                                                                   "verifiedDone", "observationLost",
                                                                   "evidenceRejected"}))
        return std::nullopt;
    if (!overwatch_observation::is_one_of(observation.confidence, {"low", "medium", "high"})) return std::nullopt;
    return observation;
}

}  // namespace orvel
