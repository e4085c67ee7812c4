/*
 * Builds the set of callbacks through which the agents continuity bridge reaches Quarn's identity,
 * and installs it at start-up. Two callbacks open a store of their own for the authority they are
 * given; the other three work on a connection the caller already holds and check the session on it
 * first. All of them capture one immutable runtime context by shared pointer, so they stay usable
 * after the function that made them returns.
 */
#include "quarn/quarn_continuity_access.h"

#include "account/memory_authorization.h"
#include "ombrel/continuity_bridges.h"
#include "quarn/commands/quarn_command_frame.h"
#include "quarn/commands/quarn_runtime_context.h"
#include "quarn/quarn_command_state.h"
#include "quarn/store/quarn_identity.h"
#include "quarn/store/quarn_store.h"

namespace orvel {
namespace quarn_continuity {

QuarnContinuityIdentity continuity_identity_of(QuarnIdentity identity) {
    return QuarnContinuityIdentity{std::move(identity.display_name), std::move(identity.personality),
                                   std::move(identity.avatar_uri), std::move(identity.voice),
                                   std::move(identity.updated_at)};
}

// The account check runs on the caller's connection, so it covers the very database about to be
// read or written. Memory authorization is asked for first, and is skipped when the context
// requires no session.
Status check_session(const quarn::QuarnRuntimeContext& context, WorkspaceDatabase& db,
                     const AccountAuthority& authority) {
    if (context.require_session) TRY(require_memory_authorization(authority.active_account_ref));
    return check_quarn_account_authority(db, authority.account_id, authority.active_account_ref);
}

}  // namespace quarn_continuity

QuarnContinuityAccess quarn_continuity_access(const QuarnCommandState& state) {
    // One runtime context, so its field cipher is made once.
    const auto context = std::make_shared<const quarn::QuarnRuntimeContext>(quarn::quarn_runtime_context(state));
    QuarnContinuityAccess access;
    access.read_identity = [context](const AccountAuthority& authority) -> Result<QuarnContinuityIdentity> {
        auto store = TRY(quarn::open_quarn_store_for_session(*context, authority));
        return quarn_continuity::continuity_identity_of(TRY(read_quarn_identity(store)));
    };
    access.read_settled_identity =
        [context](const AccountAuthority& authority) -> Result<std::optional<QuarnContinuityIdentity>> {
        // This path does not go through open_quarn_store_for_session, so the authorization is
        // asked for here, before connecting.
        if (context->require_session) TRY(require_memory_authorization(authority.active_account_ref));
        auto store = TRY(connect_quarn_store(*context->store, context->store->field_cipher, authority));
        // A store that is not settled yields an empty optional rather than an error, and its rows
        // are neither proved nor read.
        if (!TRY(is_quarn_store_settled(*context->store, store))) return std::nullopt;
        TRY(prove_quarn_store_rows(*context->store, store));
        return quarn_continuity::continuity_identity_of(TRY(read_quarn_identity(store)));
    };
    access.read_identity_updated_at_on =
        [context](WorkspaceDatabase& db, const AccountAuthority& authority) -> Result<std::optional<std::string>> {
        TRY(quarn_continuity::check_session(*context, db, authority));
        return read_quarn_identity_updated_at(db, authority.active_account_ref);
    };
    access.read_identity_on = [context](WorkspaceDatabase& db,
                                        const AccountAuthority& authority) -> Result<QuarnContinuityIdentity> {
        TRY(quarn_continuity::check_session(*context, db, authority));
        return quarn_continuity::continuity_identity_of(
            TRY(read_quarn_identity(db, *context->store->field_cipher, authority.active_account_ref)));
    };
    access.update_identity_on = [context](WorkspaceDatabase& db, const AccountAuthority& authority,
                                          const QuarnContinuityIdentity& identity) -> Status {
        TRY(quarn_continuity::check_session(*context, db, authority));
        // The update is filled by position, in a different order from the continuity identity
        // built above: personality comes last here but second there. The timestamp is not passed
        // on.
        TRY(update_quarn_identity_row(db, *context->store->field_cipher, authority.active_account_ref,
                                      QuarnIdentityUpdate{identity.display_name, identity.avatar, identity.voice,
                                                          identity.personality}));
        return {};
    };
    return access;
}

Status install_quarn_agent_continuity(std::shared_ptr<QuarnCommandState> state) {
    if (!state) return fail("unable to install Quarn continuity bridge");
    // Must come before the next line, which moves state away and leaves nothing to dereference.
    auto access = quarn_continuity_access(*state);
    TRY(install_quarn_continuity_bridge(std::move(state)));
    return install_quarn_continuity_access(std::move(access));
}

}  // namespace orvel
