/*
 * Gives the phone a tailnet route to the pairing listener by running Tailscale's Serve command,
 * and reports what happened as a result that can be written as JSON. The setup call works through
 * a ladder of checks: account, listener address, node status, existing Serve configuration. It
 * returns at the first one that does not hold, so the command that changes Serve is reached only
 * after they all pass. Outside work goes through the steps object passed in. The captured account
 * is checked again around the change and around the readiness proof, because the account may
 * change while commands run.
 */
#include "ombrel/device_server/tailscale_serve_setup.h"

#include <arpa/inet.h>

#include <cstring>
#include <mutex>

#include "account/memory_authorization.h"
#include "core/canonical_json.h"
#include "workspace/workspace_db.h"
#include "workspace/workspace_paths.h"

namespace orvel {

namespace tailscale_serve_setup {

// Ready is copied from the server state passed in, so the two cannot disagree. Early exits pass
// the state from the listener start, later ones the finalized state.
TailscaleServeSetupResult outcome(std::string code, bool changed, std::string message,
                                  std::vector<std::string> diagnostics, const ContinuityTransportState& server) {
    return {std::move(code), changed, server.phone_ready, std::move(message), std::move(diagnostics), server};
}

// 127.0.0.0/8 and ::1; nothing when the text is no address at all.
std::optional<bool> is_loopback_address(const std::string& host) {
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    return std::nullopt;
}

std::string exit_text(int code) { return std::to_string(code); }

}  // namespace tailscale_serve_setup

// Built by hand so the members keep this fixed order; free text goes through append_json_string,
// while the server state supplies its own JSON.
std::string TailscaleServeSetupResult_write_json(const TailscaleServeSetupResult& result) {
    std::string out = "{\"outcome\":";
    append_json_string(out, result.outcome);
    out += result.changed ? ",\"changed\":true" : ",\"changed\":false";
    out += result.ready ? ",\"ready\":true" : ",\"ready\":false";
    out += ",\"message\":";
    append_json_string(out, result.message);
    out += ",\"diagnostics\":[";
    for (std::size_t i = 0; i < result.diagnostics.size(); ++i) {
        // The comma goes before every element but the first, so an empty list gives [] and two
        // entries give ["a","b"].
        if (i > 0) out.push_back(',');
        append_json_string(out, result.diagnostics[i]);
    }
    out += "],\"server\":" + ContinuityTransportState_write_json(result.server) + "}";
    return out;
}

Result<TailscaleServeSetupResult> configure_ombrel_tailscale_serve(const TailscaleServeSetupSteps& steps) {
    using tailscale_serve_setup::exit_text;
    using tailscale_serve_setup::outcome;
    // Calls run one after the other: the second finds the route the first made.
    static auto* setup_lock = new std::mutex();
    // Held until the call returns, including while the commands run. The mutex is on the heap and
    // never deleted, so a call still running as the process ends does not meet a destroyed one.
    std::lock_guard held(*setup_lock);
    // Captured before anything else, so later rechecks compare with the account that began the
    // setup.
    const auto authority = TRY(steps.capture_authority());
    const auto server = TRY(steps.ensure_listener());
    const auto loopback = tailscale_serve_setup::is_loopback_address(server.bind_host);
    // An address that cannot be parsed is an error, since nothing can be said about who reaches
    // the listener; a parsed address outside loopback is an ordinary outcome below.
    if (!loopback) return fail("transport_state_unavailable: active pairing listener has an invalid bind address");
    if (!*loopback)
        return outcome("unsafe_listener_binding", false,
                       "ORVEL refused to enable Tailscale Serve because the pairing listener is bound to " +
                           server.bind_host +
                           ". Remove ORVEL_CONTINUITY_BIND_HOST and restart ORVEL OS to restore the secure loopback "
                           "default.",
                       {"listener=non-loopback; action=refused"}, server);

    // A failed result means the command could not be run, while a nonzero exit code means it ran
    // and reported a problem. The two get separate outcomes here and for the Serve calls.
    const auto status_run = steps.run_tailscale({"status", "--json"});
    if (!status_run)
        return outcome("tailscale_unavailable", false,
                       "Tailscale is not installed or its command is unavailable. Install or repair Tailscale, sign "
                       "in, then try again.",
                       {"tailscale_status=command-unavailable"}, server);
    if (status_run->exit_code != 0)
        return outcome("tailscale_status_failed", false,
                       "Tailscale status could not be read. Open Tailscale, confirm the service is running, then try "
                       "again.",
                       {"tailscale_status=exit-" + exit_text(status_run->exit_code)}, server);
    const auto status = parse_tailscale_status(status_run->standard_output);
    if (!status)
        return outcome("tailscale_status_unreadable", false, status.error(), {"tailscale_status=invalid-json"}, server);
    // Both conditions are needed: the DNS name is dereferenced just below and then used to
    // recognise the route.
    if (!status->running || !status->dns_name)
        return outcome("tailscale_not_ready", false,
                       "Tailscale is not fully connected or MagicDNS is unavailable. Sign in and wait for Tailscale to "
                       "report Running before retrying.",
                       {std::string("tailscale_running=") + (status->running ? "true" : "false") +
                        "; magic_dns=" + (status->dns_name ? "true" : "false")},
                       server);
    const auto& dns_name = *status->dns_name;

    const auto serve_run = steps.run_tailscale({"serve", "status", "--json"});
    if (!serve_run)
        return outcome("tailscale_serve_unavailable", false,
                       "This Tailscale installation does not expose the Serve command. Update or repair Tailscale, "
                       "then retry.",
                       {"serve_status=command-unavailable; action=refused"}, server);
    if (serve_run->exit_code != 0)
        return outcome("tailscale_serve_status_failed", false,
                       "Tailscale Serve configuration could not be inspected, so ORVEL refused to change it.",
                       {"serve_status=exit-" + exit_text(serve_run->exit_code) + "; action=refused"}, server);
    // The same name and port are used again after the setup, so both readings are judged against
    // one expected route.
    const auto serve_state = classify_tailscale_serve_status(serve_run->standard_output, dns_name, server.port);
    if (!serve_state)
        return outcome("tailscale_serve_status_unreadable", false, serve_state.error(),
                       {"serve_status=unreadable; action=refused"}, server);
    // Stops before any command that writes, so a configuration made for something else stays as it
    // was.
    if (*serve_state == TailscaleServeState::conflict)
        return outcome("conflicting_serve_config", false,
                       "An existing Tailscale Serve configuration does not route to the ORVEL pairing listener on "
                       "127.0.0.1:" +
                           std::to_string(server.port) +
                           ". ORVEL left it unchanged. Review that configuration manually before continuing.",
                       {"serve_config=nonempty-conflict; action=refused"}, server);

    // The account is checked on both sides of the proof: before, so that readiness is not
    // finalized for a changed account, and after, so that a change during the proof does not
    // return a ready state.
    const auto finalize = [&]() -> Result<ContinuityTransportState> {
        TRY(steps.recheck_authority(authority));
        auto finalized = TRY(steps.finalize_readiness());
        TRY(steps.recheck_authority(authority));
        return finalized;
    };
    // A route that already fits is reused without running the setup command, so changed stays
    // false whether or not the proof succeeds.
    if (*serve_state == TailscaleServeState::routes_to_listener) {
        const auto finalized = TRY(finalize());
        if (finalized.phone_ready)
            return outcome("already_ready", false,
                           "The existing Tailscale Serve route already points to the ORVEL pairing listener. Secure "
                           "phone pairing is ready.",
                           {"serve_config=existing-orvel-route; action=reused"}, finalized);
        return outcome("verification_failed", false,
                       "The existing Tailscale Serve route points to ORVEL, but a verified HTTPS discovery URL was not "
                       "detected. Confirm MagicDNS and HTTPS certificate availability.",
                       {"serve_config=existing-orvel-route; action=reused"}, finalized);
    }

    // Status commands have run since the capture, so the account is confirmed once more right
    // before the command that changes Serve.
    TRY(steps.recheck_authority(authority));
    // Only the port is passed as the target: a listener on port 8123 gives "serve --bg --yes
    // 8123".
    const auto setup = steps.run_tailscale({"serve", "--bg", "--yes", std::to_string(server.port)});
    if (!setup)
        return outcome("tailscale_serve_setup_failed", false,
                       "Tailscale Serve could not be started. ORVEL made no listener or firewall changes.",
                       {"serve_config=empty; setup=command-unavailable"}, server);
    // The route may exist now; a changed account still ends the call with its error.
    TRY(steps.recheck_authority(authority));
    // Looked at only after the account recheck, so a changed account takes precedence over a
    // refusal by Tailscale.
    if (setup->exit_code != 0)
        return outcome("tailscale_serve_setup_failed", false,
                       "Tailscale refused the Serve setup. Confirm that this account and device are permitted to use "
                       "Serve, then retry.",
                       {"serve_config=empty; setup=exit-" + exit_text(setup->exit_code)}, server);
    const auto after = steps.run_tailscale({"serve", "status", "--json"});
    // An error here, though the same failure before the setup is an outcome: the setup command has
    // already exited with 0, and the resulting route is unknown.
    if (!after) return fail("transport_verification_failed: Tailscale Serve status was unavailable after setup");
    // A nonzero exit is turned into a failed result, so one test below covers a failed command,
    // unreadable output and a wrong route. The text "exit" is not shown to anyone.
    const auto after_state =
        after->exit_code == 0 ? classify_tailscale_serve_status(after->standard_output, dns_name, server.port)
                              : Result<TailscaleServeState>(fail("exit"));
    // Changed is true although the route is unproven, because the setup command was accepted.
    if (!after_state || *after_state != TailscaleServeState::routes_to_listener)
        return outcome("tailscale_serve_verification_failed", true,
                       "Tailscale accepted the setup command, but the resulting route could not be verified as the "
                       "ORVEL loopback listener. Pairing remains blocked.",
                       {"serve_config=post-setup-unverified"}, server);
    // An error from here on ends the call but does not undo the route; a later call can find and
    // reuse it.
    const auto finalized = TRY(finalize());
    const std::vector<std::string> created{"listener=loopback", "serve_config=created-for-orvel",
                                           "exposure=tailnet-https-only"};
    if (finalized.phone_ready)
        return outcome("configured", true,
                       "Tailscale Serve now routes encrypted tailnet HTTPS to the ORVEL loopback pairing listener. "
                       "Secure phone pairing is ready.",
                       created, finalized);
    // The route stays in place without a proven URL, so changed is true while ready is false.
    return outcome("verification_failed", true,
                   "Tailscale Serve was configured, but ORVEL could not verify a phone-reachable HTTPS discovery URL. "
                   "Confirm MagicDNS and Tailscale certificate readiness.",
                   created, finalized);
}

}  // namespace orvel
