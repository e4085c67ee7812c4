#pragma once
// How the agents bridge reaches the built-in agent Quarn. The Quarn store sits
// on a higher floor, so start-up installs these two doors once, beside the
// Quarn continuity bridge; while none is installed both halves leave Quarn out.
#include <functional>
#include <optional>
#include <string>

#include "account/account_authority.h"
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

struct QuarnContinuityIdentity {
    std::string display_name;
    std::string personality;
    std::optional<std::string> avatar;
    std::optional<std::string> voice;
    std::string updated_at;
};

struct QuarnContinuityAccess {
    // Proves the session when the Quarn state demands one, opens the store for
    // the account and reads its identity.
    std::function<Result<QuarnContinuityIdentity>(const AccountAuthority&)> read_identity;
    // The same from a store whose opening has nothing to write (its rows still
    // proven); nullopt when it has, so a pass the process may end at any moment
    // never starts an opening it could stop halfway.
    std::function<Result<std::optional<QuarnContinuityIdentity>>(const AccountAuthority&)> read_settled_identity;
    // When the identity was last changed, read on the caller's connection from
    // a plain column, nothing opened (the session proven as above): what the
    // publish rule compares, so a pass with nothing new of Quarn's opens no
    // store. Nothing when the account has no identity yet.
    std::function<Result<std::optional<std::string>>(WorkspaceDatabase&, const AccountAuthority&)>
        read_identity_updated_at_on;
    // Reads and rewrites the identity on the caller's connection, inside
    // whatever transaction it holds (a push's: a second connection would wait
    // on the push's own write lock).
    std::function<Result<QuarnContinuityIdentity>(WorkspaceDatabase&, const AccountAuthority&)> read_identity_on;
    std::function<Status(WorkspaceDatabase&, const AccountAuthority&, const QuarnContinuityIdentity&)> update_identity_on;
};

// Once per process; a second install keeps the first and succeeds.
Status install_quarn_continuity_access(QuarnContinuityAccess access);
std::optional<QuarnContinuityAccess> installed_quarn_continuity_access();

}  // namespace orvel
