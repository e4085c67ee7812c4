/*
 * Calls the legacy Android sync handlers directly, without a socket, and checks the returned
 * document or error text together with what became of the database rows. The handlers find the
 * database through a services callback that resolves the fixture's workspace, so they read the
 * same rows a test has inserted. A fixed clock makes the last-seen stamp an exact string. The
 * contract test at the end needs no workspace, since its document is built from a transport record
 * alone.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "account/account_test_support.h"
#include "core/sha256.h"
#include "ombrel/device_server/device_route_errors.h"
#include "ombrel/device_server/legacy_sync_routes.h"
#include "ombrel/device_server/request_body_screening.h"
#include "ombrel/identity/installation_identity.h"

namespace orvel {
namespace {

// Gives each test a workspace signed in as account 42 and a context that leads the handlers to it.
class LegacyAndroidRoutes : public ::testing::Test {
protected:
    // The sign-in comes first because authority() takes its value without a check, and because
    // add_device() files rows under account.42 unless told otherwise. The resolver captures this,
    // so it is usable only while the fixture lives.
    void SetUp() override {
        workspace_.sign_in(42);
        services_.resolve_workspace_root = [this]() -> Result<std::filesystem::path> { return workspace_.root(); };
        services_.clock = &clock_;
    }

    // Stores hashes, not the secrets themselves. A nullopt leaves the metadata key out altogether,
    // which differs from the hash of an empty text.
    void add_device(std::string_view id, std::string_view status, std::optional<std::string> token,
                    std::optional<std::string> nonce, std::string_view account = "account.42") {
        nlohmann::json metadata = nlohmann::json::object();
        if (token) metadata["tokenHash"] = sha256_hex(*token);
        // The blanks around the hash are part of the input: an accepted nonce also shows that the
        // stored value is compared without them.
        if (nonce) metadata["nonceHash"] = "  " + sha256_hex(*nonce) + " ";
        ASSERT_TRUE(db().run("INSERT INTO ombrel_devices (owner_account_ref, id, label, platform, status, metadata_json) "
                             "VALUES (?1, ?2, 'Phone', 'android', ?3, ?4)",
                             account, id, status, metadata.dump())
                        .has_value());
    }

    WorkspaceDatabase& db() { return workspace_.db(); }
    AccountAuthority authority() { return require_account_authority(db()).value(); }

    static platform::ReceivedHttpRequest request(std::string method, std::string path,
                                                 std::vector<std::pair<std::string, std::string>> headers,
                                                 std::string body = "") {
        platform::ReceivedHttpRequest r;
        r.method = std::move(method);
        r.path = std::move(path);
        r.headers = std::move(headers);
        r.body = std::move(body);
        return r;
    }

    // Flattens the device table into one text, so two snapshots can be compared with a single
    // equality; an unseen device reads "device.live|paired|-|Phone". The ifnull is needed because
    // joining with NULL gives NULL in SQL, which would lose the whole row.
    std::string rows() {
        const auto read = db().query_all("SELECT id || '|' || status || '|' || ifnull(last_seen_at, '-') || '|' || label "
                                         "FROM ombrel_devices ORDER BY rowid",
                                         [](const db::Statement& s) { return s.column_text(0); });
        std::string text;
        for (const auto& row : read.value()) text += row + "\n";
        return text;
    }

    testing::AccountWorkspace workspace_;
    // The expected last-seen text in the first-match test spells out this instant, so the two must
    // be changed together.
    FixedClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))};
    DeviceServerServices services_;
    DeviceServerState state_;
    // Declared after the state and the services it is built from. SetUp and single tests fill
    // services_ after this construction, so the tests depend on the context referring to that
    // object and not holding a copy.
    DeviceRouteContext context_{state_, services_};
};

// Runs one paired device through a table of places where the two secrets may stand. The token
// comes from the authorization header or else from the body's "token" or "syncToken"; the nonce
// comes from its own header or else from "nonce" or "pairingNonce". With neither secret present,
// the token is the one reported missing.
TEST_F(LegacyAndroidRoutes, TokenAndNonceSources) {
    add_device("device.legacy", "paired", "tok", "non");
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        nlohmann::json body;
        // Either the id of the authenticated device or the full error text; the loop compares
        // whichever of the two the call returned.
        std::string outcome;
    };
    const auto no = nlohmann::json::object();
    const Case cases[] = {
        {{}, no, "unauthorized_legacy: missing Android bearer token"},
        {{{"authorization", "Bearer tok"}, {"x-ombrel-pairing-nonce", " non "}}, no, "device.legacy"},
        {{{"authorization", "bearer  tok "}, {"x-ombrel-pairing-nonce", "non"}}, no, "device.legacy"},
        // Capitals only, or blanks after the scheme: the body is asked instead.
        {{{"authorization", "BEARER tok"}, {"x-ombrel-pairing-nonce", "non"}}, no,
         "unauthorized_legacy: missing Android bearer token"},
        {{{"authorization", "BEARER tok"}, {"x-ombrel-pairing-nonce", "non"}}, {{"token", " tok "}}, "device.legacy"},
        {{{"authorization", "Bearer   "}}, {{"syncToken", "tok"}, {"pairingNonce", "non"}}, "device.legacy"},
        {{{"authorization", "Bearer tok"}}, no, "unauthorized_legacy: Android pairing nonce was not accepted"},
        {{{"authorization", "Bearer tok"}}, {{"nonce", "non"}}, "device.legacy"},
        // A blank nonce header is an empty nonce; the body's is not consulted then.
        {{{"authorization", "Bearer tok"}, {"x-ombrel-pairing-nonce", "  "}}, {{"nonce", "non"}},
         "unauthorized_legacy: Android pairing nonce was not accepted"},
        {{{"authorization", "Bearer other"}, {"x-ombrel-pairing-nonce", "non"}}, no,
         "unauthorized_legacy: Android bearer token was not accepted"},
    };
    for (const auto& c : cases) {
        RequestHeaders headers(c.headers.begin(), c.headers.end());
        const auto found = authenticate_legacy_android_request(db(), headers, c.body, authority());
        EXPECT_EQ(found ? *found : found.error(), c.outcome) << c.body.dump();
    }
}

// The order of insertion is part of the test. The first three rows are passed over: one belongs to
// another account, one has no nonce hash, one has an unknown status. The revoked row is then the
// first that counts, and it decides although a live row with the same secrets follows.
TEST_F(LegacyAndroidRoutes, TheFirstMatchingRowDecides) {
    add_device("device.other.account", "paired", "tok", "non", "account.7");
    add_device("device.no.nonce", "paired", "tok", std::nullopt);
    add_device("device.unknown.status", "pending", "tok", "non");
    add_device("device.gone", "revoked", "tok", "non");
    add_device("device.live", "paired", "tok", "non");
    const std::vector<std::pair<std::string, std::string>> headers{{"authorization", "Bearer tok"},
                                                                   {"x-ombrel-pairing-nonce", "non"}};
    const auto state = serve_legacy_sync_state(request("GET", "/android/sync/state", headers), context_);
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error(), "revoked_legacy: Android bearer belongs to a revoked device");
    EXPECT_EQ(status_for_route_error(state.error()), 403);

    // Without the revoked row, a paired row lacking its nonce hash is skipped and the live one answers.
    ASSERT_TRUE(db().run("DELETE FROM ombrel_devices WHERE id = 'device.gone'").has_value());
    // The pending row still stands before the live one and carries the same secrets, so its status
    // alone keeps it from being chosen.
    const auto events = serve_legacy_sync_events(request("GET", "/android/sync/events", headers), context_);
    ASSERT_TRUE(events.has_value()) << events.error();
    EXPECT_EQ((*events)["deviceId"], "device.live");
    EXPECT_EQ((*events)["cursors"], nlohmann::json::array());
    EXPECT_EQ((*events)["events"], nlohmann::json::array());
    // Serving a read also writes: the status has gone from "paired" to "sync_recent" and the stamp
    // holds the fixed clock's instant.
    EXPECT_EQ(db().query_scalar<std::string>("SELECT status || ' ' || last_seen_at FROM ombrel_devices WHERE id = "
                                             "'device.live'")
                  .value(),
              "sync_recent 2027-01-15T08:00:00Z");
    // The stamp never brings back a revoked device.
    ASSERT_TRUE(mark_legacy_android_device_seen(db(), "device.other.account", authority(), clock_).has_value());
    add_device("device.revoked.two", "revoked", "x", "y");
    ASSERT_TRUE(mark_legacy_android_device_seen(db(), "device.revoked.two", authority(), clock_).has_value());
    EXPECT_EQ(db().query_scalar<std::string>("SELECT status FROM ombrel_devices WHERE id = 'device.revoked.two'").value(),
              "revoked");
}

// Sends three posts for one device: an unreadable payload, one that the store refuses, and one
// that is accepted. The snapshot is taken after the row is added and before the first request, so
// both refusals are measured against the same state. The three paths differ, but one handler
// serves them all.
TEST_F(LegacyAndroidRoutes, AnImportAppliesWholeOrNotAtAll) {
    add_device("device.live", "paired", "tok", "non");
    const std::vector<std::pair<std::string, std::string>> headers{{"authorization", "Bearer tok"},
                                                                   {"x-ombrel-pairing-nonce", "non"}};
    const auto before = rows();
    // The reader refuses: nothing changes, not even the last-seen stamp.
    const auto unreadable = serve_legacy_sync_import(
        request("POST", "/android/sync/upsert", headers, R"({"payload":{"domains":7}})"), context_);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_TRUE(unreadable.error().starts_with("Invalid Ombrel sync payload: ")) << unreadable.error();
    // The import itself fails inside its transaction: nothing of it stays.
    ASSERT_TRUE(db().execute("CREATE TRIGGER refuse_nodes BEFORE INSERT ON ombrel_orvel_node_nodes "
                             "BEGIN SELECT RAISE(ABORT, 'node store refused'); END;")
                    .has_value());
    // The payload carries a device name and a domain besides the node that the trigger rejects. A
    // partial import would therefore show up as a changed device row or as a domain labelled "M".
    const auto failed = serve_legacy_sync_import(
        request("POST", "/android/sync/import", headers,
                R"({"deviceName":"Pixel","payload":{"domains":[{"id":"memory","label":"M","direction":"two_way","status":"pull_ready","description":"d"}],)"
                R"("orvelNodeMemory":{"nodes":[{"label":"n"}]}}})"),
        context_);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(db().query_scalar<std::int64_t>("SELECT COUNT(*) FROM ombrel_sync_domains WHERE id = 'memory' AND label = 'M'").value(), 0);
    // The accepted import below inserts a node as well, so the trigger has to go first.
    ASSERT_TRUE(db().execute("DROP TRIGGER refuse_nodes").has_value());

    // Accepted: the default device takes the trimmed top-level name, the pairing status is forced.
    const auto accepted = serve_legacy_sync_import(
        request("POST", "/android/sync/state", headers,
                R"({"deviceName":"  Pixel  ","payload":{"pairingStatus":"unpaired","orvelNodeMemory":{"nodes":[{"label":"n"}]}}})"),
        context_);
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
    EXPECT_EQ((*accepted)["deviceId"], "device.live");
    EXPECT_EQ((*accepted)["message"], "Ombrel sync payload accepted by ORVEL OS.");
    EXPECT_EQ(db().query_scalar<std::string>("SELECT label FROM ombrel_devices WHERE id = 'device.live'").value(), "Pixel");
    // The payload claimed "unpaired"; the answer reports the status that follows from the
    // authenticated request.
    EXPECT_EQ((*accepted)["state"]["pairingStatus"], "sync_recent") << accepted->dump();
    EXPECT_EQ((*accepted)["state"]["bridgeBaseUrl"], "native-http");
    // What older phones read: the pairing status, a receipt id even without an
    // export, and the redaction policy.
    EXPECT_EQ((*accepted)["status"], "sync_recent");
    ASSERT_TRUE((*accepted)["receiptId"].is_string()) << accepted->dump();
    // The device id is written with a hyphen in place of its dot: "device.live" becomes
    // "device-live" within the receipt id.
    EXPECT_TRUE((*accepted)["receiptId"].get<std::string>().starts_with("orvel-ombrel-sync-device-live-"))
        << accepted->dump();
    EXPECT_EQ((*accepted)["syncReceiptId"], (*accepted)["receiptId"]);
    EXPECT_EQ((*accepted)["redactionPolicy"], "no_raw_secrets");
    EXPECT_TRUE((*accepted)["latestExport"].is_null());
    EXPECT_TRUE((*accepted)["summary"]["openGaps"].is_array()) << accepted->dump();
    EXPECT_TRUE((*accepted)["summary"]["advertisedStreamIds"].is_array()) << accepted->dump();

    // A body carrying its token is refused by the screening before any authentication.
    EXPECT_EQ(parse_json_request_body(R"({"token":"tok"})").error(),
              "invalid_wire_payload: credential-shaped keys are forbidden");
}

// The snapshot files are rewritten after the import committed: a failed write is
// the answer, and the imported state stays.
TEST_F(LegacyAndroidRoutes, AFailedSnapshotWriteIsTheAnswerAndTheImportStays) {
    add_device("device.live", "paired", "tok", "non");
    int writes = 0;
    // The fixture keeps this callback after the test body has returned, while the counter is a
    // local of that body. No handler may therefore be called from a teardown.
    services_.refresh_snapshot_files = [&writes](db::Connection&, const std::filesystem::path&) -> Status {
        ++writes;
        return fail("snapshot folder is read-only");
    };
    const auto answered = serve_legacy_sync_import(
        request("POST", "/android/sync/import", {{"authorization", "Bearer tok"}, {"x-ombrel-pairing-nonce", "non"}},
                R"({"payload":{"domains":[{"id":"memory","label":"M","direction":"two_way","status":"pull_ready","description":"d"}]}})"),
        context_);
    ASSERT_FALSE(answered.has_value());
    EXPECT_EQ(answered.error(), "snapshot folder is read-only");
    // One failed write ends the refresh; it is not tried a second time.
    EXPECT_EQ(writes, 1);
    // In contrast to the import aborted by the trigger, an error answer here does not mean that
    // nothing was stored: the domain row is present.
    EXPECT_EQ(db().query_scalar<std::int64_t>("SELECT COUNT(*) FROM ombrel_sync_domains WHERE id = 'memory' AND label = 'M'").value(), 1);
}

// A read answers with the same document under its own message, and lists the
// streams this installation offers once it has an identity.
TEST_F(LegacyAndroidRoutes, TheStateReadAnswersWithTheSyncRouteResponse) {
    add_device("device.live", "paired", "tok", "non");
    ASSERT_TRUE(ensure_installation_identity(db(), true, workspace_.credentials()).has_value());
    const auto answer = serve_legacy_sync_state(
        request("GET", "/android/sync/state", {{"authorization", "Bearer tok"}, {"x-ombrel-pairing-nonce", "non"}}),
        context_);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["message"], "ORVEL OS sync state ready.");
    EXPECT_EQ((*answer)["detail"], "ORVEL OS sync state ready.");
    // Compared with the nested state and not with a literal, because the two fields must agree
    // whatever the status is.
    EXPECT_EQ((*answer)["status"], (*answer)["state"]["pairingStatus"]) << answer->dump();
    EXPECT_EQ((*answer)["redactionPolicy"], "no_raw_secrets");
    const auto streams = (*answer)["summary"]["advertisedStreamIds"];
    // The stream id ends in the account reference, here "account.42". Only membership is checked,
    // so further streams do not break the test.
    EXPECT_NE(std::find(streams.begin(), streams.end(), "stream.orvel.artifacts.account.42"), streams.end())
        << answer->dump();
}

// The request has no headers at all. A handler that looked at the bearer first would report a
// missing token, so the account error proves the order of the two checks. It maps to 400, whereas
// a revoked device maps to 403.
TEST_F(LegacyAndroidRoutes, NobodySignedInIsRefusedBeforeTheBearer) {
    workspace_.sign_out();
    const auto answer = serve_legacy_sync_state(request("GET", "/android/sync/state", {}), context_);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "account_authority_denied: sign in with a confirmed Vaskerune account before continuity operations");
    EXPECT_EQ(status_for_route_error(answer.error()), 400);
}

// Builds the contract twice: from a record with only the two local URLs, then from one with a LAN
// transport. The test never sets continuityV1Ready itself, so its change from false to true comes
// from the rest of the record.
TEST(LegacySyncContract, CopiesTheTransportStateAndNamesTheUpsertPath) {
    ContinuityTransportState transport;
    transport.localhost_url = "http://127.0.0.1:1456";
    transport.emulator_url = "http://10.0.2.2:1456";
    const auto before = serve_legacy_sync_contract(transport);
    EXPECT_EQ(before["transport"]["advertisedBaseUrl"], "");
    EXPECT_EQ(before["transport"]["phoneReady"], false);
    EXPECT_EQ(before["transport"]["continuityV1Ready"], false);
    EXPECT_EQ(before["transport"]["repair"], nullptr);
    EXPECT_EQ(before["sync"]["importEndpoint"], "/android/sync/upsert");
    EXPECT_EQ(before["sync"]["upsertEndpoint"], "/android/sync/upsert");
    // The values are kind, priority, base URL and the TLS flag, as the dumped document below
    // shows.
    transport.transports = {{"lan", 10, "https://lan-proxy.test:8443", true}};
    transport.server_url = "https://lan-proxy.test:8443";
    transport.phone_ready = true;
    transport.repair = "fix it";
    const auto after = serve_legacy_sync_contract(transport);
    EXPECT_EQ(after.dump(), serve_legacy_sync_contract(transport).dump());
    // The expected text has its keys in alphabetical order, because nlohmann::json sorts object
    // keys by default. A new field belongs at its sorted place in this literal.
    EXPECT_EQ(after["transport"].dump(),
              R"({"advertisedBaseUrl":"https://lan-proxy.test:8443","allUrls":[],"continuityV1Ready":true,)"
              R"("emulatorUrl":"http://10.0.2.2:1456","lanUrls":[],"localhostUrl":"http://127.0.0.1:1456",)"
              R"("phoneReady":true,"repair":"fix it","transports":[{"baseUrl":"https://lan-proxy.test:8443",)"
              R"("kind":"lan","priority":10,"tlsRequired":true}]})");
    EXPECT_EQ(after["contract"], "vaskerune.continuity.pairing.v1");
    EXPECT_EQ(after["pairing"]["localOwnerSessionExposure"], false);
}

}  // namespace
}  // namespace orvel
