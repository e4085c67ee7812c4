#pragma once
// The read-only probe of run_status_check: over ssh with a fixed POSIX script
// when the machine has a target, on this computer when it is this computer,
// else nothing. Every failure is an outcome, recorded like a success.
#include <string>

#include "core/result.h"
#include "workspace/workspace_db.h"
#include "workspace/workspace_registry_rows.h"

namespace orvel {

struct MachineStatusOutcome {
    std::string status;
    std::string result;  // the receipt's result
    std::string proof;
};

// The script "sh -lc" runs on the remote host: ten key=value entries.
extern const std::string_view kRemoteStatusProbeScript;
// Its counterpart on this computer: hostname, os, kernel, user and cwd.
extern const std::string_view kLocalStatusProbeScript;

MachineStatusOutcome probe_machine_status(const MachineRecord& machine);

// In one transaction, the status written to the row while it is still the machine
// that was checked (a save since leaves it alone), then the "Machine Status Check"
// receipt.
Status record_machine_status(WorkspaceDatabase& db, const MachineRecord& machine, const MachineStatusOutcome& outcome,
                             const std::string& now);

}  // namespace orvel
