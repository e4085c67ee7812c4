/*
 * Answers paged memory queries from a search index that trails the records. Changed records wait
 * in a queue table; the refresh functions rebuild their rows in batches, and a read leaves out
 * rows whose record is still queued. A query without text is counted and paged in SQL, while one
 * with text gathers its hits in memory, then counts, sorts and cuts them. Both ways yield only
 * ids, and the full records are read afterwards for those ids alone. Stored text and needle go
 * through the same case folding, and they match only because of that.
 */
#include "memory/node/memory_record_search.h"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/json_record_writer.h"
#include "core/text.h"
#include "memory/node/memory_node_store.h"
#include "memory/node/memory_text_redaction.h"
#include "memory/store/memory_record_store.h"

namespace orvel {

namespace {

// Passed as the length limit of the redaction, so that text is indexed in full and not cut.
constexpr std::size_t whole_text = std::numeric_limits<std::size_t>::max();

struct TypeClass {
    std::string_view type;
    std::string_view memory_class;
};

// Entries are spelled as type_key leaves them, in lower case without underscores; an entry written
// in another way would never match.
constexpr TypeClass type_classes[] = {
    {"project", "projects"},       {"repo", "projects"},       {"build", "projects"},
    {"agent", "agents"},           {"runtime", "agents"},      {"tool", "agents"},
    {"toolrun", "agents"},         {"document", "docs"},       {"doc", "docs"},
    {"file", "docs"},              {"referenceasset", "docs"}, {"proof", "docs"},
    {"task", "tasks"},             {"workorder", "tasks"},     {"goal", "tasks"},
    {"problem", "tasks"},          {"blocker", "tasks"},       {"checklist", "tasks"},
    {"bug", "tasks"},              {"decision", "decisions"},  {"preference", "preferences"},
    {"profilefact", "preferences"}, {"fact", "preferences"},
};

// Makes spellings of one type equal: "Tool_Run", "toolRun" and "toolrun" all give "toolrun".
std::string type_key(std::string_view node_type) {
    std::string key;
    for (const char c : lower_ascii(node_type))
        if (c != '_') key.push_back(c);
    return key;
}

bool known_memory_class(std::string_view memory_class) {
    return std::ranges::find(memory_node_classes, memory_class) != std::end(memory_node_classes);
}

// A member of another JSON type counts as absent, so the caller's default applies and no error is
// raised.
std::optional<std::string> optional_member_text(const nlohmann::json& request, const char* key) {
    const auto found = request.find(key);
    if (found == request.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Fractions, strings and negative numbers give the fallback. So does an integer above the signed
// 64-bit range, because it turns negative in the check.
std::uint64_t member_count(const nlohmann::json& request, const char* key, std::uint64_t fallback) {
    const auto found = request.find(key);
    if (found == request.end() || !found->is_number_integer() || found->get<std::int64_t>() < 0) return fallback;
    return found->get<std::uint64_t>();
}

// One case rule for the stored text and every query, whatever its length.
std::string search_folded(std::string_view text) { return unicode_lowercase(text); }

// Rebuilds one record's rows from nothing. The text row has to go first, since its rowid is found
// through the search row that the second statement deletes.
Status refresh_search_row(db::Connection& connection, const std::string& memory_id) {
    TRY(connection.run("DELETE FROM memory_record_search_text WHERE rowid = "
                       "(SELECT search_id FROM memory_record_search WHERE memory_id = ?1)",
                       memory_id));
    TRY(connection.run("DELETE FROM memory_record_search WHERE memory_id = ?1", memory_id));
    const auto record = TRY(read_memory_record_view_by_id(connection, memory_id));
    // With the old rows already gone, returning here is what takes a deleted record out of the
    // index. Message records are never given a row.
    if (!record || record->tombstone || is_memory_message_record(*record)) return {};
    // Edges and suppressions are left empty because only the type, id, time, label and provenance
    // are used here; a read builds its nodes again with the real ones.
    const auto node = memory_graph_node_of(*record, {}, {});
    TRY(connection.run("INSERT INTO memory_record_search (memory_id, memory_class, profile_fact, updated_at, label) "
                       "VALUES (?1, ?2, ?3, ?4, ?5)",
                       memory_id, classify_memory_node_type(node.node_type),
                       is_profile_fact_node(node.node_id, node.node_type), node.updated_at, node.label));
    std::string tags;
    for (const auto& tag : record->tags) {
        // The line break keeps neighbouring tags apart: "ab" and "cd" are stored as "ab" and "cd"
        // on two lines, so a search for "bc" finds neither.
        if (!tags.empty()) tags.push_back('\n');
        tags += redact_memory_text(tag, whole_text);
    }
    auto searched = [](std::string_view text) { return search_folded(redact_memory_text(text, whole_text)); };
    // The text row takes the rowid of the search row inserted just before, which is the link that
    // the joins use. Another insert between the two would break the pairing.
    return connection.run(
        "INSERT INTO memory_record_search_text (rowid, title, body, tags, node_type, provenance) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        connection.last_insert_rowid(), searched(record->title), searched(record->markdown), search_folded(tags),
        searched(node.node_type), searched(node.provenance));
}

struct Hit {
    std::string memory_id;
    std::string memory_class;
    bool profile_fact = false;
    std::string updated_at;
    std::string label;
    // Set only for a hit of the full-text index; hits found by substring or through an edge have
    // none.
    std::optional<double> rank;
};

// read_hit reads these by position, with the rank or NULL as a seventh column, so the order here
// and there must stay the same.
constexpr std::string_view hit_columns =
    "s.search_id, s.memory_id, s.memory_class, s.profile_fact, s.updated_at, s.label";

// The search rows of a queued record were made from what it held before its
// latest change: they may match text it no longer holds, or a record since
// deleted or sealed. Only rows of records not queued since are read.
std::string current_rows(bool is_behind) {
    // The fragment begins with AND and names the alias s, so the statement it joins needs a WHERE
    // clause and that alias.
    return is_behind ? " AND NOT EXISTS (SELECT 1 FROM memory_record_search_queue q WHERE q.memory_id = s.memory_id)"
                     : "";
}

std::pair<std::int64_t, Hit> read_hit(const db::Statement& row) {
    Hit hit{row.column_text(1), row.column_text(2), row.column_int64(3) != 0, row.column_text(4),
            row.column_text(5), std::nullopt};
    if (!row.is_null(6)) hit.rank = row.column_double(6);
    return {row.column_int64(0), std::move(hit)};
}

// Must agree with the ORDER BY in newest_ids, so that queries with and without text list records
// alike. Times are compared as text, which follows time only while the stamps share one
// fixed-width form; the id settles what is left.
bool newer(const Hit& a, const Hit& b) {
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    if (a.label != b.label) return a.label < b.label;
    return a.memory_id < b.memory_id;
}

// Ranked hits come before unranked ones, and a lower rank is better: -4.2 comes before -1.3, and
// both before a hit found only through an edge. Equal ranks fall back to the newest order.
bool better(const Hit& a, const Hit& b) {
    if (a.rank.has_value() != b.rank.has_value()) return a.rank.has_value();
    if (a.rank && *a.rank != *b.rank) return *a.rank < *b.rank;
    return newer(a, b);
}

// Nodes whose connected items (through the newest edges, as the graph lists
// them) contain the needle.
std::vector<std::string> connected_matches(const std::vector<MemoryNodeEdge>& edges, std::string_view needle) {
    // A match at one end of an edge yields the node at the other end: with needle "city", an edge
    // from agent:x to profile_fact:city yields agent:x. An id may appear more than once.
    std::vector<std::string> ids;
    for (const auto& edge : edges) {
        if (search_folded(edge.to_node_id).find(needle) != std::string::npos) ids.push_back(edge.from_node_id);
        // An edge from a node to itself was fully handled by the line above.
        if (edge.from_node_id != edge.to_node_id && search_folded(edge.from_node_id).find(needle) != std::string::npos)
            ids.push_back(edge.to_node_id);
    }
    return ids;
}

// Quotes the needle as one phrase, so that words such as OR and signs such as * are searched as
// text and not read as query syntax. A quote inside is doubled: a"b becomes "a""b".
std::string fts_phrase(std::string_view needle) {
    std::string phrase = "\"";
    for (const char c : needle) {
        if (c == '"') phrase.push_back('"');
        phrase.push_back(c);
    }
    phrase.push_back('"');
    return phrase;
}

// Collects hits from the text search and from the edges, keyed by search_id so that each record
// counts once. The result has no defined order; choose_from_hits sorts it.
Result<std::vector<Hit>> matching_hits(db::Connection& connection, std::string_view query,
                                       const std::vector<MemoryNodeEdge>& edges, bool is_behind) {
    const auto needle = search_folded(query);
    std::unordered_map<std::int64_t, Hit> hits;
    auto keep = [&](std::pair<std::int64_t, Hit> found) {
        auto [at, inserted] = hits.try_emplace(found.first, std::move(found.second));
        // When the key is already there, try_emplace leaves its arguments unmoved, so the rank can
        // still be read here. It fills in a missing rank and never replaces one.
        if (!inserted && !at->second.rank) at->second.rank = found.second.rank;
    };
    const std::string join = " FROM memory_record_search_text t JOIN memory_record_search s ON s.search_id = t.rowid ";
    // Three characters make a trigram; a shorter needle is looked for in every row.
    if (utf8_prefix_scalars(needle, 2).size() < needle.size()) {
        // Reached with at least three scalars. "abc" is longer than its first two and goes to the
        // index, whereas "ab" equals its own prefix and takes the scan below.
        for (auto& found : TRY(connection.query_all("SELECT " + std::string(hit_columns) + ", t.rank" + join +
                                                        "WHERE memory_record_search_text MATCH ?1" +
                                                        current_rows(is_behind),
                                                    read_hit, fts_phrase(needle))))
            keep(std::move(found));
    } else {
        for (auto& found : TRY(connection.query_all(
                 "SELECT " + std::string(hit_columns) + ", NULL" + join +
                     "WHERE (instr(t.title, ?1) OR instr(t.body, ?1) OR instr(t.tags, ?1) "
                     "OR instr(t.node_type, ?1) OR instr(t.provenance, ?1))" +
                     current_rows(is_behind),
                 read_hit, needle)))
            keep(std::move(found));
    }
    // Edge matches are looked up in the search table as well, so ids without a row there, such as
    // those of deleted records, drop out.
    const auto connected = connected_matches(edges, needle);
    if (!connected.empty())
        for (auto& found : TRY(connection.query_all("SELECT " + std::string(hit_columns) +
                                                        ", NULL FROM memory_record_search s "
                                                        "WHERE s.memory_id IN (SELECT value FROM json_each(?1))" +
                                                        current_rows(is_behind),
                                                    read_hit, nlohmann::json(connected).dump())))
            keep(std::move(found));
    std::vector<Hit> out;
    out.reserve(hits.size());
    for (auto& [id, hit] : hits) out.push_back(std::move(hit));
    return out;
}

bool in_class(const MemoryQuery& query, std::string_view memory_class) {
    return query.memory_class.empty() || query.memory_class == memory_class;
}

// What the page asks for, as ids in order: the page itself and the first ids of each section.
struct ChosenIds {
    std::vector<std::string> page;
    std::vector<std::pair<std::string, std::vector<std::string>>> sections;
};

// The order of steps decides what each number means. Class counts cover all hits, the profile fact
// count and the sections cover the chosen class, and only the total and the page also obey the
// profile-facts-only filter.
ChosenIds choose_from_hits(std::vector<Hit> hits, const MemoryQuery& query, MemoryQueryPage& out) {
    std::map<std::string, std::uint64_t, std::less<>> per_class;
    for (const auto& hit : hits) ++per_class[hit.memory_class];
    // Walking the fixed class list gives each class an entry, with zero where nothing matched, and
    // keeps the order the same for each query.
    for (const auto memory_class : memory_node_classes) {
        const auto at = per_class.find(memory_class);
        out.class_counts.push_back({std::string(memory_class), at == per_class.end() ? 0 : at->second});
    }
    std::erase_if(hits, [&](const Hit& hit) { return !in_class(query, hit.memory_class); });
    std::ranges::sort(hits, newer);
    out.profile_fact_count = static_cast<std::uint64_t>(std::ranges::count_if(hits, &Hit::profile_fact));

    ChosenIds chosen;
    if (query.section_limit > 0)
        for (const auto& count : out.class_counts) {
            if (count.count == 0 || !in_class(query, count.memory_class)) continue;
            std::vector<std::string> ids;
            // The hits are still in newest order here, so sections show the newest records even
            // when the page is asked for best first.
            for (const auto& hit : hits) {
                if (ids.size() >= query.section_limit) break;
                if (hit.memory_class == count.memory_class) ids.push_back(hit.memory_id);
            }
            chosen.sections.emplace_back(count.memory_class, std::move(ids));
        }

    if (query.profile_facts_only) std::erase_if(hits, [](const Hit& hit) { return !hit.profile_fact; });
    if (query.best_first) std::ranges::stable_sort(hits, better);
    out.total = hits.size();
    // An offset at or past the end gives an empty page, and a limit of zero gives only the counts
    // and sections.
    for (std::uint64_t at = query.offset; at < hits.size() && chosen.page.size() < query.limit; ++at)
        chosen.page.push_back(hits[at].memory_id);
    return chosen;
}

// The caller's condition has to mention ?1, which is bound to the class; ?2 and ?3 are the limit
// and offset.
Result<std::vector<std::string>> newest_ids(db::Connection& connection, std::string_view where,
                                            std::string_view memory_class, std::uint64_t offset,
                                            std::uint64_t limit) {
    return connection.query_all(
        "SELECT memory_id FROM memory_record_search s " + std::string(where) +
            " ORDER BY updated_at DESC, label, memory_id LIMIT ?2 OFFSET ?3",
        [](const db::Statement& row) { return row.column_text(0); }, memory_class,
        static_cast<std::int64_t>(limit), static_cast<std::int64_t>(std::min<std::uint64_t>(
                                              offset, static_cast<std::uint64_t>(
                                                          std::numeric_limits<std::int64_t>::max()))));
}

// With no needle every record matches, so the counts and pages come from the index alone.
Result<ChosenIds> choose_newest(db::Connection& connection, const MemoryQuery& query, MemoryQueryPage& out,
                                bool is_behind) {
    struct ClassRow {
        std::string memory_class;
        std::uint64_t count;
        std::uint64_t profile_facts;
    };
    // Grouping returns only classes that have rows, so the loop below supplies the zeros for the
    // others.
    const auto rows = TRY(connection.query_all(
        "SELECT memory_class, count(*), sum(profile_fact) FROM memory_record_search s WHERE 1" +
            current_rows(is_behind) + " GROUP BY memory_class",
        [](const db::Statement& row) {
            return ClassRow{row.column_text(0), static_cast<std::uint64_t>(row.column_int64(1)),
                            static_cast<std::uint64_t>(row.column_int64(2))};
        }));
    std::uint64_t in_scope = 0;
    for (const auto memory_class : memory_node_classes) {
        const auto at = std::ranges::find(rows, memory_class, &ClassRow::memory_class);
        const auto count = at == rows.end() ? 0 : at->count;
        out.class_counts.push_back({std::string(memory_class), count});
        if (at != rows.end() && in_class(query, memory_class)) {
            in_scope += count;
            out.profile_fact_count += at->profile_facts;
        }
    }
    // With five records in scope, two of them profile facts, the total is 2 under the
    // profile-facts-only filter and 5 otherwise.
    out.total = query.profile_facts_only ? out.profile_fact_count : in_scope;

    // Without a class the condition ?1 = ?1 holds for each row, so both forms take the same bound
    // arguments.
    std::string where = query.memory_class.empty() ? "WHERE ?1 = ?1" : "WHERE memory_class = ?1";
    if (query.profile_facts_only) where += " AND profile_fact = 1";
    where += current_rows(is_behind);
    ChosenIds chosen;
    if (query.limit > 0) chosen.page = TRY(newest_ids(connection, where, query.memory_class, query.offset, query.limit));
    if (query.section_limit > 0)
        for (const auto& count : out.class_counts) {
            if (count.count == 0 || !in_class(query, count.memory_class)) continue;
            // Only the class restricts a section, not the profile-facts-only filter, just as in
            // choose_from_hits.
            chosen.sections.emplace_back(count.memory_class,
                                         TRY(newest_ids(connection, "WHERE memory_class = ?1" + current_rows(is_behind),
                                                        count.memory_class, 0, query.section_limit)));
        }
    return chosen;
}

}  // namespace

// A type missing from the table falls into "events", so a new type is still counted and listed.
std::string_view classify_memory_node_type(std::string_view node_type) {
    const auto key = type_key(node_type);
    for (const auto& entry : type_classes)
        if (entry.type == key) return entry.memory_class;
    return "events";
}

// Either sign is enough: the type after folding, or the id prefix that profile_fact_memory_id
// writes.
bool is_profile_fact_node(std::string_view node_id, std::string_view node_type) {
    return type_key(node_type) == "profilefact" || node_id.starts_with("profile_fact:");
}

// Unknown classes and orders are refused, as is a NUL in the text, while members of the wrong type
// quietly take their defaults. Counts above a cap are lowered to it.
Result<MemoryQuery> read_memory_query(const nlohmann::json& request) {
    if (!request.is_object()) return fail("memory query request must be an object");
    MemoryQuery query;
    query.query = std::string(trim_unicode_whitespace(optional_member_text(request, "query").value_or("")));
    // No stored text holds one, and the index would read it as the end of the query.
    if (query.query.find('\0') != std::string::npos) return fail("memory search text cannot contain a NUL character");
    // "all" leaves the class empty, which in_class and the SQL conditions take as no restriction.
    const auto memory_class = optional_member_text(request, "memoryClass").value_or("all");
    if (memory_class != "all") {
        if (!known_memory_class(memory_class)) return fail("unknown memory class: " + memory_class);
        query.memory_class = memory_class;
    }
    if (const auto found = request.find("profileFactsOnly"); found != request.end() && found->is_boolean())
        query.profile_facts_only = found->get<bool>();
    const auto order = optional_member_text(request, "order").value_or("newest");
    if (order != "newest" && order != "best") return fail("unknown memory query order: " + order);
    query.best_first = order == "best";
    query.offset = member_count(request, "offset", 0);
    query.limit = std::min(member_count(request, "limit", query.limit), memory_query_page_cap);
    query.section_limit = std::min(member_count(request, "sectionLimit", 0), memory_query_section_cap);
    return query;
}

Result<bool> memory_record_search_is_behind(db::Connection& connection) {
    return TRY(connection.query_scalar<std::int64_t>("SELECT EXISTS (SELECT 1 FROM memory_record_search_queue)")) != 0;
}

Result<std::uint64_t> count_memory_records_awaiting_search(db::Connection& connection) {
    return static_cast<std::uint64_t>(
        TRY(connection.query_scalar<std::int64_t>("SELECT count(*) FROM memory_record_search_queue")));
}

// Does one bounded share of the work in one transaction and returns whether records are still
// queued, so a caller can do other work between batches.
Result<bool> refresh_memory_record_search_batch(db::Connection& connection, std::size_t most) {
    // Checked before the transaction begins, so a call with nothing to do takes no write lock.
    if (!TRY(memory_record_search_is_behind(connection))) return false;
    // Immediate, so no write can queue a record between its refresh and its dequeue.
    auto transaction = TRY(db::Transaction::immediate(connection));
    // At least one record is taken even for a batch size of zero; otherwise a loop that waits for
    // the queue to empty would never end. No order is needed, since each batch removes what it
    // took.
    const auto queued = TRY(connection.query_all(
        "SELECT memory_id FROM memory_record_search_queue LIMIT ?1",
        [](const db::Statement& row) { return row.column_text(0); },
        static_cast<std::int64_t>(std::max<std::size_t>(most, 1))));
    for (const auto& memory_id : queued) TRY(refresh_search_row(connection, memory_id));
    // Only the ids read above are removed, so records beyond the batch limit stay queued.
    TRY(connection.run("DELETE FROM memory_record_search_queue WHERE memory_id IN (SELECT value FROM json_each(?1))",
                       nlohmann::json(queued).dump()));
    TRY(transaction.commit());
    return memory_record_search_is_behind(connection);
}

Status refresh_memory_record_search(db::Connection& connection) {
    while (TRY(refresh_memory_record_search_batch(connection))) {
    }
    return {};
}

// Doesn't refresh the index first. While records are queued, their rows are left out of counts and
// pages, and index_rebuilding tells the caller that the answer may be incomplete.
Result<MemoryQueryPage> read_indexed_memory_records(db::Connection& connection, const MemoryQuery& query) {
    const auto suppressed_keys = TRY(read_profile_fact_suppressions(connection));
    const auto edges = TRY(list_memory_node_edges(connection, memory_query_page_cap));

    MemoryQueryPage out;
    out.offset = query.offset;
    // Read once and handed on, so the flag in the answer and the filter in the statements agree.
    out.index_rebuilding = TRY(memory_record_search_is_behind(connection));
    const auto chosen =
        query.query.empty()
            ? TRY(choose_newest(connection, query, out, out.index_rebuilding))
            : choose_from_hits(TRY(matching_hits(connection, query.query, edges, out.index_rebuilding)), query, out);
    // With 120 matches and pages of 50, offset 50 gives 100 as the next offset; at offset 100 the
    // last 20 bring the sum to 120, and none is set.
    if (query.offset + chosen.page.size() < out.total) out.next_offset = query.offset + chosen.page.size();

    // Page and sections may share ids. All records are fetched in one read, and the map holds one
    // node per id for both to copy from.
    std::vector<std::string> wanted = chosen.page;
    for (const auto& [memory_class, ids] : chosen.sections) wanted.insert(wanted.end(), ids.begin(), ids.end());
    std::unordered_map<std::string, MemoryNodeGraphNode> nodes;
    for (const auto& record : TRY(read_memory_record_views_by_ids(connection, wanted)))
        nodes.try_emplace(record.memory_id, memory_graph_node_of(record, edges, suppressed_keys));
    auto nodes_of = [&](const std::vector<std::string>& ids) {
        std::vector<MemoryNodeGraphNode> list;
        for (const auto& id : ids)
            if (const auto at = nodes.find(id); at != nodes.end()) list.push_back(at->second);
        return list;
    };
    out.nodes = nodes_of(chosen.page);
    for (const auto& [memory_class, ids] : chosen.sections) {
        // Always found, because sections are only made from entries of class_counts.
        const auto count = std::ranges::find(out.class_counts, memory_class, &MemoryQueryClassCount::memory_class);
        out.sections.push_back({memory_class, count->count, nodes_of(ids)});
    }
    return out;
}

// Empties the queue first, so the answer covers all records, at the cost of waiting for the whole
// backlog.
Result<MemoryQueryPage> query_memory_records(db::Connection& connection, const MemoryQuery& query) {
    TRY(refresh_memory_record_search(connection));
    return read_indexed_memory_records(connection, query);
}

std::string MemoryQueryPage_write_json(const MemoryQueryPage& page) {
    auto node_list = [](const std::vector<MemoryNodeGraphNode>& nodes) {
        std::vector<std::string> texts;
        texts.reserve(nodes.size());
        for (const auto& node : nodes) texts.push_back(MemoryNodeGraphNode_write_json(node));
        return json_array_text(texts);
    };
    JsonRecordWriter counts;
    // Counts become one object keyed by class name, while the sections stay an array in the order
    // of the class list.
    for (const auto& count : page.class_counts) counts.unsigned_integer(count.memory_class, count.count);
    std::vector<std::string> sections;
    for (const auto& section : page.sections)
        sections.push_back(JsonRecordWriter()
                               .text("memoryClass", section.memory_class)
                               .unsigned_integer("total", section.total)
                               .raw("nodes", node_list(section.nodes))
                               .finish());
    return JsonRecordWriter()
        .raw("nodes", node_list(page.nodes))
        .unsigned_integer("total", page.total)
        .unsigned_integer("offset", page.offset)
        .optional_unsigned_integer("nextOffset", page.next_offset)
        .raw("classCounts", counts.finish())
        .unsigned_integer("profileFactCount", page.profile_fact_count)
        .raw("sections", json_array_text(sections))
        .boolean("indexRebuilding", page.index_rebuilding)
        .finish();
}

}  // namespace orvel
