#pragma once
// The overwatch work-event log: per account, an append-only list of events
// about units of work, redacted before they are stored, numbered 1, 2, 3 ...
// without gaps, appended once per idempotency key. A unit of work's state is
// folded from its events; the last fold of each work is kept beside them and
// an append folds only its own event into it.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "overwatch/overwatch_records.h"
#include "workspace/workspace_db.h"

namespace orvel {

// The text trimmed of white space when 1 to 200 bytes without a control
// character are left; else "<field> must contain 1 to 200 characters" or
// "<field> cannot contain control characters".
Result<std::string> validate_overwatch_identifier(std::string_view field, std::string_view text);

// "overwatch.<prefix>." and the SHA-256 of "orvel-overwatch-v1", NUL, the prefix
// and each part after a NUL, in 64 hexadecimal digits.
std::string derive_overwatch_id(std::string_view prefix, std::initializer_list<std::string_view> parts);

// UTC with "+00:00", the fraction in the fewest of 3, 6 or 9 digits that hold it, none when zero.
std::string format_overwatch_received_at(std::chrono::system_clock::time_point at);

// Validates, redacts and stores one event in an immediate transaction (a
// savepoint when the caller's transaction is open); an earlier identical
// request is answered again with `inserted` false.
Result<AppendWorkEventResult> append_work_event(WorkspaceDatabase& db, std::string_view account_ref,
                                                const AppendWorkEventRequest& request, const WorkAuthority& authority,
                                                const Clock& clock = system_clock());

// Only for a terminal report.
Result<std::optional<TerminalReceipt>> build_terminal_receipt(const WorkEventBody& redacted_body,
                                                              std::uint64_t redaction_count, std::string_view event_id,
                                                              std::string_view work_id, std::int64_t local_sequence);

// The account's next sequence, taken in one upsert.
Result<std::int64_t> next_overwatch_sequence(WorkspaceDatabase& db, std::string_view account_ref,
                                             std::string_view received_at);

// The stored event and its fingerprint.
Result<std::optional<std::pair<WorkEventRecord, std::string>>> find_work_event_by_idempotency_key(
    WorkspaceDatabase& db, std::string_view account_ref, std::string_view idempotency_key);

// Checks the account and the work id (trimmed), then gives the work's stored
// fold, or folds its events when none is stored.
Result<WorkSnapshot> read_work_snapshot(WorkspaceDatabase& db, std::string_view account_ref, std::string_view work_id);
// Folds every event of the work: the rebuild the stored fold always equals.
Result<WorkSnapshot> load_work_snapshot(WorkspaceDatabase& db, std::string_view account_ref,
                                        std::string_view validated_work_id);

// Every event of the account, by local sequence.
Result<std::vector<WorkEventRecord>> list_account_work_events_for_testing(WorkspaceDatabase& db,
                                                                          std::string_view account_ref);
// At most `limit` events of the account with a local sequence above `after`
// and at most `through`, by local sequence.
Result<std::vector<WorkEventRecord>> list_account_work_events_between(WorkspaceDatabase& db,
                                                                      std::string_view account_ref,
                                                                      std::int64_t after, std::int64_t through,
                                                                      std::size_t limit);
// The local sequence and event id of the account's newest event.
Result<std::optional<std::pair<std::int64_t, std::string>>> read_last_account_work_event(WorkspaceDatabase& db,
                                                                                         std::string_view account_ref);
// The id of the account's event at the local sequence.
Result<std::optional<std::string>> read_account_work_event_id_at(WorkspaceDatabase& db, std::string_view account_ref,
                                                                 std::int64_t local_sequence);

// The twelve event columns in table order.
Result<WorkEventRecord> read_work_event_row(const db::Statement& row);

}  // namespace orvel
