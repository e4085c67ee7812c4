/*
 * Turns memory records and their parts into JSON and back. Value-form builders return key-sorted
 * objects, from which the content hash and the canonical text are made, while text-form writers
 * emit members in call order. Readers run the other way: each binds a table of fields to a local
 * struct, lets a shared routine fill it, and returns the struct once TRY has let the call through.
 * Enumerations travel as names whose array position equals the enumerator's number, so the name
 * arrays and the enums must keep the same order. A new member has to be added to the value
 * builder, the text writer and each reader table of its struct.
 */
#include "memory/store/memory_record.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "core/continuity_envelope.h"
#include "core/json_record_writer.h"
#include "core/json_text_reader.h"

namespace orvel {

namespace {

// The position of the match becomes the enumerator, so this holds as long as the enum counts up
// from 0 without gaps in the order of its names. For example "journal" sits at position 6 of
// memory_kind_names and gives MemoryKind::journal.
template <class Enum, std::size_t N>
std::optional<Enum> enum_from_text(const std::array<std::string_view, N>& names, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text) return static_cast<Enum>(i);
    // Unknown text, including a known name in other case, gives an empty optional instead of an
    // error, which leaves the choice of a fallback to the caller.
    return std::nullopt;
}

// value_variant yields a position in names, and the cast relies on the same matching order as
// enum_from_text. Unlike that function, a name that is not found leaves here as an error through
// TRY.
template <class Enum, std::size_t N>
Result<Enum> enum_from_value(const std::array<std::string_view, N>& names, const nlohmann::json& value) {
    return static_cast<Enum>(TRY(value_variant(value, names)));
}

template <class Enum, std::size_t N>
Result<Enum> enum_from_reader(const std::array<std::string_view, N>& names, JsonTextReader& reader) {
    return static_cast<Enum>(TRY(reader.read_variant(names)));
}

// An absent text becomes an explicit null, so its key stays in the object and the member set is
// the same for each record. An empty string stays a string and therefore hashes differently from
// an absent one.
nlohmann::json optional_value(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return *text;
}

}  // namespace

nlohmann::json memory_confidence_to_json_value(double confidence) {
    // JSON has no notation for NaN or the infinities. They are replaced here, before the value
    // reaches the canonical writer, so records that differ just in which non-finite confidence
    // they hold get the same content hash.
    if (!std::isfinite(confidence)) return nullptr;
    return confidence;
}

// The enumerator indexes the array without a range check, so the caller must pass a declared
// enumerator and not an arbitrary integer cast to the type. The view points at a string literal
// and stays valid for the whole run.
std::string_view memory_kind_to_string(MemoryKind kind) { return memory_kind_names[static_cast<std::size_t>(kind)]; }
std::string_view memory_field_classification_to_string(MemoryFieldClassification value) {
    return memory_field_classification_names[static_cast<std::size_t>(value)];
}
std::string_view memory_assertion_state_to_string(MemoryAssertionState value) {
    return memory_assertion_state_names[static_cast<std::size_t>(value)];
}
std::string_view memory_scope_to_string(MemoryScope value) {
    return memory_scope_names[static_cast<std::size_t>(value)];
}

// Enum cannot be deduced from the arguments and is named explicitly, while the array supplies N.
// Pairing an enum with another enum's names would compile, so both must be changed together.
Result<MemoryKind> MemoryKind_deserialize_value(const nlohmann::json& value) {
    return enum_from_value<MemoryKind>(memory_kind_names, value);
}
Result<MemoryFieldClassification> MemoryFieldClassification_deserialize_value(const nlohmann::json& value) {
    return enum_from_value<MemoryFieldClassification>(memory_field_classification_names, value);
}
Result<MemoryAssertionState> MemoryAssertionState_deserialize_value(const nlohmann::json& value) {
    return enum_from_value<MemoryAssertionState>(memory_assertion_state_names, value);
}
Result<MemoryScope> MemoryScope_deserialize_value(const nlohmann::json& value) {
    return enum_from_value<MemoryScope>(memory_scope_names, value);
}

// The callback can return just a Status, so the parsed kind leaves through the captured local. Its
// initial value, fact, is not handed out on failure because the outer TRY returns first.
Result<MemoryKind> MemoryKind_deserialize_for_testing(std::string_view text) {
    MemoryKind out{};
    TRY(read_whole_text(text, [&](JsonTextReader& r) -> Status {
        out = TRY(enum_from_reader<MemoryKind>(memory_kind_names, r));
        return {};
    }));
    return out;
}

// Reads from a position inside a larger text and leaves what follows to the caller, which lets
// memory_assertion_state_field use it for a nested member.
Result<MemoryAssertionState> read_memory_assertion_state(JsonTextReader& reader) {
    return enum_from_reader<MemoryAssertionState>(memory_assertion_state_names, reader);
}

