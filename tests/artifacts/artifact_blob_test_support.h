/*
 * Supplies the inputs and paths that blob store tests share. A test makes bytes with blob_bytes,
 * describes them with manifest_of and cuts them with chunk_of; the last two must get the same
 * chunk size, or the slices will not match the hashes. The fixture opens the store in SetUp, and
 * its path helpers read the store's blob root, so they work only after that.
 */
#pragma once
// Blobs for the blob store's tests: deterministic bytes, the manifest that
// describes them, a store over a throw-away workspace and the chunk slices.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "artifact_test_workspace.h"
#include "artifacts/artifact_blob_manifest.h"
#include "artifacts/artifact_store.h"
#include "core/sha256.h"

namespace orvel::artifacts::testing {

inline constexpr std::string_view kOwner = "account.42";
inline constexpr std::string_view kOtherOwner = "account.7";
inline const std::string kOwnerRef(kOwner);
using Indexes = std::vector<std::uint64_t>;

// Drops the value of a success and returns a marker, so both outcomes compare as strings.
inline std::string error_of(const auto& result) { return result ? std::string("<success>") : result.error(); }

// Bytes that differ from chunk to chunk, so a chunk swapped for another shows.
inline std::string blob_bytes(std::size_t size, std::uint32_t seed = 1) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        // Takes the top byte because the low bits of such a generator repeat after short cycles.
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// The last chunk may be short, and empty bytes give no hashes. A chunk size of 0 would never end
// the loop.
inline BlobManifest manifest_of(std::string blob_id, std::string_view bytes, std::uint64_t chunk_size) {
    BlobManifest manifest;
    manifest.blob_id = std::move(blob_id);
    manifest.sha256 = sha256_hex(bytes);
    manifest.byte_length = bytes.size();
    manifest.chunk_size = chunk_size;
    for (std::size_t at = 0; at < bytes.size(); at += chunk_size)
        manifest.chunk_hashes.push_back(sha256_hex(bytes.substr(at, chunk_size)));
    return manifest;
}

// Returns a view into the caller's bytes, which must outlive it.
inline std::string_view chunk_of(std::string_view bytes, std::uint64_t chunk_size, std::uint64_t index) {
    return bytes.substr(index * chunk_size, chunk_size);
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Has the length of a SHA-256 in hex.
inline std::string hash_of(char c) { return std::string(64, c); }

class BlobStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_artifact_store(workspace.root());
        ASSERT_TRUE(opened) << opened.error();
        store.emplace(std::move(*opened));
    }

    // Hashing the id gives "b" and "B" unrelated folder names.
    std::filesystem::path blob_folder(std::string_view blob_id, std::string_view owner = kOwner) const {
        return store->blob_root / std::string(owner) / sha256_hex(blob_id);
    }
    std::filesystem::path chunk_path(std::string_view blob_id, std::string name) const {
        return blob_folder(blob_id) / "chunks" / name;
    }

    // Declared before the store so that it is destroyed after it.
    TestWorkspace workspace;
    std::optional<ArtifactStore> store;
};

}  // namespace orvel::artifacts::testing
