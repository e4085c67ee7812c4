/*
 * Gives the bridge tests a database in which one phone is already trusted, and two ways to feed it
 * that phone's events. store_phone_event writes an envelope to the ledger as the next link of one
 * stream, while apply hands a batch straight to materialisation. Both overwrite the envelope's
 * account with the signed-in one, so a test need not know it. SetUp has to run before the helpers,
 * because they rely on the authority, identity and signing key it fills in.
 */
#pragma once
// A signed-in workspace with the Pellion bridge tables, a trusted phone and its
// device session, the installation's identity and signing key, and a fixed
// clock: what the bridge's intake, events and materialisation run against.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "account/account_authority.h"
#include "ombrel/ledger/continuity_ledger_fixture.h"
#include "core/json.h"
#include "ombrel/identity/installation_signing_key.h"
#include "ombrel/pellion/pellion_bridge_ids.h"
#include "ombrel/pellion/pellion_contract.h"
#include "ombrel/pellion/pellion_event_append.h"
#include "ombrel/pellion/pellion_materialization.h"
#include "ombrel/pellion/pellion_trust_checks.h"
#include "pellion_envelopes.h"

namespace orvel::testing {

// These ids tie the fixture together: add_trusted_phone writes its rows under them by default and
// verified() presents the same device and session, so the trust lookup has a row to find.
inline constexpr std::string_view kPellionPhoneDevice = "device.phone";
inline constexpr std::string_view kPellionPhoneSession = "session.phone";
inline constexpr std::string_view kPellionPhoneTrust = "trust.phone";
// store_phone_event puts each event on this stream, whatever stream id the envelope arrived with.
inline constexpr std::string_view kPellionPhoneStream = "stream.phone.requests";

class PellionBridgeWorkspace : public ContinuityLedgerWorkspace {
protected:
    // The order matters: the base set-up comes first, the signing key is made from identity_, and
    // the phone's rows take their owner from authority_.
    void SetUp() override {
        ContinuityLedgerWorkspace::SetUp();
        authority_ = require_account_authority(db()).value();
        identity_ = identity();
        signing_key_.emplace(with_installation_signing_key(identity_, signing_keys_).value());
        add_trusted_phone();
    }

    // Dereferences signing_key_, which is empty until SetUp has filled it; calling this earlier
    // would be undefined behaviour.
    PellionEventAuthor author() { return PellionEventAuthor{authority_, identity_, *signing_key_, data_keys_, clock_}; }
    // The announcer stays nullopt unless a test asks for it, so both ways of materialising can be
    // exercised.
    PellionMaterialization context(bool announce = false) {
        PellionMaterialization out{data_keys_, clock_, std::nullopt};
        if (announce) out.announcer.emplace(PellionAnnouncer{identity_, *signing_key_});
        return out;
    }
    // The third value repeats the device_binding_key_id that add_trusted_phone writes to the
    // session row; keep the two literals in step.
    VerifiedPeerSession verified() const {
        return VerifiedPeerSession{std::string(kPellionPhoneDevice), std::string(kPellionPhoneSession), "key.binding", "test"};
    }
    // A refusal is recorded as a non-fatal failure and an empty session is returned, so the test
    // runs on. Read the first reported error; later ones may only follow from the empty values.
    TrustedPellionSession trusted() {
        auto session = require_trusted_pellion_session(db(), authority_, verified(), clock_);
        EXPECT_TRUE(session) << session.error();
        return session.value_or(TrustedPellionSession{});
    }

