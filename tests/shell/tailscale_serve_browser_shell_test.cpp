// Tailscale Serve set up through the orvel-os executable in its browser shell,
// signed in, with a fake "tailscale" first on PATH and stunnel4 as the TLS front
// of both the Serve name and a LAN proxy, certified by a throw-away CA: only in
// the test's own network and mount namespace do the names resolve and the CA
// count. A phone then pairs through the LAN proxy and pushes, pulls and acknowledges.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/time.h"
#include "fixtures/fake_account_service.h"
#include "fixtures/rerun_self.h"
#include "fixtures/run_program.h"
#include "fixtures/temp_folder.h"
#include "ombrel/phone_client.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "shell/browser_shell_app.h"
#include "test_paths.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::BrowserShellApp;
using testing::phone;

constexpr std::string_view kServeHandle = "serve@example.test";
constexpr std::string_view kServePassword = "pw serve-shell 7Qx";
constexpr std::string_view kServeAccount = "account.43";
constexpr std::string_view kServePhone = "device.phone.tls";
constexpr const char* kServePkiVariable = "ORVEL_TEST_TLS_PKI";

bool make_serve_test_pki(const fs::path& dir) {
    const auto p = [&](const char* name) { return (dir / name).string(); };
    std::ofstream(dir / "server.ext")
        << "subjectAltName=DNS:desk.tail.test,DNS:lan-proxy.test\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    std::ofstream(dir / "hosts") << "127.0.0.1 localhost desk.tail.test lan-proxy.test\n";
    return testing::run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                 "-nodes", "-keyout", p("ca.key"), "-out", p("ca.crt"), "-days", "2", "-subj",
                                 "/CN=ORVEL throw-away test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                 "keyUsage=critical,keyCertSign,cRLSign"}) == 0 &&
           testing::run_program({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                 "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=desk.tail.test"}) == 0 &&
           testing::run_program({"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey",
                                 p("ca.key"), "-CAcreateserial", "-out", p("server.crt"), "-days", "2", "-extfile",
                                 p("server.ext")}) == 0;
}

TEST(TailscaleServeBrowserShell, RunsInItsOwnNamespaceWithTheTestCaAndAKeyring) {
    if (std::getenv(ORVEL_PRIVATE_KEYRING_MARKER)) GTEST_SKIP();
    if (std::system("command -v stunnel4 openssl curl unshare dbus-run-session gnome-keyring-daemon >/dev/null 2>&1") !=
            0 ||
        !testing::network_namespaces_available()) {
        if (std::getenv("ORVEL_TEST_REQUIRE_TLS_PEERS")) FAIL() << "missing a TLS peer, the keyring or namespaces";
        GTEST_SKIP() << "missing a TLS peer, the keyring or namespaces";
    }
    testing::TempFolder pki("orvel-serve-pki");
    ASSERT_TRUE(make_serve_test_pki(pki.path()));
    EXPECT_TRUE(testing::rerun_self(
        {.filter = "ServeThroughTheApp.*",
         .marker = ORVEL_PRIVATE_KEYRING_MARKER,
         .isolate_network = true,
         .private_keyring = true,
         .prelude = "mount --bind \"$ORVEL_TEST_TLS_PKI/hosts\" /etc/hosts && "
                    "mount --bind \"$ORVEL_TEST_TLS_PKI/ca.crt\" /etc/ssl/certs/ca-certificates.crt",
         .environment = {{kServePkiVariable, pki.path().string()}}}));
}

