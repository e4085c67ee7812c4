#include "maintenance/update_transport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cerrno>
#include <chrono>

#include "core/ids.h"
#include "core/json.h"
#include "core/process_exit.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/http_client.h"
#include "platform/private_folder.h"
#include "platform/process.h"

namespace orvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCurlLabel = "curl: ";
// How the built-in client words a request that got no answer.
constexpr std::string_view kClientRequestFailed = "HTTP request failed: ";
// How run_process words a child that stopped taking its standard input.
constexpr std::string_view kStdinWriteFailure = "Unable to write stdin for ";
// A manifest is a few hundred bytes; a body past this is no manifest.
constexpr std::size_t kManifestMaxBytes = 8u << 20;
// What of a refusal's body is kept to look for the sign-in marker.
constexpr std::size_t kRefusalBodyMaxBytes = 64u << 10;

struct AttemptKind {
    std::chrono::seconds client_limit;
    bool wants_json;
    std::string_view label;
    std::string_view send_failure;
    std::string_view body_failure;
    int curl_limit_seconds;
};
constexpr AttemptKind kManifestAttempt{std::chrono::seconds(20), true, "Update manifest",
                                       "Unable to reach update manifest: ", "Unable to read update manifest: ", 30};
constexpr AttemptKind kInstallerAttempt{std::chrono::seconds(120), false, "Update installer",
                                        "Unable to download update installer: ", "Unable to read update installer: ",
                                        180};

// Bytes decoded from UTF-8 with each ill-formed sequence replaced.
std::string lossy_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    for (std::size_t at = 0; at < bytes.size();) {
        const auto decoded = utf8::decode_at(bytes, at);
        utf8::append(out, decoded.scalar);
        at += decoded.length;
    }
    return out;
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// What an answer with this status says, in the words of both attempts.
std::string answered(int status) { return "the server answered " + platform::http_reason_phrase(status); }

// The built-in client's failure without the layers that repeat what failed: the cause alone.
std::string client_cause(std::string_view error, const AttemptKind& kind) {
    std::string cause(error);
    if (cause.starts_with(kind.send_failure)) cause.erase(0, kind.send_failure.size());
    if (cause.starts_with(kClientRequestFailed)) cause.erase(0, kClientRequestFailed.size());
    const std::string status_prefix = std::string(kind.label) + " returned ";
    if (cause.starts_with(status_prefix)) cause = "the server answered " + cause.substr(status_prefix.size());
    return cause;
}

// curl's failure without its own "curl: (N) " prefix; a refused request reads as the client's.
std::string curl_cause(std::string_view error) {
    std::string cause(error);
    if (cause.starts_with(kCurlLabel)) cause.erase(0, kCurlLabel.size());
    if (cause.starts_with("(")) {
        const auto close = cause.find(") ");
        if (close != std::string::npos && close > 1 &&
            std::all_of(cause.begin() + 1, cause.begin() + static_cast<std::ptrdiff_t>(close),
                        [](char c) { return c >= '0' && c <= '9'; }))
            cause.erase(0, close + 2);
    }
    constexpr std::string_view kRefused = "The requested URL returned error: ";
    if (cause.starts_with(kRefused)) {
        int status = 0;
        for (const char c : std::string_view(cause).substr(kRefused.size())) {
            if (c < '0' || c > '9' || status > 999) {
                status = 0;
                break;
            }
            status = status * 10 + (c - '0');
        }
        if (status >= 100) return answered(status);
    }
    return cause;
}

// A cause as compared with another: its host and how long a connection took left out, so the
// same failure at the "www." and the bare address, or in both attempts, counts as one.
std::string reason_key(std::string cause, std::string_view host) {
    replace_all(cause, host, "\x01");
    for (auto at = cause.find(" after "); at != std::string::npos; at = cause.find(" after ", at + 1)) {
        auto end = at + 7;
        while (end < cause.size() && cause[end] >= '0' && cause[end] <= '9') ++end;
        if (end > at + 7 && std::string_view(cause).substr(end).starts_with(" ms")) cause.erase(at, end + 3 - at);
    }
    return cause;
}

