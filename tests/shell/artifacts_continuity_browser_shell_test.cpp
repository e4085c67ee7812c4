// The artifact bridge through the orvel-os executable in its browser shell,
// signed in, with a phone paired over the LAN proxy: a document the app writes
// reaches the phone as a "folvane" event it verifies and acknowledges, after
// which its outbox receipt reads "delivered"; a document the phone pushes on
// the artifact stream is imported without the local path it named.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "artifacts/artifact_content_hash.h"
#include "artifacts/artifact_record.h"
#include "core/database.h"
#include "fixtures/fake_account_service.h"
#include "fixtures/temp_folder.h"
#include "shell/browser_shell_app.h"
#include "shell/lan_phone.h"
#include "test_paths.h"

namespace orvel {
namespace {

using testing::BrowserShellApp;

// Follows two documents in opposite directions between the running app and a paired phone. The
// desktop's document is written by command, pulled and verified by the phone, then written again
// unchanged to read the receipt that the acknowledgement has settled. The phone's document is then
// pushed as the next event of the same stream, chained to the desktop's event by sequence and
// content hash, so the first half must succeed before the second can. Results are checked in the
// commands' answers and, beside the running app, in its database.
constexpr std::string_view kArtifactsHandle = "artifacts@example.test";
constexpr std::string_view kArtifactsPassword = "pw artifacts-shell 4Vz";
constexpr std::string_view kArtifactsAccount = "account.48";
// Ends in the account reference above; both follow from the id 48 given to the fake service, and
// the SQL texts below repeat them literally.
constexpr std::string_view kArtifactStream = "stream.orvel.artifacts.account.48";

TEST(ArtifactContinuityBrowserShell, RunsInItsOwnNamespaceWithTheTestCaAndAKeyring) {
    // The pattern selects the fixture's test and leaves this one out, so the rerun does not call
    // itself.
    testing::rerun_with_lan_tls("ArtifactContinuityThroughTheApp.*");
}

// Prepares folders, account and environment but starts no app. The test does that itself, so its
// app and proxy are destroyed before the members here.
class ArtifactContinuityThroughTheApp : public ::testing::Test {
protected:
    void SetUp() override {
        ORVEL_ONLY_ON_PRIVATE_KEYRING();
        accounts_.add_account({48, std::string(kArtifactsHandle), std::string(kArtifactsPassword), "artifacts"});
        environment_ = testing::own_folders_environment(root_.path());
        environment_.emplace_back("ORVEL_ACCOUNT_SERVICE_URL", accounts_.base_url());
        testing::add_lan_phone_environment(environment_, fake_.path());
    }

    // One value of the app's database, read beside the running app.
    std::optional<std::string> stored(const std::string& sql) {
        // Opens the database read-only and returns the first column as text, so counts are
        // compared as "1". A missing row or a NULL gives no value, which fails the comparison
        // instead of crashing.
        return testing::stored_workspace_value(root_.path(), sql);
    }

    testing::TempFolder root_{"artifact-continuity-shell"};
    testing::TempFolder fake_{"artifact-continuity-tailscale"};
    testing::FakeAccountService accounts_;
    testing::AppEnvironment environment_;
};

TEST_F(ArtifactContinuityThroughTheApp, ADocumentReachesThePhoneIsDeliveredAndThePhonesDocumentIsImported) {
    testing::TlsProxy proxy(std::getenv(testing::kLanPkiVariable), {{8443, 1456}});
    // Declared after the proxy, so the app is destroyed first and the proxy outlives it.
    BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment_, root_.path());
    ASSERT_NE(app.wait_ready().first, 0) << app.standard_error();
    if (auto refused = testing::sign_in_unless_signed_in(app, kArtifactsHandle, kArtifactsPassword))
        FAIL() << refused->dump() << app.standard_error();
    // Created for the account that has just signed in; pairing goes through the running app and
    // therefore needs it ready.
    testing::LanPhone phone(std::string(kArtifactsAccount), "device.phone.artifacts");
    if (auto refused = phone.pair(app)) FAIL() << *refused << app.standard_error();

    artifacts::ArtifactRecord record;
    record.artifact_id = "doc.desk.one";
    record.kind = artifacts::ArtifactKind::document;
    record.title = "Meeting notes";
    record.tags = {"work"};
    record.blocks = {{"block.1", "paragraph", "Ship on Friday.", false, {}}};
    record.provenance.source_kind = "user";
    // Set on purpose, so that the check for a missing localPath in the event has something to
    // catch.
    record.local_path = "/home/desk/notes.md";
    record.revision = 1;
    record.created_at = record.updated_at = "2026-03-01T09:00:00.000Z";
    // Taken after the fields above are set. The owner is left for the app to fill in, and the
    // event is still expected to carry this same hash.
    record.content_hash = artifacts::compute_artifact_content_hash(record).value();
    // Expected revision 0 goes with a document that is not stored yet, while the record itself
    // already carries revision 1.
    const nlohmann::json request = {{"record", artifacts::ArtifactRecord_to_json_value(record)},
                                    {"expectedRevision", 0},
                                    {"expectedContentHash", nullptr}};
    const auto written = app.call({{"cmd", "write_artifact_record"}, {"args", {{"request", request}}}});
    ASSERT_EQ(written["ok"], true) << written.dump() << app.standard_error();
    EXPECT_EQ(written["value"]["applied"], true) << written.dump();
    EXPECT_EQ(written["value"]["record"]["ownerAccountRef"], kArtifactsAccount);
    // This command answers without a receipt, which is why the test later repeats the write
    // through mutate_artifact_record to see one.
    EXPECT_FALSE(written["value"].contains("sync")) << written.dump();

