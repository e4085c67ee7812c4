// A file from the phone through the orvel-os executable in its browser shell,
// signed in, with the phone paired over the LAN proxy: the phone client offers a
// 3-chunk blob's manifest and sends the chunks out of order, each signed over
// the message that describes it; the last one finds the blob complete, the app
// assembles and verifies it, and the file in the workspace is the phone's bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/database.h"
#include "core/sha256.h"
#include "fixtures/fake_account_service.h"
#include "fixtures/temp_folder.h"
#include "shell/browser_shell_app.h"
#include "shell/lan_phone.h"
#include "test_paths.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::BrowserShellApp;

// Used both to register the account and to sign in, so the two cannot drift apart.
constexpr std::string_view kBlobHandle = "blobs@example.test";
constexpr std::string_view kBlobPassword = "pw blob-shell 5Kd";

// Starts the tests below again in the environment they need. The filter names their fixture, so
// renaming the fixture means changing it here too, or they are no longer picked up.
TEST(ArtifactBlobBrowserShell, RunsInItsOwnNamespaceWithTheTestCaAndAKeyring) {
    testing::rerun_with_lan_tls("ArtifactBlobThroughTheApp.*");
}

// Holds the folders, the fake account service and the environment for one test. Each test starts
// its own proxy, app and phone from them.
class ArtifactBlobThroughTheApp : public ::testing::Test {
protected:
    void SetUp() override {
        ORVEL_ONLY_ON_PRIVATE_KEYRING();
        // The id 48 returns as "account.48" in the phone's account reference, the manifest row's
        // owner and the blob's folder, so these have to change together.
        accounts_.add_account({48, std::string(kBlobHandle), std::string(kBlobPassword), "blobs"});
        // The environment has to be complete before a test constructs the app, which is given it
        // at that point.
        environment_ = testing::own_folders_environment(root_.path());
        environment_.emplace_back("ORVEL_ACCOUNT_SERVICE_URL", accounts_.base_url());
        testing::add_lan_phone_environment(environment_, fake_.path());
    }

    // The app ready and signed in, and the phone paired with it over the LAN proxy.
    void sign_in_and_pair(BrowserShellApp& app, testing::LanPhone& phone) {
        // The order matters: the app must answer before the sign-in, and the pairing comes after
        // it. A failure here returns only from this helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_NE(app.wait_ready().first, 0) << app.standard_error();
        if (auto refused = testing::sign_in_unless_signed_in(app, kBlobHandle, kBlobPassword))
            FAIL() << refused->dump() << app.standard_error();
        if (auto refused = phone.pair(app)) FAIL() << *refused << app.standard_error();
    }

    std::optional<std::string> stored(const std::string& sql) {
        return testing::stored_workspace_value(root_.path(), sql);
    }

    testing::TempFolder root_{"artifact-blob-shell"};
    testing::TempFolder fake_{"artifact-blob-tailscale"};
    testing::FakeAccountService accounts_;
    testing::AppEnvironment environment_;
};

TEST_F(ArtifactBlobThroughTheApp, APhoneUploadsAThreeChunkBlobToComplete) {
    // Declared before the app and the phone, so it is destroyed after both.
    testing::TlsProxy proxy(std::getenv(testing::kLanPkiVariable), {{8443, 1456}});
    BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment_, root_.path());
    testing::LanPhone phone("account.48", "device.phone.blobs");
    ASSERT_NO_FATAL_FAILURE(sign_in_and_pair(app, phone));

    // 9192 bytes in chunks of 4096 make two full chunks and a short one of 1000, so the uneven end
    // is covered too.
    std::string bytes(2 * 4096 + 1000, '\0');
    // i * 131 alone repeats every 256 bytes, which would make the full chunks equal. Adding i / 7
    // sets them apart: the chunks start with 0, 73 (4096 / 7 = 585, low byte 73) and 146, so
    // chunks assembled in the wrong order fail the final comparison.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    const auto upload = testing::phone("blob-upload", {{"accountRef", "account.48"},
                                                       {"deviceId", phone.device_id()},
                                                       {"blobId", "blob.phone.photo-1"},
                                                       {"data", base64_encode(bytes)},
                                                       {"chunkSize", 4096},
                                                       {"fileName", "photo.jpg"},
                                                       {"mediaType", "image/jpeg"}});
    ASSERT_EQ(upload["chunks"].size(), 3u) << upload.dump();

    // The manifest goes first, and its receipt lists every index as missing, which is the starting
    // point for the steps below.
    const auto offered = phone.signed_post(upload["manifest"]["path"].get<std::string>(), upload["manifest"]["body"],
                                           "blob.manifest.1");
    ASSERT_EQ(offered.status, 202) << offered.body.dump() << app.standard_error();
    EXPECT_EQ(offered.body["messageType"], "blobManifestReceipt");
    EXPECT_EQ(offered.body["missingChunkIndexes"], nlohmann::json::array({0, 1, 2}));
    EXPECT_EQ(offered.body["complete"], false);

    // Sent in the order 2, 0, 1, the missing list shrinks from [0, 1, 2] to [0, 1], then [1], then
    // nothing. The last step spells out an empty array because {} would make a null, which does
    // not equal [].
    const struct {
        int index;
        nlohmann::json missing;
        bool complete;
    } steps[] = {{2, {0, 1}, false}, {0, {1}, false}, {1, nlohmann::json::array(), true}};
    for (const auto& step : steps) {
        const auto& chunk = upload["chunks"][step.index];
        // The prepared upload carries the chunk as base64 text, while the request sends the
        // decoded bytes.
        const auto sent = phone.signed_put_bytes(chunk["path"].get<std::string>(),
                                                 *base64_decode(chunk["data"].get<std::string>()), chunk["message"],
                                                 "blob.chunk." + std::to_string(step.index));
        ASSERT_EQ(sent.status, 202) << step.index << ": " << sent.body.dump() << app.standard_error();
        EXPECT_EQ(sent.body["messageType"], "blobChunkReceipt");
        EXPECT_EQ(sent.body["index"], step.index);
        EXPECT_EQ(sent.body["missingChunkIndexes"], step.missing) << step.index;
        EXPECT_EQ(sent.body["complete"], step.complete);
        // Verification is reported together with completion, so the first two receipts must still
        // say false.
        EXPECT_EQ(sent.body["verified"], step.complete);
    }

    EXPECT_EQ(stored("SELECT status FROM artifact_blob_manifests WHERE owner_account_ref = 'account.48' "
                     "AND blob_id = 'blob.phone.photo-1'"),
              "complete");
    EXPECT_EQ(stored("SELECT file_name || ' ' || media_type FROM artifact_blob_manifests"), "photo.jpg image/jpeg");
    // The blob's folder is named by the SHA-256 of its id, not by the id itself, while the account
    // reference is used as it stands.
    const auto content = root_.path() / "workspace" / "files" / ".artifact-blobs" / "account.48" /
                         sha256_hex("blob.phone.photo-1") / "content";
    // Opened as binary and compared whole, so a lost, added or reordered byte shows.
    std::ifstream in(content, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes) << content;
    EXPECT_EQ(app.stop(), 0) << app.standard_error();
}

