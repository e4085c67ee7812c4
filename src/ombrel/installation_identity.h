#pragma once
// The installation's continuity identity: who this desktop is to paired devices.
#include <string>

#include "core/result.h"
#include "platform/credential_store.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct OmbrelInstallationIdentity {
    std::string installation_id;
    std::string device_id;
    std::string runtime_id;
    std::string service_id;
};

// The installation identity, created with its signing key on first use when
// creation is allowed. Error: "identity_repair_required: unable to persist
// installation identity: " and the cause.
Result<OmbrelInstallationIdentity> ensure_installation_identity(WorkspaceDatabase& db, bool creation_allowed,
                                                                platform::CredentialStore& signing_key_store);

}  // namespace orvel
