#include "memory/node/capture_gates.h"

#include <array>

#include <re2/re2.h>

#include "core/text.h"
#include "core/utf8.h"
#include "memory/node/memory_detection_patterns.h"
#include "memory/node/memory_node_ids.h"
#include "memory/node/memory_node_text.h"
#include "memory/node/memory_text_redaction.h"
#include "memory/node/turn_fact_capture.h"

namespace orvel {

namespace {

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Letters and numbers: below U+00AA only ASCII ones exist, so the Unicode
// classes say exactly "ASCII alphanumeric, or alphabetic or numeric above".
const re2::RE2& distinct_token_pattern() {
    static const re2::RE2 pattern(R"(([A-Za-z0-9\p{L}\p{N}]+))");
    return pattern;
}

bool is_gate_letter(char32_t c) { return is_ascii_letter(c) || (c >= 0xAA && is_unicode_alphabetic(c)); }

bool is_gate_upper(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z';
    return is_unicode_uppercase(c);
}

bool gate_text_has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

template <std::size_t N>
bool gate_text_has_any(std::string_view text, const std::array<std::string_view, N>& words) {
    for (const auto word : words)
        if (gate_text_has(text, word)) return true;
    return false;
}

std::string_view confidence_label(double confidence) {
    return confidence >= 0.8 ? "high" : confidence >= 0.5 ? "medium" : "low";
}

}  // namespace

std::map<std::string, const CognitionReviewMessage*, std::less<>> build_id_index_map(
    const std::vector<CognitionReviewMessage>& messages) {
    std::map<std::string, const CognitionReviewMessage*, std::less<>> index;
    for (const auto& message : messages) index[message.activity_id] = &message;
    return index;
}

std::set<std::string, std::less<>> collect_distinct_tokens(std::string_view text) {
    std::set<std::string, std::less<>> tokens;
    re2::StringPiece input(text.data(), text.size());
    std::string token;
    while (re2::RE2::FindAndConsume(&input, distinct_token_pattern(), &token))
        if (token.size() > 2) tokens.insert(token);
    return tokens;
}

bool is_echo_of_recent_messages(std::string_view text, const std::vector<std::string>& recent_messages) {
    if (pattern_found(echo_marker_pattern(), text)) return true;
    if (recent_messages.empty()) return false;
    const auto tokens = collect_distinct_tokens(lower_ascii(text));
    if (tokens.empty()) return false;
    std::string joined;
    for (std::size_t index = 0; index < recent_messages.size(); ++index) {
        if (index > 0) joined += ' ';
        joined += recent_messages[index];
    }
    joined = lower_ascii(joined);
    std::size_t found = 0;
    for (const auto& token : tokens)
        if (gate_text_has(joined, token)) ++found;
    return static_cast<double>(found) / static_cast<double>(tokens.size()) > 0.6;
}

std::optional<ProfileFactCandidate> distill_external_agent_fact(std::string_view text,
                                                                const std::vector<std::string>& recent_messages) {
    const auto trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty()) return std::nullopt;
    if (trimmed.front() == '\'' || trimmed.front() == '"' || trimmed.starts_with("\u2018") ||
        trimmed.starts_with("\u201C") || classify_sensitive_memory_text(text))
        return std::nullopt;
    const auto normalized = normalize_turn_text(text);
    const auto length = count_unicode_scalars(normalized);
    if (length > 160 || length < 3 || pattern_found(report_marker_pattern(), normalized)) return std::nullopt;
    for (std::size_t at = 0; at < normalized.size();) {
        const auto decoded = utf8::decode_at(normalized, at);
        at += decoded.length;
        if (!decoded.valid || !is_gate_letter(decoded.scalar)) continue;
        if (!is_gate_upper(decoded.scalar)) return std::nullopt;
        break;
    }
    const char last = normalized.back();
    if (last != '.' && last != '!' && last != '?') return std::nullopt;
    if (is_echo_of_recent_messages(normalized, recent_messages)) return std::nullopt;
    if (pattern_found(external_identity_claim_pattern(), normalized)) return std::nullopt;

