/*
 * Turns a work event body between its typed variant and JSON, where the tag "type" names the
 * variant and the fields sit beside it. Reading accepts an object or an array led by the tag, from
 * text or from an already parsed value. Both routes settle the tag to an index, check each field
 * against that variant's table, park the values in slots and only then build the typed body. The
 * index ties everything together: the kind names, the field tables, the build switch and the
 * alternatives of the variant must keep one order.
 */
#include "overwatch/work_event_body.h"

#include <array>

#include <fmt/format.h>

#include "core/json_record_writer.h"
#include "core/json_text_reader.h"

namespace orvel {

namespace work_event_body {

// Picks the check a raw value must pass. The last three stand for enumerations sent as JSON
// values, and `json` lets through whatever was parsed.
enum class FieldType { text, optional_text, boolean, json, lifecycle, verdict, outcome };

// `required` matters only for the object form; the array form demands a value at each position,
// optional or not.
struct FieldSpec {
    std::string_view key;
    FieldType type;
    bool required;
};

// The order of `fields` is both the array form's order and the slot numbering that build_body
// relies on, so moving a field means changing both. A variant can have at most four fields, the
// size of Slots; EvidenceVerdict already uses all four.
struct VariantSpec {
    std::string_view struct_name;  // for the array form's length errors
    std::vector<FieldSpec> fields;
};

const std::array<VariantSpec, 8>& variant_specs() {
    using enum FieldType;
    // Built once on the first call and kept for the life of the program, so the references handed
    // out stay valid.
    static const std::array<VariantSpec, 8> specs = {{
        {"variant WorkEventBody::LifecycleObserved", {{"state", lifecycle, true}, {"detail", optional_text, false}}},
        {"variant WorkEventBody::ObservationLost", {{"detail", optional_text, false}}},
        {"variant WorkEventBody::ObservationRestored", {{"detail", optional_text, false}}},
        {"variant WorkEventBody::InterruptRequested", {{"reason", optional_text, false}}},
        {"variant WorkEventBody::InterruptAcknowledged",
         {{"cancelled", boolean, true}, {"detail", optional_text, false}}},
        {"variant WorkEventBody::EvidenceClaimed", {{"summary", text, true}, {"proof", json, false}}},
        {"variant WorkEventBody::EvidenceVerdict",
         {{"verdict", verdict, true}, {"claim_event_id", text, true}, {"summary", text, true}, {"proof", json, false}}},
        {"variant WorkEventBody::TerminalReported",
         {{"outcome", outcome, true}, {"summary", text, true}, {"proof", json, false}}},
    }};
    return specs;
}

// Only tells whether the value converts; the converted result is dropped and produced again in
// build_body. Because each value passes here before it enters a slot, build_body can unwrap the
// same conversions without testing them.
Status check_field(FieldType type, const nlohmann::json& value) {
    switch (type) {
        case FieldType::text: TRY(value_text(value)); return {};
        case FieldType::optional_text: TRY(value_optional_text(value)); return {};
        case FieldType::boolean: TRY(value_bool(value)); return {};
        case FieldType::json: return {};
        case FieldType::lifecycle: TRY(WorkLifecycle_deserialize_value(value)); return {};
        case FieldType::verdict: TRY(ClaimVerdict_deserialize_value(value)); return {};
        case FieldType::outcome: TRY(TerminalOutcome_deserialize_value(value)); return {};
    }
    return {};
}

// Checked values of one variant's fields, in table order; a field not met is empty.
using Slots = std::array<std::optional<nlohmann::json>, 4>;

// A field left out and a field given as null both come back as no text.
std::optional<std::string> slot_optional_text(const Slots& slots, std::size_t i) {
    if (!slots[i] || slots[i]->is_null()) return std::nullopt;
    return slots[i]->get<std::string>();
}
// Dereferences without a test, so it may be used only for fields the table marks required.
std::string slot_text(const Slots& slots, std::size_t i) { return slots[i]->get<std::string>(); }
// A missing proof becomes JSON null, the same as a proof sent as null.
nlohmann::json slot_json(const Slots& slots, std::size_t i) { return slots[i] ? *slots[i] : nlohmann::json(); }

// Must be called only once the required slots are filled and checked, since it unwraps them
// blindly. The slot numbers are table positions: for EvidenceVerdict, 0 is verdict, 1
// claim_event_id, 2 summary and 3 proof.
WorkEventBody build_body(std::size_t index, const Slots& s) {
    using B = WorkEventBody;
    switch (index) {
        case 0: return {B::LifecycleObserved{*WorkLifecycle_deserialize_value(*s[0]), slot_optional_text(s, 1)}};
        case 1: return {B::ObservationLost{slot_optional_text(s, 0)}};
        case 2: return {B::ObservationRestored{slot_optional_text(s, 0)}};
        case 3: return {B::InterruptRequested{slot_optional_text(s, 0)}};
        case 4: return {B::InterruptAcknowledged{s[0]->get<bool>(), slot_optional_text(s, 1)}};
        case 5: return {B::EvidenceClaimed{slot_text(s, 0), slot_json(s, 1)}};
        case 6:
            return {B::EvidenceVerdict{*ClaimVerdict_deserialize_value(*s[0]), slot_text(s, 1), slot_text(s, 2),
                                       slot_json(s, 3)}};
        // Stands for index 7. Another variant needs its own case, or it would be built as a
        // TerminalReported.
        default: return {B::TerminalReported{*TerminalOutcome_deserialize_value(*s[0]), slot_text(s, 1), slot_json(s, 2)}};
    }
}

// The members after the tag, in the order met; keys outside the variant's table
// are skipped, a repeated one of its keys fails (only text can repeat a key).
Result<WorkEventBody> read_members(std::size_t index,
                                   const std::vector<std::pair<std::string, nlohmann::json>>& members) {
    const auto& spec = variant_specs()[index];
    Slots slots;
    for (const auto& [key, value] : members) {
        // The table's size serves as "not found", as no real position can equal it.
        std::size_t field = spec.fields.size();
        for (std::size_t i = 0; i < spec.fields.size(); ++i)
            if (spec.fields[i].key == key) field = i;
        if (field == spec.fields.size()) continue;
        // Tests whether the slot was filled, not what it holds, so a null followed by a text for
        // the same key still counts as a duplicate.
        if (slots[field]) return fail(fmt::format("duplicate field `{}`", key));
        TRY(check_field(spec.fields[field].type, value));
        slots[field] = value;
    }
    // Runs after the whole member loop, so a wrongly typed member is reported ahead of a missing
    // one. Among several missing fields, the first in table order is named.
    for (std::size_t i = 0; i < spec.fields.size(); ++i)
        if (spec.fields[i].required && !slots[i]) return fail(fmt::format("missing field `{}`", spec.fields[i].key));
    return build_body(index, slots);
}

// The fields by position, every one of them required.
Result<WorkEventBody> read_positions(std::size_t index, const std::vector<nlohmann::json>& elements) {
    const auto& spec = variant_specs()[index];
    Slots slots;
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        // Earlier elements are checked first: with one valid element after an EvidenceVerdict tag,
        // the fault is raised at i = 1 of 4 fields.
        if (i >= elements.size()) return fail(short_array_text(i, spec.struct_name, spec.fields.size()));
        TRY(check_field(spec.fields[i].type, elements[i]));
        slots[i] = elements[i];
    }
    // The count leaves out the tag. Three elements after a LifecycleObserved tag, which has two
    // fields, give "invalid length 3", provided the first two pass their checks.
    if (elements.size() > spec.fields.size())
        return fail(fmt::format("invalid length {}, expected fewer elements in array", elements.size()));
    return build_body(index, slots);
}

constexpr std::string_view kBodyExpectation = "internally tagged enum WorkEventBody";

}  // namespace work_event_body