// Both attempts' causes, the second only when it tells something the first did not.
std::string attempt_causes(const std::string& client, const std::optional<std::string>& curl, std::string_view host) {
    if (!curl || reason_key(*curl, host) == reason_key(client, host)) return client;
    return client + "; " + std::string(kCurlLabel) + *curl;
}

// One sentence: what could not be done, where, and why.
std::string failure_sentence(std::string_view lead, std::string_view url, std::string causes) {
    std::string out = std::string(lead) + " " + std::string(url) + ": " + causes;
    if (!out.ends_with('.')) out += '.';
    return out;
}

// The built-in client's attempt: the body as text, or (with a destination) the
// body written to that new file.
Result<std::string> client_attempt(const UpdateTransport& transport, std::string_view url,
                                   const std::optional<std::string>& token, const AttemptKind& kind,
                                   const std::optional<fs::path>& destination) {
    TRY(validate_update_url(url, transport.host));
    platform::HttpRequest request;
    request.url = std::string(url);
    request.total_timeout = kind.client_limit;
    request.connect_timeout = kind.client_limit;
    if (transport.extra_ca_file) request.extra_ca_file = transport.extra_ca_file->string();
    if (kind.wants_json) request.headers.push_back({"accept", "application/json"});
    if (auto authorization = update_authorization_value(url, token, transport.host))
        request.headers.push_back({"Authorization", *authorization});
    // Redirects are not followed here: curl follows https ones, keeping the token to its host.
    request.follow_redirects = false;

    int status = 0;
    bool head_seen = false;
    std::string kept;
    std::string save_error;
    int file = -1;
    request.on_head = [&](int code, const std::vector<platform::HttpHeader>&) {
        head_seen = true;
        status = code;
        if (destination && code >= 200 && code <= 299) {
            file = ::open(destination->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
            if (file < 0) {
                save_error = platform::errno_text(errno);
                return false;
            }
        }
        return true;
    };
    request.on_body_chunk = [&](std::string_view chunk) {
        if (status < 200 || status > 299) {
            if (kept.size() < kRefusalBodyMaxBytes) kept.append(chunk.substr(0, kRefusalBodyMaxBytes - kept.size()));
            return true;
        }
        if (file < 0) {
            if (kept.size() + chunk.size() > kManifestMaxBytes) {
                save_error.clear();
                return false;
            }
            kept.append(chunk);
            return true;
        }
        while (!chunk.empty()) {
            const ssize_t written = ::write(file, chunk.data(), chunk.size());
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                save_error = platform::errno_text(errno);
                return false;
            }
            chunk.remove_prefix(static_cast<std::size_t>(written));
        }
        return true;
    };
    // A quit abandons the transfer; what it saved counts for nothing.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    request.should_cancel = [stopped] { return stopped->load(); };
    const StopAtExit stop_at_exit([stopped] { stopped->store(true); });
    auto response = platform::send(request);
    if (file >= 0) {
        if (response && ::fsync(file) != 0 && save_error.empty()) save_error = platform::errno_text(errno);
        ::close(file);
    }
    if (!save_error.empty()) return fail("Unable to save update installer: " + save_error);
    if (!response) {
        if (!head_seen) return fail(std::string(kind.send_failure) + response.error());
        if (status >= 200 && status <= 299) return fail(std::string(kind.body_failure) + response.error());
    }
    if (status >= 200 && status <= 299) return kept;
    if (status == 401 && kept.find("orvel_os_auth_required") != std::string::npos)
        return fail(std::string(kUpdateSignInRequired));
    return fail(std::string(kind.label) + " returned " + platform::http_reason_phrase(status));
}

bool is_non_empty_regular_file(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

}  // namespace

Result<fs::path> update_download_folder() {
    const auto cache = TRY(platform::user_cache_folder());
    const fs::path folder = cache / "com.vaskerune.orvelos" / "updates";
    TRY(platform::ensure_private_folder(folder));
    return folder;
}

