#pragma once
// The resource governor: heavy runtime and job processes start only while the
// computer keeps enough memory and state-volume space, counting what is reserved.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace orvel {

struct PellionRuntime;

struct SystemHeadroom {
    std::uint64_t commit_limit = 0;
    std::uint64_t commit_available = 0;
    std::uint64_t volume_total = 0;
    std::uint64_t volume_free = 0;
};

// Commit = MemTotal + SwapTotal, available = MemAvailable + SwapFree (kB figures).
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

}  // namespace orvel
