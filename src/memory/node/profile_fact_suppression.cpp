#include "memory/node/profile_fact_suppression.h"

#include <algorithm>

#include "core/text.h"
#include "memory/node/memory_detection_patterns.h"
#include "memory/node/memory_node_ids.h"
#include "memory/node/memory_node_text.h"
#include "memory/node/memory_text_redaction.h"

namespace orvel {

namespace {

std::string suppression_payload_key(std::string_view payload_json) {
    const auto payload = nlohmann::json::parse(payload_json, nullptr, false);
    if (payload.is_discarded() || !payload.is_object()) return {};
    const auto key = payload.find("key");
    return key != payload.end() && key->is_string() ? key->get<std::string>() : std::string();
}

}  // namespace

Result<std::optional<std::string>> parse_profile_fact_stable_id(std::string_view memory_id) {
    constexpr std::string_view prefix = "profile_fact:";
    if (!memory_id.starts_with(prefix)) return std::nullopt;
    const auto rest = memory_id.substr(prefix.size());
    const auto canonical = canonicalize_memory_fact_key(rest);
    if (canonical.empty() || canonical != rest)
        return fail("continuity profile_fact stable id contains a non-canonical key");
    return std::string(rest);
}

std::set<std::string, std::less<>> fold_profile_fact_suppressions(const std::vector<ProfileFactSuppressionRow>& rows) {
    std::set<std::string, std::less<>> suppressed;
    for (const auto& row : rows) {
        auto key = suppression_payload_key(row.payload_json);
        if (row.event_type == profile_fact_suppressed_event) suppressed.insert(std::move(key));
        else suppressed.erase(key);
    }
    return suppressed;
}

Result<std::optional<ProfileFactSuppressionEvent>> plan_profile_fact_suppression_event(
    const ProfileFactSuppressionRequest& request, const std::vector<ProfileFactSuppressionRow>& history,
    const Clock& clock) {
    const auto key = canonicalize_memory_fact_key(request.key);
    if (key.empty() || count_unicode_scalars(trim_unicode_whitespace(request.reason)) < 3)
        return fail("fact suppression requires a key and a reason of at least 3 characters");
    if (fold_profile_fact_suppressions(history).contains(key) == request.suppressed) return std::nullopt;

    ProfileFactSuppressionEvent event;
    event.event_type = std::string(request.suppressed ? profile_fact_suppressed_event : profile_fact_unsuppressed_event);
    const auto derived_from = key + ":" + request.reason + ":" + request.actor_id + ":" + request.timestamp;
    event.event_id = event.event_type + ":" + sha256_hex_of_text(derived_from);
    const auto taken = [&](const std::string& id) {
        return std::ranges::any_of(history, [&](const ProfileFactSuppressionRow& row) { return row.event_id == id; });
    };
    if (taken(event.event_id)) {
        const auto earlier = std::ranges::count_if(history, [&](const ProfileFactSuppressionRow& row) {
            return suppression_payload_key(row.payload_json) == key;
        });
        event.event_id =
            event.event_type + ":" + sha256_hex_of_text(derived_from + ":" + std::to_string(earlier));
    }
    const auto agent = canonicalize_memory_fact_key(request.agent_id);
    event.agent_id = agent.empty() ? "quarn" : agent;
    event.conversation_id = request.conversation_id;
    event.payload = nlohmann::json::object({{"actorId", redact_memory_text(request.actor_id, 120)},
                                            {"actorKind", "user"},
                                            {"key", key},
                                            {"reason", canonicalize_memory_fact_key(request.reason)}});
    event.created_at = normalize_turn_timestamp(request.timestamp, clock);
    return event;
}

}  // namespace orvel
