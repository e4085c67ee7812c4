// The message outbox and the projection gate, each beside the least work its
// job needs in the same run:
// - queueing one message and marking it delivered as its acknowledgement
//   would, with 1,000 and 10,000 items already in the outbox, against the same
//   with an empty outbox (every queue and acknowledgement reads the outbox whole);
// - 1,000 "message.created" events through the gate in one transaction against
//   inserting the same head and message rows, sealed bytes included;
// - one conversation read (what the Messages page asks for on opening and on
//   every update) of 0, 300 and 1,000 messages among 100,000 ledger events
//   and 10,000 archived ones, against the same read with a ledger holding only
//   the conversation's own events;
// - the bytes of the messages snapshot with 10,000 outbox items, delivered or
//   all still queued, against an empty outbox;
// - the messages snapshot the page is sent, of 1,000 conversations: read anew
//   with nothing opened before, after another connection's commit, and with
//   nothing changed since the last, against the same of no conversations.
#include <benchmark/benchmark.h>

#include <algorithm>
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
#include "ombrel/messages/message_commands.h"
#include "ombrel/messages/message_outbox.h"
#include "ombrel/messages/message_read_model.h"
#include "ombrel/messages/message_snapshot_keep.h"
#include "ombrel/messages/outbound_message_queue.h"
#include "ombrel/projection/continuity_projection_gate.h"
#include "platform/credential_store.h"
#include "signed_in_workspace.h"

namespace {

using namespace orvel;

// The opening event, the queued replies and the phone's events all carry this id, so they meet in
// one conversation. BM_MessagesSnapshot makes its own ids instead.
constexpr std::string_view kConversation = "conversation.bench";
// The desk's own stream: open_conversation appends to it, queued replies go to it, and the
// acknowledgement names it when marking them delivered. The phone's events run in a separate
// stream with its own sequence numbers.
constexpr std::string_view kStream = "stream.conversation.bench";

// A signed-in workspace in a temporary directory, with the key stores needed to append and queue.
// The signing key store is built over *credentials, so credentials is declared before both stores:
// members are destroyed in reverse order, and the credential store must go last of the three.
struct Workspace {
    std::filesystem::path root;
    WorkspaceDatabase db;
    std::shared_ptr<platform::MemoryCredentialStore> credentials = std::make_shared<platform::MemoryCredentialStore>();
    std::unique_ptr<ContinuityDataKeyStore> data_keys;
    std::unique_ptr<InstallationSigningKeyStore> signing_keys;
    // A fixed time keeps the clock's part of the written rows the same from run to run, so sizes
    // and times can be compared.
    FixedClock clock{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}};

    Workspace() {
        // The process id keeps two runs at the same time apart. Within one process the path is the
        // same for every instance, so two of these workspaces must not be alive together: the
        // first one destroyed would remove the directory under the other.
        root = std::filesystem::temp_directory_path() / ("orvel-messages-bench-" + std::to_string(::getpid()));
        // The set-up gets the same credential store that the two key stores below are built on, so
        // keys kept there during sign-in are the ones the benchmarks later use.
        db = bench::open_signed_in_workspace(root, credentials);
        data_keys = std::make_unique<ContinuityDataKeyStore>(credentials, true);
        signing_keys = std::make_unique<InstallationSigningKeyStore>(*credentials);
    }
    ~Workspace() {
        // The destructor's body runs before the members are destroyed, so the database is let go
        // here by hand. Otherwise the directory would be removed while the connection still had
        // its files open.
        db = WorkspaceDatabase();
        std::filesystem::remove_all(root);
    }

    // Puts the conversation's first event in the ledger. It must come before the fill helpers:
    // fill_conversation and fill_ledger make their rows by copying this one, and their INSERT ...
    // SELECT would find no row, insert nothing and still report success.
    void open_conversation() {
        LocalContinuityChange change;
        // The SQL in fill_conversation and fill_ledger looks this id up as literal text, so a
        // change here must be made there too.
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
            // No benchmark state is at hand in this method, so a failed set-up ends the process
            // instead of letting a loop time a workspace without its conversation.
            std::fprintf(stderr, "open: %s\n", appended.error().c_str());
            std::abort();
        }
    }
};