std::string_view work_event_kind_name(const WorkEventBody& body) { return kWorkEventKindNames[body.variant.index()]; }

// The match is exact, case included, and the position found is the variant index used throughout.
Result<std::size_t> WorkEventBody_deserialize_variant(std::string_view tag) {
    for (std::size_t i = 0; i < kWorkEventKindNames.size(); ++i)
        if (kWorkEventKindNames[i] == tag) return i;
    return fail(fmt::format("unknown variant `{}`, expected {}", tag, expected_names_text(kWorkEventKindNames)));
}

// Splits the tag from the rest, so position 0 of the returned elements is the variant's first
// field. `tag_key` serves only the message for an empty array.
Result<std::pair<std::size_t, std::vector<nlohmann::json>>> WorkEventBody_deserialize_value_array(
    std::span<const nlohmann::json> elements, std::string_view tag_key) {
    if (elements.empty()) return fail(fmt::format("missing field `{}`", tag_key));
    if (!elements.front().is_string())
        return fail(fmt::format("invalid type: {}, expected variant identifier", describe_json_found(elements.front())));
    const auto index = TRY(WorkEventBody_deserialize_variant(elements.front().get_ref<const std::string&>()));
    return std::pair{index, std::vector<nlohmann::json>(elements.begin() + 1, elements.end())};
}

