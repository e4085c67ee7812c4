/*
 * Pins how blob manifests are validated, written as text, stored, compared, listed and discarded.
 * The plain tests need no store, while the fixture tests open a store in a workspace and drive it
 * through the artifact functions. Outcomes are mostly compared as text through error_of, so both
 * the wording of an error and the order of the checks are fixed here. Some tests edit rows through
 * SQL or files on disk behind the store's back, then look at how the next call reports the
 * disagreement. Steps within a test build on the state left by earlier ones, so moving a line can
 * change which check answers.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "artifact_blob_test_support.h"
#include "artifacts/artifact_blob_chunks.h"
#include "artifacts/artifact_blob_manifests.h"
#include "artifacts/artifact_blob_status.h"
#include "artifacts/artifact_pending_chunk_placeholder.h"
#include "core/sha256.h"

namespace orvel::artifacts {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Builds a manifest whose hash count fits its sizes, with filler hashes that describe no real
// bytes. Both sizes must be nonzero: a length of 0 would wrap in the unsigned subtraction, and a
// chunk size of 0 would divide by zero.
BlobManifest consistent(std::string blob_id, std::uint64_t byte_length, std::uint64_t chunk_size) {
    BlobManifest manifest;
    manifest.blob_id = std::move(blob_id);
    manifest.sha256 = hash_of('a');
    manifest.byte_length = byte_length;
    manifest.chunk_size = chunk_size;
    // Rounds up without adding the two sizes: 3 bytes in chunks of 2 give (3 - 1) / 2 + 1 = 2
    // hashes, and 2 bytes give 1.
    manifest.chunk_hashes.assign((byte_length - 1) / chunk_size + 1, hash_of('b'));
    return manifest;
}

// A manifest with several faults reports the first failed check, so most cases break one rule and
// keep the others. An empty hash list shows the order of form before count: it also has the wrong
// count, yet is reported as incomplete.
TEST(ArtifactBlobManifests, ValidationTakesTheLimitsInOrderThenTheFormThenTheCount) {
    auto upper = consistent("b", 3, 2);
    upper.sha256 = std::string(64, 'A');
    // Spoils the last hash and leaves the first intact, so checking the first entry alone would
    // not catch it.
    auto bad_hash = consistent("b", 3, 2);
    bad_hash.chunk_hashes[1] = std::string(63, 'b');
    auto no_hashes = consistent("b", 3, 2);
    no_hashes.chunk_hashes.clear();
    auto one_more = consistent("b", 3, 2);
    one_more.chunk_hashes.push_back(hash_of('c'));
    auto one_fewer = consistent("b", 3, 2);
    one_fewer.chunk_hashes.pop_back();
    // Starts from length 1 and sets 0 afterwards, because the helper cannot compute a hash count
    // for 0.
    auto zero_length = consistent("b", 1, 2);
    zero_length.byte_length = 0;
    auto zero_chunk = consistent("b", 3, 2);
    zero_chunk.chunk_size = 0;
    // Exceeds the length, chunk size and count limits together; the expected text shows that
    // length is checked first.
    auto over_all = consistent("b", 8589934592, 8388608);
    over_all.byte_length += 1;
    over_all.chunk_size += 1;
    over_all.chunk_hashes.assign(16385, hash_of('b'));
    // One-byte chunks reach 16385 hashes while length and chunk size stay far below their own
    // limits.
    auto count_over = consistent("b", 16385, 1);
    // Length equals chunk size, so there is a single hash and the chunk size limit is the one
    // exceeded.
    auto size_over = consistent("b", 8388609, 8388609);
    // One byte past 1024 full chunks needs 1025 hashes, well under the count limit, so the length
    // limit answers.
    auto length_over = consistent("b", 8589934593, 8388608);
    const struct {
        const char* name;
        BlobManifest manifest;
        const char* error;
    } cases[] = {
        {"byte length at the limit", consistent("b", 8589934592, 8388608), "<success>"},
        {"chunk size at the limit", consistent("b", 8388608, 8388608), "<success>"},
        {"16384 hashes", consistent("b", 16384, 1), "<success>"},
        {"byte length one over", length_over, "blob manifest byte length exceeds the per-blob limit"},
        {"chunk size one over", size_over, "blob manifest chunk size exceeds the per-chunk limit"},
        {"16385 hashes", count_over, "blob manifest chunk count exceeds the per-blob limit"},
        {"over in all three", over_all, "blob manifest byte length exceeds the per-blob limit"},
        {"upper-case sha256", upper, "blob manifest is incomplete or invalid"},
        {"short chunk hash", bad_hash, "blob manifest is incomplete or invalid"},
        {"byte length 0", zero_length, "blob manifest is incomplete or invalid"},
        {"chunk size 0", zero_chunk, "blob manifest is incomplete or invalid"},
        {"no hashes", no_hashes, "blob manifest is incomplete or invalid"},
        {"one hash more", one_more, "blob manifest chunk count does not match byte length"},
        {"one hash fewer", one_fewer, "blob manifest chunk count does not match byte length"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(validate_blob_manifest(c.manifest)), c.error) << c.name;
}

// The limit counts bytes, with 256 accepted and 257 refused. The names "." and ".." are refused
// but "..." passes, so dots as such are allowed. Separators, spaces, line breaks and the two-byte
// UTF-8 letter are refused wherever they stand.
TEST(ArtifactBlobManifests, BlobIdsArePrintableAsciiNamesOfAtMost256Bytes) {
    const struct {
        std::string id;
        bool valid;
    } cases[] = {
        {std::string(256, 'x'), true}, {std::string(257, 'x'), false}, {"Ab-9.:_", true}, {".", false},
        {"..", false},                 {"a/b", false},                 {"a\\b", false},   {"a b", false},
        {"\xc3\xa9", false},           {"", false},                    {"   ", false},   {"a\nb", false},
        {"...", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(validate_artifact_blob_id(c.id)), c.valid ? "<success>" : "blob manifest id is invalid")
            << c.id;
}

// The text is compared as a whole string, so key order, spacing and the explicit null for an
// absent name or type all matter. Stored rows hold this same text, as the store test below checks.
TEST(ArtifactBlobManifests, ManifestTextIsByteExactAndReadsBack) {
    auto manifest = consistent("b", 3, 2);
    manifest.chunk_hashes = {hash_of('1'), hash_of('2')};
    const auto text = BlobManifest_write_json(manifest);
    EXPECT_EQ(text, R"({"blobId":"b","sha256":")" + hash_of('a') + R"(","byteLength":3,"chunkSize":2,"chunkHashes":[")" +
                        hash_of('1') + R"(",")" + hash_of('2') + R"("],"fileName":null,"mediaType":null})");
    EXPECT_EQ(*BlobManifest_deserialize(text), manifest);
    // The quotes in the name have to be escaped on writing and restored on reading for the round
    // trip to hold.
    manifest.file_name = "a \"b\".txt";
    manifest.media_type = "text/plain";
    EXPECT_EQ(*BlobManifest_deserialize(BlobManifest_write_json(manifest)), manifest);
    // A command argument in either form.
    EXPECT_EQ(*BlobManifest_deserialize_value(nlohmann::json::parse(BlobManifest_write_json(manifest))), manifest);
    // The array form has no keys, so values are matched by position, in the same order as the keys
    // of the written object.
    EXPECT_EQ(*BlobManifest_deserialize_value(nlohmann::json::array(
                  {"b", hash_of('a'), 3, 2, {hash_of('1'), hash_of('2')}, "a \"b\".txt", "text/plain"})),
              manifest);
    // The array also stops after three values, but the negative length is reported before the
    // absent ones.
    EXPECT_EQ(error_of(BlobManifest_deserialize_value(nlohmann::json::array({"b", hash_of('a'), -3}))),
              "invalid value: integer `-3`, expected u64");
}

// The two numbers are a half-open range: 2 and 5 give placeholders for chunks 2, 3 and 4, and
// equal ends give none. Each placeholder depends on the chunk's own index, not on its position in
// the list. Chunk file names pad the index with zeros to eight digits.
TEST(ArtifactBlobManifests, PlaceholdersAndChunkNames) {
    const auto placeholders = build_pending_chunk_placeholders("blob", 2, 5);
    ASSERT_EQ(placeholders.size(), 3u);
    EXPECT_EQ(placeholders[0], derive_pending_chunk_placeholder("blob", 2));
    EXPECT_EQ(placeholders[2], derive_pending_chunk_placeholder("blob", 4));
    EXPECT_TRUE(build_pending_chunk_placeholders("blob", 5, 5).empty());
    EXPECT_EQ(artifact_blob_chunk_file_name(0), "00000000.chunk");
    EXPECT_EQ(artifact_blob_chunk_file_name(12), "00000012.chunk");
}

using ArtifactBlobManifestStore = BlobStoreTest;

// An absent owner and one made of blanks both count as not signed in, while "account.0" and
// "acct.1" are present but malformed and get a different error.
TEST_F(ArtifactBlobManifestStore, OwnerGateComesBeforeEverything) {
    const auto manifest = consistent("b", 3, 2);
    EXPECT_EQ(error_of(store_artifact_blob_manifest(*store, manifest, std::nullopt)),
              "artifact operation requires an authenticated Vaskerune account");
    EXPECT_EQ(error_of(store_artifact_blob_manifest(*store, manifest, std::string(" \t"))),
              "artifact operation requires an authenticated Vaskerune account");
    EXPECT_EQ(error_of(store_artifact_blob_manifest(*store, manifest, std::string("account.0"))),
              "artifact owner account ref is invalid");
    EXPECT_EQ(error_of(list_artifact_blob_manifests(*store, std::string("acct.1"))),
              "artifact owner account ref is invalid");
    // No blob "b" is stored at this point, so the owner is judged before the blob's existence
    // matters.
    EXPECT_EQ(error_of(discard_artifact_blob(*store, std::nullopt, "b")),
              "artifact operation requires an authenticated Vaskerune account");
    // Validation first: an invalid manifest is refused before the owner is looked at.
    auto bad = manifest;
    bad.blob_id = "..";
    EXPECT_EQ(error_of(store_artifact_blob_manifest(*store, bad, std::nullopt)), "blob manifest id is invalid");
}

// Storing is repeatable: an identical manifest returns the same missing list and leaves the row as
// it was, while a different one under the same owner and id is refused.
TEST_F(ArtifactBlobManifestStore, SameManifestTwiceKeepsOneRowAndAnyChangeIsReuse) {
    const auto bytes = blob_bytes(5);
    // Five bytes in chunks of 2 make three chunks of 2, 2 and 1 bytes.
    const auto manifest = manifest_of("b", bytes, 2);
    const auto first = store_artifact_blob_manifest(*store, manifest, kOwnerRef);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->blob_id, "b");
    EXPECT_EQ(first->missing_chunk_indexes, (Indexes{0, 1, 2}));
    EXPECT_FALSE(first->complete);
    // Joins three columns into one string, so a single comparison later shows whether the repeated
    // call touched any of them.
    const auto created = *store->connection.query_scalar<std::string>(
        "SELECT created_at || '|' || status || '|' || manifest_json FROM artifact_blob_manifests");
    ::usleep(2000);
    // The pause before this call lets the clock move on, so a creation time written anew could
    // show up as a difference.
    const auto second = store_artifact_blob_manifest(*store, manifest, kOwnerRef);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->missing_chunk_indexes, first->missing_chunk_indexes);
    EXPECT_EQ(*store->connection.query_scalar<std::int64_t>("SELECT count(*) FROM artifact_blob_manifests"), 1);
    EXPECT_EQ(*store->connection.query_scalar<std::string>(
                  "SELECT created_at || '|' || status || '|' || manifest_json FROM artifact_blob_manifests"),
              created);
    // Cutting at the first bar drops the creation time, which the test cannot predict, and keeps
    // the bar itself.
    EXPECT_EQ(created.substr(created.find('|')), "|pending|" + BlobManifest_write_json(manifest));

    // One variant differs in a chunk hash and the other in the file name alone, so descriptive
    // fields count as content too.
    auto changed = manifest;
    changed.chunk_hashes[1] = hash_of('c');
    auto named = manifest;
    named.file_name = "x";
    for (const auto& other : {changed, named})
        EXPECT_EQ(error_of(store_artifact_blob_manifest(*store, other, kOwnerRef)),
                  "blob manifest id was reused with different content");
    // Ids differ by case, and another owner has blobs of its own.
    auto upper = manifest;
    upper.blob_id = "B";
    EXPECT_TRUE(store_artifact_blob_manifest(*store, upper, kOwnerRef));
    // This is the manifest just refused for the first owner; it is accepted here because ids are
    // kept apart by owner.
    EXPECT_TRUE(store_artifact_blob_manifest(*store, changed, std::string(kOtherOwner)));
    // The rows are "b" and "B" for the first owner and "b" for the other; the refused variants
    // added none.
    EXPECT_EQ(*store->connection.query_scalar<std::int64_t>("SELECT count(*) FROM artifact_blob_manifests"), 3);
}

// Status is worked out from the manifest, the chunk rows and the files together. A vanished file
// makes its chunk missing again, whereas changed bytes, a foreign path or a different hash in the
// row are errors.
TEST_F(ArtifactBlobManifestStore, StatusReportsMissingAgainAndRefusesRowsThatDisagree) {
    const auto bytes = blob_bytes(6);
    const auto manifest = manifest_of("b", bytes, 2);
    ASSERT_TRUE(store_artifact_blob_manifest(*store, manifest, kOwnerRef));
    for (std::uint64_t i = 0; i < 3; ++i)
        ASSERT_TRUE(store_artifact_blob_chunk(*store, "b", i, chunk_of(bytes, 2, i), kOwnerRef));
    EXPECT_TRUE(read_artifact_blob_status_for_testing(*store, kOwnerRef, "b")->complete);

    // Inside a caller's transaction the check reads from that one.
    ASSERT_TRUE(store->connection.execute("BEGIN"));
    EXPECT_EQ(error_of(read_artifact_blob_status_for_testing(*store, kOwnerRef, "b")), "<success>");
    ASSERT_TRUE(store->connection.execute("COMMIT"));

    // Only the file goes and the chunk's row stays, so the row alone does not make a chunk count
    // as present.
    fs::remove(chunk_path("b", "00000001.chunk"));
    EXPECT_EQ(read_artifact_blob_status_for_testing(*store, kOwnerRef, "b")->missing_chunk_indexes, Indexes{1});
    ASSERT_TRUE(store_artifact_blob_chunk(*store, "b", 1, chunk_of(bytes, 2, 1), kOwnerRef));

    // Flipping one bit keeps the length at 2 bytes, so a size comparison would not notice the
    // change.
    auto tampered = std::string(chunk_of(bytes, 2, 2));
    tampered[0] ^= 1;
    write_file(chunk_path("b", "00000002.chunk"), tampered);
    EXPECT_EQ(error_of(read_artifact_blob_status_for_testing(*store, kOwnerRef, "b")),
              "blob chunk durable content failed manifest verification");
    // Puts the right bytes back so that the failures below come from chunk 0 alone.
    write_file(chunk_path("b", "00000002.chunk"), chunk_of(bytes, 2, 2));

    // ASSERT_TRUE returns from the function it stands in, so the lambda must return void, and a
    // failure leaves the lambda rather than the test.
    const auto set = [&](const std::string& sql) { ASSERT_TRUE(store->connection.execute(sql)); };
    set("UPDATE artifact_blob_chunks SET stored_path = '/tmp/elsewhere/00000000.chunk' WHERE chunk_index = 0");
    // The planted path keeps the expected file name and differs in its folder, so comparing names
    // alone would accept it.
    EXPECT_EQ(error_of(read_artifact_blob_status_for_testing(*store, kOwnerRef, "b")),
              "blob chunk storage path failed account binding");
    set("UPDATE artifact_blob_chunks SET stored_path = '" + chunk_path("b", "00000000.chunk").string() +
        "', sha256 = '" + hash_of('f') + "' WHERE chunk_index = 0");
    // The same update restored the path, which leaves the hash as the one value that disagrees
    // with the manifest.
    EXPECT_EQ(error_of(read_artifact_blob_status_for_testing(*store, kOwnerRef, "b")),
              "blob chunk durable index conflicts with its manifest");
}

TEST_F(ArtifactBlobManifestStore, LookupSaysNotFoundForNoRowAndForAFailedRead) {
    EXPECT_EQ(error_of(load_artifact_blob_manifest(*store, kOwnerRef, "none")),
              "blob manifest was not found for the authenticated account");
    ASSERT_TRUE(store_artifact_blob_manifest(*store, consistent("b", 3, 2), kOwnerRef));
    // Another owner's blob gives the same text as an unknown id, so the answer does not reveal
    // that the blob exists.
    EXPECT_EQ(error_of(load_artifact_blob_manifest(*store, std::string(kOtherOwner), "b")),
              "blob manifest was not found for the authenticated account");
    // A read that fails gives the same text: the database's own words never reach the paired device.
    ASSERT_TRUE(store->connection.execute("ALTER TABLE artifact_blob_manifests RENAME TO moved_manifests"));
    EXPECT_EQ(error_of(load_artifact_blob_manifest(*store, kOwnerRef, "b")),
              "blob manifest was not found for the authenticated account");
    ASSERT_TRUE(store->connection.execute("ALTER TABLE moved_manifests RENAME TO artifact_blob_manifests"));
    // The text is valid JSON with a number where the id string belongs. The row is found, so the
    // parse error comes through instead of the not-found text.
    ASSERT_TRUE(store->connection.execute("UPDATE artifact_blob_manifests SET manifest_json = '{\"blobId\":1}'"));
    EXPECT_NE(error_of(load_artifact_blob_manifest(*store, kOwnerRef, "b")).find("invalid type"), std::string::npos);
}

// A peer sends a chunk count instead of chunk hashes. Placeholders fill the hash list until chunks
// arrive with hashes of their own, so a resent manifest has to be compared by its other fields.
TEST_F(ArtifactBlobManifestStore, PeerManifestsHoldPlaceholdersAndAreComparedWithoutTheirHashes) {
    const auto bytes = blob_bytes(5);
    PeerArtifactBlobManifest peer{"p", sha256_hex(bytes), 5, 2, 3, "f.bin", "application/octet-stream"};
    const auto first = accept_peer_artifact_blob_manifest(*store, peer, kOwnerRef);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->missing_chunk_indexes, (Indexes{0, 1, 2}));
    const auto stored = *load_artifact_blob_manifest(*store, kOwnerRef, "p");
    EXPECT_EQ(stored.chunk_hashes, build_pending_chunk_placeholders("p", 0, 3));
    EXPECT_EQ(stored.file_name, "f.bin");

    ASSERT_TRUE(accept_signed_artifact_blob_chunk(*store, "p", 1, sha256_hex(chunk_of(bytes, 2, 1)),
                                                  chunk_of(bytes, 2, 1), kOwnerRef));
    // Chunk 1 has been accepted by now, yet the same peer manifest is no reuse conflict, and the
    // reply lists chunks 0 and 2 as missing.
    const auto again = accept_peer_artifact_blob_manifest(*store, peer, kOwnerRef);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->missing_chunk_indexes, (Indexes{0, 2}));

    // Dropping the file name is enough to make it different content, even though hashes are left
    // out of the comparison.
    auto renamed = peer;
    renamed.file_name = std::nullopt;
    EXPECT_EQ(error_of(accept_peer_artifact_blob_manifest(*store, renamed, kOwnerRef)),
              "blob manifest id was reused with different content");

    const auto defaulted = [](std::uint64_t length, std::uint64_t size, std::uint64_t count) {
        return PeerArtifactBlobManifest{"q", hash_of('a'), length, size, count, std::nullopt, std::nullopt};
    };
    // The count is checked against the sizes before the limits apply. Length 0 passes that check
    // with one chunk and then fails on form, but with no chunks it fails the count check itself.
    // The 2^40 row has a matching count, and that many placeholders could not be held in memory,
    // so the length limit must answer before a list is built.
    const struct {
        const char* name;
        PeerArtifactBlobManifest manifest;
        const char* error;
    } cases[] = {
        {"byte length 0, one chunk", defaulted(0, 2, 1), "blob manifest is incomplete or invalid"},
        {"byte length 0, no chunk", defaulted(0, 2, 0), "blob manifest chunk count does not match byte length"},
        {"chunk size 0", defaulted(5, 0, 3), "blob manifest size arithmetic overflowed"},
        {"largest length", defaulted(18446744073709551615ull, 2, 1), "blob manifest size arithmetic overflowed"},
        {"count off by one", defaulted(5, 2, 2), "blob manifest chunk count does not match byte length"},
        {"2^40 chunks", defaulted(1ull << 40, 1, 1ull << 40), "blob manifest byte length exceeds the per-blob limit"},
        {"16385 chunks", defaulted(16385, 1, 16385), "blob manifest chunk count exceeds the per-blob limit"},
        {"bad id", {"a/b", hash_of('a'), 5, 2, 3, {}, {}}, "blob manifest id is invalid"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(accept_peer_artifact_blob_manifest(*store, c.manifest, kOwnerRef)), c.error) << c.name;
    // The remaining row is "p"; none of the refused manifests left one behind.
    EXPECT_EQ(*store->connection.query_scalar<std::int64_t>("SELECT count(*) FROM artifact_blob_manifests"), 1);
}

TEST_F(ArtifactBlobManifestStore, ListingIsTheOwnersOwnNewestFirst) {
    EXPECT_TRUE(list_artifact_blob_manifests(*store, kOwnerRef)->empty());
    for (const auto* id : {"c", "a", "b"}) ASSERT_TRUE(store_artifact_blob_manifest(*store, consistent(id, 3, 2), kOwnerRef));
    ASSERT_TRUE(store_artifact_blob_manifest(*store, consistent("z", 3, 2), std::string(kOtherOwner)));
    // Fixed times make the order independent of the clock. "c" is newest, while "a" and "b" tie
    // and are expected in that order, which matches both their ids and the order they were stored
    // in.
    ASSERT_TRUE(store->connection.execute(
        "UPDATE artifact_blob_manifests SET updated_at = CASE blob_id WHEN 'c' THEN '2024-01-02T00:00:00.000Z' "
        "ELSE '2024-01-01T00:00:00.000Z' END"));
    const auto listed = list_artifact_blob_manifests(*store, kOwnerRef);
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> ids;
    for (const auto& summary : *listed) ids.push_back(summary.blob_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
    // The summary gives a chunk count, 2 for 3 bytes in chunks of 2, in place of the hashes.
    EXPECT_EQ(ArtifactBlobManifestSummary_write_json(listed->front()),
              R"({"blobId":"c","sha256":")" + hash_of('a') +
                  R"(","byteLength":3,"chunkCount":2,"status":"pending","transport":"local-content-addressed",)"
                  R"("updatedAt":"2024-01-02T00:00:00.000Z","ownerAccountRef":"account.42"})");
    // One unreadable row fails the whole listing; it is not skipped.
    ASSERT_TRUE(store->connection.execute("UPDATE artifact_blob_manifests SET byte_length = -1 WHERE blob_id = 'b'"));
    EXPECT_EQ(error_of(list_artifact_blob_manifests(*store, kOwnerRef)),
              "integer -1 at column 2 is out of range for an unsigned value");
}

// Discard succeeds for an id that was never stored and creates no folder for it. Links inside a
// blob folder are removed as links, but a blob folder that is itself a link stops the discard.
TEST_F(ArtifactBlobManifestStore, DiscardRemovesFolderAndRowsWithoutFollowingLinks) {
    EXPECT_TRUE(discard_artifact_blob(*store, kOwnerRef, "unknown"));
    EXPECT_FALSE(fs::exists(blob_folder("unknown")));

    const auto bytes = blob_bytes(5);
    ASSERT_TRUE(store_artifact_blob_manifest(*store, manifest_of("b", bytes, 2), kOwnerRef));
    ASSERT_TRUE(store_artifact_blob_chunk(*store, "b", 0, chunk_of(bytes, 2, 0), kOwnerRef));
    // Something outside that a link inside the blob folder points at survives.
    const auto outside = workspace.root() / "outside";
    fs::create_directories(outside);
    write_file(outside / "keep.txt", "keep");
    // Storing chunk 0 has already created the chunks folder this link needs. The links sit at two
    // depths, so the nested folder is covered as well.
    fs::create_directory_symlink(outside, blob_folder("b") / "chunks" / "linked");
    fs::create_symlink(outside / "keep.txt", blob_folder("b") / "linked-file");

    ASSERT_TRUE(discard_artifact_blob(*store, kOwnerRef, "b"));
    // symlink_status looks at the entry itself, so even a dangling link left at this path would
    // count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(blob_folder("b"))));
    EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
    // Counts cannot be negative, so a sum of 0 means both tables are empty.
    EXPECT_EQ(*store->connection.query_scalar<std::int64_t>(
                  "SELECT (SELECT count(*) FROM artifact_blob_manifests) + (SELECT count(*) FROM artifact_blob_chunks)"),
              0);
    // A blob folder that became a link is refused, and what it points at stays.
    ASSERT_TRUE(store_artifact_blob_manifest(*store, manifest_of("linked", bytes, 2), kOwnerRef));
    fs::remove_all(blob_folder("linked"));
    fs::create_directory_symlink(outside, blob_folder("linked"));
    EXPECT_EQ(error_of(discard_artifact_blob(*store, kOwnerRef, "linked")),
              "artifact blob storage path contains a symbolic link");
    EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
    // The refusal also keeps the manifest row, so the database still knows the blob.
    EXPECT_EQ(*store->connection.query_scalar<std::int64_t>(
                  "SELECT count(*) FROM artifact_blob_manifests WHERE blob_id = 'linked'"),
              1);

    // The id is free again, for other content.
    const auto other = blob_bytes(9, 2);
    // Nine bytes in chunks of 4 make chunks of 4, 4 and 1, under an id that held other content
    // before. With the old row gone there is nothing to conflict with, and all three chunks are
    // missing.
    const auto reused = store_artifact_blob_manifest(*store, manifest_of("b", other, 4), kOwnerRef);
    ASSERT_TRUE(reused) << reused.error();
    EXPECT_EQ(reused->missing_chunk_indexes, (Indexes{0, 1, 2}));
}

}  // namespace
}  // namespace orvel::artifacts
