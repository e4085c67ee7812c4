#pragma once
// What readers are shown of a record. Standard records as written; any other
// record with its content replaced, so listings never reveal sealed or
// quarantined legacy content.
#include <string>
#include <string_view>

#include "memory/store/memory_record.h"

namespace orvel {

// A standard record unchanged; a sensitive record in its protected form (title
// "Protected memory", empty markdown) marked "protected"; every other record
// marked "quarantined" and titled "Quarantined legacy memory". Never fails.
MemoryRecord project_memory_record_view(MemoryRecord record);

// The text unchanged, or "cognition error details are protected" when it holds
// credential material. Applied when a job's error is stored and when it is read.
std::string protect_cognition_error_text(std::string_view text);

}  // namespace orvel
