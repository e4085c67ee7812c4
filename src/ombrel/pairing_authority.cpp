#include "ombrel/pairing_authority.h"

namespace orvel {

// The pairing store is not built yet, so there is no pairing to retire.
Status retire_ombrel_pairing_authority(WorkspaceDatabase&, const AccountAuthority&) { return {}; }

}  // namespace orvel