std::optional<MemoryKind> memory_kind_from_text(std::string_view text) {
    return enum_from_text<MemoryKind>(memory_kind_names, text);
}
std::optional<MemoryAssertionState> memory_assertion_state_from_text(std::string_view text) {
    return enum_from_text<MemoryAssertionState>(memory_assertion_state_names, text);
}
std::optional<MemoryFieldClassification> memory_field_classification_from_text(std::string_view text) {
    return enum_from_text<MemoryFieldClassification>(memory_field_classification_names, text);
}

// nlohmann::json turns this list into an object because each entry is a pair that starts with a
// string; one entry of another shape would make the whole an array. Keys are sorted on insertion,
// so the order written here has no effect, but renaming a key changes the hash of each record.
nlohmann::json hybrid_logical_clock_to_json_value(const HybridLogicalClock& clock) {
    return nlohmann::json{{"wallTime", clock.wall_time}, {"counter", clock.counter}, {"nodeId", clock.node_id}};
}

nlohmann::json memory_provenance_to_json_value(const MemoryProvenance& provenance) {
    return nlohmann::json{{"sourceKind", provenance.source_kind},
                          {"sourceId", optional_value(provenance.source_id)},
                          {"originAgentId", optional_value(provenance.origin_agent_id)},
                          {"originDeviceId", provenance.origin_device_id},
                          {"capturedAt", provenance.captured_at},
                          {"evidenceRefs", provenance.evidence_refs}};
}

// Carries the same eight members as MemorySensitiveFields_write_json. The data member is nested as
// a JSON value, not as quoted text, and a default-constructed one appears as null.
nlohmann::json memory_sensitive_fields_to_json_value(const MemorySensitiveFields& fields) {
    return nlohmann::json{{"title", fields.title},
                          {"markdown", fields.markdown},
                          {"data", fields.data},
                          {"tags", fields.tags},
                          {"links", fields.links},
                          {"projectId", optional_value(fields.project_id)},
                          {"threadId", optional_value(fields.thread_id)},
                          {"correctionOf", optional_value(fields.correction_of)}};
}

namespace {

// The 22 members of the content hash; memory_record_to_json_value adds contentHash.
nlohmann::json record_value_without_hash(const MemoryRecord& record) {
    // contentHash stays out because a hash cannot cover itself. Nested clock and provenance
    // objects come from their own value builders, so a change to a key, a null or a number format
    // there also changes the hash of the whole record.
    return nlohmann::json{{"memoryId", record.memory_id},
                          {"kind", memory_kind_to_string(record.kind)},
                          {"title", record.title},
                          {"markdown", record.markdown},
                          {"data", record.data},
                          {"fieldClassification", memory_field_classification_to_string(record.field_classification)},
                          {"tags", record.tags},
                          {"links", record.links},
                          {"projectId", optional_value(record.project_id)},
                          {"threadId", optional_value(record.thread_id)},
                          {"provenance", memory_provenance_to_json_value(record.provenance)},
                          {"confidence", memory_confidence_to_json_value(record.confidence)},
                          {"freshUntil", optional_value(record.fresh_until)},
                          {"assertionState", memory_assertion_state_to_string(record.assertion_state)},
                          {"correctionOf", optional_value(record.correction_of)},
                          {"revision", record.revision},
                          {"tombstone", record.tombstone},
                          {"hlc", hybrid_logical_clock_to_json_value(record.hlc)},
                          {"originDeviceId", record.origin_device_id},
                          {"eventId", record.event_id},
                          {"createdAt", record.created_at},
                          {"updatedAt", record.updated_at}};
}

}  // namespace

nlohmann::json memory_record_to_json_value(const MemoryRecord& record) {
    auto value = record_value_without_hash(record);
    // Copies the stored hash without recomputing it. The object keeps its keys sorted, so
    // contentHash lands between confidence and correctionOf although it is added last.
    value["contentHash"] = record.content_hash;
    return value;
}

std::string HybridLogicalClock_write_json(const HybridLogicalClock& clock) {
    // The braces fill the envelope's clock by position. wall_time and node_id are both strings, so
    // swapping them would still compile and write each under the other's key.
    return ContinuityHlc_write_json({clock.wall_time, clock.counter, clock.node_id});
}

std::string write_memory_provenance_json(const MemoryProvenance& provenance) {
    // The order of the calls is the order of the members in the text, in contrast to the value
    // form, where sorting decides. Keep it equal to the declared member order.
    return JsonRecordWriter()
        .text("sourceKind", provenance.source_kind)
        .optional_text("sourceId", provenance.source_id)
        .optional_text("originAgentId", provenance.origin_agent_id)
        .text("originDeviceId", provenance.origin_device_id)
        .text("capturedAt", provenance.captured_at)
        .text_list("evidenceRefs", provenance.evidence_refs)
        .finish();
}

