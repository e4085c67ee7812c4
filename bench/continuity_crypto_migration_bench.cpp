// The continuity crypto migrations, the start-up gate and the proof of every
// sealed value over a store of ledger events (10,000, and for the proof also
// 100,000 and 400,000), each with its entity and message projection. Each is
// beside the least work its job needs on the same rows: for the gate and the
// proof, reading every sealed value and opening it with bare AES-256-GCM under a
// key already in memory; for the migrations, reading every value, sealing it
// with bare AES-256-GCM and writing it back in one durable transaction.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <sched.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <sqlite3.h>

#include "core/base64url.h"
#include "core/crypto.h"
#include "core/database.h"
#include "core/random.h"
#include "core/worker_threads.h"
#include "ombrel/crypto/continuity_crypto_migrations.h"
#include "ombrel/crypto/continuity_field_verification.h"
#include "ombrel/crypto/field_at_rest.h"
#include "ombrel/crypto/protected_envelope.h"
#include "ombrel/crypto/sealed_value_proof.h"
#include "fixtures/legacy_companion_store/legacy_companion_store.h"
#include "platform/credential_store.h"
#include "workspace/workspace_db.h"

namespace {

using namespace orvel;

constexpr int kEvents = 10000;

struct Store {
    int events;
    std::filesystem::path root;
    WorkspaceDatabase db;
    std::shared_ptr<platform::MemoryCredentialStore> credentials = std::make_shared<platform::MemoryCredentialStore>();

    explicit Store(int events_ = kEvents) : events(events_) {
        root = std::filesystem::temp_directory_path() /
               ("orvel-continuity-bench-" + std::to_string(::getpid()) + "-" + std::to_string(random_array<4>()[0]));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "system");
        db = open_workspace_db(root).value();
        (void)ensure_companion_store_tables(db);
        (void)db.execute("BEGIN");
        for (int i = 0; i < events; ++i) {
            const std::string n = std::to_string(i);
            (void)db.run(
                "INSERT INTO ombrel_continuity_ledger VALUES ('account.42', ?1, 'device.phone', 'rt', 'ombrel', "
                "'stream.a', ?2, 't', 0, 'device.phone', '2026-03-01T08:15:30Z', ?3, 'conversations.messages', "
                "'message.created', 1, 0, 'c', 'c', ?4, 'h', NULL, 'Ed25519', 'k', 'v', ?5, 't')",
                "evt." + n, i + 1, "message." + n,
                R"({"domain":"conversations.messages","data":{"messageId":"message.)" + n +
                    R"(","text":"a message of ordinary length, about as long as a chat line"}})",
                R"({"eventId":"evt.)" + n + R"(","payload":{"text":"a message of ordinary length"}})");
            (void)db.run("INSERT INTO ombrel_continuity_entities VALUES ('account.42', ?1, 'conversations.messages', "
                         "?2, 1, 0, 't', 0, 'device.phone', '{\"text\":\"entity\"}', 't')",
                         "message." + n, "evt." + n);
            (void)db.run("INSERT INTO ombrel_continuity_messages (owner_account_ref, message_id, conversation_id, role, "
                         "text, attachment_ids_json, stream_sequence, occurred_at, metadata_json, revision, updated_at) "
                         "VALUES ('account.42', ?1, 'conversation.1', 'user', 'a message of ordinary length', '[]', "
                         "?2, '2026-03-01T08:15:30Z', '{}', 1, '2026-03-01T08:15:30Z')",
                         "message." + n, i + 1);
        }
        (void)db.execute("COMMIT");
    }
    ~Store() {
        db = WorkspaceDatabase();
        std::filesystem::remove_all(root);
    }
    Status migrate() {
        ContinuityDataKeyStore keys(credentials, true);
        std::optional<ContinuityCryptoVerification> proven;
        TRY(run_continuity_at_rest_crypto_migration(db, keys, {}, &proven));
        return run_account_bound_crypto_migration(db, keys, proven.has_value());
    }
};

void BM_ContinuityCryptoMigrations10kEvents(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto store = std::make_unique<Store>();
        state.ResumeTiming();
        if (auto done = store->migrate(); !done) state.SkipWithError(done.error().c_str());
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ContinuityCryptoMigrations10kEvents)->Unit(benchmark::kMillisecond)->Iterations(3);

