/*
 * Turns pushes and cursors into JSON and back, and checks an event's signature against one paired
 * device key. Reading is driven by tables of fields bound to a local struct: each entry carries a
 * read function or a helper that makes one, and read_text_record fills the struct through them.
 * The whole-text readers run such a table inside read_whole_text with a depth limit. Writing a
 * push reuses the cursor's own writer, so a cursor has one JSON form wherever it appears. The JSON
 * value made from a push is what its request hash is computed over, which ties the writer here to
 * the saved idempotency receipts.
 */
#include "ombrel/ledger/continuity_push.h"

#include <array>

#include "core/json.h"
#include "core/json_record_writer.h"
#include "core/json_text_reader.h"
#include "ombrel/pairing/pairing_proof.h"

namespace orvel {

namespace {

// Entries are kept as raw JSON values: their members are not looked at here, and the push checks
// later look for accountRef in them. Clearing first means a second run replaces the list instead
// of adding to it. The flag handed to next_element is true for the opening element alone, and
// leave closes what begin_array opened.
Status read_blob_values(JsonTextReader& r, std::vector<nlohmann::json>& target) {
    target.clear();
    TRY(r.begin_array());
    for (bool first = true; TRY(r.next_element(first)); first = false) target.push_back(TRY(r.read_value()));
    r.leave();
    return {};
}

}  // namespace

Result<ContinuityCursor> ContinuityCursor_deserialize(JsonTextReader& reader) {
    ContinuityCursor cursor;
    // The table binds references to the local cursor, so the values land in it while
    // read_text_record runs. The last function of the lastHlc entry puts the field back to empty
    // when the member is absent.
    std::array fields{text_field("streamId", cursor.stream_id), i64_field("lastSequence", cursor.last_sequence),
                      optional_text_field("lastEventId", cursor.last_event_id),
                      TextField{"lastHlc", FieldPresence::optional,
                                [&cursor](JsonTextReader& r) -> Status {
                                    // In JSON no value but null starts with n, so one character
                                    // decides the case. The null still has to be consumed before
                                    // returning, or the reader would stand in front of it when the
                                    // next member is due.
                                    if (r.peek() == 'n') {
                                        TRY(r.skip_value());
                                        cursor.last_hlc.reset();
                                        return {};
                                    }
                                    cursor.last_hlc = TRY(ContinuityHlc_deserialize(r));
                                    return {};
                                },
                                [&cursor] { cursor.last_hlc.reset(); }},
                      text_field("opaque", cursor.opaque)};
    TRY(read_text_record(reader, "ContinuityCursor", fields));
    return cursor;
}

Result<ContinuityCursor> ContinuityCursor_deserialize(std::string_view text) {
    ContinuityCursor cursor;
    // The callback returns a Status alone, so the cursor travels out through the captured
    // variable. On an error TRY leaves before the return, and a half-read cursor does not reach
    // the caller.
    TRY(read_whole_text(
        text,
        [&cursor](JsonTextReader& reader) -> Status {
            cursor = TRY(ContinuityCursor_deserialize(reader));
            return {};
        },
        kWireRecordMaxDepth));
    return cursor;
}

Status SessionKeyContinuityPeerVerifier::authorize_trusted_session(const TrustedDeviceSession&) { return {}; }

Status SessionKeyContinuityPeerVerifier::verify_signed_push_request(const TrustedDeviceSession&, std::string_view) {
    return {};
}

Status SessionKeyContinuityPeerVerifier::verify_event_signature(const TrustedDeviceSession& session,
                                                                const ContinuityEventEnvelope& envelope,
                                                                std::string_view signing_payload) {
    if (envelope.signature.algorithm != device_key_.algorithm)
        return fail("invalid_event_signature: event algorithm does not match the trusted session");
    // Both comparisons are needed, since the session and the held key come from different places.
    // If the session names key A and this verifier holds key B, an event naming A fails the second
    // test and one naming B fails the first, so no event passes until the two agree.
    if (envelope.signature.key_id != session.device_binding_key_id || envelope.signature.key_id != device_key_.key_id)
        return fail("invalid_event_signature: event key does not match the trusted session");
    // The signature helper takes a parsed JSON value, not text, so the payload is parsed first. A
    // payload that does not parse is reported as an invalid signature too, which keeps one error
    // prefix for the failures of this check.
    const auto signed_value = parse_json_strict(signing_payload);
    if (!signed_value) return fail("invalid_event_signature: signed event material is not valid JSON");
    // The check's own text names pairing proofs; the phone is told what failed here.
    if (!verify_pairing_proof_signature(device_key_, *signed_value, envelope.signature.value))
        return fail("invalid_event_signature: trusted-device event verification failed");
    return {};
}

std::string ContinuityCursor_write_json(const ContinuityCursor& cursor) {
    JsonRecordWriter writer;
    writer.text("streamId", cursor.stream_id)
        .integer("lastSequence", cursor.last_sequence)
        .optional_text("lastEventId", cursor.last_event_id);
    // The clock value is already JSON text and goes in raw; written as text it would become a
    // quoted string. An absent one is written as null, which the reader above takes back as empty.
    if (cursor.last_hlc)
        writer.raw("lastHlc", ContinuityHlc_write_json(*cursor.last_hlc));
    else
        writer.null("lastHlc");
    return writer.text("opaque", cursor.opaque).finish();
}

// Member names and values set here feed the request hash. Adding or renaming one changes the hash
// of an otherwise equal push, and a retry under a key saved with the earlier hash would then be
// refused as a reused key.
Result<nlohmann::ordered_json> ContinuityPush_serialize(const ContinuityPush& push) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["protocolId"] = push.protocol_id;
    value["version"] = push.version;
    value["messageType"] = push.message_type;
    value["accountRef"] = push.account_ref;
    value["requestId"] = push.request_id;
    value["sourceDeviceId"] = push.source_device_id;
    value["streamId"] = push.stream_id;
    // The cursor's text is parsed back into a value so that the push embeds an object, not a
    // string. The explicit null value gives both branches of the conditional the same type.
    value["baseCursor"] = push.base_cursor
                              ? TRY(parse_json_strict_ordered(ContinuityCursor_write_json(*push.base_cursor)))
                              : nlohmann::ordered_json(nullptr);
    auto events = nlohmann::ordered_json::array();
    for (const auto& event : push.events) events.push_back(ContinuityEventEnvelope_to_json_value(event));
    value["events"] = std::move(events);
    nlohmann::ordered_json blobs = nlohmann::ordered_json::object();
    blobs["manifests"] = nlohmann::ordered_json::array();
    // The entries were read into nlohmann::json, whose objects sort their keys, so the member
    // order the phone sent inside a manifest or chunk is already gone at this point.
    for (const auto& manifest : push.blobs.manifests) blobs["manifests"].push_back(nlohmann::ordered_json(manifest));
    blobs["chunks"] = nlohmann::ordered_json::array();
    for (const auto& chunk : push.blobs.chunks) blobs["chunks"].push_back(nlohmann::ordered_json(chunk));
    value["blobs"] = std::move(blobs);
    return value;
}

