/*
 * Turns push receipts, with their gaps and conflicts, into JSON text and back, and derives a
 * receipt's status word from its lists. Writing works from the inside out: each gap and conflict
 * becomes text first and is then placed raw into the receipt. Reading binds JSON keys to the
 * members of a local record through a field table, whose setters fill that record as the reader
 * walks the text. The table holds references into the record, so the record must be declared first
 * and stay in place until the read ends.
 */
#include "ombrel/ledger/continuity_receipts.h"

#include <array>

#include "core/canonical_json.h"
#include "core/json.h"
#include "core/json_record_writer.h"
#include "core/json_text_reader.h"

namespace orvel {

namespace {

// Builds a required array field whose elements are parsed one by one with `read`. The target is
// captured by reference and cleared first, so a read replaces the list and never adds to it. If an
// element fails, the earlier ones stay in the target, so callers must drop the whole record on
// failure.
template <class T>
TextField list_field(std::string_view key, std::vector<T>& target, Result<T> (*read)(JsonTextReader&)) {
    return {key, FieldPresence::required,
            [&target, read](JsonTextReader& r) -> Status {
                target.clear();
                TRY(r.begin_array());
                // `first` is true for one call only, which lets next_element tell the opening
                // element from those that follow a separator.
                for (bool first = true; TRY(r.next_element(first)); first = false) target.push_back(TRY(read(r)));
                r.leave();
                return {};
            },
            {}};
}

// A text field that may be absent: the default clears the target, so the result is an empty string
// whatever the target held before.
TextField defaulted_text_field(std::string_view key, std::string& target) {
    auto field = text_field(key, target);
    field.presence = FieldPresence::defaulted;
    field.set_default = [&target] { target.clear(); };
    return field;
}

}  // namespace

// The order of the tests is the precedence. One gap and two accepted ids give "gap-detected"; one
// conflict and no accepted id give "conflict". With gaps, conflicts and accepted ids all empty the
// answer is "replayed", because replayed_event_ids is not consulted. The stored receipt.status is
// neither read nor set.
std::string continuity_append_status(const ContinuityAppendReceipt& receipt) {
    if (!receipt.gaps.empty()) return "gap-detected";
    if (!receipt.conflicts.empty()) return receipt.accepted_event_ids.empty() ? "conflict" : "accepted-with-conflicts";
    return receipt.accepted_event_ids.empty() ? "replayed" : "accepted";
}

// An exact match, so unknown or empty text counts as not settled, as do "gap-detected" and
// "conflict". The words must stay in step with continuity_append_status.
bool is_settled_continuity_append_status(std::string_view status) {
    return status == "accepted" || status == "replayed" || status == "accepted-with-conflicts";
}

// Leaves account_ref out, so a gap that had one comes back from a round trip with it empty and no
// longer compares equal.
std::string ContinuityGap_write_json(const ContinuityGap& gap) {
    return JsonRecordWriter()
        .text("streamId", gap.stream_id)
        .integer("expectedSequence", gap.expected_sequence)
        .integer("observedSequence", gap.observed_sequence)
        .integer("missingFrom", gap.missing_from)
        .integer("missingThrough", gap.missing_through)
        .finish();
}

Result<std::string> ContinuityAppendReceipt_write_json(const ContinuityAppendReceipt& receipt) {
    std::vector<std::string> gaps, conflicts;
    for (const auto& gap : receipt.gaps) gaps.push_back(ContinuityGap_write_json(gap));
    // Writing a conflict can fail, and one failure abandons the whole receipt; writing a gap
    // cannot.
    for (const auto& conflict : receipt.conflicts) conflicts.push_back(TRY(ContinuityConflictReceipt_write_json(conflict)));
    JsonRecordWriter writer;
    // The status is written as stored, not derived again, so the caller must have set it before.
    writer.text("accountRef", receipt.account_ref)
        .text("receiptId", receipt.receipt_id)
        .text("requestId", receipt.request_id)
        .text("trustedDeviceId", receipt.trusted_device_id)
        .text("streamId", receipt.stream_id)
        .text("status", receipt.status)
        .text_list("acceptedEventIds", receipt.accepted_event_ids)
        .text_list("replayedEventIds", receipt.replayed_event_ids)
        .raw("gaps", json_array_text(gaps))
        .raw("conflicts", json_array_text(conflicts))
        .boolean("baselineAdopted", receipt.baseline_adopted);
    // The key is written either way, as a number or as null, so the set of members does not vary
    // between receipts.
    if (receipt.adopted_sequence)
        writer.integer("adoptedSequence", *receipt.adopted_sequence);
    else
        writer.null("adoptedSequence");
    return writer.text("createdAt", receipt.created_at).finish();
}

Result<ContinuityGap> ContinuityGap_deserialize(JsonTextReader& reader) {
    ContinuityGap gap;
    // accountRef is defaulted because ContinuityGap_write_json does not write it; a required field
    // would refuse the writer's own output.
    std::array fields{defaulted_text_field("accountRef", gap.account_ref), text_field("streamId", gap.stream_id),
                      i64_field("expectedSequence", gap.expected_sequence),
                      i64_field("observedSequence", gap.observed_sequence), i64_field("missingFrom", gap.missing_from),
                      i64_field("missingThrough", gap.missing_through)};
    TRY(read_text_record(reader, "ContinuityGap", fields));
    return gap;
}

Result<ContinuityConflictReceipt> ContinuityConflictReceipt_deserialize(JsonTextReader& reader) {
    ContinuityConflictReceipt c;
    std::array fields{text_field("conflictId", c.conflict_id),
                      text_field("kind", c.kind),
                      text_field("entityId", c.entity_id),
                      i64_field("revision", c.revision),
                      text_list_field("candidateEventIds", c.candidate_event_ids),
                      text_field("winnerEventId", c.winner_event_id),
                      text_field("rule", c.rule),
                      bool_field("retained", c.retained),
                      TextField{"detail", FieldPresence::required,
                                [&c](JsonTextReader& r) -> Status {
                                    // The detail is taken as one whole value, with no shape
                                    // imposed on it here.
                                    c.detail = TRY(r.read_value());
                                    return {};
                                },
                                {}}};
    // Index 4 is candidateEventIds, counted from 0. A field inserted above it shifts the index and
    // would make the wrong one required.
    fields[4].presence = FieldPresence::required;
    TRY(read_text_record(reader, "ContinuityConflictReceipt", fields));
    return c;
}

Result<ContinuityConflictReceipt> ContinuityConflictReceipt_deserialize(std::string_view text) {
    ContinuityConflictReceipt receipt;
    // The lambda hands the record out through `receipt`, since the callback itself can return only
    // a Status.
    TRY(read_whole_text(text, [&](JsonTextReader& reader) -> Status {
        receipt = TRY(ContinuityConflictReceipt_deserialize(reader));
        return {};
    }, kWireRecordMaxDepth));
    return receipt;
}

Result<ContinuityAppendReceipt> ContinuityAppendReceipt_deserialize(std::string_view text) {
    ContinuityAppendReceipt r;
    // The conflict reader is overloaded for a reader and for text, so the cast picks the form that
    // list_field can call on each element.
    std::array fields{text_field("accountRef", r.account_ref),
                      text_field("receiptId", r.receipt_id),
                      text_field("requestId", r.request_id),
                      text_field("trustedDeviceId", r.trusted_device_id),
                      defaulted_text_field("streamId", r.stream_id),
                      text_field("status", r.status),
                      text_list_field("acceptedEventIds", r.accepted_event_ids),
                      text_list_field("replayedEventIds", r.replayed_event_ids),
                      list_field("gaps", r.gaps, static_cast<Result<ContinuityGap> (*)(JsonTextReader&)>(
                                                     &ContinuityGap_deserialize)),
                      list_field("conflicts", r.conflicts,
                                 static_cast<Result<ContinuityConflictReceipt> (*)(JsonTextReader&)>(
                                     &ContinuityConflictReceipt_deserialize)),
                      bool_field("baselineAdopted", r.baseline_adopted, false),
                      optional_i64_field("adoptedSequence", r.adopted_sequence),
                      text_field("createdAt", r.created_at)};
    // Indexes 6 and 7 are acceptedEventIds and replayedEventIds; they must move with the table's
    // order.
    fields[6].presence = FieldPresence::required;
    fields[7].presence = FieldPresence::required;
    TRY(read_whole_text(text, [&](JsonTextReader& reader) -> Status {
        return read_text_record(reader, "ContinuityAppendReceipt", fields);
    }, kWireRecordMaxDepth));
    return r;
}

}  // namespace orvel
