#pragma once
// A Pellion conversation turn outside any coding session: the front end sends the
// whole conversation, the answer streams back as "pellion://conversation" events
// (exactly one "started", any "delta", then one "finished" or "error").
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "pellion/native/pellion_persona_prompt.h"
#include "pellion/pellion_host_views.h"
#include "pellion/turns/pellion_kept_answers.h"

namespace orvel {

struct PellionRuntime;

inline constexpr std::string_view pellion_native_system_prompt =
    "You are Pellion, the single native ORVEL OS orchestrator and coding partner. Your immutable identity is "
    "'pellion'. Provider APIs and coding CLIs are interchangeable execution machinery, never separate identities or "
    "separate memories.";
inline constexpr std::string_view pellion_no_provider_text =
    "Pellion needs a connected AI provider. Open Settings to connect and verify one.";
// Why a reply ended cut off ("cut_off" event) when it was not the stream's own doing.
inline constexpr std::string_view pellion_length_cut_off_text =
    "This reply was cut off before its end: it reached the provider's length limit. Ask Pellion to continue for the rest.";
inline constexpr std::string_view pellion_stopped_text = "This reply was stopped before its end.";

// The sentence the user sees for a failed provider turn; never the raw client error.
std::string describe_pellion_provider_failure(std::string_view error, const std::optional<std::string>& auth_kind);
// The sentence the user sees for a failed command-line turn.
std::string describe_pellion_native_turn_failure(std::string_view runtime_id, std::string_view error);

// "role: content" per user or assistant message, joined by blank lines.
std::string format_user_assistant_messages(const std::vector<PellionNativeMessage>& messages);

struct PellionNativeInstruction {
    std::string instruction;
    std::string earlier;
};
// The last non-blank "user" message (trimmed) and the conversation before it.
Result<PellionNativeInstruction> pick_pellion_native_instruction(const std::vector<PellionNativeMessage>& messages);

// The persona prompt of a native turn, under two authority passes of the account.
Result<std::string> build_pellion_native_turn_prompt(PellionRuntime& runtime, std::string_view conversation_key,
                                                     std::string_view runtime_name,
                                                     const std::vector<PellionNativeMessage>& messages,
                                                     const PellionPersonaSources& sources);

// Sends only what is new: the remainder when the full text grew, else the whole text.
struct PellionNativeDeltas {
    std::string accumulated;
    std::optional<std::string> next(std::string_view full_text);
};

// The connected provider as the turn uses it; the command layer binds the clients.
struct PellionNativeProviderReply {
    std::string text;
    bool streamed = false;
    // The text is not the whole answer: the provider stopped it at its length limit, or
    // never said it ended.
    bool ended_for_length = false;
    bool cut_off = false;
    // The text does not begin with what the sink was given: it takes the place of that.
    bool replaces_shown = false;
};
struct PellionNativeProvider {
    std::optional<std::string> auth_kind;  // "oauth", "api_key", ...
    // Why the selected provider may not be used (it failed its live verification): the
    // turn fails with it before anything of the turn is prepared.
    std::optional<std::string> refusal;
    // A sentence the turn fails with as it is (the requested model is not offered).
    std::optional<std::string> declined;
    // (system prompt, user text, text sink, whether the app is stopping) -> the reply. A call
    // the app stops ends within a fraction of a second, with an error.
    std::function<Result<PellionNativeProviderReply>(std::string_view, std::string_view,
                                                     const std::function<void(std::string_view)>&,
                                                     const std::function<bool()>&)>
        complete;
};
using PellionNativeProviderResolver = std::function<Result<PellionNativeProvider>(const std::optional<std::string>&)>;

struct PellionNativeTurnRequest {
    std::string conversation_id;
    std::vector<PellionNativeMessage> messages;
    std::string runtime_choice;  // "provider" or a runtime id
    std::optional<std::string> model_id;
    // The page's id of this turn, carried by each of its events; one is made when none is given.
    std::string turn_id{};
    // The account the turn's answer is kept for; the signed-in one when the turn starts.
    std::string account_ref{};
};

// Runs the turn to its end; every outcome is an event, kept for the account for a while after it ends. Gives the error
// text of a failed turn (already sent as its "error" event).
Status run_pellion_native_turn(PellionRuntime& runtime, const PellionNativeTurnRequest& request,
                               const PellionNativeProviderResolver& provider, const PellionPersonaSources& sources);

// Asks the turn of the signed-in account to stop while it runs: it ends cut off, with what
// came. A turn that is not running is left as it is.
Status stop_pellion_native_turn(PellionRuntime& runtime, std::string_view conversation_id, std::string_view turn_id);

// The turn's answer as the core kept it for the signed-in account, or what became of it
// ("expired", "evicted"); nothing when the core never held such a turn (it started since).
Result<std::optional<PellionKeptAnswer>> take_pellion_native_turn_answer(PellionRuntime& runtime,
                                                                         std::string_view conversation_id,
                                                                         std::string_view turn_id);
// {turnId, conversationId, status ("running", "finished", "error", "expired", "evicted" or
// "unknown"), and for the first three text, whole, message?, seq}: what a tab needs to finish
// the reply it shows.
std::string write_pellion_native_turn_answer(std::string_view conversation_id, std::string_view turn_id,
                                             const std::optional<PellionKeptAnswer>& answer);

// The command-line route: readiness, the persona prompt, the runtime process with its
// output streamed as deltas.
Status run_pellion_native_cli_turn(PellionRuntime& runtime, const PellionNativeTurnRequest& request,
                                   const PellionPersonaSources& sources);

}  // namespace orvel
