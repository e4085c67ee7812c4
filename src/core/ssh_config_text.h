#pragma once
// The user's SSH client configuration, a source of host names for the
// local-network scan.
#include <cstddef>
#include <string>

namespace orvel {

// The most read: a larger file counts as unreadable.
inline constexpr std::size_t kSshConfigTextMaxBytes = 1024 * 1024;

// $HOME/.ssh/config read whole as UTF-8 text; "" when HOME is unset or blank,
// the file is missing, unreadable, not a regular file (a link to one is
// followed; a FIFO is never waited on), larger than the limit or not UTF-8.
std::string read_ssh_config_text();

}  // namespace orvel
