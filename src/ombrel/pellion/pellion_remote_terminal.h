#pragma once
// How a phone-requested turn ended on this desktop, as the session driver reports
// it and as the turn row keeps it (sealed) until the phone has been told.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace orvel {

struct PersistedPellionTerminal {
    std::string request_id;
    std::string session_id;
    std::string runtime_id;  // "runtime.pellion.<runtime kind>"
    std::string model_id;
    std::string outcome;     // "ok", "cancelled", "interrupted"; anything else failed
    std::string summary;
    std::optional<std::string> final_text;
    bool operator==(const PersistedPellionTerminal&) const = default;
};

// Exactly the seven keys; finalText is null when absent.
nlohmann::json PersistedPellionTerminal_to_json_value(const PersistedPellionTerminal& terminal);
// An object (unknown keys skipped, a repeated key refused) or the seven values in
// field order; the texts of the strict record reader.
Result<PersistedPellionTerminal> PersistedPellionTerminal_deserialize(std::string_view text);

// "ok" with a final text that is not empty.
bool is_completed_pellion_terminal(const PersistedPellionTerminal& terminal);

}  // namespace orvel
