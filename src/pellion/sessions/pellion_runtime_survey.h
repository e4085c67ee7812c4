#pragma once
// Where the coding runtimes can run and how ready they are: this computer and the
// SSH machines the front end names, the choices of a native turn, and usage.
#include <vector>

#include "core/result.h"
#include "pellion/pellion_host_views.h"

namespace orvel {

struct PellionRuntime;

// This computer's entry of a survey, from the readiness cache (Hermes probed afresh).
PellionRuntimeHost survey_this_computer(PellionRuntime& runtime);
// One machine's entry of a survey: it waits on that machine, up to the SSH deadline.
PellionRuntimeHost survey_pellion_machine(const RuntimeHostRequest& machine, bool force);

// This computer first, then each machine in request order (probed at once).
std::vector<PellionRuntimeHost> survey_pellion_runtime_hosts(PellionRuntime& runtime,
                                                             const std::vector<RuntimeHostRequest>& machines,
                                                             bool force);

// The provider option, then Claude Code, Codex, Grok CLI and Hermes.
std::vector<PellionRuntimeOption> discover_pellion_native_runtime_options(PellionRuntime& runtime,
                                                                          PellionRuntimeOption provider_option);

}  // namespace orvel
