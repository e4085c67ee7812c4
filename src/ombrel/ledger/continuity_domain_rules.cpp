/*
 * Routes a continuity event by its payload domain to the rules for that domain and returns the
 * first rule broken. Most rules tie identifiers inside payload.data to the envelope around them,
 * so an event cannot name one entity outside and another inside. Reading a required string also
 * proves that data is an object, and later member lookups in the same check lean on that order.
 */
#include "ombrel/ledger/continuity_domain_rules.h"

#include <fmt/format.h>

#include "ombrel/ledger/continuity_neighbour_validators.h"
#include "ombrel/ledger/memory_payload_rules.h"

namespace orvel {

namespace {

Status require_entity_match(const ContinuityEventEnvelope& envelope, std::string_view member) {
    const auto value = TRY(require_payload_data_string(envelope, member));
    if (value != envelope.entity_id)
        return fail(fmt::format("Continuity {} must match the canonical event entityId", member));
    return {};
}

// Three values must agree: an event with owner A must travel on "stream.orvel.artifacts.A", and
// the identifier named by id_member must equal the envelope's entityId. The owner is validated
// before it is used to build the expected stream name.
Status check_artifact(const ContinuityEventEnvelope& envelope, std::string_view id_member) {
    const auto owner = TRY(require_payload_data_string(envelope, "ownerAccountRef"));
    TRY(validate_artifact_owner_account_ref(owner));
    if (envelope.stream_id != "stream.orvel.artifacts." + owner)
        return fail("Continuity artifact stream must match payload.data.ownerAccountRef");
    return require_entity_match(envelope, id_member);
}

Status check_schedule(const ContinuityEventEnvelope& envelope) {
    TRY(require_entity_match(envelope, "scheduleId"));
    for (auto member : {"title", "rrule", "timeZone"}) TRY(require_payload_data_string(envelope, member));
    const auto& data = envelope.payload.data;
    if (!data.is_object() || !data.contains("enabled") || !data["enabled"].is_boolean())
        return fail("Continuity schedule event requires payload.data.enabled");
    // Compares both ways: a schedule.tombstoned event without the tombstone flag fails, and so
    // does schedule.upserted or schedule.disabled with it.
    if (envelope.tombstone != (envelope.payload.event_type == "schedule.tombstoned"))
        return fail("Continuity schedule tombstone operation does not match payload");
    return {};
}

Status check_conversation(const ContinuityEventEnvelope& envelope) {
    const auto& type = envelope.payload.event_type;
    const auto& data = envelope.payload.data;
    if (type.starts_with("conversation.")) {
        const auto conversation = TRY(require_payload_data_string(envelope, "conversationId"));
        if (conversation != envelope.entity_id)
            return fail("Continuity conversationId must match the canonical event entityId");
        // Ordinary conversations are done once their id matches. The rules below hold for upserts
        // of the one reserved id, transfer.self.
        if (conversation != "transfer.self" || type != "conversation.upserted") return {};
        // The string read above has already shown that data is an object. The contains test must
        // stay in front, because indexing a const JSON object with a missing key is undefined.
        if (!data.contains("title") || data["title"] != "Transfer")
            return fail("Transfer conversation title must be Transfer");
        if (!data.contains("participants") || !data["participants"].is_array())
            return fail("Transfer conversation requires the owner participant");
        const auto& participants = data["participants"];
        // The size test comes first so that element 0 exists. The mere presence of agentId or
        // contactId disqualifies the participant, even with a null value.
        const bool only_owner = participants.size() == 1 && participants[0].is_object() &&
                                participants[0].contains("participantId") &&
                                participants[0]["participantId"] == envelope.origin.account_ref &&
                                !participants[0].contains("agentId") && !participants[0].contains("contactId");
        if (!only_owner) return fail("Transfer conversation participants must contain only the owner account");
        return {};
    }
    if (type.starts_with("message.")) {
        const auto conversation = TRY(require_payload_data_string(envelope, "conversationId"));
        const auto message = TRY(require_payload_data_string(envelope, "messageId"));
        if (message != envelope.entity_id) return fail("Continuity messageId must match the canonical event entityId");
        // A missing role fails just like a role other than "user", and senderAgentId is refused by
        // its presence whatever its value. Other message types in the transfer conversation get
        // the id checks but not this one.
        if (conversation == "transfer.self" && type == "message.created" &&
            (!data.contains("role") || data["role"] != "user" || data.contains("senderAgentId")))
            return fail("Transfer messages must be owner-authored and cannot name an agent");
    }
    return {};
}

}  // namespace

Result<std::string> require_payload_data_string(const ContinuityEventEnvelope& envelope, std::string_view member) {
    const auto& data = envelope.payload.data;
    const std::string key(member);
    // Each test guards the next one, ending with the empty string, which is treated as missing.
    // Callers can therefore compare the result without checking for emptiness.
    if (data.is_object() && data.contains(key) && data[key].is_string() && !data[key].get_ref<const std::string&>().empty())
        return data[key].get<std::string>();
    return fail(fmt::format("Continuity {} requires payload.data.{}", envelope.payload.event_type, member));
}

// The domain picks the rule set, and in schedules, overwatch.work and contacts.agents the event
// type then decides whether a rule applies. Other types in those three pass, so a new event type
// there goes unchecked until it is listed.
Status validate_continuity_domain_payload(const ContinuityEventEnvelope& envelope) {
    const auto& domain = envelope.payload.domain;
    const auto& type = envelope.payload.event_type;
    if (domain == "documents" || domain == "folvane") return check_artifact(envelope, "documentId");
    if (domain == "files") return check_artifact(envelope, "fileId");
    if (domain == "attachments") return check_artifact(envelope, "attachmentId");
    // Cards and receipts must carry their ids, but these are not compared with the envelope's
    // entityId as they are for projects.
    if (domain == "cards") {
        TRY(require_payload_data_string(envelope, "cardId"));
        TRY(require_payload_data_string(envelope, "cardKind"));
        return {};
    }
    if (domain == "schedules") {
        if (type == "schedule.upserted" || type == "schedule.disabled" || type == "schedule.tombstoned")
            return check_schedule(envelope);
        return {};
    }
    if (domain == "receipts") {
        TRY(require_payload_data_string(envelope, "receiptId"));
        return {};
    }
    if (domain == "projects") return require_entity_match(envelope, "projectId");
    if (domain == "pellion") return validate_pellion_continuity_payload(envelope);
    if (domain == "overwatch.work")
        return type == "work.event.appended" ? validate_overwatch_continuity_event(envelope) : Status{};
    if (domain == "contacts.agents") return type.starts_with("agent.") ? validate_agent_continuity_event(envelope) : Status{};
    if (domain == "conversations.messages") return check_conversation(envelope);
    if (domain == "memory") return validate_memory_continuity_payload(envelope);
    return {};
}

}  // namespace orvel