    // The phone pulls the account's artifact stream, checks the event and acknowledges it.
    const std::string stream(kArtifactStream);
    nlohmann::json document;
    // The predicate runs on the pulled events, keeps the one for this document and ends the pull
    // once it has been seen. If it never comes, document stays null and the assertion below prints
    // what was served.
    const auto served = phone.pull_stream_until(stream, [&](const nlohmann::json& event) {
        if (event["entityId"] == "doc.desk.one") document = event;
        return !document.is_null();
    }, testing::kPatience);
    ASSERT_TRUE(document.is_object()) << served.dump() << app.standard_error();
    const auto verified = phone.verify_events(served);
    EXPECT_EQ(verified["ok"], true) << verified.dump();
    EXPECT_EQ(document["origin"]["product"], "orvel");
    EXPECT_EQ(document["payload"]["domain"], "folvane");
    EXPECT_EQ(document["payload"]["eventType"], "folvane.upserted");
    const auto& data = document["payload"]["data"];
    EXPECT_EQ(data["documentId"], "doc.desk.one");
    EXPECT_EQ(data["status"], "created");
    EXPECT_EQ(data["ownerAccountRef"], kArtifactsAccount);
    EXPECT_EQ(data["artifactContentHash"], record.content_hash);
    EXPECT_FALSE(data.contains("localPath")) << data.dump();

    // The same write again answers its receipt, now delivered by that acknowledgement.
    auto repeated = request;
    // The stored record is now at revision 1, so the repeat has to expect 1 where the first write
    // expected 0. The record itself is unchanged, which makes the write idempotent.
    repeated["expectedRevision"] = 1;
    const auto again = app.call({{"cmd", "mutate_artifact_record"}, {"args", {{"request", repeated}}}});
    ASSERT_EQ(again["ok"], true) << again.dump();
    EXPECT_EQ(again["value"]["write"]["idempotent"], true) << again.dump();
    ASSERT_TRUE(again["value"]["sync"].is_object()) << again.dump();
    const auto& receipt = again["value"]["sync"];
    // The same event id shows that the repeat found the first write's receipt and did not queue a
    // new event; the ledger count of 1 below confirms it.
    EXPECT_EQ(receipt["eventId"], document["eventId"]) << again.dump();
    EXPECT_EQ(receipt["status"], "delivered") << again.dump();
    // The type test comes first because get<std::string>() throws on a null id, and && skips it in
    // that case.
    EXPECT_TRUE(receipt["syncReceiptId"].is_string() && receipt["syncReceiptId"].get<std::string>().starts_with("ack."))
        << again.dump();
    EXPECT_EQ(stored("SELECT COUNT(*) FROM ombrel_continuity_ledger WHERE stream_id = 'stream.orvel.artifacts.account.48'"),
              "1");

    // The phone's own document on the artifact stream, after the desktop's event.
    const nlohmann::json pushed_document = {
        {"entityId", "doc.phone.one"},
        {"domain", "folvane"},
        {"eventType", "folvane.upserted"},
        {"data",
         {{"documentId", "doc.phone.one"},
          {"title", "Written on the phone"},
          {"ownerAccountRef", kArtifactsAccount},
          {"status", "created"},
          {"kind", "document"},
          {"localPath", "/data/user/0/phone/secret.md"},
          {"tags", {"phone"}}}}};
    // The push continues the stream: its sequence is the desktop event's plus one, so 2 after 1,
    // and it names that event's content hash as its predecessor.
    const auto pushed = phone.push_at("push.artifact.one", nlohmann::json::array({pushed_document}),
                                      document["streamSequence"].get<std::int64_t>() + 1,
                                      document["integrity"]["contentHash"].get<std::string>(), stream);
    ASSERT_EQ(pushed.status, 202) << pushed.body.dump() << app.standard_error();
    EXPECT_EQ(pushed.body["acceptedEventIds"].size(), 1u) << pushed.body.dump();
    // In SQLite, || with a NULL operand gives NULL for the whole text, so the path is tested with
    // IS NULL, which adds 1 when no path was kept. The kind is stored as JSON text, hence the
    // quotes around document.
    EXPECT_EQ(stored("SELECT title || '|' || kind || '|' || (local_path IS NULL) || '|' || tags_json FROM "
                     "artifact_records WHERE owner_account_ref = 'account.48' AND artifact_id = 'doc.phone.one'"),
              "Written on the phone|\"document\"|1|[\"phone\"]");
    // Imported, not sent back: no outbox item of it.
    EXPECT_EQ(stored("SELECT COUNT(*) FROM ombrel_continuity_receipts WHERE kind = 'desktop-artifact-outbox'"), "1");

    // Stopping first lets the search below cover what the app writes while it shuts down. An exit
    // status of 0 also shows that it ended by itself after SIGTERM.
    EXPECT_EQ(app.stop(), 0) << app.standard_error();
    EXPECT_EQ(app.standard_error().find(kArtifactsPassword), std::string::npos);
}

}  // namespace
}  // namespace orvel
