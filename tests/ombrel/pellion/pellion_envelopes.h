/*
 * Builds complete continuity envelopes for the Pellion events, plus the bare activation payload
 * and its watermarks. One base builder fills the members the events share; the wrappers hand it an
 * event type, an entity id and a payload, then overwrite what differs. The default ids agree
 * across the builders, so the default upsert, activation, receipt, turn, status and milestone
 * describe one conversation and one request. Nothing is shared between calls, so a test may change
 * the envelope it gets without touching another.
 */
#pragma once
// Sound Pellion envelopes of every event type, as the phone (or the desktop)
// would author them, for tests to mutate one member at a time.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/continuity_envelope.h"

namespace orvel::testing {

// The entity id also supplies the event, correlation and causation ids, so request.demo yields
// event.phone.request.demo. Two events about one entity therefore share an event id until the test
// changes it: the default upsert and tombstone are both event.phone.binding.pellion.demo. The
// product argument changes origin.product alone; stream, device, runtime and key stay the phone's.
inline ContinuityEventEnvelope pellion_envelope(std::string_view event_type, std::string_view entity_id,
                                                nlohmann::json data, std::string_view product = "ombrel") {
    ContinuityEventEnvelope e;
    e.event_id = "event.phone." + std::string(entity_id);
    e.stream_id = "stream.phone.requests";
    e.stream_sequence = 1;
    e.hlc = {"2026-03-01T08:00:00Z", 0, "device.phone"};
    e.occurred_at = "2026-03-01T08:00:00Z";
    e.entity_id = std::string(entity_id);
    e.revision = 1;
    e.origin = {"account.42", std::string(product), "device.phone", "runtime.phone"};
    e.correlation_id = std::string(entity_id);
    e.causation_id = std::string(entity_id);
    e.payload = {"pellion", std::string(event_type), std::string(entity_id), std::move(data)};
    // The digest and the signature are fixed text, not computed from the payload, so these members
    // stay the same when a test changes payload.data.
    e.integrity = {"sha256", std::string(64, 'a'), std::nullopt};
    e.signature = {"Ed25519", "key.phone", "signature"};
    return e;
}

// Two positions in different states: native stands at sequence 4 and names its last event,
// overwatch stands at 0 with a null event id. The null keeps the lastEventId key in the object, so
// it is present without a value rather than absent.
inline nlohmann::json pellion_watermarks() {
    return {{"native", {{"streamId", "stream.native"}, {"lastSequence", 4}, {"lastEventId", "event.native.four"}}},
            {"overwatch", {{"streamId", "stream.overwatch"}, {"lastSequence", 0}, {"lastEventId", nullptr}}}};
}

inline ContinuityEventEnvelope pellion_thread_upsert(std::string_view binding_id = "binding.pellion.demo",
                                                     std::string_view conversation_id = "conversation.demo") {
    return pellion_envelope("pellion.thread.upserted", binding_id,
                            {{"agentId", "pellion"},
                             {"bindingId", binding_id},
                             {"conversationId", conversation_id},
                             {"archived", false},
                             {"title", "Phone thread"},
                             {"origin", "native_ombrel"}});
}

// Carries the same binding and conversation ids as the default upsert, with archived true and
// without title or origin.
inline ContinuityEventEnvelope pellion_thread_tombstone(std::string_view binding_id = "binding.pellion.demo",
                                                        std::string_view conversation_id = "conversation.demo") {
    auto e = pellion_envelope("pellion.thread.tombstoned", binding_id,
                              {{"agentId", "pellion"},
                               {"bindingId", binding_id},
                               {"conversationId", conversation_id},
                               {"archived", true}});
    // The base builder does not touch this flag, so it is set here to agree with archived in the
    // payload.
    e.tombstone = true;
    return e;
}

inline nlohmann::json pellion_activation_data(std::string_view activation_id, std::string_view conversation_id,
                                              std::string_view trust_id, std::int64_t generation) {
    // array() is what makes selectedReceiptRefs an empty JSON list; bare braces would not give an
    // array.
    return {{"agentId", "pellion"},
            {"activationId", activation_id},
            {"conversationId", conversation_id},
            {"trustId", trust_id},
            {"source", "native_ombrel"},
            {"target", "orvel_os"},
            {"accountGeneration", generation},
            {"redactionCount", 0},
            {"contentHash", std::string(64, 'c')},
            {"watermarks", pellion_watermarks()},
            {"selectedReceiptRefs", nlohmann::json::array()}};
}

// Intake compares the generation with the account's current authority revision, so a test that
// applies the request passes that revision instead of relying on the default of 1.
inline ContinuityEventEnvelope pellion_activation_request(std::string_view activation_id = "activation.demo",
                                                          std::string_view conversation_id = "conversation.demo",
                                                          std::string_view trust_id = "trust.phone",
                                                          std::int64_t generation = 1) {
    return pellion_envelope("pellion.activation.requested", activation_id,
                            pellion_activation_data(activation_id, conversation_id, trust_id, generation));
}

// The receipt repeats the payload of the default activation request and adds its own id and
// status. The envelope is keyed by the receipt id, while activationId in the payload leads back to
// the request.
inline ContinuityEventEnvelope pellion_activation_receipt() {
    auto data = pellion_activation_data("activation.demo", "conversation.demo", "trust.phone", 1);
    data["receiptId"] = "receipt.pellion.activation.demo";
    data["status"] = "accepted";
    return pellion_envelope("pellion.activation.receipted", "receipt.pellion.activation.demo", data, "orvel");
}

// Causation is left at the request id, which intake refuses as a cause. A test that wants the turn
// queued sets causation_id to the receipt id of the accepted activation.
inline ContinuityEventEnvelope pellion_turn_request(std::string_view request_id = "request.demo",
                                                    std::string_view conversation_id = "conversation.demo",
                                                    std::string_view activation_id = "activation.demo",
                                                    std::string_view content = "Write the report") {
    return pellion_envelope("pellion.turn.requested", request_id,
                            {{"agentId", "pellion"},
                             {"requestId", request_id},
                             {"conversationId", conversation_id},
                             {"messageId", "message.phone.one"},
                             {"activationId", activation_id},
                             {"content", content},
                             {"attachmentRefs", nlohmann::json::array()}});
}

inline ContinuityEventEnvelope pellion_turn_status() {
    auto e = pellion_envelope("pellion.turn.status", "lifecycle.pellion.demo",
                              {{"agentId", "pellion"},
                               {"lifecycleId", "lifecycle.pellion.demo"},
                               {"requestId", "request.demo"},
                               {"conversationId", "conversation.demo"},
                               {"receiptId", "receipt.pellion.turn.demo"},
                               {"status", "queued"},
                               {"runtimeId", "runtime.desktop"},
                               {"summary", "Queued"},
                               {"proofRefs", nlohmann::json::array()}},
                              "orvel");
    // Agrees with runtimeId in the payload; the base builder would leave runtime.phone here.
    e.origin.runtime_id = "runtime.desktop";
    // The entity is the lifecycle, so the correlation id is pointed back at the request the status
    // reports on.
    e.correlation_id = "request.demo";
    return e;
}

inline ContinuityEventEnvelope pellion_turn_milestone() {
    auto e = pellion_envelope("pellion.turn.milestone", "milestone.pellion.turn.demo",
                              {{"agentId", "pellion"},
                               {"milestoneId", "milestone.pellion.turn.demo"},
                               {"requestId", "request.demo"},
                               {"lifecycleId", "lifecycle.pellion.demo"},
                               {"conversationId", "conversation.demo"},
                               {"sequence", 1},
                               {"milestone", "accepted"},
                               {"label", "Instruction accepted"}},
                              "orvel");
    // As with the status, the milestone is correlated with its request and not with its own entity
    // id.
    e.correlation_id = "request.demo";
    return e;
}

}  // namespace orvel::testing
