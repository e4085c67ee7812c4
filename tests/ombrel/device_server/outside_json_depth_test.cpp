#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "account/account_test_support.h"
#include "fixtures/loopback_http_server.h"
#include "ombrel/device_server/readiness_proof.h"
#include "ombrel/device_server/tailscale_cli.h"
#include "ombrel/identity/installation_identity.h"
#include "platform/credential_store.h"

namespace orvel {
namespace {

// The document with a member nested `levels` deep put first: the document's own
// object is one more level.
std::string with_nested_member(const std::string& document, int levels) {
    return "{\"nested\":" + std::string(levels, '[') + std::string(levels, ']') + "," + document.substr(1);
}

// What the Tailscale CLI prints and what a transport's /health answers come
// from outside the process: each reader takes a document nested up to the
// reader's 128 levels and refuses one level more (or 30,000, within the
// health answer's size cap) with its own outcome.
TEST(DeviceServerOutsideJson, ReadersRefuseNestingPastTheLimitWithTheirOwnOutcome) {
    testing::AccountWorkspace workspace;
    workspace.sign_in(42);
    DeviceServerServices services;
    const auto root = workspace.root();
    services.resolve_workspace_root = [root]() -> Result<std::filesystem::path> { return root; };
    services.credentials = platform::credential_store();
    const auto identity = ensure_installation_identity(workspace.db(), true, *services.credentials).value();
    const nlohmann::json health{{"service", "orvel-continuity-pairing"},
                                {"protocolId", "vaskerune.continuity.pairing.v1"},
                                {"identityReady", true},
                                {"deviceId", identity.device_id},
                                {"installationId", identity.installation_id},
                                {"ok", true},
                                {"phoneReady", true},
                                {"continuityV1Ready", true}};
    testing::LoopbackHttpServer transport;
    std::string answer;
    transport.on("GET", "/health", [&](const testing::RecordedRequest&) {
        return testing::LoopbackResponse::json(200, answer);
    });
    const std::string base_url = "http://127.0.0.1:" + std::to_string(transport.port());

    struct Reader {
        std::string name;
        std::string document;
        std::string read;     // the outcome of the document as it is
        std::string refused;  // the outcome of one nested past the limit
        std::function<std::string(const std::string&)> outcome;
    };
    const Reader readers[] = {
        {"tailscale status", R"({"BackendState":"Running","Self":{"DNSName":"desk.tail.test."}})",
         "running desk.tail.test", "tailscale_status_unreadable: Tailscale returned invalid status JSON",
         [](const std::string& text) {
             const auto status = parse_tailscale_status(text);
             if (!status) return status.error();
             return std::string(status->running ? "running " : "stopped ") + status->dns_name.value_or("");
         }},
        {"tailscale serve status",
         R"({"TCP":{"443":{"HTTPS":true}},"Web":{"desk.tail.test:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:1456"}}}}})",
         "routes", "tailscale_serve_status_unreadable: Tailscale returned invalid Serve status JSON",
         [](const std::string& text) {
             const auto state = classify_tailscale_serve_status(text, "desk.tail.test.", 1456);
             if (!state) return state.error();
             return std::string(*state == TailscaleServeState::routes_to_listener ? "routes" : "other");
         }},
        {"transport health", health.dump(), "proved", "not proved",
         [&](const std::string& text) {
             answer = text;
             return std::string(probe_transport_health(services, base_url, true) ? "proved" : "not proved");
         }},
    };
    for (const auto& reader : readers) {
        EXPECT_EQ(reader.outcome(reader.document), reader.read) << reader.name;
        EXPECT_EQ(reader.outcome(with_nested_member(reader.document, 127)), reader.read) << reader.name;
        EXPECT_EQ(reader.outcome(with_nested_member(reader.document, 128)), reader.refused) << reader.name;
        EXPECT_EQ(reader.outcome(with_nested_member(reader.document, 30000)), reader.refused) << reader.name;
    }
}

}  // namespace
}  // namespace orvel
