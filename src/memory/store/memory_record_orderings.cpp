/*
 * Selects, scores and orders memory records in plain functions that share no state. The terms from
 * collect_memory_query_terms feed both matching and scoring, which lower-case the record's side
 * but take the terms as they come. Cutting a list at a limit goes by position, so the list must
 * already be in its final order. The remaining functions project records for reading, collect
 * stale ids and sort parsed JSON records.
 */
#include "memory/store/memory_record_orderings.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/strict_utc_timestamp.h"
#include "core/text.h"
#include "core/utf8.h"

namespace orvel {

namespace {

// Compares bytes exactly, so case matters unless the caller has lower-cased both sides.
bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// A missing or non-text key sorts first; such records keep their order.
std::optional<std::string> string_member(const nlohmann::json& record, std::string_view key) {
    if (!record.is_object()) return std::nullopt;
    auto found = record.find(std::string(key));
    // A member of another type counts as missing: {"memoryId": 7} gives an empty optional, not
    // "7".
    if (found == record.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Compared as instants when both are strict time stamps, else as texts.
bool is_at_or_before(std::string_view fresh_until, std::string_view run_time) {
    const auto left = parse_strict_utc_timestamp("freshUntil", fresh_until);
    const auto right = parse_strict_utc_timestamp("runTime", run_time);
    // Both sides must parse; if one does not, both are compared as bytes. Equal times count as
    // reached in either case.
    if (left && right) return *left <= *right;
    return fresh_until <= run_time;
}

}  // namespace

// For example " Foo bar foo" is cut into "foo", "bar" and "foo", and returns "bar", "foo".
std::vector<std::string> collect_memory_query_terms(std::string_view query) {
    std::vector<std::string> terms;
    std::size_t start = 0, at = 0;
    const auto flush = [&](std::size_t end) {
        // Two white-space characters in a row give an empty range, which is skipped here.
        if (end > start) {
            auto term = unicode_lowercase(trim_unicode_whitespace(query.substr(start, end - start)));
            if (!term.empty()) terms.push_back(std::move(term));
        }
    };
    while (at < query.size()) {
        const auto decoded = utf8::decode_at(query, at);
        // Bytes that do not decode are not separators; they stay inside the current piece, and the
        // scan steps over them by the decoded length.
        if (decoded.valid && is_unicode_white_space(decoded.scalar)) {
            flush(at);
            start = at + decoded.length;
        }
        at += decoded.length;
    }
    // The last term has no white space after it to trigger a flush.
    flush(query.size());
    // std::unique removes just adjacent equals, so sorting must come first. Without this step a
    // word typed twice would count twice in score_memory_record.
    std::sort(terms.begin(), terms.end());
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    return terms;
}

// Ids keep the list's order: with 5 records and a limit of 2, those at positions 2, 3 and 4 are
// returned. A limit at or above the size gives an empty list.
std::vector<std::string> collect_omitted_memory_ids(const std::vector<MemoryRecord>& records, std::uint64_t limit) {
    std::vector<std::string> omitted;
    for (std::size_t i = 0; i < records.size(); ++i)
        if (i >= limit) omitted.push_back(records[i].memory_id);
    return omitted;
}

bool memory_record_matches_retrieval(const MemoryRecord& record, const MemoryRetrievalRequest& request,
                                     const std::vector<std::string>& terms) {
    // An empty request list means no restriction. Once projects are named, a record without a
    // project fails; the same holds for threads below.
    if (!request.project_ids.empty() && (!record.project_id || !contains(request.project_ids, *record.project_id)))
        return false;
    if (!request.thread_ids.empty() && (!record.thread_id || !contains(request.thread_ids, *record.thread_id)))
        return false;
    if (!request.kinds.empty() && std::find(request.kinds.begin(), request.kinds.end(), record.kind) == request.kinds.end())
        return false;
    // Projects, threads and kinds need one hit each, but a record must carry all the requested
    // tags, in exactly the same case.
    for (const auto& tag : request.tags)
        if (!contains(record.tags, tag)) return false;
    if (terms.empty()) return true;
    // Newlines and spaces keep the parts apart. Terms contain no white space, so none can match
    // across a join: title "ab" and markdown "cd" do not match "bc".
    std::string haystack = record.title + "\n" + record.markdown + "\n";
    for (std::size_t i = 0; i < record.tags.size(); ++i) haystack += (i ? " " : "") + record.tags[i];
    haystack += "\n";
    for (std::size_t i = 0; i < record.links.size(); ++i) haystack += (i ? " " : "") + record.links[i];
    haystack = unicode_lowercase(haystack);
    return std::all_of(terms.begin(), terms.end(),
                       [&](const std::string& term) { return haystack.find(term) != std::string::npos; });
}

std::vector<MemoryRecord> filter_retrievable_memory_records(const std::vector<MemoryRecord>& records,
                                                            const MemoryRetrievalRequest& request,
                                                            const std::vector<std::string>& terms,
                                                            const MemoryAgentSharePolicy& policy) {
    std::vector<MemoryRecord> kept;
    for (const auto& record : records) {
        // Suppressed records are dropped whatever the request says, contradicted ones unless it
        // asks for them; active and corrected ones go on to the filters.
        if (record.assertion_state == MemoryAssertionState::suppressed) continue;
        if (record.assertion_state == MemoryAssertionState::contradicted && !request.include_contradicted) continue;
        if (!memory_record_matches_retrieval(record, request, terms)) continue;
        if (!is_record_shared_with_agent(policy, record)) continue;
        kept.push_back(record);
    }
    return kept;
}

std::vector<std::string> collect_stale_memory_ids(const std::vector<MemoryRecord>& records,
                                                  const MemoryAgentSharePolicy& policy, std::string_view run_time) {
    std::vector<std::string> stale;
    for (const auto& record : records) {
        // The freshUntil test also guards the dereference below. Contradicted records are not
        // skipped here and can be reported.
        if (record.tombstone || record.assertion_state == MemoryAssertionState::suppressed || !record.fresh_until)
            continue;
        if (!is_record_shared_with_agent(policy, record)) continue;
        // As instants: "...00.500Z" is later than "...00Z" although '.' sorts before 'Z'.
        if (is_at_or_before(*record.fresh_until, run_time)) stale.push_back(record.memory_id);
    }
    std::sort(stale.begin(), stale.end());
    return stale;
}

std::vector<CanonicalMemoryReadRecord> project_canonical_memory_read_records(const std::vector<MemoryRecord>& records) {
    std::vector<CanonicalMemoryReadRecord> out;
    out.reserve(records.size());
    // The fields are filled by position and several are strings, so keep this order equal to the
    // struct's. The excerpt is cut by scalar values, which keeps multi-byte characters whole and
    // allows up to 16000 bytes. The hash still belongs to the full record, not to the excerpt.
    for (const auto& record : records)
        out.push_back(CanonicalMemoryReadRecord{record.memory_id, record.title,
                                                std::string(memory_kind_to_string(record.kind)), record.tags,
                                                std::string(utf8_prefix_scalars(record.markdown, 4000)),
                                                record.content_hash, record.updated_at, record.project_id,
                                                record.revision});
    return out;
}

std::vector<std::string> format_memory_tags_as_hashtags(const std::vector<std::string>& tags) {
    std::vector<std::string> out;
    out.reserve(tags.size());
    for (const auto& tag : tags) out.push_back("#" + tag);
    return out;
}

void sort_json_records_by_memory_id(std::vector<nlohmann::json>& records) {
    std::stable_sort(records.begin(), records.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
        return string_member(a, "memoryId") < string_member(b, "memoryId");
    });
}

// A missing name counts as an empty one here, so the two tie and keep their input order. In the
// memoryId sort a missing id comes before an empty one.
void sort_json_records_by_name(std::vector<nlohmann::json>& records) {
    std::stable_sort(records.begin(), records.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
        return string_member(a, "name").value_or("") < string_member(b, "name").value_or("");
    });
}

std::int64_t score_memory_record(const MemoryRecord& record, const std::vector<std::string>& terms) {
    const auto title = unicode_lowercase(record.title);
    const auto markdown = unicode_lowercase(record.markdown);
    std::vector<std::string> tags;
    for (const auto& tag : record.tags) tags.push_back(unicode_lowercase(tag));
    std::int64_t score = 0;
    for (const auto& term : terms) {
        if (title.find(term) != std::string::npos) score += 4;
        if (contains(tags, term)) score += 3;
        if (markdown.find(term) != std::string::npos) score += 1;
    }
    return score;
}

void rank_memory_records(std::vector<MemoryRecord>& records, const std::vector<std::string>& terms) {
    std::vector<std::pair<std::int64_t, std::size_t>> keyed;
    for (std::size_t i = 0; i < records.size(); ++i) keyed.emplace_back(score_memory_record(records[i], terms), i);
    // The comparison looks into records by index, so no record may move until the sort is done.
    // Without terms each score is 0 and updatedAt decides; it is compared as text, so it follows
    // time just where the stamps share one format.
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        const auto& left = records[a.second];
        const auto& right = records[b.second];
        if (left.updated_at != right.updated_at) return left.updated_at > right.updated_at;
        return left.memory_id < right.memory_id;
    });
    std::vector<MemoryRecord> ranked;
    ranked.reserve(records.size());
    // Each index occurs once in keyed, so no record is moved from twice.
    for (const auto& [score, index] : keyed) ranked.push_back(std::move(records[index]));
    records = std::move(ranked);
}

}  // namespace orvel
