#include "memory/node/provider_assisted_capture.h"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "memory/node/memory_detection_patterns.h"
#include "memory/node/memory_node_text.h"
#include "memory/node/memory_text_redaction.h"

namespace orvel {

namespace {

constexpr std::size_t max_review_items = 8;

std::size_t review_candidate_limit(std::size_t max_candidates) {
    return max_candidates == 0 ? 1 : std::min(max_candidates, max_review_items);
}

std::string member_text(const nlohmann::json& item, const char* name) {
    const auto found = item.find(name);
    return found != item.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Only the first sentence: cut after the first ".", "!" or "?" that is not the last character.
std::string first_sentence(std::string text) {
    if (text.size() < 2) return text;
    const auto end = text.find_first_of(".!?");
    if (end != std::string::npos && end < text.size() - 1) text.resize(end + 1);
    return text;
}

ProfileFactScope review_scope(std::string_view text, bool has_project) {
    const auto scope = lower_ascii(trim_unicode_whitespace(text));
    if (scope == "user" || scope == "global" || scope == "user_global") return ProfileFactScope::user_global;
    if (scope == "agent" || scope == "agent_scoped") return ProfileFactScope::agent_scoped;
    if (scope == "project" || scope == "project_scoped")
        return has_project ? ProfileFactScope::project_scoped : ProfileFactScope::agent_scoped;
    if (scope == "conversation_scoped") return ProfileFactScope::conversation_scoped;
    return has_project ? ProfileFactScope::project_scoped : ProfileFactScope::user_global;
}

}  // namespace

const std::vector<std::string>& default_cognition_kinds() {
    static const std::vector<std::string> kinds = {
        "identity",     "preference", "provider_preference", "communication_style", "workflow_preference",
        "design_preference", "project", "project_preference", "task", "goal", "decision", "opinion",
        "relationship", "schedule",   "owned_asset",         "canonical_source",    "infrastructure",
        "application_context"};
    return kinds;
}

std::string build_cognition_review_prompt(const CognitionReviewRequest& request) {
    const auto& kinds = request.canonical_kinds.empty() ? default_cognition_kinds() : request.canonical_kinds;
    std::string joined_kinds;
    for (std::size_t index = 0; index < kinds.size(); ++index) {
        if (index > 0) joined_kinds += ", ";
        joined_kinds += kinds[index];
    }
    std::vector<std::string> lines = {
        "ORVEL Node continuous-capture analyzer (Tier 2, background cognitive pass).",
        "Extract DURABLE knowledge worth remembering across future, unrelated conversations.",
        "Return JSON ONLY. No prose, no markdown, no code fences, no chain-of-thought.",
        R"(Schema: {"candidates":[{"category":"...","key":"snake_case_key","value":"one self-contained sentence","confidence":0.0,"scope":"user_global|project_scoped|agent_scoped","reason":"short_label","sourceActivityId":"..."}]})",
        "Rules:",
        "- Return ONLY structured candidates. Never return chat text, transcripts, secrets, API keys, tokens, or "
        "reasoning.",
        "- Each value MUST be a single self-contained sentence <= 200 chars, understandable with no other context.",
        "- At most " + std::to_string(review_candidate_limit(request.max_candidates)) +
            R"( candidates total. Return {"candidates":[]} when nothing durable is present.)",
        "- Never capture secrets, API keys, tokens, passwords, credentials, or private keys.",
        "- Never capture an identity or name claim from an agent/assistant message; only a user may assert their own "
        "identity.",
        "- scope: user_global = true for every project/agent; project_scoped = specific to the active project (only "
        "when a projectId is present); agent_scoped = specific to one agent.",
        "- category MUST be one of: " + joined_kinds + ".",
        "- sourceActivityId MUST be copied verbatim from the message the fact came from.",
        "",
        "Messages:",
    };
    for (std::size_t index = 0; index < request.messages.size() && index < max_review_items; ++index) {
        const auto& message = request.messages[index];
        lines.push_back("- activityId: " + redact_memory_text_prefix(message.activity_id, 160));
        lines.push_back(std::string("  role: ") + (message.role == "agent" ? "agent" : "user"));
        lines.push_back("  projectId: " + redact_memory_text_prefix(message.project_id, 120));
        lines.push_back("  agent: " + redact_memory_text_prefix(message.agent_id, 80));
        lines.push_back("  content: " + redact_memory_text_prefix(message.content_summary, 1200));
    }
    const auto prompt = join_memory_lines(lines);
    return std::string(trim_unicode_whitespace(prompt));
}

std::optional<nlohmann::json> extract_model_json_object(std::string_view reply) {
    std::string_view text = trim_unicode_whitespace(reply);
    if (text.empty()) return std::nullopt;
    if (text.starts_with("```")) {
        const auto rest = text.substr(text.starts_with("```json") ? 7 : 3);
        if (const auto fence = rest.find("```"); fence != std::string_view::npos)
            text = trim_unicode_whitespace(rest.substr(0, fence));
    }
    const auto open = text.find('{');
    const auto close = text.rfind('}');
    if (open != std::string_view::npos && close != std::string_view::npos && open < close)
        text = text.substr(open, close - open + 1);
    // A model's words are read as any outside program's: the strict reader, which also
    // refuses a reply nested deeper than redaction walks.
    auto parsed = parse_json_strict(text, static_cast<int>(max_redacted_json_depth));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::vector<ProviderAssistedCandidate> parse_provider_assisted_candidates(std::string_view reply,
                                                                          const CognitionReviewRequest& request) {
    std::vector<ProviderAssistedCandidate> out;
    const auto value = extract_model_json_object(reply);
    if (!value || !value->is_object()) return out;
    const nlohmann::json* items = nullptr;
    if (const auto found = value->find("candidates"); found != value->end()) items = &*found;
    else if (const auto fallback = value->find("structured_candidates"); fallback != value->end()) items = &*fallback;
    if (!items || !items->is_array()) return out;

    std::map<std::string, const CognitionReviewMessage*, std::less<>> by_activity;
    for (const auto& message : request.messages) by_activity[message.activity_id] = &message;
    const CognitionReviewMessage* sole = request.messages.size() == 1 ? &request.messages.front() : nullptr;

    const auto limit = review_candidate_limit(request.max_candidates);
    std::set<std::string, std::less<>> claimed_keys;
    for (std::size_t index = 0; index < items->size() && index < limit; ++index) {
        const auto& item = (*items)[index];
        if (!item.is_object()) continue;
        const auto category = canonicalize_analyzer_key(member_text(item, "category"));
        const auto given_key = member_text(item, "key");
        const auto key = canonicalize_analyzer_key(given_key.empty() ? category : given_key);
        if (key.empty() || !claimed_keys.insert(key).second) continue;

        const auto raw_value = member_text(item, "value");
        const auto clipped = redact_memory_text_prefix(raw_value, 400);
        // Redaction already hides credential-shaped tokens, so look for them in
        // the reply's own words: such an item is dropped, not kept redacted.
        if (clipped.empty() || contains_secret_marker(clipped) ||
            contains_credential_shaped_token(utf8_prefix_scalars(raw_value, 400)))
            continue;
        const auto sentence = first_sentence(
            collapse_unicode_white_space(trim_unicode_whitespace(clipped)));
        auto fact_value = redact_memory_text(sentence, 200);
        if (fact_value.empty()) continue;

        std::string source_text;
        if (const auto found = item.find("sourceActivityId"); found != item.end() && found->is_string())
            source_text = found->get<std::string>();
        else if (sole)
            source_text = sole->activity_id;
        auto source = redact_memory_text_prefix(source_text, 160);
        const CognitionReviewMessage* message = sole;
        if (const auto found = by_activity.find(source); found != by_activity.end()) message = found->second;

        bool agent_sourced = false;
        if (message && message->role == "agent") {
            if (category == "identity" || pattern_found(tier2_identity_claim_pattern(), fact_value)) continue;
            agent_sourced = true;
        }
        const bool has_project = message && !message->project_id.empty();

        ProviderAssistedCandidate candidate;
        candidate.key = key;
        candidate.value = std::move(fact_value);
        candidate.category = category;
        const auto reason = item.find("reason");
        candidate.reason = canonicalize_analyzer_key(reason != item.end() && reason->is_string()
                                                         ? reason->get<std::string>()
                                                         : std::string("provider_assisted_capture"));
        candidate.source_activity_id = std::move(source);
        candidate.assertion = agent_sourced ? "observed" : "user_asserted";
        if (const auto confidence = item.find("confidence"); confidence != item.end() && confidence->is_number())
            candidate.confidence = std::clamp(confidence->get<double>(), 0.0, 1.0);
        candidate.scope = review_scope(member_text(item, "scope"), has_project);
        out.push_back(std::move(candidate));
    }
    return out;
}

}  // namespace orvel
