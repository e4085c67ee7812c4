#pragma once
// The continuity streams this installation offers a paired phone (those already
// holding the account's events, the primary stream, and one per domain bridge),
// and the protocol members every sync answer carries.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "ombrel/ledger/continuity_receipts.h"
#include "ombrel/wire/continuity_sync_messages.h"
#include "workspace/workspace_db.h"

namespace orvel {

inline constexpr std::string_view kPrimaryContinuityStreamId = "stream.continuity.primary.001";

// Each is "stream.<domain>.<account>.<device>", refused unless the account
// reference is canonical and the whole id is a contract identifier.
Result<std::string> derive_memory_continuity_stream_id(std::string_view account_ref, std::string_view device_id);
Result<std::string> derive_projects_continuity_stream_id(std::string_view account_ref, std::string_view device_id);
Result<std::string> derive_overwatch_continuity_stream_id(std::string_view account_ref, std::string_view device_id);
// (The vault's is the vault's own vault_metadata_stream_id, which also checks the device id.)
// "stream.orvel.artifacts.<account>".
Result<std::string> derive_artifact_continuity_stream_id(std::string_view account_ref);

// Ascending byte order, no duplicates; empty when nobody is signed in.
Result<std::vector<std::string>> enumerate_continuity_streams(WorkspaceDatabase& db, std::string_view device_id);

// The answers of the sync routes: the record's own members with protocolId,
// version 1 and messageType ("pullResponse", "pushReceipt") stamped over them.
// A record that does not write is "continuity_response_error: unable to
// serialize response".
Result<nlohmann::json> shape_pull_response(const ContinuityPullResponse& response);
Result<nlohmann::json> shape_append_receipt(const ContinuityAppendReceipt& receipt);

}  // namespace orvel