// One reply from the desk. The number goes only into the idempotency key, so a caller must give a
// new one for each message it wants queued as new. The template items use -1, which the loops
// counting up from 0 never reach.
OmbrelOutboundMessageInput input(int n) {
    OmbrelOutboundMessageInput in;
    in.conversation_id = std::string(kConversation);
    in.stream_id = std::string(kStream);
    in.text = "A reply of an ordinary length, a sentence or two that a person would type on a desk.";
    in.idempotency_key = fmt::format("key.bench.{}", n);
    return in;
}

// Fills the outbox outside the timed loop, then times a pair of steps per pass: queue one message,
// and mark that same message delivered. The next pass therefore finds one more delivered item, not
// one more waiting.
void BM_QueueAndAcknowledgeOne(benchmark::State& state) {
    Workspace workspace;
    workspace.open_conversation();
    const auto identity = ensure_installation_identity(workspace.db, true, *workspace.signing_keys).value();
    auto key = std::move(with_installation_signing_key(identity, *workspace.signing_keys).value());
    const auto authority = require_account_authority(workspace.db).value();
    // The identity and the key stay in named locals that live as long as the signer, so it can be
    // used throughout the benchmark whether or not it refers back to them.
    const OutboundMessageSigner signer{identity, key};
    // The outbox filled with items copied from one real one, each under its own id.
    auto model = queue_ombrel_outbound_message(workspace.db, *workspace.data_keys, input(-1), signer, authority,
                                               "queued", true, workspace.clock)
                     .value();
    {
        // One transaction around the whole fill means one commit instead of up to 10,000. The
        // block ends before the timed loop, so this transaction is gone before the loop opens its
        // own.
        auto transaction = db::Transaction::immediate(workspace.db).value();
        for (int i = 0; i < state.range(0); ++i) {
            // The number is written as 32 hexadecimal digits padded with zeros: i = 0 ends in 01
            // and i = 15 ends in 10. Counting from 1 leaves out the all-zero id.
            model.event.event_id = fmt::format("event.orvel.message.{:032x}", i + 1);
            // The receipt id is derived from the event id, so it has to be made after the new
            // event id is set. In the other order each copy would carry the receipt id of the item
            // before it.
            model.receipt_id = outbox_receipt_id_for_event(model.event.event_id);
            // The prefix differs from the one input() uses, so a filled item never shares a key
            // with a message queued in the timed loop.
            model.idempotency_key = fmt::format("key.filled.{}", i);
            (void)record_message_outbox_receipt(workspace.db, *workspace.data_keys, authority, model).value();
        }
        (void)transaction.commit();
    }
    int n = 0;
    for (auto _ : state) {
        // The post-increment gives each pass a new idempotency key. The call is made with no
        // transaction open and passes true after the status; fill_conversation, which already
        // holds a transaction, passes false there.
        const auto item = queue_ombrel_outbound_message(workspace.db, *workspace.data_keys, input(n++), signer,
                                                        authority, "queued", true, workspace.clock);
        if (!item) {
            state.SkipWithError(item.error().c_str());
            break;
        }
        // Opened only after the queue call has returned, so the message and its acknowledgement
        // are separate pieces of work, as they are when the acknowledgement arrives later.
        auto transaction = db::Transaction::immediate(workspace.db).value();
        // The id comes from the item just queued, so exactly one outbox item can match.
        const std::vector<std::string> ids{item->event.event_id};
        const auto marked = mark_message_outbox_delivered(workspace.db, *workspace.data_keys, authority, kStream, ids,
                                                          "ack.bench", workspace.clock);
        // The checks run from left to right: the count is read only if marking succeeded, and the
        // commit is tried only if exactly one item was marked. A count of 0 would mean the pass
        // had timed a search that changed nothing, so it is reported as an error.
        if (!marked || *marked != 1 || !transaction.commit()) {
            state.SkipWithError("the acknowledgement did not mark the item");
            break;
        }
    }
}
// Each pass leaves an item behind, so the fixed count limits the growth to 20 items on top of the
// starting size. Wall time is reported because a commit can wait on the disk, which processor time
// would not show.
BENCHMARK(BM_QueueAndAcknowledgeOne)->Arg(0)->Arg(1000)->Arg(10000)->Iterations(20)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Builds the phone's n-th message. The event id, the message id and the sequence number all come
// from n, so two events collide only if a caller repeats a number.
ContinuityEventEnvelope message_event(int n) {
    ContinuityEventEnvelope event;
    event.event_id = fmt::format("event.phone.bench.{}", n);
    event.stream_id = "stream.phone.bench";
    // Sequence numbers start at 1: n = 0 gives 1, and the second batch of a thousand starts at n =
    // 1000 with 1001.
    event.stream_sequence = n + 1;
    event.hlc = ContinuityHlc{"2026-03-01T08:00:00.000Z", 0, "device.phone"};
    event.occurred_at = "2026-03-01T08:00:00Z";
    event.entity_id = fmt::format("message.phone.bench.{}", n);
    event.revision = 1;
    event.origin = ContinuityOrigin{"account.42", "ombrel", "device.phone", "runtime.phone"};
    event.correlation_id = "correlation.bench";
    event.causation_id = "causation.bench";
    // The payload reads event.entity_id twice, as the entity and as the messageId, so the id must
    // be assigned before this line. Otherwise both would be empty.
    event.payload = ContinuityDomainEvent{"conversations.messages", "message.created", event.entity_id,
                                          {{"conversationId", kConversation},
                                           {"messageId", event.entity_id},
                                           {"role", "user"},
                                           {"text", "A message from the phone of an ordinary length."}}};
    // The hash has 64 characters, the length of a SHA-256 in hexadecimal, but neither it nor the
    // signature below is computed from the event. Event building thus adds no cryptographic work
    // to the two benchmarks that call it in their timed loops.
    event.integrity = ContinuityIntegrity{"sha256", std::string(64, 'a'), std::nullopt};
    event.signature = ContinuitySignatureMetadata{"Ed25519", "key.phone", "sig"};
    return event;
}

