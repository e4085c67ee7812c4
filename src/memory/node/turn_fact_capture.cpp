#include "memory/node/turn_fact_capture.h"

#include <array>
#include <vector>

#include <re2/re2.h>

#include "core/text.h"
#include "memory/node/memory_detection_patterns.h"
#include "memory/node/memory_node_text.h"
#include "memory/node/memory_text_redaction.h"

namespace orvel {

namespace {

constexpr std::string_view not_memory_worthy = "not_memory_worthy";

bool turn_text_has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

template <std::size_t N>
bool turn_text_has_any(std::string_view text, const std::array<std::string_view, N>& words) {
    for (const auto word : words)
        if (turn_text_has(text, word)) return true;
    return false;
}

std::string replace_every(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t start = 0;
    for (auto at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
        out += text.substr(start, at - start);
        out += to;
        start = at + from.size();
    }
    out += text.substr(start);
    return out;
}

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && text[at] == ' ') ++at;
        const auto end = text.find(' ', at);
        if (at < text.size()) words.push_back(text.substr(at, end == std::string_view::npos ? end : end - at));
        at = end == std::string_view::npos ? text.size() : end;
    }
    return words;
}

std::string join_first_words(const std::vector<std::string_view>& words, std::size_t count) {
    std::string out;
    for (std::size_t index = 0; index < words.size() && index < count; ++index) {
        if (index > 0) out += ' ';
        out += words[index];
    }
    return out;
}

std::string strip_trailing_sentence_marks(std::string text) {
    while (!text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == '?')) text.pop_back();
    return text;
}

// The name characters left, white space collapsed.
std::string name_letters(std::string_view name) {
    const auto redacted = redact_memory_text(name, 80);
    const auto kept = replace_all_matches(name_cleanup_pattern(), redacted, "");
    return collapse_unicode_white_space(trim_unicode_whitespace(kept));
}

bool first_match(const re2::RE2& pattern, std::string_view text, std::string* group1, std::string* group2 = nullptr) {
    const re2::StringPiece input(text.data(), text.size());
    if (group2) return re2::RE2::PartialMatch(input, pattern, group1, group2);
    return re2::RE2::PartialMatch(input, pattern, group1);
}

std::optional<ProfileFactCandidate> preferred_name_candidate(std::string_view body) {
    struct Rule {
        const CompiledPatternList& patterns;
        std::size_t min_words;
        std::string_view reason;
    };
    const Rule rules[] = {
        {name_correction_patterns(), 1, "explicit_identity_correction"},
        {no_its_correction_patterns(), 2, "explicit_identity_correction"},
        {self_introduction_patterns(), 1, "explicit_preferred_name"},
    };
    for (const auto& rule : rules) {
        for (const auto& pattern : rule.patterns) {
            std::string group;
            if (!first_match(*pattern, body, &group)) continue;
            auto name = clean_preferred_name(group);
            if (name.empty() || split_words(name).size() < rule.min_words) continue;
            return create_profile_fact_candidate("preferred_name", std::move(name), std::string(rule.reason));
        }
    }
    return std::nullopt;
}

std::optional<ProfileFactCandidate> goal_or_task_candidate(std::string_view normalized) {
    struct Rule {
        const re2::RE2& pattern;
        std::string_view base;
        std::string_view reason;
    };
    const Rule rules[] = {
        {goal_pattern(), "goal", "goal_fact"},
        {task_pattern(), "task", "task_fact"},
        {issue_goal_pattern(), "goal", "goal_fact"},
    };
    for (const auto& rule : rules) {
        std::string group;
        if (!first_match(rule.pattern, normalized, &group)) continue;
        auto value = redact_memory_text(group, 180);
        if (value.empty()) continue;
        auto key = std::string(rule.base) + "_" + sha256_hex_of_text(value).substr(0, 10);
        return create_profile_fact_candidate(std::move(key), std::move(value), std::string(rule.reason));
    }
    return std::nullopt;
}

std::optional<ProfileFactCandidate> preference_candidate(std::string_view normalized) {
    const auto lower = lower_ascii(normalized);
    if (turn_text_has(lower, "prefer concise answers") || turn_text_has(lower, "keep answers concise") || lower == "be concise")
        return create_profile_fact_candidate("communication_style", "Prefers concise answers.",
                                             "communication_preference");
    if (turn_text_has(lower, "agent prompt") && turn_text_has(lower, "code block"))
        return create_profile_fact_candidate("workflow_preference", "Prefers agent prompts in separate code blocks.",
                                             "agent_prompt_format_preference");
    constexpr std::array<std::string_view, 6> design_words = {"style", "theme", "palette", "neon green", "ombrel",
                                                              "wallpaper"};
    if ((turn_text_has(lower, "i like") || turn_text_has(lower, "i prefer")) && turn_text_has_any(lower, design_words))
        return create_profile_fact_candidate("design_preference", redact_memory_text(normalized, 180),
                                             "design_preference");
    constexpr std::array<std::string_view, 6> workflow_words = {"workflow", "project", "agent prompt",
                                                                "build",    "handoff", "separate code blocks"};
    if ((turn_text_has(lower, "i prefer") || turn_text_has(lower, "use ")) && turn_text_has_any(lower, workflow_words))
        return create_profile_fact_candidate("workflow_preference", redact_memory_text(normalized, 180),
                                             "workflow_preference");
    return std::nullopt;
}

}  // namespace

