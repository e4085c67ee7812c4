// A file import through the orvel-os executable in its browser shell, called as
// the front end calls it: begin, the chunks, finalize and commit, then the
// snapshot; an account change between two chunks ends the import; a workspace
// path that climbs out is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "artifacts/artifact_content_hash.h"
#include "artifacts/artifact_record.h"
#include "core/sha256.h"
#include "fixtures/fake_account_service.h"
#include "fixtures/rerun_self.h"
#include "fixtures/temp_folder.h"
#include "shell/browser_shell_app.h"
#include "test_paths.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives a file import through the running app's commands and compares the answers with hashes and
// JSON built here on their own. The helpers cut generated bytes into chunks, describe them in a
// manifest and wrap the blob id in a record; the fixture starts a signed-in app against a fake
// account service for the tests. The scope answered by begin has to be handed back with the
// chunks, finalize and commit, and it stops working once the account authority changes. One plain
// test outside the fixture runs the fixture's tests again on a private session bus.
constexpr std::string_view kHandle = "imports@example.test";
constexpr std::string_view kPassword = "pw import-shell 7Qe";
constexpr std::uint64_t kChunkSize = 1024;

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Raw bytes travel as a JSON array of numbers, since nlohmann::json throws when it dumps a string
// that is not valid UTF-8. The loop variable is unsigned so that byte 0x80 becomes 128 and not
// -128 where char is signed.
json byte_values(std::string_view bytes) {
    json values = json::array();
    for (unsigned char c : bytes) values.push_back(c);
    return values;
}

// Three chunks, the last one short.
std::string content_of(char seed) {
    // 2 * 1024 + 452 gives 2500 bytes, cut as 1024, 1024 and 452. The sum is narrowed to char and
    // wraps, so the content holds bytes outside ASCII as well.
    std::string bytes;
    for (std::size_t i = 0; i < 2 * kChunkSize + 452; ++i) bytes.push_back(static_cast<char>(seed + i * 7));
    return bytes;
}

std::string chunk(std::string_view bytes, std::uint64_t index) {
    // substr shortens the last piece by itself: index 2 of 2500 bytes starts at 2048 and yields
    // 452. A start beyond the end would throw std::out_of_range, so callers keep index *
    // kChunkSize within the size.
    return std::string(bytes.substr(index * kChunkSize, kChunkSize));
}

json manifest_of(std::string_view blob_id, std::string_view bytes) {
    json hashes = json::array();
    // The loop runs while a chunk's start lies inside the bytes: for 2500 the starts 0, 1024 and
    // 2048 pass and 3072 ends it, giving three hashes. A size of exactly 2048 would give two, with
    // no empty chunk at the end.
    for (std::uint64_t i = 0; i * kChunkSize < bytes.size(); ++i) hashes.push_back(sha256_hex(chunk(bytes, i)));
    return {{"blobId", blob_id},         {"sha256", sha256_hex(bytes)}, {"byteLength", bytes.size()},
            {"chunkSize", kChunkSize},   {"chunkHashes", hashes},       {"fileName", "report.bin"},
            {"mediaType", "application/octet-stream"}};
}

json import_record(std::string artifact_id, std::string blob_id, std::string account_ref) {
    artifacts::ArtifactRecord record;
    record.artifact_id = std::move(artifact_id);
    record.owner_account_ref = std::move(account_ref);
    record.kind = artifacts::ArtifactKind::file;
    record.title = "Report";
    record.blob_id = std::move(blob_id);
    record.provenance.source_kind = "file-import";
    record.revision = 1;
    record.created_at = "2026-01-02T03:04:05.000Z";
    record.updated_at = record.created_at;
    // The hash is taken from the filled-in record, so it has to stay the last assignment; a field
    // set after it could leave the record and its hash in disagreement.
    record.content_hash = artifacts::compute_artifact_content_hash(record).value();
    // Parsed back from the writer's text so that the record sits in the request as a JSON object
    // and not as a quoted string.
    return json::parse(artifacts::ArtifactRecord_write_json(record));
}

