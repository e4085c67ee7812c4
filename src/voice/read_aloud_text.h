#pragma once
// The release gate every text passes before it is spoken: no secrets, a size
// limit, Markdown flattened into plain sentences.
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel {

inline constexpr std::size_t kMaxReadAloudRawScalars = 16'000;
inline constexpr std::size_t kMaxReadAloudPreparedScalars = 8'000;

// Pure. The text is valid UTF-8 (it came through the JSON reader).
Result<std::string> prepare_read_aloud_text(std::string_view raw);

}  // namespace orvel
