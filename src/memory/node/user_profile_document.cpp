/*
 * Turns stored profile fact records into a Markdown page and into JSON. A record first passes
 * user_profile_fact_from_record, which drops what is not an active, valid profile fact. The
 * remaining facts go by value to render_user_profile_markdown, which sorts them, groups them by
 * key and hands the sorted list back inside the document. The JSON writers work on those finished
 * structures and keep their order. No state is kept between calls; the render time comes from the
 * clock passed in.
 */
#include "memory/node/user_profile_document.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/json_record_writer.h"
#include "core/text.h"
#include "memory/node/context_fact_scoring.h"
#include "memory/node/memory_node_text.h"

namespace orvel {

namespace {

// Indexed by the result of profile_section_of, so the order here and the numbers returned there
// must change together.
constexpr std::array<std::string_view, 3> profile_section_headings = {"Identity", "Preferences", "Known context"};

// Matches substrings, and the first list wins: "preferred_name" holds both "name" and "prefer" and
// lands in section 0, while "communication_style" lands in 1. A key that matches nothing goes to
// the last section.
std::size_t profile_section_of(std::string_view key) {
    for (const auto word : {"name", "location", "timezone", "pronoun", "identity", "birthday"})
        if (key.find(word) != std::string_view::npos) return 0;
    for (const auto word : {"prefer", "style", "tone", "workflow", "communication"})
        if (key.find(word) != std::string_view::npos) return 1;
    return 2;
}

}  // namespace

std::optional<UserProfileFact> user_profile_fact_from_record(const MemoryRecord& record) {
    if (record.assertion_state != MemoryAssertionState::active || !record.memory_id.starts_with(profile_fact_id_prefix))
        return std::nullopt;
    UserProfileFact fact;
    fact.key = record.memory_id.substr(profile_fact_id_prefix.size());
    // The record's markdown stands in only when its data yields no "value". Trimming comes before
    // the checks below, so a value of white space alone counts as empty.
    fact.value = std::string(trim_unicode_whitespace(memory_data_text(record.data, "value").value_or(record.markdown)));
    if (fact.value.empty() || !is_valid_profile_fact_value(fact.key, fact.value)) return std::nullopt;
    // The source is the first one present of the agent named in the data, the originating agent id
    // and the source kind.
    if (auto agent = memory_data_text(record.data, "sourceAgent")) fact.source = std::move(*agent);
    else fact.source = record.provenance.origin_agent_id.value_or(record.provenance.source_kind);
    fact.confidence = record.confidence;
    fact.fresh_until = record.fresh_until;
    fact.assertion_state = record.assertion_state;
    fact.revision = record.revision;
    fact.updated_at = record.updated_at;
    return fact;
}

std::string user_profile_fact_label(std::string_view key) {
    std::string label(key);
    std::ranges::replace(label, '_', ' ');
    std::ranges::replace(label, '-', ' ');
    // 32 is the distance between ASCII cases, as in 'p' (112) to 'P' (80). The range test leaves
    // digits and the lead bytes of multi-byte UTF-8 characters untouched.
    if (!label.empty() && label.front() >= 'a' && label.front() <= 'z') label.front() = static_cast<char>(label.front() - 32);
    return label;
}

std::string user_profile_confidence_percent(double confidence) {
    // printf's rounding of the binary value (half to even at exact halves).
    char buffer[8];
    // Clamping bounds the text at "100", which fits the buffer with its terminator. Exact halves
    // go to the even side: 0.125 gives "12" and 0.375 gives "38".
    std::snprintf(buffer, sizeof buffer, "%.0f", std::clamp(confidence, 0.0, 1.0) * 100.0);
    return buffer;
}

UserProfileDocument render_user_profile_markdown(std::vector<UserProfileFact> facts, const Clock& clock) {
    // Timestamps are compared as text, so newest first holds as long as they share one fixed-width
    // UTC format. The key settles ties.
    std::ranges::stable_sort(facts, [](const UserProfileFact& left, const UserProfileFact& right) {
        if (left.updated_at != right.updated_at) return left.updated_at > right.updated_at;
        return left.key < right.key;
    });
    // The sections point into facts, so the sort must be finished before they are filled and the
    // vector must not change while they are in use. Filling them in sorted order keeps each
    // section newest first.
    std::array<std::vector<const UserProfileFact*>, profile_section_headings.size()> sections;
    for (const auto& fact : facts) sections[profile_section_of(fact.key)].push_back(&fact);

    std::vector<std::string> lines = {
        "# User.md", "",
        "> Rendered from governed `profile_fact:*` memory. Edit facts below; this view is not a competing identity "
        "store."};
    for (std::size_t section = 0; section < sections.size(); ++section) {
        if (sections[section].empty()) continue;
        lines.emplace_back();
        lines.push_back("## " + std::string(profile_section_headings[section]));
        lines.emplace_back();
        for (const auto* fact : sections[section]) {
            lines.push_back("- **" + user_profile_fact_label(fact->key) + ":** " + fact->value);
            // The two leading spaces nest this line under the fact's own bullet.
            lines.push_back("  - Source: " + fact->source + "; confidence: " +
                            user_profile_confidence_percent(fact->confidence) + "%; updated: " + fact->updated_at);
        }
    }
    if (facts.empty()) {
        lines.emplace_back();
        lines.emplace_back("No active profile facts yet. Add one below or sync Ombrel.");
    }
    UserProfileDocument document;
    document.markdown = join_memory_lines(lines);
    // The move comes after the last use of facts, including the empty check above.
    document.facts = std::move(facts);
    document.rendered_at = format_rfc3339_utc_millis(clock.now());
    return document;
}

std::string write_user_profile_fact_json(const UserProfileFact& fact) {
    return JsonRecordWriter()
        .text("key", fact.key)
        .text("value", fact.value)
        .text("source", fact.source)
        .number("confidence", fact.confidence)
        .optional_text("freshUntil", fact.fresh_until)
        .text("assertionState", memory_assertion_state_to_string(fact.assertion_state))
        .integer("revision", fact.revision)
        .text("updatedAt", fact.updated_at)
        .finish();
}

std::string write_user_profile_document_json(const UserProfileDocument& document) {
    std::vector<std::string> facts;
    facts.reserve(document.facts.size());
    for (const auto& fact : document.facts) facts.push_back(write_user_profile_fact_json(fact));
    return JsonRecordWriter()
        .text("markdown", document.markdown)
        .raw("facts", json_array_text(facts))
        .text("renderedAt", document.rendered_at)
        .finish();
}

std::string write_quarn_document_json(const QuarnDocument& document) {
    return JsonRecordWriter()
        .text("memoryId", document.memory_id)
        .text("markdown", document.markdown)
        .integer("revision", document.revision)
        .text("updatedAt", document.updated_at)
        .finish();
}

}  // namespace orvel