    const auto lower = lower_ascii(normalized);
    std::string key;
    if (gate_text_has(lower, "concise") &&
        gate_text_has_any(lower, std::array<std::string_view, 3>{"answer", "response", "reply"}))
        key = "communication_style";
    else if ((gate_text_has(lower, "prefer") || gate_text_has(lower, "use ")) &&
             gate_text_has_any(lower, std::array<std::string_view, 6>{"workflow", "project", "agent prompt", "build",
                                                                 "handoff", "separate code blocks"}))
        key = "workflow_preference";
    else if ((gate_text_has(lower, "like") || gate_text_has(lower, "prefer")) &&
             gate_text_has_any(lower, std::array<std::string_view, 6>{"style", "theme", "palette", "neon green", "ombrel",
                                                                 "wallpaper"}))
        key = "design_preference";
    else
        return std::nullopt;

    auto candidate = create_profile_fact_candidate(key, redact_memory_text(normalized, 160), "external_agent_distilled");
    candidate.confidence = "medium";
    candidate.provenance = "agent_generated";
    candidate.source_agent = "external_agent";
    candidate.scope = ProfileFactScope::agent_scoped;
    return candidate;
}

std::variant<ProfileFactCaptureOutcome, ProfileFactCandidate> screen_external_profile_fact(
    const ProfileFactCaptureTurn& turn) {
    if (const auto category = classify_sensitive_memory_text(turn.text))
        return blocked_capture_outcome(std::string(*category));
    auto candidate = distill_external_agent_fact(turn.text, turn.recent_messages);
    if (!candidate) return skipped_capture_outcome(std::string(external_gate_rejected));
    candidate->source_agent = turn.agent_id;
    return std::move(*candidate);
}

std::vector<ProviderCaptureItem> prepare_provider_assisted_captures(
    const CognitionReviewRequest& request, const std::vector<ProviderAssistedCandidate>& proposals,
    const SessionTexts& session, std::string_view time_text, const Clock& clock) {
    std::vector<ProviderCaptureItem> items;
    const auto index = build_id_index_map(request.messages);
    const auto created_at = normalize_turn_timestamp(time_text, clock);
    for (const auto& proposal : proposals) {
        if (contains_secret_marker(proposal.value)) continue;
        const auto found = index.find(proposal.source_activity_id);
        if (found == index.end()) continue;
        const auto& message = *found->second;
        const bool from_agent = message.role == "agent";
        if (from_agent &&
            (proposal.category == "identity" || pattern_found(tier2_identity_claim_pattern(), proposal.value)))
            continue;

        ProviderCaptureItem item;
        auto& candidate = item.candidate;
        candidate.key = proposal.key;
        candidate.value = proposal.value;
        candidate.category = proposal.category;
        candidate.confidence = std::string(confidence_label(proposal.confidence));
        candidate.provenance = from_agent ? "agent_generated" : "user_stated";
        candidate.source_agent = message.agent_id;
        candidate.reason = proposal.reason;
        candidate.source_activity_id = message.activity_id;
        candidate.scope = proposal.scope;

        auto& turn = item.turn;
        turn.account_principal_id = session.account_principal_id;
        turn.origin_device_id = session.origin_device_id;
        turn.session_text = session.session_text;
        turn.agent_id = message.agent_id;
        turn.conversation_id = message.conversation_id;
        turn.source_kind = from_agent ? "orvel_node.tier2_provider_capture.agent_reply"
                                      : "orvel_node.tier2_provider_capture.user_message";
        turn.text = proposal.value;
        turn.created_at = created_at;
        turn.source_message_id = message.source_message_id;
        if (!message.project_id.empty()) turn.project_id = message.project_id;
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace orvel