// Gives each test its own folder, account service and app process, already bootstrapped and signed
// in.
class ArtifactImportThroughTheApp : public ::testing::Test {
protected:
    void SetUp() override {
        ORVEL_ONLY_ON_PRIVATE_KEYRING();
        // The id 61 comes back as "account.61" in the scope, the record's owner and the blob path,
        // so these have to change together.
        accounts_.add_account({61, std::string(kHandle), std::string(kPassword), "imports"});
        environment_ = testing::own_folders_environment(root_.path());
        environment_.emplace_back("ORVEL_ACCOUNT_SERVICE_URL", accounts_.base_url());
        // The child gets its environment when it is spawned, so the service URL must be in
        // environment_ before this line.
        app_.emplace(ORVEL_OS_EXECUTABLE, environment_, root_.path());
        ASSERT_NE(app_->wait_ready().first, 0) << app_->standard_error();
        app_->call({{"cmd", "bootstrap_workspace"}});
        sign_in();
    }

    void sign_in() {
        auto signed_in = app_->call(
            {{"cmd", "sign_in_account"}, {"args", {{"input", {{"handle", kHandle}, {"password", kPassword}}}}}});
        // A fatal assertion leaves only this function; a test that calls sign_in itself goes on to
        // its next line.
        ASSERT_EQ(signed_in["ok"], true) << signed_in.dump() << app_->standard_error();
    }

    json call(std::string_view command, json args = json::object()) {
        return app_->call({{"cmd", command}, {"args", std::move(args)}});
    }
    json value_of(std::string_view command, json args = json::object()) {
        auto answer = call(command, std::move(args));
        // Not fatal, because ASSERT macros need a void function. When the answer has no "value",
        // the lookup below yields null and the caller's own checks fail on that.
        EXPECT_EQ(answer["ok"], true) << command << ": " << answer.dump();
        return answer["value"];
    }

    testing::TempFolder root_{"artifact-import-shell"};
    testing::FakeAccountService accounts_;
    std::vector<std::pair<std::string, std::string>> environment_;
    // Optional because the app can start only after SetUp has built its environment. Declared
    // last, it is destroyed first, so the process is gone before the account service and the
    // folder it uses.
    std::optional<testing::BrowserShellApp> app_;
};

TEST_F(ArtifactImportThroughTheApp, AFileImportedInThreeChunksIsCommittedAndListed) {
    const auto bytes = content_of('a');
    const auto started =
        value_of("begin_artifact_file_import", {{"manifest", manifest_of("blob.report", bytes)}, {"artifactId", " doc.report "}});
    const auto scope = started["scope"];
    ASSERT_TRUE(scope.is_object()) << started.dump();
    EXPECT_EQ(scope["accountRef"], "account.61");
    EXPECT_EQ(scope["blobId"], "blob.report");
    // The id was sent as " doc.report " with spaces around it; the scope carries it trimmed, and
    // the commit below uses that form.
    EXPECT_EQ(scope["artifactId"], "doc.report");
    EXPECT_EQ(started["resume"], json({{"blobId", "blob.report"}, {"missingChunkIndexes", {0, 1, 2}}, {"complete", false}}));
    EXPECT_TRUE(started["existingRecord"].is_null());

    // Out of order, as the front end may send them.
    for (std::uint64_t index : {2, 0, 1}) {
        auto status =
            value_of("put_artifact_file_import_chunk", {{"scope", scope}, {"index", index}, {"bytes", byte_values(chunk(bytes, index))}});
        // Index 1 is sent last, so "complete" must stay false after 2 and 0 and turn true only
        // with the third chunk.
        EXPECT_EQ(status["complete"], index == 1) << status.dump();
    }
    EXPECT_EQ(value_of("finalize_artifact_file_import", {{"scope", scope}}), json({{"verified", true}}));
    // The blob's folder is named by the SHA-256 of its id, not by the id itself, below a folder
    // for the account.
    const auto content = root_.path() / "workspace" / "files" / ".artifact-blobs" / "account.61" /
                         sha256_hex(std::string_view("blob.report")) / "content";
    EXPECT_EQ(sha256_hex(file_text(content)), sha256_hex(bytes));

    const auto record = import_record("doc.report", "blob.report", "account.61");
    // Both expectations are null because nothing is stored under this id yet, as the null
    // existingRecord above showed.
    const auto committed = value_of("commit_artifact_file_import",
                                    {{"scope", scope},
                                     {"request", {{"record", record}, {"expectedRevision", nullptr}, {"expectedContentHash", nullptr}}}});
    EXPECT_EQ(committed["write"]["applied"], true) << committed.dump();
    EXPECT_EQ(committed["write"]["record"]["blobId"], "blob.report");
    // The committed record is queued for the phone.
    ASSERT_TRUE(committed["sync"].is_object()) << committed.dump();
    EXPECT_EQ(committed["sync"]["artifactId"], "doc.report");
    EXPECT_EQ(committed["sync"]["status"], "queued");

    const auto snapshot = value_of("read_artifact_snapshot");
    ASSERT_EQ(snapshot["records"].size(), 1u) << snapshot.dump();
    EXPECT_EQ(snapshot["records"][0]["artifactId"], "doc.report");
    ASSERT_EQ(snapshot["blobs"].size(), 1u) << snapshot.dump();
    EXPECT_EQ(snapshot["blobs"][0]["blobId"], "blob.report");
    EXPECT_EQ(snapshot["blobs"][0]["status"], "complete");
    EXPECT_EQ(snapshot["blobs"][0]["byteLength"], bytes.size());
    ASSERT_EQ(snapshot["outbox"].size(), 1u) << snapshot.dump();
    // The outbox entry must be the very receipt the commit answered, not merely another one for
    // the same artifact.
    EXPECT_EQ(snapshot["outbox"][0]["receiptId"], committed["sync"]["receiptId"]);
    EXPECT_EQ(snapshot["outbox"][0]["status"], "queued");

    // Beginning again with the same manifest finds everything stored and the record committed.
    const auto again =
        value_of("begin_artifact_file_import", {{"manifest", manifest_of("blob.report", bytes)}, {"artifactId", "doc.report"}});
    EXPECT_EQ(again["resume"]["missingChunkIndexes"], json::array());
    EXPECT_EQ(again["existingRecord"]["artifactId"], "doc.report");
}

