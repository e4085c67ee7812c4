/*
 * Turns a memory record into a version 1 continuity event, checks such events against the
 * contract, and converts them to and from JSON. Building copies the record into the event and ends
 * with validation, so a record that breaks a rule yields a failure and not an event. Output comes
 * in two forms, JSON values and JSON text, each nesting data inside payload inside event. Reading
 * rebuilds the same nesting but checks only member shapes and number ranges, so an event read from
 * text still has to go through validation. The functions keep no state between calls, and a failed
 * inner step ends the outer one with that failure.
 */
#include "memory/store/memory_continuity_event.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/continuity_identifier.h"
#include "core/json_record_writer.h"
#include "core/json_text_reader.h"
#include "core/strict_utc_timestamp.h"

namespace orvel {

namespace {

// The closed set of values the validator accepts for payload.data.kind. "profile" is accepted
// although memory_kind_to_v1_kind does not produce it, so it can only come from an event built
// elsewhere. Every text returned by memory_kind_to_v1_kind has to be listed here, or
// build_memory_continuity_event would fail for that kind.
constexpr std::array<std::string_view, 6> v1_kinds = {"context", "note", "preference", "profile", "project", "task"};

// Accepts "account." followed by a decimal number without a leading zero: "account.42" passes,
// while "account.", "account.0", "account.07" and "account.4x" do not.
bool is_account_reference(std::string_view text) {
    constexpr std::string_view prefix = "account.";
    // The size test has to come before the character test: for exactly "account." the index
    // prefix.size() would lie past the end of the view.
    if (!text.starts_with(prefix) || text.size() == prefix.size() || text[prefix.size()] == '0') return false;
    return std::all_of(text.begin() + prefix.size(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An absent identifier passes. One that is present must satisfy the same rules as a mandatory one,
// so an optional member cannot carry malformed text.
Status check_optional_event_identifier(std::string_view label, const std::optional<std::string>& value) {
    if (value) TRY(check_memory_continuity_identifier(label, *value));
    return {};
}

// Checks every item's form and refuses the list at the first bad or repeated item. An empty list
// passes. The comparison is exact, so texts that differ only in letter case count as different.
Status check_unique_identifiers(std::string_view label, const std::vector<std::string>& items) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        TRY(check_memory_continuity_identifier(label, items[i]));
        // Searches only the items before i; finding nothing returns the end of that range, which
        // is position i. For a, b, a the third item is found at position 0 instead of 2 and is
        // refused. For the first item the range is empty, so it never counts as a repeat.
        if (std::find(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(i), items[i]) !=
            items.begin() + static_cast<std::ptrdiff_t>(i))
            return fail(fmt::format("memory continuity {} values must be unique", label));
    }
    return {};
}

// Returns the parsed instant and not just a status, so the validator can compare times as points
// in time. Callers that only need the format check drop the instant.
Result<StrictUtcInstant> strict(std::string_view label, std::string_view text) {
    return parse_strict_utc_timestamp(label, text);
}

}  // namespace

// Several kinds share "context" through the default branch, so this mapping cannot be reversed.
// The exact kind travels beside it as canonicalKind. A MemoryKind added later also becomes
// "context" until it gets its own case.
std::string_view memory_kind_to_v1_kind(MemoryKind kind) {
    switch (kind) {
        case MemoryKind::preference: return "preference";
        case MemoryKind::project: return "project";
        case MemoryKind::journal: return "note";
        case MemoryKind::task: return "task";
        default: return "context";
    }
}

// The operation must agree with the record's tombstone flag: "memory.upserted" needs a live record
// and "memory.tombstoned" a deleted one. Any other operation text matches neither half and is
// refused before anything is copied.
Result<MemoryContinuityEvent> build_memory_continuity_event(const MemoryRecord& record, std::string_view operation) {
    const bool consistent = (operation == memory_upserted_operation && !record.tombstone) ||
                            (operation == memory_tombstoned_operation && record.tombstone);
    if (!consistent) return fail("memory continuity event operation and tombstone state are inconsistent");

    // Works on a copy, since the record stays unchanged and the extra member belongs only to the
    // event.
    nlohmann::json data = record.data;
    // Keeps the record's own agent before the provenance copy below overwrites it. A sourceAgent
    // already present in the data wins, and data that is not an object is passed on without the
    // member, because a key cannot be added to it.
    if (data.is_object() && record.provenance.origin_agent_id && !data.contains("sourceAgent"))
        data["sourceAgent"] = *record.provenance.origin_agent_id;
    // The version 1 peer knows one desktop agent; the record's own agent travels as data.sourceAgent.
    MemoryProvenance provenance = record.provenance;
    provenance.origin_agent_id = "quarn";

    MemoryContinuityEvent event;
    event.protocol_id = std::string(continuity_protocol_id);
    event.version = 1;
    event.event_id = record.event_id;
    // Validation later requires this device to equal both the provenance's origin device and the
    // clock's node id. A record whose clock was stamped by another device therefore fails to
    // build.
    event.source_device_id = record.origin_device_id;
    event.entity_id = record.memory_id;
    event.operation = std::string(operation);
    event.revision = record.revision;
    event.tombstone = record.tombstone;
    event.hlc = record.hlc;
    // Taken from the clock and not from updated_at, because the validator compares occurredAt and
    // hlc.wallTime as text and needs them identical.
    event.occurred_at = record.hlc.wall_time;
    // This is the record's own hash. The envelope's integrity hash is computed separately when the
    // event is prepared for signing.
    event.content_hash = record.content_hash;
    event.payload.domain = "memory";
    event.payload.event_type = std::string(operation);
    // The memory id appears three times in an event: as entityId, as payload.entityId and as
    // payload.data.memoryId. All three come from the same field here, and validation refuses an
    // event in which they differ.
    event.payload.entity_id = record.memory_id;
    auto& out = event.payload.data;
    out.memory_id = record.memory_id;
    out.kind = std::string(memory_kind_to_v1_kind(record.kind));
    out.canonical_kind = std::string(memory_kind_to_string(record.kind));
    out.title = record.title;
    out.markdown = record.markdown;
    out.data = std::move(data);
    out.tags = record.tags;
    out.links = record.links;
    out.project_id = record.project_id;
    out.thread_id = record.thread_id;
    out.provenance = std::move(provenance);
    out.confidence = record.confidence;
    out.fresh_until = record.fresh_until;
    out.assertion_state = record.assertion_state;
    out.correction_of = record.correction_of;
    out.created_at = record.created_at;
    out.updated_at = record.updated_at;
    // Checks the finished event, not the record, so the replaced origin agent and the derived
    // kinds are covered too. Limits such as the title length are enforced here and not earlier.
    TRY(validate_memory_continuity_event(event));
    return event;
}

// Because the first failure is returned, moving a check changes which message a caller sees for an
// event with several faults. Some checks also rely on earlier ones, such as the presence tests
// that come before an optional is dereferenced.
Status validate_memory_continuity_event(const MemoryContinuityEvent& event) {
    const auto& data = event.payload.data;
    const auto& provenance = data.provenance;
    if (event.protocol_id != continuity_protocol_id || event.version != 1)
        return fail("memory continuity candidate is not protocol v1");

    TRY(check_memory_continuity_identifier("eventId", event.event_id));
    TRY(check_memory_continuity_identifier("sourceDeviceId", event.source_device_id));
    TRY(check_memory_continuity_identifier("entityId", event.entity_id));
    TRY(check_memory_continuity_identifier("hlc.nodeId", event.hlc.node_id));
    TRY(check_memory_continuity_identifier("payload.entityId", event.payload.entity_id));
    TRY(check_memory_continuity_identifier("payload.data.memoryId", data.memory_id));
    // These three may be absent. correctionOf is looked at again further down, where one assertion
    // state makes it mandatory.
    TRY(check_optional_event_identifier("payload.data.projectId", data.project_id));
    TRY(check_optional_event_identifier("payload.data.threadId", data.thread_id));
    TRY(check_optional_event_identifier("payload.data.correctionOf", data.correction_of));

    constexpr std::string_view not_an_account = "memory continuity provenance sourceId must be an account id";
    // Presence is tested first because the next lines dereference the optional. A missing source
    // and one that is not an account share the same message.
    if (!provenance.source_id) return fail(std::string(not_an_account));
    TRY(check_memory_continuity_identifier("payload.data.provenance.sourceId", *provenance.source_id));
    if (!is_account_reference(*provenance.source_id)) return fail(std::string(not_an_account));

    if (!provenance.origin_agent_id) return fail("memory continuity provenance must bind an origin agent");
    TRY(check_memory_continuity_identifier("payload.data.provenance.originAgentId", *provenance.origin_agent_id));

    // Together with the nodeId comparison below, this ties three members to one device: the
    // event's source, the provenance's origin and the clock's node.
    if (provenance.origin_device_id != event.source_device_id)
        return fail("memory continuity provenance must bind the source device");
    TRY(check_memory_continuity_identifier("payload.data.provenance.originDeviceId", provenance.origin_device_id));

    TRY(check_unique_identifiers("payload.data.link", data.links));
    TRY(check_unique_identifiers("payload.data.provenance.evidenceRef", provenance.evidence_refs));

    // Both texts are checked for format before being compared. The comparison is on the text
    // itself, so two spellings of the same instant would not count as equal.
    TRY(strict("continuity hlc.wallTime", event.hlc.wall_time));
    TRY(strict("continuity occurredAt", event.occurred_at));
    if (event.hlc.wall_time != event.occurred_at) return fail("continuity HLC wallTime must equal occurredAt");
    if (event.hlc.node_id != event.source_device_id) return fail("continuity HLC nodeId must equal sourceDeviceId");
    if (event.entity_id != event.payload.entity_id || event.entity_id != data.memory_id)
        return fail("continuity entity identifiers must match");
    // Revisions count from 1, so a default-constructed event with revision 0 is refused. A clock
    // counter of 0 is valid.
    if (event.revision < 1 || event.hlc.counter < 0)
        return fail("continuity revision must be positive and HLC counter must be non-negative");

    // The tombstone flag decides the one operation allowed, and both operation and
    // payload.eventType must equal it. With tombstone set, an event that says "memory.tombstoned"
    // outside but "memory.upserted" in its payload is refused.
    const std::string_view expected_operation = event.tombstone ? memory_tombstoned_operation : memory_upserted_operation;
    if (event.payload.domain != "memory" || event.payload.event_type != expected_operation ||
        event.operation != expected_operation)
        return fail("memory continuity operation does not match its payload");

    if (std::find(v1_kinds.begin(), v1_kinds.end(), data.kind) == v1_kinds.end())
        return fail("memory continuity kind is not supported by v1");
    if (!memory_kind_from_text(data.canonical_kind)) return fail("memory continuity canonical kind is not supported by v1");
    // size() counts bytes, not characters: a title of 80 two-byte UTF-8 letters already fills the
    // 160 allowed. Markdown may be empty, a title may not.
    if (data.title.empty() || data.title.size() > 160) return fail("memory continuity title is outside the v1 limits");
    if (data.markdown.size() > 20000) return fail("memory continuity markdown is outside the v1 limits");
    // The finite test is needed for NaN, which compares false against both bounds and would
    // otherwise pass. The bounds 0.0 and 1.0 are themselves allowed.
    if (!std::isfinite(data.confidence) || data.confidence < 0.0 || data.confidence > 1.0)
        return fail("memory continuity confidence is outside the v1 limits");

    // From here the times are compared as instants. updatedAt must be the latest of the four, with
    // equal values allowed; createdAt, capturedAt and occurredAt are not ordered among themselves.
    const auto created = TRY(strict("continuity createdAt", data.created_at));
    const auto updated = TRY(strict("continuity updatedAt", data.updated_at));
    const auto captured = TRY(strict("continuity provenance.capturedAt", provenance.captured_at));
    const auto occurred = TRY(strict("continuity occurredAt", event.occurred_at));
    if (created > updated || captured > updated || occurred > updated)
        return fail("memory continuity timestamps are out of order");
    // Only the format is checked. A freshUntil that lies before updatedAt is accepted.
    if (data.fresh_until) TRY(strict("continuity freshUntil", *data.fresh_until));

    // The rule runs one way: a corrected memory must name what it corrects, but correctionOf may
    // also appear with another assertion state.
    if (data.assertion_state == MemoryAssertionState::corrected && !data.correction_of)
        return fail("corrected continuity memory requires correctionOf");

    // Uses the same prefix search as check_unique_identifiers, but tags are free text of up to 60
    // bytes and so skip the identifier check.
    for (std::size_t i = 0; i < data.tags.size(); ++i) {
        const bool repeated = std::find(data.tags.begin(), data.tags.begin() + static_cast<std::ptrdiff_t>(i),
                                        data.tags[i]) != data.tags.begin() + static_cast<std::ptrdiff_t>(i);
        if (data.tags[i].size() > 60 || repeated) return fail("memory continuity tags violate the v1 contract");
    }
    return {};
}

// This form becomes the payload data of the ledger envelope that is hashed and signed. Renaming a
// member, or changing when one is left out, therefore changes the content hash of the same memory.
nlohmann::json memory_continuity_data_to_json_value(const MemoryContinuityData& data) {
    nlohmann::json out{{"memoryId", data.memory_id},
                       {"kind", data.kind},
                       {"canonicalKind", data.canonical_kind},
                       {"title", data.title},
                       {"markdown", data.markdown},
                       {"data", data.data},
                       {"tags", data.tags},
                       {"links", data.links},
                       {"provenance", memory_provenance_to_json_value(data.provenance)},
                       {"confidence", memory_confidence_to_json_value(data.confidence)},
                       {"assertionState", memory_assertion_state_to_string(data.assertion_state)},
                       {"createdAt", data.created_at},
                       {"updatedAt", data.updated_at}};
    // An absent optional leaves no member at all, not a null, so "no project" has a single
    // representation in the hashed data.
    if (data.project_id) out["projectId"] = *data.project_id;
    if (data.thread_id) out["threadId"] = *data.thread_id;
    if (data.fresh_until) out["freshUntil"] = *data.fresh_until;
    if (data.correction_of) out["correctionOf"] = *data.correction_of;
    return out;
}

nlohmann::json memory_continuity_payload_to_json_value(const MemoryContinuityPayload& payload) {
    return nlohmann::json{{"domain", payload.domain},
                          {"eventType", payload.event_type},
                          {"entityId", payload.entity_id},
                          {"data", memory_continuity_data_to_json_value(payload.data)}};
}

nlohmann::json memory_continuity_event_to_json_value(const MemoryContinuityEvent& event) {
    return nlohmann::json{{"protocolId", event.protocol_id},
                          {"version", event.version},
                          {"eventId", event.event_id},
                          {"sourceDeviceId", event.source_device_id},
                          {"entityId", event.entity_id},
                          {"operation", event.operation},
                          {"revision", event.revision},
                          {"tombstone", event.tombstone},
                          {"hlc", hybrid_logical_clock_to_json_value(event.hlc)},
                          {"occurredAt", event.occurred_at},
                          {"contentHash", event.content_hash},
                          {"payload", memory_continuity_payload_to_json_value(event.payload)}};
}

// Member order is the order of the calls, unlike the value form. The chain is broken up so that
// each optional member can be skipped in its own place.
std::string MemoryContinuityData_write_json(const MemoryContinuityData& data) {
    JsonRecordWriter writer;
    writer.text("memoryId", data.memory_id)
        .text("kind", data.kind)
        .text("canonicalKind", data.canonical_kind)
        .text("title", data.title)
        .text("markdown", data.markdown)
        .value("data", data.data)
        .text_list("tags", data.tags)
        .text_list("links", data.links);
    if (data.project_id) writer.text("projectId", *data.project_id);
    if (data.thread_id) writer.text("threadId", *data.thread_id);
    // The provenance arrives as finished JSON text and goes in through raw; passing it to text
    // would turn the object into a quoted string.
    writer.raw("provenance", write_memory_provenance_json(data.provenance)).number("confidence", data.confidence);
    if (data.fresh_until) writer.text("freshUntil", *data.fresh_until);
    writer.text("assertionState", memory_assertion_state_to_string(data.assertion_state));
    if (data.correction_of) writer.text("correctionOf", *data.correction_of);
    return writer.text("createdAt", data.created_at).text("updatedAt", data.updated_at).finish();
}

std::string MemoryContinuityPayload_write_json(const MemoryContinuityPayload& payload) {
    return JsonRecordWriter()
        .text("domain", payload.domain)
        .text("eventType", payload.event_type)
        .text("entityId", payload.entity_id)
        .raw("data", MemoryContinuityData_write_json(payload.data))
        .finish();
}

// The clock and the payload are written by their own functions first and inserted as raw text, so
// the whole event is assembled from the inside out.
std::string MemoryContinuityEvent_write_json(const MemoryContinuityEvent& event) {
    return JsonRecordWriter()
        .text("protocolId", event.protocol_id)
        .integer("version", event.version)
        .text("eventId", event.event_id)
        .text("sourceDeviceId", event.source_device_id)
        .text("entityId", event.entity_id)
        .text("operation", event.operation)
        .integer("revision", event.revision)
        .boolean("tombstone", event.tombstone)
        .raw("hlc", HybridLogicalClock_write_json(event.hlc))
        .text("occurredAt", event.occurred_at)
        .text("contentHash", event.content_hash)
        .raw("payload", MemoryContinuityPayload_write_json(event.payload))
        .finish();
}

// Each table entry is bound to a member of out, so reading the record fills out directly. After a
// failure the partly filled object is dropped and only the error is returned.
Result<MemoryContinuityData> MemoryContinuityData_deserialize(JsonTextReader& reader) {
    MemoryContinuityData out;
    TextField tags = text_list_field("tags", out.tags);
    // Must be set before the table is built, because the table receives a copy of this field. The
    // links entry keeps the presence that text_list_field gives it.
    tags.presence = FieldPresence::required;
    TextField fields[] = {
        text_field("memoryId", out.memory_id),
        text_field("kind", out.kind),
        text_field("canonicalKind", out.canonical_kind),
        text_field("title", out.title),
        text_field("markdown", out.markdown),
        json_field("data", out.data),
        tags,
        text_list_field("links", out.links),
        optional_text_field("projectId", out.project_id),
        optional_text_field("threadId", out.thread_id),
        memory_provenance_field(out.provenance),
        f64_field("confidence", out.confidence),
        optional_text_field("freshUntil", out.fresh_until),
        memory_assertion_state_field(out.assertion_state),
        optional_text_field("correctionOf", out.correction_of),
        text_field("createdAt", out.created_at),
        text_field("updatedAt", out.updated_at),
    };
    TRY(read_text_record(reader, "MemoryContinuityData", fields));
    return out;
}

Result<MemoryContinuityPayload> MemoryContinuityPayload_deserialize(JsonTextReader& reader) {
    MemoryContinuityPayload out;
    TextField fields[] = {
        text_field("domain", out.domain),
        text_field("eventType", out.event_type),
        text_field("entityId", out.entity_id),
        {"data", FieldPresence::required,
         [&](JsonTextReader& r) -> Status {
             // Reads the nested record from the same reader at its current position. An error
             // inside the data ends the payload's read as well.
             out.data = TRY(MemoryContinuityData_deserialize(r));
             return {};
         },
         {}},
    };
    TRY(read_text_record(reader, "MemoryContinuityPayload", fields));
    return out;
}

Result<MemoryContinuityEvent> MemoryContinuityEvent_deserialize(std::string_view text) {
    MemoryContinuityEvent out;
    TextField fields[] = {
        text_field("protocolId", out.protocol_id),
        {"version", FieldPresence::required,
         [&](JsonTextReader& r) -> Status {
             const auto version = TRY(r.read_i64());
             // The range is tested on the wide integer before narrowing. Without it, 257 would be
             // cast to 1 and pass the validator as version 1.
             if (version < 0 || version > 255)
                 return r.failure(fmt::format("invalid value: integer `{}`, expected u8", version));
             out.version = static_cast<std::uint8_t>(version);
             return {};
         },
         {}},
        text_field("eventId", out.event_id),
        text_field("sourceDeviceId", out.source_device_id),
        text_field("entityId", out.entity_id),
        text_field("operation", out.operation),
        i64_field("revision", out.revision),
        bool_field("tombstone", out.tombstone),
        hybrid_logical_clock_field(out.hlc),
        text_field("occurredAt", out.occurred_at),
        text_field("contentHash", out.content_hash),
        {"payload", FieldPresence::required,
         [&](JsonTextReader& r) -> Status {
             out.payload = TRY(MemoryContinuityPayload_deserialize(r));
             return {};
         },
         {}},
    };
    // The event is the outermost record, so this function starts from a text, while the payload
    // and data readers continue on a reader already in use.
    TRY(read_whole_text(text, [&](JsonTextReader& r) { return read_text_record(r, "MemoryContinuityEvent", fields); }));
    return out;
}

}  // namespace orvel
