#include "memory/node/context_fact_scoring.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/time.h"
#include "memory/node/memory_detection_patterns.h"
#include "memory/node/memory_node_text.h"
#include "memory/node/memory_text_redaction.h"
#include "memory/node/turn_fact_capture.h"

namespace orvel {

namespace {

bool holds(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

template <std::size_t N>
bool holds_any(std::string_view text, const std::array<std::string_view, N>& words) {
    return std::ranges::any_of(words, [&](std::string_view word) { return holds(text, word); });
}
template <std::size_t N>
bool starts_with_any(std::string_view text, const std::array<std::string_view, N>& prefixes) {
    return std::ranges::any_of(prefixes, [&](std::string_view prefix) { return text.starts_with(prefix); });
}

constexpr std::array<std::string_view, 12> design_words = {"design",  "ui",     "ux",        "visual",
                                                           "theme",   "palette", "color",     "colors",
                                                           "wallpaper", "mockup", "layout",    "polish"};
constexpr std::array<std::string_view, 10> project_words = {"project", "task",   "bug",      "build",   "docs",
                                                            "source",  "branch", "worktree", "release", "preview"};
constexpr std::array<std::string_view, 16> workflow_words = {
    "workflow", "handoff", "build",  "agent prompt", "code block", "copyable", "task",  "project",
    "proof",    "commit",  "agent",  "agents",       "routing",    "codex",    "hermes", "quarn"};
constexpr std::array<std::string_view, 11> routing_words = {"agent", "agents", "routing", "codex",   "hermes",    "quarn",
                                                            "kesh",  "pellion", "dash",  "foreman", "specialist"};
constexpr std::array<std::string_view, 17> family_words = {
    "dad",   "father", "mom",      "mother",  "parent",      "family",     "wife",     "husband",    "partner",
    "son",   "daughter", "brother", "sister", "grandpa",     "grandma",    "grandfather", "grandmother"};
constexpr std::array<std::string_view, 6> contact_words = {"friend", "contact", "email", "e-mail", "phone", "name"};
constexpr std::array<std::string_view, 17> location_words = {
    "source", "file",   "path", "directory", "folder", "repo",    "repository", "workspace", "worktree",
    "canonical", "ip",  "server", "host",    "website", "site",   "domain",     "url"};
constexpr std::array<std::string_view, 9> interest_words = {"program",    "tool",   "hobby",   "hobbies",  "workflow",
                                                            "preference", "prefer", "opinion", "framework"};

constexpr std::array<std::string_view, 12> operational_key_prefixes = {
    "bridge_",    "external_bridge_", "runtime_",          "topology_",
    "tool_send_", "toolsend_",        "tool_call_",        "work_order_",
    "operational_", "provider_compute_", "memory_injection_trace_", "context_card_"};

constexpr std::array<std::string_view, 16> stable_key_prefixes = {
    "family_",           "travel_",        "hobby_",      "contact_",          "source_path_",   "network_location_",
    "website_",          "preferred_program_", "agentic_framework_", "owned_asset_", "decision_", "durable_note_",
    "business_idea_",    "goal_",          "opinion_",    "user_opinion_"};

double keyword_score(const MemoryNodeContextRequest& request, const ContextFactCandidate& candidate,
                     std::string_view lowered_request) {
    const auto& key = candidate.key;
    const auto key_term = [&] { return text_shares_request_term(key, lowered_request); };
    const auto value_term = [&] { return text_shares_request_term(candidate.value, lowered_request); };
    if (key == "preferred_name") return 0.96;
    if (key == "communication_style") return 0.88;
    if (key == "safety_preference" || key == "privacy_preference") return 0.86;
    if (key == "design_preference") return holds_any(lowered_request, design_words) ? 0.78 : 0.0;
    if (key == "project_preference")
        return request.project_id && !request.project_id->empty() && holds_any(lowered_request, project_words) ? 0.74
                                                                                                               : 0.0;
    if (key == "workflow_preference") return holds_any(lowered_request, workflow_words) ? 0.76 : 0.0;
    if (key == "agent_routing_preference") return holds_any(lowered_request, routing_words) ? 0.76 : 0.0;
    if (key.starts_with("family_") || key.starts_with("travel_"))
        return holds_any(lowered_request, family_words) || key_term() || value_term() ? 0.84 : 0.0;
    if (key.starts_with("contact_")) return holds_any(lowered_request, contact_words) || key_term() ? 0.80 : 0.0;
    if (starts_with_any(key, std::array<std::string_view, 3>{"source_path_", "network_location_", "website_"}))
        return holds_any(lowered_request, location_words) || key_term() ? 0.82 : 0.0;
    if (starts_with_any(key, std::array<std::string_view, 3>{"preferred_program_", "hobby_", "agentic_framework_"}))
        return holds_any(lowered_request, interest_words) || key_term() ? 0.76 : 0.0;
    return key_term() || value_term() ? 0.60 : 0.0;
}

double provider_score(const MemoryNodeContextRequest& request, std::string_view memory_id) {
    if (!request.provider_compute_candidates) return 0.0;
    for (const auto& scored : *request.provider_compute_candidates)
        if (scored.memory_id == memory_id) return std::min(0.86, std::max(0.0, 0.28 * scored.score + 0.56));
    return 0.0;
}

double age_penalty(std::string_view updated_at, TurnTime turn_time) {
    const auto updated = parse_rfc3339(updated_at);
    if (!updated) return 0.0;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(turn_time - *updated).count();
    if (seconds <= 0) return 0.0;
    return static_cast<double>(seconds) / 86400.0 * 0.015;
}

ContextFactDecision rejected_decision(const ContextFactCandidate& candidate, std::string_view reason, double score) {
    return ContextFactDecision{candidate.record.memory_id, candidate.key,  std::string(reason), std::string(reason),
                               score,                      candidate.similarity, false};
}

}  // namespace

ContextFactCandidate build_context_fact_candidate(const MemoryRecord& record,
                                                  const std::optional<LexicalVector>& request_vector,
                                                  const LexicalEmbeddingIndex& index) {
    constexpr std::string_view profile_fact_prefix = "profile_fact:";
    ContextFactCandidate candidate;
    candidate.record = record;
    const auto& data = record.data;
    if (const auto key = memory_data_text(data, "key")) candidate.key = canonicalize_memory_fact_key(*key);
    else if (record.memory_id.size() >= 13 && record.memory_id.starts_with(profile_fact_prefix))
        candidate.key = canonicalize_memory_fact_key(std::string_view(record.memory_id).substr(profile_fact_prefix.size()));
    candidate.value = memory_data_text(data, "value").value_or(record.markdown);
    if (const auto agent = memory_data_text(data, "sourceAgent")) candidate.source_agent = *agent;
    else candidate.source_agent = record.provenance.origin_agent_id.value_or("unknown");
    candidate.provenance = memory_data_text(data, "provenance").value_or(record.provenance.source_kind);
    if (const auto confidence = memory_data_text(data, "confidence")) candidate.confidence = *confidence;
    else candidate.confidence = record.confidence >= 0.8 ? "high" : record.confidence >= 0.5 ? "medium" : "low";
    candidate.reason = memory_data_text(data, "reason").value_or("");
    candidate.scope = memory_data_text(data, "scope").value_or("user_global");
    candidate.project_id = record.project_id.value_or("");
    candidate.thread_id = record.thread_id.value_or("");
    auto similarity = lexical_similarity(request_vector, index, record.memory_id);
    candidate.embedding_id = std::move(similarity.embedding_id);
    candidate.similarity = similarity.similarity;
    return candidate;
}

bool is_stable_profile_key(std::string_view key) {
    constexpr std::array<std::string_view, 8> stable_keys = {
        "preferred_name",      "communication_style", "safety_preference", "privacy_preference",
        "design_preference",   "project_preference",  "workflow_preference", "agent_routing_preference"};
    return std::ranges::find(stable_keys, key) != stable_keys.end() || starts_with_any(key, stable_key_prefixes);
}

bool is_valid_profile_fact_value(std::string_view key, std::string_view value) {
    if (key != "workflow_preference") return true;
    constexpr std::array<std::string_view, 12> instruction_words = {
        "prefer", "always", "never", "when ", "should", "must", "keep ", "use ", "do not", "don't", "please ", "only "};
    return holds_any(lower_ascii(normalize_turn_text(value)), instruction_words);
}

bool text_shares_request_term(std::string_view text, std::string_view request_text) {
    const auto lowered = lower_ascii(redact_memory_text(text, 120));
    const auto is_term_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':';
    };
    std::size_t looked_at = 0, at = 0;
    while (at < lowered.size() && looked_at < 8) {
        while (at < lowered.size() && !is_term_char(lowered[at])) ++at;
        const auto start = at;
        while (at < lowered.size() && is_term_char(lowered[at])) ++at;
        if (at - start < 5) continue;
        ++looked_at;
        if (holds(request_text, std::string_view(lowered).substr(start, at - start))) return true;
    }
    return false;
}

std::optional<std::string_view> profile_fact_rejection_reason(const MemoryNodeContextRequest& request,
                                                              const ContextFactCandidate& candidate,
                                                              const SuppressedFactKeys& suppressed) {
    if (suppressed.contains(candidate.key)) return "suppressed";
    if (!is_valid_profile_fact_value(candidate.key, candidate.value)) return "invalid_profile_fact";
    if (classify_sensitive_memory_text(candidate.value)) return "blocked_sensitive";
    if (candidate.key == "preferred_name" && candidate.provenance != "user_stated") return "scope_excluded";
    if (candidate.scope == "project_scoped") {
        if (request.project_id && !request.project_id->empty() && *request.project_id == candidate.project_id)
            return std::nullopt;
        return "scope_excluded";
    }
    if (candidate.scope == "conversation_scoped") {
        if (candidate.thread_id == request.conversation_id ||
            text_shares_request_term(candidate.value, request.current_request))
            return std::nullopt;
        return "scope_excluded";
    }
    return std::nullopt;
}

ContextFactDecision decide_context_fact_candidate(const MemoryNodeContextRequest& request,
                                                  const ContextFactCandidate& candidate,
                                                  const SuppressedFactKeys& suppressed,
                                                  const std::optional<ContextBoundary>& boundary, TurnTime turn_time) {
    const auto lowered_request = lower_ascii(normalize_turn_text(request.current_request));
    const auto& key = candidate.key;

    const bool stable = is_stable_profile_key(key);
    bool not_operational = true;
    if (!stable) {
        if (starts_with_any(key, operational_key_prefixes)) not_operational = false;
        else if (pattern_found(operational_noise_pattern(), key) ||
                 pattern_found(operational_noise_pattern(), candidate.value))
            not_operational = false;
    }
    bool operational_turn = pattern_found(operational_subject_pattern(), lowered_request);
    if (!operational_turn && holds_any(lowered_request, std::array<std::string_view, 3>{"history", "what happened", "show"}))
        operational_turn = holds_any(lowered_request,
                                     std::array<std::string_view, 5>{"image", "tool", "bridge", "work order", "failure"});
    const bool durable = stable || key.ends_with("_preference") || holds(key, "_decision_") ||
                         key.ends_with("_decision") || holds(key, "durable_note");
    const bool history_turn =
        holds_any(lowered_request, std::array<std::string_view, 7>{"history", "previous context", "prior context",
                                                                   "before i cleared", "what did we discuss",
                                                                   "what did i say", "earlier"});
    const bool survives_boundary = !boundary || candidate.record.updated_at >= boundary->created_at || stable;

    const double u = keyword_score(request, candidate, lowered_request);
    const double v = candidate.similarity;
    const double w = v >= lexical_vector_hit_threshold ? std::min(0.88, 0.42 * v + 0.52) : 0.0;
    const double j = provider_score(request, candidate.record.memory_id);
    const double m = candidate.confidence == "high" ? 0.04 : candidate.confidence == "low" ? -0.10 : 0.0;
    const double s = candidate.source_agent == "unknown" ||
                             unicode_lowercase(candidate.source_agent) == unicode_lowercase(request.agent_id)
                         ? 0.0
                         : 0.07;
    const double x = std::max({u, w, j});
    const double b = durable && not_operational && x > 0 ? 0.04 : 0.0;
    const double z = operational_turn && !not_operational ? 0.05 : 0.0;
    const double score =
        std::clamp(((((x + m) + b) - z) - std::min(age_penalty(candidate.record.updated_at, turn_time), 0.25)) - s,
                   0.0, 1.0);

    if (const auto reason = profile_fact_rejection_reason(request, candidate, suppressed))
        return rejected_decision(candidate, *reason, score);
    if (!survives_boundary && !history_turn) return rejected_decision(candidate, "rejected_reset_suppressed", score);
    if (!not_operational && !operational_turn) return rejected_decision(candidate, "operational_noise_excluded", score);
    if (x <= 0) return rejected_decision(candidate, "no_current_turn_relevance", score);
    if (score < context_fact_relevance_threshold)
        return rejected_decision(candidate, "below_relevance_threshold", score);

    std::string label;
    if (j > 0 && std::max(u, w) <= j) label = "selected_provider_compute";
    else if (v >= lexical_vector_hit_threshold) label = "selected_vector_similarity";
    else if (key == "communication_style") label = "stable_communication_preference";
    else if (key == "preferred_name")
        label = candidate.reason.empty() ? "stable_identity_profile_fact" : candidate.reason;
    else label = durable && not_operational ? "semantic_profile_priority" : "current_turn_keyword_relevance";
    return ContextFactDecision{candidate.record.memory_id, key, std::move(label), "", score, v, true};
}

}  // namespace orvel
