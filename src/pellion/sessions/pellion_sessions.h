#pragma once
// Coding sessions of the signed-in account: create (local folder, or a folder on
// another computer checked over ssh), delete, rename and archive.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "pellion/pellion_records.h"

namespace orvel {

struct PellionRuntime;

struct PellionSessionRequest {
    std::string project_path;
    std::optional<std::string> source_host;
    std::optional<std::string> local_path;
    std::optional<std::string> title;
};

// "New session" when the folder has no usable last component.
std::string pellion_session_default_title(std::string_view project_path);

Result<CodingSession> create_pellion_session(PellionRuntime& runtime, const PellionSessionRequest& request);
// Refused while a run is active or turns wait; the journal and job folders stay.
Status delete_pellion_session(PellionRuntime& runtime, std::string_view session_id);
// The first 120 characters of the trimmed title.
Result<CodingSession> rename_pellion_session(PellionRuntime& runtime, std::string_view session_id,
                                             std::string_view title);
Result<CodingSession> set_pellion_session_archived(PellionRuntime& runtime, std::string_view session_id,
                                                   bool archived);

}  // namespace orvel
