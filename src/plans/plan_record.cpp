/*
 * Turns plans into JSON text and back. There are two readers, one over raw text and one over an
 * already parsed value, and each lists its keys in a table whose entries write straight into the
 * members of a local record. Attachments are nested records read through tables of their own. The
 * writer and both readers spell the keys separately, so a new or renamed field has to change in
 * all three, or plans saved earlier stop reading back as they were.
 */
#include "plans/plan_record.h"

#include <nlohmann/json.hpp>

#include "core/json_text_reader.h"

namespace orvel {
namespace {

using OrderedJson = nlohmann::ordered_json;

// Only an unset optional becomes null; a set one holding "" or 0 is written as that value, so the
// two stay distinct after a round trip.
template <class T>
OrderedJson or_null(const std::optional<T>& value) {
    if (!value) return nullptr;
    return *value;
}

// Read in field order by both readers; the optional ones are null when left out.
Status read_attachment_text(JsonTextReader& reader, PlanAttachment& out) {
    // The order of the entries is part of the format, because a record may also come as an array
    // whose values are matched by position.
    TextField fields[] = {
        text_field("id", out.id),
        text_field("kind", out.kind),
        text_field("name", out.name),
        text_field("mimeType", out.mime_type),
        optional_text_field("bytesPath", out.bytes_path),
        optional_text_field("inlineData", out.inline_data),
        i64_field("createdAt", out.created_at),
    };
    return read_text_record(reader, "PlanAttachment", fields);
}

Status read_attachments_text(JsonTextReader& reader, std::vector<PlanAttachment>& out) {
    // Checked before begin_array so that a wrong type, null included, is reported as "a sequence"
    // being expected.
    if (reader.peek() != '[') return reader.type_error("a sequence");
    TRY(reader.begin_array());
    // `first` is true for the opening round only, which lets next_element tell the first element
    // from those that follow another. A failing TRY returns at once and skips leave().
    for (bool first = true; TRY(reader.next_element(first)); first = false) {
        PlanAttachment attachment;
        TRY(read_attachment_text(reader, attachment));
        out.push_back(std::move(attachment));
    }
    reader.leave();
    return {};
}

// Attachments have a hand-written entry: one function reads the list, the other empties it when
// the key is left out. A left-out key therefore gives an empty list, while an explicit null is an
// error from read_attachments_text.
Status read_plan_text(JsonTextReader& reader, Plan& out) {
    TextField fields[] = {
        text_field("id", out.id),
        text_field("title", out.title),
        text_field("body", out.body),
        text_field("sourceKind", out.source_kind),
        text_field("sourceId", out.source_id),
        {"attachments", FieldPresence::optional, [&](JsonTextReader& r) { return read_attachments_text(r, out.attachments); },
         [&] { out.attachments.clear(); }},
        text_field("status", out.status),
        i64_field("createdAt", out.created_at),
        i64_field("updatedAt", out.updated_at),
        optional_text_field("pickedUpBy", out.picked_up_by),
        optional_i64_field("pickedUpAt", out.picked_up_at),
    };
    return read_text_record(reader, "Plan", fields);
}

// Null and a left-out key both end as an unset target. Any other value goes through value_i64, and
// if that fails the target keeps what it held. The entry holds a reference, so the target must
// outlive the table.
ValueField value_optional_i64(std::string_view key, std::optional<std::int64_t>& target) {
    return {key, FieldPresence::optional,
            [&target](const nlohmann::json& v) -> Status {
                if (v.is_null()) {
                    target.reset();
                    return {};
                }
                target = TRY(value_i64(v));
                return {};
            },
            [&target] { target.reset(); }};
}

Result<PlanAttachment> read_attachment_value(const nlohmann::json& value) {
    PlanAttachment out;
    ValueField fields[] = {
        value_text_field("id", out.id),
        value_text_field("kind", out.kind),
        value_text_field("name", out.name),
        value_text_field("mimeType", out.mime_type),
        value_optional_text_field("bytesPath", out.bytes_path),
        value_optional_text_field("inlineData", out.inline_data),
        value_i64_field("createdAt", out.created_at),
    };
    TRY(read_value_record(value, "PlanAttachment", fields, false, true));
    return out;
}

// Clears `out` first, so the result holds this array's elements alone. An element that fails ends
// the loop with the earlier ones still in `out`; Plan_deserialize_value then drops its whole local
// plan.
Status read_attachments_value(const nlohmann::json& value, std::vector<PlanAttachment>& out) {
    if (!value.is_array()) return fail("invalid type: " + describe_json_found(value) + ", expected a sequence");
    out.clear();
    for (const auto& element : value) out.push_back(TRY(read_attachment_value(element)));
    return {};
}

// The ordered JSON type keeps keys as inserted, so the order of these assignments is the order in
// the stored text.
OrderedJson attachment_json(const PlanAttachment& a) {
    OrderedJson json = OrderedJson::object();
    json["id"] = a.id;
    json["kind"] = a.kind;
    json["name"] = a.name;
    json["mimeType"] = a.mime_type;
    json["bytesPath"] = or_null(a.bytes_path);
    json["inlineData"] = or_null(a.inline_data);
    json["createdAt"] = a.created_at;
    return json;
}

}  // namespace

std::string Plan_serialize(const Plan& plan) {
    // Starting from array() makes a plan without attachments write [] and not null, which
    // read_attachments_text would refuse.
    OrderedJson attachments = OrderedJson::array();
    for (const auto& attachment : plan.attachments) attachments.push_back(attachment_json(attachment));
    OrderedJson json = OrderedJson::object();
    json["id"] = plan.id;
    json["title"] = plan.title;
    json["body"] = plan.body;
    json["sourceKind"] = plan.source_kind;
    json["sourceId"] = plan.source_id;
    json["attachments"] = std::move(attachments);
    json["status"] = plan.status;
    json["createdAt"] = plan.created_at;
    json["updatedAt"] = plan.updated_at;
    json["pickedUpBy"] = or_null(plan.picked_up_by);
    json["pickedUpAt"] = or_null(plan.picked_up_at);
    // Texts come from the readers, which accept only well-formed UTF-8.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Plan> Plan_deserialize(std::string_view text) {
    Plan plan;
    // The plan is filled in place while reading; on an error TRY returns before it is handed out,
    // so no caller sees a half-read plan.
    TRY(read_whole_text(text, [&](JsonTextReader& reader) { return read_plan_text(reader, plan); }));
    return plan;
}

Result<Plan> Plan_deserialize_value(const nlohmann::json& value) {
    Plan out;
    // The same keys as in read_plan_text, bound to parsed values. With "pickedUpAt": null or no
    // such key, picked_up_at is unset; with 5 it holds 5.
    ValueField fields[] = {
        value_text_field("id", out.id),
        value_text_field("title", out.title),
        value_text_field("body", out.body),
        value_text_field("sourceKind", out.source_kind),
        value_text_field("sourceId", out.source_id),
        {"attachments", FieldPresence::optional,
         [&](const nlohmann::json& v) { return read_attachments_value(v, out.attachments); },
         [&] { out.attachments.clear(); }},
        value_text_field("status", out.status),
        value_i64_field("createdAt", out.created_at),
        value_i64_field("updatedAt", out.updated_at),
        value_optional_text_field("pickedUpBy", out.picked_up_by),
        value_optional_i64("pickedUpAt", out.picked_up_at),
    };
    TRY(read_value_record(value, "Plan", fields, false, true));
    return out;
}

}  // namespace orvel
