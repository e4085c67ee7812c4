#include "ombrel/bridges/overwatch_continuity_export.h"

#include <algorithm>
#include <cstdio>

#include "core/canonical_json.h"
#include "core/sha256.h"
#include "ombrel/bridges/continuity_export_mark.h"
#include "ombrel/bridges/overwatch_continuity_payload.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/device_server/continuity_streams.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/identity/installation_signing_key.h"
#include "ombrel/ledger/continuity_batch_pause.h"
#include "ombrel/ledger/continuity_ledger_rows.h"
#include "overwatch/overwatch_schema.h"
#include "platform/credential_store.h"

namespace orvel {

namespace overwatch_continuity_export {

// The records a batch lists at once.
constexpr std::size_t kListedAtOnce = 32;

// The phone's form of a body: camelCase claim id, absent texts left out, the
// proof only as its digest.
Result<nlohmann::json> continuity_body(const WorkEventBody& local) {
    nlohmann::json body = {{"type", work_event_kind_name(local)}};
    using B = WorkEventBody;
    const auto summary_and_proof = [&body](const std::string& summary, const nlohmann::json& proof) -> Status {
        body["summary"] = summary;
        body["proofHash"] = TRY(hash_json_value_sha256(proof));
        return {};
    };
    if (const auto* v = std::get_if<B::LifecycleObserved>(&local.variant)) {
        body["state"] = work_enum_name(v->state);
        put_optional_json_string_field(body, "detail", v->detail);
    } else if (const auto* v = std::get_if<B::ObservationLost>(&local.variant)) {
        put_optional_json_string_field(body, "detail", v->detail);
    } else if (const auto* v = std::get_if<B::ObservationRestored>(&local.variant)) {
        put_optional_json_string_field(body, "detail", v->detail);
    } else if (const auto* v = std::get_if<B::InterruptRequested>(&local.variant)) {
        put_optional_json_string_field(body, "reason", v->reason);
    } else if (const auto* v = std::get_if<B::InterruptAcknowledged>(&local.variant)) {
        body["cancelled"] = v->cancelled;
        put_optional_json_string_field(body, "detail", v->detail);
    } else if (const auto* v = std::get_if<B::EvidenceClaimed>(&local.variant)) {
        TRY(summary_and_proof(v->summary, v->proof));
    } else if (const auto* v = std::get_if<B::EvidenceVerdict>(&local.variant)) {
        body["verdict"] = work_enum_name(v->verdict);
        body["claimEventId"] = v->claim_event_id;
        TRY(summary_and_proof(v->summary, v->proof));
    } else if (const auto* v = std::get_if<B::TerminalReported>(&local.variant)) {
        body["outcome"] = work_enum_name(v->outcome);
        TRY(summary_and_proof(v->summary, v->proof));
    }
    return body;
}

// Only the members the payload check reads.
ContinuityEventEnvelope checked_form(const LocalContinuityChange& change) {
    ContinuityEventEnvelope envelope;
    envelope.entity_id = change.entity_id;
    envelope.revision = change.revision;
    envelope.tombstone = change.tombstone;
    envelope.payload = ContinuityDomainEvent{change.domain, change.event_type, change.entity_id, change.data};
    return envelope;
}

}  // namespace overwatch_continuity_export

std::string derive_overwatch_continuity_event_id(std::string_view local_event_id) {
    return "event.orvel.overwatch." + sha256_hex(local_event_id).substr(0, 24);
}

std::string derive_overwatch_work_ref(std::string_view work_id) {
    return "work.overwatch." + sha256_hex(work_id).substr(0, 32);
}

std::string derive_overwatch_authority_ref(std::string_view authority_id, WorkAuthorityKind kind) {
    const std::string text =
        std::string(authority_id) + ":" +
        (kind == WorkAuthorityKind::runtime_observer ? "RuntimeObserver" : "IndependentVerifier");
    return "authority.overwatch." + sha256_hex(text).substr(0, 32);
}

Result<std::string> hash_json_value_sha256(const nlohmann::json& value) { return canonical_json_sha256_hex(value); }

void put_optional_json_string_field(nlohmann::json& object, std::string_view key,
                                    const std::optional<std::string>& text) {
    if (text) object[std::string(key)] = *text;
}

Result<nlohmann::json> build_overwatch_continuity_data(const WorkEventRecord& record) {
    const auto work_ref = derive_overwatch_work_ref(record.work_id);
    nlohmann::json data = {{"workRef", work_ref},
                           {"authorityRef", derive_overwatch_authority_ref(record.authority_id, record.authority_kind)},
                           {"body", TRY(overwatch_continuity_export::continuity_body(record.event))},
                           {"sourceEventId", record.event_id},
                           {"localSequence", record.local_sequence},
                           {"occurredAt", record.occurred_at},
                           {"receivedAt", record.received_at},
                           {"authorityKind", work_enum_name(record.authority_kind)},
                           {"redactionCount", record.redaction_count}};
    if (const auto& receipt = record.terminal_receipt)
        data["terminalReceipt"] = {{"receiptId", receipt->receipt_id},
                                   {"eventId", receipt->event_id},
                                   {"workRef", work_ref},
                                   {"localSequence", receipt->local_sequence},
                                   {"outcome", work_enum_json(receipt->outcome)},
                                   {"summary", receipt->summary},
                                   // The local proof hash is the proof's text in hex; the phone takes a digest.
                                   {"proofHash", TRY(hash_json_value_sha256(receipt->proof))},
                                   {"redactionCount", receipt->redaction_count}};
    return data;
}

Result<std::optional<LocalContinuityChange>> pending_overwatch_continuity_change(WorkspaceDatabase& db,
                                                                                const WorkEventRecord& record) {
    if (record.idempotency_key.starts_with(kOverwatchImportKeyPrefix)) return std::nullopt;
    const auto event_id = derive_overwatch_continuity_event_id(record.event_id);
    // Exported before: one digest and one lookup, nothing else.
    if (TRY(read_continuity_event_content_hash(db, event_id))) return std::nullopt;
    auto data = TRY(build_overwatch_continuity_data(record));
    const auto& work_ref = data["workRef"];
    if (!work_ref.is_string()) return fail("Overwatch workRef is unavailable");
    LocalContinuityChange change{.event_id = event_id,
                                 .entity_id = work_ref.get<std::string>(),
                                 .revision = record.local_sequence,
                                 .tombstone = false,
                                 .occurred_at = record.occurred_at,
                                 .hlc_counter = record.local_sequence,
                                 .hlc_wall_time = record.received_at,
                                 .received_at = record.received_at,
                                 .correlation_id = work_ref.get<std::string>(),
                                 .causation_id = record.event_id,
                                 .domain = std::string(kOverwatchContinuityDomain),
                                 .event_type = std::string(kOverwatchContinuityEventType),
                                 .data = std::move(data)};
    if (auto checked = validate_overwatch_continuity_event(overwatch_continuity_export::checked_form(change));
        !checked) {
        std::fprintf(stderr, "Overwatch continuity export skipped %s: %s\n", record.event_id.c_str(),
                     checked.error().c_str());
        return std::nullopt;
    }
    return change;
}

Result<std::int64_t> materialize_overwatch_continuity_events(WorkspaceDatabase& db, LocalContinuityAppendKeys keys,
                                                             const AccountAuthority& authority, const Clock& clock,
                                                             std::size_t batch_size) {
    TRY(require_unchanged_account_authority(db, authority));
    TRY(migrate_overwatch_schema(db));
    const auto& account_ref = authority.active_account_ref;
    // The events stored while this runs wait for the next sync.
    const auto newest = TRY(read_last_account_work_event(db, account_ref));
    if (!newest) return 0;

    // Without an identity there is no stream yet, so nothing was looked at.
    std::optional<std::string> stream_id;
    if (const auto stored = TRY(read_installation_identity(db)))
        stream_id = TRY(derive_overwatch_continuity_stream_id(account_ref, stored->device_id));
    std::int64_t looked_at = 0;
    if (stream_id)
        if (const auto mark = TRY(read_continuity_export_mark(db, account_ref, *stream_id)))
            if (TRY(read_account_work_event_id_at(db, account_ref, mark->source_position)) == mark->source_event_id)
                looked_at = mark->source_position;

    LocalContinuityAppendOptions options;
    options.skip_held_event_ids = true;
    options.begin_error_prefix = "Unable to begin Overwatch continuity materialization: ";
    options.commit_error_prefix = "Unable to commit Overwatch continuity events: ";
    bool identity_ensured = false;
    std::int64_t appended = 0;
    // One read of the signing key for the whole export, not one for each append below.
    InstallationSigningKeyHold held_key;
    for (bool first = true; looked_at < newest->first; first = false) {
        if (!first) TRY(pause_between_continuity_batches());
        // Reading the records is part of the batch, a few at a time: once anyone
        // waits (or the batch has held the lock its while) it reads no further,
        // appends what it read and lets them in, where a command came to wait
        // for the whole batch's listing first.
        const auto most = std::min(batch_size, kLocalContinuityBatchSize);
        std::vector<WorkEventRecord> records;
        std::vector<LocalContinuityChange> changes;
        for (bool ended = false; !ended && records.size() < most;) {
            const auto asked = std::min(overwatch_continuity_export::kListedAtOnce, most - records.size());
            auto listed = TRY(list_account_work_events_between(
                db, account_ref, records.empty() ? looked_at : records.back().local_sequence, newest->first, asked));
            for (auto& record : listed) {
                if (!records.empty() && should_end_continuity_batch()) {
                    ended = true;
                    break;
                }
                if (record.owner_account_ref != account_ref)
                    return fail("Overwatch continuity crossed account authority");
                if (auto change = TRY(pending_overwatch_continuity_change(db, record)))
                    changes.push_back(std::move(*change));
                records.push_back(std::move(record));
            }
            if (listed.size() < asked) break;
        }
        if (records.empty()) break;
        const auto& last = records.back();
        if (!changes.empty() && !identity_ensured) {
            const auto identity = TRY(ensure_installation_identity(db, true, keys.signing_keys));
            stream_id = TRY(derive_overwatch_continuity_stream_id(account_ref, identity.device_id));
            identity_ensured = true;
        }
        if (!changes.empty()) {
            // The mark moves in every commit of the append, to the record of the
            // last change it handled (its revision and causation are the record's
            // sequence and id): a mark past records still unwritten would leave
            // them unexported by a process stopped there.
            options.before_commit = [&](WorkspaceDatabase& connection, std::size_t handled) {
                if (handled == changes.size())
                    return write_continuity_export_mark(connection, account_ref, *stream_id, last.local_sequence,
                                                        last.event_id, clock);
                const auto& through = changes[handled - 1];
                return write_continuity_export_mark(connection, account_ref, *stream_id, through.revision,
                                                    through.causation_id, clock);
            };
            appended += static_cast<std::int64_t>(
                TRY(append_local_continuity_events(db, keys, *stream_id, changes, options, clock)).size());
        } else if (stream_id) {
            TRY(commit_continuity_export_mark(db, authority, *stream_id, last.local_sequence, last.event_id, clock));
        }
        looked_at = last.local_sequence;
    }
    return appended;
}

Result<std::int64_t> materialize_overwatch_continuity_events(WorkspaceDatabase& db, const AccountAuthority& authority) {
    const auto credentials = platform::credential_store();
    ContinuityDataKeyStore data_keys(credentials, true);
    InstallationSigningKeyStore signing_keys(*credentials);
    return materialize_overwatch_continuity_events(db, {data_keys, signing_keys}, authority);
}

ContinuityMaterialiser overwatch_continuity_materialiser() {
    return [](WorkspaceDatabase& db, const AccountAuthority& authority) -> Status {
        TRY(materialize_overwatch_continuity_events(db, authority));
        return {};
    };
}

}  // namespace orvel
