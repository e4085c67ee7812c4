/*
 * Gives a test a private directory that lives as long as its TestWorkspace object, which must
 * therefore be declared before a store or connection opened inside it, and builds artifact records
 * from a few arguments.
 */
#pragma once
// A throw-away workspace root with its system folder, removed afterwards, and
// records whose content hash is right.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "artifacts/artifact_content_hash.h"
#include "artifacts/artifact_record.h"

namespace orvel::artifacts::testing {

class TestWorkspace {
public:
    TestWorkspace() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvel-artifacts-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the mutable buffer of pattern,
        // and root_ is read from it only afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        root_ = pattern;
        std::filesystem::create_directories(root_ / "system");
    }
    ~TestWorkspace() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    TestWorkspace(const TestWorkspace&) = delete;
    TestWorkspace& operator=(const TestWorkspace&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path database() const { return root_ / "system" / "orvel.db"; }

private:
    std::filesystem::path root_;
};

// A record of `title` at `revision`, its hash computed.
inline ArtifactRecord hashed_record(std::string artifact_id, std::string title, std::int64_t revision,
                                    bool tombstone = false) {
    ArtifactRecord record;
    record.artifact_id = std::move(artifact_id);
    record.kind = ArtifactKind::document;
    record.title = std::move(title);
    record.provenance.source_kind = "test";
    record.revision = revision;
    record.tombstone = tombstone;
    record.created_at = "2024-01-01T00:00:00.000Z";
    // The last digit of the revision becomes the second: 3 gives 00:00:03 and 12 gives 00:00:02.
    record.updated_at = "2024-01-01T00:00:0" + std::to_string(revision % 10) + ".000Z";
    // Computed last; a caller that changes hashed content afterwards must compute it again.
    record.content_hash = compute_artifact_content_hash(record).value();
    return record;
}

}  // namespace orvel::artifacts::testing
