#include "scheduler/scheduler_schema.h"

namespace orvel {

Status init_scheduler_schema(WorkspaceDatabase&) { return {}; }

}  // namespace orvel
