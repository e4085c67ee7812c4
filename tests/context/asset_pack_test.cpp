/*
 * Runs the asset packer as a child process on temporary directories and judges it by its exit code
 * and the files it leaves. One test covers an input directory that does not exist, the other
 * compares modification times across repeated runs to tell a skipped write from a real one.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include "test_paths.h"

// POSIX leaves this declaration to the program; it hands the child the test's own environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// argv needs writable, null-terminated strings, so local copies own them until the child has
// exited. A failed spawn or a death by signal gives -1, which no normal exit status can equal.
int run_packer(const fs::path& dist, const fs::path& out) {
    std::string program = ORVEL_ASSET_PACK, dist_text = dist.string(), out_text = out.string(), name = "probe_bundle";
    char* argv[] = {program.data(), dist_text.data(), out_text.data(), name.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct TempDir {
    TempDir() : path(fs::temp_directory_path() / ("orvel-asset-pack-" + std::to_string(std::random_device{}()))) {
        fs::create_directories(path);
    }
    // Runs even when a failing ASSERT leaves the test early.
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
};

TEST(AssetPack, AMissingBuildOutputStillGivesAnApplicationPage) {
    TempDir temp;
    ASSERT_EQ(run_packer(temp.path / "no-such-dist", temp.path / "out"), 0);
    auto index = read_text(temp.path / "out" / "asset_index.cpp");
    EXPECT_NE(index.find("{\"/index.html\", 0u,"), std::string::npos) << index;
    EXPECT_NE(index.find(".incbin"), std::string::npos);
    EXPECT_TRUE(fs::exists(temp.path / "out" / "assets.bin"));
}

TEST(AssetPack, UnchangedOutputsAreNotRewritten) {
    TempDir temp;
    fs::create_directories(temp.path / "dist");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // packer starts.
    std::ofstream(temp.path / "dist" / "index.html") << "<!doctype html><title>x</title>\n";
    ASSERT_EQ(run_packer(temp.path / "dist", temp.path / "out"), 0);
    auto first = fs::last_write_time(temp.path / "out" / "asset_index.cpp");
    // Moved back an hour so that a rewrite shows even where file times are coarse.
    fs::last_write_time(temp.path / "out" / "asset_index.cpp", first - std::chrono::hours(1));
    ASSERT_EQ(run_packer(temp.path / "dist", temp.path / "out"), 0);
    EXPECT_EQ(fs::last_write_time(temp.path / "out" / "asset_index.cpp"), first - std::chrono::hours(1));

    std::ofstream(temp.path / "dist" / "index.html") << "<!doctype html><title>changed</title>\n";
    ASSERT_EQ(run_packer(temp.path / "dist", temp.path / "out"), 0);
    EXPECT_NE(fs::last_write_time(temp.path / "out" / "asset_index.cpp"), first - std::chrono::hours(1));
}

}  // namespace
