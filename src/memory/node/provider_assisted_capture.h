#pragma once
// Both sides of the background review exchange with a model provider: the
// prompt built for a batch of queued turns, and the strict reading of the
// untrusted reply into redacted, de-duplicated fact candidates. Nothing fails:
// an unusable reply gives fewer (or no) candidates.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "memory/node/memory_capture_records.h"

namespace orvel {

struct CognitionReviewMessage {
    std::string activity_id;
    std::string role;
    std::string project_id;
    std::string agent_id;
    std::string conversation_id;
    std::string content_summary;
    std::string task_id;
    std::optional<std::string> source_message_id;
};

struct CognitionReviewRequest {
    std::vector<CognitionReviewMessage> messages;
    std::vector<std::string> canonical_kinds;
    std::size_t max_candidates = 8;
};

struct ProviderAssistedCandidate {
    std::string key;
    std::string value;
    std::string category;
    std::string reason;
    std::string source_activity_id;
    std::string assertion;  // "observed" (from an agent message) or "user_asserted"
    double confidence = 0.7;
    ProfileFactScope scope = ProfileFactScope::user_global;

    bool operator==(const ProviderAssistedCandidate&) const = default;
};

const std::vector<std::string>& default_cognition_kinds();
std::string build_cognition_review_prompt(const CognitionReviewRequest& request);
// The JSON value of a reply, fences and prose around the outermost braces removed.
std::optional<nlohmann::json> extract_model_json_object(std::string_view reply);
std::vector<ProviderAssistedCandidate> parse_provider_assisted_candidates(std::string_view reply,
                                                                          const CognitionReviewRequest& request);

}  // namespace orvel
