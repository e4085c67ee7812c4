#pragma once
// One memory record as a Markdown note for a vault: front matter carrying every
// field, the title heading, the body, and a block of links and tags between markers.
#include <string>

#include "core/result.h"
#include "memory/store/memory_record.h"

namespace orvel {

// Only standard records without credential material render.
Result<std::string> render_memory_record_markdown(const MemoryRecord& record);

}  // namespace orvel