std::string MemorySensitiveFields_write_json(const MemorySensitiveFields& fields) {
    // data goes through value() because it is already a JSON value; text() is for plain strings,
    // which need quoting and escaping.
    return JsonRecordWriter()
        .text("title", fields.title)
        .text("markdown", fields.markdown)
        .value("data", fields.data)
        .text_list("tags", fields.tags)
        .text_list("links", fields.links)
        .optional_text("projectId", fields.project_id)
        .optional_text("threadId", fields.thread_id)
        .optional_text("correctionOf", fields.correction_of)
        .finish();
}

std::string MemoryRecord_write_json(const MemoryRecord& record) {
    // raw() embeds the provenance and clock texts as finished JSON; passing them to text() would
    // turn the objects into quoted strings. This output is not the input of the content hash,
    // since its members stand in declared order and contentHash is among them. Hashing goes
    // through record_value_without_hash.
    return JsonRecordWriter()
        .text("memoryId", record.memory_id)
        .text("kind", memory_kind_to_string(record.kind))
        .text("title", record.title)
        .text("markdown", record.markdown)
        .value("data", record.data)
        .text("fieldClassification", memory_field_classification_to_string(record.field_classification))
        .text_list("tags", record.tags)
        .text_list("links", record.links)
        .optional_text("projectId", record.project_id)
        .optional_text("threadId", record.thread_id)
        .raw("provenance", write_memory_provenance_json(record.provenance))
        .number("confidence", record.confidence)
        .optional_text("freshUntil", record.fresh_until)
        .text("assertionState", memory_assertion_state_to_string(record.assertion_state))
        .optional_text("correctionOf", record.correction_of)
        .integer("revision", record.revision)
        .boolean("tombstone", record.tombstone)
        .raw("hlc", HybridLogicalClock_write_json(record.hlc))
        .text("originDeviceId", record.origin_device_id)
        .text("eventId", record.event_id)
        .text("contentHash", record.content_hash)
        .text("createdAt", record.created_at)
        .text("updatedAt", record.updated_at)
        .finish();
}

// The table entries refer to members of out, so out is declared first and outlives them. The
// struct is returned after TRY has passed, and a half-filled clock therefore does not reach the
// caller.
Result<HybridLogicalClock> read_hybrid_logical_clock(JsonTextReader& reader) {
    HybridLogicalClock out;
    TextField fields[] = {
        text_field("wallTime", out.wall_time),
        i64_field("counter", out.counter),
        text_field("nodeId", out.node_id),
    };
    TRY(read_text_record(reader, "HybridLogicalClock", fields));
    return out;
}

// Reads one provenance object at the reader's current position. It serves both the nested member
// of a record and, through MemoryProvenance_deserialize, a text that is nothing but provenance.
Result<MemoryProvenance> read_memory_provenance(JsonTextReader& reader) {
    MemoryProvenance out;
    TextField fields[] = {
        text_field("sourceKind", out.source_kind),
        optional_text_field("sourceId", out.source_id),
        optional_text_field("originAgentId", out.origin_agent_id),
        text_field("originDeviceId", out.origin_device_id),
        text_field("capturedAt", out.captured_at),
        text_list_field("evidenceRefs", out.evidence_refs),
    };
    TRY(read_text_record(reader, "MemoryProvenance", fields));
    return out;
}

// The entry keeps a reference to target, so it must not be used after target is gone. The empty
// last slot is where a defaulted member puts its fallback action; a required member has none. If
// reading fails, TRY leaves before the assignment and target keeps its former value.
TextField memory_provenance_field(MemoryProvenance& target) {
    return {"provenance", FieldPresence::required, [&target](JsonTextReader& r) -> Status {
                target = TRY(read_memory_provenance(r));
                return {};
            },
            {}};
}

TextField memory_assertion_state_field(MemoryAssertionState& target) {
    return {"assertionState", FieldPresence::required, [&target](JsonTextReader& r) -> Status {
                target = TRY(read_memory_assertion_state(r));
                return {};
            },
            {}};
}

// Has the same lifetime rule as memory_provenance_field: the clock passed in must live until the
// table has been read.
TextField hybrid_logical_clock_field(HybridLogicalClock& target) {
    return {"hlc", FieldPresence::required, [&target](JsonTextReader& r) -> Status {
                target = TRY(read_hybrid_logical_clock(r));
                return {};
            },
            {}};
}

// Wraps the nested reader in read_whole_text, which ties the result to the complete text and not
// to a leading part of it.
Result<MemoryProvenance> MemoryProvenance_deserialize(std::string_view text) {
    MemoryProvenance out;
    TRY(read_whole_text(text, [&](JsonTextReader& r) -> Status {
        out = TRY(read_memory_provenance(r));
        return {};
    }));
    return out;
}

