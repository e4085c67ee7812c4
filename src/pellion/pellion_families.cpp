/*
 * Answers small questions over lists of runtime families, usage windows, project search output and
 * a fixed model table. The functions keep no state between calls, apart from the table, which is
 * built once. Families and windows are joined by the id text of the family, so a window counts
 * only when its runtime field equals that id exactly. The quota lines build on the
 * remaining-percent lookup, and the model lookup goes through the table back to a family.
 */
#include "pellion/pellion_families.h"

#include <algorithm>

#include "core/text.h"

namespace orvel {

// Keeps the order and any duplicates of the input and asks once per entry. The query must hold a
// callable, since an empty std::function throws when called.
PellionFamilyList filter_ready_runtime_families(const PellionFamilyList& families, const PellionReadinessQuery& ready) {
    PellionFamilyList out;
    for (const auto family : families)
        if (ready(family)) out.push_back(family);
    return out;
}

std::vector<std::string> runtime_family_ids(const PellionFamilyList& families) {
    std::vector<std::string> out;
    for (const auto family : families) out.emplace_back(pellion_runtime_kind_id(family));
    return out;
}

std::optional<std::uint8_t> pellion_runtime_remaining_percent(const std::vector<PellionUsageWindow>& windows,
                                                             PellionRuntimeKind family) {
    // Hermes reports no usage of its own; it is counted with Grok CLI.
    const auto id = family == PellionRuntimeKind::claude_code || family == PellionRuntimeKind::codex
                        ? pellion_runtime_kind_id(family)
                        : pellion_runtime_kind_id(PellionRuntimeKind::grok_cli);
    // The window of the whole runtime decides; without one, the tightest model window does.
    std::optional<std::uint8_t> lowest;
    for (const auto& window : windows) {
        if (window.runtime != id) continue;
        // A window without a model ends the search wherever it stands in the list. For Codex
        // windows of 30 (model), 55 (no model) and 10 (model) the result is 55; without the middle
        // one it is 10.
        if (!window.model_id) return window.remaining_percent;
        if (!lowest || window.remaining_percent < *lowest) lowest = window.remaining_percent;
    }
    return lowest;
}

std::vector<std::string> collect_runtime_quota_lines(const std::vector<PellionUsageWindow>& windows,
                                                     const PellionFamilyList& families,
                                                     const std::optional<std::string>& extra_line) {
    std::vector<std::string> lines;
    for (const auto family : families) {
        const auto label = std::string(pellion_runtime_kind_label(family));
        // Tests whether a figure exists, not its value, so an exhausted runtime still shows as "0%
        // remaining".
        if (const auto percent = pellion_runtime_remaining_percent(windows, family))
            lines.push_back(label + ": " + std::to_string(*percent) + "% remaining");
        else
            lines.push_back(label + ": NOT REPORTED");
    }
    if (extra_line) lines.push_back(*extra_line);
    return lines;
}

std::string pellion_observed_line(std::uint64_t whole_seconds) {
    return "Observed " + std::to_string(whole_seconds) + " seconds ago";
}

// Windows with and without a model count alike here, and start is the upper bound: start 100 with
// windows of 55 and 30 gives 30. With no matching window, start comes back unchanged.
std::uint8_t lowest_runtime_remaining_percent(const std::vector<PellionUsageWindow>& windows,
                                              PellionRuntimeKind family, std::uint8_t start) {
    const auto id = pellion_runtime_kind_id(family);
    auto lowest = start;
    for (const auto& window : windows)
        if (window.runtime == id) lowest = std::min(lowest, window.remaining_percent);
    return lowest;
}

std::vector<PellionDiscoveredProject> collect_discovered_projects(std::string_view search_output) {
    std::vector<PellionDiscoveredProject> projects;
    while (!search_output.empty()) {
        const auto newline = search_output.find('\n');
        auto line = search_output.substr(0, newline);
        // A last line without a newline empties the view, which ends the loop after that line has
        // been handled.
        search_output = newline == std::string_view::npos ? std::string_view() : search_output.substr(newline + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto path = trim_unicode_whitespace(line);
        if (path.empty()) continue;
        // The last component, trailing separators ignored; a root has none.
        auto rest = path;
        while (rest.size() > 1 && rest.ends_with('/')) rest.remove_suffix(1);
        // "/srv/app//" has become "/srv/app" by now and gives "app"; "/" gives an empty name and
        // so falls back to "Project".
        const auto slash = rest.rfind('/');
        auto name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
        if (name.empty() || name == "/" || !is_valid_utf8(name)) name = "Project";
        // The path keeps its trailing separators and its original bytes, even when the name had to
        // be replaced. Both are copied, because the views point into the caller's text.
        projects.push_back({std::string(name), std::string(path)});
    }
    return projects;
}

const std::vector<PellionModelSpec>& pellion_models() {
    // Built on the first call and shared afterwards, so the returned reference stays valid. The
    // entries are views of string literals and own nothing; text built at run time would dangle
    // here.
    static const std::vector<PellionModelSpec> models = {
        {"claude-fable-5", "Fable 5", "claude-code", "orchestration \u00B7 judgment"},
        {"claude-opus-5", "Opus 5", "claude-code", "hard implementation"},
        {"claude-sonnet-5", "Sonnet 5", "claude-code", "fast implementation"},
        {"claude-haiku-4-5", "Haiku 4.5", "claude-code", "quick checks"},
        {"gpt-5.6-sol", "GPT-5.6 Sol", "codex", "hard implementation"},
        {"gpt-5.6-terra", "GPT-5.6 Terra", "codex", "implementation"},
        {"gpt-5.6-luna", "GPT-5.6 Luna", "codex", "research \u00B7 recon"},
        {"grok-4.6", "Grok 4.6", "grok-cli", "implementation"},
        {"grok-4.5", "Grok 4.5", "grok-cli", "fast implementation"},
    };
    return models;
}

// The id lookup is dereferenced without a test, so the runtime column of the table may hold only
// ids that pellion_runtime_kind_from_id knows.
PellionRuntimeKind pellion_runtime_kind_for_model(std::string_view model_id) {
    for (const auto& model : pellion_models())
        if (model.id == model_id) return *pellion_runtime_kind_from_id(model.runtime);
    return PellionRuntimeKind::hermes;
}

}  // namespace orvel
