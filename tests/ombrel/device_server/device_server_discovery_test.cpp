#include <algorithm>

#include <gtest/gtest.h>

#include "account/account_test_support.h"
#include "ombrel/device_server/continuity_listener.h"
#include "ombrel/device_server/continuity_streams.h"
#include "ombrel/device_server/discovery_document.h"
#include "ombrel/identity/installation_identity.h"
#include "platform/credential_store.h"
#include "vault/node_key_authentication.h"

namespace orvel {
namespace {

void add_ledger_row(WorkspaceDatabase& db, const std::string& account, const std::string& stream, int sequence) {
    const auto added = db.run(
        "INSERT INTO ombrel_continuity_ledger (owner_account_ref, event_id, source_device_id, source_runtime_id, "
        "origin_product, stream_id, stream_sequence, hlc_wall_time, hlc_counter, hlc_node_id, occurred_at, entity_id, "
        "entity_type, operation, revision, tombstone, correlation_id, causation_id, payload_json, content_hash, "
        "signature_algorithm, signature_key_id, signature_value, envelope_json, received_at) VALUES (?1, ?2, 'phone.a', "
        "'runtime.a', 'ombrel', ?3, ?4, 't', 0, 'n', 't', 'e', 'x', 'upsert', 1, 0, 'c', 'c', '{}', 'h', 'Ed25519', "
        "'k', 's', '{}', 't')",
        account, "event." + stream + "." + std::to_string(sequence), stream, sequence);
    ASSERT_TRUE(added.has_value()) << added.error();
}

TEST(ContinuityStreams, DerivedIdsAndTheirRefusals) {
    EXPECT_EQ(derive_memory_continuity_stream_id("account.42", "device.desk").value(), "stream.memory.account.42.device.desk");
    EXPECT_EQ(vault_metadata_stream_id("account.42", "device.desk").value(),
              "stream.vault.metadata.account.42.device.desk");
    // The vault's stream also takes only a vault device id, even where the id would be a contract identifier.
    const std::pair<std::string, std::string> vault_refusals[] = {
        {"device", "vault_device_id_invalid"},
        {"device.desk/x", "vault_device_id_invalid"},
        {"sk-proj-0123456789abcdef", "vault_device_id_invalid"},
        {"Device.Desk", "Continuity vaultStreamId is not a contract identifier"},
    };
    for (const auto& [device, error] : vault_refusals)
        EXPECT_EQ(vault_metadata_stream_id("account.42", device).error(), error) << device;
    EXPECT_FALSE(vault_metadata_stream_id("account.042", "device.desk").has_value());
    EXPECT_EQ(derive_artifact_continuity_stream_id("account.42").value(), "stream.orvel.artifacts.account.42");
    EXPECT_FALSE(derive_projects_continuity_stream_id("account.042", "device.desk").has_value());
    EXPECT_EQ(derive_overwatch_continuity_stream_id("account.42", "Device").error(),
              "Continuity overwatchStreamId is not a contract identifier");
    EXPECT_EQ(derive_projects_continuity_stream_id("account.42", std::string(128, 'd')).error(),
              "Continuity projectsStreamId is not a contract identifier");
    EXPECT_FALSE(derive_artifact_continuity_stream_id("account.0").has_value());
}

TEST(ContinuityStreams, SignedOutNothingNewAccountSixSortedLedgerStreamsOnce) {
    testing::AccountWorkspace workspace;
    auto& db = workspace.db();
    EXPECT_EQ(enumerate_continuity_streams(db, "device.desk").value(), std::vector<std::string>{});

    workspace.sign_in(42);
    const std::vector<std::string> fresh = {
        "stream.continuity.primary.001",          "stream.memory.account.42.device.desk",
        "stream.orvel.artifacts.account.42",      "stream.overwatch.account.42.device.desk",
        "stream.projects.account.42.device.desk", "stream.vault.metadata.account.42.device.desk",
    };
    EXPECT_EQ(enumerate_continuity_streams(db, "device.desk").value(), fresh);

    add_ledger_row(db, "account.42", "stream.memory.account.42.device.desk", 1);
    add_ledger_row(db, "account.42", "stream.memory.account.42.device.desk", 2);
    add_ledger_row(db, "account.42", "stream.a.phone", 1);
    add_ledger_row(db, "account.7", "stream.b.other.account", 1);
    // Streams of many entries, between and after the others, and another account's last of all.
    for (int sequence = 1; sequence <= 3; ++sequence) add_ledger_row(db, "account.42", "stream.n.phone", sequence);
    add_ledger_row(db, "account.42", "stream.zeta.phone", 1);
    add_ledger_row(db, "account.42", "stream.zeta.phone", 2);
    add_ledger_row(db, "account.9", "stream.zz.other.account", 1);
    auto listed = enumerate_continuity_streams(db, "device.desk").value();
    EXPECT_EQ(listed.front(), "stream.a.phone");
    EXPECT_EQ(listed.back(), "stream.zeta.phone");
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "stream.n.phone"), 1);
    std::erase_if(listed, [](const std::string& id) { return id == "stream.a.phone" || id == "stream.n.phone" || id == "stream.zeta.phone"; });
    EXPECT_EQ(listed, fresh) << "a derived id already in the ledger is listed once; another account's never";