constexpr int kEvents = 1000;

// Each pass applies 1,000 new events and commits them together. Data from earlier passes stays in
// the tables, so later passes work on larger ones.
void BM_Gate1000MessageEvents(benchmark::State& state) {
    Workspace workspace;
    // The first number of the current batch: 0, then 1000, then 2000. Without it the second pass
    // would present events that had already been projected and would time the handling of repeats.
    int base = 0;
    for (auto _ : state) {
        auto transaction = db::Transaction::immediate(workspace.db).value();
        for (int i = 0; i < kEvents; ++i)
            if (auto projected = apply_continuity_event_projection(workspace.db, *workspace.data_keys,
                                                                   message_event(base + i));
                !projected) {
                // Returning leaves both loops at once, where a break would leave only the inner
                // one and go on to commit a partial batch.
                state.SkipWithError(projected.error().c_str());
                return;
            }
        (void)transaction.commit();
        base += kEvents;
    }
}
// Five passes leave 5,000 messages behind. The plain insert below runs the same number, so both
// are averaged over tables that grow alike.
BENCHMARK(BM_Gate1000MessageEvents)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The rows the gate writes for one event, with sealed texts of the same size
// made once; only the statements and the transaction are left.
void BM_PlainInsert1000MessageRows(benchmark::State& state) {
    // A new workspace, so the tables start without the rows the gate benchmark wrote and the
    // numbers can begin at 0 again.
    Workspace workspace;
    // The sealed texts are made before the loop and have a fixed length, so the inserts move bytes
    // like the gate's without paying for encryption.
    const std::string sealed_payload(420, 'p'), sealed_data(300, 'd');
    int base = 0;
    for (auto _ : state) {
        auto transaction = db::Transaction::immediate(workspace.db).value();
        for (int i = 0; i < kEvents; ++i) {
            // The event is built inside the timed loop, as in the gate benchmark. That cost is
            // then in both results and drops out of the difference between them.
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
        // As with the gate, the next batch needs new ids; here the same ones would be inserted a
        // second time as the same entities and messages.
        base += kEvents;
    }
}
BENCHMARK(BM_PlainInsert1000MessageRows)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ends the process when a fill step fails, so no time is reported for a half-filled workspace. It
// does not return, which is why callers have no return or break after it.
void fail_setup(const char* what, const std::string& error) {
    std::fprintf(stderr, "%s: %s\n", what, error.c_str());
    std::abort();
}

// A conversation of `messages`: every third one queued on the desk (ledger
// event, projection and outbox item, as a reply is), the others projected from
// the phone with a ledger event of their own.
void fill_conversation(Workspace& workspace, int messages) {
    workspace.open_conversation();
    const auto identity = ensure_installation_identity(workspace.db, true, *workspace.signing_keys).value();
    auto key = std::move(with_installation_signing_key(identity, *workspace.signing_keys).value());
    const auto authority = require_account_authority(workspace.db).value();
    const OutboundMessageSigner signer{identity, key};
    // Holds the queued replies, the projections and the copied ledger rows together, so the fill
    // commits once. This is why the queue call below passes false where the timed benchmark passes
    // true.
    auto transaction = db::Transaction::immediate(workspace.db).value();
    for (int i = 0; i < messages; ++i) {
        // Picks i = 2, 5, 8 and so on, so the two kinds of message are interleaved through the
        // conversation rather than standing in two blocks.
        if (i % 3 == 2) {
            if (auto queued = queue_ombrel_outbound_message(workspace.db, *workspace.data_keys, input(i), signer,
                                                            authority, "queued", false, workspace.clock);
                !queued)
                fail_setup("queue", queued.error());
            continue;
        }
        auto event = message_event(i);
        // The phone's sequence follows the loop counter and so has gaps where a reply was queued:
        // 1, 2, 4, 5, 7.
        event.stream_sequence = i + 1;
        if (auto projected = apply_continuity_event_projection(workspace.db, *workspace.data_keys, event); !projected)
            fail_setup("project", projected.error());
        // Projecting an event does not put it in the ledger here, so its row is copied from the
        // opening event with a new event id, stream, sequence and entity. The values are matched
        // to the table by position, so their order must follow its columns. Payload, hash and
        // signature remain those of the opening event; the message text lives in the projection.
        if (auto copied = workspace.db.run(
                "INSERT INTO ombrel_continuity_ledger SELECT owner_account_ref, ?1, source_device_id, "
                "source_runtime_id, origin_product, 'stream.phone.bench', ?2, hlc_wall_time, hlc_counter, "
                "hlc_node_id, occurred_at, ?3, entity_type, operation, revision, tombstone, correlation_id, "
                "causation_id, payload_json, content_hash, previous_event_hash, signature_algorithm, "
                "signature_key_id, signature_value, envelope_json, received_at FROM ombrel_continuity_ledger WHERE "
                "event_id = 'event.bench.open'",
                event.event_id, event.stream_sequence, event.entity_id);
            !copied)
            fail_setup("ledger", copied.error());
    }
    (void)transaction.commit();
}

// Events of other entities up to `ledger` rows, and `archived` more in the
// archive, copied from the conversation's opening event.
void fill_ledger(Workspace& workspace, int ledger, int archived) {
    // The target is a total, so the existing rows are taken off it. With 1,001 rows in the ledger
    // and a target of 100,000, the filler is 98,999 rows.
    const auto own = workspace.db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM ombrel_continuity_ledger").value();
    // The recursive query counts up from 1 and each number becomes a row. The remainder by 20,000
    // spreads the rows over that many entities: numbers 1, 20001, 40001, 60001 and 80001 all
    // belong to entity.filler.1. The number is also the revision, so revisions rise within an
    // entity.
    if (auto filled = workspace.db.run(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) INSERT INTO "
            "ombrel_continuity_ledger SELECT l.owner_account_ref, 'event.filler.' || n.i, l.source_device_id, "
            "l.source_runtime_id, l.origin_product, 'stream.filler', n.i, l.hlc_wall_time, l.hlc_counter, "
            "l.hlc_node_id, l.occurred_at, 'entity.filler.' || (n.i % 20000), l.entity_type, l.operation, n.i, "
            "l.tombstone, l.correlation_id, l.causation_id, l.payload_json, l.content_hash, l.previous_event_hash, "
            "l.signature_algorithm, l.signature_key_id, l.signature_value, l.envelope_json, l.received_at FROM n, "
            "ombrel_continuity_ledger l WHERE l.event_id = 'event.bench.open'",
            std::max<std::int64_t>(0, ledger - own));
        !filled)
        fail_setup("filler", filled.error());
    // Here every row gets an entity of its own. The archive takes two values more than the ledger:
    // the received time is given a second time, and the last is the text 'baseline_reset'.
    if (auto filled = workspace.db.run(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) INSERT INTO "
            "ombrel_continuity_ledger_archive SELECT l.owner_account_ref, 'event.archived.' || n.i, "
            "l.source_device_id, l.source_runtime_id, l.origin_product, 'stream.archived', n.i, l.hlc_wall_time, "
            "l.hlc_counter, l.hlc_node_id, l.occurred_at, 'entity.archived.' || n.i, l.entity_type, l.operation, "
            "l.revision, l.tombstone, l.correlation_id, l.causation_id, l.payload_json, l.content_hash, "
            "l.previous_event_hash, l.signature_algorithm, l.signature_key_id, l.signature_value, l.envelope_json, "
            "l.received_at, l.received_at, 'baseline_reset' FROM n, ombrel_continuity_ledger l WHERE l.event_id = "
            "'event.bench.open'",
            archived);
        !filled)
        fail_setup("archive", filled.error());
}

