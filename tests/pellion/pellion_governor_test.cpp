/*
 * Checks the chain that decides whether work may start: memory and disk figures are parsed or
 * measured, assessed for a workload class, and turned into ok, a warning or a denial with exact
 * wording. Reservations held in the runtime are subtracted from the available commit, so they
 * influence later verdicts until their release callback runs. Most cases start from one healthy
 * machine and lower a single figure, which ties the verdict to that figure. Measuring is passed in
 * as a callable, so failures can be simulated without touching the system.
 */
#include "pellion/pellion_governor.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/temp_folder.h"
#include "pellion/pellion_runtime.h"

namespace orvel {
namespace {

constexpr std::uint64_t GiB = 1ULL << 30;

// A baseline with room on both sides: 20 GiB of commit available out of 32, and 400 GiB of disk
// free out of 1024. Lowering these defaults can change verdicts in several tests at once.
SystemHeadroom healthy() { return {.commit_limit = 32 * GiB, .commit_available = 20 * GiB, .volume_total = 1024 * GiB, .volume_free = 400 * GiB}; }

TEST(PellionGovernor, DiskFloorsAndComfort) {
    auto measured = healthy();
    // 40 GiB lies between the hard floor and the 51.2 GiB comfort level, one twentieth of the 1024
    // GiB volume. In that band class 0 goes ahead with a warning, while class 3 is refused and
    // told the gap, 51.2 - 40.0 = 11.2.
    measured.volume_free = 40 * GiB;
    auto run = assess_pellion_headroom(measured, 0, 0);
    EXPECT_EQ(run.kind, PellionAssessmentKind::warning);
    EXPECT_EQ(run.text, "Continuing with less disk headroom than usual: 40.0 GiB is free, below the 51.2 GiB ORVEL "
                        "prefers to keep. Existing-tree work will continue; larger operations may wait.");
    auto larger = assess_pellion_headroom(measured, 0, 3);
    EXPECT_EQ(larger.kind, PellionAssessmentKind::denial);
    EXPECT_EQ(larger.text, "Pellion will not start this work because the system volume has 40.0 GiB free. Free at least "
                           "11.2 GiB before trying again so ORVEL can protect state and pagefile headroom.");

    // Just under the hard disk floor, where the class no longer matters. The reported gap of 0.1
    // GiB places that floor at 5.0 GiB, far below the comfort level used above.
    measured.volume_free = static_cast<std::uint64_t>(4.9 * GiB);
    for (int workload_class : {0, 1, 2, 3})
        EXPECT_EQ(assess_pellion_headroom(measured, 0, workload_class).kind, PellionAssessmentKind::denial);
    EXPECT_NE(assess_pellion_headroom(measured, 0, 1).text.find("Free at least 0.1 GiB"), std::string::npos);
}

TEST(PellionGovernor, CommitComfortCountsReservations) {
    auto measured = healthy();
    measured.commit_available = 9 * GiB;
    EXPECT_EQ(assess_pellion_headroom(measured, 0, 0).kind, PellionAssessmentKind::ok);
    // One byte under the limit is enough to turn ok into a warning, so the comparison is inclusive
    // at exactly 9 GiB. Rounding to one decimal makes both figures in the message read 9.0.
    measured.commit_available = 9 * GiB - 1;
    auto short_of = assess_pellion_headroom(measured, 0, 0);
    EXPECT_EQ(short_of.kind, PellionAssessmentKind::warning);
    EXPECT_TRUE(short_of.text.starts_with("Continuing with less headroom than usual: 9.0 GiB of commit is available, "
                                          "below the 9.0 GiB"));
    // Class 2 is comfortable at exactly 16 GiB. With 4 GiB reserved by others, 12 remain, which is
    // a warning for class 2 but a denial for class 3, whose message asks for the missing 16 - 12 =
    // 4.0 GiB.
    measured.commit_available = 16 * GiB;
    EXPECT_EQ(assess_pellion_headroom(measured, 0, 2).kind, PellionAssessmentKind::ok);
    EXPECT_EQ(assess_pellion_headroom(measured, 4 * GiB, 2).kind, PellionAssessmentKind::warning);
    EXPECT_EQ(assess_pellion_headroom(measured, 4 * GiB, 3).text,
              "Pellion will not start this larger operation yet. Free at least 4.0 GiB of commit, then try again.");
    // Class 0 can be denied too: with 1 GiB available the message asks for 1.0 more, which puts
    // its floor at 2 GiB.
    measured.commit_available = GiB;
    EXPECT_EQ(assess_pellion_headroom(measured, 0, 0).text,
              "Pellion will not start this work because only 1.0 GiB of commit is available. Free at least 1.0 GiB "
              "before trying again.");
}

TEST(PellionGovernor, ReservationsComeBackAndAPoisonedGovernorRefuses) {
    PellionRuntime runtime;
    auto measure = [] { return Result<SystemHeadroom>(healthy()); };
    {
        // A successful reservation yields a callback that gives the bytes back. Class 2 holds 4
        // GiB, so a measurement of 16 GiB counts as 12 and draws a warning until the callback has
        // run, after which the same measurement is ok.
        auto first = reserve_pellion_resource_headroom(runtime, measure, 2);
        ASSERT_TRUE(first);
        EXPECT_EQ(runtime.reserved_bytes, 4 * GiB);
        auto measured = healthy();
        measured.commit_available = 16 * GiB;
        EXPECT_EQ(evaluate_pellion_resource_headroom(runtime, measured, 2).kind, PellionAssessmentKind::warning);
        (*first)();
        EXPECT_EQ(runtime.reserved_bytes, 0u);
        EXPECT_EQ(evaluate_pellion_resource_headroom(runtime, measured, 2).kind, PellionAssessmentKind::ok);
    }
    // A failed measurement refuses the reservation under the "resource_pressure:" prefix, whereas
    // the plain check wraps the same error in a sentence of its own.
    auto failing = [] { return Result<SystemHeadroom>(fail("ORVEL could not inspect system commit headroom: x")); };
    auto refused = reserve_pellion_resource_headroom(runtime, failing, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "resource_pressure:ORVEL could not inspect system commit headroom: x");
    EXPECT_EQ(check_pellion_resource_headroom(runtime, failing, 0).text,
              "ORVEL deferred this work because resource headroom could not be verified: ORVEL could not inspect "
              "system commit headroom: x");

    // Poisoning comes last because it affects everything after it on this runtime. The check still
    // answers, with a warning even on a healthy machine, but a reservation is refused, and its
    // error carries no "resource_pressure:" prefix.
    runtime.resource_governor_lock.poison();
    EXPECT_EQ(check_pellion_resource_headroom(runtime, measure, 0).kind, PellionAssessmentKind::warning);
    auto poisoned = reserve_pellion_resource_headroom(runtime, measure, 0);
    ASSERT_FALSE(poisoned);
    EXPECT_EQ(poisoned.error(), "ORVEL resource governor was poisoned.");
}

TEST(PellionGovernor, HeadroomRecord) {
    PellionRuntime runtime;
    auto record = pellion_system_headroom(runtime, [] { return Result<SystemHeadroom>(healthy()); });
    EXPECT_EQ(record.dump(), R"({"ok":true,"strained":false,"detail":"This computer has the headroom Pellion reserves )"
                             R"(for a run.","diskAvailableGib":400.0,"diskRequiredGib":51.2,"commitAvailableGib":20.0,)"
                             R"("commitRequiredGib":16.0})");
    // When measuring fails the zeros are placeholders, not readings, and strained stays false; ok
    // is the member that tells the two situations apart.
    auto failed = pellion_system_headroom(runtime, [] { return Result<SystemHeadroom>(fail("boom")); });
    EXPECT_EQ(failed.dump(), R"({"ok":false,"strained":false,"detail":"ORVEL could not verify resource headroom: boom",)"
                             R"("diskAvailableGib":0.0,"diskRequiredGib":0.0,"commitAvailableGib":0.0,"commitRequiredGib":0.0})");
}

