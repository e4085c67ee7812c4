#pragma once
// What the host keeps per running turn (the active-run map), the cancellation fence
// of phone turns, the local-execution consent, and the services a turn asks of the
// rest of the application. One instance hangs off PellionRuntime.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "pellion/pellion_event_parser.h"
#include "pellion/pellion_governor.h"
#include "pellion/pellion_owned_process.h"
#include "pellion/turns/pellion_kept_answers.h"

namespace orvel {

struct PellionRuntime;

struct PellionActiveRun {
    std::string account_ref;
    std::vector<std::string> request_ids;
    PellionCancelToken cancel;
    std::shared_ptr<PellionLaunchState> launch_state;
};

// Answers whether this computer was acknowledged for coding runs, or an error text.
using PellionConsentProvider = std::function<Result<bool>()>;
// An event for the front end ("pellion://conversation" and the like), its payload as JSON text.
using PellionEventEmitter = std::function<Status(std::string_view event, std::string_view payload)>;

struct PellionTurnHost {
    // Guarded by PellionRuntime::active_run_lock.
    std::map<std::string, PellionActiveRun> active_runs;
    // (account, session, request) triples; guarded by PellionRuntime::fence_lock and
    // changed only under the submission gate.
    std::set<std::tuple<std::string, std::string, std::string>> fence;
    // Guarded by PellionRuntime::consent_lock.
    std::shared_ptr<PellionConsentProvider> consent;

    // Installed while the host is built; read without a lock afterwards.
    PellionHeadroomMeasure measure_headroom;
    // Set by the commands from their shell; read by turn threads.
    std::mutex emit_mutex;
    std::shared_ptr<PellionEventEmitter> emit;
    // What the planning turns streamed, for a tab to collect after a reload.
    PellionKeptAnswers kept_answers;
    // The planning turns the user stopped, by (account, conversation, turn); a turn
    // takes its own out when it ends.
    std::mutex stops_mutex;
    std::set<std::tuple<std::string, std::string, std::string>> stop_requests;
    // Test seam: a thread start that fails with this text.
    std::optional<std::string> thread_start_fault;

    // Turn threads still running, so a test or the exit can wait for them.
    std::mutex threads_mutex;
    std::condition_variable threads_changed;
    std::size_t live_threads = 0;
};

// The host of the runtime (created with it).
PellionTurnHost& pellion_turn_host(PellionRuntime& runtime);
std::shared_ptr<PellionTurnHost> new_pellion_turn_host(const std::filesystem::path& state_file);

// The consent text every launch is refused with until this computer was acknowledged.
std::string_view pellion_local_execution_consent_refusal();
Status require_pellion_local_execution_consent(PellionRuntime& runtime);
// A native turn's check: nothing when it may start, else the text that blocks it, the
// refusal marked as the user's to fix so the turn's failure sentence shows it as it is.
std::optional<std::string> pellion_local_execution_consent_block(PellionRuntime& runtime, std::string_view runtime_id);
void set_pellion_local_execution_consent_provider(PellionRuntime& runtime, PellionConsentProvider provider);

Result<bool> is_pellion_request_fenced(PellionRuntime& runtime, std::string_view account_ref,
                                       std::string_view session_id, std::string_view request_id);
Status set_pellion_cancellation_fence(PellionRuntime& runtime, std::string_view account_ref,
                                      std::string_view session_id, std::string_view request_id);
Status lift_pellion_cancellation_fence(PellionRuntime& runtime, std::string_view account_ref,
                                       std::string_view session_id, std::string_view request_id);
inline constexpr std::string_view pellion_fenced_request_text =
    "Pellion continuity request was cancelled before provider launch";

// Replaces (and drops) an entry already there for the session.
Status insert_pellion_active_run(PellionRuntime& runtime, std::string_view session_id, PellionActiveRun run);
// Removed only while the entry still holds this token: a newer run of the session stays.
void release_pellion_active_run(PellionRuntime& runtime, std::string_view session_id,
                                const PellionCancelToken& cancel);
// The canceller that set the token releases the run itself.
void release_pellion_active_run_unless_cancelled(PellionRuntime& runtime, std::string_view session_id,
                                                 const PellionCancelToken& cancel);
// A copy of the session's entry when it belongs to the account.
Result<std::optional<PellionActiveRun>> find_pellion_active_run(PellionRuntime& runtime, std::string_view session_id,
                                                                std::optional<std::string_view> account_ref);

// Cancel -> settle -> terminate for one run; the first error is returned.
Status stop_pellion_active_run(const PellionActiveRun& run);

// Runs the body on a detached thread counted in live_threads; the error when no
// thread could be started.
Status start_pellion_turn_thread(PellionRuntime& runtime, std::function<void()> body);
// True when every turn thread ended within the limit.
bool wait_pellion_turn_threads_idle_for_testing(PellionRuntime& runtime, std::chrono::milliseconds limit);

// One line on standard error: the prefix then the text redacted to 400 characters.
void write_pellion_diagnostic(std::string_view prefix, std::string_view text);

void set_pellion_event_emitter(PellionRuntime& runtime, PellionEventEmitter emitter);

// The turn an event belongs to and its number within the turn.
struct PellionConversationTurn {
    std::string_view turn_id;
    std::uint64_t seq = 0;
};
// {conversationId, type, delta?, message?, turnId?, seq?}: absent members are left out.
std::string pellion_conversation_event_payload(std::string_view conversation_id, std::string_view type,
                                               const std::optional<std::string>& delta,
                                               const std::optional<std::string>& message,
                                               const std::optional<PellionConversationTurn>& turn = std::nullopt);
// Emitted through the host's emitter; a failure to emit is dropped.
void emit_pellion_conversation_event(PellionRuntime& runtime, std::string_view conversation_id, std::string_view type,
                                     const std::optional<std::string>& delta, const std::optional<std::string>& message);
// An event of a planning turn: kept for the account (so a tab can collect it later), then
// emitted carrying the turn id and its number.
void emit_pellion_turn_conversation_event(PellionRuntime& runtime, std::string_view account_ref,
                                          std::string_view conversation_id, std::string_view turn_id,
                                          std::string_view type, const std::optional<std::string>& delta,
                                          const std::optional<std::string>& message);

// Whether the turn's account generation is current and its token clear.
bool is_pellion_turn_current(PellionRuntime& runtime, std::string_view account_ref, std::uint64_t generation,
                             const PellionCancelToken& cancel);

}  // namespace orvel
