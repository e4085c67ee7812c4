/*
 * Compares the project's canonical JSON writer with nlohmann's plain dump, each once as text alone
 * and once with a SHA-256 over it. Two inputs go through all four jobs: a realistic record with
 * nested parts and a flat, wide object of a thousand small entries. Each benchmark builds its
 * value before the timed loop and only reads it inside, so parsing and building are not measured.
 * The results are handed to DoNotOptimize so that the compiler cannot drop the work.
 */
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "core/sha256.h"

namespace {

// The value form of a typical memory record: 23 members, nested provenance and
// clock, a small data object, a paragraph of Markdown and a fractional confidence.
nlohmann::json typical_record() {
    // In this raw string the backslash sequences reach the JSON parser, which turns them into a
    // real tab and real quotes, so a writer has to escape them again. The dash in the Markdown is
    // multi-byte UTF-8, and the weights mix fractions with a whole-valued float.
    return nlohmann::json::parse(R"({
      "assertionState":"active","confidence":0.85,"contentHash":"","correctionOf":null,
      "createdAt":"2024-05-01T10:00:00.000Z",
      "data":{"source":"chat","weights":[0.25,0.5,1.0],"nested":{"b":true,"a":"x\ty"}},
      "eventId":"event.memory.0123456789abcdef","fieldClassification":"standard","freshUntil":null,
      "hlc":{"counter":3,"nodeId":"device.desk","wallTime":"2024-05-01T10:00:00.000Z"},
      "kind":"preference","links":["memory.fact.other"],
      "markdown":"The user prefers green tea in the morning and coffee after lunch. They mentioned it twice in \"Planning\" threads, once with a note about decaf after 4pm — keep it handy.",
      "memoryId":"memory.preference.0123456789abcdef0123456789abcdef","originDeviceId":"device.desk",
      "projectId":"project.home",
      "provenance":{"capturedAt":"2024-05-01T10:00:00.000Z","evidenceRefs":["evidence.one","evidence.two"],
                    "originAgentId":"quarn","originDeviceId":"device.desk","sourceId":"account.42",
                    "sourceKind":"orvel_desktop_operator"},
      "revision":7,"tags":["drinks","morning","tea"],"threadId":null,"title":"Prefers green tea",
      "tombstone":false,"updatedAt":"2024-05-01T10:00:00.000Z"})");
}

// For i = 3 this adds "member-3" with id 3, name "entry 3", score 0.375 and on false. Multiples of
// 0.125 are exact in binary, so scores need at most three decimals, up to 124.875 for i = 999.
nlohmann::json thousand_members() {
    nlohmann::json value = nlohmann::json::object();
    for (int i = 0; i < 1000; ++i)
        value["member-" + std::to_string(i)] =
            nlohmann::json{{"id", i}, {"name", "entry " + std::to_string(i)}, {"score", i * 0.125}, {"on", i % 2 == 0}};
    // nlohmann's default object keeps its keys in string order, not insertion order: "member-10"
    // comes before "member-2".
    return value;
}

// Text only; set it beside the plain dump of the same record to see what the canonical form costs.
void BM_CanonicalTextTypicalRecord(benchmark::State& state) {
    const auto value = typical_record();
    for (auto _ : state) benchmark::DoNotOptimize(orvel::canonical_json_text(value));
}
BENCHMARK(BM_CanonicalTextTypicalRecord);

// Times the call that goes from value to hex digest, the counterpart of dumping and then hashing.
void BM_CanonicalHashTypicalRecord(benchmark::State& state) {
    const auto value = typical_record();
    for (auto _ : state) benchmark::DoNotOptimize(orvel::canonical_json_sha256_hex(value));
}
BENCHMARK(BM_CanonicalHashTypicalRecord);

// The baseline for the text: dump() without arguments writes compact JSON with no added
// whitespace.
void BM_NlohmannDumpTypicalRecord(benchmark::State& state) {
    const auto value = typical_record();
    for (auto _ : state) benchmark::DoNotOptimize(value.dump());
}
BENCHMARK(BM_NlohmannDumpTypicalRecord);

// The baseline for the digest: the whole text is built as a string first and then hashed in a
// second step. Its digest need not equal the canonical one, since only the times are compared.
void BM_NlohmannDumpAndHashTypicalRecord(benchmark::State& state) {
    const auto value = typical_record();
    for (auto _ : state) benchmark::DoNotOptimize(orvel::sha256_hex(value.dump()));
}
BENCHMARK(BM_NlohmannDumpAndHashTypicalRecord);

// Here the cost of many keys and numbers dominates, where the record above has one long string.
void BM_CanonicalTextThousandMembers(benchmark::State& state) {
    const auto value = thousand_members();
    for (auto _ : state) benchmark::DoNotOptimize(orvel::canonical_json_text(value));
}
BENCHMARK(BM_CanonicalTextThousandMembers);

// The wide object again, from value to digest in one call.
void BM_CanonicalHashThousandMembers(benchmark::State& state) {
    const auto value = thousand_members();
    for (auto _ : state) benchmark::DoNotOptimize(orvel::canonical_json_sha256_hex(value));
}
BENCHMARK(BM_CanonicalHashThousandMembers);

// Plain dump of the same thousand entries, the baseline for the canonical text.
void BM_NlohmannDumpThousandMembers(benchmark::State& state) {
    const auto value = thousand_members();
    for (auto _ : state) benchmark::DoNotOptimize(value.dump());
}
BENCHMARK(BM_NlohmannDumpThousandMembers);

// Dump followed by a hash over the full text, the baseline for the canonical digest at this size.
void BM_NlohmannDumpAndHashThousandMembers(benchmark::State& state) {
    const auto value = thousand_members();
    for (auto _ : state) benchmark::DoNotOptimize(orvel::sha256_hex(value.dump()));
}
BENCHMARK(BM_NlohmannDumpAndHashThousandMembers);

}  // namespace