Result<ContinuityPush> ContinuityPush_deserialize_from_str(std::string_view text) {
    ContinuityPush push;
    // Declared before the main table because the blobs entry there captures this one by reference;
    // it must stay alive until the read below ends. Both lists are required once a blobs object is
    // present.
    std::array blob_fields{
        TextField{"manifests", FieldPresence::required,
                  [&push](JsonTextReader& r) { return read_blob_values(r, push.blobs.manifests); }, {}},
        TextField{"chunks", FieldPresence::required,
                  [&push](JsonTextReader& r) { return read_blob_values(r, push.blobs.chunks); }, {}}};
    std::array fields{
        text_field("protocolId", push.protocol_id),
        i64_field("version", push.version),
        text_field("messageType", push.message_type),
        text_field("accountRef", push.account_ref),
        text_field("requestId", push.request_id),
        text_field("sourceDeviceId", push.source_device_id),
        text_field("streamId", push.stream_id),
        TextField{"baseCursor", FieldPresence::defaulted,
                  [&push](JsonTextReader& r) -> Status {
                      // Null and a missing baseCursor end alike, with no cursor set, and the
                      // serializer writes both as null. The two forms of the same push therefore
                      // give the same request hash.
                      if (r.peek() == 'n') {
                          TRY(r.skip_value());
                          push.base_cursor.reset();
                          return {};
                      }
                      push.base_cursor = TRY(ContinuityCursor_deserialize(r));
                      return {};
                  },
                  [&push] { push.base_cursor.reset(); }},
        TextField{"events", FieldPresence::required,
                  [&push](JsonTextReader& r) -> Status {
                      TRY(r.begin_array());
                      for (bool first = true; TRY(r.next_element(first)); first = false)
                          push.events.push_back(TRY(ContinuityEventEnvelope_deserialize(r)));
                      r.leave();
                      return {};
                  },
                  {}},
        // Absent is an empty batch; null is refused by the batch reader.
        TextField{"blobs", FieldPresence::defaulted,
                  [&blob_fields](JsonTextReader& r) {
                      return read_text_record(r, "ContinuityBlobBatch", blob_fields);
                  },
                  [&push] { push.blobs = {}; }}};
    // This settles the shape of the body and no more. The number of events, the identifiers and
    // the account are checked by the push handler, so a decoded push may still be refused. The
    // depth limit covers the raw blob values as well.
    TRY(read_whole_text(text, [&](JsonTextReader& reader) {
        return read_text_record(reader, "ContinuityPush", fields);
    }, kWireRecordMaxDepth));
    return push;
}

}  // namespace orvel