// range(0): messages in the conversation; range(1): ledger events (0: only its own).
void BM_ReadConversation(benchmark::State& state) {
    Workspace workspace;
    fill_conversation(workspace, static_cast<int>(state.range(0)));
    // With range(1) at 0 the archive stays empty as well, so the pair of runs for one conversation
    // size differs in both tables.
    if (state.range(1) > 0) fill_ledger(workspace, static_cast<int>(state.range(1)), 10000);
    // Declared outside the loop so that the last read's count survives it. The counter lets a
    // reader set the number returned beside range(0).
    std::size_t shown = 0;
    for (auto _ : state) {
        const auto view = read_ombrel_messages_conversation(workspace.db, *workspace.data_keys, kConversation);
        if (!view) {
            state.SkipWithError(view.error().c_str());
            break;
        }
        shown = (*view)["messages"].size();
    }
    state.counters["messages_returned"] = static_cast<double>(shown);
}
// Each conversation size is run twice, without and with the filler, so the second time of a pair
// shows what the unrelated events add to the read.
BENCHMARK(BM_ReadConversation)
    ->Args({0, 0})
    ->Args({0, 100000})
    ->Args({300, 0})
    ->Args({300, 100000})
    ->Args({1000, 0})
    ->Args({1000, 100000})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// range(0): outbox items; range(1): 1 when they were delivered. The counter is the snapshot's JSON size.
