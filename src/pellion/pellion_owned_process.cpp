#include "pellion/pellion_owned_process.h"

#include <charconv>
#include <cstdio>
#include <thread>

#include "core/settings.h"

#include "pellion/pellion_runtime.h"
#include "pellion/turns/pellion_turn_host.h"

namespace orvel {

using namespace std::chrono_literals;

namespace {

void set_phase(PellionLaunchState& state, PellionLaunchPhase phase) {
    state.phase = phase;
    if (phase != PellionLaunchPhase::owned) state.owned.reset();
    state.changed.notify_all();
}

// A runaway guard for the whole tree of one runtime or job, where its cgroup has the
// memory controller; 0 turns it off.
std::optional<std::uint64_t> pellion_runtime_memory_limit() {
    std::string text = setting_or("ORVEL_PELLION_MEMORY_MAX_MIB", "8192");
    std::uint64_t mib = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), mib);
    // Unreadable text keeps the default rather than dropping the guard.
    if (error != std::errc() || end != text.data() + text.size() || mib > (UINT64_MAX >> 20)) mib = 8192;
    if (mib == 0) return std::nullopt;
    return mib << 20;
}

bool turn_is_current(const PellionLaunchRequest& request) {
    if (request.cancel && request.cancel->load()) return false;
    return !request.is_current || request.is_current();
}

}  // namespace

std::optional<std::uint64_t> pellion_owned_tree_memory_limit() { return pellion_runtime_memory_limit(); }

PellionOwnedProcess::~PellionOwnedProcess() {
    child.reset();
    if (release_reservation) release_reservation();
}

void finish_pellion_launch(PellionLaunchState& state) {
    std::shared_ptr<PellionOwnedProcess> dropped;
    {
        auto guard = state.lock.lock();
        if (!guard) return;
        dropped = std::move(state.owned);
        set_phase(state, PellionLaunchPhase::finished);
    }
    // Dropped outside the lock: ending a tree may take a moment.
}

Result<std::shared_ptr<PellionOwnedProcess>> wait_pellion_launch_settled(PellionLaunchState& state,
                                                                        std::chrono::milliseconds limit) {
    auto guard = TRY(lock_pellion(state.lock, pellion_poisoned::launch_state));
    bool settled = state.changed.wait_for(guard.unique_lock(), limit, [&] {
        return state.phase == PellionLaunchPhase::owned || state.phase == PellionLaunchPhase::finished;
    });
    if (!settled)
        return fail("Pellion runtime launch did not reach an owned or exited state before the authority transition "
                    "timeout.");
    return state.owned;
}

Status cancel_pellion_run_at_resume_gate(PellionLaunchState& state, const PellionCancelToken& cancel) {
    auto gate = TRY(lock_pellion(state.resume_gate, pellion_poisoned::resume_gate));
    cancel->store(true);
    return {};
}

Result<std::optional<int>> poll_pellion_runtime_exit(PellionOwnedProcess& owned) {
    auto guard = TRY(lock_pellion(owned.lock, pellion_poisoned::owned_process));
    if (owned.cached_exit_code) return owned.cached_exit_code;
    if (!owned.child) return fail("Pellion could not read runtime exit status: no process");
    auto polled = owned.child->poll_exit();
    if (!polled) return fail("Pellion could not read runtime exit status: " + polled.error());
    if (*polled) owned.cached_exit_code = *polled;
    return *polled;
}

Result<int> wait_pellion_runtime_exit(PellionOwnedProcess& owned) {
    while (true) {
        auto polled = TRY(poll_pellion_runtime_exit(owned));
        if (polled) return *polled;
        std::this_thread::sleep_for(20ms);
    }
}

Status terminate_owned_pellion_runtime_process(PellionOwnedProcess& owned, std::chrono::milliseconds deadline) {
    auto guard = TRY(lock_pellion(owned.lock, pellion_poisoned::owned_process));
    if (!owned.child) return {};
    bool exited_before = owned.cached_exit_code.has_value();
    if (!exited_before) {
        auto polled = owned.child->poll_exit();
        if (!polled) return fail("Pellion could not inspect its runtime process: " + polled.error());
        exited_before = polled->has_value();
    }
    // A child that ended on its own may have left descendants (also ones that left its
    // session): they go now, without a grace.
    auto grace = exited_before ? std::chrono::milliseconds(0) : std::min<std::chrono::milliseconds>(deadline / 3, 1000ms);
    auto ended = owned.child->terminate(grace, deadline);
    auto exited = owned.child->poll_exit();
    if (exited && *exited) owned.cached_exit_code = *exited;
    if (ended) return {};
    if (!exited) return fail("Pellion could not confirm its runtime process exited: " + exited.error());
    return fail("Pellion runtime process did not exit before the authority transition timeout.");
}