TEST_F(ArtifactImportThroughTheApp, SigningOutAndInBetweenChunksEndsTheImport) {
    const auto bytes = content_of('q');
    const auto scope = value_of("begin_artifact_file_import",
                                {{"manifest", manifest_of("blob.switch", bytes)}, {"artifactId", "doc.switch"}})["scope"];
    value_of("put_artifact_file_import_chunk", {{"scope", scope}, {"index", 0}, {"bytes", byte_values(chunk(bytes, 0))}});

    auto signed_out = call("sign_out_account");
    ASSERT_EQ(signed_out["ok"], true) << signed_out.dump();
    // The same account signs in again, so the refusals below come from the renewed authority and
    // not from a different owner.
    sign_in();

    const std::string changed = "account_authority_changed: restart file import under the current account";
    // Index and bytes match the manifest, which leaves the old scope as the reason for the
    // refusal. call is used here because value_of would report the expected failure as an error.
    EXPECT_EQ(call("put_artifact_file_import_chunk", {{"scope", scope}, {"index", 1}, {"bytes", byte_values(chunk(bytes, 1))}})["error"],
              changed);
    EXPECT_EQ(call("finalize_artifact_file_import", {{"scope", scope}})["error"], changed);

    // A new beginning resumes under the current authority with what was stored before.
    const auto resumed = value_of("begin_artifact_file_import",
                                  {{"manifest", manifest_of("blob.switch", bytes)}, {"artifactId", "doc.switch"}});
    EXPECT_NE(resumed["scope"]["authorityRevision"], scope["authorityRevision"]);
    // Chunk 0 was stored before the sign-out and is kept, so only 1 and 2 are still asked for.
    EXPECT_EQ(resumed["resume"]["missingChunkIndexes"], json({1, 2}));
}

TEST_F(ArtifactImportThroughTheApp, AWorkspacePathThatClimbsOutIsRefused) {
    // "notes/../x" would resolve to "x", still inside the workspace, and is refused all the same:
    // the ".." itself is what counts, not where the path ends up.
    EXPECT_EQ(call("write_artifact_workspace_file",
                   {{"relativePath", "notes/../x"}, {"bytes", byte_values("x")}, {"expectedHash", nullptr}})["error"],
              "workspace path must be a non-empty relative path without traversal");
    EXPECT_EQ(value_of("write_artifact_workspace_file",
                       {{"relativePath", "notes/x"}, {"bytes", byte_values("x")}, {"expectedHash", nullptr}}),
              sha256_hex(std::string_view("x")));
    // 120 is the byte value of 'x', so the file comes back in the same number-array form it was
    // written in.
    EXPECT_EQ(value_of("read_artifact_workspace_file", {{"relativePath", "notes/x"}})["bytes"], json({120}));
}

TEST(ArtifactImportBrowserShell, RunsOnAPrivateSessionBusWithItsOwnKeyring) {
    // The filter matches the fixture's tests and not this one, so the rerun does not start itself
    // again.
    ORVEL_RERUN_ON_PRIVATE_KEYRING("ArtifactImportThroughTheApp.*", "");
}

}  // namespace
}  // namespace orvel
