/*
 * Gives the projection tests a default event and a short path through the gate and back to the
 * stored text. A test takes an envelope from projection_event, changes the fields it cares about
 * and passes it to project, which runs the gate on the workspace's database and keys. What was
 * written is then read back with text_at.
 */
#pragma once
// Events built straight as envelopes for the projection gate, which checks no
// signature or chain: only the head decision and the read models matter here.
#include <string>

#include <nlohmann/json.hpp>

#include "ombrel/ledger/continuity_ledger_fixture.h"
#include "core/continuity_envelope.h"
#include "ombrel/projection/continuity_projection_gate.h"

namespace orvel::testing {

// The entity id is copied into the envelope first and moved into the payload afterwards; the other
// order would leave the envelope with a moved-from string.
inline ContinuityEventEnvelope projection_event(std::string event_id, std::string entity_id, std::string domain,
                                                std::string event_type, nlohmann::json data) {
    ContinuityEventEnvelope event;
    event.event_id = std::move(event_id);
    event.stream_id = "stream.phone.one";
    event.stream_sequence = 1;
    event.hlc = ContinuityHlc{"2026-01-01T00:00:00.000Z", 0, "device.phone"};
    event.occurred_at = "2026-01-01T00:00:00Z";
    event.entity_id = entity_id;
    event.revision = 1;
    event.origin = ContinuityOrigin{"account.42", "ombrel", "device.phone", "runtime.phone"};
    event.correlation_id = "correlation.one";
    event.causation_id = "causation.one";
    event.payload = ContinuityDomainEvent{std::move(domain), std::move(event_type), std::move(entity_id),
                                          std::move(data)};
    event.integrity = ContinuityIntegrity{"sha256", std::string(64, 'a'), std::nullopt};
    event.signature = ContinuitySignatureMetadata{"Ed25519", "key.phone", "sig"};
    return event;
}

class ContinuityProjectionWorkspace : public ContinuityLedgerWorkspace {
protected:
    Result<std::optional<ContinuityConflictReceipt>> project(const ContinuityEventEnvelope& event) {
        return apply_continuity_event_projection(db(), data_keys_, event);
    }

    // Drops any conflict receipt, so an event that loses to the stored head also passes here.
    void project_ok(const ContinuityEventEnvelope& event) {
        const auto projected = project(event);
        ASSERT_TRUE(projected) << projected.error();
    }

    // Empty for a missing row and for a NULL column alike; a failed query also fails the test.
    std::optional<std::string> text_at(std::string_view sql) {
        auto found = db().query_optional(sql, [](const db::Statement& row) { return row.column_optional_text(0); });
        EXPECT_TRUE(found) << found.error();
        return found && *found ? **found : std::nullopt;
    }
};

}  // namespace orvel::testing
