#include "maintenance/pending_wipe.h"

#include "maintenance/wipe_everything.h"
#include "workspace/workspace_paths.h"

namespace orvel {

std::optional<std::string> finish_pending_wipe() {
    auto services = standard_pending_wipe_services();
    services.resolve_workspace_root = [] { return resolve_workspace_root(); };
    return finish_pending_wipe(services);
}

}  // namespace orvel
