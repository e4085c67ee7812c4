#pragma once
// The runtime host as the phone's remote-turn bridge sees it, the outcome the host
// recorded for a phone request, and the hand-off of finished phone turns to the
// bridge's terminal persistence.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "ombrel/pellion/pellion_remote_terminal.h"
#include "ombrel/pellion/pellion_runtime_host.h"

namespace orvel {

struct PellionRuntime;

// The bridge's host over this runtime; errors the phone may be shown are redacted.
std::shared_ptr<PellionRemoteTurnHost> make_pellion_runtime_remote_turn_host(std::shared_ptr<PellionRuntime> runtime);
// Lets the bridge build hosts over runtimes; called when a runtime opens.
void register_pellion_remote_turn_host_factory();

// The outcome recorded for the phone request in that session: the turn that
// carried it ended (its turn_done), with its last final reply. Nothing while it
// runs, when the host lost it, or when all it knows is the restart's interruption.
Result<std::optional<PersistedPellionTerminal>> find_pellion_runtime_terminal(
    PellionRuntime& runtime, std::string_view account_ref, std::string_view request_id, std::string_view session_id,
    std::string_view runtime_id, std::string_view model_id);

// After a driver ended its turn: each phone request of the batch that this host
// launched is handed to terminal persistence once. A failure is written to
// standard error (redacted, cut to 400 characters) and the next goes on.
void hand_off_pellion_remote_terminals(PellionRuntime& runtime, std::string_view account_ref,
                                       std::string_view session_id, const std::vector<std::string>& request_ids);

}  // namespace orvel
