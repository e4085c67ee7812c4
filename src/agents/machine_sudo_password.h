#pragma once
// The only reader of a machine's sudo password: the OS credential store entry
// its row names. The password goes to its caller alone, never into a text.
#include <string>

#include "core/result.h"
#include "workspace/workspace_registry_rows.h"

namespace orvel {

inline constexpr const char* kMachineSudoService = "ORVEL_OS_MACHINE_SUDO";

Result<std::string> load_machine_sudo_password(const MachineRecord& machine);

}  // namespace orvel