    // Replaces rows that collide on a unique key, so a test can call it again to change the
    // revision or the lifetime. The ASSERTs leave only this function: if the first insert fails,
    // the session row is skipped but the caller carries on.
    void add_trusted_phone(std::string_view trust_id = kPellionPhoneTrust, std::string_view session_id = kPellionPhoneSession,
                           std::string_view device_id = kPellionPhoneDevice, std::int64_t trust_revision = 1,
                           std::string_view expires_at = "2026-03-02T08:00:00Z",
                           std::string_view issued_at = "2026-03-01T07:00:00Z") {
        // The key id and thumbprint are built from the trust id: trust.phone gives key.trust.phone
        // and thumb.trust.phone, so two trusts do not share them.
        ASSERT_TRUE(db().run("INSERT OR REPLACE INTO ombrel_trusted_devices (owner_account_ref, trust_id, device_id, "
                             "display_name, product, kind, platform, public_key_algorithm, public_key_id, "
                             "public_key_value, public_key_thumbprint, runtime_id, runtime_kind, runtime_version, "
                             "runtime_agent_ids_json, scopes_json, state, trust_revision, trusted_at, "
                             "trusted_by_device_id) VALUES (?1, ?2, ?3, 'Phone', 'ombrel', 'phone', 'ios', 'Ed25519', "
                             "'key.' || ?2, 'value', 'thumb.' || ?2, 'runtime.phone', 'ombrel', '1', '[]', '[]', "
                             "'trusted', ?4, '2026-03-01T07:00:00Z', 'device.desktop')",
                             authority_.active_account_ref, trust_id, device_id, trust_revision)
                        .has_value());
        // The default lifetime runs 25 hours, from 07:00 on 1 March to 08:00 on 2 March, and
        // contains the 08:00 at which store_phone_event receives events by default.
        ASSERT_TRUE(db().run("INSERT OR REPLACE INTO ombrel_device_sessions (owner_account_ref, session_id, trust_id, "
                             "device_binding_key_id, scopes_json, issued_at, expires_at) VALUES (?1, ?2, ?3, "
                             "'key.binding', '[]', ?4, ?5)",
                             authority_.active_account_ref, session_id, trust_id, issued_at, expires_at)
                        .has_value());
    }

    // The phone's event as the ledger stores a push: chained on its stream.
    ContinuityEventEnvelope store_phone_event(ContinuityEventEnvelope e,
                                              std::string_view received_at = "2026-03-01T08:00:00Z") {
        e.stream_id = std::string(kPellionPhoneStream);
        e.origin.account_ref = authority_.active_account_ref;
        // The first event on the stream reads 0 here, gets sequence 1 and carries no previous
        // hash; the second gets 2 and the content hash stored for sequence 1.
        const auto last = read_last_continuity_stream_sequence(db(), e.stream_id).value();
        e.stream_sequence = last + 1;
        e.integrity.previous_event_hash = std::nullopt;
        if (last > 0)
            e.integrity.previous_event_hash =
                db().query_scalar<std::string>("SELECT content_hash FROM ombrel_continuity_ledger WHERE "
                                               "stream_id = ?1 AND stream_sequence = ?2",
                                               e.stream_id, last)
                    .value();
        // Computed once the fields above are settled; changing a hashed field afterwards would
        // leave the stored hash stale.
        e.integrity.content_hash = compute_continuity_event_content_hash(e).value();
        auto inserted = insert_continuity_ledger_event(db(), data_keys_, e, received_at);
        EXPECT_TRUE(inserted) << inserted.error();
        return e;
    }

    // The desktop binds the phone conversation to one of its sessions.
    void bind_desktop_session(std::string_view conversation_id, std::string_view session_id) {
        // In SQL an UPDATE that matches no row is not an error, so the conversation's binding row
        // must exist before this call.
        ASSERT_TRUE(db().run("UPDATE pellion_thread_bindings SET orvel_session_id = ?1, bound_at = "
                             "'2026-03-01T08:00:00Z' WHERE conversation_id = ?2",
                             session_id, conversation_id)
                        .has_value());
    }

    std::string binding_id(std::string_view conversation_id = "conversation.demo") {
        return derive_pellion_thread_binding_id(authority_.active_account_ref, conversation_id);
    }

    // A phone thread upsert for the conversation, with the canonical binding id.
    ContinuityEventEnvelope upsert(std::string_view conversation_id = "conversation.demo", std::int64_t revision = 1,
                                   std::string_view title = "Phone thread") {
        auto e = pellion_thread_upsert(binding_id(conversation_id), conversation_id);
        e.revision = revision;
        e.payload.data["title"] = title;
        e.origin.account_ref = authority_.active_account_ref;
        return e;
    }

    // Takes the envelopes by value, so rewriting the account leaves the caller's copies as they
    // were.
    Result<int> apply(std::vector<ContinuityEventEnvelope> envelopes, bool announce = false) {
        for (auto& e : envelopes) e.origin.account_ref = authority_.active_account_ref;
        return materialize_pellion_continuity_event(db(), context(announce), authority_, verified(), envelopes);
    }

    AccountAuthority authority_;
    OmbrelInstallationIdentity identity_;
    std::optional<InstallationSigningKey> signing_key_;
};

}  // namespace orvel::testing
