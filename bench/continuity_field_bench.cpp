// Sealing and opening one 1 KiB protected continuity field (binding checks,
// associated data, the key row read and the envelope record in base64url), beside
// the least work any sealing does: bare AES-256-GCM of the same bytes with the
// same key. The key store remembers its key, as every pass and run uses it.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/crypto.h"
#include "core/database.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/crypto/field_at_rest.h"
#include "platform/credential_store.h"

namespace {

using namespace orvel;

struct Field {
    db::Connection connection = db::Connection::open(":memory:").value();
    ContinuityDataKeyStore keys{std::make_shared<platform::MemoryCredentialStore>(), true};
    ProtectedFieldBinding binding{.account_ref = "account.42", .scope = "continuity", .record_id = "evt.bench",
                                  .domain = "memory", .revision = 1, .device_id = "device.orvel.local",
                                  .field = "payload"};
    std::string plaintext = std::string(1024, 'x');
    ContinuityDataKey key;
    Field() { key = get_or_create_active_data_key(connection, keys).value(); }
};

void BM_SealProtectedField1KiB(benchmark::State& state) {
    Field f;
    for (auto _ : state) benchmark::DoNotOptimize(seal_field_at_rest(f.connection, f.keys, f.binding, f.plaintext));
}
BENCHMARK(BM_SealProtectedField1KiB);

void BM_SealBareAes256Gcm1KiB(benchmark::State& state) {
    Field f;
    for (auto _ : state)
        benchmark::DoNotOptimize(aes256gcm::seal_with_random_nonce(f.key.key, as_bytes_view(f.plaintext)));
}
BENCHMARK(BM_SealBareAes256Gcm1KiB);

void BM_OpenProtectedField1KiB(benchmark::State& state) {
    Field f;
    const std::string sealed = seal_field_at_rest(f.connection, f.keys, f.binding, f.plaintext).value();
    for (auto _ : state) benchmark::DoNotOptimize(open_field_at_rest(f.connection, f.keys, f.binding, sealed));
}
BENCHMARK(BM_OpenProtectedField1KiB);

void BM_OpenBareAes256Gcm1KiB(benchmark::State& state) {
    Field f;
    const auto box = aes256gcm::seal_with_random_nonce(f.key.key, as_bytes_view(f.plaintext)).value();
    for (auto _ : state) benchmark::DoNotOptimize(aes256gcm::open(f.key.key, box.nonce, box.ciphertext_and_tag));
}
BENCHMARK(BM_OpenBareAes256Gcm1KiB);

}  // namespace
