// The message outbox and the projection gate, each beside the least work its
// job needs in the same run:
// - queueing one message and marking it delivered as its acknowledgement
//   would, with 1,000 and 10,000 items already in the outbox, against the same
//   with an empty outbox (every queue and acknowledgement reads the outbox whole);
// - 1,000 "message.created" events through the gate in one transaction against
//   inserting the same head and message rows, sealed bytes included.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "account/account_authority.h"
#include "core/time.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/identity/installation_signing_key.h"
#include "ombrel/ledger/local_continuity_append.h"
#include "ombrel/messages/message_outbox.h"
#include "ombrel/messages/outbound_message_queue.h"
#include "ombrel/projection/continuity_projection_gate.h"
#include "platform/credential_store.h"
#include "signed_in_workspace.h"

namespace {

using namespace orvel;

constexpr std::string_view kConversation = "conversation.bench";
constexpr std::string_view kStream = "stream.conversation.bench";

struct Workspace {
    std::filesystem::path root;
    WorkspaceDatabase db;
    std::shared_ptr<platform::MemoryCredentialStore> credentials = std::make_shared<platform::MemoryCredentialStore>();
    std::unique_ptr<ContinuityDataKeyStore> data_keys;
    std::unique_ptr<InstallationSigningKeyStore> signing_keys;
    FixedClock clock{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}};

    Workspace() {
        root = std::filesystem::temp_directory_path() / ("orvel-messages-bench-" + std::to_string(::getpid()));
        db = bench::open_signed_in_workspace(root, credentials);
        data_keys = std::make_unique<ContinuityDataKeyStore>(credentials, true);
        signing_keys = std::make_unique<InstallationSigningKeyStore>(*credentials);
    }
    ~Workspace() {
        db = WorkspaceDatabase();
        std::filesystem::remove_all(root);
    }

    void open_conversation() {
        LocalContinuityChange change;
        change.event_id = "event.bench.open";
        change.entity_id = std::string(kConversation);
        change.occurred_at = "2026-03-01T08:00:00Z";
        change.correlation_id = "correlation.bench";
        change.causation_id = "causation.bench";
        change.domain = "conversations.messages";
        change.event_type = "conversation.upserted";
        change.data = {{"conversationId", kConversation}, {"participantIds", {"device.phone"}}};
        std::vector<LocalContinuityChange> changes{change};
        if (auto appended = append_local_continuity_events(db, {*data_keys, *signing_keys}, kStream, changes, {},
                                                           clock);
            !appended) {
            std::fprintf(stderr, "open: %s\n", appended.error().c_str());
            std::abort();
        }
    }
};

OmbrelOutboundMessageInput input(int n) {
    OmbrelOutboundMessageInput in;
    in.conversation_id = std::string(kConversation);
    in.stream_id = std::string(kStream);
    in.text = "A reply of an ordinary length, a sentence or two that a person would type on a desk.";
    in.idempotency_key = fmt::format("key.bench.{}", n);
    return in;
}

void BM_QueueAndAcknowledgeOne(benchmark::State& state) {
    Workspace workspace;
    workspace.open_conversation();
    const auto identity = ensure_installation_identity(workspace.db, true, *workspace.signing_keys).value();
    auto key = std::move(with_installation_signing_key(identity, *workspace.signing_keys).value());
    const auto authority = require_account_authority(workspace.db).value();
    const OutboundMessageSigner signer{identity, key};
    // The outbox filled with items copied from one real one, each under its own id.
    auto model = queue_ombrel_outbound_message(workspace.db, *workspace.data_keys, input(-1), signer, authority,
                                               "queued", true, workspace.clock)
                     .value();
    {
        auto transaction = db::Transaction::immediate(workspace.db).value();
        for (int i = 0; i < state.range(0); ++i) {
            model.event.event_id = fmt::format("event.orvel.message.{:032x}", i + 1);
            model.receipt_id = outbox_receipt_id_for_event(model.event.event_id);
            model.idempotency_key = fmt::format("key.filled.{}", i);
            (void)record_message_outbox_receipt(workspace.db, *workspace.data_keys, authority, model).value();
        }
        (void)transaction.commit();
    }
    int n = 0;
    for (auto _ : state) {
        const auto item = queue_ombrel_outbound_message(workspace.db, *workspace.data_keys, input(n++), signer,
                                                        authority, "queued", true, workspace.clock);
        if (!item) {
            state.SkipWithError(item.error().c_str());
            break;
        }
        auto transaction = db::Transaction::immediate(workspace.db).value();
        const std::vector<std::string> ids{item->event.event_id};
        const auto marked = mark_message_outbox_delivered(workspace.db, *workspace.data_keys, authority, kStream, ids,
                                                          "ack.bench", workspace.clock);
        if (!marked || *marked != 1 || !transaction.commit()) {
            state.SkipWithError("the acknowledgement did not mark the item");
            break;
        }
    }
}
BENCHMARK(BM_QueueAndAcknowledgeOne)->Arg(0)->Arg(1000)->Arg(10000)->Iterations(20)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

