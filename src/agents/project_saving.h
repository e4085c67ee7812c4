#pragma once
// The write of save_project: the input cleaned and checked, then the row and
// its receipt in one immediate transaction, the revision read inside it.
#include <cstdint>
#include <optional>
#include <string>

#include "agents/agent_command_inputs.h"
#include "agents/project_record.h"
#include "core/result.h"
#include "workspace/workspace_db.h"

namespace orvel {

// Name 1-200 characters, goal at most 1,000, status "registered" when blank and
// otherwise checked; the id as sent or a new "project-" id; this installation
// both origin and source. The revision is left to the write.
Result<ProjectRecord> clean_project_input(const ProjectInput& input, const std::string& owner_account_ref,
                                          const std::string& device_id, const std::string& now);

// The row's revision when `owner` owns it; nothing when there is no such row.
Result<std::optional<std::int64_t>> read_owned_project_revision(WorkspaceDatabase& db, const std::string& id,
                                                                const std::string& owner);

// BEGIN IMMEDIATE; the next revision (1, or one past the owner's, saturating);
// the upsert, refused for a row of another account; the "project.saved"
// receipt; COMMIT. A failure rolls both back. Returns the revision written;
// the record's own is not read.
Result<std::int64_t> write_project_with_receipt(WorkspaceDatabase& db, const ProjectRecord& project);

}  // namespace orvel
