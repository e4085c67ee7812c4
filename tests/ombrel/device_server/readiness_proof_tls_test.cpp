/*
 * Checks the readiness proof through real TLS connections. The first test makes a certificate
 * authority and runs this same binary again inside private user, network and mount namespaces,
 * where the test names resolve and that authority is accepted. There the fixture's tests put
 * stunnel4 in front of loopback servers, offer the proxy addresses as the LAN setting and compare
 * the published transport state with what should survive both probes. An environment variable
 * tells the two runs apart, and a failure in the inner run reaches the outer test through the exit
 * status.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "account/account_test_support.h"
#include "device_server_fixture.h"
#include "fixtures/loopback_http_server.h"
#include "fixtures/run_program.h"
#include "fixtures/stop_peer.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wait_until.h"
#include "ombrel/device_server/readiness_proof.h"
#include "ombrel/identity/installation_identity.h"
#include "platform/process.h"

namespace orvel {
namespace {

// Read from both sides: the outer test skips when it is set and the fixture skips when it is not.
// Both variables are set together in the child, so the PKI folder may be read without a null check
// once the marker is found.
constexpr const char* kMarker = "ORVEL_TEST_IN_TLS_NAMESPACE";
constexpr const char* kPkiVariable = "ORVEL_TEST_TLS_PKI";

// A throw-away CA and one server certificate for every proxy name of the test.
bool make_test_pki(const std::filesystem::path& dir) {
    const auto p = [&](const char* name) { return (dir / name).string(); };
    // The temporary stream is destroyed at the end of the statement, so the file is complete
    // before openssl reads it. Listing the four names lets one certificate serve all the proxies.
    std::ofstream(dir / "server.ext") << "subjectAltName=DNS:lan-proxy.test,DNS:other-proxy.test,DNS:busy-proxy.test,"
                                         "DNS:redirect-proxy.test\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    std::ofstream(dir / "hosts") << "127.0.0.1 localhost lan-proxy.test other-proxy.test busy-proxy.test redirect-proxy.test\n";
    // The steps depend on each other: the last one signs server.csr with the CA key and
    // certificate made by the first. The chain stops at the first command that does not exit with
    // 0.
    return testing::run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                 "-nodes", "-keyout", p("ca.key"), "-out", p("ca.crt"), "-days", "2", "-subj",
                                 "/CN=ORVEL throw-away test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                 "keyUsage=critical,keyCertSign,cRLSign"}) == 0 &&
           testing::run_program({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                 "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=lan-proxy.test"}) == 0 &&
           testing::run_program({"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey",
                                 p("ca.key"), "-CAcreateserial", "-out", p("server.crt"), "-days", "2", "-extfile",
                                 p("server.ext")}) == 0;
}

TEST(ReadinessProofThroughTls, RunsInAPrivateNamespaceWithTheTestCa) {
    // The inner run carries the marker, so this test cannot start a further copy of itself there.
    if (std::getenv(kMarker)) GTEST_SKIP();
    if (std::system("command -v stunnel4 openssl unshare curl >/dev/null 2>&1") != 0) {
        // With this variable set, a failed lookup of the tools fails the test; otherwise it is a
        // skip, which a test run does not count as a failure.
        if (std::getenv("ORVEL_TEST_REQUIRE_TLS_PEERS")) FAIL() << "missing stunnel4, openssl, unshare or curl";
        GTEST_SKIP() << "missing stunnel4, openssl, unshare or curl";
    }
    testing::TempFolder pki("orvel-tls-pki");
    ASSERT_TRUE(make_test_pki(pki.path()));
    // The link is resolved here, in the test process. Inside the shell, /proc/self/exe would name
    // the shell instead.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // Only here do the test names resolve and the test CA count: the product's TLS checks stay as they are.
    const std::string script =
        "ip link set lo up && mount --bind \"$2/hosts\" /etc/hosts && "
        "mount --bind \"$2/ca.crt\" /etc/ssl/certs/ca-certificates.crt && exec \"$0\" \"$1\"";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The words after the script become its $0, $1 and $2: the test binary, the gtest filter and
    // the PKI folder. Mapping the user to root permits the mounts, and the private mount namespace
    // keeps them off the host's files. If unshare cannot start, _exit leaves without running
    // destructors, so the child does not remove the parent's PKI folder.
    if (child == 0) {
        ::setenv(kMarker, "1", 1);
        ::setenv(kPkiVariable, pki.path().c_str(), 1);
        ::execlp("unshare", "unshare", "-rnm", "sh", "-c", script.c_str(), self.c_str(),
                 "--gtest_filter=ReadinessProofInNamespace.*", pki.path().c_str(), nullptr);
        ::_exit(127);
    }
    // The parent waits before the PKI folder goes out of scope, since the inner run reads from it.
    // Death by a signal and the 127 of a failed exec both count as failure.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// One stunnel4 in the foreground, stopped with the test.
class Stunnel {
public:
    // Each pair is an accepting TLS port and the plain loopback port behind it. The list must not
    // be empty, because the first port names the configuration file.
    Stunnel(const std::filesystem::path& dir, const std::vector<std::pair<std::uint16_t, std::uint16_t>>& routes) {
        const auto config = dir / ("stunnel-" + std::to_string(routes.front().first) + ".conf");
        std::ofstream out(config);
        // Staying in the foreground keeps stunnel4 the direct child, so the spawned pid is the
        // process to stop. The empty pid entry means no pid file is written.
        out << "foreground = quiet\npid =\noutput = " << (dir / "stunnel.log").string() << "\n";
        for (const auto& [accept, connect] : routes)
            out << "[r" << accept << "]\naccept = 127.0.0.1:" << accept << "\nconnect = 127.0.0.1:" << connect
                << "\ncert = " << (dir / "server.crt").string() << "\nkey = " << (dir / "server.key").string() << "\n";
        // Closing flushes the configuration before the program is started on it.
        out.close();
        // The argument array takes pointers to mutable characters, so the two texts are local
        // strings that live through the spawn.
        std::string program = "stunnel4", path = config.string();
        char* argv[] = {program.data(), path.data(), nullptr};
        if (::posix_spawnp(&pid_, "stunnel4", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
        for (const auto& [accept, connect] : routes) {
            // A started process may not listen yet, so each port is polled with a bare connection.
            // Nothing is sent over it, so the request counts checked later are not touched.
            testing::wait_until([&] {
                const int socket = testing::connect_loopback(accept);
                if (socket < 0) return false;
                ::close(socket);
                return true;
            });
        }
    }
    ~Stunnel() {
        testing::stop_peer(pid_);
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// Each test gets a signed-in workspace, a running device server and that installation's identity,
// with the LAN setting as its one source of transport candidates.
class ReadinessProofInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        // In an ordinary run of the binary the test names do not resolve, so the tests of this
        // fixture skip before anything is started.
        if (!std::getenv(kMarker)) GTEST_SKIP();
        pki_ = std::getenv(kPkiVariable);
        workspace_.sign_in(42);
        const auto root = workspace_.root();
        services_.resolve_workspace_root = [root]() -> Result<std::filesystem::path> { return root; };
        services_.credentials = platform::credential_store();
        services_.data_key_credentials = services_.credentials;
        // Port 0 lets the system choose a free port; the tests read the chosen one from the server
        // when they set up the proxy.
        auto started = DeviceServer::start("127.0.0.1", 0, services_, {});
        ASSERT_TRUE(started.has_value()) << started.error();
        server_ = std::move(*started);
        identity_ = ensure_installation_identity(workspace_.db(), true, *services_.credentials).value();
    }

    // Tailscale fails to start and no outgoing address is found, so only the given comma-separated
    // URLs can become transports.
    TransportSources sources(std::string lan_urls) {
        TransportSources s;
        s.run_tailscale = [](const std::vector<std::string>&) -> Result<TailscaleCommandResult> {
            return fail("Unable to start tailscale: No such file or directory");
        };
        s.outgoing_address = [] { return std::optional<std::string>(); };
        s.setting = [lan_urls](std::string_view name) -> std::optional<std::string> {
            if (name == "ORVEL_CONTINUITY_LAN_HTTPS_URLS") return lan_urls;
            return std::nullopt;
        };
        s.provisional_probe = [this](std::string_view url) { return probe_transport_health(services_, url, false); };
        return s;
    }

    // The early probe passes false and this last one passes true. The busy server in the last test
    // shows the difference: it is asked twice, and its unready answer fails the final proof.
    Result<DeviceServerState> finalize(const std::string& lan_urls) {
        return finalize_device_server_readiness(*server_, services_, sources(lan_urls), [this](std::string_view url) {
            return probe_transport_health(services_, url, true);
        });
    }

    // The three readiness flags move together while identityReady stays true. This installation's
    // id with false thus describes the right installation that is not live yet.
    nlohmann::json health_of(const std::string& installation_id, bool ready) const {
        return {{"service", "orvel-continuity-pairing"}, {"protocolId", "vaskerune.continuity.pairing.v1"},
                {"identityReady", true},                 {"deviceId", identity_.device_id},
                {"installationId", installation_id},    {"ok", ready},
                {"phoneReady", ready},                   {"continuityV1Ready", ready}};
    }

    std::filesystem::path pki_;
    testing::AccountWorkspace workspace_;
    DeviceServerServices services_;
    // Declared after the workspace and the services, so it is destroyed before them.
    std::unique_ptr<DeviceServer> server_;
    OmbrelInstallationIdentity identity_;
};

// Of four reachable proxies one may be published. The others fail for different reasons: a ready
// answer with another installation id, this installation answering 503 unready, and a redirect.
TEST_F(ReadinessProofInNamespace, OnlyTheProxyToThisInstallationIsPublished) {
    testing::LoopbackHttpServer other, busy, redirect;
    other.on("GET", "/health", testing::LoopbackResponse::json(200, health_of("installation-other", true).dump()));
    busy.on("GET", "/health", testing::LoopbackResponse::json(503, health_of(identity_.installation_id, false).dump()));
    testing::LoopbackResponse moved = testing::LoopbackResponse::text(302, "");
    // The redirect leads to the one good proxy, so a probe that followed it would find valid proof
    // and credit it to the wrong address.
    moved.headers.push_back({"Location", "https://lan-proxy.test:8443/health"});
    redirect.on("GET", "/health", moved);
    Stunnel proxies(pki_, {{8443, server_->port()}, {8444, other.port()}, {8445, busy.port()}, {8446, redirect.port()}});
    ASSERT_TRUE(proxies.started());

    const auto finalized = finalize(
        "https://lan-proxy.test:8443,https://other-proxy.test:8444,https://busy-proxy.test:8445,"
        "https://redirect-proxy.test:8446");
    ASSERT_TRUE(finalized.has_value()) << finalized.error();
    const auto& record = finalized->transport;
    // Asserted before the first element is read, and on failure the whole record is printed.
    ASSERT_EQ(record.transports.size(), 1u) << ContinuityTransportState_write_json(record);
    EXPECT_EQ(record.transports[0].base_url, "https://lan-proxy.test:8443");
    EXPECT_EQ(record.server_url, "https://lan-proxy.test:8443");
    EXPECT_TRUE(record.phone_ready);
    EXPECT_FALSE(record.repair.has_value());
    // The running server must have taken over the result too, not only the returned copy.
    EXPECT_EQ(server_->state().transport.server_url, "https://lan-proxy.test:8443");
    // The redirect was never followed: its stand-in saw the one request, the proxy it named none of it.
    EXPECT_EQ(redirect.request_count(), 1u);

    // curl, through the same proxy and the same CA, finds the listener ready.
    platform::ProcessSpec curl;
    // With --fail an HTTP error status becomes a failing exit code, so the 503 of an unready
    // listener could not pass for success. This must come after finalize, which is what makes the
    // listener report itself ready with a primary URL.
    curl.argv = {"curl", "--silent", "--show-error", "--fail", "https://lan-proxy.test:8443/health"};
    curl.timeout = std::chrono::seconds(10);
    const auto fetched = platform::run_process(curl);
    ASSERT_TRUE(fetched.has_value()) << fetched.error();
    ASSERT_TRUE(fetched->succeeded()) << fetched->standard_error;
    const auto health = nlohmann::json::parse(fetched->standard_output);
    EXPECT_EQ(health["phoneReady"], true);
    EXPECT_EQ(health["primaryUrl"], "https://lan-proxy.test:8443");
}

TEST_F(ReadinessProofInNamespace, WithoutARouteThereIsNoLanAddress) {
    // Only loopback is up here: the UDP lookup fails, and no unspecified address stands in for one.
    EXPECT_EQ(detect_outgoing_lan_address(), std::nullopt);
}

// The only candidate belongs to this installation but is not live. Finalising still returns a
// value: no transport, an empty server URL, and a repair text that tells the user what failed.
TEST_F(ReadinessProofInNamespace, AReadyIdentityThatIsNotLiveLeavesTheFinalText) {
    testing::LoopbackHttpServer busy;
    busy.on("GET", "/health", testing::LoopbackResponse::json(503, health_of(identity_.installation_id, false).dump()));
    Stunnel proxy(pki_, {{8445, busy.port()}});
    ASSERT_TRUE(proxy.started());
    const auto finalized = finalize("https://busy-proxy.test:8445");
    ASSERT_TRUE(finalized.has_value()) << finalized.error();
    EXPECT_TRUE(finalized->transport.transports.empty());
    EXPECT_FALSE(finalized->transport.phone_ready);
    EXPECT_EQ(finalized->transport.server_url, "");
    ASSERT_TRUE(finalized->transport.repair.has_value());
    EXPECT_EQ(finalized->transport.repair->size(), 128u);
    EXPECT_EQ(*finalized->transport.repair, std::string(kFinalProofFailedRepair));
    EXPECT_EQ(busy.request_count(), 2u);  // one probe per stage
}

}  // namespace
}  // namespace orvel
