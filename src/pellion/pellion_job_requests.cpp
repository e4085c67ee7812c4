#include "pellion/pellion_job_requests.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "pellion/attachments/pellion_attachments.h"
#include "pellion/pellion_records.h"
#include "pellion/pellion_runtime_text.h"

namespace orvel {

namespace {

// The part of the last component after its last dot; ".json" and ".." have none.
std::optional<std::string> extension_of(const std::filesystem::path& path) {
    const auto name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
    return name.substr(dot + 1);
}

std::vector<std::filesystem::path> list_with_extension(const std::filesystem::path& folder, std::string_view wanted) {
    std::vector<std::filesystem::path> paths;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return paths;
    for (auto at = entries; at != std::filesystem::directory_iterator(); at.increment(error)) {
        if (error) break;
        const auto extension = extension_of(at->path());
        if (extension && is_valid_utf8(*extension) && *extension == wanted) paths.push_back(at->path());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace

std::vector<std::filesystem::path> list_request_file_paths(const std::filesystem::path& requests_folder) {
    return list_with_extension(requests_folder, "json");
}

std::vector<std::filesystem::path> list_claimed_request_paths(const std::filesystem::path& acks_folder) {
    return list_with_extension(acks_folder, "request");
}

Result<std::string> parse_background_job_request_file_name(const std::filesystem::path& path) {
    const auto stem = path.stem().string();
    if (stem.empty() || !is_valid_utf8(stem)) return fail("Background-job request filename is invalid.");
    auto uuid = parse_pellion_uuid(stem);
    if (!uuid) return fail("Background-job request filename must be a UUID.");
    return *uuid;
}

Result<CheckedJobRequest> read_pellion_background_job_request(const std::filesystem::path& path,
                                                              std::string request_id,
                                                              const std::filesystem::path& project_path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("ORVEL could not read the background-job request: " + std::string(std::strerror(errno)));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto payload = JobRequestPayload_deserialize(text);
    if (!payload) return fail("Background-job request is not valid JSON: " + payload.error());

    CheckedJobRequest request;
    request.request_id = std::move(request_id);
    request.command = std::string(trim_unicode_whitespace(payload->command));
    if (request.command.empty()) return fail("Background-job command must not be empty.");
    request.label = std::string(utf8_prefix_scalars(trim_unicode_whitespace(payload->label), 200));
    if (request.label.empty()) request.label = std::string(utf8_prefix_scalars(request.command, 120));

    std::error_code error;
    const auto project = std::filesystem::canonical(project_path, error);
    if (error)
        return fail("Background-job project path is unavailable (" + project_path.string() + "): " + error.message());
    const std::filesystem::path given(std::string(trim_unicode_whitespace(payload->cwd)));
    const auto joined = given.is_absolute() ? given : project / given;
    const auto cwd = std::filesystem::canonical(joined, error);
    if (error)
        return fail("Background-job working directory is unavailable (" + joined.string() + "): " + error.message());
    if (!pellion_path_lies_within(cwd, project) || !std::filesystem::is_directory(cwd, error))
        return fail("Background-job working directory must stay inside the project path (" + project.string() + ").");
    request.cwd = cwd;
    request.timeout_minutes = std::clamp<std::uint64_t>(payload->timeout_minutes, 1, 360);
    request.wake_on_exit = payload->wake_on_exit;
    return request;
}

// The attachment's guess and the preview's check read one table.
std::optional<std::string> guess_attachment_media_type(const std::filesystem::path& path) {
    return pellion_image_media_type_for_path(path);
}

}  // namespace orvel
