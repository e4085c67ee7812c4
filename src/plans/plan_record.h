#pragma once
// A plan: a piece of work saved from a Pellion conversation that a Coding session
// later picks up. Stored and answered as one compact JSON object.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace orvel {

struct PlanAttachment {
    std::string id;
    std::string kind;
    std::string name;
    std::string mime_type;
    std::optional<std::string> bytes_path;
    std::optional<std::string> inline_data;
    std::int64_t created_at = 0;
    bool operator==(const PlanAttachment&) const = default;
};

struct Plan {
    std::string id;
    std::string title;
    std::string body;
    std::string source_kind;
    std::string source_id;
    std::vector<PlanAttachment> attachments;
    std::string status;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::string> picked_up_by;
    std::optional<std::int64_t> picked_up_at;
    bool operator==(const Plan&) const = default;
};

// Every key in field order, nulls written; "/" and non-ASCII raw.
std::string Plan_serialize(const Plan& plan);
// Stored text: object or 11-value array; duplicate keys refused; errors carry the position.
Result<Plan> Plan_deserialize(std::string_view text);
// A parsed argument value: keys in byte order, no position in the errors.
Result<Plan> Plan_deserialize_value(const nlohmann::json& value);

}  // namespace orvel
