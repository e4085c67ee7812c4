#include "ombrel/installation_identity.h"

#include "core/ids.h"

namespace orvel {

// Until pairing is built nothing outside this process sees these ids, so they are
// made once per process and not stored.
Result<OmbrelInstallationIdentity> ensure_installation_identity(WorkspaceDatabase&, bool creation_allowed,
                                                                platform::CredentialStore&) {
    static const OmbrelInstallationIdentity identity{
        new_prefixed_id("installation"), new_prefixed_id("device"), new_prefixed_id("runtime"), new_prefixed_id("service")};
    if (!creation_allowed) return fail("identity_repair_required: unable to persist installation identity: creation is not allowed");
    return identity;
}

}  // namespace orvel
