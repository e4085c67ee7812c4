#include "ombrel/ledger/continuity_gaps.h"

#include <fmt/format.h>

#include "account/account_authority.h"
#include "core/sha256.h"

namespace orvel {

Result<RequestedContinuityGaps> read_requested_continuity_gaps(WorkspaceDatabase& db, std::string_view device_id) {
    const auto authority = TRY(require_account_authority(db));
    return read_requested_continuity_gaps(db, authority.active_account_ref, device_id);
}

Result<RequestedContinuityGaps> read_requested_continuity_gaps(WorkspaceDatabase& db, std::string_view account,
                                                               std::string_view device_id) {
    RequestedContinuityGaps requested;
    requested.gaps = TRY(db.query_all(
        "SELECT stream_id, expected_sequence, observed_sequence, missing_from, missing_through FROM "
        "ombrel_continuity_gaps WHERE owner_account_ref = ?1 AND device_id = ?2 AND status = 'requested' "
        "ORDER BY stream_id, missing_from LIMIT 9",
        [&account](const db::Statement& row) {
            return ContinuityGap{std::string(account), row.column_text(0), row.column<std::int64_t>(1),
                                 row.column<std::int64_t>(2), row.column<std::int64_t>(3),
                                 row.column<std::int64_t>(4)};
        },
        account, device_id));
    if (requested.gaps.size() > kRequestedGapPage) {
        requested.gaps.resize(kRequestedGapPage);
        requested.more = true;
    }
    return requested;
}

ContinuityCursor advance_continuity_cursor(const ContinuityCursor& requested,
                                           std::span<const ContinuityEventEnvelope> page) {
    const ContinuityEventEnvelope* last = nullptr;
    for (const auto& envelope : page)
        if (envelope.stream_id == requested.stream_id) last = &envelope;
    if (!last) return requested;
    const auto material = fmt::format("{}:{}:{}", requested.stream_id, last->stream_sequence, last->event_id);
    return ContinuityCursor{requested.stream_id, last->stream_sequence, last->event_id, last->hlc,
                            "cursor_" + sha256_hex(material).substr(0, 16)};
}

}  // namespace orvel
