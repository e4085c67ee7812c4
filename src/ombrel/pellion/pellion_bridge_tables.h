#pragma once
// The Pellion bridge's durable rows (pellion_thread_bindings,
// pellion_activations, pellion_remote_turns): their record types, state sets and
// the bindings their sealed columns are sealed and opened under. Each operation
// of the bridge owns its own statements over these tables.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ombrel/crypto/field_at_rest.h"

namespace orvel {

// Turn states: "queued" and "running" are live, "cancellation_pending" is a
// fenced running turn still waiting for the runtime; the rest never change.
namespace pellion_turn_state {
inline constexpr std::string_view queued = "queued";
inline constexpr std::string_view running = "running";
inline constexpr std::string_view cancellation_pending = "cancellation_pending";
inline constexpr std::string_view blocked = "blocked";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view completed = "completed";
inline constexpr std::string_view cancelled = "cancelled";
inline constexpr std::string_view interrupted_by_restart = "interrupted_by_restart";
inline constexpr std::string_view voided_by_revocation = "voided_by_revocation";
}  // namespace pellion_turn_state

// Activation statuses: "requested" is open, "rejected" negative, the others positive.
namespace pellion_activation_status {
inline constexpr std::string_view requested = "requested";
inline constexpr std::string_view accepted = "accepted";
inline constexpr std::string_view duplicate = "duplicate";
inline constexpr std::string_view noop = "noop";
inline constexpr std::string_view rejected = "rejected";
}  // namespace pellion_activation_status

bool is_positive_pellion_activation_status(std::string_view status);

struct PellionThreadBinding {
    std::string owner_account_ref;
    std::string binding_id;
    std::string conversation_id;
    std::optional<std::string> orvel_session_id;
    std::optional<std::string> orvel_runtime_id;
    std::string title;
    std::string origin;
    std::optional<std::string> bound_at;
    std::optional<std::string> source_event_id;
    std::optional<std::string> source_content_hash;
    std::optional<std::string> source_device_id;
    std::optional<std::string> trusted_session_id;
    std::optional<std::string> trust_id;
    std::optional<std::int64_t> trust_revision;
    std::int64_t account_generation = 0;
    std::int64_t revision = 0;
    bool archived = false;
    std::string updated_at;
};

struct PellionActivation {
    std::string owner_account_ref;
    std::string activation_id;
    std::string conversation_id;
    std::string request_event_id;
    std::optional<std::string> receipt_event_id;
    std::optional<std::string> receipt_id;
    std::string canonical_content_hash;
    std::string source_event_content_hash;
    std::string source_device_id;
    std::string trusted_session_id;
    std::string trust_id;
    std::int64_t trust_revision = 0;
    std::int64_t account_generation = 0;
    std::int64_t native_watermark_sequence = 0;
    std::int64_t overwatch_watermark_sequence = 0;
    std::string selected_receipt_refs_json;
    std::int64_t redaction_count = 0;
    std::string status;
    std::string requested_at;
    std::optional<std::string> receipted_at;
    std::string updated_at;
    std::optional<std::string> protected_identity_json;
    std::int64_t request_revision = 1;
};

struct PellionRemoteTurn {
    std::string owner_account_ref;
    std::string request_id;
    std::string request_event_id;
    std::string request_content_hash;
    std::int64_t request_revision = 1;
    std::string conversation_id;
    std::string message_id;
    std::string orvel_session_id;
    std::string activation_id;
    std::string lifecycle_id;
    std::string state;
    std::int64_t attempt_count = 0;
    std::optional<std::string> runtime_id;
    std::optional<std::string> model_id;
    std::optional<std::string> terminal_receipt_id;
    std::optional<std::string> final_message_id;
    std::optional<std::string> error_summary;
    std::string protected_request_json;
    std::string source_device_id;
    std::string trusted_session_id;
    std::string trust_id;
    std::int64_t trust_revision = 0;
    std::int64_t account_generation = 0;
    std::string queued_at;
    std::optional<std::string> started_at;
    std::optional<std::string> terminal_at;
    std::string updated_at;
    std::optional<std::string> protected_terminal_json;
};

// The three sealed columns, each bound to its row's record id, revision and device.
ProtectedFieldBinding pellion_remote_turn_request_binding(std::string_view account_ref, std::string_view request_id,
                                                          std::int64_t request_revision,
                                                          std::string_view source_device_id);
ProtectedFieldBinding pellion_remote_terminal_binding(std::string_view account_ref, std::string_view request_id,
                                                      std::int64_t request_revision,
                                                      std::string_view source_device_id);
ProtectedFieldBinding pellion_activation_identity_binding(std::string_view account_ref,
                                                          std::string_view activation_id,
                                                          std::int64_t request_revision,
                                                          std::string_view source_device_id);

// Texts stored in error_summary come from the runtime and phone-visible paths:
// at most this many characters wherever they are written.
inline constexpr std::size_t kPellionErrorSummaryCharacters = 1000;
std::string cut_pellion_error_summary(std::string_view text);

}  // namespace orvel
