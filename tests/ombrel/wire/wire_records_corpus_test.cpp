/*
 * Replays the files of the wire_records corpus folder through the fuzz consistency check, then
 * parses three named seeds to prove that some inputs are accepted.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/wire_records_check.h"
#include "test_paths.h"

namespace orvel {
namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

TEST(WireRecordsCorpus, EveryKeptInputIsRefusedOrWritesTheSameBytesAgain) {
    const std::filesystem::path folder = std::filesystem::path(ORVEL_FUZZ_CORPORA) / "wire_records";
    std::size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        EXPECT_TRUE(fuzzing::wire_records_input_is_consistent(read_file(entry.path()))) << entry.path();
        ++replayed;
    }
    // An empty folder would pass the loop without checking anything, so at least one replay is
    // demanded.
    EXPECT_GT(replayed, 0u);
    // The seeds reach the accepting paths, not only the refusals.
    EXPECT_TRUE(ContinuityEventEnvelope_deserialize_from_str(read_file(folder / "envelope")).has_value());
    // The error text is read only if the check fails, because gtest evaluates the streamed message
    // then.
    const auto array_form = ContinuityEventEnvelope_deserialize_from_str(read_file(folder / "envelope_array"));
    EXPECT_TRUE(array_form.has_value()) << array_form.error();
    EXPECT_TRUE(ContinuityCursor_deserialize_value(nlohmann::json::parse(read_file(folder / "cursor"))).has_value());
}

}  // namespace
}  // namespace orvel
