// The installation's trust layer through the orvel-os executable in its browser shell,
// signed in, with the keys in a GNOME Keyring of the test's own: the signing key stays
// the same across two runs and openssl verifies what it signed; a phone paired on the
// workspace is revoked through the app. The test re-runs itself on a private session
// bus (inside a network namespace where there is one), so the keyring is its alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account_authority.h"
#include "core/base64url.h"
#include "core/canonical_json.h"
#include "core/time.h"
#include "fixtures/fake_account_service.h"
#include "fixtures/rerun_self.h"
#include "fixtures/temp_folder.h"
#include "ombrel/identity/installation_key_store.h"
#include "ombrel/pairing/pairing_bootstrap.h"
#include "ombrel/pairing/pairing_consume.h"
#include "ombrel/pairing/signed_peer_request.h"
#include "ombrel/sync/ombrel_sync_state.h"
#include "ombrel/phone_client.h"
#include "platform/credential_store.h"
#include "platform/process.h"
#include "shell/browser_shell_app.h"
#include "test_paths.h"
#include "workspace/workspace_db.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::BrowserShellApp;
using testing::phone;
using testing::phone_key;

constexpr std::string_view kHandle = "trust@example.test";
constexpr std::string_view kPassword = "pw trust-shell 4Zr";
constexpr std::string_view kAccount = "account.41";
constexpr std::string_view kPhone = "device.phone.shell";

struct StoredIdentity {
    std::string device_id, runtime_id, key_id, public_key;
};

StoredIdentity read_stored_identity(const fs::path& workspace) {
    auto db = open_workspace_db(workspace).value();
    return db.query_one("SELECT device_id, runtime_id, public_key_id, public_key_value FROM ombrel_installation_identity",
                        [](const db::Statement& row) {
                            return StoredIdentity{row.column_text(0), row.column_text(1), row.column_text(2),
                                                  row.column_text(3)};
                        })
        .value();
}

// The first value of `name` anywhere in `value`.
std::optional<std::string> find_text(const nlohmann::json& value, std::string_view name) {
    if (value.is_object())
        for (const auto& [key, member] : value.items()) {
            if (key == name && member.is_string()) return member.get<std::string>();
            if (auto found = find_text(member, name)) return found;
        }
    if (value.is_array())
        for (const auto& member : value)
            if (auto found = find_text(member, name)) return found;
    return std::nullopt;
}

// The sync status a workspace starts with, stamped with the times of `shown`. A
// signed-in account's stored domains come back ordered by label.
nlohmann::json sync_defaults_as_shown(const nlohmann::json& shown, bool domains_by_label) {
    auto defaults = nlohmann::json::parse(ombrel_sync_state_to_json(default_ombrel_sync_state()).dump());
    defaults["updatedAt"] = shown.value("updatedAt", "");
    defaults["orvelNodeMemory"]["updatedAt"] = shown["orvelNodeMemory"].value("updatedAt", "");
    if (domains_by_label)
        std::sort(defaults["domains"].begin(), defaults["domains"].end(),
                  [](const nlohmann::json& a, const nlohmann::json& b) { return a["label"] < b["label"]; });
    return defaults;
}

