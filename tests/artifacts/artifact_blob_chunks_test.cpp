/*
 * Exercises storing a blob in chunks, checking its status and assembling the content file, with
 * database rows and files on disk checked side by side. A manifest is stored first, chunks follow
 * in whatever order, and finalisation joins them once none is missing. Chunks arrive by two ways:
 * directly, checked against hashes the manifest already has, or signed, where a peer's manifest
 * starts without chunk hashes and learns each one from its chunk. Later tests damage files between
 * the steps, and the last two run writers in parallel, each with a store of its own.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "artifact_blob_test_support.h"
#include "artifacts/artifact_blob_chunks.h"
#include "artifacts/artifact_blob_manifests.h"
#include "artifacts/artifact_blob_status.h"
#include "artifacts/artifact_pending_chunk_placeholder.h"
#include "core/sha256.h"
#include "fixtures/run_program.h"

namespace orvel::artifacts {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Matches on the prefix alone, whatever the ending. A folder is listed in no fixed order, so
// comparing the result with a list is reliable only while it holds at most one name.
std::vector<std::string> temporaries_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        if (name.starts_with(".content-")) names.push_back(name);
    }
    return names;
}

// Moves the time back from the file's present one, so calling it twice adds up.
void age_blob_file(const fs::path& path, int seconds) {
    const auto when = fs::last_write_time(path) - std::chrono::seconds(seconds);
    fs::last_write_time(path, when);
}

using ArtifactBlobChunks = BlobStoreTest;

TEST_F(ArtifactBlobChunks, FiveChunksStoredOutOfOrderAssembleToTheSourceBytes) {
    constexpr std::uint64_t kChunk = 2 * 1024 * 1024;
    // The blob is 4 * 2097152 + 12345 = 8400953 bytes, so the fifth chunk holds only 12345 and
    // tests a short end.
    const auto bytes = blob_bytes(4 * kChunk + 12345);
    const auto manifest = manifest_of("five", bytes, kChunk);
    ASSERT_EQ(manifest.chunk_hashes.size(), 5u);
    ASSERT_TRUE(store_artifact_blob_manifest(*store, manifest, kOwnerRef));
    Indexes expected_missing{0, 1, 2, 3, 4};
    // After chunk 3 the missing list is 0, 1, 2, 4. It stays in ascending order whatever the order
    // of arrival, and complete turns true only with the fifth chunk.
    for (const std::uint64_t index : {3, 0, 4, 1, 2}) {
        const auto status = store_artifact_blob_chunk(*store, "five", index, chunk_of(bytes, kChunk, index), kOwnerRef);
        ASSERT_TRUE(status) << status.error();
        std::erase(expected_missing, index);
        EXPECT_EQ(status->missing_chunk_indexes, expected_missing);
        EXPECT_EQ(status->complete, expected_missing.empty());
    }
    // 3 * 2097152 = 6291456. Index 5 equals the chunk count and is therefore the first one
    // refused.
    EXPECT_EQ(*compute_artifact_blob_chunk_offset(*store, "five", 3, kOwnerRef), 6291456u);
    EXPECT_EQ(error_of(compute_artifact_blob_chunk_offset(*store, "five", 5, kOwnerRef)),
              "blob chunk index is outside the manifest");

    const auto content = finalize_artifact_blob_content(*store, "five", kOwnerRef);
    ASSERT_TRUE(content) << content.error();
    EXPECT_EQ(*content, blob_folder("five") / "content");
    const auto check = workspace.root() / "content.sha256";
    // The form sha256sum reads: hash, two spaces, path. Checking with that program means the
    // content is not judged by the project's own hashing alone.
    write_file(check, sha256_hex(bytes) + "  " + content->string() + "\n");
    EXPECT_EQ(orvel::testing::run_program({"sha256sum", "--status", "-c", check.string()}), 0);
    EXPECT_EQ(read_file(*content), bytes);
    EXPECT_TRUE(temporaries_in(blob_folder("five")).empty());
    // Runs the query at each call, so the later calls see the row as it is then.
    const auto row = [&] {
        return *store->connection.query_scalar<std::string>(
            "SELECT status || ' ' || updated_at FROM artifact_blob_manifests WHERE blob_id = 'five'");
    };
    const auto completed = row();
    EXPECT_TRUE(completed.starts_with("complete ")) << completed;

    // Gives updated_at time to move on. The second finalisation returns the same path but still
    // writes the row, which the last comparison shows by its new time.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto again = finalize_artifact_blob_content(*store, "five", kOwnerRef);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *content);
    EXPECT_TRUE(row().starts_with("complete "));
    EXPECT_NE(row(), completed);
}

TEST_F(ArtifactBlobChunks, ChunksAreCheckedAgainstTheManifestAndTheirRows) {
    const auto bytes = blob_bytes(5);  // chunks of 2, 2 and 1
    ASSERT_TRUE(store_artifact_blob_manifest(*store, manifest_of("b", bytes, 2), kOwnerRef));
    // Stored before the table of cases is built, because one of them needs an existing row for
    // chunk 0.
    const auto first = store_artifact_blob_chunk(*store, "b", 0, chunk_of(bytes, 2, 0), kOwnerRef);
    ASSERT_TRUE(first) << first.error();
    const auto created = *store->connection.query_scalar<std::string>("SELECT created_at FROM artifact_blob_chunks");
    const auto repeat = store_artifact_blob_chunk(*store, "b", 0, chunk_of(bytes, 2, 0), kOwnerRef);
    ASSERT_TRUE(repeat) << repeat.error();
    EXPECT_EQ(repeat->missing_chunk_indexes, first->missing_chunk_indexes);
    // With one row group_concat gives just its time; a second row would add a comma and another.
    // The comparison thus shows that the repeat neither added a row nor renewed created_at.
    EXPECT_EQ(*store->connection.query_scalar<std::string>("SELECT group_concat(created_at) FROM artifact_blob_chunks"),
              created);

    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF. The signed hash is compared as text, so upper case is refused even for the right
    // bytes.
    const auto upper = [](std::string hash) {
        for (auto& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return hash;
    };
    const std::string other_bytes = "zz";
    // The calls run while the array is filled, in the order written, before the first result is
    // compared. Each is refused, so chunk 1 is still unstored when the signed chunk after the
    // table arrives.
    const struct {
        const char* name;
        Result<ArtifactBlobStatus> result;
        const char* error;
    } cases[] = {
        {"other bytes of the right length", store_artifact_blob_chunk(*store, "b", 1, other_bytes, kOwnerRef),
         "blob chunk hash does not match manifest"},
        {"full-size last chunk", store_artifact_blob_chunk(*store, "b", 2, "ab", kOwnerRef),
         "blob chunk length does not match manifest"},
        {"index at the chunk count", store_artifact_blob_chunk(*store, "b", 3, "a", kOwnerRef),
         "blob chunk index is outside the manifest"},
        {"unknown blob", store_artifact_blob_chunk(*store, "none", 0, "ab", kOwnerRef),
         "blob manifest was not found for the authenticated account"},
        {"signed, unknown blob",
         accept_signed_artifact_blob_chunk(*store, "none", 0, sha256_hex("ab"), "ab", kOwnerRef),
         "blob manifest was not found for the authenticated account"},
        {"signed in upper case",
         accept_signed_artifact_blob_chunk(*store, "b", 1, upper(sha256_hex(chunk_of(bytes, 2, 1))),
                                           chunk_of(bytes, 2, 1), kOwnerRef),
         "blob chunk hash does not match the signed chunk message"},
        {"signed hash of other bytes",
         accept_signed_artifact_blob_chunk(*store, "b", 1, sha256_hex("xy"), chunk_of(bytes, 2, 1), kOwnerRef),
         "blob chunk hash does not match the signed chunk message"},
        {"signed, other bytes than the front end's manifest",
         accept_signed_artifact_blob_chunk(*store, "b", 1, sha256_hex(other_bytes), other_bytes, kOwnerRef),
         "blob chunk index was reused with different content"},
        {"signed, other bytes than the stored row",
         accept_signed_artifact_blob_chunk(*store, "b", 0, sha256_hex(other_bytes), other_bytes, kOwnerRef),
         "blob chunk index was reused with different content"},
        {"no owner", store_artifact_blob_chunk(*store, "b", 0, chunk_of(bytes, 2, 0), std::nullopt),
         "artifact operation requires an authenticated Vaskerune account"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.result), c.error) << c.name;
    EXPECT_EQ(error_of(compute_artifact_blob_chunk_offset(*store, "none", 0, kOwnerRef)),
              "blob manifest was not found for the authenticated account");

    // A paired device's chunk for the front end's manifest, when its hash is the manifest's.
    const auto signed_chunk =
        accept_signed_artifact_blob_chunk(*store, "b", 1, sha256_hex(chunk_of(bytes, 2, 1)), chunk_of(bytes, 2, 1),
                                          kOwnerRef);
    ASSERT_TRUE(signed_chunk) << signed_chunk.error();
    // Chunk 0 came directly and chunk 1 signed; both count towards the same blob, which leaves
    // only 2.
    EXPECT_EQ(signed_chunk->missing_chunk_indexes, Indexes{2});
}

TEST_F(ArtifactBlobChunks, PeerChunksRecordTheirSignedHashOnceAndFromTheFront) {
    const auto bytes = blob_bytes(5);
    // 5 bytes in chunks of 2 make 3 chunks. The manifest brings the hash of the whole blob but
    // none for its chunks.
    PeerArtifactBlobManifest peer{"p", sha256_hex(bytes), 5, 2, 3, std::nullopt, std::nullopt};
    ASSERT_TRUE(accept_peer_artifact_blob_manifest(*store, peer, kOwnerRef));
    // The first store fails after the hash was recorded: a folder stands at the chunk's name.
    const auto blocked = chunk_path("p", "00000001.chunk");
    fs::create_directories(blocked);
    // Index 1 covers the third and fourth bytes. This hash is used for the failed attempt and for
    // the repeat, which is why the repeat is no conflict.
    const auto hash = sha256_hex(chunk_of(bytes, 2, 1));
    EXPECT_EQ(error_of(accept_signed_artifact_blob_chunk(*store, "p", 1, hash, chunk_of(bytes, 2, 1), kOwnerRef)),
              "artifact blob file path is not a regular file");
    // The hash outlives the failed file write, so a sender can only repeat the same bytes for this
    // index.
    EXPECT_EQ(load_artifact_blob_manifest(*store, kOwnerRef, "p")->chunk_hashes[1], hash);
    fs::remove(blocked);
    const auto repeated = accept_signed_artifact_blob_chunk(*store, "p", 1, hash, chunk_of(bytes, 2, 1), kOwnerRef);
    ASSERT_TRUE(repeated) << repeated.error();
    // Recording a hash does not make a chunk present: index 1 leaves the missing list only now
    // that its file could be written.
    EXPECT_EQ(repeated->missing_chunk_indexes, (Indexes{0, 2}));
    // The recorded hash stays: other bytes for that index are re-use.
    EXPECT_EQ(error_of(accept_signed_artifact_blob_chunk(*store, "p", 1, sha256_hex("xy"), "xy", kOwnerRef)),
              "blob chunk index was reused with different content");
    // The front end cannot store a chunk whose hash is still a placeholder.
    EXPECT_EQ(error_of(store_artifact_blob_chunk(*store, "p", 0, chunk_of(bytes, 2, 0), kOwnerRef)),
              "blob chunk hash does not match manifest");
    // The last chunk is one byte long. With both in place each placeholder has been replaced, and
    // the blob can be assembled.
    for (const std::uint64_t index : {0, 2})
        ASSERT_TRUE(accept_signed_artifact_blob_chunk(*store, "p", index, sha256_hex(chunk_of(bytes, 2, index)),
                                                      chunk_of(bytes, 2, index), kOwnerRef));
    const auto content = finalize_artifact_blob_content(*store, "p", kOwnerRef);
    ASSERT_TRUE(content) << content.error();
    EXPECT_EQ(read_file(*content), bytes);
}

// Every status check hashes every stored chunk file: the one after each chunk
// store, the resume and the finalisation, so a changed file shows at the next.
TEST_F(ArtifactBlobChunks, EveryStatusCheckHashesTheStoredChunkFiles) {
    // 128 bytes in eight chunks of 16.
    const auto bytes = blob_bytes(8 * 16);
    const auto manifest = manifest_of("f1", bytes, 16);
    ASSERT_TRUE(store_artifact_blob_manifest(*store, manifest, kOwnerRef));
    for (std::uint64_t index = 0; index < 8; ++index) {
        // The counter keeps running over the whole process, so only differences between two
        // readings mean something.
        const auto before = artifact_blob_status_files_hashed_for_testing();
        ASSERT_TRUE(store_artifact_blob_chunk(*store, "f1", index, chunk_of(bytes, 16, index), kOwnerRef));
        // The check after a store includes the chunk just written: storing index 0 hashes 1 file,
        // storing index 7 hashes 8.
        EXPECT_EQ(artifact_blob_status_files_hashed_for_testing() - before, index + 1) << index;
    }
    auto before = artifact_blob_status_files_hashed_for_testing();
    // Storing an identical manifest again is the resume; it is accepted and checks the eight files
    // already there.
    ASSERT_TRUE(store_artifact_blob_manifest(*store, manifest, kOwnerRef));
    EXPECT_EQ(artifact_blob_status_files_hashed_for_testing() - before, 8u);

    // A stored chunk's bytes changed in place: the next chunk store reports it
    // with the status check's text, and so do the resume and the finalisation.
    auto tampered = std::string(chunk_of(bytes, 16, 0));
    // Flipping one bit surely changes the byte and keeps the length at 16, so only hashing can
    // notice it.
    tampered[3] ^= 0x20;
    write_file(chunk_path("f1", "00000000.chunk"), tampered);
    // The chunk sent is 7 and the damaged one is 0: the error concerns the state of the whole
    // blob, not the bytes just passed in.
    EXPECT_EQ(error_of(store_artifact_blob_chunk(*store, "f1", 7, chunk_of(bytes, 16, 7), kOwnerRef)),
              "blob chunk durable content failed manifest verification");
    EXPECT_EQ(error_of(store_artifact_blob_manifest(*store, manifest, kOwnerRef)),
              "blob chunk durable content failed manifest verification");
    EXPECT_EQ(error_of(finalize_artifact_blob_content(*store, "f1", kOwnerRef)),
              "blob chunk durable content failed manifest verification");
    EXPECT_FALSE(fs::exists(blob_folder("f1") / "content"));

    // Putting the right bytes back is enough. The earlier failures leave no lasting mark on the
    // blob, and finalisation hashes each of the eight files once.
    write_file(chunk_path("f1", "00000000.chunk"), chunk_of(bytes, 16, 0));
    before = artifact_blob_status_files_hashed_for_testing();
    ASSERT_TRUE(finalize_artifact_blob_content(*store, "f1", kOwnerRef));
    EXPECT_EQ(artifact_blob_status_files_hashed_for_testing() - before, 8u);

    // A chunk file gone, or become something else, shows at the next chunk store.
    fs::remove(chunk_path("f1", "00000003.chunk"));
    // An absent file is not an error: its index returns to the missing list even though the chunk
    // was stored before, so it can be sent again.
    EXPECT_EQ(store_artifact_blob_chunk(*store, "f1", 1, chunk_of(bytes, 16, 1), kOwnerRef)->missing_chunk_indexes,
              Indexes{3});
    // Something other than a regular file under the chunk's name is an error instead of a missing
    // chunk, and the check has to notice it without waiting on the FIFO.
    ASSERT_EQ(::mkfifo(chunk_path("f1", "00000003.chunk").c_str(), 0600), 0);
    EXPECT_EQ(error_of(store_artifact_blob_chunk(*store, "f1", 1, chunk_of(bytes, 16, 1), kOwnerRef)),
              "artifact blob path is not a real regular file");
    EXPECT_EQ(error_of(read_artifact_blob_status_for_testing(*store, kOwnerRef, "f1")),
              "artifact blob path is not a real regular file");
}

TEST_F(ArtifactBlobChunks, FinalisationRefusesMissingOrChangedFilesAndLeavesNoTemporary) {
    // Three chunks of 2 bytes. Storing 0 and 2 leaves a gap in the middle, so the last chunk being
    // there is not taken for completeness.
    const auto bytes = blob_bytes(6);
    ASSERT_TRUE(store_artifact_blob_manifest(*store, manifest_of("b", bytes, 2), kOwnerRef));
    ASSERT_TRUE(store_artifact_blob_chunk(*store, "b", 0, chunk_of(bytes, 2, 0), kOwnerRef));
    ASSERT_TRUE(store_artifact_blob_chunk(*store, "b", 2, chunk_of(bytes, 2, 2), kOwnerRef));
    EXPECT_EQ(error_of(finalize_artifact_blob_content(*store, "b", kOwnerRef)),
              "blob has missing chunks and cannot be finalized");
    EXPECT_FALSE(fs::exists(blob_folder("b") / "content"));

    // A leftover chunk file that never got its row and holds other bytes is
    // replaced instead of refusing that chunk for good.
    write_file(chunk_path("b", "00000001.chunk"), "??");
    ASSERT_TRUE(store_artifact_blob_chunk(*store, "b", 1, chunk_of(bytes, 2, 1), kOwnerRef));
    EXPECT_EQ(read_file(chunk_path("b", "00000001.chunk")), chunk_of(bytes, 2, 1));

    // An earlier finalisation's temporaries: the hour-old one is swept, the young one stays.
    write_file(blob_folder("b") / ".content-old.tmp", "x");
    // Two hours, which puts the file well past the limit of one hour.
    age_blob_file(blob_folder("b") / ".content-old.tmp", 2 * 3600);
    write_file(blob_folder("b") / ".content-young.tmp", "x");

    // A chunk that changes while it is copied fails the assembly; the
    // temporary goes and the manifest stays pending.
    const auto broken = finalize_artifact_blob_content(*store, "b", kOwnerRef, [&](std::uint64_t index) {
        // Runs during the assembly and spoils chunk 1 with three bytes where the manifest has two,
        // so the copy fails on the length.
        if (index == 1) write_file(chunk_path("b", "00000001.chunk"), "abc");
    });
    EXPECT_EQ(error_of(broken), "artifact blob file length does not match manifest");
    // The old temporary is swept even though this finalisation fails, and its own is removed as
    // well, so one name is left.
    EXPECT_EQ(temporaries_in(blob_folder("b")), std::vector<std::string>{".content-young.tmp"});
    EXPECT_FALSE(fs::exists(blob_folder("b") / "content"));
    EXPECT_EQ(*store->connection.query_scalar<std::string>("SELECT status FROM artifact_blob_manifests"), "pending");

    // Only the file needs mending: the chunk's row is still valid, so the next attempt succeeds
    // without storing the chunk again.
    write_file(chunk_path("b", "00000001.chunk"), chunk_of(bytes, 2, 1));
    const auto content = finalize_artifact_blob_content(*store, "b", kOwnerRef);
    ASSERT_TRUE(content) << content.error();
    EXPECT_EQ(temporaries_in(blob_folder("b")), std::vector<std::string>{".content-young.tmp"});

    // A content file changed after completion is reported and left as it is.
    write_file(*content, "123456");
    // The replacement is six bytes, as long as the blob, so the difference shows only in the hash.
    // Finalisation does not rebuild the file from the chunks, although they are all still there.
    EXPECT_EQ(error_of(finalize_artifact_blob_content(*store, "b", kOwnerRef)),
              "existing blob content failed manifest verification");
    EXPECT_EQ(read_file(*content), "123456");
    // A link in its place is not followed.
    fs::remove(*content);
    write_file(workspace.root() / "elsewhere", bytes);
    // The link leads to the correct bytes, so it is refused for being a link and not for what it
    // holds.
    fs::create_symlink(workspace.root() / "elsewhere", *content);
    EXPECT_EQ(error_of(finalize_artifact_blob_content(*store, "b", kOwnerRef)),
              "artifact blob path is not a real regular file");
}

// No manifest is stored here, so the update finds no row; that must come back as an error and not
// pass as success.
TEST_F(ArtifactBlobChunks, MarkingCompleteNeedsTheRow) {
    EXPECT_EQ(error_of(mark_artifact_blob_complete(*store, kOwnerRef, "gone")),
              "blob manifest disappeared before completion was durable");
}

TEST_F(ArtifactBlobChunks, TwoWritersOfOneChunkBothSucceedWithOneRow) {
    // Four chunks of 65536 bytes; both writers send index 2.
    const auto bytes = blob_bytes(64 * 1024 * 4);
    ASSERT_TRUE(store_artifact_blob_manifest(*store, manifest_of("same", bytes, 64 * 1024), kOwnerRef));
    // Each thread writes only the element with its own index, so no lock is needed, and the vector
    // is read after both have been joined.
    std::vector<std::string> errors(2);
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; ++i)
        writers.emplace_back([&, i] {
            // Each writer opens its own store, so the two meet in the database and the file system
            // rather than in one shared object.
            auto own = open_artifact_store(workspace.root());
            if (!own) {
                errors[i] = own.error();
                return;
            }
            // error_of turns a success into "<success>", which lets the threads hand back plain
            // text and leaves the assertions to the main thread.
            errors[i] = error_of(store_artifact_blob_chunk(*own, "same", 2, chunk_of(bytes, 64 * 1024, 2), kOwnerRef));
        });
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(errors, (std::vector<std::string>{"<success>", "<success>"}));
    // Both calls succeed, yet they share one row: the slower writer must accept the chunk already
    // recorded with the same content.
    EXPECT_EQ(*store->connection.query_scalar<std::int64_t>("SELECT count(*) FROM artifact_blob_chunks"), 1);
}

// Two signed chunks of one device blob that both read the manifest before
// either records its hash: each records its own without undoing the other's.
TEST_F(ArtifactBlobChunks, SignedChunksRacingOnTheManifestKeepBothHashes) {
    const auto bytes = blob_bytes(4);
    // 4 bytes in 2 chunks of 2, again with no chunk hashes, so both senders have one to record.
    PeerArtifactBlobManifest peer{"race", sha256_hex(bytes), 4, 2, 2, std::nullopt, std::nullopt};
    ASSERT_TRUE(accept_peer_artifact_blob_manifest(*store, peer, kOwnerRef));
    // Neither sender gets past the barrier until both have arrived, which forces the overlap
    // instead of leaving it to chance. Its count must match the number of senders.
    std::barrier both_read(2);
    std::vector<std::string> errors(2);
    std::vector<std::thread> senders;
    for (std::uint64_t i = 0; i < 2; ++i)
        senders.emplace_back([&, i] {
            auto own = open_artifact_store(workspace.root());
            if (!own) {
                errors[i] = own.error();
                return;
            }
            // The index is captured by value, so each thread keeps its own chunk while the loop
            // moves on.
            const auto chunk = chunk_of(bytes, 2, i);
            errors[i] = error_of(accept_signed_artifact_blob_chunk(*own, "race", i, sha256_hex(chunk), chunk, kOwnerRef,
                                                                   [&] { both_read.arrive_and_wait(); }));
        });
    for (auto& sender : senders) sender.join();
    EXPECT_EQ(errors, (std::vector<std::string>{"<success>", "<success>"}));
    const auto stored = load_artifact_blob_manifest(*store, kOwnerRef, "race");
    ASSERT_TRUE(stored) << stored.error();
    // Were the whole list written back as it was read, the later sender would restore a
    // placeholder over the other's hash. Both must be here, each at its own index.
    EXPECT_EQ(stored->chunk_hashes,
              (std::vector<std::string>{sha256_hex(chunk_of(bytes, 2, 0)), sha256_hex(chunk_of(bytes, 2, 1))}));
    // Complete means that both chunks are stored and match the recorded hashes, not just that the
    // hashes were kept.
    EXPECT_TRUE(read_artifact_blob_status_for_testing(*store, kOwnerRef, "race")->complete);
}

}  // namespace
}  // namespace orvel::artifacts
