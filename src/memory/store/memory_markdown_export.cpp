/*
 * Renders one memory record as Markdown text: a front matter block, a title heading, the trimmed
 * body and an optional block of links and tags. render_memory_record_markdown appends the parts in
 * that order to one string through the small writers above it. The classification check and both
 * JSON texts come first, and any failure returns an error instead of a partial note.
 */
#include "memory/store/memory_markdown_export.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "core/front_matter_list.h"
#include "core/text.h"
#include "memory/credential_material.h"
#include "memory/store/memory_record_orderings.h"

namespace orvel {

namespace {

// Writes the value as a quoted JSON string, so a colon, quote or line break in a title stays
// inside one front matter line.
void write_front_matter_text(std::string& out, std::string_view key, std::string_view value) {
    out.append(key).append(": ");
    append_json_string(out, value);
    out.push_back('\n');
}

// An absent value becomes a bare null, which a reader can tell from an empty string, written as
// "".
void write_front_matter_optional_text(std::string& out, std::string_view key, const std::optional<std::string>& value) {
    if (value) return write_front_matter_text(out, key, *value);
    out.append(key).append(": null\n");
}

// Shortest round-trip decimal without an exponent: 1.0 is "1", 0.75 is "0.75".
std::string front_matter_number(double value) {
    // Fixed notation can be long: 5e-324 needs 324 decimals. The buffer holds the shortest fixed
    // form of any finite double.
    char buffer[512];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (written.ec != std::errc()) return "null";
    return std::string(buffer, written.ptr);
}

// Writes nothing when there are neither links nor tags, and leaves out whichever half is empty. A
// link "mem.a" becomes "- [[mem.a]]". The end marker has no line break, because the caller adds
// the final one.
void write_memory_links_block(std::string& out, const MemoryRecord& record) {
    if (record.links.empty() && record.tags.empty()) return;
    out.append("\n\n<!-- orvel-memory-links:start -->\n");
    if (!record.links.empty()) {
        out.append("## Linked memories\n");
        for (const auto& link : record.links) out.append("- [[").append(link).append("]]\n");
    }
    if (!record.tags.empty()) {
        out.append("Tags:");
        for (const auto& tag : format_memory_tags_as_hashtags(record.tags)) out.append(" ").append(tag);
        out.push_back('\n');
    }
    out.append("<!-- orvel-memory-links:end -->");
}

}  // namespace

Result<std::string> render_memory_record_markdown(const MemoryRecord& record) {
    TRY(check_memory_record_classification(record));
    // The data is turned into JSON text here and quoted again as a front matter string, so {"a":1}
    // appears as "{\"a\":1}" and nested data still takes one line. A reader has to decode it
    // twice.
    const auto data_json = TRY(canonical_json_text(canonicalize_json_value(record.data)));
    const auto provenance_json = write_memory_provenance_json(record.provenance);

    std::string out = "---\n";
    write_front_matter_text(out, "orvel_memory_id", record.memory_id);
    write_front_matter_text(out, "kind", memory_kind_to_string(record.kind));
    write_front_matter_text(out, "field_classification", memory_field_classification_to_string(record.field_classification));
    write_front_matter_text(out, "title", record.title);
    // Numbers and booleans go out unquoted, unlike the text fields, so front matter readers see
    // them as numbers and booleans.
    out.append("revision: ").append(std::to_string(record.revision)).push_back('\n');
    out.append("tombstone: ").append(record.tombstone ? "true" : "false").push_back('\n');
    write_front_matter_text(out, "assertion_state", memory_assertion_state_to_string(record.assertion_state));
    write_front_matter_optional_text(out, "correction_of", record.correction_of);
    write_front_matter_optional_text(out, "project_id", record.project_id);
    write_front_matter_optional_text(out, "thread_id", record.thread_id);
    write_front_matter_optional_text(out, "fresh_until", record.fresh_until);
    out.append("confidence: ").append(front_matter_number(record.confidence)).push_back('\n');
    write_front_matter_text(out, "event_id", record.event_id);
    write_front_matter_text(out, "origin_device_id", record.origin_device_id);
    write_front_matter_text(out, "hlc_wall_time", record.hlc.wall_time);
    out.append("hlc_counter: ").append(std::to_string(record.hlc.counter)).push_back('\n');
    write_front_matter_text(out, "hlc_node_id", record.hlc.node_id);
    write_front_matter_text(out, "created_at", record.created_at);
    write_front_matter_text(out, "updated_at", record.updated_at);
    write_front_matter_text(out, "data_json", data_json);
    write_front_matter_text(out, "provenance_json", provenance_json);
    TRY(write_front_matter_list(out, "tags", record.tags));
    TRY(write_front_matter_list(out, "links", record.links));
    out.append("---\n\n# ").append(record.title).append("\n\n");
    // Trimming fixes the spacing around the body: the heading brings the blank line before it, and
    // the links block brings its own after it.
    out.append(trim_unicode_whitespace(record.markdown));
    write_memory_links_block(out, record);
    // Neither the trimmed body nor the links block ends in a line break, so this one ends the
    // note's last line.
    out.push_back('\n');
    return out;
}

}  // namespace orvel
