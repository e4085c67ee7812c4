/*
 * Reads plain text out of event data and seals values for projected rows. The three sealing
 * functions build their binding from the same envelope and seal description, so a value stays tied
 * to its record, purpose, field, revision and origin.
 */
#include "ombrel/projection/projection_row_fields.h"

#include "ombrel/crypto/continuity_field_bindings.h"
#include "ombrel/crypto/field_at_rest.h"
#include "ombrel/crypto/protected_continuity_field.h"

namespace orvel {

std::optional<std::string> projection_text_field(const nlohmann::json& data, std::string_view key) {
    if (!data.is_object()) return std::nullopt;
    const auto found = data.find(key);
    // A missing key, a null and a number all end here: 5 is not turned into "5".
    if (found == data.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::string projection_text_field_or(const nlohmann::json& data, std::string_view key, std::string_view fallback) {
    auto text = projection_text_field(data, key);
    return text ? std::move(*text) : std::string(fallback);
}

namespace {

ProtectedFieldBinding projection_seal_binding(const ContinuityEventEnvelope& envelope, const ProjectionSeal& seal) {
    auto binding = continuity_binding(seal.record_id, seal.purpose, envelope.revision, envelope.origin.device_id,
                                      seal.field);
    // The account is not among the arguments of continuity_binding, so it has to be set here,
    // before the binding is used to seal.
    binding.account_ref = envelope.origin.account_ref;
    return binding;
}

}  // namespace

Result<std::string> seal_projection_value(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                          const ContinuityEventEnvelope& envelope, const ProjectionSeal& seal,
                                          const nlohmann::json& value) {
    return seal_protected_continuity_json(data_keys, db, projection_seal_binding(envelope, seal), value);
}

Result<std::string> seal_projection_text(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                         const ContinuityEventEnvelope& envelope, const ProjectionSeal& seal,
                                         std::string_view text) {
    return seal_field_at_rest(db, data_keys, projection_seal_binding(envelope, seal), text);
}

Result<std::string> seal_projection_data(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                         const ContinuityEventEnvelope& envelope, std::string_view record_id,
                                         std::string_view label) {
    // The label is appended to a fixed prefix, so "message" gives the purpose
    // "projection.message"; changing either part changes the binding of newly sealed rows.
    return seal_projection_value(
        db, data_keys, envelope,
        ProjectionSeal{std::string(record_id), "projection." + std::string(label), "data"}, envelope.payload.data);
}

ProjectionRowTail projection_row_tail(const ContinuityEventEnvelope& envelope) {
    // The update time is the event's own time and not the clock, so projecting the same event
    // again gives the same tail.
    return ProjectionRowTail{envelope.entity_id, envelope.origin.device_id, envelope.revision,
                             envelope.tombstone ? 1 : 0, envelope.occurred_at};
}

}  // namespace orvel
