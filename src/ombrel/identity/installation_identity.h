#pragma once
// This desktop's durable continuity identity: one row of ombrel_installation_identity
// whose ids every run shares, and the Ed25519 key whose public half it records.
#include <optional>
#include <string>

#include "core/result.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/identity/ombrel_public_key.h"
#include "platform/credential_store.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct OmbrelInstallationIdentity {
    std::string installation_id;
    std::string device_id;
    std::string runtime_id;
    std::string service_id;
    OmbrelPublicKey public_key;
    std::string keyring_account;
    std::string created_at;
    std::string updated_at;
    bool operator==(const OmbrelInstallationIdentity&) const = default;
};

// The stored row, or nothing on an empty table. Never touches the key store.
Result<std::optional<OmbrelInstallationIdentity>> read_installation_identity(WorkspaceDatabase& db);

// The stored identity with its key verified, or, when there is none and creation
// is allowed, a new one: key written first, row inserted after. Errors begin
// "identity_repair_required: ".
Result<OmbrelInstallationIdentity> ensure_installation_identity(WorkspaceDatabase& db, bool creation_allowed,
                                                                OsKeyringKeyStore& key_store);
// The same over the credential store's installation signing-key service.
Result<OmbrelInstallationIdentity> ensure_installation_identity(WorkspaceDatabase& db, bool creation_allowed,
                                                                platform::CredentialStore& credentials);

}  // namespace orvel
