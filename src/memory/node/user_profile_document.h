#pragma once
// The user profile document: a read-only Markdown view of the active profile
// facts, rendered on demand and never stored, and its JSON records.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/time.h"
#include "memory/store/memory_record.h"

namespace orvel {

struct UserProfileFact {
    std::string key;
    std::string value;
    std::string source;
    double confidence = 0.0;
    std::optional<std::string> fresh_until;
    MemoryAssertionState assertion_state = MemoryAssertionState::active;
    std::int64_t revision = 0;
    std::string updated_at;

    bool operator==(const UserProfileFact&) const = default;
};

struct UserProfileDocument {
    std::string markdown;
    std::vector<UserProfileFact> facts;  // newest first, then by key
    std::string rendered_at;
};

struct QuarnDocument {
    std::string memory_id;
    std::string markdown;
    std::int64_t revision = 0;
    std::string updated_at;
};

inline constexpr std::string_view profile_fact_id_prefix = "profile_fact:";

// A fact for an active "profile_fact:" record with a non-empty valid value.
std::optional<UserProfileFact> user_profile_fact_from_record(const MemoryRecord& record);

UserProfileDocument render_user_profile_markdown(std::vector<UserProfileFact> facts, const Clock& clock);

// "Preferred name" for preferred_name: "_" and "-" as spaces, an ASCII first letter upper-cased.
std::string user_profile_fact_label(std::string_view key);
// The confidence clamped to 0..1 as a whole percentage.
std::string user_profile_confidence_percent(double confidence);

std::string write_user_profile_fact_json(const UserProfileFact& fact);
std::string write_user_profile_document_json(const UserProfileDocument& document);
std::string write_quarn_document_json(const QuarnDocument& document);

}  // namespace orvel
