#pragma once
// The background-job drop box seen from the host: which files are requests or
// claimed requests, the request's name, and the checked request.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace orvel {

struct CheckedJobRequest {
    std::string request_id;
    std::string label;
    std::string command;
    std::filesystem::path cwd;
    std::uint64_t timeout_minutes = 90;
    bool wake_on_exit = true;
    bool operator==(const CheckedJobRequest&) const = default;
};

// Entries whose extension is exactly "json" (requests) or "request" (claimed
// requests), sorted by path; unreadable entries are skipped.
std::vector<std::filesystem::path> list_request_file_paths(const std::filesystem::path& requests_folder);
std::vector<std::filesystem::path> list_claimed_request_paths(const std::filesystem::path& acks_folder);

// The request id: the file stem as a canonical lower-case hyphenated UUID.
Result<std::string> parse_background_job_request_file_name(const std::filesystem::path& path);

// Reads and checks a request file against the session's project folder: the label
// (first 200 characters, or the first 120 of the command), the trimmed command, a
// working folder inside the project, the timeout clamped to 1..360 minutes.
Result<CheckedJobRequest> read_pellion_background_job_request(const std::filesystem::path& path,
                                                              std::string request_id,
                                                              const std::filesystem::path& project_path);

// "image/png" and the like from a path's extension, any letter case; nothing else.
std::optional<std::string> guess_attachment_media_type(const std::filesystem::path& path);

}  // namespace orvel
