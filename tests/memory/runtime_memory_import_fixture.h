#pragma once
// A fake home folder with the agent CLIs' memory files, for the runtime memory
// import tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "fixtures/temp_folder.h"
#include "memory/runtime_import/runtime_memory_discovery.h"

namespace orvel::testing {

class RuntimeMemoryHome : public ::testing::Test {
protected:
    void write(const std::filesystem::path& relative, const std::string& text) {
        const auto path = home() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    const std::filesystem::path& home() const { return home_.path(); }
    const std::filesystem::path& outside() const { return outside_.path(); }

    Result<RuntimeMemoryScan> scan(const std::optional<std::string>& codex_home = std::nullopt,
                                   std::string_view opaque = std::string(64, 'a')) {
        return scan_runtime_memory_sources(home(), codex_home, opaque);
    }

    static std::vector<std::string> labels_of(const RuntimeMemoryScan& scan) {
        std::vector<std::string> labels;
        for (const auto& candidate : scan.candidates) labels.push_back(candidate.summary.source_label);
        std::ranges::sort(labels);
        labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
        return labels;
    }

    static std::string reason_for(const RuntimeMemoryScan& scan, std::string_view label) {
        for (const auto& skipped : scan.skipped_sources)
            if (skipped.source_label == label) return skipped.reason;
        return "<not skipped>";
    }

    // A section long enough to be proposed and free of anything the policy rejects.
    static std::string plain_section(const std::string& topic) {
        return "# " + topic + "\nThe project builds with cmake and ninja on Debian.\n";
    }

private:
    TempFolder home_{"orvel-runtime-home"};
    TempFolder outside_{"orvel-runtime-outside"};
};

}  // namespace orvel::testing