Result<MemorySensitiveFields> MemorySensitiveFields_deserialize(std::string_view text) {
    MemorySensitiveFields out;
    TextField fields[] = {
        text_field("title", out.title),
        text_field("markdown", out.markdown),
        json_field("data", out.data),
        text_list_field("tags", out.tags),
        text_list_field("links", out.links),
        optional_text_field("projectId", out.project_id),
        optional_text_field("threadId", out.thread_id),
        optional_text_field("correctionOf", out.correction_of),
    };
    // The table is captured by reference and used before this call returns, so its references into
    // out are still valid.
    TRY(read_whole_text(text, [&](JsonTextReader& r) { return read_text_record(r, "MemorySensitiveFields", fields); }));
    return out;
}

// Three members may be missing and get a fallback from the table: fieldClassification becomes
// restricted, tombstone false and contentHash empty. The array form has no keys, so the order of
// this table gives its elements their meaning; insert a new member at its declared position, not
// wherever it is convenient.
Result<MemoryRecord> MemoryRecord_deserialize(std::string_view text) {
    MemoryRecord out;
    TextField fields[] = {
        text_field("memoryId", out.memory_id),
        {"kind", FieldPresence::required,
         [&](JsonTextReader& r) -> Status {
             out.kind = TRY(enum_from_reader<MemoryKind>(memory_kind_names, r));
             return {};
         },
         {}},
        text_field("title", out.title),
        text_field("markdown", out.markdown),
        json_field("data", out.data),
        {"fieldClassification", FieldPresence::defaulted,
         [&](JsonTextReader& r) -> Status {
             // The fallback covers absence alone. A fieldClassification that is present but not a
             // known name fails the whole read through TRY instead of becoming restricted.
             out.field_classification =
                 TRY(enum_from_reader<MemoryFieldClassification>(memory_field_classification_names, r));
             return {};
         },
         [&] { out.field_classification = MemoryFieldClassification::restricted; }},
        text_list_field("tags", out.tags),
        text_list_field("links", out.links),
        optional_text_field("projectId", out.project_id),
        optional_text_field("threadId", out.thread_id),
        memory_provenance_field(out.provenance),
        f64_field("confidence", out.confidence),
        optional_text_field("freshUntil", out.fresh_until),
        memory_assertion_state_field(out.assertion_state),
        optional_text_field("correctionOf", out.correction_of),
        i64_field("revision", out.revision),
        bool_field("tombstone", out.tombstone, false),
        hybrid_logical_clock_field(out.hlc),
        text_field("originDeviceId", out.origin_device_id),
        text_field("eventId", out.event_id),
        {"contentHash", FieldPresence::defaulted,
         [&](JsonTextReader& r) -> Status {
             // Takes the hash as given, without comparing it with the other members;
             // compute_memory_record_content_hash yields the value to compare it with.
             out.content_hash = TRY(r.read_text());
             return {};
         },
         [&] { out.content_hash.clear(); }},
        text_field("createdAt", out.created_at),
        text_field("updatedAt", out.updated_at),
    };
    TRY(read_whole_text(text, [&](JsonTextReader& r) { return read_text_record(r, "MemoryRecord", fields); }));
    return out;
}

// Works on an already parsed value instead of a text, so it needs a table of its own. That table
// must list the same six members as read_memory_provenance, or the two ways in would accept
// different records.
Result<MemoryProvenance> MemoryProvenance_deserialize_value(const nlohmann::json& value) {
    MemoryProvenance out;
    ValueField fields[] = {
        value_text_field("sourceKind", out.source_kind),
        value_optional_text_field("sourceId", out.source_id),
        value_optional_text_field("originAgentId", out.origin_agent_id),
        value_text_field("originDeviceId", out.origin_device_id),
        value_text_field("capturedAt", out.captured_at),
        value_text_list_field("evidenceRefs", out.evidence_refs),
    };
    TRY(read_value_record(value, "MemoryProvenance", fields, false));
    return out;
}

// Ignores record.content_hash, so the result is the same before and after that member is set.
// Revision and updatedAt are hashed too, so two revisions with equal title and markdown still get
// different hashes. The key order of the text a record was read from has no influence.
Result<std::string> compute_memory_record_content_hash(const MemoryRecord& record) {
    return canonical_json_sha256_hex(record_value_without_hash(record));
}

// This text includes contentHash as the record holds it, so compute and assign the hash first;
// otherwise the canonical text carries the former or empty one.
Result<std::string> memory_record_canonical_json(const MemoryRecord& record) {
    return canonical_json_text(memory_record_to_json_value(record));
}

}  // namespace orvel