Result<WorkEventBody> WorkEventBody_deserialize_value(const nlohmann::json& value) {
    if (value.is_array()) {
        const std::vector<nlohmann::json> elements(value.begin(), value.end());
        const auto [index, rest] = TRY(WorkEventBody_deserialize_value_array(elements, "type"));
        return work_event_body::read_positions(index, rest);
    }
    if (!value.is_object())
        return fail(fmt::format("invalid type: {}, expected {}", describe_json_found(value),
                                work_event_body::kBodyExpectation));
    const auto tag = value.find("type");
    if (tag == value.end()) return fail("missing field `type`");
    if (!tag->is_string())
        return fail(fmt::format("invalid type: {}, expected variant identifier", describe_json_found(*tag)));
    const auto index = TRY(WorkEventBody_deserialize_variant(tag->get_ref<const std::string&>()));
    std::vector<std::pair<std::string, nlohmann::json>> members;
    // A parsed object holds each key once and iterates in key order, so of two faulty fields the
    // alphabetically first is reported, whereas the text route reports the first one written.
    for (auto it = value.begin(); it != value.end(); ++it)
        if (it.key() != "type") members.emplace_back(it.key(), it.value());
    return work_event_body::read_members(index, members);
}

// Objects are read member by member instead of through a parsed value, which would hide repeated
// keys. Arrays have no keys to repeat, so they take the value route.
Result<WorkEventBody> WorkEventBody_deserialize(std::string_view text) {
    // Nesting 128 deep or more is refused.
    JsonTextReader reader(text, kWireRecordMaxDepth);
    const auto next = reader.peek();
    if (!next) return reader.failure("EOF while parsing a value");
    if (*next == '[') {
        auto value = TRY(reader.read_value());
        // Trailing text after the array is refused before the tag or a field is looked at.
        TRY(reader.finish());
        return WorkEventBody_deserialize_value(value);
    }
    if (*next != '{') return reader.type_error(work_event_body::kBodyExpectation);

    TRY(reader.begin_object());
    std::optional<std::size_t> index;
    std::vector<std::pair<std::string, nlohmann::json>> members;
    for (bool first = true;; first = false) {
        auto key = TRY(reader.next_key(first));
        if (!key) break;
        if (*key == "type") {
            // Caught here because the tag never reaches `members`, where read_members looks for
            // repeats.
            if (index) return reader.failure("duplicate field `type`");
            if (reader.peek() != '"') return reader.type_error("variant identifier");
            const auto tag = TRY(reader.read_text());
            auto found = WorkEventBody_deserialize_variant(tag);
            // An unknown tag ends the reading at once, ahead of a syntax fault further on.
            if (!found) return reader.failure(found.error());
            index = *found;
            continue;
        }
        // Set aside untouched: the tag may come after the fields.
        members.emplace_back(std::move(*key), TRY(reader.read_value()));
    }
    reader.leave();
    if (!index) return reader.failure("missing field `type`");
    // A syntax fault anywhere in the text is reported before any field fault.
    TRY(reader.finish());
    return work_event_body::read_members(*index, members);
}

// Writes the tag first and then the fields in table order, under the same keys the tables read.
std::string WorkEventBody_write_json(const WorkEventBody& body) {
    JsonRecordWriter out;
    out.text("type", work_event_kind_name(body));
    std::visit(
        [&out](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, WorkEventBody::LifecycleObserved>) {
                out.text("state", work_enum_name(v.state)).optional_text("detail", v.detail);
            } else if constexpr (std::is_same_v<T, WorkEventBody::ObservationLost> ||
                                 std::is_same_v<T, WorkEventBody::ObservationRestored>) {
                out.optional_text("detail", v.detail);
            } else if constexpr (std::is_same_v<T, WorkEventBody::InterruptRequested>) {
                out.optional_text("reason", v.reason);
            } else if constexpr (std::is_same_v<T, WorkEventBody::InterruptAcknowledged>) {
                out.boolean("cancelled", v.cancelled).optional_text("detail", v.detail);
            } else if constexpr (std::is_same_v<T, WorkEventBody::EvidenceClaimed>) {
                out.text("summary", v.summary).value("proof", v.proof);
            } else if constexpr (std::is_same_v<T, WorkEventBody::EvidenceVerdict>) {
                out.text("verdict", work_enum_name(v.verdict))
                    .text("claim_event_id", v.claim_event_id)
                    .text("summary", v.summary)
                    .value("proof", v.proof);
            } else {
                // Takes each alternative not named above, which today is TerminalReported alone; a
                // new variant with other members fails to compile here until it gets its own
                // branch.
                out.text("outcome", work_enum_name(v.outcome)).text("summary", v.summary).value("proof", v.proof);
            }
        },
        body.variant);
    return out.finish();
}

}  // namespace orvel
