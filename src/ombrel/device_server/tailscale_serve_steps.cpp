/*
 * Binds the setup's steps to the real workspace, account lock, listener and command. The account
 * steps open the database afresh on each call and keep neither it nor the lock afterwards, so
 * other account work can go on between steps.
 */
#include "account/memory_authorization.h"
#include "ombrel/device_server/continuity_listener.h"
#include "ombrel/device_server/readiness_proof.h"
#include "ombrel/device_server/tailscale_serve_setup.h"
#include "workspace/workspace_db.h"
#include "workspace/workspace_paths.h"

namespace orvel {

namespace tailscale_serve_steps {

// The port always comes from the listener's state, while its URL only fills an empty one, so a URL
// already in the transport record is kept.
ContinuityTransportState record_of(const DeviceServerState& state) {
    auto transport = state.transport;
    transport.port = state.port;
    if (transport.server_url.empty()) transport.server_url = state.server_url;
    return transport;
}

}  // namespace tailscale_serve_steps

TailscaleServeSetupSteps standard_tailscale_serve_setup_steps(DeviceServerServices services) {
    TailscaleServeSetupSteps steps;
    steps.capture_authority = []() -> Result<AccountAuthority> {
        const auto root = TRY(resolve_workspace_root());
        // Declared before the database, so on return the database is closed first and the lock
        // released last.
        auto guard = TRY(lock_account_authority_transition());
        auto db = TRY(open_workspace_db(root));
        const auto authority = TRY(read_current_account_authority(db));
        if (!authority)
            return fail(
                "account_authority_denied: sign in with a confirmed Vaskerune account before continuity operations");
        TRY(require_memory_authorization(authority->active_account_ref));
        return *authority;
    };
    // Takes the lock again and compares the stored authority with the captured one, then checks
    // the memory authorization, which may have ended although the account is the same.
    steps.recheck_authority = [](const AccountAuthority& captured) -> Status {
        const auto root = TRY(resolve_workspace_root());
        auto guard = TRY(lock_account_authority_transition());
        auto db = TRY(open_workspace_db(root));
        TRY(require_unchanged_account_authority(db, captured));
        return require_memory_authorization(captured.active_account_ref);
    };
    // The services are captured by value, so the steps may outlive the argument they were built
    // from.
    steps.ensure_listener = [services]() -> Result<ContinuityTransportState> {
        return tailscale_serve_steps::record_of(TRY(ensure_continuity_listener_started(services)));
    };
    steps.finalize_readiness = [services]() -> Result<ContinuityTransportState> {
        return tailscale_serve_steps::record_of(TRY(finalize_continuity_transport_readiness(services)));
    };
    steps.run_tailscale = [](const std::vector<std::string>& arguments) { return run_tailscale_command(arguments); };
    return steps;
}

}  // namespace orvel