void write_bytes(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// openssl's own verdict on `signature` over `message` with the raw Ed25519 public key.
bool openssl_verifies(const fs::path& folder, std::string_view public_key_base64url, std::string_view message,
                      std::string_view signature_base64url) {
    // SubjectPublicKeyInfo of an Ed25519 key: a fixed 12-byte prefix, then the 32 raw bytes.
    const std::string prefix("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
    const auto raw_key = base64url_decode(public_key_base64url).value();
    const auto raw_signature = base64url_decode(signature_base64url).value();
    write_bytes(folder / "public.der", prefix + std::string(raw_key.begin(), raw_key.end()));
    write_bytes(folder / "message.bin", message);
    write_bytes(folder / "signature.bin", std::string(raw_signature.begin(), raw_signature.end()));
    platform::ProcessSpec spec;
    spec.argv = {"openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", (folder / "public.der").string(),
                 "-rawin", "-in", (folder / "message.bin").string(), "-sigfile", (folder / "signature.bin").string()};
    spec.timeout = std::chrono::seconds(30);
    const auto run = platform::run_process(spec);
    return run && run->succeeded() && run->standard_output.find("Signature Verified Successfully") != std::string::npos;
}

class TrustThroughTheApp : public ::testing::Test {
protected:
    void SetUp() override {
        ORVEL_ONLY_ON_PRIVATE_KEYRING();
        accounts_.add_account({41, std::string(kHandle), std::string(kPassword), "trust"});
        environment_ = testing::own_folders_environment(root_.path());
        environment_.emplace_back("ORVEL_ACCOUNT_SERVICE_URL", accounts_.base_url());
    }

    fs::path workspace() const { return root_.path() / "workspace"; }

    // A started, signed-in app.
    std::unique_ptr<BrowserShellApp> start_signed_in(std::string_view run) {
        const fs::path folder = root_.path() / std::string(run);
        fs::create_directories(folder);
        auto app = std::make_unique<BrowserShellApp>(ORVEL_OS_EXECUTABLE, environment_, folder);
        EXPECT_NE(app->wait_ready().first, 0) << app->standard_error();
        if (auto refused = testing::sign_in_unless_signed_in(*app, kHandle, kPassword))
            ADD_FAILURE() << refused->dump() << app->standard_error();
        return app;
    }

    // Signs the account's one memory event through the app; openssl checks the signature
    // with the public key stored beside the identity. Answers the key id it was made with.
    // The start's sync signs the stream's first position for that event with its own
    // context, and a position is signed for one content only: this context asks for a
    // position the sync never reaches here.
    std::string sign_memory_event(BrowserShellApp& app, const std::string& event_id) {
        const auto identity = read_stored_identity(workspace());
        const nlohmann::json context = {{"accountRef", kAccount},
                                        {"streamId", "stream.memory.account.41." + identity.device_id},
                                        {"streamSequence", 1000},
                                        {"runtimeId", identity.runtime_id},
                                        {"correlationId", "correlation.shell"},
                                        {"causationId", "causation.shell"}};
        auto answer = app.call({{"cmd", "sign_memory_continuity_event"},
                                {"args", {{"eventId", event_id}, {"context", context}}}});
        EXPECT_EQ(answer["ok"], true) << answer.dump();
        auto envelope = answer["value"];
        // A refused or malformed answer has nothing to verify: fail here, not on a null.
        if (!envelope.is_object() || !envelope["signature"].is_object() || !envelope["signature"]["value"].is_string()) {
            ADD_FAILURE() << "no signature in " << answer.dump();
            return {};
        }
        const auto signature = envelope["signature"];
        EXPECT_EQ(signature["algorithm"], "Ed25519");
        EXPECT_EQ(signature["keyId"], identity.key_id);
        envelope.erase("signature");
        const auto signed_bytes = canonical_json_text(envelope).value();
        EXPECT_TRUE(openssl_verifies(root_.path(), identity.public_key, signed_bytes, signature["value"].get<std::string>()))
            << signed_bytes;
        // The verifier is not one that accepts anything.
        EXPECT_FALSE(openssl_verifies(root_.path(), identity.public_key, signed_bytes + " ",
                                      signature["value"].get<std::string>()));
        return signature.value("keyId", "");
    }

    testing::TempFolder root_{"ombrel-trust-shell"};
    testing::FakeAccountService accounts_;
    std::vector<std::pair<std::string, std::string>> environment_;
};

TEST_F(TrustThroughTheApp, KeyPersistsAcrossRunsAndAPairedPhoneIsRevokedThroughTheApp) {
    // First run: a memory record gives the account an event to sign.
    std::string event_id, first_key_id;
    {
        auto app = start_signed_in("run-1");
        // Signed in, nothing paired yet: the stored defaults with the eight domains.
        const auto fresh = app->call({{"cmd", "bootstrap_workspace"}})["value"]["ombrelSync"];
        EXPECT_EQ(fresh, sync_defaults_as_shown(fresh, true)) << fresh.dump();
        EXPECT_EQ(fresh["domains"].size(), 8u);

        auto written = app->call(
            {{"cmd", "write_memory_record"},
             {"args",
              {{"mutation",
                {{"memoryId", nullptr}, {"kind", "task"}, {"title", "Water the plants"},
                 {"markdown", "Water the plants on Sunday."}, {"data", {{"note", "weekly"}}},
                 {"fieldClassification", "standard"}, {"tags", {"home"}}, {"links", nlohmann::json::array()},
                 {"projectId", nullptr}, {"threadId", nullptr}, {"confidence", 0.9}, {"freshUntil", nullptr},
                 {"assertionState", "active"}, {"correctionOf", nullptr}, {"tombstone", false},
                 {"expectedRevision", 0}}}}}});
        ASSERT_EQ(written["ok"], true) << written.dump();
        event_id = find_text(written["value"], "eventId").value_or("");
        ASSERT_FALSE(event_id.empty()) << written.dump();
        first_key_id = sign_memory_event(*app, event_id);

        EXPECT_EQ(app->call({{"cmd", "clear_ombrel_peer_error"}}), (nlohmann::json{{"ok", true}, {"value", {{"ok", true}}}}));
        EXPECT_EQ(app->stop(), 0) << app->standard_error();
    }

    // Between the runs a phone pairs on this workspace, over a transport the app has not
    // got yet, with the key the app keeps in the keyring.
    platform::SecretServiceCredentialStore keyring;
    ASSERT_TRUE(keyring.open().has_value());
    InstallationSigningKeyStore keys(keyring);
    const auto phone_signing_key = phone_key("Ed25519", "key.phone.shell");
    std::string session_id;
    {
        auto db = open_workspace_db(workspace()).value();
        ContinuityTransportState transport;
        transport.phone_ready = true;
        transport.transports = {{"lan", 10, "https://192.0.2.10:8443", true}};
        const auto authority = require_account_authority(db).value();
        ASSERT_EQ(authority.active_account_ref, kAccount);
        const auto session = create_ombrel_pairing_bootstrap(db, transport, keys, authority);
        ASSERT_TRUE(session.has_value()) << session.error();
        const auto body = phone("consume", {{"privateKey", phone_signing_key.private_pem},
                                            {"publicKey", phone_signing_key.public_key},
                                            {"setupCode", (*session)["setupCode"]},
                                            {"accountRef", kAccount},
                                            {"requestedAt", now_rfc3339_utc()},
                                            {"consumeId", "consume.shell"},
                                            {"deviceId", kPhone}});
        const auto response = consume_pairing_request(db, transport, {}, body, keys);
        ASSERT_TRUE(response.has_value()) << response.error();
        session_id = (*response)["session"]["sessionId"].get<std::string>();
    }
    const nlohmann::json request_body = {{"accountRef", kAccount}, {"deviceId", kPhone}};
    auto phone_request = [&](std::string_view request_id) {
        const auto signed_headers = phone("sign-request", {{"privateKey", phone_signing_key.private_pem},
                                                           {"keyId", "key.phone.shell"},
                                                           {"sessionId", session_id},
                                                           {"accountRef", kAccount},
                                                           {"requestId", request_id},
                                                           {"requestedAt", now_rfc3339_utc()},
                                                           {"method", "POST"},
                                                           {"path", "/v1/continuity/pairing/trust"},
                                                           {"body", request_body}});
        RequestHeaders headers;
        for (const auto& [name, value] : signed_headers["headers"].items()) headers[name] = value.get<std::string>();
        auto db = open_workspace_db(workspace()).value();
        return verify_signed_peer_request(db, headers, "POST", "/v1/continuity/pairing/trust", request_body,
                                          {"pairing.trust"}, require_account_authority(db).value());
    };
    ASSERT_TRUE(phone_request("request.before").has_value());

    // Second run: the same key signs; forced repair refuses before revoking; the revocation
    // leaves the account ready to pair again.
    {
        auto app = start_signed_in("run-2");
        EXPECT_EQ(sign_memory_event(*app, event_id), first_key_id);

        // The sync status shows the paired phone beside the eight default domains.
        const auto paired = app->call({{"cmd", "bootstrap_workspace"}});
        const auto& sync = paired["value"]["ombrelSync"];
        EXPECT_EQ(sync["domains"].size(), 8u) << sync.dump();
        EXPECT_EQ(sync["pairingStatus"], "paired") << sync.dump();
        ASSERT_EQ(sync["pairedDevices"].size(), 1u) << sync.dump();
        EXPECT_EQ(sync["pairedDevices"][0]["id"], kPhone);
        EXPECT_EQ(sync["pairedDevices"][0]["ownerAccountRef"], kAccount);

        auto repair = [&](std::string_view confirm) {
            return app->call({{"cmd", "force_repair_ombrel_pairing"},
                              {"args", {{"input", {{"deviceId", kPhone}, {"confirm", confirm}}}}}});
        };
        EXPECT_EQ(repair("reset"), (nlohmann::json{{"ok", false},
                                                   {"error", "Type RESET exactly to revoke this pairing and create a new QR."}}));
        // The app's listener offers no phone-reachable transport here, so a confirmed repair stops at it.
        EXPECT_EQ(repair("RESET"), (nlohmann::json{{"ok", false},
                                                   {"error", "No phone-reachable Tailscale or LAN address was detected. "
                                                             "Connect this desktop to Tailscale or a LAN, then refresh "
                                                             "pairing."}}));
        {
            auto db = open_workspace_db(workspace()).value();
            EXPECT_EQ(db.query_scalar<std::string>("SELECT state FROM ombrel_trusted_devices WHERE device_id = ?", kPhone)
                          .value(),
                      "trusted");
        }

        // The user's repair of a continuity stream takes the typed word only.
        auto reset_stream = [&](nlohmann::json input) {
            return app->call({{"cmd", "reset_ombrel_continuity_stream_baseline"}, {"args", {{"input", input}}}});
        };
        EXPECT_EQ(reset_stream({{"streamId", "stream.alpha"}, {"confirm", "reset"}}),
                  (nlohmann::json{{"ok", false}, {"error", "Type RESET exactly to repair this Ombrel sync stream."}}));
        EXPECT_EQ(reset_stream({{"streamId", "stream.alpha"}}),
                  (nlohmann::json{{"ok", false},
                                  {"error", "invalid args `input` for command `reset_ombrel_continuity_stream_baseline`: "
                                            "missing field `confirm`"}}));
        const auto reset = reset_stream({{"streamId", "stream.alpha"}, {"confirm", "RESET"}});
        ASSERT_EQ(reset["ok"], true) << reset.dump();
        EXPECT_EQ(reset["value"]["accountRef"], kAccount);
        EXPECT_EQ(reset["value"]["streamId"], "stream.alpha");
        EXPECT_EQ(reset["value"]["status"], "completed");
        EXPECT_TRUE(reset["value"]["receiptId"].get<std::string>().starts_with("receipt.continuity.reset."));

        auto revoked = app->call({{"cmd", "revoke_ombrel_trusted_device"}, {"args", {{"deviceId", kPhone}}}});
        ASSERT_EQ(revoked["ok"], true) << revoked.dump();
        const auto& envelope = revoked["value"];
        EXPECT_EQ(envelope["messageType"], "trust");
        EXPECT_EQ(envelope["record"]["peerDeviceId"], kPhone);
        EXPECT_EQ(envelope["record"]["state"], "revoked");
        EXPECT_EQ(envelope["receipt"]["status"], "revoked");
        EXPECT_EQ(envelope["receipt"]["signature"]["keyId"], first_key_id);

        auto snapshot = app->call({{"cmd", "bootstrap_workspace"}});
        EXPECT_EQ(snapshot["value"]["ombrelSync"]["pairingStatus"], "ready_to_pair") << snapshot["value"]["ombrelSync"].dump();

        const auto after = phone_request("request.after");
        EXPECT_EQ(after ? std::string("accepted") : after.error(),
                  "revoked_session: trusted device or session has been revoked");

        // An older phone's payload imported through the app: its agent gets its
        // slug id, and the revoked device stays revoked with the hashes it
        // authenticates with.
        {
            auto db = open_workspace_db(workspace()).value();
            ASSERT_TRUE(db.run("UPDATE ombrel_devices SET metadata_json = ?1 WHERE id = ?2",
                               std::string(R"({"nonceHash":"n-hash","tokenHash":"t-hash"})"), std::string(kPhone)));
        }
        const auto imported = app->call(
            {{"cmd", "import_ombrel_sync_payload"},
             {"args",
              {{"payload",
                {{"device", {{"id", kPhone}, {"status", "paired"}, {"metadata", {{"tokenHash", "from the phone"}}}}},
                 {"agents", {{{"name", "Nova Scout"}}}}}}}}});
        ASSERT_EQ(imported["ok"], true) << imported.dump();
        EXPECT_EQ(imported["value"]["summary"]["agentCount"], 1) << imported.dump();
        EXPECT_EQ(imported["value"]["state"]["ombrelSync"]["importedAgents"][0]["id"], "ombrel-agent-nova-scout");
        {
            auto db = open_workspace_db(workspace()).value();
            EXPECT_EQ(db.query_scalar<std::string>("SELECT id || ' ' || slug FROM ombrel_imported_agents").value(),
                      "ombrel-agent-nova-scout nova-scout");
            EXPECT_EQ(db.query_scalar<std::string>("SELECT status || ' ' || metadata_json FROM ombrel_devices WHERE "
                                                   "id = ?1",
                                                   std::string(kPhone))
                          .value(),
                      R"(revoked {"nonceHash":"n-hash","tokenHash":"t-hash"})");
        }
        EXPECT_EQ(app->call({{"cmd", "import_ombrel_sync_payload"}, {"args", {{"payload", "text"}}}}),
                  (nlohmann::json{{"ok", false},
                                  {"error", "invalid args `payload` for command `import_ombrel_sync_payload`: invalid "
                                            "type: string \"text\", expected struct OmbrelSyncImportPayload"}}));

        // Signed out, the status is the defaults and shows nothing of the account.
        auto signed_out = app->call({{"cmd", "sign_out_account"}});
        EXPECT_EQ(signed_out["ok"], true) << signed_out.dump();
        const auto defaults = app->call({{"cmd", "bootstrap_workspace"}})["value"]["ombrelSync"];
        EXPECT_EQ(defaults, sync_defaults_as_shown(defaults, false)) << defaults.dump();
        EXPECT_EQ(defaults["pairedDevices"], nlohmann::json::array()) << defaults.dump();
        EXPECT_EQ(defaults["domains"].size(), 8u);
        EXPECT_EQ(defaults["pairingStatus"], "ready_to_pair");
        EXPECT_EQ(app->stop(), 0) << app->standard_error();
    }
}

TEST(OmbrelTrustBrowserShell, RunsOnAPrivateSessionBusWithItsOwnKeyring) {
    // The least-form workspace's start runs in the same child: one private keyring for both.
    ORVEL_RERUN_ON_PRIVATE_KEYRING("TrustThroughTheApp.*:LeastFormWorkspaceThroughTheApp.*", "openssl");
}

}  // namespace
}  // namespace orvel
