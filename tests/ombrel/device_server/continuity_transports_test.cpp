#include <gtest/gtest.h>

#include <map>
#include <set>

#include "ombrel/device_server/advertised_addresses.h"
#include "ombrel/device_server/continuity_transports.h"
#include "ombrel/device_server/readiness_proof.h"

namespace orvel {
namespace {

TEST(ContinuityTransports, NormalisesHttpsBaseUrls) {
    struct Case {
        const char* text;
        std::optional<std::string> url;
    };
    const Case cases[] = {
        {"https://Desk.example:443/x?y#z/", "https://desk.example"},
        {" https://lan-proxy.test:8443/// ", "https://lan-proxy.test:8443"},
        {"http://desk.example", std::nullopt},
        {"https://LOCALHOST:8443", std::nullopt},
        {"https://127.0.0.1:8443", std::nullopt},
        {"https://[::1]:8443", std::nullopt},
        {"https://10.0.2.2:8443", std::nullopt},
        // A credential never reaches an advertised address.
        {"https://user:pass@proxy.test:8443/x", std::nullopt},
        {"https://user@proxy.test", std::nullopt},
        // Beyond that only loopback, "localhost" and the emulator's alias are refused.
        {"https://desk.localhost", "https://desk.localhost"},
        {"https://0.0.0.0:8443", "https://0.0.0.0:8443"},
        {"https://[::]:8443", "https://[::]:8443"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_https_transport_url(c.text), c.url) << c.text;
    EXPECT_EQ(collect_comma_separated_urls("http://x,https://a,https://b,https://c,https://d,https://e", 4),
              (std::vector<std::string>{"https://a", "https://b", "https://c", "https://d"}));
}

TEST(ContinuityTransports, AddressRules) {
    for (const char* address : {"127.0.0.1", "127.9.0.1", "::1", "[::1]", "10.0.2.2"})
        EXPECT_TRUE(is_loopback_or_emulator_address(address)) << address;
    for (const char* address : {"10.0.2.3", "192.0.2.1", "::2", "desk"})
        EXPECT_FALSE(is_loopback_or_emulator_address(address)) << address;
    EXPECT_TRUE(url_host_matches_tailscale_node("https://DESK.tail.test", "desk.tail.test", {}));
    EXPECT_TRUE(url_host_matches_tailscale_node("https://[fd7a::1]:8443", std::nullopt, {"[FD7A::1]"}));
    EXPECT_FALSE(url_host_matches_tailscale_node("https://other.test", "desk.tail.test", {"100.64.0.1"}));
}

// The build over stand-in sources: no program, no socket, no network.
struct Sources {
    std::optional<std::string> address;
    std::map<std::string, std::string> settings;
    std::optional<TailscaleCommandResult> status, serve;
    std::vector<std::string> calls, probed;
    std::set<std::string> proven;

    TransportSources make() {
        TransportSources sources;
        sources.outgoing_address = [this] { return address; };
        sources.setting = [this](std::string_view name) -> std::optional<std::string> {
            const auto found = settings.find(std::string(name));
            return found == settings.end() ? std::nullopt : std::optional(found->second);
        };
        sources.run_tailscale = [this](const std::vector<std::string>& arguments) -> Result<TailscaleCommandResult> {
            std::string call;
            for (const auto& a : arguments) call += (call.empty() ? "" : " ") + a;
            calls.push_back(call);
            const auto& answer = arguments.front() == "status" ? status : serve;
            if (!answer) return fail("Unable to start tailscale: No such file or directory");
            return *answer;
        };
        sources.provisional_probe = [this](std::string_view url) {
            probed.emplace_back(url);
            return proven.contains(std::string(url));
        };
        return sources;
    }
};

const std::string kRunning = R"({"BackendState":"Running","Self":{"DNSName":"desk.tail.test.","TailscaleIPs":["100.64.0.7","fd7a::7"]}})";

TEST(ContinuityTransports, BuildsTheRecordFromItsSources) {
    {
        Sources s;
        s.address = "192.168.1.20";
        const auto state = build_continuity_transport_state("127.0.0.1", 1456, true, s.make());
        EXPECT_EQ(state.lan_urls, std::vector<std::string>{"http://192.168.1.20:1456"});
        EXPECT_EQ(state.all_urls, state.lan_urls);
        EXPECT_TRUE(state.transports.empty());
        EXPECT_EQ(state.repair, std::string(kNoProvenTransportRepair));
        EXPECT_EQ(state.localhost_url, "http://127.0.0.1:1456");
        EXPECT_EQ(state.emulator_url, "http://10.0.2.2:1456");
    }
    {
        Sources s;  // nothing at all
        const auto state = build_continuity_transport_state("127.0.0.1", 1456, true, s.make());
        EXPECT_TRUE(state.all_urls.empty());
        EXPECT_EQ(state.repair, std::string(kNoReachableAddressRepair));
        EXPECT_EQ(s.calls, std::vector<std::string>{"status --json"});
    }
    {
        // Probing off: nothing advertised, nothing probed.
        Sources s;
        s.settings["ORVEL_CONTINUITY_LAN_HTTPS_URLS"] = "https://lan-proxy.test:8443";
        s.proven = {"https://lan-proxy.test:8443"};
        const auto state = build_continuity_transport_state("127.0.0.1", 1456, false, s.make());
        EXPECT_TRUE(state.transports.empty());
        EXPECT_TRUE(s.probed.empty());
    }
    {
        // Serve routes to us: the DNS-name transport first, the LAN proxy after; the setting's
        // foreign host is ignored; the node's addresses appear as plain HTTP.
        Sources s;
        s.status = TailscaleCommandResult{0, kRunning, ""};
        s.serve = TailscaleCommandResult{0, R"({"Web":{"desk.tail.test:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:1456"}}}}})", ""};
        s.settings["ORVEL_CONTINUITY_TAILSCALE_HTTPS_URL"] = "https://elsewhere.test";
        s.settings["ORVEL_CONTINUITY_LAN_HTTPS_URLS"] = "https://desk.tail.test,https://lan-proxy.test:8443";
        s.proven = {"https://desk.tail.test", "https://lan-proxy.test:8443"};
        const auto state = build_continuity_transport_state("127.0.0.1", 1456, true, s.make());
        ASSERT_EQ(state.transports.size(), 2u);
        EXPECT_EQ(state.transports[0].kind, "tailscale");
        EXPECT_EQ(state.transports[0].base_url, "https://desk.tail.test");
        EXPECT_EQ(state.transports[1].kind, "lan");
        EXPECT_EQ(state.all_urls, (std::vector<std::string>{"https://desk.tail.test", "https://lan-proxy.test:8443",
                                                             "http://100.64.0.7:1456", "http://[fd7a::7]:1456"}));
        EXPECT_EQ(state.repair, std::string(kProvisionalTransportRepair));
    }
    {
        // A setting naming the node's address is taken without asking Serve.
        Sources s;
        s.status = TailscaleCommandResult{0, kRunning, ""};
        s.settings["ORVEL_CONTINUITY_TAILSCALE_HTTPS_URL"] = "https://100.64.0.7:8443";
        const auto state = build_continuity_transport_state("127.0.0.1", 1456, true, s.make());
        EXPECT_EQ(s.probed, std::vector<std::string>{"https://100.64.0.7:8443"});
        EXPECT_EQ(s.calls, std::vector<std::string>{"status --json"});
    }
    {
        // Running without a name: no Serve request; stopped: no addresses at all.
        Sources s;
        s.status = TailscaleCommandResult{0, R"({"BackendState":"Running","Self":{"TailscaleIPs":["100.64.0.7"]}})", ""};
        const auto named = build_continuity_transport_state("127.0.0.1", 1456, true, s.make());
        EXPECT_EQ(s.calls, std::vector<std::string>{"status --json"});
        EXPECT_EQ(named.all_urls, std::vector<std::string>{"http://100.64.0.7:1456"});
        Sources stopped;
        stopped.status = TailscaleCommandResult{0, R"({"BackendState":"Stopped","Self":{"TailscaleIPs":["100.64.0.7"]}})", ""};
        EXPECT_TRUE(build_continuity_transport_state("127.0.0.1", 1456, true, stopped.make()).all_urls.empty());
    }
    {
        // The LAN setting's entries are probed as the rule normalises them: a proxy with
        // user information, loopback and the emulator's alias are dropped.
        Sources s;
        s.settings["ORVEL_CONTINUITY_LAN_HTTPS_URLS"] =
            "https://127.0.0.1:8443,https://user@lan-proxy.test:8443/,https://10.0.2.2,https://LocalHost,https://lan-proxy.test:8443/";
        s.proven = {"https://lan-proxy.test:8443"};
        const auto state = build_continuity_transport_state("127.0.0.1", 1456, true, s.make());
        EXPECT_EQ(s.probed, std::vector<std::string>{"https://lan-proxy.test:8443"});
        ASSERT_EQ(state.transports.size(), 1u);
        EXPECT_EQ(state.transports[0].base_url, "https://lan-proxy.test:8443");
    }
    {
        // A listener outside loopback carries the exposure warning.
        Sources s;
        const auto state = build_continuity_transport_state("0.0.0.0", 1456, true, s.make());
        EXPECT_EQ(state.repair, std::string(kNoReachableAddressRepair) + " " + continuity_exposure_warning("0.0.0.0"));
    }
}

TEST(ReadinessProof, TheHealthAnswerMustNameThisInstallation) {
    const nlohmann::json ready = {{"service", "orvel-continuity-pairing"},
                                  {"protocolId", "vaskerune.continuity.pairing.v1"},
                                  {"identityReady", true},
                                  {"deviceId", "device.desk"},
                                  {"installationId", "installation.one"},
                                  {"ok", true},
                                  {"phoneReady", true},
                                  {"continuityV1Ready", true}};
    auto with = [&](const char* key, nlohmann::json value) {
        auto answer = ready;
        answer[key] = std::move(value);
        return answer;
    };
    struct Case {
        nlohmann::json answer;
        bool status_2xx;
        bool provisional, final_stage;
    };
    const Case cases[] = {
        {ready, true, true, true},
        {ready, false, true, false},  // a 503 with the right identity
        {with("installationId", "installation.two"), true, false, false},
        {with("identityReady", "true"), true, false, false},
        {with("service", "other"), true, false, false},
        {with("phoneReady", false), true, true, false},
        {with("continuityV1Ready", nullptr), true, true, false},
        {nlohmann::json::array(), true, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(health_document_proves_identity(c.answer, c.status_2xx, "device.desk", "installation.one", false),
                  c.provisional)
            << c.answer.dump();
        EXPECT_EQ(health_document_proves_identity(c.answer, c.status_2xx, "device.desk", "installation.one", true),
                  c.final_stage)
            << c.answer.dump();
    }
}

TEST(ReadinessProof, TheFinalStageKeepsOnlyTransportsThatAreReady) {
    ContinuityTransportState record;
    record.bind_host = "127.0.0.1";
    record.repair = std::string(kProvisionalTransportRepair);
    record.transports = {{"tailscale", 0, "https://desk.tail.test", true}, {"lan", 10, "https://lan-proxy.test:8443", true}};
    const auto passed = apply_final_readiness_proof(record, [](std::string_view url) { return url.find("lan") != std::string_view::npos; });
    EXPECT_EQ(passed.server_url, "https://lan-proxy.test:8443");
    EXPECT_TRUE(passed.phone_ready);
    EXPECT_FALSE(passed.repair.has_value());
    ASSERT_EQ(passed.transports.size(), 1u);
    const auto failed = apply_final_readiness_proof(record, [](std::string_view) { return false; });
    EXPECT_FALSE(failed.phone_ready);
    EXPECT_TRUE(failed.transports.empty());
    EXPECT_EQ(failed.server_url, "");
    ASSERT_TRUE(failed.repair.has_value());
    EXPECT_EQ(failed.repair->size(), 128u);
    EXPECT_EQ(*failed.repair, std::string(kFinalProofFailedRepair));
    // Nothing reached the final stage: the first stage's text stays.
    record.transports.clear();
    record.repair = std::string(kNoReachableAddressRepair);
    const auto none = apply_final_readiness_proof(record, [](std::string_view) { return true; });
    EXPECT_FALSE(none.phone_ready);
    EXPECT_EQ(none.repair, std::string(kNoReachableAddressRepair));
}

}  // namespace
}  // namespace orvel
