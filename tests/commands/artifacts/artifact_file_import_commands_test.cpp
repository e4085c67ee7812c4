// The blob and file-import commands through the dispatcher, as the front end calls them.
#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/account_test_support.h"
#include "artifacts/artifact_content_hash.h"
#include "artifacts/artifact_record.h"
#include "commands/artifacts/artifact_command_gates.h"
#include "commands/fake_command_shell.h"
#include "core/sha256.h"

namespace orvel::testing {
namespace {

using nlohmann::json;

// Small enough that a file of several chunks can be written out as JSON byte arrays in each call.
constexpr std::uint64_t kChunkSize = 64;
constexpr std::string_view kScopeChanged = "account_authority_changed: restart file import under the current account";
// Commit gives this one answer both for a record that names another artifact or blob and for an
// import that has not been finalized.
constexpr std::string_view kMismatch = "artifact_import_invalid: record does not match the verified file import";

// Five chunks, the last one short.
std::string five_chunks() {
    std::string bytes;
    // 4 * 64 + 10 makes 266 bytes. The values repeat after 256, yet the chunks all differ: the
    // full ones start with 1, 65, 129 and 193, and the last is 10 bytes long. A chunk stored under
    // the wrong index would therefore not match its hash.
    for (std::size_t i = 0; i < 4 * kChunkSize + 10; ++i) bytes.push_back(static_cast<char>(i * 13 + 1));
    return bytes;
}

std::string chunk(std::string_view bytes, std::uint64_t index) {
    // substr clamps the length, so index 4 gives bytes 256 to 265. Index 5 would start at 320,
    // past the end, and throw.
    return std::string(bytes.substr(index * kChunkSize, kChunkSize));
}

json byte_values(std::string_view bytes) {
    json values = json::array();
    // Reading through unsigned char keeps bytes from 128 up positive; where char is signed they
    // would turn into negative numbers in the array.
    for (unsigned char c : bytes) values.push_back(c);
    return values;
}

// Builds a manifest that agrees with the bytes: one hash for each chunk plus one of the whole. For
// 266 bytes the loop runs for indexes 0 to 4, the same cut that chunk makes.
json manifest_of(std::string_view blob_id, std::string_view bytes) {
    json hashes = json::array();
    for (std::uint64_t i = 0; i * kChunkSize < bytes.size(); ++i) hashes.push_back(sha256_hex(chunk(bytes, i)));
    return {{"blobId", blob_id}, {"sha256", sha256_hex(bytes)}, {"byteLength", bytes.size()},
            {"chunkSize", kChunkSize}, {"chunkHashes", hashes}};
}

// Builds a record at revision 1 as the front end would send it. It sets no owner, so an owner in a
// commit's reply has come from the command.
json record_of(std::string artifact_id, std::optional<std::string> blob_id) {
    artifacts::ArtifactRecord record;
    record.artifact_id = std::move(artifact_id);
    record.kind = artifacts::ArtifactKind::file;
    record.title = "Imported";
    record.blob_id = std::move(blob_id);
    record.provenance.source_kind = "file-import";
    record.revision = 1;
    record.created_at = "2026-01-01T00:00:00.000Z";
    record.updated_at = record.created_at;
    // The hash is computed from the record, so it comes after the other fields are set. A field
    // changed below this line would leave the hash out of step with the content.
    record.content_hash = artifacts::compute_artifact_content_hash(record).value();
    return json::parse(artifacts::ArtifactRecord_write_json(record));
}

// Null expectations claim no earlier version of the record, which fits these tests, as each
// commits an artifact that is not stored yet.
json request_of(json record) {
    return {{"record", std::move(record)}, {"expectedRevision", nullptr}, {"expectedContentHash", nullptr}};
}

// Each test gets a fresh fixture. The workspace is declared before the harness, so it is built
// first and destroyed last, and outlives the harness that works on it.
class ArtifactFileImportCommands : public ::testing::Test {
protected:
    void SetUp() override {
        workspace.sign_in(7);
        // A commit queues its record for the phone, which needs the continuity keys.
        workspace.copy_continuity_data_keys_to(workspace.credentials());
    }
    // The hook is process-wide and the lambdas set below capture the fixture or locals by
    // reference. Clearing it here keeps a later test from calling into objects that are gone, even
    // when a test stopped early.
    void TearDown() override { set_artifact_capture_recheck_hook_for_testing({}); }