UpdateTransport standard_update_transport() {
    UpdateTransport transport;
    transport.host = update_host();
    const std::string ca = setting_or("ORVEL_TEST_UPDATE_CA_FILE", "");
    if (!ca.empty()) transport.extra_ca_file = fs::path(ca);
    transport.download_folder = update_download_folder;
    return transport;
}

std::string describe_update_tool_failure(std::string_view standard_error, std::string_view standard_output,
                                         std::string_view fallback, const std::optional<std::string>& token) {
    const std::string error_text = lossy_utf8(standard_error);
    const std::string output_text = lossy_utf8(standard_output);
    if (is_update_sign_in_required(error_text) || is_update_sign_in_required(output_text))
        return std::string(kUpdateSignInRequired);
    for (const auto* text : {&error_text, &output_text}) {
        std::string trimmed = redact_update_token(std::string(trim_unicode_whitespace(*text)), token);
        trimmed = std::string(trim_unicode_whitespace(trimmed));
        if (!trimmed.empty()) return trimmed;
    }
    return std::string(fallback);
}

Status download_update_with_curl(const UpdateTransport& transport, std::string_view url,
                                 const fs::path& destination, int time_limit_seconds,
                                 const std::optional<std::string>& token) {
    TRY(validate_update_url(url, transport.host));
    platform::ProcessSpec spec;
    // https only, redirects included; curl itself keeps a custom Authorization to the first host.
    spec.argv = {transport.curl_program, "-fL", "-sS", "--proto", "=https", "--proto-redir", "=https",
                 "--connect-timeout", "20", "--max-time", std::to_string(time_limit_seconds), "-o",
                 destination.string()};
    const auto authorization = update_authorization_value(url, token, transport.host);
    if (authorization) {
        spec.argv.insert(spec.argv.end(), {"--config", "-"});
        // The token travels on standard input only, never on the command line.
        spec.stdin_text = "header = \"Authorization: " + *authorization + "\"\n";
    }
    spec.argv.emplace_back(url);
    if (transport.extra_ca_file) spec.environment.push_back({"CURL_CA_BUNDLE", transport.extra_ca_file->string()});
    spec.timeout = std::chrono::seconds(time_limit_seconds + 30);
    // A curl that did not take the whole header must not go on without it: it is
    // ended and reaped, and its download, if any, counts for nothing.
    spec.fail_on_stdin_write_error = authorization.has_value();
    // A quit ends the download's group; its file counts for nothing.
    const platform::CancelToken quit;
    spec.cancel = quit;
    const StopAtExit stop_at_exit([quit] { quit.cancel(); });
    auto finished = platform::run_process(spec);
    if (authorization && ((!finished && finished.error().starts_with(kStdinWriteFailure)) ||
                          (finished && finished->stdin_incomplete)))
        return fail("Unable to authorize the curl download.");
    if (!finished) return fail("Unable to start curl download: " + redact_update_token(finished.error(), token));
    if (finished->exit_code == 0 && is_non_empty_regular_file(destination)) return {};
    return fail(describe_update_tool_failure(finished->standard_error, finished->standard_output,
                                             "curl completed without producing a download file.", token));
}

Result<std::vector<std::string>> update_manifest_candidates(std::string_view url, std::string_view host) {
    auto parsed = TRY(validate_update_url(url, host));
    std::vector<std::string> candidates{parsed.serialize()};
    if (parsed.host == "www." + std::string(host)) {
        parsed.host = std::string(host);
        const std::string bare = parsed.serialize();
        if (bare != candidates.back()) candidates.push_back(bare);
    }
    return candidates;
}