void stop_pellion_runtime_at_exit(PellionRuntime& runtime, std::chrono::milliseconds grace) {
    // A poisoned gate is passed by: the exit goes on regardless.
    auto gate = runtime.submission_gate.lock();
    runtime.stopping.store(true);
    // Flag every run under its resume gate: a launch not yet resumed then never runs,
    // also one that creates its process only after the sweep below.
    if (runtime.turns) {
        if (auto runs = runtime.active_run_lock.lock()) {
            for (auto& [session_id, run] : pellion_turn_host(runtime).active_runs) {
                if (!run.cancel) continue;
                if (run.launch_state) (void)cancel_pellion_run_at_resume_gate(*run.launch_state, run.cancel);
                else run.cancel->store(true);
            }
        }
    }
    platform::terminate_all_owned_processes(grace);
}

bool is_pellion_account_generation_current(PellionRuntime& runtime, std::string_view account_ref,
                                           std::uint64_t generation) {
    auto guard = runtime.generation_lock.lock();
    if (!guard) return false;
    auto found = runtime.account_generations.find(std::string(account_ref));
    return (found == runtime.account_generations.end() ? 0 : found->second) == generation;
}

PellionLaunchOutcome launch_pellion_runtime_process(const PellionLaunchRequest& request, PellionLaunchState& state) {
    std::function<void()> release;
    if (request.reserve) {
        auto reservation = request.reserve();
        if (!reservation) return PellionLaunchFailed{reservation.error()};
        release = std::move(*reservation);
    }
    // The reservation goes back unless an owned process took it over.
    struct ReleaseUnlessTaken {
        std::function<void()>& release;
        ~ReleaseUnlessTaken() {
            if (release) release();
        }
    } release_guard{release};

    {
        auto guard = state.lock.lock();
        if (!guard) return PellionLaunchFailed{std::string(pellion_poisoned::launch_state)};
        if (state.phase != PellionLaunchPhase::idle) return PellionLaunchFailed{"Pellion runtime launch was not reserved."};
        set_phase(state, PellionLaunchPhase::reserved);
    }
    if (request.before_start) request.before_start();
    if (!turn_is_current(request) || !turn_is_current(request)) {
        finish_pellion_launch(state);
        return PellionLaunchCancelled{};
    }

    platform::ProcessSpec spec;
    spec.argv = {request.command.program.string()};
    spec.argv.insert(spec.argv.end(), request.command.arguments.begin(), request.command.arguments.end());
    for (const auto& [name, value] : request.command.environment) spec.environment.push_back({name, value});
    spec.working_directory = request.command.working_directory;
    spec.memory_limit_bytes = pellion_runtime_memory_limit();
    auto child = platform::OwnedProcess::start_held(spec);
    if (!child) {
        finish_pellion_launch(state);
        return PellionLaunchFailed{"Pellion could not start its runtime process: " + child.error()};
    }
    auto owned = std::make_shared<PellionOwnedProcess>();
    owned->child = std::move(*child);
    owned->release_reservation = std::exchange(release, nullptr);

    {
        auto guard = state.lock.lock();
        if (!guard) return PellionLaunchUncertain{"Pellion launch-state lock was poisoned after process ownership."};
        if (state.phase != PellionLaunchPhase::reserved)
            return PellionLaunchUncertain{"Pellion launch state changed before process ownership was published."};
        state.phase = PellionLaunchPhase::owned;
        state.owned = owned;
        state.changed.notify_all();
    }
    if (request.before_resume) request.before_resume();

    std::optional<PoisonableMutex::Guard> gate;
    {
        auto taken = state.resume_gate.lock();
        if (!taken) return PellionLaunchUncertain{"Pellion resume gate was poisoned after process ownership."};
        gate.emplace(std::move(*taken));
    }
    if (!turn_is_current(request)) {
        gate.reset();
        auto terminated = terminate_owned_pellion_runtime_process(*owned, 3s);
        if (!terminated) return PellionLaunchUncertain{terminated.error()};
        finish_pellion_launch(state);
        return PellionLaunchCancelled{};
    }
    Status resumed;
    {
        auto process_guard = owned->lock.lock();
        if (!process_guard) resumed = fail(std::string(pellion_poisoned::owned_process));
        else if (auto done = owned->child->resume(); !done) {
            // The Linux form of the status code: the errno as eight hexadecimal digits.
            char code[9];
            std::snprintf(code, sizeof code, "%08X", static_cast<unsigned>(errno));
            resumed = fail(std::string("Pellion could not resume its exact owned runtime process (NTSTATUS 0x") + code +
                           ").");
        }
    }
    gate.reset();
    if (!resumed) {
        auto terminated = terminate_owned_pellion_runtime_process(*owned, 3s);
        if (!terminated) return PellionLaunchUncertain{resumed.error() + "; cleanup failed: " + terminated.error()};
        finish_pellion_launch(state);
        return PellionLaunchFailed{resumed.error()};
    }
    return PellionLaunched{owned, owned->child->stdin_fd(), owned->child->stdout_fd(), owned->child->stderr_fd()};
}

}  // namespace orvel
