#pragma once
// What the remote-turn bridge asks of the Pellion runtime host. The host lives in
// a higher area, so it registers a factory here and the bridge reaches it only
// through this interface (tests put a scripted host in its place).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "ombrel/pellion/pellion_remote_terminal.h"

namespace orvel {

struct PellionRuntime;

// The runtime and model the session's local model policy chose for a turn.
struct PellionExecutionSeat {
    std::string runtime_id;  // "runtime.pellion.<runtime kind>"
    std::string model_id;
    bool operator==(const PellionExecutionSeat&) const = default;
};

class PellionRemoteTurnHost {
public:
    virtual ~PellionRemoteTurnHost() = default;
    // Nothing when the session can take a phone turn; else the refusal the phone is shown.
    virtual Result<std::optional<std::string>> check_remote_session(std::string_view session_id) = 0;
    virtual Result<PellionExecutionSeat> reserve_remote_execution_seat(std::string_view session_id,
                                                                       std::string_view instruction) = 0;
    // The submission state ("started" when the provider run was launched).
    virtual Result<std::string> submit_remote_turn(std::string_view session_id, std::string_view instruction,
                                                   std::string_view request_id, const PellionExecutionSeat& seat) = 0;
    virtual Status set_cancellation_fence(std::string_view account_ref, std::string_view session_id,
                                          std::string_view request_id) = 0;
    virtual void clear_cancellation_fence(std::string_view account_ref, std::string_view session_id,
                                          std::string_view request_id) = 0;
    virtual Status stop_turn_for_revoked_trust(std::string_view account_ref, std::string_view session_id,
                                               std::string_view request_id) = 0;
    // The outcome the host recorded for the phone request, or nothing.
    virtual Result<std::optional<PersistedPellionTerminal>> find_runtime_terminal(
        std::string_view account_ref, std::string_view request_id, std::string_view session_id,
        std::string_view runtime_id, std::string_view model_id) = 0;
    // Credential-looking spans of a text replaced, as the host hides them in what it
    // reports; the bridge passes its own errors through it before writing them out.
    virtual std::string redact_text(std::string_view text) = 0;
};

using PellionRemoteTurnHostFactory = std::function<std::shared_ptr<PellionRemoteTurnHost>(std::shared_ptr<PellionRuntime>)>;

// Registered once by the runtime host when it opens; the last registration wins.
void set_pellion_remote_turn_host_factory(PellionRemoteTurnHostFactory factory);
// The host over the runtime, or null when no factory is registered or no runtime is given.
std::shared_ptr<PellionRemoteTurnHost> make_pellion_remote_turn_host(std::shared_ptr<PellionRuntime> runtime);

}  // namespace orvel
