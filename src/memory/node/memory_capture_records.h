#pragma once
// The records of the fact capture path: the user turn as the command layer
// hands it over, one candidate fact, its scope and the outcome of a capture.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

struct ProfileFactCaptureTurn {
    std::string account_principal_id;
    std::string origin_device_id;
    std::string session_text;  // carried along; capture does not read it
    std::string agent_id;
    std::string conversation_id;
    std::string source_kind;
    std::string text;
    std::vector<std::string> recent_messages;
    std::string created_at;
    std::optional<std::string> source_message_id;
    std::optional<std::string> project_id;
};

enum class ProfileFactScope { user_global, project_scoped, agent_scoped, conversation_scoped };

std::string_view profile_fact_scope_text(ProfileFactScope scope);

struct ProfileFactCandidate {
    std::string key;
    std::string value;
    std::string category;
    std::string confidence;
    std::string provenance;
    std::string source_agent;
    std::string reason;
    std::optional<std::string> source_activity_id;
    ProfileFactScope scope = ProfileFactScope::user_global;

    bool operator==(const ProfileFactCandidate&) const = default;
};

// Category equal to the key, confidence "high", provenance "user_stated", no
// source agent or activity, scope user_global.
ProfileFactCandidate create_profile_fact_candidate(std::string key, std::string value, std::string reason);

enum class CaptureOutcomeStatus { accepted = 0, skipped = 1, blocked = 2, failed = 3 };

struct ProfileFactCaptureOutcome {
    std::string reason;
    std::optional<std::string> memory_id;
    std::optional<std::string> key;
    CaptureOutcomeStatus status = CaptureOutcomeStatus::skipped;

    bool operator==(const ProfileFactCaptureOutcome&) const = default;
};

ProfileFactCaptureOutcome skipped_capture_outcome(std::string reason);
ProfileFactCaptureOutcome blocked_capture_outcome(std::string reason);

}  // namespace orvel