void BM_MessagesSnapshotBytes(benchmark::State& state) {
    Workspace workspace;
    workspace.open_conversation();
    const auto identity = ensure_installation_identity(workspace.db, true, *workspace.signing_keys).value();
    auto key = std::move(with_installation_signing_key(identity, *workspace.signing_keys).value());
    const auto authority = require_account_authority(workspace.db).value();
    auto model = queue_ombrel_outbound_message(workspace.db, *workspace.data_keys, input(-1),
                                               OutboundMessageSigner{identity, key}, authority, "queued", true,
                                               workspace.clock)
                     .value();
    {
        auto transaction = db::Transaction::immediate(workspace.db).value();
        // Queuing the template left an outbox item of its own. Removing it makes the outbox hold
        // exactly range(0) items, and none at all in the baseline.
        if (auto removed = workspace.db.run("DELETE FROM ombrel_continuity_receipts"); !removed)
            fail_setup("outbox", removed.error());
        // Set on the template before the loop, so all the copies share the status: {10000, 1}
        // fills the outbox with delivered items, {10000, 0} with queued ones.
        if (state.range(1) != 0) model.status = "delivered";
        for (int i = 0; i < state.range(0); ++i) {
            model.event.event_id = fmt::format("event.orvel.message.{:032x}", i + 1);
            model.receipt_id = outbox_receipt_id_for_event(model.event.event_id);
            model.idempotency_key = fmt::format("key.filled.{}", i);
            (void)record_message_outbox_receipt(workspace.db, *workspace.data_keys, authority, model).value();
        }
        (void)transaction.commit();
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The database does not change between passes, so without this a later pass could be
        // answered from the kept snapshot instead of being read and built again.
        forget_kept_messages_snapshot_for_testing();
        const auto snapshot = read_ombrel_messages_snapshot_text(workspace.db, *workspace.data_keys, workspace.clock);
        if (!snapshot) {
            state.SkipWithError(snapshot.error().c_str());
            break;
        }
        bytes = snapshot->size();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MessagesSnapshotBytes)
    ->Args({0, 0})
    ->Args({10000, 1})
    ->Args({10000, 0})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// range(0): conversations of three messages each, written through the ledger's
// own append; range(1): 0 another connection commits before each read, 1
// nothing changes between reads, 2 nothing is kept or opened before.
void BM_MessagesSnapshot(benchmark::State& state) {
    Workspace workspace;
    std::vector<LocalContinuityChange> changes;
    for (int c = 0; c < state.range(0); ++c) {
        const auto conversation = fmt::format("conversation.bench.{:05}", c);
        // Adds one change to the list. The event id is the list's length before the addition, so
        // it also gives the position: conversation 2 opens with event 8, and its messages are 9,
        // 10 and 11.
        const auto change = [&](std::string entity, std::string type, nlohmann::json data) {
            LocalContinuityChange each;
            each.event_id = fmt::format("event.bench.{:08}", changes.size());
            each.entity_id = std::move(entity);
            each.occurred_at = "2026-03-01T08:00:00Z";
            each.correlation_id = "correlation.bench";
            each.causation_id = "causation.bench";
            each.domain = "conversations.messages";
            each.event_type = std::move(type);
            each.data = std::move(data);
            changes.push_back(std::move(each));
        };
        // The conversation goes into the list ahead of its messages, so they are appended after
        // the conversation they name.
        change(conversation, "conversation.upserted",
               {{"conversationId", conversation}, {"title", fmt::format("Chat {}", c)}, {"participantIds", {"device.phone"}}});
        for (int m = 0; m < 3; ++m) {
            const auto message = fmt::format("message.bench.{:05}.{}", c, m);
            change(message, "message.created",
                   {{"conversationId", conversation}, {"messageId", message}, {"role", m % 2 ? "assistant" : "user"},
                    {"text", "A message of an ordinary length, a sentence or two."}, {"format", "plain"}});
        }
    }
    // With no conversations there is nothing to append, and the workspace is left as the set-up
    // made it.
    if (!changes.empty())
        if (auto appended = append_local_continuity_events(workspace.db, {*workspace.data_keys, *workspace.signing_keys},
                                                           "stream.bench.snapshot", changes, {}, workspace.clock);
            !appended)
            fail_setup("conversations", appended.error());
    // A second connection to the same files, so its commits come from outside the one that reads.
    // It is declared after the workspace and therefore closed before the directory is removed.
    auto other = open_workspace_db(workspace.root).value();
    (void)other.execute("CREATE TABLE bench_elsewhere (n INTEGER)");
    // The call takes no workspace, so what is kept belongs to the process and may come from an
    // earlier benchmark. Forgetting it makes the first pass a full read even when range(1) is 1;
    // the other 19 then find nothing changed.
    forget_kept_messages_snapshot_for_testing();
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The commit and the forgetting only prepare the case, so the timer stands still for them.
        state.PauseTiming();
        // The row goes into a table of the benchmark's own. The database has a new commit, yet no
        // conversation or message has changed.
        if (state.range(1) == 0) (void)other.execute("INSERT INTO bench_elsewhere VALUES (1)");
        if (state.range(1) == 2) forget_kept_messages_snapshot_for_testing();
        state.ResumeTiming();
        const auto snapshot = read_ombrel_messages_snapshot_text(workspace.db, *workspace.data_keys, workspace.clock);
        if (!snapshot) {
            state.SkipWithError(snapshot.error().c_str());
            break;
        }
        bytes = snapshot->size();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MessagesSnapshot)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({1000, 2})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
