/*
 * Carries a push from phone to handler: SetUp makes the key and a verifier from its public half,
 * push_body has the phone client sign a job, decode parses the JSON, and handle submits it. Key
 * id, algorithm, device and account have to agree across these steps, so they come from the same
 * members or repeat the same literals.
 */
#pragma once
// A signed-in workspace with a paired phone whose pushes the phone client signs,
// handed to the push handler as the device server would.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "continuity_ledger_fixture.h"
#include "ombrel/ledger/continuity_push_handling.h"
#include "ombrel/phone_client.h"

namespace orvel::testing {

constexpr std::string_view kPhoneStream = "stream.continuity.primary.device.phone.one";

class ContinuityPushHandling : public ContinuityLedgerWorkspace {
protected:
    void SetUp() override {
        ContinuityLedgerWorkspace::SetUp();
        // Calling algorithm() from SetUp rather than a constructor lets a derived fixture's
        // override choose the key type.
        phone_ = phone_key(algorithm(), "key.phone.one");
        const auto& key = phone_.public_key;
        // Until this runs verifier_ is null, and handle dereferences it unless given another
        // verifier. A derived SetUp must therefore call this one.
        verifier_ = std::make_unique<SessionKeyContinuityPeerVerifier>(
            OmbrelPublicKey{key["algorithm"], key["keyId"], key["value"], key["thumbprint"]});
    }
    virtual std::string algorithm() const { return "Ed25519"; }

    // To continue a stream, pass the next first_sequence together with the preceding event's hash.
    // The defaults start a new one.
    nlohmann::json push_body(std::string request_id, int count, std::string occurred_at = "2026-03-01T07:59:00Z",
                             int first_sequence = 1, std::optional<std::string> previous = std::nullopt) {
        nlohmann::json job{{"privateKey", phone_.private_pem}, {"keyId", "key.phone.one"},
                           {"algorithm", algorithm()},        {"accountRef", "account.42"},
                           {"deviceId", "device.phone.one"},  {"runtimeId", "runtime.phone.one"},
                           {"streamId", stream_},        {"requestId", request_id},
                           {"count", count},                  {"occurredAt", occurred_at},
                           {"firstSequence", first_sequence}};
        // Optional values are left out of the job when unset, not sent as null.
        if (previous) job["previousEventHash"] = *previous;
        if (entity_prefix_) job["entityPrefix"] = *entity_prefix_;
        return phone("push", job);
    }
    // A parse failure is recorded and an empty push returned, because a fatal assertion cannot be
    // used in a function that returns a value.
    ContinuityPush decode(const nlohmann::json& body) {
        auto push = ContinuityPush_deserialize_from_str(body.dump());
        EXPECT_TRUE(push) << push.error();
        return push.value_or(ContinuityPush{});
    }

    // Authority is captured from the same connection that handles the push, so a test may pass a
    // second connection. The verifier pointer is borrowed, and null selects the fixture's own.
    Result<ContinuityAppendReceipt> handle(WorkspaceDatabase& connection, const ContinuityPush& push,
                                           std::string_view key = "idem.one",
                                           ContinuityPeerVerifier* verifier = nullptr,
                                           TrustedDeviceSession session = kSession) {
        const auto captured = capture_account_authority(connection).value();
        return handle_continuity_push(connection, data_keys_, push, session, verifier ? *verifier : *verifier_, key,
                                      captured, clock_);
    }
    // Calls without a key share "idem.one", so separate pushes need distinct keys.
    Result<ContinuityAppendReceipt> handle(const ContinuityPush& push, std::string_view key = "idem.one") {
        return handle(db(), push, key);
    }

    // Compare the sum before and after a push to detect added rows. Two ledger rows and one
    // idempotency row give 3, but a row updated in place does not show.
    std::int64_t written_rows() {
        return count("SELECT (SELECT COUNT(*) FROM ombrel_continuity_ledger) + (SELECT COUNT(*) FROM "
                     "ombrel_continuity_gaps) + (SELECT COUNT(*) FROM ombrel_continuity_conflicts) + (SELECT "
                     "COUNT(*) FROM ombrel_continuity_idempotency)");
    }

    static inline const TrustedDeviceSession kSession{"device.phone.one", "session.one", "key.phone.one",
                                                      "device-bound proof"};
    // Read when push_body runs, so change it before building the push.
    std::string stream_{kPhoneStream};
    // The phone names its projects "<prefix>.<sequence>"; two streams need two prefixes.
    std::optional<std::string> entity_prefix_;
    PhoneKey phone_;
    std::unique_ptr<SessionKeyContinuityPeerVerifier> verifier_;
};

}  // namespace orvel::testing
