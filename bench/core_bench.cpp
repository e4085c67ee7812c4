/*
 * Times single SHA-256, Ed25519 and AES-256-GCM calls on inputs made before each loop, so key and
 * random generation stay out of the results. Verifying and opening first sign or seal once to get
 * valid input. The hash and AES benchmarks also report throughput.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "core/crypto.h"
#include "core/random.h"
#include "core/sha256.h"

namespace {

void BM_Sha256Of1MiB(benchmark::State& state) {
    const auto bytes = orvel::random_bytes(1 << 20);
    for (auto _ : state) benchmark::DoNotOptimize(orvel::sha256(bytes));
    // Total bytes over the run: 1,000 iterations of 1,048,576 bytes count as 1,048,576,000.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_Sha256Of1MiB);

// Signing and verifying share these 256 bytes; a signature verifies only against the message it
// was made from.
const std::string message(256, 'm');

void BM_Ed25519Sign(benchmark::State& state) {
    const auto pair = orvel::ed25519::generate().value();
    for (auto _ : state) benchmark::DoNotOptimize(orvel::ed25519::sign(pair.private_key, message));
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
    const auto pair = orvel::ed25519::generate().value();
    const auto signature = orvel::ed25519::sign(pair.private_key, message).value();
    for (auto _ : state) {
        const bool valid = orvel::ed25519::verify(pair.public_key, message, signature);
        // Marks the run as failed and ends the loop after this pass, so a failed verification
        // yields no timing.
        if (!valid) state.SkipWithError("signature did not verify");
        benchmark::DoNotOptimize(valid);
    }
}
BENCHMARK(BM_Ed25519Verify);

void BM_Aes256GcmSeal4KiB(benchmark::State& state) {
    const auto key = orvel::random_array<32>();
    const auto nonce = orvel::random_array<12>();
    const auto plaintext = orvel::random_bytes(4096);
    for (auto _ : state) benchmark::DoNotOptimize(orvel::aes256gcm::seal(key, nonce, plaintext));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(plaintext.size()));
}
BENCHMARK(BM_Aes256GcmSeal4KiB);

void BM_Aes256GcmOpen4KiB(benchmark::State& state) {
    const auto key = orvel::random_array<32>();
    const auto nonce = orvel::random_array<12>();
    const auto sealed = orvel::aes256gcm::seal(key, nonce, orvel::random_bytes(4096)).value();
    for (auto _ : state) benchmark::DoNotOptimize(orvel::aes256gcm::open(key, nonce, sealed));
    // Counts the plaintext size, as the seal benchmark does, so the two rates compare directly. It
    // must match the length sealed above.
    state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_Aes256GcmOpen4KiB);

}  // namespace
