// A 256 MiB blob in 1 MiB chunks through the artifact store: storing every
// chunk (the first sixteen against the last sixteen, which should cost the
// same: a chunk store hashes only its own bytes) and assembling the content,
// against cp of the same bytes on the same disk, started in the same run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "artifacts/artifact_blob_chunks.h"
#include "artifacts/artifact_blob_manifests.h"
#include "artifacts/artifact_store.h"
#include "core/sha256.h"

namespace {

namespace fs = std::filesystem;
using namespace orvel;

// 256 chunks of 1,048,576 bytes make 268,435,456 bytes, with no shorter chunk at the end.
constexpr std::uint64_t kChunk = 1024 * 1024;
constexpr std::uint64_t kChunks = 256;
// Optional because the store's calls are given it in that form; the status read takes the string
// inside it.
const std::optional<std::string> kOwner = "account.42";

// The content and its hashes, computed once so that no benchmark spends timed work on preparing
// them.
struct Bench {
    fs::path root;
    std::string bytes;
    std::vector<std::string> chunk_hashes;
    std::string sha256;
};

// Built on the first call and shared by every benchmark in this file. The object is never freed,
// so views into its bytes stay valid until the process ends. A benchmark therefore has to call
// this before its loop, or the building would be timed.
Bench& bench() {
    static Bench* made = [] {
        auto* b = new Bench;
        std::string pattern = (fs::temp_directory_path() / "orvel-artifact-blob-bench-XXXXXX").string();
        b->root = mkdtemp(pattern.data());
        fs::create_directories(b->root / "system");
        b->bytes.resize(kChunk * kChunks);
        // A fixed start gives the same bytes in every run. It must not be zero, since shifts and
        // exclusive ors of zero only give zero again.
        std::uint64_t state = 88172645463325252ull;
        // Each step fills eight bytes. The size is a multiple of eight, so the last step ends
        // exactly at the end of the buffer.
        for (std::size_t at = 0; at < b->bytes.size(); at += 8) {
            state ^= state << 13, state ^= state >> 7, state ^= state << 17;
            // The lowest byte goes first by shifting, so the content does not depend on the
            // machine's byte order.
            for (int i = 0; i < 8; ++i) b->bytes[at + i] = static_cast<char>(state >> (8 * i));
        }
        for (std::uint64_t i = 0; i < kChunks; ++i)
            b->chunk_hashes.push_back(sha256_hex(std::string_view(b->bytes).substr(i * kChunk, kChunk)));
        // The hash of the whole content is computed separately, as it cannot be derived from the
        // chunk hashes.
        b->sha256 = sha256_hex(b->bytes);
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // cp later finds a complete file.
        std::ofstream(b->root / "source.bin", std::ios::binary).write(b->bytes.data(), b->bytes.size());
        // A static object's destructor runs at normal exit, which removes the folder after the
        // last benchmark. It keeps its own copy of the path, and the error code keeps a failed
        // removal from throwing out of a destructor.
        static struct Remove {
            fs::path root;
            ~Remove() {
                std::error_code ignored;
                fs::remove_all(root, ignored);
            }
        } removed_at_exit{b->root};
        return b;
    }();
    return *made;
}

// Every manifest describes the same content; only the blob id differs, which lets one benchmark
// store it many times.
BlobManifest manifest_for(const std::string& blob_id) {
    auto& b = bench();
    return BlobManifest{blob_id, b.sha256, kChunk * kChunks, kChunk, b.chunk_hashes, "bench.bin", std::nullopt};
}

// A view into the shared bytes, not a copy. The index must be below kChunks: 256 would give an
// empty view, and anything greater makes substr throw.
std::string_view chunk(std::uint64_t index) { return std::string_view(bench().bytes).substr(index * kChunk, kChunk); }

// Stores the half-open range from first up to but not including end, so equal bounds store
// nothing. On failure the error is already set on the state, and the caller only has to return.
bool store_chunks(benchmark::State& state, artifacts::ArtifactStore& store, const std::string& blob_id,
                  std::uint64_t first, std::uint64_t end) {
    for (auto index = first; index < end; ++index)
        if (auto stored = artifacts::store_artifact_blob_chunk(store, blob_id, index, chunk(index), kOwner); !stored) {
            state.SkipWithError(stored.error().c_str());
            return false;
        }
    return true;
}

// The whole blob: the manifest and all 256 chunks.
void BM_ArtifactBlobStore256MiB(benchmark::State& state) {
    auto store = artifacts::open_artifact_store(bench().root);
    if (!store) return state.SkipWithError(store.error().c_str());
    int blob = 0;
    for (auto _ : state) {
        // A new id for each iteration, whole.0 and then whole.1, so no round meets chunks stored
        // under its own name.
        const auto id = "whole." + std::to_string(blob++);
        if (auto accepted = artifacts::store_artifact_blob_manifest(*store, manifest_for(id), kOwner); !accepted)
            return state.SkipWithError(accepted.error().c_str());
        if (!store_chunks(state, *store, id, 0, kChunks)) return;
        // Discarding and syncing happen off the clock, so this round's pending writes do not slow
        // the next one.
        state.PauseTiming();
        (void)artifacts::discard_artifact_blob(*store, kOwner, id);
        ::sync();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kChunk * kChunks));
}
BENCHMARK(BM_ArtifactBlobStore256MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Sixteen chunks stored after `first` were stored already.
void BM_ArtifactBlobStoreSixteenChunksAfter(benchmark::State& state) {
    // Either 0 or 240 here. The timed part stores sixteen chunks from this index on, so 240 covers
    // 240 to 255 and is the largest value that fits.
    const auto first = static_cast<std::uint64_t>(state.range(0));
    auto store = artifacts::open_artifact_store(bench().root);
    if (!store) return state.SkipWithError(store.error().c_str());
    int blob = 0;
    for (auto _ : state) {
        // The manifest and the earlier chunks are only the set-up. With first at 0 the untimed
        // store does nothing, and the timed sixteen are the first of the blob.
        state.PauseTiming();
        const auto id = "part." + std::to_string(first) + "." + std::to_string(blob++);
        if (auto accepted = artifacts::store_artifact_blob_manifest(*store, manifest_for(id), kOwner); !accepted)
            return state.SkipWithError(accepted.error().c_str());
        if (!store_chunks(state, *store, id, 0, first)) return;
        // The set-up's writes reach the disk before the timed part, not during it.
        ::sync();
        state.ResumeTiming();
        if (!store_chunks(state, *store, id, first, first + 16)) return;
        state.PauseTiming();
        (void)artifacts::discard_artifact_blob(*store, kOwner, id);
        state.ResumeTiming();
    }
    // Only the sixteen timed chunks count, 16 MiB per iteration, however many were stored before
    // them.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kChunk * 16));
}
BENCHMARK(BM_ArtifactBlobStoreSixteenChunksAfter)
    ->Arg(0)
    ->Arg(240)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

// The status a chunk store answers with, after `stored` chunks: every stored
// chunk file hashed again, so it grows with the bytes stored so far.
void BM_ArtifactBlobChunkStatusAfter(benchmark::State& state) {
    const auto stored = static_cast<std::uint64_t>(state.range(0));
    auto store = artifacts::open_artifact_store(bench().root);
    if (!store) return state.SkipWithError(store.error().c_str());
    const auto id = "status." + std::to_string(stored);
    // Kept in a variable because the status read takes the manifest itself, not the blob id.
    const auto manifest = manifest_for(id);
    if (auto accepted = artifacts::store_artifact_blob_manifest(*store, manifest, kOwner); !accepted)
        return state.SkipWithError(accepted.error().c_str());
    // Stored once before the loop; the loop only reads the status, so each iteration asks about
    // the same number of chunks.
    if (!store_chunks(state, *store, id, 0, stored)) return;
    for (auto _ : state) {
        auto status = artifacts::read_artifact_blob_status_of(*store, *kOwner, manifest);
        if (!status) return state.SkipWithError(status.error().c_str());
        benchmark::DoNotOptimize(status);
    }
    (void)artifacts::discard_artifact_blob(*store, kOwner, id);
}
BENCHMARK(BM_ArtifactBlobChunkStatusAfter)->Arg(0)->Arg(240)->Unit(benchmark::kMicrosecond);

// Finalisation of a stored blob: every chunk file re-hashed, then the content
// streamed, hashed, flushed and moved into place.
void BM_ArtifactBlobFinalize256MiB(benchmark::State& state) {
    auto store = artifacts::open_artifact_store(bench().root);
    if (!store) return state.SkipWithError(store.error().c_str());
    const std::string id = "assembled";
    if (auto accepted = artifacts::store_artifact_blob_manifest(*store, manifest_for(id), kOwner); !accepted)
        return state.SkipWithError(accepted.error().c_str());
    // All the chunks are stored once, untimed, and every iteration assembles the content from them
    // again.
    if (!store_chunks(state, *store, id, 0, kChunks)) return;
    for (auto _ : state) {
        auto content = artifacts::finalize_artifact_blob_content(*store, id, kOwner);
        if (!content) return state.SkipWithError(content.error().c_str());
        state.PauseTiming();
        // The result is the path of the assembled file. Removing it makes the next iteration
        // produce the file anew, which relies on the chunks still being stored.
        fs::remove(*content);
        ::sync();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kChunk * kChunks));
    (void)artifacts::discard_artifact_blob(*store, kOwner, id);
}
BENCHMARK(BM_ArtifactBlobFinalize256MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The baseline: cp of the same 256 MiB beside it on the same disk.
void BM_CpOf256MiBBaseline(benchmark::State& state) {
    const auto source = bench().root / "source.bin";
    const auto target = bench().root / "copy.bin";
    for (auto _ : state) {
        // The strings own the text and raw only points into them, so argv must outlive the spawn
        // and must not change once raw is filled. The null at the end marks where the arguments
        // stop.
        std::vector<std::string> argv{"cp", source.string(), target.string()};
        std::vector<char*> raw;
        for (auto& arg : argv) raw.push_back(arg.data());
        raw.push_back(nullptr);
        pid_t pid = 0;
        int status = 0;
        // The order matters: the child is waited for only if it was started, and status is read
        // only once waitpid has filled it. posix_spawnp returns an error number, so anything but 0
        // is a failure. Starting the process is part of the measured time.
        if (::posix_spawnp(&pid, "cp", nullptr, nullptr, raw.data(), environ) != 0 || ::waitpid(pid, &status, 0) != pid ||
            !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return state.SkipWithError("cp failed");
        state.PauseTiming();
        // With the copy gone, the next cp creates a new file and does not overwrite an old one.
        fs::remove(target);
        ::sync();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kChunk * kChunks));
}
BENCHMARK(BM_CpOf256MiBBaseline)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