    EXPECT_EQ(enumerate_continuity_streams(db, "Desk").error(), "Continuity memoryStreamId is not a contract identifier");
    EXPECT_EQ(enumerate_continuity_streams(db, "device").error(), "vault_device_id_invalid");
}

// The account's own ledger may hold the bare legacy artifact stream or another
// account's artifact stream; neither is offered to the phone.
TEST(ContinuityStreams, TheLegacyArtifactStreamAndAnotherAccountsAreNotAdvertised) {
    testing::AccountWorkspace workspace;
    auto& db = workspace.db();
    workspace.sign_in(42);
    add_ledger_row(db, "account.42", "stream.orvel.artifacts", 1);
    add_ledger_row(db, "account.42", "stream.orvel.artifacts.account.7", 1);
    add_ledger_row(db, "account.42", "stream.orvel.artifacts.account.42", 1);
    add_ledger_row(db, "account.42", "stream.orvel.artifactsx", 1);
    const auto listed = enumerate_continuity_streams(db, "device.desk").value();
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "stream.orvel.artifacts"), 0);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "stream.orvel.artifacts.account.7"), 0);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "stream.orvel.artifacts.account.42"), 1);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "stream.orvel.artifactsx"), 1);
}

class DiscoveryDocument : public ::testing::Test {
protected:
    DiscoveryDocument() : state_(provisional_device_server_state("127.0.0.1", 1456, {})) {
        const auto root = workspace_.root();
        services_.resolve_workspace_root = [root]() -> Result<std::filesystem::path> { return root; };
        services_.credentials = platform::credential_store();
        services_.clock = &clock_;
    }

    void make_ready() {
        state_.transport.transports = {{"tailscale", 0, "https://desk.tail.ts.net", true}};
        state_.transport.repair.reset();
        state_.server_url = "https://desk.tail.ts.net";
    }

    Result<nlohmann::json> serve() { return serve_discovery_document(DeviceRouteContext{state_, services_}); }

    testing::AccountWorkspace workspace_;
    FixedClock clock_{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours{8}};
    DeviceServerState state_;
    DeviceServerServices services_;
};

TEST_F(DiscoveryDocument, NotPhoneReadyAnswersTheRepairTextNeverADocument) {
    state_.transport.transports = {{"lan", 10, "https://192.0.2.1:8443", true}};
    state_.transport.repair = "transport_repair_required: the proof has not passed yet";
    EXPECT_EQ(serve().error(), "transport_repair_required: the proof has not passed yet");
    state_.transport.repair.reset();
    EXPECT_EQ(serve().error(), "transport_repair_required: no HTTPS continuity transport is available");
    state_.server_url = "https://192.0.2.1:8443";
    state_.transport.transports.clear();
    EXPECT_EQ(serve().error(), "transport_repair_required: no HTTPS continuity transport is available");
}

TEST_F(DiscoveryDocument, SignedOutHasNoAccountAndNoStreams) {
    make_ready();
    const auto document = serve();
    ASSERT_TRUE(document.has_value()) << document.error();
    EXPECT_EQ((*document)["accountRef"], nullptr);
    EXPECT_EQ((*document)["streamIds"], nlohmann::json::array());
}

TEST_F(DiscoveryDocument, SignedInDocumentInKeyOrderAndOnlyTheTimeMovesBetweenRequests) {
    make_ready();
    workspace_.sign_in(42);
    const auto first = serve();
    ASSERT_TRUE(first.has_value()) << first.error();
    const auto identity = read_installation_identity(workspace_.db()).value().value();
    const auto& document = *first;
    EXPECT_EQ(document["protocolId"], "vaskerune.continuity.pairing.v1");
    EXPECT_EQ(document["supportedProtocols"],
              nlohmann::json({"vaskerune.continuity.pairing.v1", "vaskerune.continuity.sync.v1"}));
    EXPECT_EQ(document["messageType"], "discovery");
    EXPECT_EQ(document["version"], 1);
    EXPECT_EQ(document["accountRef"], "account.42");
    EXPECT_EQ(document["serviceId"], identity.service_id);
    EXPECT_EQ(document["advertisedAt"], "2026-03-01T08:00:00Z");
    EXPECT_EQ(document["device"]["deviceId"], identity.device_id);
    EXPECT_EQ(document["runtime"]["runtimeId"], identity.runtime_id);
    EXPECT_EQ(document["transports"],
              nlohmann::json::parse(R"([{"baseUrl":"https://desk.tail.ts.net","kind":"tailscale","priority":0,"tlsRequired":true}])"));
    EXPECT_EQ(document["streamIds"], nlohmann::json(enumerate_continuity_streams(workspace_.db(), identity.device_id).value()));
    EXPECT_EQ(document["streamIds"].size(), 6u);
    EXPECT_EQ(document["streamIds"][0], "stream.continuity.primary.001");
    EXPECT_TRUE(document["endpoints"].contains("syncPush")) << document.dump();
    const std::string compact = document.dump();
    EXPECT_EQ(compact.rfind(R"({"accountRef":"account.42","advertisedAt":"2026-03-01T08:00:00Z","device":{)", 0), 0u) << compact;

    clock_.advance(std::chrono::seconds(1));
    auto second = serve().value();
    EXPECT_EQ(second["advertisedAt"], "2026-03-01T08:00:01Z");
    second["advertisedAt"] = document["advertisedAt"];
    EXPECT_EQ(second, document);
}

}  // namespace
}  // namespace orvel
