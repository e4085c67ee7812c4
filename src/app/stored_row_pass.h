#pragma once
// The pass after a start over the sealed rows written since the last one: a
// start proves the stores' keys before it is ready and leaves these rows to
// this pass, which begins once the start is ready. What it proves is recorded
// a step at a time; a row it refuses stays the first one not proven, so the
// next start finds it (and every read refuses it meanwhile).
#include <filesystem>
#include <string>

#include "core/result.h"

namespace orvel {

// The pass itself, on its own connection to the workspace database.
Status run_stored_row_pass(const std::filesystem::path& root);

// Runs the pass on the thread "orvel-stored-row-pass" once the start is ready;
// a refusal or a failure is written to standard error.
Status spawn_stored_row_pass(const std::filesystem::path& root);

}  // namespace orvel
