#include "pellion/pellion_runtime.h"

namespace orvel {

Result<std::shared_ptr<PellionRuntime>> create_pellion_runtime(const std::filesystem::path& root,
                                                               std::shared_ptr<MemoryCommandState> memory) {
    auto runtime = std::make_shared<PellionRuntime>();
    runtime->workspace_root = root;
    runtime->memory = std::move(memory);
    return runtime;
}

// No runtime process can be started yet, so stopping only raises the flag.
void stop_pellion_runtime(PellionRuntime& runtime) { runtime.stopping.store(true); }

// No session can run yet, so an account change has nothing to stop.
Status stop_pellion_for_account_authority_change(PellionRuntime&, std::string_view) { return {}; }

}  // namespace orvel
