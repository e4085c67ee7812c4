#include "ombrel/pellion/pellion_remote_terminal.h"

#include <array>

#include <fmt/format.h>

#include "core/json.h"
#include "core/json_text_reader.h"

namespace orvel {

nlohmann::json PersistedPellionTerminal_to_json_value(const PersistedPellionTerminal& terminal) {
    return nlohmann::json{{"requestId", terminal.request_id},
                          {"sessionId", terminal.session_id},
                          {"runtimeId", terminal.runtime_id},
                          {"modelId", terminal.model_id},
                          {"outcome", terminal.outcome},
                          {"summary", terminal.summary},
                          {"finalText", terminal.final_text ? nlohmann::json(*terminal.final_text) : nlohmann::json()}};
}

Result<PersistedPellionTerminal> PersistedPellionTerminal_deserialize(std::string_view text) {
    PersistedPellionTerminal terminal;
    std::array<TextField, 7> fields{text_field("requestId", terminal.request_id),
                                    text_field("sessionId", terminal.session_id),
                                    text_field("runtimeId", terminal.runtime_id),
                                    text_field("modelId", terminal.model_id),
                                    text_field("outcome", terminal.outcome),
                                    text_field("summary", terminal.summary),
                                    optional_text_field("finalText", terminal.final_text)};
    // The array form names a surplus by its length, as the value reader does.
    if (const auto first = text.find_first_not_of(" \t\r\n"); first != std::string_view::npos && text[first] == '[') {
        if (auto value = parse_json_strict(text); value && value->is_array() && value->size() > fields.size())
            return fail(fmt::format("invalid length {}, expected fewer elements in array", value->size()));
    }
    TRY(read_whole_text(text, [&](JsonTextReader& reader) {
        return read_text_record(reader, "PersistedPellionTerminal", fields);
    }));
    return terminal;
}

bool is_completed_pellion_terminal(const PersistedPellionTerminal& terminal) {
    return terminal.outcome == "ok" && terminal.final_text && !terminal.final_text->empty();
}

}  // namespace orvel
