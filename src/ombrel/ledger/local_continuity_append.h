#pragma once
// The one append every desktop producer runs to turn its domain changes into
// signed, hash-chained ledger events of one stream, in bounded batches of one
// immediate transaction each: a stream never gains a partial batch, and
// between two batches the commands waiting on the same lock or database go
// first.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/continuity_envelope.h"
#include "core/result.h"
#include "core/time.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/ledger/continuity_conflicts.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct LocalContinuityChange {
    std::string event_id;
    std::string entity_id;
    std::int64_t revision = 1;
    bool tombstone = false;
    std::string occurred_at;  // also the clock's wall time, unless hlc_wall_time is set
    std::int64_t hlc_counter = 0;
    // Producers whose record was received apart from when it occurred (overwatch):
    // the clock's wall time.
    std::optional<std::string> hlc_wall_time;
    // The ledger's received-at; the append's own time when absent. Producers
    // that name a source row's version record the row's time, so a rerun
    // writes the same row.
    std::optional<std::string> received_at;
    std::string correlation_id;
    std::string causation_id;
    std::string domain;
    std::string event_type;
    nlohmann::json data;
    // Set by producers whose record already carries the content hash (memory).
    std::optional<std::string> expected_content_hash;
};

using ContinuityProjection = std::function<Result<std::optional<ContinuityConflictReceipt>>(
    WorkspaceDatabase&, const ContinuityEventEnvelope&)>;

struct LocalContinuityAppendOptions {
    // Defaults to apply_continuity_event_projection; empty for events that are
    // not projected (Pellion remote turns).
    std::optional<ContinuityProjection> projection;
    bool is_projected = true;
    // Producers that re-materialise records under deterministic event ids: an id
    // already stored with the same content is skipped, with other content this
    // is the error.
    std::optional<std::string> deterministic_identity_error;
    // The producer's error when its own content hash differs from the envelope's.
    std::string content_hash_mismatch_error = "continuity content hash does not match the domain record";
    // Producers whose event ids name a record version: an id the ledger holds
    // already is passed over whatever its content, and uses no sequence.
    bool skip_held_event_ids = false;
    // Runs inside the transaction after each appended event (the producer's own receipt).
    std::function<Status(WorkspaceDatabase&, const ContinuityEventEnvelope&)> after_append;
    // Runs inside each batch's transaction just before its commit (the producer's own bookkeeping),
    // with the number of this call's changes handled once it commits: a batch may end before the
    // changes it was given do.
    std::function<Status(WorkspaceDatabase&, std::size_t handled)> before_commit;
    // Put before the database's text when BEGIN or COMMIT fails.
    std::string begin_error_prefix;
    std::string commit_error_prefix;
};

struct LocalContinuityAppendKeys {
    OsKeyringKeyStore& data_keys;
    OsKeyringKeyStore& signing_keys;
};

// The most changes one transaction takes: enough that a commit's flush to disk
// costs little beside the events. Where the thread pauses between batches, a
// batch ends sooner, once anyone waits or it has held the database a while.
inline constexpr std::size_t kLocalContinuityBatchSize = 256;

struct ContinuityStreamHead {
    std::int64_t sequence = 0;
    std::optional<std::string> content_hash;  // nothing before the first event

    bool operator==(const ContinuityStreamHead&) const = default;
};
// The last event of the account's stream: what the next one chains to.
Result<ContinuityStreamHead> read_continuity_stream_head(WorkspaceDatabase& db, std::string_view account_ref,
                                                         std::string_view stream_id);

// The envelopes appended, in order (a skipped change has none). The changes go
// in batches of at most kLocalContinuityBatchSize with a pause between two
// batches; where the thread pauses, a batch ends sooner once anyone waits or it
// has held the database a while (continuity_batch_pause.h). The installation
// signing key is read once for the whole call. A failure keeps the batches
// committed before it.
Result<std::vector<ContinuityEventEnvelope>> append_local_continuity_events(
    WorkspaceDatabase& db, LocalContinuityAppendKeys keys, std::string_view stream_id,
    std::span<const LocalContinuityChange> changes, const LocalContinuityAppendOptions& options, const Clock& clock);

}  // namespace orvel
