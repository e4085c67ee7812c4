/*
 * Replays each file in a corpus folder through the fuzz target's consistency check, so inputs kept
 * from fuzzing also run as an ordinary test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/json_request_body_check.h"
#include "test_paths.h"

namespace orvel {
namespace {

TEST(JsonRequestBodyCorpus, EveryKeptInputReadsBackEqualOrGetsARefusal) {
    const std::filesystem::path folder = std::filesystem::path(ORVEL_FUZZ_CORPORA) / "json_request_body";
    std::size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream file(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(fuzzing::json_request_body_input_is_consistent(bytes)) << entry.path();
        ++replayed;
    }
    // An empty folder would skip the loop and pass unnoticed; a missing one already throws from
    // directory_iterator.
    EXPECT_GT(replayed, 0u);
}

}  // namespace
}  // namespace orvel
