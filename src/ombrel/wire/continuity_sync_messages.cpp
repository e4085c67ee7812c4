/*
 * Converts continuity messages between JSON and records. Each reader binds member names to the
 * fields of a local record, lets a shared record reader fill them, and returns the record only
 * when that succeeds; nested cursors, gaps, batches and manifests go through readers built the
 * same way. The acknowledgement is also read from and written as text, while the pull response is
 * only written. The order of a field table matters, because the array form of a message is matched
 * by position.
 */
#include "ombrel/wire/continuity_sync_messages.h"

#include <algorithm>
#include <array>

#include "core/json.h"
#include "core/json_record_writer.h"
#include "core/json_text_reader.h"
#include "core/wire_member_keys.h"

namespace orvel {

namespace {

// Elements pass through value_any, so a manifest or chunk stays raw JSON and its own members are
// not checked here.
ValueField any_list_field(std::string_view key, std::vector<nlohmann::json>& target) {
    return value_record_field(key, target, [](const nlohmann::json& v) { return value_list(v, value_any); });
}

// Both branches are wrapped in nlohmann::json so that the conditional has one type. A cursor
// without a last event id thus writes "lastEventId": null and keeps the key.
nlohmann::json optional_text_value(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// Starts from an explicit array: a default-constructed nlohmann::json is null, so an empty list
// would otherwise be written as null and not as [].
nlohmann::json cursors_value(const std::vector<ContinuityCursor>& cursors) {
    auto array = nlohmann::json::array();
    for (const auto& cursor : cursors) array.push_back(ContinuityCursor_serialize(cursor));
    return array;
}

// Goes through ContinuityGap_serialize, so gaps lose their account reference in acknowledgements
// and pull responses alike.
nlohmann::json gaps_value(const std::vector<ContinuityGap>& gaps) {
    auto array = nlohmann::json::array();
    for (const auto& gap : gaps) array.push_back(ContinuityGap_serialize(gap));
    return array;
}

}  // namespace

Result<ContinuityCursor> ContinuityCursor_deserialize_value(const nlohmann::json& value) {
    ContinuityCursor cursor;
    // The array form is positional: a cursor without an event id or clock still holds null in the
    // third and fourth places, because opaque comes fifth.
    std::array fields{value_text_field("streamId", cursor.stream_id),
                      value_i64_field("lastSequence", cursor.last_sequence),
                      value_optional_text_field("lastEventId", cursor.last_event_id),
                      value_optional_record_field("lastHlc", cursor.last_hlc, &ContinuityHlc_deserialize_value),
                      value_text_field("opaque", cursor.opaque)};
    // The final false lets unknown members pass, so a cursor with an extra member still reads.
    TRY(read_value_record(value, "ContinuityCursor", fields, false));
    return cursor;
}

Result<ContinuityGap> ContinuityGap_deserialize_value(const nlohmann::json& value) {
    ContinuityGap gap;
    // Absent is the empty text, null is refused; the array form still needs it first.
    ValueField account{"accountRef", FieldPresence::optional,
                       [&gap](const nlohmann::json& v) -> Status {
                           gap.account_ref = TRY(value_text(v));
                           return {};
                       },
                       [&gap] { gap.account_ref.clear(); }};
    // accountRef goes in first because an array gap has six elements in this order, although
    // ContinuityGap_serialize writes five members and leaves it out. A gap written there reads
    // back with an empty account_ref.
    std::array fields{std::move(account),
                      value_text_field("streamId", gap.stream_id),
                      value_i64_field("expectedSequence", gap.expected_sequence),
                      value_i64_field("observedSequence", gap.observed_sequence),
                      value_i64_field("missingFrom", gap.missing_from),
                      value_i64_field("missingThrough", gap.missing_through)};
    TRY(read_value_record(value, "ContinuityGap", fields, false));
    return gap;
}

Result<ContinuityBlobBatch> ContinuityBlobBatch_deserialize_value(const nlohmann::json& value) {
    ContinuityBlobBatch batch;
    std::array fields{any_list_field("manifests", batch.manifests), any_list_field("chunks", batch.chunks)};
    TRY(read_wire_value_record(value, kContinuityBlobBatchKeys, fields));
    return batch;
}

// An error in any member, a single event or the blob batch included, is returned in place of the
// push, so callers do not see a half-filled one.
Result<ContinuityPush> ContinuityPush_deserialize_value_for_testing(const nlohmann::json& value) {
    ContinuityPush push;
    // A push without blobs carries an empty batch; a null batch is refused.
    ValueField blobs{"blobs", FieldPresence::defaulted,
                     [&push](const nlohmann::json& v) -> Status {
                         push.blobs = TRY(ContinuityBlobBatch_deserialize_value(v));
                         return {};
                     },
                     [&push] { push.blobs = {}; }};
    // In the array form baseCursor is the eighth element and events the ninth, so a push without a
    // base cursor needs a null there. Only blobs, the tenth and last, can be left off the end.
    std::array fields{value_text_field("protocolId", push.protocol_id),
                      value_i64_field("version", push.version),
                      value_text_field("messageType", push.message_type),
                      value_text_field("accountRef", push.account_ref),
                      value_text_field("requestId", push.request_id),
                      value_text_field("sourceDeviceId", push.source_device_id),
                      value_text_field("streamId", push.stream_id),
                      value_optional_record_field("baseCursor", push.base_cursor,
                                                  &ContinuityCursor_deserialize_value, FieldPresence::defaulted),
                      value_record_field("events", push.events,
                                         [](const nlohmann::json& v) {
                                             return value_list(v, &ContinuityEventEnvelope_deserialize_value);
                                         }),
                      std::move(blobs)};
    TRY(read_value_record(value, "ContinuityPush", fields, false));
    return push;
}

// version and limit only have to be 64-bit integers here. A limit of 0 or -5 reads successfully,
// so the operation that handles the pull must bound it before using it.
Result<ContinuityPullRequest> ContinuityPullRequest_deserialize_value(const nlohmann::json& value) {
    ContinuityPullRequest pull;
    std::array fields{value_text_field("protocolId", pull.protocol_id),
                      value_i64_field("version", pull.version),
                      value_text_field("messageType", pull.message_type),
                      value_text_field("accountRef", pull.account_ref),
                      value_text_field("requestId", pull.request_id),
                      value_text_field("requestingDeviceId", pull.requesting_device_id),
                      value_record_field("cursors", pull.cursors,
                                         [](const nlohmann::json& v) {
                                             return value_list(v, &ContinuityCursor_deserialize_value);
                                         }),
                      value_i64_field("limit", pull.limit)};
    TRY(read_value_record(value, "ContinuityPullRequest", fields, false));
    return pull;
}

bool ContinuityAck::operator==(const ContinuityAck& other) const {
    // Leaves account_ref out on purpose: a gap naming an account equals one with an empty
    // reference as long as the stream and the four sequence numbers agree.
    const auto same_gap = [](const ContinuityGap& a, const ContinuityGap& b) {
        return a.stream_id == b.stream_id && a.expected_sequence == b.expected_sequence &&
               a.observed_sequence == b.observed_sequence && a.missing_from == b.missing_from &&
               a.missing_through == b.missing_through;
    };
    // Written out by hand, so a member added to the record is ignored by the comparison until it
    // is added here. Event ids and gaps compare in order: ids [e1, e2] and [e2, e1] make two
    // different acknowledgements, and lists of different length are unequal.
    return protocol_id == other.protocol_id && version == other.version && message_type == other.message_type &&
           account_ref == other.account_ref && ack_id == other.ack_id && device_id == other.device_id &&
           stream_id == other.stream_id && accepted_through_sequence == other.accepted_through_sequence &&
           event_ids == other.event_ids && cursor == other.cursor &&
           std::ranges::equal(gaps, other.gaps, same_gap);
}

Result<ContinuityAck> ContinuityAck_deserialize_value(const nlohmann::json& value) {
    ContinuityAck ack;
    // An acknowledgement without gaps is accepted and ends with an empty list. Being the eleventh
    // and last member, gaps can also be left off the end of the array form.
    ValueField gaps{"gaps", FieldPresence::defaulted,
                    [&ack](const nlohmann::json& v) -> Status {
                        ack.gaps = TRY(value_list(v, &ContinuityGap_deserialize_value));
                        return {};
                    },
                    [&ack] { ack.gaps.clear(); }};
    std::array fields{value_text_field("protocolId", ack.protocol_id),
                      value_i64_field("version", ack.version),
                      value_text_field("messageType", ack.message_type),
                      value_text_field("accountRef", ack.account_ref),
                      value_text_field("ackId", ack.ack_id),
                      value_text_field("deviceId", ack.device_id),
                      value_text_field("streamId", ack.stream_id),
                      value_i64_field("acceptedThroughSequence", ack.accepted_through_sequence),
                      value_record_field("eventIds", ack.event_ids, &value_text_list),
                      value_record_field("cursor", ack.cursor, &ContinuityCursor_deserialize_value),
                      std::move(gaps)};
    TRY(read_value_record(value, "ContinuityAck", fields, false));
    return ack;
}

Result<ContinuityHttpBlobManifest> ContinuityHttpBlobManifest_deserialize_value(const nlohmann::json& value) {
    ContinuityHttpBlobManifest manifest;
    // An omitted chunkSize becomes 1048576, while a given one is kept as sent. In the array form
    // it stands fourth, before the required chunkCount, so it cannot simply be left out there.
    ValueField chunk_size{"chunkSize", FieldPresence::defaulted,
                          [&manifest](const nlohmann::json& v) -> Status {
                              manifest.chunk_size = TRY(value_u64(v));
                              return {};
                          },
                          [&manifest] { manifest.chunk_size = kDefaultContinuityBlobChunkSize; }};
    // Sizes and counts are unsigned, unlike the signed versions and sequences of the sync
    // messages. They are not checked against each other: a byteLength of 3000000 fills three
    // chunks of 1048576, yet a chunkCount of 7 reads as well. encryption is kept as raw JSON.
    std::array fields{value_text_field("blobId", manifest.blob_id),
                      value_text_field("sha256", manifest.sha256),
                      value_u64_field("byteLength", manifest.byte_length),
                      std::move(chunk_size),
                      value_u64_field("chunkCount", manifest.chunk_count),
                      value_text_field("fileName", manifest.file_name),
                      value_text_field("mediaType", manifest.media_type),
                      value_optional_record_field("encryption", manifest.encryption, &value_any,
                                                  FieldPresence::defaulted)};
    TRY(read_wire_value_record(value, kContinuityHttpBlobManifestKeys, fields));
    return manifest;
}

Result<ContinuityHttpBlobManifestMessage> ContinuityHttpBlobManifestMessage_deserialize_value(
    const nlohmann::json& value) {
    ContinuityHttpBlobManifestMessage message;
    // The nested manifest uses its own reader, so the default chunk size applies inside the
    // message too, and a malformed manifest fails the whole message.
    std::array fields{value_text_field("protocolId", message.protocol_id),
                      value_i64_field("version", message.version),
                      value_text_field("messageType", message.message_type),
                      value_text_field("accountRef", message.account_ref),
                      value_text_field("deviceId", message.device_id),
                      value_record_field("manifest", message.manifest, &ContinuityHttpBlobManifest_deserialize_value)};
    TRY(read_wire_value_record(value, kContinuityHttpBlobManifestMessageKeys, fields));
    return message;
}

Result<ContinuityAck> ContinuityAck_deserialize(std::string_view text) {
    ContinuityAck ack;
    // Lists the same members in the same order as ContinuityAck_deserialize_value, so both accept
    // the same array form. A new member belongs in both readers, both writers and operator==. The
    // empty last handler of eventIds and cursor reflects that they are required and have no
    // fallback.
    std::array fields{
        text_field("protocolId", ack.protocol_id),
        i64_field("version", ack.version),
        text_field("messageType", ack.message_type),
        text_field("accountRef", ack.account_ref),
        text_field("ackId", ack.ack_id),
        text_field("deviceId", ack.device_id),
        text_field("streamId", ack.stream_id),
        i64_field("acceptedThroughSequence", ack.accepted_through_sequence),
        TextField{"eventIds", FieldPresence::required,
                  [&ack](JsonTextReader& r) -> Status {
                      ack.event_ids = TRY(r.read_text_list());
                      return {};
                  },
                  {}},
        TextField{"cursor", FieldPresence::required,
                  [&ack](JsonTextReader& r) -> Status {
                      ack.cursor = TRY(ContinuityCursor_deserialize(r));
                      return {};
                  },
                  {}},
        TextField{"gaps", FieldPresence::defaulted,
                  [&ack](JsonTextReader& r) -> Status {
                      // Anything but a list, null included, is refused here with a type error;
                      // only leaving the member out gives the empty default.
                      if (r.peek() != '[') return r.type_error("a sequence");
                      TRY(r.begin_array());
                      // first is true for the opening round only and tells next_element whether it
                      // stands before the first element or after an earlier one. An empty list
                      // ends the loop at once and adds no gap.
                      for (bool first = true; TRY(r.next_element(first)); first = false)
                          ack.gaps.push_back(TRY(ContinuityGap_deserialize(r)));
                      // Pairs with begin_array once the list has ended. An error inside the loop
                      // returns earlier and skips it, which does no harm because the whole read is
                      // given up then.
                      r.leave();
                      return {};
                  },
                  [&ack] { ack.gaps.clear(); }}};
    TRY(read_whole_text(
        text, [&](JsonTextReader& reader) { return read_text_record(reader, "ContinuityAck", fields); },
        kWireRecordMaxDepth));
    return ack;
}

// nlohmann::json keeps object members sorted by name, so the result has that order whatever order
// the envelope's own writer uses.
nlohmann::json ContinuityEventEnvelope_serialize(const ContinuityEventEnvelope& envelope) {
    return nlohmann::json(ContinuityEventEnvelope_to_json_value(envelope));
}

// Writes the five members that ContinuityCursor_deserialize_value reads, with null for an absent
// event id or clock, which that reader takes as none.
nlohmann::json ContinuityCursor_serialize(const ContinuityCursor& cursor) {
    nlohmann::json value = nlohmann::json::object();
    value["streamId"] = cursor.stream_id;
    value["lastSequence"] = cursor.last_sequence;
    value["lastEventId"] = optional_text_value(cursor.last_event_id);
    value["lastHlc"] =
        cursor.last_hlc ? nlohmann::json(ContinuityHlc_to_json_value(*cursor.last_hlc)) : nlohmann::json(nullptr);
    value["opaque"] = cursor.opaque;
    return value;
}

nlohmann::json ContinuityGap_serialize(const ContinuityGap& gap) {
    // The nested braces become an object because each inner list is a pair that starts with a
    // string; one entry of another shape would turn the whole value into an array.
    return {{"streamId", gap.stream_id},
            {"expectedSequence", gap.expected_sequence},
            {"observedSequence", gap.observed_sequence},
            {"missingFrom", gap.missing_from},
            {"missingThrough", gap.missing_through}};
}

nlohmann::json ContinuityPullRequest_serialize(const ContinuityPullRequest& request) {
    return {{"protocolId", request.protocol_id},
            {"version", request.version},
            {"messageType", request.message_type},
            {"accountRef", request.account_ref},
            {"requestId", request.request_id},
            {"requestingDeviceId", request.requesting_device_id},
            {"cursors", cursors_value(request.cursors)},
            {"limit", request.limit}};
}

// Carries the same content as ContinuityAck_write_json in another member order: a dump of this
// value starts with acceptedThroughSequence, the other text with protocolId. Compare the two as
// records, not as text.
nlohmann::json ContinuityAck_serialize(const ContinuityAck& ack) {
    return {{"protocolId", ack.protocol_id},
            {"version", ack.version},
            {"messageType", ack.message_type},
            {"accountRef", ack.account_ref},
            {"ackId", ack.ack_id},
            {"deviceId", ack.device_id},
            {"streamId", ack.stream_id},
            {"acceptedThroughSequence", ack.accepted_through_sequence},
            {"eventIds", ack.event_ids},
            {"cursor", ContinuityCursor_serialize(ack.cursor)},
            {"gaps", gaps_value(ack.gaps)}};
}

std::string ContinuityAck_write_json(const ContinuityAck& ack) {
    std::vector<std::string> gaps;
    // Each gap becomes finished JSON text first. It and the cursor then go in through raw, since
    // text would write them as quoted strings.
    for (const auto& gap : ack.gaps) gaps.push_back(ContinuityGap_write_json(gap));
    return JsonRecordWriter()
        .text("protocolId", ack.protocol_id)
        .integer("version", ack.version)
        .text("messageType", ack.message_type)
        .text("accountRef", ack.account_ref)
        .text("ackId", ack.ack_id)
        .text("deviceId", ack.device_id)
        .text("streamId", ack.stream_id)
        .integer("acceptedThroughSequence", ack.accepted_through_sequence)
        .text_list("eventIds", ack.event_ids)
        .raw("cursor", ContinuityCursor_write_json(ack.cursor))
        .raw("gaps", json_array_text(gaps))
        .finish();
}

Result<nlohmann::json> ContinuityPullResponse_serialize(const ContinuityPullResponse& response) {
    auto events = nlohmann::json::array();
    for (const auto& event : response.events) events.push_back(ContinuityEventEnvelope_serialize(event));
    auto conflicts = nlohmann::json::array();
    // The receipt's writer yields text and can fail, so its text is parsed back into a value to be
    // nested here. A failure of either step fails the whole response, and no conflict is silently
    // dropped.
    for (const auto& conflict : response.conflicts)
        conflicts.push_back(TRY(parse_json_strict(TRY(ContinuityConflictReceipt_write_json(conflict)))));
    // The response has no protocolId, version or messageType of its own. syncState and hasMore are
    // copied from the record and not derived from the gaps or events, so whoever fills the
    // response keeps them in agreement. The blob manifests already are JSON values and go out
    // unchanged.
    return nlohmann::json{{"accountRef", response.account_ref},
                          {"requestId", response.request_id},
                          {"responderDeviceId", response.responder_device_id},
                          {"syncState", response.sync_state},
                          {"events", std::move(events)},
                          {"cursors", cursors_value(response.cursors)},
                          {"gaps", gaps_value(response.gaps)},
                          {"conflicts", std::move(conflicts)},
                          {"blobManifests", response.blob_manifests},
                          {"hasMore", response.has_more}};
}

}  // namespace orvel