Result<nlohmann::ordered_json> fetch_update_manifest(const UpdateTransport& transport,
                                                     const std::vector<std::string>& candidates,
                                                     const std::optional<std::string>& token) {
    // Each failed candidate: its address, its host and why it failed. A later candidate that failed
    // for the same reason (its own host aside) is not said again.
    struct Record {
        std::string url, host, causes;
    };
    std::vector<Record> records;
    for (const auto& candidate : candidates) {
        std::optional<std::string> body;
        std::string client;
        std::optional<std::string> curl;
        std::optional<std::string> unreadable;
        auto fetched = client_attempt(transport, candidate, token, kManifestAttempt, std::nullopt);
        if (fetched) {
            body = std::move(*fetched);
        } else if (fetched.error() == kUpdateSignInRequired) {
            return fetched;
        } else {
            client = client_cause(fetched.error(), kManifestAttempt);
            auto folder = transport.download_folder ? transport.download_folder()
                                                    : Result<fs::path>(fail("no download folder"));
            Status downloaded = folder ? Status{} : Status(fail("Unable to create update download directory: " + folder.error()));
            fs::path temporary;
            if (folder) {
                temporary = *folder / ("orvel-update-manifest-" + new_uuid_v4_hyphenated() + ".json");
                downloaded = download_update_with_curl(transport, candidate, temporary, kManifestAttempt.curl_limit_seconds,
                                                       token);
            }
            if (downloaded) {
                auto text = platform::read_private_file(temporary);
                remove_quietly(temporary);
                if (text) body = std::move(*text);
                else unreadable = "Unable to read curl manifest download: " + text.error();
            } else {
                if (!temporary.empty()) remove_quietly(temporary);
                if (downloaded.error() == kUpdateSignInRequired) return fail(downloaded.error());
                curl = curl_cause(downloaded.error());
            }
        }
        if (!body) {
            const auto parsed_url = validate_update_url(candidate, transport.host);
            const std::string host = parsed_url ? parsed_url->host.value_or("") : std::string();
            records.push_back({candidate, host, unreadable ? *unreadable : attempt_causes(client, curl, host)});
            continue;
        }
        auto parsed = parse_json_strict_ordered(*body);
        if (!parsed) return fail("Update manifest from " + candidate + " was not valid JSON: " + parsed.error());
        return std::move(*parsed);
    }
    if (records.empty()) return fail("Unable to reach update manifest.");
    const auto same_reason = [](const Record& a, const Record& b) {
        return reason_key(a.causes, a.host) == reason_key(b.causes, b.host);
    };
    std::string causes = records.front().causes;
    for (std::size_t i = 1; i < records.size(); ++i)
        if (!same_reason(records[i], records.front()))
            causes += (causes.ends_with('.') ? " At " : "; at ") + records[i].url + ": " + records[i].causes;
    return fail(failure_sentence("Unable to reach update manifest at", records.front().url, causes));
}

Status download_update_installer(const UpdateTransport& transport, std::string_view url,
                                 const fs::path& destination, const std::optional<std::string>& token) {
    remove_quietly(destination);
    auto fetched = client_attempt(transport, url, token, kInstallerAttempt, destination);
    if (fetched) return {};
    remove_quietly(destination);
    if (fetched.error() == kUpdateSignInRequired) return fail(fetched.error());
    const std::string client = client_cause(fetched.error(), kInstallerAttempt);
    auto downloaded = download_update_with_curl(transport, url, destination, kInstallerAttempt.curl_limit_seconds, token);
    if (downloaded) return {};
    remove_quietly(destination);
    if (downloaded.error() == kUpdateSignInRequired) return downloaded;
    const auto parsed_url = validate_update_url(url, transport.host);
    return fail(failure_sentence("Unable to download update installer from", url,
                                 attempt_causes(client, curl_cause(downloaded.error()),
                                                parsed_url ? parsed_url->host.value_or("") : std::string())));
}

Result<nlohmann::ordered_json> check_update_manifest(const UpdateTransport& transport, const UpdateSession& session,
                                                     std::string_view url) {
    const auto candidates = TRY(update_manifest_candidates(url, transport.host));
    return with_update_sign_in_retry<nlohmann::ordered_json>(
        session, [&](const std::optional<std::string>& token) { return fetch_update_manifest(transport, candidates, token); });
}

}  // namespace orvel
