/*
 * Times the next-run search over 10,000 rule and instant pairs, beside a baseline that parses and
 * formats the same instants. Both benchmarks take their input from one shared workload, fetched
 * before the timed loop so that building it is not measured. The search gets rules and instants
 * already parsed, while the baseline starts from the text.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/strict_utc_timestamp.h"
#include "scheduler/schedule_instant.h"
#include "scheduler/schedule_rule.h"
#include "scheduler/schedule_timing.h"

namespace {

constexpr int kSchedules = 10'000;

// Every frequency with small and the largest intervals: the widest hourly and
// daily grids are the searches' worst cases.
const char* const kRules[] = {
    "FREQ=MINUTELY",           "FREQ=MINUTELY;INTERVAL=10080", "FREQ=HOURLY;BYMINUTE=30",
    "FREQ=HOURLY;INTERVAL=10080", "FREQ=DAILY;BYHOUR=9",       "FREQ=DAILY;BYHOUR=23;BYMINUTE=59;INTERVAL=7319",
    "FREQ=DAILY;BYHOUR=0;INTERVAL=7", "FREQ=HOURLY;INTERVAL=43;BYMINUTE=59",
};

struct Workload {
    std::vector<orvel::ScheduleRule> rules;
    std::vector<std::string> instants;
    std::vector<orvel::StrictUtcInstant> parsed;
};

const Workload& workload() {
    // Built by the first benchmark that asks and then reused, so both measure the same data.
    static const Workload w = [] {
        Workload built;
        for (int i = 0; i < kSchedules; ++i) {
            // The eight rules repeat in turn: schedule 8 has the rule of schedule 0.
            built.rules.push_back(*orvel::parse_schedule_rule(kRules[i % std::size(kRules)]));
            // Days stop at 28 so that the date exists in February too. For i = 100 the text is
            // 2026-05-17T04:40:40Z.
            const auto day = 1 + i % 28, hour = i % 24, minute = (i * 7) % 60, second = (i * 13) % 60;
            char text[32];
            std::snprintf(text, sizeof text, "2026-%02d-%02dT%02d:%02d:%02dZ", 1 + i % 12, day, hour, minute, second);
            built.instants.emplace_back(text);
            built.parsed.push_back(*orvel::parse_strict_utc_timestamp("bench", text));
        }
        return built;
    }();
    return w;
}

void BM_NextRunOfTenThousandSchedules(benchmark::State& state) {
    const auto& w = workload();
    for (auto _ : state)
        for (int i = 0; i < kSchedules; ++i) benchmark::DoNotOptimize(orvel::compute_next_schedule_run(w.rules[i], w.parsed[i]));
    // One iteration covers the whole set, so the reported rate is per schedule, not per pass.
    state.SetItemsProcessed(state.iterations() * kSchedules);
}
BENCHMARK(BM_NextRunOfTenThousandSchedules);

// The baseline: reading and writing the same instants as the stored text.
void BM_ParseAndFormatTenThousandInstants(benchmark::State& state) {
    const auto& w = workload();
    for (auto _ : state)
        for (int i = 0; i < kSchedules; ++i)
            benchmark::DoNotOptimize(
                orvel::format_schedule_timestamp(*orvel::parse_strict_utc_timestamp("bench", w.instants[i])));
    state.SetItemsProcessed(state.iterations() * kSchedules);
}
BENCHMARK(BM_ParseAndFormatTenThousandInstants);

}  // namespace
