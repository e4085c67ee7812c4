/*
 * Recovers the account from an artifact stream id, and answers a delivery acknowledgement with
 * nothing but a check of the captured account authority.
 */
#include "ombrel/ledger/continuity_delivery_marks.h"

namespace orvel {

namespace {

constexpr std::string_view kArtifactStreamAccountPrefix = "stream.orvel.artifacts.";

}  // namespace

Result<std::optional<std::string>> parse_artifact_continuity_stream_account(std::string_view stream_id) {
    // Another kind of stream is a success with no account; a stream with the prefix but an account
    // reference that does not parse is an error.
    if (!stream_id.starts_with(kArtifactStreamAccountPrefix)) return std::nullopt;
    const auto account = stream_id.substr(kArtifactStreamAccountPrefix.size());
    TRY(parse_account_authority_ref(account));
    return std::optional(std::string(account));
}

Status mark_artifact_outbox_receipts_delivered(WorkspaceDatabase& db, const AccountAuthority& captured,
                                               std::string_view, std::span<const std::string>, std::string_view) {
    return require_unchanged_account_authority(db, captured);
}

}  // namespace orvel
