#pragma once
// The property the wire-record harness checks and the corpus replay repeats: the
// readers of a phone's records refuse or accept any bytes without a crash, and a
// record they accept writes, reads back and writes the same bytes again.
#include <exception>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/continuity_envelope.h"
#include "ombrel/device_server/request_body_screening.h"
#include "ombrel/wire/continuity_sync_messages.h"

namespace orvel::fuzzing {

inline bool envelope_text_round_trips(std::string_view bytes) {
    const auto read = ContinuityEventEnvelope_deserialize_from_str(bytes);
    if (!read) return true;
    const auto written = ContinuityEventEnvelope_to_json_string(*read);
    if (!written) return true;  // data the canonical writer refuses (a non-finite number)
    const auto again = ContinuityEventEnvelope_deserialize_from_str(*written);
    if (!again) return false;
    const auto rewritten = ContinuityEventEnvelope_to_json_string(*again);
    return rewritten && *rewritten == *written;
}

inline bool ack_text_round_trips(std::string_view bytes) {
    const auto read = ContinuityAck_deserialize(bytes);
    if (!read) return true;
    const auto written = ContinuityAck_write_json(*read);
    const auto again = ContinuityAck_deserialize(written);
    return again && ContinuityAck_write_json(*again) == written;
}

template <class Read, class Write>
bool value_round_trips(const nlohmann::json& value, Read read, Write write) {
    const auto record = read(value);
    if (!record) return true;
    const auto written = write(*record);
    const auto again = read(written);
    return again && write(*again) == written;
}

inline bool wire_records_input_is_consistent(std::string_view bytes) {
    try {
        if (!envelope_text_round_trips(bytes) || !ack_text_round_trips(bytes)) return false;
        // Parsed as the device server parses a body before any reader sees it.
        const auto parsed = parse_json_body_value(bytes);
        if (!parsed) return true;
        const auto& value = *parsed;
        for (const auto* element : {&value, value.is_object() && value.contains("events") && value["events"].is_array() &&
                                                    !value["events"].empty()
                                                ? &value["events"][0]
                                                : &value}) {
            const auto envelope = ContinuityEventEnvelope_deserialize_value(*element);
            if (envelope) {
                const auto written = ContinuityEventEnvelope_serialize(*envelope);
                const auto again = ContinuityEventEnvelope_deserialize_value(written);
                if (!again || ContinuityEventEnvelope_serialize(*again) != written) return false;
            }
        }
        (void)ContinuityPush_deserialize_value_for_testing(value);
        (void)ContinuityBlobBatch_deserialize_value(value);
        (void)ContinuityHttpBlobManifestMessage_deserialize_value(value);
        (void)ContinuityGap_deserialize_value(value);
        return value_round_trips(value, ContinuityPullRequest_deserialize_value, ContinuityPullRequest_serialize) &&
               value_round_trips(value, ContinuityAck_deserialize_value, ContinuityAck_serialize) &&
               value_round_trips(value, ContinuityCursor_deserialize_value, ContinuityCursor_serialize);
    } catch (const std::exception&) {
        return false;  // a reader or writer let an exception out
    }
}

}  // namespace orvel::fuzzing
