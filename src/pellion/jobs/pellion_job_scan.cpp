#include "pellion/jobs/pellion_job_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "pellion/jobs/pellion_job_runner.h"
#include "pellion/pellion_governor.h"
#include "pellion/pellion_runtime.h"
#include "pellion/pellion_session_events.h"
#include "pellion/queue/pellion_resource_records.h"
#include "pellion/turns/pellion_session_driver.h"
#include "pellion/turns/pellion_session_workspace.h"
#include "pellion/turns/pellion_turn_host.h"
#include "platform/process.h"

namespace orvel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view scan_pressure_prefix = "resource_pressure:";
constexpr std::string_view scan_invalid_json_prefix = "Background-job request is not valid JSON: ";

// A folder of the drop box must be a real folder of this user that nobody else can
// enter; one that is ours but too open is closed again.
Status require_private_job_folder(const fs::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        return fail("ORVEL could not scan background-job requests: " + platform::errno_text(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return fail("ORVEL could not scan background-job requests: " + folder.string() +
                    " is not a private folder of this user.");
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return fail("ORVEL could not scan background-job requests: " + platform::errno_text(errno));
    return {};
}

// A request the host may act on: a regular file of this user with one link (no link
// to something else, no file another user dropped or hard-linked in).
bool is_private_request_file(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && info.st_nlink == 1;
}

bool is_private_request_path(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && is_private_request_file(info);
}

// Opened without following a link, then checked on the open file itself.
Status check_claimed_request_file(const fs::path& marker) {
    const int fd = ::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail("ORVEL could not read the background-job request: " + platform::errno_text(errno));
    struct stat info {};
    const bool ok = ::fstat(fd, &info) == 0 && is_private_request_file(info);
    ::close(fd);
    if (!ok) return fail("Background-job request is not a private regular file of this user.");
    return {};
}

// A request its writer may still be filling: changed less than a second ago.
bool request_may_still_be_written(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto age_ns = (static_cast<std::int64_t>(now.tv_sec) - info.st_mtim.tv_sec) * 1'000'000'000 +
                        (now.tv_nsec - info.st_mtim.tv_nsec);
    return age_ns < 1'000'000'000;
}

bool scan_entry_exists(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

Status write_ack_file(const fs::path& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(platform::errno_text(errno));
    std::size_t written = 0;
    while (written < text.size()) {
        auto n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return fail(platform::errno_text(error));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return fail(platform::errno_text(errno));
    return {};
}

// Only the host's own claim markers count: a stray "*.request" file never holds up claims.
std::vector<fs::path> list_own_claim_markers(const fs::path& acks) {
    auto markers = list_claimed_request_paths(acks);
    std::erase_if(markers, [](const fs::path& marker) { return !parse_pellion_claimed_request_name(marker); });
    return markers;
}

// Many names parse to one request id ("{U}.json", "U.json", upper case): a request
// answered under any of them was answered for all of them.
bool request_answered_before(const fs::path& acks, const std::string& name) {
    if (scan_entry_exists(acks / name)) return true;
    const auto id = parse_background_job_request_file_name(name);
    if (!id) return false;
    for (const auto& answered : list_request_file_paths(acks)) {
        const auto other = parse_background_job_request_file_name(answered.filename());
        if (other && *other == *id) return true;
    }
    return false;
}

// Whether the drop box holds a request or a claim a scan could start. A short volume
// defers only such work: a scan with nothing to start leaves the running turn, and the
// session's line, as they are.
bool job_request_waits(const fs::path& data_folder, std::string_view session_id) {
    if (!check_pellion_path_component(session_id)) return false;
    const auto job_dir = data_folder / "jobs" / std::string(session_id);
    return !list_request_file_paths(job_dir / "requests").empty() || !list_own_claim_markers(job_dir / "acks").empty();
}

std::string scan_deferral_reason(std::string_view text) {
    while (text.starts_with(scan_pressure_prefix)) text.remove_prefix(scan_pressure_prefix.size());
    return std::string(text);
}

}  // namespace

fs::path pellion_claim_marker_path(const fs::path& acks_folder, std::string_view name) {
    return acks_folder / ("." + std::string(name) + ".request");
}

std::optional<std::string> parse_pellion_claimed_request_name(const fs::path& marker) {
    const auto name = marker.filename().string();
    if (name.size() < 9 || !name.starts_with('.') || !name.ends_with(".request")) return std::nullopt;
    auto inner = name.substr(1, name.size() - 1 - 8);
    if (inner.size() < 5 || !inner.ends_with(".json")) return std::nullopt;
    return inner;
}

void write_pellion_deferred_ack(const fs::path& path, std::string_view reason) {
    const nlohmann::json note{
        {"accepted", false}, {"deferred", true}, {"observedAt", unix_time_millis_now()}, {"reason", std::string(reason)}};
    (void)write_ack_file(path, note.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<std::vector<BackgroundJob>> scan_pellion_background_job_requests(PellionRuntime& runtime,
                                                                        std::string_view owner_account_ref,
                                                                        std::string_view session_id,
                                                                        const PellionJobStarter& start) {
    const PellionJobStarter start_job = start ? start : PellionJobStarter(start_pellion_background_job);
    std::vector<BackgroundJob> started;
    auto any_job_running = [&]() -> Result<bool> {
        auto guard = TRY(lock_pellion(runtime.background_job_lock, pellion_poisoned::background_job));
        return !runtime.running_background_jobs.empty();
    };
    if (TRY(any_job_running())) return started;
    auto& host = pellion_turn_host(runtime);
    const auto headroom = check_pellion_resource_headroom(runtime, host.measure_headroom, 2);
    if (headroom.kind == PellionAssessmentKind::denial) {
        if (job_request_waits(runtime.paths.runtime_folder, session_id))
            defer_pellion_session_for_resources(runtime, owner_account_ref, session_id, headroom.text);
        return started;
    }
    auto scanner = TRY(lock_pellion(runtime.background_job_scanner_lock, pellion_poisoned::background_job_scanner));
    if (TRY(any_job_running())) return started;

    PellionSessionWorkspace workspace;
    {
        auto guard = TRY(lock_pellion(runtime.state_lock, pellion_poisoned::state));
        auto found = runtime.store.sessions.find(std::string(session_id));
        if (found == runtime.store.sessions.end() || found->second.owner_account_ref != owner_account_ref)
            return fail("The Pellion session is unavailable for background jobs.");
        workspace = TRY(resolve_pellion_session_workspace(found->second.session));
    }
    const fs::path project = pellion_workspace_working_folder(workspace, runtime.paths.runtime_folder);
    const fs::path job_dir = TRY(create_pellion_background_job_dirs(runtime.paths.runtime_folder.string(), session_id));
    const auto requests_folder = job_dir / "requests";
    const auto acks = job_dir / "acks";
    for (const auto& folder : {job_dir, requests_folder, acks}) TRY(require_private_job_folder(folder));

    std::error_code listing;
    if (fs::directory_iterator probe(requests_folder, listing); listing)
        return fail("ORVEL could not scan background-job requests: " + listing.message());
    if (fs::directory_iterator probe(acks, listing); listing)
        return fail("ORVEL could not scan claimed background jobs: " + listing.message());
    const auto requests = list_request_file_paths(requests_folder);
    auto markers = list_own_claim_markers(acks);

    if (markers.empty()) {
        for (const auto& request : requests) {
            // Links, other users' files and anything but a plain file are never claimed,
            // and never keep the requests behind them waiting.
            if (!is_private_request_path(request)) continue;
            const auto name = request.filename().string();
            if (request_answered_before(acks, name)) {
                std::error_code ignored;
                fs::remove(request, ignored);
                break;
            }
            const auto marker = pellion_claim_marker_path(acks, name);
            std::error_code moved;
            fs::rename(request, marker, moved);
            if (!moved) markers.push_back(marker);
            else if (moved != std::errc::no_such_file_or_directory && !scan_entry_exists(marker))
                return fail("ORVEL could not claim a background-job request: " + moved.message());
            break;
        }
    }
    std::sort(markers.begin(), markers.end());
    markers.erase(std::unique(markers.begin(), markers.end()), markers.end());

    for (const auto& marker : markers) {
        const auto name = parse_pellion_claimed_request_name(marker);
        if (!name) continue;
        const auto ack_path = acks / *name;
        std::error_code ignored;
        if (request_answered_before(acks, *name)) {
            fs::remove(marker, ignored);
            continue;
        }
        nlohmann::json ack;
        std::optional<BackgroundJob> job;
        // A name that is no UUID is answered like any other refusal, so one badly named
        // request never stops the scans of its session.
        auto request_id = parse_background_job_request_file_name(*name);
        std::optional<fs::path> note;
        if (!request_id) {
            ack = {{"accepted", false}, {"reason", request_id.error()}};
        } else {
            note = acks / (*request_id + ".deferred.json");
            auto checked = check_claimed_request_file(marker);
            Result<CheckedJobRequest> validated =
                checked ? read_pellion_background_job_request(marker, *request_id, project)
                        : Result<CheckedJobRequest>(fail(checked.error()));
            if (!validated && validated.error().starts_with(scan_invalid_json_prefix) &&
                request_may_still_be_written(marker)) {
                // Half written rather than wrong: keep the claim and read it again at a later
                // scan instead of refusing the job for good.
                continue;
            }
            if (!validated) {
                ack = {{"accepted", false}, {"reason", validated.error()}};
            } else {
                auto defer = [&](std::string_view reason) {
                    defer_pellion_session_for_resources(runtime, owner_account_ref, session_id, reason);
                    write_pellion_deferred_ack(*note, reason);
                };
                if (workspace.source_host) {
                    const auto workload = classify_pellion_job_workload(validated->cwd, validated->command);
                    if (auto reason = probe_pellion_remote_job_headroom(runtime.remote_headroom, workspace.source_host,
                                                                        workspace.project_path, workload)) {
                        defer(*reason);
                        return started;
                    }
                }
                auto outcome = start_job(runtime, owner_account_ref, session_id, *validated);
                if (!outcome && outcome.error().starts_with(scan_pressure_prefix)) {
                    defer(scan_deferral_reason(outcome.error()));
                    return started;
                }
                if (outcome) {
                    ack = {{"accepted", true}, {"jobId", outcome->id}};
                    job = std::move(*outcome);
                } else {
                    ack = {{"accepted", false}, {"reason", outcome.error()}};
                }
            }
        }
        if (note) fs::remove(*note, ignored);
        std::string text;
        try {
            text = ack.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        } catch (const nlohmann::json::exception& error) {
            return fail("ORVEL could not encode a background-job ack: " + std::string(error.what()));
        }
        const auto temporary = acks / (*name + ".tmp");
        if (auto written = write_ack_file(temporary, text); !written)
            return fail("ORVEL could not write a background-job ack: " + written.error());
        std::error_code committed;
        fs::rename(temporary, ack_path, committed);
        if (committed) return fail("ORVEL could not commit a background-job ack: " + committed.message());
        fs::remove(marker, ignored);
        if (job) {
            started.push_back(std::move(*job));
            return started;
        }
    }
    return started;
}

void scan_pellion_background_jobs_at_turn_end(PellionRuntime& runtime, std::string_view owner_account_ref,
                                              std::string_view session_id) {
    if (auto scanned = scan_pellion_background_job_requests(runtime, owner_account_ref, session_id); !scanned)
        write_pellion_diagnostic("P.E.L.L.I.O.N. could not perform the decisive background-job scan: ",
                                 scanned.error());
}

namespace {

// Whether the session is still in the host's table for this owner; a poisoned
// table lock ends the scanner as a missing session does.
bool is_session_listed(PellionRuntime& runtime, const std::string& owner, const std::string& session_id) {
    auto guard = runtime.state_lock.lock();
    if (!guard) return false;
    const auto found = runtime.store.sessions.find(session_id);
    return found != runtime.store.sessions.end() && found->second.owner_account_ref == owner;
}

void forget_request_scanner(PellionRuntime& runtime, const std::string& session_id) {
    std::lock_guard lock(runtime.request_scanners_mutex);
    runtime.request_scanner_sessions.erase(session_id);
}

}  // namespace

void spawn_pellion_background_job_watcher(PellionRuntime& runtime, std::string owner_account_ref,
                                          std::string session_id) {
    // The scanner keeps no hold on the host: it outlives every turn, and a host let go ends it.
    std::weak_ptr<PellionRuntime> weak = runtime.weak_from_this();
    if (weak.expired()) return;
    {
        std::lock_guard lock(runtime.request_scanners_mutex);
        if (!runtime.request_scanner_sessions.insert(session_id).second) return;
    }
    auto scan_while_listed = [weak, owner = std::move(owner_account_ref), session = session_id] {
        while (true) {
            // Two seconds, in slices, so a stopping host ends it soon.
            for (int slice = 0; slice < 20; ++slice) {
                std::this_thread::sleep_for(100ms);
                auto host = weak.lock();
                if (!host) return;
                if (host->stopping.load()) return forget_request_scanner(*host, session);
            }
            auto host = weak.lock();
            if (!host) return;
            if (host->stopping.load() || !is_session_listed(*host, owner, session))
                return forget_request_scanner(*host, session);
            if (auto scanned = scan_pellion_background_job_requests(*host, owner, session); !scanned)
                write_pellion_diagnostic("P.E.L.L.I.O.N. background-job request scan failed: ", scanned.error());
        }
    };
    try {
        std::thread(std::move(scan_while_listed)).detach();
    } catch (const std::system_error& error) {
        forget_request_scanner(runtime, session_id);
        write_pellion_diagnostic("P.E.L.L.I.O.N. background-job request scan failed: ", error.what());
    }
}

std::vector<std::string> pellion_request_scanner_sessions_for_testing(PellionRuntime& runtime) {
    std::lock_guard lock(runtime.request_scanners_mutex);
    return {runtime.request_scanner_sessions.begin(), runtime.request_scanner_sessions.end()};
}

}  // namespace orvel