TEST(PellionGovernor, MeminfoUsesAvailableMemoryNotSwapNorCommittedAs) {
    // Committed_AS above CommitLimit is normal under heuristic overcommit; it must not deny work.
    auto measured = parse_meminfo_headroom(
        "MemTotal:       16384000 kB\nMemFree:  100 kB\nMemAvailable:   8192000 kB\nSwapTotal:  2048000 kB\n"
        "SwapFree:  1024000 kB\nCommitLimit:  10240000 kB\nCommitted_AS:  30000000 kB\n");
    ASSERT_TRUE(measured);
    // The limit comes from MemTotal, not from CommitLimit (10240000 kB), and the available figure
    // from MemAvailable, with the free swap left out. Values in kB are multiplied by 1024.
    EXPECT_EQ(measured->commit_limit, 16384000ULL * 1024);
    EXPECT_EQ(measured->commit_available, 8192000ULL * 1024);
    EXPECT_FALSE(parse_meminfo_headroom("SwapTotal: 1 kB\n"));
    // Reads the real machine, so just the presence of positive totals is checked. The test does
    // not create the named file.
    auto live = inspect_system_headroom("/tmp/state.json");
    ASSERT_TRUE(live) << live.error();
    EXPECT_GT(live->volume_total, 0u);
    EXPECT_GT(live->commit_limit, 0u);
}

