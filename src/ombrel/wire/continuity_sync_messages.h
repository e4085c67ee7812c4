#pragma once
// The continuity messages a paired phone sends (push, pull, acknowledgement,
// blob manifest) read from the parsed request body, and the desktop's answers
// written as JSON values. Readers check shape only: protocol words, ranges and
// identities are the handling operation's checks. Sync messages skip members
// they do not know; the blob manifest message, which names a file the desktop
// is about to store, refuses them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/continuity_envelope.h"
#include "core/result.h"
#include "ombrel/ledger/continuity_push.h"
#include "ombrel/ledger/continuity_receipts.h"

namespace orvel {

inline constexpr std::uint64_t kDefaultContinuityBlobChunkSize = 1048576;

struct ContinuityPullRequest {
    std::string protocol_id;
    std::int64_t version = 0;
    std::string message_type;
    std::string account_ref;
    std::string request_id;
    std::string requesting_device_id;
    std::vector<ContinuityCursor> cursors;
    std::int64_t limit = 0;

    bool operator==(const ContinuityPullRequest&) const = default;
};

struct ContinuityAck {
    std::string protocol_id;
    std::int64_t version = 0;
    std::string message_type;
    std::string account_ref;
    std::string ack_id;
    std::string device_id;
    std::string stream_id;
    std::int64_t accepted_through_sequence = 0;
    std::vector<std::string> event_ids;
    ContinuityCursor cursor;
    std::vector<ContinuityGap> gaps;

    // Gaps compare on the five members their written form keeps: a saved
    // acknowledgement reads back without the gaps' account reference, and an
    // honest resend that carries one is still the same acknowledgement.
    bool operator==(const ContinuityAck& other) const;
};

struct ContinuityHttpBlobManifest {
    std::string blob_id;
    std::string sha256;
    std::uint64_t byte_length = 0;
    std::uint64_t chunk_size = kDefaultContinuityBlobChunkSize;
    std::uint64_t chunk_count = 0;
    std::string file_name;
    std::string media_type;
    std::optional<nlohmann::json> encryption;

    bool operator==(const ContinuityHttpBlobManifest&) const = default;
};

struct ContinuityHttpBlobManifestMessage {
    std::string protocol_id;
    std::int64_t version = 0;
    std::string message_type;
    std::string account_ref;
    std::string device_id;
    ContinuityHttpBlobManifest manifest;

    bool operator==(const ContinuityHttpBlobManifestMessage&) const = default;
};

struct ContinuityPullResponse {
    std::string account_ref;
    std::string request_id;
    std::string responder_device_id;
    std::string sync_state;  // "gap-detected", "offline-recovered" or "current"
    std::vector<ContinuityEventEnvelope> events;
    std::vector<ContinuityCursor> cursors;
    std::vector<ContinuityGap> gaps;
    std::vector<ContinuityConflictReceipt> conflicts;
    std::vector<nlohmann::json> blob_manifests;
    bool has_more = false;
};

// Readers from a parsed value: an object (members met in name order) or an
// array of the members in declaration order.
Result<ContinuityCursor> ContinuityCursor_deserialize_value(const nlohmann::json& value);
Result<ContinuityGap> ContinuityGap_deserialize_value(const nlohmann::json& value);
Result<ContinuityBlobBatch> ContinuityBlobBatch_deserialize_value(const nlohmann::json& value);
Result<ContinuityPush> ContinuityPush_deserialize_value_for_testing(const nlohmann::json& value);
Result<ContinuityPullRequest> ContinuityPullRequest_deserialize_value(const nlohmann::json& value);
Result<ContinuityAck> ContinuityAck_deserialize_value(const nlohmann::json& value);
Result<ContinuityHttpBlobManifest> ContinuityHttpBlobManifest_deserialize_value(const nlohmann::json& value);
Result<ContinuityHttpBlobManifestMessage> ContinuityHttpBlobManifestMessage_deserialize_value(
    const nlohmann::json& value);

// Writers to a JSON value (members in name order), every member present:
// absent options as null, empty lists as [].
nlohmann::json ContinuityEventEnvelope_serialize(const ContinuityEventEnvelope& envelope);
nlohmann::json ContinuityCursor_serialize(const ContinuityCursor& cursor);
// Five members: the account reference is read but never written.
nlohmann::json ContinuityGap_serialize(const ContinuityGap& gap);
nlohmann::json ContinuityPullRequest_serialize(const ContinuityPullRequest& request);
nlohmann::json ContinuityAck_serialize(const ContinuityAck& ack);
// Compact text, members in declaration order.
std::string ContinuityAck_write_json(const ContinuityAck& ack);
// One whole text (a saved acknowledgement): an object or an array of its eleven
// members, the last (gaps) defaulted to none; only white space may follow.
Result<ContinuityAck> ContinuityAck_deserialize(std::string_view text);
// Fails only when a conflict's detail or an event's data cannot be written.
Result<nlohmann::json> ContinuityPullResponse_serialize(const ContinuityPullResponse& response);

}  // namespace orvel
