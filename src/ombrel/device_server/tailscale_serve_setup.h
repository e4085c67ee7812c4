#pragma once
// Making the desktop reachable over the tailnet on the user's request: only a
// loopback listener, only a connected node with a MagicDNS name, and never a
// change to a Serve configuration that belongs to something else.
#include <functional>
#include <string>
#include <vector>

#include "account/account_authority.h"
#include "core/result.h"
#include "ombrel/device_server/continuity_transport_state.h"
#include "ombrel/device_server/device_server_context.h"
#include "ombrel/device_server/tailscale_cli.h"

namespace orvel {

struct TailscaleServeSetupResult {
    std::string outcome;
    bool changed = false;
    bool ready = false;
    std::string message;
    std::vector<std::string> diagnostics;
    ContinuityTransportState server;
};

// Compact text: outcome, changed, ready, message, diagnostics, server.
std::string TailscaleServeSetupResult_write_json(const TailscaleServeSetupResult& result);

// What the setup runs, so that each step can be met by a stand-in.
struct TailscaleServeSetupSteps {
    // The signed-in account with a live memory authorization, taken and released under the transition lock.
    std::function<Result<AccountAuthority>()> capture_authority;
    // The same account still, and still authorized.
    std::function<Status(const AccountAuthority&)> recheck_authority;
    std::function<Result<ContinuityTransportState>()> ensure_listener;
    std::function<Result<ContinuityTransportState>()> finalize_readiness;
    std::function<Result<TailscaleCommandResult>(const std::vector<std::string>&)> run_tailscale;
};

// The process's own: the workspace, the listener with these services, its
// readiness proof and "tailscale" on PATH.
TailscaleServeSetupSteps standard_tailscale_serve_setup_steps(DeviceServerServices services);

// Refusals and Tailscale's own problems are outcomes; errors come from the
// setup lock, the account authority, the listener, and a Serve status that
// cannot be read after a setup that succeeded.
Result<TailscaleServeSetupResult> configure_ombrel_tailscale_serve(const TailscaleServeSetupSteps& steps);

}  // namespace orvel