    CommandReply call(std::string_view name, const json& arguments) { return harness.call(name, arguments.dump()); }
    // For calls that must succeed. A refusal is recorded as a test failure and gives a null value,
    // so the error text is never parsed as JSON.
    json value_of(std::string_view name, const json& arguments) {
        auto reply = call(name, arguments);
        EXPECT_FALSE(reply.is_error) << name << ": " << reply.json;
        return reply.is_error ? json() : json::parse(reply.json);
    }
    std::string refusal(std::string_view name, const json& arguments) { return rejection_text(call(name, arguments)); }

    // Begins an import of the fixture's bytes. The reply carries the scope that later calls must
    // send back, the chunks still missing, and a record already stored under the artifact id.
    json begin(const std::string& blob_id, std::string_view artifact_id) {
        return value_of("begin_artifact_file_import", {{"manifest", manifest_of(blob_id, bytes)}, {"artifactId", artifact_id}});
    }
    // Sends one correct chunk and returns the progress, so a test can look at the missing indexes
    // or at `complete`.
    json put(const json& scope, std::uint64_t index) {
        return value_of("put_artifact_file_import_chunk",
                        {{"scope", scope}, {"index", index}, {"bytes", byte_values(chunk(bytes, index))}});
    }
    // Asks the database directly, past the commands, and counts the rows of every account unless
    // the query filters them.
    std::int64_t count(std::string_view sql) { return workspace.db().query_scalar<std::int64_t>(sql).value(); }

