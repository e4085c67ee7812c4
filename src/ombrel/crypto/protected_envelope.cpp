#include "ombrel/crypto/protected_envelope.h"

#include <array>

#include "core/base64url.h"
#include "core/json_record_writer.h"
#include "core/json_text_reader.h"
#include "ombrel/crypto/written_record_scanner.h"

namespace orvel {

namespace {

// The form ProtectedEnvelope_to_json_bytes writes.
std::optional<ProtectedEnvelope> read_written_envelope(std::string_view json) {
    ProtectedEnvelope envelope;
    WrittenRecordScanner scan(json);
    if (scan.key("version") && scan.integer(envelope.version) && scan.key("accountRef") &&
        scan.optional_text(envelope.account_ref) && scan.key("scope") && scan.text(envelope.scope) &&
        scan.key("keyId") && scan.text(envelope.key_id) && scan.key("nonce") && scan.text(envelope.nonce) &&
        scan.key("ciphertext") && scan.text(envelope.ciphertext) && scan.key("recordId") &&
        scan.text(envelope.record_id) && scan.key("domain") && scan.text(envelope.domain) &&
        scan.key("revision") && scan.integer(envelope.revision) && scan.key("deviceId") &&
        scan.text(envelope.device_id) && scan.key("field") && scan.text(envelope.field) && scan.end())
        return envelope;
    return std::nullopt;
}

}  // namespace

Result<ProtectedEnvelope> ProtectedEnvelope_deserialize(std::string_view json) {
    if (auto written = read_written_envelope(json)) return std::move(*written);
    ProtectedEnvelope envelope;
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
    TRY(read_whole_text(json, [&](JsonTextReader& reader) {
        return read_text_record(reader, "ProtectedEnvelope", fields, true);
    }));
    return envelope;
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

Result<ProtectedEnvelope> read_protected_envelope_text(std::string_view stored) {
    constexpr std::array<std::pair<std::string_view, std::int64_t>, 3> prefixes{
        {{kProtectedEnvelopeV3Prefix, 3}, {kProtectedEnvelopeV2Prefix, 2}, {kProtectedEnvelopeV1Prefix, 1}}};
    for (const auto& [prefix, version] : prefixes) {
        if (!stored.starts_with(prefix)) continue;
        const auto decoded = TRY(base64url_decode(stored.substr(prefix.size())));
        auto envelope =
            TRY(ProtectedEnvelope_deserialize(std::string_view(reinterpret_cast<const char*>(decoded.data()), decoded.size())));
        if (envelope.version != version) return fail("protected envelope version does not match its prefix");
        return envelope;
    }
    return fail("protected envelope prefix is unknown");
}

std::string write_protected_envelope_text(const ProtectedEnvelope& envelope) {
    const auto prefix = envelope.version == 1   ? kProtectedEnvelopeV1Prefix
                        : envelope.version == 2 ? kProtectedEnvelopeV2Prefix
                                                : kProtectedEnvelopeV3Prefix;
    return std::string(prefix) + base64url_encode(ProtectedEnvelope_to_json_bytes(envelope));
}

}  // namespace orvel
