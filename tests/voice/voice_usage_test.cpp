/*
 * Checks that premium voice use adds up in one row per account, agent and UTC month, also when
 * several connections record at once, and that failures say which step failed. Most tests record
 * through the fixture's connection with a clock fixed in March 2025, then compare the returned
 * totals with a later read or with SQL on the table. The expected triples hold the period, the
 * characters and the number of recordings.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <thread>
#include <vector>

#include "core/time.h"
#include "fixtures/scoped_environment.h"
#include "voice/voice_test_support.h"
#include "voice/voice_usage_metering.h"

namespace orvel {
namespace {

using testing::utc;

class VoiceUsage : public testing::VoiceDatabaseTest {
protected:
    VoiceMonthlyUsage record(std::int64_t characters, std::string_view account = "account.1") {
        auto usage = record_premium_voice_usage(db_, account, "agent.quarn", characters, clock_);
        // ASSERT_ macros need a void function, so a failure is noted with EXPECT_ and an empty
        // usage goes back, letting the test run on instead of stopping on a missing value.
        EXPECT_TRUE(usage.has_value()) << usage.error();
        return usage.value_or(VoiceMonthlyUsage{});
    }
    FixedClock clock_{utc(2025, 3, 14, 9)};
};

TEST_F(VoiceUsage, EmptyMonthReadsZeroAndWritesNothing) {
    auto usage = read_monthly_voice_usage(db_, "account.1", "agent.quarn", clock_);
    ASSERT_TRUE(usage.has_value()) << usage.error();
    EXPECT_EQ(*usage, (VoiceMonthlyUsage{"2025-03", 0, 0}));
    // The zeros come from the absence of a row, not from a row the read inserted.
    EXPECT_EQ(count("agent_voice_usage_monthly"), 0);
}

TEST_F(VoiceUsage, RecordingsAddUpAndNegativeCountsAddNoCharacters) {
    EXPECT_EQ(record(120), (VoiceMonthlyUsage{"2025-03", 120, 1}));
    EXPECT_EQ(record(30), (VoiceMonthlyUsage{"2025-03", 150, 2}));
    // A count of -5 is taken as 0 characters but still as a recording: 150 stays and 2 becomes 3.
    EXPECT_EQ(record(-5), (VoiceMonthlyUsage{"2025-03", 150, 3}));
    EXPECT_EQ(read_monthly_voice_usage(db_, "account.1", "agent.quarn", clock_).value(),
              (VoiceMonthlyUsage{"2025-03", 150, 3}));
    // Another account or agent counts apart.
    EXPECT_EQ(record(1, "account.2"), (VoiceMonthlyUsage{"2025-03", 1, 1}));
    EXPECT_EQ(read_monthly_voice_usage(db_, "account.1", "agent.other", clock_).value(),
              (VoiceMonthlyUsage{"2025-03", 0, 0}));
    // Two rows exist by now, one per account. Both were written under the same fixed clock, so it
    // does not matter which one LIMIT 1 returns.
    EXPECT_EQ(db_.query_scalar<std::string>("SELECT updated_at FROM agent_voice_usage_monthly LIMIT 1").value(),
              "2025-03-14T09:00:00Z");
}

TEST_F(VoiceUsage, NewMonthStartsANewRowAndKeepsTheOld) {
    record(120);
    clock_.set(utc(2025, 4, 1));
    EXPECT_EQ(record(7), (VoiceMonthlyUsage{"2025-04", 7, 1}));
    EXPECT_EQ(count("agent_voice_usage_monthly"), 2);
    EXPECT_EQ(db_.query_scalar<std::int64_t>(
                     "SELECT premium_characters FROM agent_voice_usage_monthly WHERE period='2025-03'")
                  .value(),
              120);
}

// The recording and its answer share one instant, so the last second of a
// month reports that month, never the next month's empty row.
class LateClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override {
        return calls_++ == 0 ? utc(2025, 3, 31, 23, 59, 59) : utc(2025, 4, 1);
    }

private:
    mutable int calls_ = 0;
};

TEST_F(VoiceUsage, LastSecondOfTheMonthReturnsThatMonth) {
    LateClock late;
    auto usage = record_premium_voice_usage(db_, "account.1", "agent.quarn", 12, late);
    ASSERT_TRUE(usage.has_value()) << usage.error();
    // A second clock reading inside the recording would land in April and answer 2025-04 with 0
    // characters and 0 recordings.
    EXPECT_EQ(*usage, (VoiceMonthlyUsage{"2025-03", 12, 1}));
}

TEST(VoiceUsagePeriod, IsTheUtcMonthWithAtLeastFourYearDigits) {
    // Midnight UTC on 1 March is still 16:00 on 28 February in this zone, so a period taken from
    // local time would read 2025-02. The tzset call makes the C library pick up the changed
    // variable.
    testing::ScopedEnvironment zone("TZ", "America/Los_Angeles");
    ::tzset();
    EXPECT_EQ(voice_usage_period(utc(2025, 3, 1)), "2025-03");
    EXPECT_EQ(voice_usage_period(utc(2025, 2, 28, 23, 59, 59)), "2025-02");
    using std::chrono::sys_days;
    // Four digits are a minimum, not a width: 999 is padded to 0999, while 12345 keeps all five.
    EXPECT_EQ(voice_usage_period(sys_days{std::chrono::year{999} / 1 / 5}), "0999-01");
    EXPECT_EQ(voice_usage_period(sys_days{std::chrono::year{12345} / 12 / 31}), "12345-12");
    FixedClock fixed{utc(2025, 3, 1)};
    EXPECT_EQ(current_voice_usage_period(fixed), "2025-03");
}

TEST_F(VoiceUsage, ConcurrentRecordingsLoseNoCount) {
    // This read gets the table set up before the threads start, so they compete only over
    // recording.
    ASSERT_TRUE(read_monthly_voice_usage(db_, "account.1", "agent.quarn", clock_).has_value());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([this] {
            // Each thread has its own connection, so the totals must be kept right by the database
            // and not by a shared object. Eight threads with 100 recordings of one character give
            // 800 and 800.
            auto db = open_again();
            for (int i = 0; i < 100; ++i)
                EXPECT_TRUE(record_premium_voice_usage(db, "account.1", "agent.quarn", 1, clock_).has_value());
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(read_monthly_voice_usage(db_, "account.1", "agent.quarn", clock_).value(),
              (VoiceMonthlyUsage{"2025-03", 800, 800}));
}

TEST_F(VoiceUsage, FailuresCarryTheirPrefixes) {
    // This has to come before the first recording: the table does not exist yet, and a read-only
    // connection cannot create it.
    auto readonly = db::Connection::open(folder_.path() / "system" / "orvel.db", SQLITE_OPEN_READONLY).value();
    auto uninitialized = read_monthly_voice_usage(readonly, "account.1", "agent.quarn", clock_);
    ASSERT_FALSE(uninitialized.has_value());
    EXPECT_TRUE(uninitialized.error().starts_with("Unable to initialize voice usage metering: "))
        << uninitialized.error();

    // The row must exist first, so that the next recording takes the update path and fires the
    // trigger.
    record(1);
    ASSERT_TRUE(db_.execute("CREATE TRIGGER refuse BEFORE UPDATE ON agent_voice_usage_monthly "
                            "BEGIN SELECT RAISE(ABORT, 'refused by test'); END")
                    .has_value());
    auto refused = record_premium_voice_usage(db_, "account.1", "agent.quarn", 5, clock_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Unable to record premium voice usage: refused by test");
    EXPECT_EQ(read_monthly_voice_usage(db_, "account.1", "agent.quarn", clock_).value(),
              (VoiceMonthlyUsage{"2025-03", 1, 1}));

    // The view takes over the table's name, so set-up gets past it, but it lacks the metering
    // columns and the read itself fails.
    ASSERT_TRUE(db_.execute("DROP TABLE agent_voice_usage_monthly; CREATE VIEW agent_voice_usage_monthly AS "
                            "SELECT 1 AS x")
                    .has_value());
    auto unreadable = read_monthly_voice_usage(db_, "account.1", "agent.quarn", clock_);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_TRUE(unreadable.error().starts_with("Unable to read voice usage: ")) << unreadable.error();
}

}  // namespace
}  // namespace orvel