// Four values per event: ledger payload and envelope, entity payload, message projection.
void BM_BareSealAndWrite10kEvents(benchmark::State& state) {
    const aes256gcm::Key key = random_array<32>();
    for (auto _ : state) {
        state.PauseTiming();
        auto store = std::make_unique<Store>();
        state.ResumeTiming();
        (void)store->db.execute("BEGIN IMMEDIATE");
        auto rows = store->db.query_all("SELECT rowid, payload_json, envelope_json FROM ombrel_continuity_ledger",
                                        [](const db::Statement& r) {
                                            return std::tuple{r.column_int64(0), r.column_text(1), r.column_text(2)};
                                        });
        for (const auto& [rowid, payload, envelope] : *rows) {
            auto p = aes256gcm::seal_with_random_nonce(key, as_bytes_view(payload)).value();
            auto e = aes256gcm::seal_with_random_nonce(key, as_bytes_view(envelope)).value();
            (void)store->db.run("UPDATE ombrel_continuity_ledger SET payload_json = ?1, envelope_json = ?2 WHERE rowid = ?3",
                                std::string(p.ciphertext_and_tag.begin(), p.ciphertext_and_tag.end()),
                                std::string(e.ciphertext_and_tag.begin(), e.ciphertext_and_tag.end()), rowid);
        }
        for (const char* table : {"ombrel_continuity_entities", "ombrel_continuity_messages"}) {
            const std::string column = std::string(table) == "ombrel_continuity_entities" ? "payload_json" : "text";
            auto values = store->db.query_all("SELECT rowid, " + column + " FROM " + table, [](const db::Statement& r) {
                return std::pair{r.column_int64(0), r.column_text(1)};
            });
            for (const auto& [rowid, value] : *values) {
                auto sealed = aes256gcm::seal_with_random_nonce(key, as_bytes_view(value)).value();
                (void)store->db.run("UPDATE " + std::string(table) + " SET " + column + " = ?1 WHERE rowid = ?2",
                                    std::string(sealed.ciphertext_and_tag.begin(), sealed.ciphertext_and_tag.end()),
                                    rowid);
            }
        }
        (void)store->db.execute("COMMIT");
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BareSealAndWrite10kEvents)->Unit(benchmark::kMillisecond)->Iterations(3);

struct MigratedStore : Store {
    explicit MigratedStore(int events_ = kEvents) : Store(events_) { (void)migrate(); }
};

void BM_StartupGate10kEvents(benchmark::State& state) {
    MigratedStore store;
    for (auto _ : state)
        if (auto passed = store.migrate(); !passed) state.SkipWithError(passed.error().c_str());
}
BENCHMARK(BM_StartupGate10kEvents)->Unit(benchmark::kMillisecond);

void BM_BareOpenOfEverySealedValue10kEvents(benchmark::State& state) {
    MigratedStore store;
    const aes256gcm::Key key = random_array<32>();
    // The same number of values and bytes, sealed once with a key in memory.
    std::vector<aes256gcm::SealedBox> boxes;
    auto values = store.db.query_all(
        "SELECT payload_json FROM ombrel_continuity_ledger UNION ALL SELECT envelope_json FROM "
        "ombrel_continuity_ledger UNION ALL SELECT payload_json FROM ombrel_continuity_entities UNION ALL "
        "SELECT protected_json FROM ombrel_continuity_messages",
        [](const db::Statement& r) { return r.column_text(0); });
    for (const auto& value : *values) boxes.push_back(aes256gcm::seal_with_random_nonce(key, as_bytes_view(value)).value());
    for (auto _ : state) {
        auto read = store.db.query_all(
            "SELECT payload_json FROM ombrel_continuity_ledger UNION ALL SELECT envelope_json FROM "
            "ombrel_continuity_ledger UNION ALL SELECT payload_json FROM ombrel_continuity_entities UNION ALL "
            "SELECT protected_json FROM ombrel_continuity_messages",
            [](const db::Statement& r) { return r.column_text(0); });
        benchmark::DoNotOptimize(read);
        for (const auto& box : boxes) benchmark::DoNotOptimize(aes256gcm::open(key, box.nonce, box.ciphertext_and_tag));
    }
}
BENCHMARK(BM_BareOpenOfEverySealedValue10kEvents)->Unit(benchmark::kMillisecond);

// The events the app's own append and migrations write; a larger store copies them.
constexpr int kSeedEvents = 1000;

// A value sealed for the seed row, sealed again for its copy: the same
// plaintext under the same key, bound to the copy's record.
Result<std::string> reseal_for_copy(const aes256gcm::Key& key, std::string_view text, std::string_view suffix) {
    auto envelope = TRY(parse_field_at_rest_text(text));
    auto nonce_bytes = TRY(base64url_decode(envelope.nonce));
    auto sealed = TRY(base64url_decode(envelope.ciphertext));
    aes256gcm::Nonce nonce{};
    std::ranges::copy(nonce_bytes, nonce.begin());
    const auto plaintext = TRY(aes256gcm::open(key, nonce, sealed, as_bytes_view(TRY(field_at_rest_v3_associated_data(envelope)))));
    envelope.record_id += suffix;
    const auto box = TRY(aes256gcm::seal_with_random_nonce(key, plaintext, as_bytes_view(TRY(field_at_rest_v3_associated_data(envelope)))));
    envelope.nonce = base64url_encode(std::span<const std::uint8_t>(box.nonce));
    envelope.ciphertext = base64url_encode(std::span<const std::uint8_t>(box.ciphertext_and_tag));
    return write_protected_envelope_text(envelope);
}

// The seed's ledger, entity and message rows copied until the store holds
// `events`, written straight into the tables in one transaction: every id made
// unique for the copy and every sealed value sealed anew for it. Going through
// the append path and the migrations at this size takes most of an hour.
Status grow_store(MigratedStore& store, int events) {
    auto& db = store.db;
    ContinuityDataKeyStore keys(store.credentials, true);
    const auto active = TRY(read_active_data_key_id(db));
    if (!active) return std::unexpected(std::string("no active data key"));
    const auto key = TRY(load_data_key(db, keys, *active));
    using Value = std::variant<std::monostate, std::int64_t, std::string>;
    TRY(db.execute("BEGIN"));
    for (const char* table : {"ombrel_continuity_ledger", "ombrel_continuity_entities", "ombrel_continuity_messages"}) {
        auto read = TRY(db.prepare("SELECT * FROM " + std::string(table) + " ORDER BY rowid"));
        std::vector<std::string> columns;
        for (int i = 0; i < read.column_count(); ++i) columns.emplace_back(read.column_name(i));
        std::vector<std::vector<Value>> seed;
        while (TRY(read.step())) {
            auto& row = seed.emplace_back();
            for (int i = 0; i < read.column_count(); ++i) {
                const int type = sqlite3_column_type(read.handle(), i);
                if (type == SQLITE_NULL) row.emplace_back();
                else if (type == SQLITE_INTEGER) row.emplace_back(read.column_int64(i));
                else row.emplace_back(read.column_text(i));
            }
        }
        std::string sql = "INSERT INTO " + std::string(table) + " VALUES (";
        for (std::size_t i = 0; i < columns.size(); ++i) sql += i ? ", ?" : "?";
        auto insert = TRY(db.prepare(sql + ")"));
        for (int copy = 1; copy * kSeedEvents < events; ++copy) {
            const std::string suffix = "~" + std::to_string(copy);
            for (const auto& row : seed) {
                insert.reset();
                for (std::size_t i = 0; i < columns.size(); ++i) {
                    const int index = static_cast<int>(i) + 1;
                    const std::string& column = columns[i];
                    if (const auto* number = std::get_if<std::int64_t>(&row[i]))
                        TRY(insert.bind_int64(index, column == "stream_sequence" ? *number + copy * kSeedEvents : *number));
                    else if (const auto* text = std::get_if<std::string>(&row[i])) {
                        if (text->starts_with(kProtectedEnvelopeV3Prefix))
                            TRY(insert.bind_text(index, TRY(reseal_for_copy(key.key, *text, suffix))));
                        else if (column == "event_id" || column == "entity_id" || column == "message_id" ||
                                 column == "source_entity_id")
                            TRY(insert.bind_text(index, *text + suffix));
                        else
                            TRY(insert.bind_text(index, *text));
                    } else
                        TRY(insert.bind_null(index));
                }
                TRY(insert.step());
            }
        }
    }
    return db.execute("COMMIT");
}

// One store per size for the proof, made once for the process.
MigratedStore& migrated_store(int events) {
    static std::map<int, std::unique_ptr<MigratedStore>> stores;
    auto& store = stores[events];
    if (!store) {
        store = std::make_unique<MigratedStore>(std::min(events, kSeedEvents));
        if (auto grown = grow_store(*store, events); !grown) {
            std::fprintf(stderr, "growing the store: %s\n", grown.error().c_str());
            std::abort();
        }
    }
    return *store;
}

// Every core this machine has, whatever the process was pinned to, while it lives.
struct EveryCore {
    cpu_set_t before;
    EveryCore() {
        sched_getaffinity(0, sizeof(before), &before);
        cpu_set_t all;
        CPU_ZERO(&all);
        for (int cpu = 0; cpu < get_nprocs(); ++cpu) CPU_SET(cpu, &all);
        sched_setaffinity(0, sizeof(all), &all);
    }
    ~EveryCore() { sched_setaffinity(0, sizeof(before), &before); }
};

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double seconds_of(const std::function<void()>& work) {
    const auto begin = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// The proof of every sealed value, as each start makes it, on one core and on
// all of them, beside the least its job needs on the same values in the same
// run: reading each and opening it with bare AES-256-GCM under a key already in
// memory, on one core. The counters are seconds (ns_per_value too: seconds per value).
void BM_ProofOfEverySealedValue(benchmark::State& state) {
    auto& store = migrated_store(static_cast<int>(state.range(0)));
    const aes256gcm::Key key = random_array<32>();
    const std::string values_sql =
        "SELECT payload_json FROM ombrel_continuity_ledger UNION ALL SELECT envelope_json FROM "
        "ombrel_continuity_ledger UNION ALL SELECT payload_json FROM ombrel_continuity_entities UNION ALL "
        "SELECT protected_json FROM ombrel_continuity_messages";
    auto values = store.db.query_all(values_sql, [](const db::Statement& r) { return r.column_text(0); });
    std::vector<aes256gcm::SealedBox> boxes;
    std::int64_t bytes = 0;
    for (const auto& value : *values) {
        bytes += static_cast<std::int64_t>(value.size());
        boxes.push_back(aes256gcm::seal_with_random_nonce(key, as_bytes_view(value)).value());
    }
    const auto prove = [&](unsigned threads) {
        ContinuityDataKeyStore keys(store.credentials, true);
        auto proven = verify_account_bound_continuity_fields(store.db, keys, threads);
        if (!proven) state.SkipWithError(proven.error().c_str());
        return proven ? proven->protected_field_count : 0;
    };
    double bare = 0, one = 0, all = 0, all_cpu = 0;
    std::int64_t proven = 0;
    unsigned cores = 1;
    // The least an open of every value needs: each stored text read where SQLite
    // holds it, from the file mapped as the proof's own connections map it (a
    // read call per page copies each page once more), and each box opened by one
    // cipher context into one buffer.
    const auto bare_open = [&] {
        (void)store.db.execute("PRAGMA mmap_size = 2147418112");
        struct Unmap {
            db::Connection& db;
            ~Unmap() { (void)db.execute("PRAGMA mmap_size = 0"); }
        } unmap{store.db};
        auto statement = store.db.prepare(values_sql);
        if (!statement) return state.SkipWithError(statement.error().c_str());
        std::size_t seen = 0;
        while (auto stepped = statement->step()) {
            if (!*stepped) break;
            seen += static_cast<std::size_t>(sqlite3_column_bytes(statement->handle(), 0));
            benchmark::DoNotOptimize(sqlite3_column_text(statement->handle(), 0));
        }
        benchmark::DoNotOptimize(seen);
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
        std::vector<unsigned char> out;
        for (const auto& box : boxes) {
            const auto length = static_cast<int>(box.ciphertext_and_tag.size() - aes256gcm::tag_size);
            if (out.size() < static_cast<std::size_t>(length)) out.resize(static_cast<std::size_t>(length));
            int written = 0, final_length = 0;
            const bool opened =
                EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, box.nonce.data()) == 1 &&
                EVP_DecryptUpdate(context, out.data(), &written, box.ciphertext_and_tag.data(), length) == 1 &&
                EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(aes256gcm::tag_size),
                                    const_cast<std::uint8_t*>(box.ciphertext_and_tag.data()) + length) == 1 &&
                EVP_DecryptFinal_ex(context, out.data() + written, &final_length) == 1;
            if (!opened) state.SkipWithError("a bare box did not open");
            benchmark::DoNotOptimize(out.data());
        }
        EVP_CIPHER_CTX_free(context);
    };
    for (auto _ : state) {
        bare = seconds_of(bare_open);
        one = seconds_of([&] { proven = prove(1); });
        EveryCore every;
        cores = usable_cores();
        const double cpu_before = process_cpu_seconds();
        all = seconds_of([&] { benchmark::DoNotOptimize(prove(0)); });
        all_cpu = process_cpu_seconds() - cpu_before;
    }
    state.counters["values"] = static_cast<double>(proven);
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["cores"] = cores;
    state.counters["bare_open"] = bare;
    state.counters["bare_open_per_core"] = bare / cores;
    state.counters["proof_1core"] = one;
    state.counters["proof_ncores"] = all;
    // The processor time of all the threads: beside proof_1core, what the spreading costs.
    state.counters["proof_ncores_cpu"] = all_cpu;
    state.counters["ns_per_value"] = proven ? one / static_cast<double>(proven) : 0;
}
BENCHMARK(BM_ProofOfEverySealedValue)->Arg(10000)->Arg(100000)->Arg(400000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