class ServeStunnel {
public:
    ServeStunnel(const fs::path& dir, const std::vector<std::pair<std::uint16_t, std::uint16_t>>& routes) {
        const auto config = dir / "stunnel.conf";
        std::ofstream out(config);
        out << "foreground = quiet\npid =\noutput = " << (dir / "stunnel.log").string() << "\n";
        for (const auto& [accept, connect] : routes)
            out << "[r" << accept << "]\naccept = 127.0.0.1:" << accept << "\nconnect = 127.0.0.1:" << connect
                << "\ncert = " << (dir / "server.crt").string() << "\nkey = " << (dir / "server.key").string() << "\n";
        out.close();
        std::string program = "stunnel4", path = config.string();
        char* argv[] = {program.data(), path.data(), nullptr};
        if (::posix_spawnp(&pid_, "stunnel4", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ~ServeStunnel() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

class ServeThroughTheApp : public ::testing::Test {
protected:
    void SetUp() override {
        ORVEL_ONLY_ON_PRIVATE_KEYRING();
        pki_ = std::getenv(kServePkiVariable);
        accounts_.add_account({43, std::string(kServeHandle), std::string(kServePassword), "serve"});
        environment_ = testing::own_folders_environment(root_.path());
        environment_.emplace_back("ORVEL_ACCOUNT_SERVICE_URL", accounts_.base_url());
        environment_.emplace_back("PATH", std::string(ORVEL_FAKE_TAILSCALE_BIN) + ":" + std::getenv("PATH"));
        environment_.emplace_back("FAKE_TAILSCALE_DIR", fake_.path().string());
        environment_.emplace_back("ORVEL_CONTINUITY_LAN_HTTPS_URLS", "https://lan-proxy.test:8443");
        write("status.out",
              R"({"BackendState":"Running","Self":{"DNSName":"desk.tail.test.","TailscaleIPs":["100.64.0.9"]}})");
        write("serve-status.out", "{}");
        write("serve-bg.out", "Available within your tailnet");
        write("serve-status.after.out",
              R"({"Web":{"desk.tail.test:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:1456"}}}}})");
    }

    void write(const std::string& name, const std::string& text) { std::ofstream(fake_.path() / name) << text; }

    std::vector<std::string> tailscale_calls() const {
        std::vector<std::string> lines;
        std::ifstream in(fake_.path() / "argv.log");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    struct Answer {
        int status = 0;
        nlohmann::json body;
    };

    // A POST through the LAN proxy, TLS verified against the system's CA list.
    static Answer post(const std::string& path, const nlohmann::json& body, const RequestHeaders& headers = {}) {
        platform::HttpRequest request;
        request.method = "POST";
        request.url = "https://lan-proxy.test:8443" + path;
        request.body = body.dump();
        request.headers.push_back({"Content-Type", "application/json"});
        for (const auto& [name, value] : headers) request.headers.push_back({name, value});
        request.total_timeout = std::chrono::seconds(20);
        const auto response = platform::send(request);
        if (!response) return {0, response.error()};
        return {response->status, nlohmann::json::parse(response->body, nullptr, false)};
    }

    fs::path pki_;
    testing::TempFolder root_{"serve-shell"};
    testing::TempFolder fake_{"serve-shell-tailscale"};
    testing::FakeAccountService accounts_;
    testing::AppEnvironment environment_;
};

TEST_F(ServeThroughTheApp, ServeIsConfiguredOnceAndAPhoneSyncsThroughTheLanProxy) {
    ServeStunnel proxies(pki_, {{443, 1456}, {8443, 1456}});
    const fs::path folder = root_.path() / "run";
    fs::create_directories(folder);
    BrowserShellApp app(ORVEL_OS_EXECUTABLE, environment_, folder);
    ASSERT_NE(app.wait_ready().first, 0) << app.standard_error();
    if (auto refused = testing::sign_in_unless_signed_in(app, kServeHandle, kServePassword)) FAIL() << refused->dump();

    const auto configured = app.call({{"cmd", "configure_ombrel_tailscale_serve"}}, std::chrono::seconds(120));
    ASSERT_EQ(configured["ok"], true) << configured.dump() << app.standard_error();
    const auto& result = configured["value"];
    EXPECT_EQ(result["outcome"], "configured") << result.dump();
    EXPECT_EQ(result["changed"], true);
    EXPECT_EQ(result["ready"], true);
    EXPECT_EQ(result["server"]["serverUrl"], "https://desk.tail.test") << result.dump();
    const auto calls = tailscale_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "serve --bg --yes 1456"), 1) << calls.size();

    // Through the Serve name the listener now reports itself ready.
    platform::ProcessSpec curl;
    curl.argv = {"curl", "--silent", "--show-error", "--fail", "https://desk.tail.test/health"};
    curl.timeout = std::chrono::seconds(20);
    const auto fetched = platform::run_process(curl);
    ASSERT_TRUE(fetched.has_value()) << fetched.error();
    ASSERT_TRUE(fetched->succeeded()) << fetched->standard_error;
    const auto health = nlohmann::json::parse(fetched->standard_output);
    EXPECT_EQ(health["status"], "ready") << health.dump();
    EXPECT_EQ(health["phoneReady"], true);

    // A phone pairs with a bootstrap setup code through the LAN proxy.
    const auto session = app.call({{"cmd", "create_ombrel_pairing_session"}});
    ASSERT_EQ(session["ok"], true) << session.dump();
    const auto setup_code = session["value"]["setupCode"].get<std::string>();
    const auto key = testing::phone_key("Ed25519", "key.phone.tls");
    const auto consume_body = phone("consume", {{"privateKey", key.private_pem},
                                                {"publicKey", key.public_key},
                                                {"setupCode", setup_code},
                                                {"accountRef", kServeAccount},
                                                {"requestedAt", now_rfc3339_utc()},
                                                {"consumeId", "consume.tls"},
                                                {"deviceId", kServePhone}});
    const auto paired = post("/v1/continuity/pairing/consume", consume_body);
    ASSERT_EQ(paired.status, 200) << paired.body.dump();
    const auto session_id = paired.body["session"]["sessionId"].get<std::string>();

    const auto sign = [&](std::string_view path, const nlohmann::json& body, std::string_view request_id,
                          std::optional<std::string> idempotency = std::nullopt) {
        nlohmann::json job = {{"privateKey", key.private_pem}, {"keyId", key.public_key["keyId"]},
                              {"sessionId", session_id},      {"accountRef", kServeAccount},
                              {"requestId", request_id},      {"requestedAt", now_rfc3339_utc()},
                              {"method", "POST"},             {"path", path},
                              {"body", body}};
        if (idempotency) job["idempotencyKey"] = *idempotency;
        const auto signed_headers = phone("sign-request", job);
        RequestHeaders headers;
        for (const auto& [name, value] : signed_headers["headers"].items()) headers[name] = value.get<std::string>();
        return headers;
    };
    const std::string stream = "stream.continuity.primary." + std::string(kServePhone);
    const auto push = phone("push", {{"privateKey", key.private_pem}, {"keyId", key.public_key["keyId"]},
                                     {"algorithm", "Ed25519"},        {"accountRef", kServeAccount},
                                     {"deviceId", kServePhone},            {"runtimeId", "runtime.phone.tls"},
                                     {"streamId", stream},            {"requestId", "push.tls"},
                                     {"count", 2},                    {"occurredAt", now_rfc3339_utc()}});
    const auto push_headers = sign("/v1/continuity/sync/push", push, "push.tls", "idem.tls");
    const auto pushed = post("/v1/continuity/sync/push", push, push_headers);
    ASSERT_EQ(pushed.status, 202) << pushed.body.dump();
    EXPECT_EQ(pushed.body["acceptedEventIds"].size(), 2u) << pushed.body.dump();

    const nlohmann::json pull = {{"protocolId", "vaskerune.continuity.sync.v1"}, {"version", 1}, {"messageType", "pull"},
                                 {"accountRef", kServeAccount}, {"requestId", "pull.tls"}, {"requestingDeviceId", kServePhone},
                                 {"cursors", {{{"streamId", stream}, {"lastSequence", 0}, {"lastEventId", nullptr},
                                               {"lastHlc", nullptr}, {"opaque", "cursor_start_0000"}}}},
                                 {"limit", 100}};
    const auto page = post("/v1/continuity/sync/pull", pull, sign("/v1/continuity/sync/pull", pull, "pull.tls"));
    ASSERT_EQ(page.status, 200) << page.body.dump();
    ASSERT_FALSE(page.body["events"].empty()) << page.body.dump();
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& event : page.body["events"]) ids.push_back(event["eventId"]);
    const nlohmann::json ack = {{"protocolId", "vaskerune.continuity.sync.v1"}, {"version", 1}, {"messageType", "ack"},
                                {"accountRef", kServeAccount}, {"ackId", "ack.tls"}, {"deviceId", kServePhone},
                                {"streamId", stream}, {"acceptedThroughSequence", page.body["cursors"][0]["lastSequence"]},
                                {"eventIds", ids}, {"cursor", page.body["cursors"][0]}, {"gaps", nlohmann::json::array()}};
    const auto acked = post("/v1/continuity/sync/ack", ack, sign("/v1/continuity/sync/ack", ack, "ack.tls"));
    ASSERT_EQ(acked.status, 200) << acked.body.dump();
    EXPECT_EQ(acked.body["messageType"], "ackReceipt");
    EXPECT_EQ(app.stop(), 0) << app.standard_error();
}

}  // namespace
}  // namespace orvel
