#pragma once
// The user's suppression of profile fact keys, as event rows the node store
// appends and folds. Pure: the store reads the suppression rows in sequence
// order, asks for the event to append (if any) and appends it.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/time.h"

namespace orvel {

inline constexpr std::string_view profile_fact_suppressed_event = "profile.fact.suppressed";
inline constexpr std::string_view profile_fact_unsuppressed_event = "profile.fact.unsuppressed";

// The key of a "profile_fact:<key>" memory id; nothing for any other id;
// "continuity profile_fact stable id contains a non-canonical key" when the
// key is empty or not in its canonical form.
Result<std::optional<std::string>> parse_profile_fact_stable_id(std::string_view memory_id);

// One stored suppression or restore event, as the store reads it back.
struct ProfileFactSuppressionRow {
    std::string event_type;
    std::string event_id;
    std::string payload_json;
};

// The keys suppressed now: the last event of each key decides. A payload that
// is not JSON, or has no string "key", counts for the empty key.
std::set<std::string, std::less<>> fold_profile_fact_suppressions(const std::vector<ProfileFactSuppressionRow>& rows);

struct ProfileFactSuppressionRequest {
    std::string key;
    bool suppressed = true;
    std::string reason;
    std::string actor_id;
    std::string agent_id;
    std::optional<std::string> conversation_id;
    std::string timestamp;
};

struct ProfileFactSuppressionEvent {
    std::string event_type;
    std::string event_id;
    std::string agent_id;
    std::optional<std::string> conversation_id;
    nlohmann::json payload;  // actorId, actorKind, key, reason
    std::string created_at;
};

// The event that records the request, or nothing when the key is already in
// the requested state. When the derived id is already taken by an earlier
// event (suppress, restore and suppress again within one millisecond), the id
// is made distinct so the newest intent is kept rather than ignored.
Result<std::optional<ProfileFactSuppressionEvent>> plan_profile_fact_suppression_event(
    const ProfileFactSuppressionRequest& request, const std::vector<ProfileFactSuppressionRow>& history,
    const Clock& clock);

}  // namespace orvel
