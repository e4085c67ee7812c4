/*
 * Replays each file of the route_bodies corpus folder, read as raw bytes, through the consistency
 * check and names the file that breaks it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/route_bodies_check.h"
#include "test_paths.h"

namespace orvel {
namespace {

TEST(RouteBodiesCorpus, EveryKeptInputDecodesOrGetsARouteError) {
    const std::filesystem::path folder = std::filesystem::path(ORVEL_FUZZ_CORPORA) / "route_bodies";
    std::size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream file(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(fuzzing::route_bodies_input_is_consistent(bytes)) << entry.path();
        ++replayed;
    }
    // With an empty folder the loop would check nothing and still pass.
    EXPECT_GT(replayed, 0u);
}

}  // namespace
}  // namespace orvel
