#pragma once
// The resource governor: heavy runtime and job processes start only while the
// computer keeps enough memory and state-volume space, counting what is reserved.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/poisonable_mutex.h"
#include "core/result.h"

namespace orvel {

struct PellionRuntime;

struct SystemHeadroom {
    std::uint64_t commit_limit = 0;
    std::uint64_t commit_available = 0;
    std::uint64_t volume_total = 0;
    std::uint64_t volume_free = 0;
};

// The memory figures of /proc/meminfo (kB): the limit is MemTotal, the available part
// MemAvailable; neither swap nor the kernel's commit figures count.
Result<SystemHeadroom> parse_meminfo_headroom(std::string_view meminfo);
// The memory figures and the volume of the path's parent folder.
Result<SystemHeadroom> inspect_system_headroom(const std::filesystem::path& state_path);

enum class PellionAssessmentKind { ok, warning, denial };
struct PellionAssessment {
    PellionAssessmentKind kind = PellionAssessmentKind::ok;
    std::string text;
};

// 1 when the command's first word names ssh, 2 inside a Git work tree, else 3.
int classify_pellion_job_workload(const std::filesystem::path& working_directory, std::string_view command);

// Workload classes 0 (a turn) to 3 (a larger background job).
std::uint64_t pellion_workload_reservation(int workload_class);
PellionAssessment assess_pellion_headroom(const SystemHeadroom& measured, std::uint64_t reserved, int workload_class);
// With the host's reserved count; a poisoned governor counts as everything reserved.
PellionAssessment evaluate_pellion_resource_headroom(PellionRuntime& runtime, const SystemHeadroom& measured,
                                                     int workload_class);

using PellionHeadroomMeasure = std::function<Result<SystemHeadroom>()>;
PellionAssessment check_pellion_resource_headroom(PellionRuntime& runtime, const PellionHeadroomMeasure& measure,
                                                  int workload_class);
// The release hands the bytes back; failures read "resource_pressure:…" (or the poisoned text).
Result<std::function<void()>> reserve_pellion_resource_headroom(PellionRuntime& runtime,
                                                               const PellionHeadroomMeasure& measure,
                                                               int workload_class);

// The front end's headroom record, keys in their fixed order.
nlohmann::ordered_json pellion_system_headroom(PellionRuntime& runtime, const PellionHeadroomMeasure& measure);

// Free memory and disk last read on each SSH host, kept for a minute.
struct PellionRemoteHeadroom {
    std::uint64_t memory_available = 0;
    std::uint64_t disk_free = 0;
    std::chrono::steady_clock::time_point probed_at;
};
struct PellionRemoteHeadroomCache {
    PoisonableMutex lock{"Pellion remote headroom"};
    std::map<std::string, PellionRemoteHeadroom> hosts;
};

// The remote shell script that prints "<MemAvailable kB> <free kB of the folder>".
std::string pellion_remote_headroom_script(std::string_view remote_folder);
// The two numbers in bytes, or nothing when the answer is not two unsigned numbers.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_pellion_remote_headroom(std::string_view output);

// Runs the remote command with the overall deadline (the ssh runner in production).
using PellionRemoteCommandRunner =
    std::function<Result<std::string>(std::string_view host, std::string_view command, std::chrono::milliseconds)>;

// Only for a background job that runs ssh (class 1) in a session on an SSH host: the
// reason not to start it when that computer is short of disk or memory. Nothing when it
// may start, also when the probe fails or does not finish within the deadline: a slow
// or broken remote never holds up the job it would only have advised on.
std::optional<std::string> probe_pellion_remote_job_headroom(
    PellionRemoteHeadroomCache& cache, const std::optional<std::string>& ssh_host, std::string_view remote_folder,
    int workload_class, const PellionRemoteCommandRunner& run = {},
    std::chrono::milliseconds deadline = std::chrono::seconds(15));

}  // namespace orvel
