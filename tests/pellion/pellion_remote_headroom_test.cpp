/*
 * Checks the rule that holds ssh work back while a remote computer is short of memory or disk. The
 * first test feeds raw output to the parser and pins the shell script that prints it. The second
 * drives the probe with a counting fake runner, so floors, cache and quiet failures show without a
 * network, and the last runs real child processes. A probe that returns a value is refusing, and
 * the value is the sentence for the user; no value means no objection.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "pellion/pellion_governor.h"
#include "pellion/pellion_test_files.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kHeadroomGiB = 1ULL << 30;

TEST(PellionRemoteHeadroom, AnswerParsing) {
    struct Case {
        const char* output;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> bytes;
    };
    // Figures come in KiB and are returned in bytes. A leading plus, any line break between the
    // numbers and trailing words are accepted, but one bad or missing number refuses the whole
    // answer. 18446744073709551615 still fits 64 bits and its product with 1024 is held at
    // UINT64_MAX instead of wrapping; one more does not fit and is refused.
    const Case cases[] = {
        {"2048 4096", std::pair<std::uint64_t, std::uint64_t>(2048 * 1024, 4096 * 1024)},
        {" +1\n+2 extra", std::pair<std::uint64_t, std::uint64_t>(1024, 2048)},
        {"18446744073709551615 1", std::pair<std::uint64_t, std::uint64_t>(UINT64_MAX, 1024)},
        {"18446744073709551616 1", std::nullopt},
        {"+ 1", std::nullopt},
        {"-1 1", std::nullopt},
        {"1.5 1", std::nullopt},
        {"1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_pellion_remote_headroom(c.output), c.bytes) << c.output;
    // A figure that cannot be read prints as nothing, which leaves fewer than two numbers for the
    // parser to refuse. The path is quoted so that its apostrophe cannot end the shell word.
    EXPECT_EQ(pellion_remote_headroom_script("/srv/it's"),
              "mem=$(awk '/^MemAvailable:/{print $2}' /proc/meminfo 2>/dev/null); disk=$(df -kP '/srv/it'\\''s' "
              "2>/dev/null | awk 'NR==2{print $4}'); printf '%s %s' \"${mem:-}\" \"${disk:-}\"");
}

TEST(PellionRemoteHeadroom, FloorsCacheAndQuietFailures) {
    int calls = 0;
    std::string answer;
    // Both locals are captured by reference, so a block sets the next answer just by assigning it.
    PellionRemoteCommandRunner runner = [&](std::string_view host, std::string_view, std::chrono::milliseconds) {
        ++calls;
        EXPECT_EQ(host, "box");
        if (answer == "fail") return Result<std::string>(fail("ssh: connect refused"));
        return Result<std::string>(answer);
    };
    auto kib = [](std::uint64_t bytes) { return std::to_string(bytes / 1024); };
    {
        PellionRemoteHeadroomCache cache;
        // Only an ssh job (class 1) of a session on an SSH host is probed.
        EXPECT_FALSE(probe_pellion_remote_job_headroom(cache, std::string("box"), "/w", 2, runner));
        EXPECT_FALSE(probe_pellion_remote_job_headroom(cache, std::nullopt, "/w", 1, runner));
        EXPECT_EQ(calls, 0);

        // Memory at 8 GiB clears its floor, so the refusal can only come from the disk.
        answer = kib(8 * kHeadroomGiB) + " " + kib(4 * kHeadroomGiB);
        auto disk = probe_pellion_remote_job_headroom(cache, std::string("box"), "/w", 1, runner);
        EXPECT_EQ(disk, "Pellion will not start this work on box yet: that computer has 4.0 GiB of disk free, below "
                        "the 5.0 GiB floor. Free space on box, then try again.");
        // Within the minute the cached figures answer.
        answer = kib(8 * kHeadroomGiB) + " " + kib(80 * kHeadroomGiB);
        // A new call would see 80 GiB free and pass, so the same refusal proves the cache
        // answered.
        EXPECT_EQ(probe_pellion_remote_job_headroom(cache, std::string("box"), "/w", 1, runner), disk);
        EXPECT_EQ(calls, 1);
    }
    {
        PellionRemoteHeadroomCache cache;
        answer = kib(kHeadroomGiB + kHeadroomGiB / 2) + " " + kib(80 * kHeadroomGiB);
        EXPECT_EQ(probe_pellion_remote_job_headroom(cache, std::string("box"), "/w", 1, runner),
                  "Pellion will not start this work on box yet: that computer has 1.5 GiB of memory available, below "
                  "the 2.0 GiB floor. Free memory on box, then try again.");
    }
    for (const char* quiet : {"fail", "garbage", ""}) {
        PellionRemoteHeadroomCache cache;
        answer = quiet;
        EXPECT_FALSE(probe_pellion_remote_job_headroom(cache, std::string("box"), "/w", 1, runner)) << quiet;
        EXPECT_TRUE(cache.hosts.empty()) << "a failed probe is not cached";
    }
    {
        PellionRemoteHeadroomCache cache;
        // With the lock poisoned nothing is read from the cache, so two probes cost two calls.
        cache.lock.poison();
        answer = kib(8 * kHeadroomGiB) + " " + kib(80 * kHeadroomGiB);
        calls = 0;
        EXPECT_FALSE(probe_pellion_remote_job_headroom(cache, std::string("box"), "/w", 1, runner));
        EXPECT_FALSE(probe_pellion_remote_job_headroom(cache, std::string("box"), "/w", 1, runner));
        EXPECT_EQ(calls, 2) << "a poisoned cache is passed by";
    }
}

// Over the real ssh runner with a stand-in ssh: the answer comes through, and a hung
// remote gives up at the deadline so the job is not held up.
TEST(PellionRemoteHeadroom, OverTheSshRunnerWithADeadline) {
    testing::TempFolder root;
    testing::ScopedEnvironment env("PATH", (root.path() / "bin").string() + ":/usr/bin:/bin");
    auto write_ssh = [&](const std::string& body) { testing::write_script(root.path() / "bin" / "ssh", body); };
    // The loop leaves the last argument, the remote command, in $last, so the script measures this
    // computer.
    write_ssh("for last; do :; done\nexec /bin/sh -c \"$last\"");
    PellionRemoteHeadroomCache cache;
    auto local = probe_pellion_remote_job_headroom(cache, std::string("here"), root.path().string(), 1);
    EXPECT_FALSE(local) << *local;
    ASSERT_EQ(cache.hosts.count("here"), 1u) << "the script ran and both numbers parsed";
    EXPECT_GT(cache.hosts["here"].memory_available, 0u);
    EXPECT_GT(cache.hosts["here"].disk_free, 0u);

    write_ssh("exec /bin/sleep 60");
    PellionRemoteHeadroomCache fresh;
    auto started = std::chrono::steady_clock::now();
    // The empty runner selects the real ssh one.
    EXPECT_FALSE(probe_pellion_remote_job_headroom(fresh, std::string("hung"), "/w", 1, {}, 300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // far below the 60 s sleep
}

}  // namespace
}  // namespace orvel