// What a turn (class 0) meets on machines as /proc/meminfo describes them, the disk ample: the
// line says low resources only where little memory is truly available, whatever swap or the
// kernel's commit figures say.
TEST(PellionGovernor, ATurnIsJudgedByTheMemoryAvailable) {
    struct Sample {
        const char* name;
        const char* meminfo;
        PellionAssessmentKind kind;
    };
    // The third sample has 1 GiB of memory left and is denied despite 64 GiB of free swap; the
    // fourth has 7 GiB, under the comfort level, and is warned although its swap is huge. Adding
    // swap to the available figure would turn both into ok.
    const Sample samples[] = {
        {"32 GiB, no swap, 27.9 GiB available, Committed_AS over CommitLimit",
         "MemTotal:       33554432 kB\nMemFree:  2097152 kB\nMemAvailable:   29255270 kB\nSwapTotal:  0 kB\n"
         "SwapFree:  0 kB\nCommitLimit:  16777216 kB\nCommitted_AS:  41943040 kB\n",
         PellionAssessmentKind::ok},
        {"16 GiB, 6 GiB available",
         "MemTotal:       16777216 kB\nMemAvailable:   6291456 kB\nSwapTotal:  0 kB\nSwapFree:  0 kB\n",
         PellionAssessmentKind::warning},
        {"32 GiB nearly all in use, 64 GiB of swap free",
         "MemTotal:       33554432 kB\nMemAvailable:   1048576 kB\nSwapTotal:  67108864 kB\nSwapFree:  67108864 kB\n",
         PellionAssessmentKind::denial},
        {"8 GiB, 7 GiB available, 128 GiB of swap free",
         "MemTotal:       8388608 kB\nMemAvailable:   7340032 kB\nSwapTotal:  134217728 kB\nSwapFree:  134217728 kB\n",
         PellionAssessmentKind::warning},
        {"512 GiB, 200 GiB available",
         "MemTotal:       536870912 kB\nMemAvailable:   209715200 kB\nSwapTotal:  0 kB\nSwapFree:  0 kB\n",
         PellionAssessmentKind::ok},
    };
    for (const auto& sample : samples) {
        auto measured = parse_meminfo_headroom(sample.meminfo);
        ASSERT_TRUE(measured) << sample.name << ": " << measured.error();
        // The meminfo text says nothing about disks, so the volume figures are filled in by hand;
        // left at zero they could decide the verdict instead of memory.
        measured->volume_total = 1024 * GiB;
        measured->volume_free = 400 * GiB;
        const auto assessed = assess_pellion_headroom(*measured, 0, 0);
        EXPECT_EQ(assessed.kind, sample.kind) << sample.name << ": " << assessed.text;
    }
}

TEST(PellionGovernor, WorkloadClasses) {
    testing::TempFolder folder;
    std::filesystem::create_directories(folder.path() / "repo" / ".git");
    std::filesystem::create_directories(folder.path() / "repo" / "src" / "deep");
    std::filesystem::create_directories(folder.path() / "plain");
    // The program name decides first: its last path component is compared with ssh in any case,
    // and "sshfs" does not match. Other commands get class 2 when a .git directory is found in the
    // folder or above it, here two levels up from deep, and class 3 otherwise. The last
    // expectation therefore relies on the temporary folder not lying inside a repository.
    EXPECT_EQ(classify_pellion_job_workload(folder.path() / "plain", "ssh h make"), 1);
    EXPECT_EQ(classify_pellion_job_workload(folder.path() / "plain", "/usr/bin/SSH arg"), 1);
    EXPECT_EQ(classify_pellion_job_workload(folder.path() / "repo" / "src" / "deep", "make -j4"), 2);
    EXPECT_EQ(classify_pellion_job_workload(folder.path() / "plain", "sshfs x"), 3);
}

}  // namespace
}  // namespace orvel
