#pragma once
// The routes of phones from before signed sessions: a contract document, the
// sync state and node events to read, and a whole-state import. They prove
// themselves with a bearer token and a pairing nonce whose SHA-256 hashes the
// paired device's metadata keeps.
#include <string>

#include <nlohmann/json.hpp>

#include "account/account_authority.h"
#include "core/result.h"
#include "core/time.h"
#include "ombrel/device_server/continuity_transport_state.h"
#include "ombrel/device_server/device_server_context.h"
#include "ombrel/pairing/signed_peer_request.h"
#include "platform/http/http_request_framer.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Fixed texts, the legacy route table and the connection's transport state; no database.
nlohmann::json serve_legacy_sync_contract(const ContinuityTransportState& transport);

// The device id of the first paired row of the account whose token hash
// matches, with its nonce hash matching too; the first matching revoked row refuses.
Result<std::string> authenticate_legacy_android_request(WorkspaceDatabase& db, const RequestHeaders& headers,
                                                        const nlohmann::json& body, const AccountAuthority& authority);
// last_seen_at now and status "sync_recent", never for a revoked row.
Status mark_legacy_android_device_seen(WorkspaceDatabase& db, std::string_view device_id,
                                       const AccountAuthority& authority, const Clock& clock);

Result<nlohmann::json> serve_legacy_sync_state(const platform::ReceivedHttpRequest& request, const DeviceRouteContext& context);
Result<nlohmann::json> serve_legacy_sync_events(const platform::ReceivedHttpRequest& request, const DeviceRouteContext& context);
Result<nlohmann::json> serve_legacy_sync_import(const platform::ReceivedHttpRequest& request, const DeviceRouteContext& context);

}  // namespace orvel
