#pragma once
// Where the coding runtimes can run and how ready they are: this computer and the
// SSH machines the front end names, the choices of a native turn, and usage.
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "core/result.h"
#include "pellion/pellion_host_views.h"

namespace orvel {

struct PellionRuntime;

// This computer's entry of a survey, from the readiness cache (Hermes probed afresh).
PellionRuntimeHost survey_this_computer(PellionRuntime& runtime);
// One machine's entry of a survey: it waits on that machine, up to the SSH deadline.
PellionRuntimeHost survey_pellion_machine(const RuntimeHostRequest& machine, bool force);

using PellionMachineProbe = std::function<PellionRuntimeHost(const RuntimeHostRequest& machine, bool force)>;

// One survey answered as its pieces come, from any thread and in any order:
// this computer's entry and each machine's; the last piece in answers with this
// computer first, then the machines in request order. A machine whose probe
// throws is unreachable with the reason, as a failed check is; only this
// computer's own survey failing fails the answer. Each entry, this computer's
// too, can be told as it comes, so a screen shows it before the slowest machine answers.
class PellionRuntimeHostSurvey {
public:
    using Answer = std::function<void(Result<std::vector<PellionRuntimeHost>>)>;
    // Told of each entry as it comes, before the answer, from the thread that surveyed it.
    using MachineAnswered = std::function<void(const PellionRuntimeHost&)>;

    PellionRuntimeHostSurvey(std::vector<RuntimeHostRequest> machines, bool force, Answer answer,
                             MachineAnswered machine_answered = nullptr);
    PellionRuntimeHostSurvey(const PellionRuntimeHostSurvey&) = delete;
    PellionRuntimeHostSurvey& operator=(const PellionRuntimeHostSurvey&) = delete;

    std::size_t machine_count() const { return machines_.size(); }
    void survey_this_computer(PellionRuntime& runtime);
    void survey_machine(std::size_t index, const PellionMachineProbe& probe = survey_pellion_machine);
    // The machine's entry when an unforced survey has it without waiting on the machine
    // (the minute's cached answer): true once it arrived, false when only a probe can give it.
    bool survey_machine_without_waiting(std::size_t index);

private:
    void arrived(std::size_t at, PellionRuntimeHost host);

    const std::vector<RuntimeHostRequest> machines_;
    const bool force_;
    Answer answer_;
    MachineAnswered machine_answered_;
    std::mutex mutex_;
    std::vector<PellionRuntimeHost> hosts_;
    std::size_t left_;
    bool failed_ = false;
};

// This computer first, then each machine in request order (probed at once).
std::vector<PellionRuntimeHost> survey_pellion_runtime_hosts(PellionRuntime& runtime,
                                                             const std::vector<RuntimeHostRequest>& machines,
                                                             bool force);

// The provider option, then Claude Code, Codex, Grok CLI and Hermes.
std::vector<PellionRuntimeOption> discover_pellion_native_runtime_options(PellionRuntime& runtime,
                                                                          PellionRuntimeOption provider_option);

}  // namespace orvel