bool is_instruction_wrapper_turn(std::string_view text) {
    // Trailing white space cannot change the outcome: every marker ends in a letter or ".".
    const auto folded = lower_ascii(trim_unicode_whitespace(text));
    return folded.starts_with("active selected agent:") || folded.starts_with("input mode:") ||
           folded.starts_with("global voice response rule:") ||
           turn_text_has(folded, "\nrespond for a live microphone conversation inside ombrel.") ||
           turn_text_has(folded, "\nrespond for a typed chat conversation inside ombrel.");
}

std::string normalize_turn_text(std::string_view text) {
    const auto straightened = replace_every(text, "\u2019", "'");
    auto trimmed = trim_unicode_whitespace(straightened);
    while (!trimmed.empty() && trimmed.front() == '"') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '"') trimmed.remove_suffix(1);
    const auto collapsed = collapse_unicode_white_space(trimmed);
    return std::string(trim_unicode_whitespace(collapsed));
}

bool is_name_stop_word(std::string_view word) {
    constexpr std::array<std::string_view, 11> stop_words = {"just",   "here",    "back",    "still",
                                                             "going",  "trying",  "online",  "testing",
                                                             "working", "checking", "available"};
    const auto lower = lower_ascii(word);
    for (const auto stop : stop_words)
        if (lower == stop) return true;
    return false;
}

std::string clean_preferred_name(std::string_view name) {
    const auto cleaned = name_letters(name);
    if (cleaned.empty()) return {};
    const auto lower = lower_ascii(cleaned);
    if (lower.starts_with("a ") || lower.starts_with("an ") || lower.starts_with("the ") || lower == "unknown" ||
        lower == "engineer" || lower == "not sure" || lower == "developer")
        return {};
    const auto words = split_words(cleaned);
    if (words.empty() || is_name_stop_word(words[0])) return {};
    const std::size_t kept = words.size() >= 2 && !is_name_stop_word(words[1]) ? 2 : 1;
    return strip_trailing_sentence_marks(join_first_words(words, kept));
}

std::string clean_contact_name(std::string_view name) {
    return strip_trailing_sentence_marks(join_first_words(split_words(name_letters(name)), 3));
}

std::string normalize_family_relation(std::string_view relation) {
    const auto lower = lower_ascii(trim_unicode_whitespace(relation));
    if (lower == "dad" || lower == "father") return "father";
    if (lower == "mom" || lower == "mother") return "mother";
    if (lower == "grandpa" || lower == "grandfather") return "grandfather";
    if (lower == "grandma" || lower == "grandmother") return "grandmother";
    return canonicalize_memory_fact_key(lower);
}

std::optional<ProfileFactCandidate> extract_profile_fact_candidate(std::string_view text) {
    const auto trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty()) return std::nullopt;
    // A turn that opens with a quote repeats someone else's words.
    if (trimmed.front() == '\'' || trimmed.front() == '"' || trimmed.starts_with("\u2018") ||
        trimmed.starts_with("\u201C"))
        return std::nullopt;
    if (classify_sensitive_memory_text(text)) return std::nullopt;

    const auto normalized = normalize_turn_text(text);
    std::string body = normalized;
    if (std::string rest; first_match(direct_address_pattern(), normalized, &rest))
        body = std::string(trim_unicode_whitespace(rest));
    if (auto named = preferred_name_candidate(body)) return named;

    std::string relation, family_name;
    if (first_match(family_relationship_pattern(), normalized, &relation, &family_name)) {
        const auto normalized_relation = normalize_family_relation(relation);
        auto name = clean_contact_name(family_name);
        if (!normalized_relation.empty() && !name.empty())
            return create_profile_fact_candidate("family_" + normalized_relation + "_name", std::move(name),
                                                 "family_relationship_fact");
    }
    if (std::string address; first_match(self_email_pattern(), normalized, &address)) {
        const auto first = address.find_first_not_of(".,;");
        const auto last = address.find_last_not_of(".,;");
        address = first == std::string::npos ? std::string() : address.substr(first, last - first + 1);
        return create_profile_fact_candidate("contact_self_email", std::move(address), "contact_email_fact");
    }
    if (std::string friend_name; first_match(friend_name_pattern(), normalized, &friend_name)) {
        auto name = clean_contact_name(friend_name);
        if (!name.empty()) {
            auto key = "contact_friend_" + canonicalize_memory_fact_key(name);
            return create_profile_fact_candidate(std::move(key), std::move(name), "friend_identity_fact");
        }
    }
    if (auto goal = goal_or_task_candidate(normalized)) return goal;
    return preference_candidate(normalized);
}

TurnCaptureScreening screen_turn_for_profile_fact(std::string_view text) {
    if (is_instruction_wrapper_turn(text)) return skipped_capture_outcome(std::string(not_memory_worthy));
    if (const auto category = classify_sensitive_memory_text(text))
        return blocked_capture_outcome(std::string(*category));
    if (auto candidate = extract_profile_fact_candidate(text)) return std::move(*candidate);
    return skipped_capture_outcome(std::string(not_memory_worthy));
}

}  // namespace orvel
