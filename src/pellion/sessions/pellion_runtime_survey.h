#pragma once
// Where the coding runtimes can run and how ready they are: this computer and the
// SSH machines the front end names, the choices of a native turn, and usage.
#include <vector>

#include "core/result.h"
#include "pellion/pellion_host_views.h"

namespace orvel {

struct PellionRuntime;

// This computer first, then each machine in request order (probed at once).
std::vector<PellionRuntimeHost> survey_pellion_runtime_hosts(PellionRuntime& runtime,
                                                             const std::vector<RuntimeHostRequest>& machines,
                                                             bool force);

// The provider option, then Claude Code, Codex, Grok CLI and Hermes.
std::vector<PellionRuntimeOption> discover_pellion_native_runtime_options(PellionRuntime& runtime,
                                                                          PellionRuntimeOption provider_option);

}  // namespace orvel
