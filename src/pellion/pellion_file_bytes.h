#pragma once
// Whole reads and writes of an open file descriptor, retried on interruption;
// errors are the operating system's text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel {

Status write_pellion_fd_bytes(int fd, std::string_view bytes);
// Everything to the end; nothing once it holds more than `limit` bytes.
Result<std::optional<std::string>> read_pellion_fd_bytes(int fd, std::size_t limit);

}  // namespace orvel