ContinuityEventEnvelope message_event(int n) {
    ContinuityEventEnvelope event;
    event.event_id = fmt::format("event.phone.bench.{}", n);
    event.stream_id = "stream.phone.bench";
    event.stream_sequence = n + 1;
    event.hlc = ContinuityHlc{"2026-03-01T08:00:00.000Z", 0, "device.phone"};
    event.occurred_at = "2026-03-01T08:00:00Z";
    event.entity_id = fmt::format("message.phone.bench.{}", n);
    event.revision = 1;
    event.origin = ContinuityOrigin{"account.42", "ombrel", "device.phone", "runtime.phone"};
    event.correlation_id = "correlation.bench";
    event.causation_id = "causation.bench";
    event.payload = ContinuityDomainEvent{"conversations.messages", "message.created", event.entity_id,
                                          {{"conversationId", kConversation},
                                           {"messageId", event.entity_id},
                                           {"role", "user"},
                                           {"text", "A message from the phone of an ordinary length."}}};
    event.integrity = ContinuityIntegrity{"sha256", std::string(64, 'a'), std::nullopt};
    event.signature = ContinuitySignatureMetadata{"Ed25519", "key.phone", "sig"};
    return event;
}

constexpr int kEvents = 1000;

void BM_Gate1000MessageEvents(benchmark::State& state) {
    Workspace workspace;
    int base = 0;
    for (auto _ : state) {
        auto transaction = db::Transaction::immediate(workspace.db).value();
        for (int i = 0; i < kEvents; ++i)
            if (auto projected = apply_continuity_event_projection(workspace.db, *workspace.data_keys,
                                                                   message_event(base + i));
                !projected) {
                state.SkipWithError(projected.error().c_str());
                return;
            }
        (void)transaction.commit();
        base += kEvents;
    }
}
BENCHMARK(BM_Gate1000MessageEvents)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The rows the gate writes for one event, with sealed texts of the same size
// made once; only the statements and the transaction are left.
void BM_PlainInsert1000MessageRows(benchmark::State& state) {
    Workspace workspace;
    const std::string sealed_payload(420, 'p'), sealed_data(300, 'd');
    int base = 0;
    for (auto _ : state) {
        auto transaction = db::Transaction::immediate(workspace.db).value();
        for (int i = 0; i < kEvents; ++i) {
            const auto event = message_event(base + i);
            (void)workspace.db.run(
                "INSERT INTO ombrel_continuity_entities (owner_account_ref, entity_id, domain, event_id, revision, "
                "tombstone, hlc_wall_time, hlc_counter, origin_device_id, payload_json, updated_at) VALUES (?1, ?2, "
                "?3, ?4, ?5, 0, ?6, 0, ?7, ?8, ?9)",
                "account.42", event.entity_id, event.payload.domain, event.event_id, event.revision,
                event.hlc.wall_time, event.origin.device_id, sealed_payload, event.occurred_at);
            (void)workspace.db.run(
                "INSERT INTO ombrel_continuity_messages (owner_account_ref, message_id, conversation_id, role, "
                "attachment_ids_json, stream_sequence, occurred_at, metadata_json, protected_json, source_entity_id, "
                "origin_device_id, revision, tombstone, updated_at) VALUES (?1, ?2, ?3, 'user', '[]', ?4, ?5, '{}', "
                "?6, ?2, ?7, 1, 0, ?5)",
                "account.42", event.entity_id, kConversation, event.stream_sequence, event.occurred_at, sealed_data,
                event.origin.device_id);
        }
        (void)transaction.commit();
        base += kEvents;
    }
}
BENCHMARK(BM_PlainInsert1000MessageRows)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
