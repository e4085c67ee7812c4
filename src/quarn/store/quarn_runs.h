#pragma once
// The Quarn run record: reading a run, its cancellation flag and its exit reason.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "quarn/store/quarn_records.h"
#include "quarn/store/quarn_runtime_settings.h"

namespace orvel {

struct QuarnStore;

// "Unable to load Quarn run: " and the cause (an unknown run too).
Result<QuarnRun> read_quarn_run(QuarnStore& store, std::string_view run_id);

// True only when the stored flag is exactly 1.
Result<bool> read_quarn_run_cancellation_requested(QuarnStore& store, std::string_view run_id);

// Stores the reason with secrets redacted and returns the run read again.
Result<QuarnRun> record_quarn_run_exit_reason(QuarnStore& store, std::string_view run_id, std::string_view reason);

}  // namespace orvel
