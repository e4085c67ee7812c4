#pragma once
// The POSIX shell script the remote discovery probe runs over ssh.
#include <string_view>

namespace orvel {

std::string_view agent_discovery_script();

}  // namespace orvel
