/*
 * Runs the selection for one turn, from stored records to the finished card. Records are filtered
 * into a bounded pool of candidates, each is scored against one request vector and judged, and the
 * verdicts are then finalized together, where pinning and the fact limit apply. Finalizing edits
 * the decisions in place, so the rejected list and the card must be built after it. The limits
 * asked for by the caller are clamped here.
 */
#include "memory/node/memory_context_selection.h"

#include <algorithm>
#include <array>
#include <set>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "memory/node/memory_context_card.h"
#include "memory/node/memory_detection_patterns.h"
#include "memory/node/memory_text_redaction.h"

namespace orvel {

namespace {

constexpr std::size_t max_context_facts = 12;
constexpr std::size_t max_card_characters = 1600;

// The type is looked up with find() and tested as a string first, because get_ref throws on any
// other JSON type.
bool is_profile_fact_record(const MemoryRecord& record) {
    if (record.field_classification != MemoryFieldClassification::standard) return false;
    if (record.assertion_state == MemoryAssertionState::suppressed) return false;
    if (!record.data.is_object()) return false;
    const auto type = record.data.find("type");
    return type != record.data.end() && type->is_string() && type->get_ref<const std::string&>() == "profile_fact";
}

}  // namespace

// A turn time that does not parse falls back to the clock, cut down to whole milliseconds to fit
// TurnTime.
TurnTime resolve_turn_time(std::string_view turn_created_at, const Clock& clock) {
    if (auto parsed = parse_rfc3339(turn_created_at)) return *parsed;
    return std::chrono::floor<std::chrono::milliseconds>(clock.now());
}

// Four candidates per wanted fact, and at least 12: a maximum of 2 gives 12, 8 gives 32 and 100
// gives 48. Clamping before the multiplication also keeps a huge request from overflowing.
std::size_t context_candidate_pool_size(std::size_t max_facts) {
    return std::max<std::size_t>(12, 4 * std::min(max_facts, max_context_facts));
}

// Keeps the limit between 1 and 12, so a request for 0 facts still allows one.
std::size_t context_fact_limit(std::size_t max_facts) {
    return std::max<std::size_t>(1, std::min(max_facts, max_context_facts));
}

// A request for 0 becomes 1, and one for 5000 becomes 1600.
std::size_t context_card_character_limit(std::size_t max_card_chars) {
    if (max_card_chars == 0) return 1;
    return std::min(max_card_chars, max_card_characters);
}

// Phrases are found anywhere in the text, so "tell me, who am i" counts, and so does a statement
// that mentions a "preferred name". New phrases must be in lower case, because the text is lowered
// before the search.
bool is_identity_question(std::string_view text) {
    constexpr std::array<std::string_view, 10> identity_phrases = {
        "who am i",         "do you know me",          "what's my name",       "whats my name",
        "what is my name",  "who is the current user", "current user's name",  "current user name",
        "my profile name",  "preferred name"};
    const auto spaced = replace_all_matches(non_identity_chars_pattern(), lower_ascii(text), " ");
    return std::ranges::any_of(identity_phrases,
                               [&](std::string_view phrase) { return spaced.find(phrase) != std::string::npos; });
}

std::vector<ContextFactDecision> finalize_context_fact_selection(const MemoryNodeContextRequest& request,
                                                                 const std::vector<ContextFactCandidate>& candidates,
                                                                 std::vector<ContextFactDecision>& decisions,
                                                                 const SuppressedFactKeys& suppressed,
                                                                 bool identity_question) {
    std::set<std::string, std::less<>> pinned;
    if (identity_question) {
        for (const auto& candidate : candidates) {
            // Pinning lifts a rejection for low relevance or a context boundary, but never one for
            // suppression, an invalid value, sensitivity or scope, which are tested again here.
            if (candidate.key != "preferred_name" || profile_fact_rejection_reason(request, candidate, suppressed))
                continue;
            pinned.insert(candidate.record.memory_id);
            const auto decision = std::ranges::find(decisions, candidate.record.memory_id, &ContextFactDecision::memory_id);
            if (decision == decisions.end()) continue;
            // All three members change together so that the decision does not keep a rejection
            // reason while selected. The score stays as it was; the sort below is what puts pinned
            // facts first.
            decision->selected = true;
            decision->reason = candidate.reason.empty() ? "stable_identity_profile_fact" : candidate.reason;
            decision->rejection_reason.clear();
        }
    }

    // Holds copies, so it has to be filled after the pinning above has changed the decisions.
    std::vector<ContextFactDecision> ranked;
    for (const auto& decision : decisions)
        if (decision.selected) ranked.push_back(decision);
    // A pinned fact with score 0.1 still comes before an unpinned one with 0.9. Equal scores are
    // ordered by key, and the stable sort keeps full ties in decision order, so equal input gives
    // equal output.
    std::ranges::stable_sort(ranked, [&](const ContextFactDecision& left, const ContextFactDecision& right) {
        const bool left_pinned = pinned.contains(left.memory_id), right_pinned = pinned.contains(right.memory_id);
        if (left_pinned != right_pinned) return left_pinned;
        if (left.score != right.score) return left.score > right.score;
        return left.key < right.key;
    });
    const auto repeats = std::ranges::unique(ranked, {}, &ContextFactDecision::memory_id);
    ranked.erase(repeats.begin(), repeats.end());

    const auto limit = context_fact_limit(request.max_facts);
    if (ranked.size() > limit) {
        std::set<std::string, std::less<>> cut_off;
        // The ids are collected before resize drops them. With a limit of 8 and 10 ranked facts,
        // those at positions 8 and 9 are marked.
        for (std::size_t index = limit; index < ranked.size(); ++index) cut_off.insert(ranked[index].memory_id);
        ranked.resize(limit);
        // Writes the cut back to the shared decisions, so these facts turn up in the rejected list
        // with "selection_limit" as the reason.
        for (auto& decision : decisions) {
            if (!cut_off.contains(decision.memory_id)) continue;
            decision.selected = false;
            decision.reason = "selection_limit";
            decision.rejection_reason = "selection_limit";
        }
    }
    return ranked;
}

MemoryContextSelectionRun select_memory_context(const MemoryNodeContextRequest& request,
                                                const MemoryContextSelectionInputs& inputs, const Clock& clock) {
    // Static empties stand in for null inputs, which gives the references below something to bind
    // to that outlives the call.
    static const std::vector<MemoryRecord> no_records;
    static const SuppressedFactKeys no_keys;
    static const LexicalEmbeddingIndex no_index;
    const auto& records = inputs.records ? *inputs.records : no_records;
    const auto& suppressed = inputs.suppressed ? *inputs.suppressed : no_keys;
    const auto& index = inputs.embedding_index ? *inputs.embedding_index : no_index;

    MemoryContextSelectionRun run;
    run.turn_time = resolve_turn_time(request.turn_created_at, clock);
    const auto request_vector = build_local_lexical_vector(request.current_request);
    run.request_vector_present = request_vector.has_value();

    const auto pool_size = context_candidate_pool_size(request.max_facts);
    for (const auto& record : records) {
        // The pool is filled in the order the records arrive and closes once full, so that order
        // decides which facts are considered. The sort below only arranges those already taken.
        if (run.candidates.size() == pool_size) break;
        if (is_profile_fact_record(record))
            run.candidates.push_back(build_context_fact_candidate(record, request_vector, index));
    }
    std::ranges::stable_sort(run.candidates, [](const ContextFactCandidate& left, const ContextFactCandidate& right) {
        return left.record.updated_at > right.record.updated_at;
    });

    run.identity_question = is_identity_question(request.current_request);
    run.decisions.reserve(run.candidates.size());
    // Decisions are made in candidate order, newest update first, which is what breaks full ties
    // in the ranking.
    for (const auto& candidate : run.candidates)
        run.decisions.push_back(
            decide_context_fact_candidate(request, candidate, suppressed, inputs.boundary, run.turn_time));
    run.selection.selected =
        finalize_context_fact_selection(request, run.candidates, run.decisions, suppressed, run.identity_question);
    for (const auto& decision : run.decisions)
        if (!decision.selected) run.selection.rejected.push_back(decision);

    // The pointers refer into run.candidates, which must not grow or be reordered until the card
    // is rendered. Facts reach the card in candidate order, not by score.
    std::vector<const ContextFactCandidate*> selected_facts;
    for (const auto& candidate : run.candidates)
        if (std::ranges::find(run.selection.selected, candidate.record.memory_id, &ContextFactDecision::memory_id) !=
            run.selection.selected.end())
            selected_facts.push_back(&candidate);
    const auto card = render_memory_context_card(request, selected_facts, run.selection.selected, run.identity_question,
                                                 inputs.boundary);
    run.selection.card = limit_card_characters(card, context_card_character_limit(request.max_card_chars));
    // Depends on the card, not on the selected facts: recent lines or a status note alone also
    // give the selected outcome.
    run.selection.outcome =
        std::string(run.selection.card.empty() ? no_relevant_context_outcome : selected_context_outcome);
    return run;
}

}  // namespace orvel