// A stored chunk whose file was changed on disk since keeps the blob from
// completing: the chunk's receipt hashes every other chunk file, and never
// assembles the phone's file from the changed bytes.
TEST_F(ArtifactBlobThroughTheApp, AChunkFileChangedOnDiskIsNotTakenAsStored) {
    testing::TlsProxy proxy(std::getenv(testing::kLanPkiVariable), {{8443, 1456}});
    BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment_, root_.path());
    testing::LanPhone phone("account.48", "device.phone.blobs");
    ASSERT_NO_FATAL_FAILURE(sign_in_and_pair(app, phone));

    const std::string bytes(2 * 4096 + 1000, 'p');
    const auto upload = testing::phone("blob-upload", {{"accountRef", "account.48"},
                                                       {"deviceId", phone.device_id()},
                                                       {"blobId", "blob.phone.changed"},
                                                       {"data", base64_encode(bytes)},
                                                       {"chunkSize", 4096},
                                                       {"fileName", "changed.bin"},
                                                       {"mediaType", "application/octet-stream"}});
    ASSERT_EQ(upload["chunks"].size(), 3u) << upload.dump();
    ASSERT_EQ(phone.signed_post(upload["manifest"]["path"].get<std::string>(), upload["manifest"]["body"],
                                "blob.manifest.1")
                  .status,
              202)
        << app.standard_error();
    // Returns the reply instead of checking it, since the first two chunks must be accepted and
    // the last one refused.
    const auto send = [&](int index) {
        const auto& chunk = upload["chunks"][index];
        return phone.signed_put_bytes(chunk["path"].get<std::string>(), *base64_decode(chunk["data"].get<std::string>()),
                                      chunk["message"], "blob.chunk." + std::to_string(index));
    };
    // Leaves only chunk 1 open, so the blob cannot complete before the file of chunk 0 is changed.
    for (int index : {0, 2}) ASSERT_EQ(send(index).status, 202) << index << app.standard_error();

    // The same length, other bytes: only a hash tells them apart.
    const auto chunk_file = root_.path() / "workspace" / "files" / ".artifact-blobs" / "account.48" /
                            sha256_hex("blob.phone.changed") / "chunks" / "00000000.chunk";
    // Opening for writing would create a missing file, so this check makes sure that a chunk the
    // app stored is being replaced.
    ASSERT_TRUE(fs::exists(chunk_file)) << chunk_file;
    // The temporary stream closes at the end of the statement, so the new bytes are in the file
    // before the last chunk is sent.
    std::ofstream(chunk_file, std::ios::binary | std::ios::trunc) << std::string(4096, 'q');

    // Chunk 1 itself is unchanged; the refusal comes from chunk 0, whose 4096 bytes are now 'q'
    // instead of 'p'.
    const auto last = send(1);
    EXPECT_EQ(last.status, 400) << last.body.dump();
    EXPECT_EQ(last.body["error"], "invalid_blob_chunk: blob chunk durable content failed manifest verification");
    EXPECT_NE(stored("SELECT status FROM artifact_blob_manifests WHERE blob_id = 'blob.phone.changed'"), "complete");
    // Two levels up from the chunk file, past "chunks", is the blob's own folder, where the
    // assembled file would be.
    EXPECT_FALSE(fs::exists(chunk_file.parent_path().parent_path() / "content"));
    // The refused chunk must not disturb the app, which still has to exit with 0.
    EXPECT_EQ(app.stop(), 0) << app.standard_error();
}

}  // namespace
}  // namespace orvel
