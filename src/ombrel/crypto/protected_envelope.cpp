/*
 * Turns a stored column text into the members of an envelope and back. Reading takes the version
 * from the prefix, decodes the base64url into the caller's room and first tries to scan the record
 * in place; only if that scan fails does the strict JSON reader run. Both routes give a view,
 * which is copied into an owning envelope where the result must outlive the room. The scan expects
 * the members in the order the writer emits them, so the two must change together.
 */
#include "ombrel/crypto/protected_envelope.h"

#include <array>

#include "core/base64url.h"
#include "core/json_record_writer.h"
#include "core/json_text_reader.h"
#include "ombrel/crypto/written_record_scanner.h"

namespace orvel {

namespace {

// The form ProtectedEnvelope_to_json_bytes writes; given a room, the
// ciphertext is decoded into it as it is scanned.
std::optional<ProtectedEnvelopeView> read_written_envelope(std::string_view json,
                                                           std::span<std::uint8_t> ciphertext_room = {}) {
    ProtectedEnvelopeView envelope;
    WrittenRecordScanner scan(json);
    std::optional<std::size_t> decoded;
    // Without a room the ciphertext is kept only as text and decoded stays empty, so the view
    // carries no ciphertext_bytes.
    const auto ciphertext = [&] {
        if (ciphertext_room.empty()) return scan.text(envelope.ciphertext);
        return scan.base64url_text(envelope.ciphertext, ciphertext_room, decoded);
    };
    // The chain stops at the first member that does not match, and the partly filled view is then
    // discarded. Key order counts here: a record with "scope" ahead of "accountRef" is left to the
    // strict reader.
    if (scan.key("version") && scan.integer(envelope.version) && scan.key("accountRef") &&
        scan.optional_text(envelope.account_ref) && scan.key("scope") && scan.text(envelope.scope) &&
        scan.key("keyId") && scan.text(envelope.key_id) && scan.key("nonce") && scan.text(envelope.nonce) &&
        scan.key("ciphertext") && ciphertext() && scan.key("recordId") &&
        scan.text(envelope.record_id) && scan.key("domain") && scan.text(envelope.domain) &&
        scan.key("revision") && scan.integer(envelope.revision) && scan.key("deviceId") &&
        scan.text(envelope.device_id) && scan.key("field") && scan.text(envelope.field) && scan.end()) {
        // The room may be larger than this value needs, so the span is cut to the decoded length.
        if (decoded) envelope.ciphertext_bytes = ciphertext_room.first(*decoded);
        envelope.texts_are_plain = true;
        return envelope;
    }
    // Not an error by itself: it tells read_envelope_record to try the strict reader, whose result
    // decides.
    return std::nullopt;
}

// Copies every text, so the result no longer depends on the bytes or room behind the view. The
// decoded ciphertext and the texts_are_plain mark have no place in the owning type and are
// dropped.
ProtectedEnvelope owned(const ProtectedEnvelopeView& view) {
    return ProtectedEnvelope{.version = view.version,
                             .account_ref = view.account_ref ? std::optional<std::string>(*view.account_ref) : std::nullopt,
                             .scope = std::string(view.scope),
                             .key_id = std::string(view.key_id),
                             .nonce = std::string(view.nonce),
                             .ciphertext = std::string(view.ciphertext),
                             .record_id = std::string(view.record_id),
                             .domain = std::string(view.domain),
                             .revision = view.revision,
                             .device_id = std::string(view.device_id),
                             .field = std::string(view.field)};
}

Result<ProtectedEnvelope> read_with_the_strict_reader(std::string_view json) {
    ProtectedEnvelope envelope;
    // The one field with a default: a record without "scope" reads as "continuity".
    TextField scope{"scope", FieldPresence::defaulted,
                    [&envelope](JsonTextReader& reader) -> Status {
                        envelope.scope = TRY(reader.read_text());
                        return {};
                    },
                    [&envelope] { envelope.scope = "continuity"; }};
    std::array fields{i64_field("version", envelope.version),
                      optional_text_field("accountRef", envelope.account_ref),
                      std::move(scope),
                      text_field("keyId", envelope.key_id),
                      text_field("nonce", envelope.nonce),
                      text_field("ciphertext", envelope.ciphertext),
                      text_field("recordId", envelope.record_id),
                      text_field("domain", envelope.domain),
                      i64_field("revision", envelope.revision),
                      text_field("deviceId", envelope.device_id),
                      text_field("field", envelope.field)};
    // The field list writes straight into the local envelope, which is returned only if the whole
    // text was read without error. The version is taken as it stands; comparing it with the prefix
    // is left to read_protected_envelope_view.
    TRY(read_whole_text(json, [&](JsonTextReader& reader) {
        return read_text_record(reader, "ProtectedEnvelope", fields, true);
    }));
    return envelope;
}

}  // namespace

// The view borrows from the envelope, which must outlive it unchanged. ciphertext_bytes stays
// empty and texts_are_plain stays false, so a record that came through the strict reader makes no
// claim about its characters.
ProtectedEnvelopeView view_of(const ProtectedEnvelope& envelope) {
    return ProtectedEnvelopeView{.version = envelope.version,
                                 .account_ref = envelope.account_ref ? std::optional<std::string_view>(*envelope.account_ref)
                                                                     : std::nullopt,
                                 .scope = envelope.scope,
                                 .key_id = envelope.key_id,
                                 .nonce = envelope.nonce,
                                 .ciphertext = envelope.ciphertext,
                                 .record_id = envelope.record_id,
                                 .domain = envelope.domain,
                                 .revision = envelope.revision,
                                 .device_id = envelope.device_id,
                                 .field = envelope.field};
}

namespace {

// The written form is scanned in place; any other form goes through the strict
// reader into the room.
Result<ProtectedEnvelopeView> read_envelope_record(std::string_view json, ProtectedEnvelopeRoom& room,
                                                   std::span<std::uint8_t> ciphertext_room = {}) {
    // On this route the views point into json; on the one below they point into room.read, which
    // the next strict read replaces. Either way the caller has to keep both alive.
    if (auto written = read_written_envelope(json, ciphertext_room)) return *written;
    room.read = TRY(read_with_the_strict_reader(json));
    return view_of(room.read);
}

}  // namespace

Result<ProtectedEnvelope> ProtectedEnvelope_deserialize_for_testing(std::string_view json) {
    ProtectedEnvelopeRoom room;
    // The copy is made before the local room goes away, so no view into it escapes.
    return owned(TRY(read_envelope_record(json, room)));
}

std::string ProtectedEnvelope_to_json_bytes(const ProtectedEnvelope& envelope) {
    return JsonRecordWriter()
        .integer("version", envelope.version)
        .optional_text("accountRef", envelope.account_ref)
        .text("scope", envelope.scope)
        .text("keyId", envelope.key_id)
        .text("nonce", envelope.nonce)
        .text("ciphertext", envelope.ciphertext)
        .text("recordId", envelope.record_id)
        .text("domain", envelope.domain)
        .integer("revision", envelope.revision)
        .text("deviceId", envelope.device_id)
        .text("field", envelope.field)
        .finish();
}

Result<ProtectedEnvelopeView> read_protected_envelope_view(std::string_view stored, ProtectedEnvelopeRoom& room) {
    constexpr std::array<std::pair<std::string_view, std::int64_t>, 3> prefixes{
        {{kProtectedEnvelopeV3Prefix, 3}, {kProtectedEnvelopeV2Prefix, 2}, {kProtectedEnvelopeV1Prefix, 1}}};
    for (const auto& [prefix, version] : prefixes) {
        if (!stored.starts_with(prefix)) continue;
        const std::string_view encoded = stored.substr(prefix.size());
        // Grown only: a shorter record than the last leaves the room as it is.
        if (const auto size = base64url_decoded_size(encoded).value_or(0); room.decoded.size() < size)
            room.decoded.resize(size);
        const std::size_t written = TRY(base64url_decode_into(encoded, room.decoded));
        // The view is cut to the bytes just written, because a reused room can still hold the tail
        // of a longer record.
        const std::string_view json(reinterpret_cast<const char*>(room.decoded.data()), written);
        // The ciphertext is part of json, so the record's length bounds it: n base64url characters
        // give at most n / 4 * 3 + 2 bytes. For 103 characters that is 25 * 3 + 2 = 77. The + 2
        // covers a last group of two or three characters, and also keeps the room from being
        // empty, which would turn decoding off in read_written_envelope.
        if (room.ciphertext.size() < json.size() / 4 * 3 + 2) room.ciphertext.resize(json.size() / 4 * 3 + 2);
        const auto envelope = TRY(read_envelope_record(json, room, room.ciphertext));
        // The prefix lies outside the record, so the two could disagree: a record with version 2
        // behind "orvel-field:v3:" is refused here.
        if (envelope.version != version) return fail("protected envelope version does not match its prefix");
        return envelope;
    }
    // Reached only when no prefix matched; once one does, any failure returns at once and the
    // others are not tried.
    return fail("protected envelope prefix is unknown");
}

Result<ProtectedEnvelope> read_protected_envelope_text(std::string_view stored) {
    ProtectedEnvelopeRoom room;
    return owned(TRY(read_protected_envelope_view(stored, room)));
}

std::string write_protected_envelope_text(const ProtectedEnvelope& envelope) {
    // Only 1 and 2 are told apart, and any other number gets the version 3 prefix. The caller must
    // therefore set 1, 2 or 3: a record with version 4 would be written, but reading it back fails
    // the version check.
    const auto prefix = envelope.version == 1   ? kProtectedEnvelopeV1Prefix
                        : envelope.version == 2 ? kProtectedEnvelopeV2Prefix
                                                : kProtectedEnvelopeV3Prefix;
    return std::string(prefix) + base64url_encode(ProtectedEnvelope_to_json_bytes(envelope));
}

}  // namespace orvel
