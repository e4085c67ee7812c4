#pragma once
// The network side of the updater: the manifest and the installer from the
// maker's update host, first with the built-in HTTPS client, then with curl, and
// a refused sign-in retried once with a refreshed session token.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "maintenance/update_url_rules.h"

namespace orvel {

struct UpdateTransport {
    std::string host;
    // Looked up on PATH unless it holds a "/".
    std::string curl_program = "curl";
    // Tests only: a CA both clients trust besides the system's.
    std::optional<std::filesystem::path> extra_ca_file;
    // The private folder for downloads; made on first use.
    std::function<Result<std::filesystem::path>()> download_folder;
};
// The update host setting, curl from PATH, ORVEL_TEST_UPDATE_CA_FILE and
// update_download_folder().
UpdateTransport standard_update_transport();
// <user cache>/com.vaskerune.orvelos/updates, 0700, owned by this user, no link.
Result<std::filesystem::path> update_download_folder();

struct UpdateSession {
    std::function<std::optional<std::string>()> read_token;
    std::function<std::optional<std::string>(std::string_view stale)> refresh_token;
};

std::string describe_update_tool_failure(std::string_view standard_error, std::string_view standard_output,
                                         std::string_view fallback, const std::optional<std::string>& token);

// The authorization goes to curl's standard input as a config line; a curl that
// does not take all of it fails "Unable to authorize the curl download.", ended
// and reaped when it is still running.
Status download_update_with_curl(const UpdateTransport& transport, std::string_view url,
                                 const std::filesystem::path& destination, int time_limit_seconds,
                                 const std::optional<std::string>& token);

// The given URL normalised, then the bare host's form of a "www." URL.
Result<std::vector<std::string>> update_manifest_candidates(std::string_view url, std::string_view host);

Result<nlohmann::ordered_json> fetch_update_manifest(const UpdateTransport& transport,
                                                     const std::vector<std::string>& candidates,
                                                     const std::optional<std::string>& token);

// The installer saved at `destination`, or why not.
Status download_update_installer(const UpdateTransport& transport, std::string_view url,
                                 const std::filesystem::path& destination, const std::optional<std::string>& token);

// Runs the operation with the session's token; a refused sign-in with a token is
// tried once more with a refreshed one. Failures never carry either token.
template <class T, class Operation>
Result<T> with_update_sign_in_retry(const UpdateSession& session, Operation&& operation) {
    const std::optional<std::string> token = session.read_token ? session.read_token() : std::nullopt;
    Result<T> first = operation(token);
    if (first) return first;
    if (!token || first.error() != kUpdateSignInRequired) return fail(redact_update_token(first.error(), token));
    const auto fresh = session.refresh_token ? session.refresh_token(*token) : std::nullopt;
    if (!fresh || *fresh == *token) return fail(std::string(kUpdateSignInRequired));
    Result<T> second = operation(fresh);
    if (second) return second;
    return fail(redact_update_token(redact_update_token(second.error(), token), fresh));
}

// The manifest document as served, or an error; no version decision.
Result<nlohmann::ordered_json> check_update_manifest(const UpdateTransport& transport, const UpdateSession& session,
                                                     std::string_view url);

}  // namespace orvel
