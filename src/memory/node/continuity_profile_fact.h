#pragma once
// A profile fact record arriving from the paired phone, checked for agreement
// between its stable id and its data, its value redacted, and the data members
// the desktop's own writers set filled in. Pure.
#include "core/result.h"
#include "memory/store/memory_record.h"

namespace orvel {

// Records that are not profile facts come back unchanged.
Result<MemoryRecord> normalize_continuity_profile_fact_record(MemoryRecord record);

}  // namespace orvel
