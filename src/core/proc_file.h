#pragma once
// A file of /proc read as it is now, with plain reads. A process that ends
// while one of its files is read makes the read fail (ESRCH), which a stream
// reports by throwing; here it is simply none.
#include <optional>
#include <string>

namespace orvel {

// The whole text; none when it cannot be opened or read to its end.
std::optional<std::string> read_proc_file(const std::string& path);

}  // namespace orvel
