#pragma once
// The user's projects between this desktop and the paired phones: the projects
// this installation produced become signed "projects" events of the account's
// projects stream, and pushed project events are applied to the projects table.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "account/account_authority.h"
#include "core/continuity_envelope.h"
#include "core/result.h"
#include "core/time.h"
#include "ombrel/bridges/projects_continuity_row.h"
#include "ombrel/doorbell/continuity_doorbell.h"
#include "ombrel/identity/installation_key_store.h"
#include "workspace/workspace_db.h"

namespace orvel {

// The stream is derive_projects_continuity_stream_id's (device_server/continuity_streams.h).
// The number of events appended. Without a stored installation identity, or
// without a project of this device, nothing is read, created or signed. A
// project the export cannot represent (blank title, odd status or id) is named
// on stderr and left out; the others go.
Result<std::int64_t> materialize_project_continuity_events(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                                           OsKeyringKeyStore& signing_keys,
                                                           const CapturedAccountAuthority& authority,
                                                           const Clock& clock = system_clock());

// Pushed project events of the signed-in account that won their entity,
// applied to the projects table; opens no transaction, so it runs inside the
// push's.
Status import_project_continuity_events(WorkspaceDatabase& db, std::span<const ContinuityEventEnvelope> events,
                                        const CapturedAccountAuthority& authority);

ContinuityMaterialiser projects_materialiser();

}  // namespace orvel
