#pragma once
// An older phone's whole-state sync payload, applied for the signed-in account
// completely or not at all.
#include <string>
#include <string_view>

#include "account/account_authority.h"
#include "core/result.h"
#include "core/time.h"
#include "ombrel/wire/sync_import_payload.h"
#include "workspace/workspace_db.h"

namespace orvel {

// The captured authority must be the signed-in account's; the payload is
// applied in one immediate transaction that commits only while that authority
// still holds. Any failure leaves the database as it was.
Status import_ombrel_legacy_payload(WorkspaceDatabase& db, const OmbrelSyncImportPayload& payload,
                                    const CapturedAccountAuthority& captured, const Clock& clock);

// The command's road: holds the account authority transition lock for the
// whole import, so sign-in and sign-out wait until it has committed or rolled back.
Status import_ombrel_legacy_payload_locked(WorkspaceDatabase& db, const OmbrelSyncImportPayload& payload,
                                           const Clock& clock);

std::string legacy_import_commit_error(std::string_view database_error);

}  // namespace orvel