    AccountWorkspace workspace;
    CommandHarness harness;
    std::string bytes = five_chunks();
};

TEST_F(ArtifactFileImportCommands, AnImportBeginsResumesFinalizesAndCommits) {
    // The id is sent with spaces around it. The repeated call below uses the bare id and the reply
    // shows `doc.a`, so both name the same import.
    const auto started = begin("blob.a", " doc.a ");
    const auto scope = started["scope"];
    // The whole text is compared, which fixes the order of the reply's keys as well. Only the
    // revision is spliced in from the first reply, since the test does not choose its number.
    EXPECT_EQ(call("begin_artifact_file_import", {{"manifest", manifest_of("blob.a", bytes)}, {"artifactId", "doc.a"}}).json,
              R"({"scope":{"accountRef":"account.7","authorityRevision":)" + scope["authorityRevision"].dump() +
                  R"(,"blobId":"blob.a","artifactId":"doc.a"},"resume":{"blobId":"blob.a","missingChunkIndexes":[0,1,2,3,4],"complete":false},"existingRecord":null})");

    // Chunks may arrive in any order. Beginning again afterwards resumes the import, and the gaps
    // 1 and 3 are listed in ascending order.
    for (std::uint64_t index : {4, 0, 2}) put(scope, index);
    EXPECT_EQ(begin("blob.a", "doc.a")["resume"]["missingChunkIndexes"], json({1, 3}));
    EXPECT_EQ(refusal("finalize_artifact_file_import", {{"scope", scope}}), "blob has missing chunks and cannot be finalized");
    EXPECT_EQ(refusal("commit_artifact_file_import", {{"scope", scope}, {"request", request_of(record_of("doc.a", "blob.a"))}}),
              kMismatch);  // not verified yet
    EXPECT_EQ(count("SELECT count(*) FROM artifact_records"), 0);

    put(scope, 1);
    // `complete` turns true once the last gap is filled, but that says only that all chunks are
    // there. Verification is the separate finalize step, which commit requires.
    EXPECT_EQ(put(scope, 3)["complete"], true);
    EXPECT_EQ(call("finalize_artifact_file_import", {{"scope", scope}}).json, R"({"verified":true})");
    EXPECT_EQ(count("SELECT count(*) FROM artifact_blob_manifests WHERE status = 'complete'"), 1);

    const auto committed =
        value_of("commit_artifact_file_import", {{"scope", scope}, {"request", request_of(record_of("doc.a", "blob.a"))}});
    EXPECT_EQ(committed["write"]["applied"], true);
    // record_of leaves the owner unset, so this value was filled in from the signed-in account.
    EXPECT_EQ(committed["write"]["record"]["ownerAccountRef"], "account.7");
    EXPECT_EQ(committed["sync"]["artifactId"], "doc.a") << committed.dump();
    EXPECT_EQ(committed["sync"]["status"], "queued");
    // Beginning again after the commit now reports the stored record, where the first reply had
    // null.
    EXPECT_EQ(begin("blob.a", "doc.a")["existingRecord"]["artifactId"], "doc.a");
}

TEST_F(ArtifactFileImportCommands, TheImportRefusesWhatDoesNotMatchIt) {
    EXPECT_EQ(refusal("begin_artifact_file_import", {{"manifest", manifest_of("blob.b", bytes)}, {"artifactId", "  \t "}}),
              "artifact_import_invalid: artifact identity is invalid");
    // The identity is checked before anything is written, so the refused call leaves no manifest
    // behind.
    EXPECT_EQ(count("SELECT count(*) FROM artifact_blob_manifests"), 0);
    EXPECT_EQ(refusal("begin_artifact_file_import",
                      {{"manifest", manifest_of("blob.b", bytes)}, {"artifactId", std::string(257, 'x')}}),
              "artifact_import_invalid: artifact identity is invalid");
    // Trimming comes before the length check: 258 characters are sent and the 256 that remain are
    // just allowed. This call also stores the manifest of `blob.b`, which the reuse check below
    // depends on.
    EXPECT_EQ(begin("blob.b", " " + std::string(256, 'x') + " ")["scope"]["artifactId"], std::string(256, 'x'));

    auto other = manifest_of("blob.b", bytes);
    // The id and chunk hashes stay the same and the whole-file hash alone differs, which is enough
    // to count as different content.
    other["sha256"] = sha256_hex(std::string_view("other"));
    EXPECT_EQ(refusal("begin_artifact_file_import", {{"manifest", other}, {"artifactId", "doc.b"}}),
              "blob manifest id was reused with different content");

    const auto scope = begin("blob.b", "doc.b")["scope"];
    for (std::uint64_t index = 0; index < 5; ++index) put(scope, index);
    // Finalizing first matters, because an unverified import gets the same refusal. Now each one
    // must come from the record: no blob, an id differing in case, or another blob.
    value_of("finalize_artifact_file_import", {{"scope", scope}});
    for (const auto& record : {record_of("doc.b", std::nullopt), record_of("DOC.B", "blob.b"), record_of("doc.b", "blob.c")})
        EXPECT_EQ(refusal("commit_artifact_file_import", {{"scope", scope}, {"request", request_of(record)}}), kMismatch);
    EXPECT_EQ(count("SELECT count(*) FROM artifact_records"), 0);
}

TEST_F(ArtifactFileImportCommands, AScopeFromAnotherAuthorityIsRefusedBeforeTheStoreIsTouched) {
    const auto scope = begin("blob.c", "doc.c")["scope"];
    put(scope, 0);
    workspace.sign_out();
    workspace.sign_in(7);  // same account, a later authority revision
    EXPECT_EQ(refusal("put_artifact_file_import_chunk", {{"scope", scope}, {"index", 1}, {"bytes", byte_values(chunk(bytes, 1))}}),
              kScopeChanged);
    EXPECT_EQ(refusal("finalize_artifact_file_import", {{"scope", scope}}), kScopeChanged);
    EXPECT_EQ(refusal("commit_artifact_file_import", {{"scope", scope}, {"request", request_of(record_of("doc.c", "blob.c"))}}),
              kScopeChanged);
    // The one row is chunk 0 from before the sign-out, so the refused put stored nothing.
    EXPECT_EQ(count("SELECT count(*) FROM artifact_blob_chunks"), 1);

    auto forged = scope;
    forged["accountRef"] = "account.8";
    // With the current revision in place, the account alone is wrong, which shows that a matching
    // revision is not enough.
    forged["authorityRevision"] = workspace.stored_revision();
    EXPECT_EQ(refusal("finalize_artifact_file_import", {{"scope", forged}}), kScopeChanged);
    forged["accountRef"] = "account.7";
    forged["extra"] = {1, 2};  // unknown keys are passed over
    // A scope is judged by its values, not by which call issued it: the right account with the
    // current revision is accepted. Chunk 0 survived the new sign-in, so 2, 3 and 4 remain after
    // this one.
    EXPECT_EQ(put(forged, 1)["missingChunkIndexes"], json({2, 3, 4}));
}

TEST_F(ArtifactFileImportCommands, ArgumentsThatDoNotReadNameTheirKey) {
    auto scope = begin("blob.d", "doc.d")["scope"];
    auto as_text = scope;
    // A number given as text is not converted, and the refusal names the argument that holds it,
    // not the inner field.
    as_text["authorityRevision"] = "1";
    EXPECT_EQ(refusal("put_artifact_file_import_chunk", {{"scope", as_text}, {"index", 0}, {"bytes", json::array()}}),
              "invalid args `scope` for command `put_artifact_file_import_chunk`: invalid type: string \"1\", expected i64");
    auto without_blob = scope;
    without_blob.erase("blobId");
    EXPECT_EQ(refusal("finalize_artifact_file_import", {{"scope", without_blob}}),
              "invalid args `scope` for command `finalize_artifact_file_import`: missing field `blobId`");
    // Both arguments are wrong here and `scope` is the one reported, so `request` is judged only
    // after the scope reads.
    EXPECT_EQ(refusal("commit_artifact_file_import", {{"scope", 5}, {"request", nullptr}}),
              "invalid args `scope` for command `commit_artifact_file_import`: invalid type: integer `5`, expected "
              "struct ArtifactImportAuthorityContract");
    EXPECT_EQ(refusal("commit_artifact_file_import", {{"scope", scope}, {"request", nullptr}}),
              "invalid args `request` for command `commit_artifact_file_import`: invalid type: null, expected struct "
              "ArtifactWriteRequest");
    auto negative = manifest_of("blob.e", bytes);
    // -1 is an integer but out of range for u64, hence "invalid value" where the text above gave
    // "invalid type".
    negative["byteLength"] = -1;
    EXPECT_EQ(refusal("accept_artifact_blob_manifest", {{"manifest", negative}}),
              "invalid args `manifest` for command `accept_artifact_blob_manifest`: invalid value: integer `-1`, "
              "expected u64");
}

TEST_F(ArtifactFileImportCommands, TheBlobCommandsPassTheCaptureGate) {
    EXPECT_EQ(call("accept_artifact_blob_manifest", {{"manifest", manifest_of("blob.f", bytes)}}).json,
              R"({"blobId":"blob.f","missingChunkIndexes":[0,1,2,3,4],"complete":false})");
    int rechecks = 0;
    set_artifact_capture_recheck_hook_for_testing([&] { ++rechecks; });
    // The padded id still finds the manifest; the complaint is about missing chunks, not an
    // unknown blob.
    EXPECT_EQ(refusal("finalize_artifact_blob", {{"blobId", " blob.f "}}), "blob has missing chunks and cannot be finalized");
    EXPECT_EQ(rechecks, 0);  // a failed store step answers without capturing again

    // An account switch while the chunk is stored is reported; the chunk stays stored.
    set_artifact_capture_recheck_hook_for_testing([&] { workspace.sign_in(8); });
    EXPECT_EQ(refusal("put_artifact_blob_chunk", {{"blobId", " blob.f"}, {"index", 0}, {"bytes", byte_values(chunk(bytes, 0))}}),
              "account_authority_changed: retry under the current account");
    EXPECT_EQ(count("SELECT count(*) FROM artifact_blob_chunks WHERE owner_account_ref = 'account.7'"), 1);
    // Without this the hook would switch to account 8 again during the puts below.
    set_artifact_capture_recheck_hook_for_testing({});

    workspace.sign_out();
    // Signed out, the two commands answer with different texts because they pass different account
    // gates.
    EXPECT_EQ(refusal("finalize_artifact_blob", {{"blobId", "blob.f"}}),
              "account_authority_required: sign in before using account-scoped data");
    EXPECT_EQ(refusal("read_artifact_record", {{"artifactId", "x"}}),
              "account_authority_denied: sign in with a confirmed Vaskerune account before continuity operations");

    workspace.sign_in(7);
    // Starts at 1, since chunk 0 was kept by the put that reported the account switch. Finalizing
    // succeeds only because that chunk is still there.
    for (std::uint64_t index = 1; index < 5; ++index)
        value_of("put_artifact_blob_chunk", {{"blobId", "blob.f"}, {"index", index}, {"bytes", byte_values(chunk(bytes, index))}});
    EXPECT_EQ(call("finalize_artifact_blob", {{"blobId", "blob.f"}}).json, R"({"verified":true})");
    const auto snapshot = value_of("read_artifact_snapshot", json::object());
    ASSERT_EQ(snapshot["blobs"].size(), 1u);
    EXPECT_EQ(snapshot["blobs"][0]["status"], "complete");
}

// Hashing, copying and writing whole files must not hold the event loop: these
// run as tasks on the blocking pool; the two reads answer where they are called.
TEST(ArtifactCommandRouting, FileWorkRunsOffTheEventLoop) {
    const auto& table = CommandTable::standard();
    for (const char* name : {"accept_artifact_blob_manifest", "put_artifact_blob_chunk", "finalize_artifact_blob",
                             "begin_artifact_file_import", "put_artifact_file_import_chunk",
                             "finalize_artifact_file_import", "commit_artifact_file_import",
                             "read_artifact_workspace_file", "write_artifact_workspace_file"}) {
        // Stops the test at an unknown name, since the next line follows the pointer.
        ASSERT_NE(table.find(name), nullptr) << name;
        EXPECT_EQ(table.find(name)->routing, CommandRouting::asynchronous) << name;
    }
    for (const char* name : {"read_artifact_record", "read_artifact_snapshot"}) {
        EXPECT_EQ(table.find(name)->routing, CommandRouting::synchronous) << name;
    }
}

}  // namespace
}  // namespace orvel::testing
