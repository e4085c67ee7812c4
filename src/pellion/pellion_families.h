#pragma once
// The runtime families and the small list queries that share them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellion/pellion_event_parser.h"

namespace orvel {

// A usage window of one runtime, as the usage probes report it.
struct PellionUsageWindow {
    std::string runtime;  // family id, e.g. "codex"
    std::optional<std::string> model_id;
    std::uint8_t used_percent = 0;
    std::uint8_t remaining_percent = 0;
    std::string window_label;
    std::optional<std::uint64_t> resets_at;
    std::optional<std::string> resets_at_label;
    bool operator==(const PellionUsageWindow&) const = default;
};

struct PellionDiscoveredProject {
    std::string name;
    std::string path;
    bool operator==(const PellionDiscoveredProject&) const = default;
};

using PellionFamilyList = std::vector<PellionRuntimeKind>;
// Whether the cached status of the family says installed and ready.
using PellionReadinessQuery = std::function<bool(PellionRuntimeKind)>;

PellionFamilyList filter_ready_runtime_families(const PellionFamilyList& families, const PellionReadinessQuery& ready);
std::vector<std::string> runtime_family_ids(const PellionFamilyList& families);

// The family's window without a model, else the smallest of its model windows, else none.
std::optional<std::uint8_t> pellion_runtime_remaining_percent(const std::vector<PellionUsageWindow>& windows,
                                                             PellionRuntimeKind family);
// "Claude Code: 42% remaining" / "Codex: NOT REPORTED", then the extra line.
std::vector<std::string> collect_runtime_quota_lines(const std::vector<PellionUsageWindow>& windows,
                                                     const PellionFamilyList& families,
                                                     const std::optional<std::string>& extra_line);
// "Observed 12 seconds ago".
std::string pellion_observed_line(std::uint64_t whole_seconds);
std::uint8_t lowest_runtime_remaining_percent(const std::vector<PellionUsageWindow>& windows,
                                              PellionRuntimeKind family, std::uint8_t start);

// One project per non-blank line of a project search.
std::vector<PellionDiscoveredProject> collect_discovered_projects(std::string_view search_output);

struct PellionModelSpec {
    std::string_view id;
    std::string_view label;
    std::string_view runtime;
    std::string_view role;
};
// The fixed model table, in the order the front end lists it.
const std::vector<PellionModelSpec>& pellion_models();
// The runtime of a model of the table (exact id); Hermes, meaning "not supported", otherwise.
PellionRuntimeKind pellion_runtime_kind_for_model(std::string_view model_id);

}  // namespace orvel
