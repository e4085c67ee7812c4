#pragma once
// A phone reaching orvel-os in its browser shell the way a real one does: over
// HTTPS to a LAN proxy name (stunnel4 in front of the listener), certified by a
// throw-away CA. Only inside the test's own network and mount namespace do the
// names resolve and the CA count, so the cases run in a re-run of the test
// program there (rerun_with_lan_tls). The phone is the Python stand-in: it pairs
// with the setup code of create_ombrel_pairing_session and signs every request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/time.h"
#include "fixtures/loopback_ports.h"
#include "fixtures/rerun_self.h"
#include "fixtures/run_program.h"
#include "fixtures/stop_peer.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wait_until.h"
#include "ombrel/pairing/signed_peer_request.h"
#include "ombrel/phone_client.h"
#include "platform/http_client.h"
#include "shell/browser_shell_app.h"
#include "test_paths.h"

namespace orvel::testing {

inline constexpr const char* kLanPkiVariable = "ORVEL_TEST_TLS_PKI";
inline constexpr std::string_view kLanProxyUrl = "https://lan-proxy.test:8443";

// A CA and a server certificate for the Serve and LAN proxy names, and the hosts
// file that points both at loopback.
inline bool make_lan_test_pki(const std::filesystem::path& dir) {
    const auto p = [&](const char* name) { return (dir / name).string(); };
    std::ofstream(dir / "server.ext")
        << "subjectAltName=DNS:desk.tail.test,DNS:lan-proxy.test\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    std::ofstream(dir / "hosts") << "127.0.0.1 localhost desk.tail.test lan-proxy.test\n";
    return run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", p("ca.key"), "-out", p("ca.crt"), "-days", "2", "-subj",
                        "/CN=ORVEL throw-away test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                        "keyUsage=critical,keyCertSign,cRLSign"}) == 0 &&
           run_program({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=desk.tail.test"}) == 0 &&
           run_program({"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
                        "-CAcreateserial", "-out", p("server.crt"), "-days", "2", "-extfile", p("server.ext")}) == 0;
}

// Runs the cases of `filter` again in a namespace of their own, on a private
// keyring, with the test CA as the system's only one and the hosts file above.
inline void rerun_with_lan_tls(const std::string& filter) {
    if (std::getenv(ORVEL_PRIVATE_KEYRING_MARKER)) GTEST_SKIP();
    if (std::system("command -v stunnel4 openssl curl unshare dbus-run-session gnome-keyring-daemon >/dev/null 2>&1") !=
            0 ||
        !network_namespaces_available()) {
        if (std::getenv("ORVEL_TEST_REQUIRE_TLS_PEERS")) FAIL() << "missing a TLS peer, the keyring or namespaces";
        GTEST_SKIP() << "missing a TLS peer, the keyring or namespaces";
    }
    TempFolder pki("orvel-lan-pki");
    ASSERT_TRUE(make_lan_test_pki(pki.path()));
    EXPECT_TRUE(rerun_self({.filter = filter,
                            .marker = ORVEL_PRIVATE_KEYRING_MARKER,
                            .isolate_network = true,
                            .private_keyring = true,
                            .prelude = "mount --bind \"$ORVEL_TEST_TLS_PKI/hosts\" /etc/hosts && "
                                       "mount --bind \"$ORVEL_TEST_TLS_PKI/ca.crt\" /etc/ssl/certs/ca-certificates.crt",
                            .environment = {{kLanPkiVariable, pki.path().string()}}}));
}

// stunnel4 terminating TLS with the test certificate on each accept port and
// forwarding to its plain loopback port. Ready once every accept port answers.
class TlsProxy {
public:
    TlsProxy(const std::filesystem::path& pki, const std::vector<std::pair<std::uint16_t, std::uint16_t>>& routes) {
        const auto config = pki / "stunnel.conf";
        std::ofstream out(config);
        out << "foreground = quiet\npid =\noutput = " << (pki / "stunnel.log").string() << "\n";
        for (const auto& [accept, connect] : routes)
            out << "[r" << accept << "]\naccept = 127.0.0.1:" << accept << "\nconnect = 127.0.0.1:" << connect
                << "\ncert = " << (pki / "server.crt").string() << "\nkey = " << (pki / "server.key").string() << "\n";
        out.close();
        std::string program = "stunnel4", path = config.string();
        char* argv[] = {program.data(), path.data(), nullptr};
        if (::posix_spawnp(&pid_, "stunnel4", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
        if (pid_ > 0)
            wait_until([&] {
                return std::ranges::all_of(routes, [](const auto& route) { return loopback_port_accepts(route.first); });
            });
    }
    ~TlsProxy() {
        stop_peer(pid_);
    }
    TlsProxy(const TlsProxy&) = delete;
    TlsProxy& operator=(const TlsProxy&) = delete;

private:
    pid_t pid_ = -1;
};

// The fake tailscale first on PATH (answering from `fake_dir`) and the LAN proxy
// as the advertised address. Without a status file of the test's own, tailscale
// reports itself stopped: the LAN proxy is the only way in.
inline void add_lan_phone_environment(AppEnvironment& environment, const std::filesystem::path& fake_dir) {
    environment.emplace_back("PATH", std::string(ORVEL_FAKE_TAILSCALE_BIN) + ":" + std::getenv("PATH"));
    environment.emplace_back("FAKE_TAILSCALE_DIR", fake_dir.string());
    environment.emplace_back("ORVEL_CONTINUITY_LAN_HTTPS_URLS", std::string(kLanProxyUrl));
    if (!std::filesystem::exists(fake_dir / "status.out")) {
        std::ofstream(fake_dir / "status.err") << "Tailscale is stopped.\n";
        std::ofstream(fake_dir / "status.exit") << "1";
    }
}

struct LanAnswer {
    int status = 0;
    nlohmann::json body;
};

// A POST through the LAN proxy, TLS verified against the system's CA list.
inline LanAnswer post_through_lan_proxy(const std::string& path, const nlohmann::json& body,
                                        const RequestHeaders& headers = {}) {
    platform::HttpRequest request;
    request.method = "POST";
    request.url = std::string(kLanProxyUrl) + path;
    request.body = body.dump();
    request.headers.push_back({"Content-Type", "application/json"});
    for (const auto& [name, value] : headers) request.headers.push_back({name, value});
    request.total_timeout = std::chrono::seconds(20);
    const auto response = platform::send(request);
    if (!response) return {0, response.error()};
    return {response->status, nlohmann::json::parse(response->body, nullptr, false)};
}

// One phone paired with the app, talking on its primary stream.
class LanPhone {
public:
    LanPhone(std::string account_ref, std::string device_id)
        : account_ref_(std::move(account_ref)),
          device_id_(std::move(device_id)),
          stream_("stream.continuity.primary." + device_id_),
          key_(phone_key("Ed25519", "key." + device_id_)) {}

    // A pairing session of the app, consumed through the LAN proxy and its signed
    // answer verified with the desktop key the session showed; why not, or nothing.
    std::optional<std::string> pair(const BrowserShellApp& app) {
        const auto session = app.call({{"cmd", "create_ombrel_pairing_session"}});
        if (session["ok"] != true) return "create_ombrel_pairing_session: " + session.dump();
        desktop_key_ = session["value"]["device"]["publicKey"];
        const auto consume = phone("consume", {{"privateKey", key_.private_pem},
                                               {"publicKey", key_.public_key},
                                               {"setupCode", session["value"]["setupCode"]},
                                               {"accountRef", account_ref_},
                                               {"requestedAt", now_rfc3339_utc()},
                                               {"consumeId", "consume." + device_id_},
                                               {"deviceId", device_id_}});
        const auto paired = post_through_lan_proxy("/v1/continuity/pairing/consume", consume);
        if (paired.status != 200) return "consume " + std::to_string(paired.status) + ": " + paired.body.dump();
        if (phone("verify", {{"response", paired.body}, {"desktopKey", desktop_key_}})["ok"] != true)
            return "the consume answer does not verify with the session's desktop key: " + paired.body.dump();
        session_id_ = paired.body["session"]["sessionId"].get<std::string>();
        trust_id_ = paired.body["trustRecord"]["trustId"].get<std::string>();
        return std::nullopt;
    }

    LanAnswer signed_post(std::string_view path, const nlohmann::json& body, std::string_view request_id,
                          std::optional<std::string> idempotency = std::nullopt) const {
        nlohmann::json job = {{"privateKey", key_.private_pem}, {"keyId", key_.public_key["keyId"]},
                              {"sessionId", session_id_},      {"accountRef", account_ref_},
                              {"requestId", request_id},      {"requestedAt", now_rfc3339_utc()},
                              {"method", "POST"},             {"path", path},
                              {"body", body}};
        if (idempotency) job["idempotencyKey"] = *idempotency;
        const auto signed_headers = phone("sign-request", job);
        RequestHeaders headers;
        for (const auto& [name, value] : signed_headers["headers"].items())
            headers[name] = value.get<std::string>();
        return post_through_lan_proxy(std::string(path), body, headers);
    }

    // Raw bytes PUT through the LAN proxy, signed as if the body were `signed_body`
    // (a blob chunk is signed over the message that describes it).
    LanAnswer signed_put_bytes(std::string_view path, std::string bytes, const nlohmann::json& signed_body,
                               std::string_view request_id) const {
        const auto signed_headers = phone("sign-request", {{"privateKey", key_.private_pem},
                                                           {"keyId", key_.public_key["keyId"]},
                                                           {"sessionId", session_id_},
                                                           {"accountRef", account_ref_},
                                                           {"requestId", request_id},
                                                           {"requestedAt", now_rfc3339_utc()},
                                                           {"method", "PUT"},
                                                           {"path", path},
                                                           {"body", signed_body}});
        platform::HttpRequest request;
        request.method = "PUT";
        request.url = std::string(kLanProxyUrl) + std::string(path);
        request.body = std::move(bytes);
        request.headers.push_back({"Content-Type", "application/octet-stream"});
        for (const auto& [name, value] : signed_headers["headers"].items())
            request.headers.push_back({name, value.get<std::string>()});
        request.total_timeout = std::chrono::seconds(20);
        const auto response = platform::send(request);
        if (!response) return {0, response.error()};
        return {response->status, nlohmann::json::parse(response->body, nullptr, false)};
    }

    // A signed push of `events` (entity, domain, event type, data; see the phone
    // client) or, when null, of `count` numbered projects, continuing the stream;
    // `options` are more members of the phone client's push job.
    LanAnswer push(std::string_view request_id, const nlohmann::json& events, int count = 0,
                   const nlohmann::json& options = nullptr) {
        nlohmann::json job{{"privateKey", key_.private_pem}, {"keyId", key_.public_key["keyId"]},
                           {"algorithm", "Ed25519"},        {"accountRef", account_ref_},
                           {"deviceId", device_id_},        {"runtimeId", "runtime." + device_id_},
                           {"streamId", stream_},           {"requestId", request_id},
                           {"occurredAt", now_rfc3339_utc()}, {"firstSequence", pushed_ + 1},
                           {"count", count}};
        if (!events.is_null()) job["events"] = events;
        if (previous_hash_) job["previousEventHash"] = *previous_hash_;
        if (options.is_object()) job.update(options);
        const auto body = phone("push", job);
        auto answer = signed_post("/v1/continuity/sync/push", body, request_id, "idem." + std::string(request_id));
        if (answer.status == 202 && !body["events"].empty()) {
            pushed_ += static_cast<int>(body["events"].size());
            previous_hash_ = body["events"].back()["integrity"]["contentHash"].get<std::string>();
        }
        return answer;
    }

    // A push of `events` at a sequence and link of the caller's choosing, as a
    // phone that kept its own count would send it; the phone's own count stays.
    // On its own stream unless another is named (the account's artifact stream).
    LanAnswer push_at(std::string_view request_id, const nlohmann::json& events, std::int64_t first_sequence,
                      const std::optional<std::string>& previous_hash,
                      const std::optional<std::string>& on_stream = std::nullopt) const {
        nlohmann::json job{{"privateKey", key_.private_pem}, {"keyId", key_.public_key["keyId"]},
                           {"algorithm", "Ed25519"},        {"accountRef", account_ref_},
                           {"deviceId", device_id_},        {"runtimeId", "runtime." + device_id_},
                           {"streamId", on_stream.value_or(stream_)}, {"requestId", request_id},
                           {"occurredAt", now_rfc3339_utc()}, {"firstSequence", first_sequence},
                           {"events", events}};
        if (previous_hash) job["previousEventHash"] = *previous_hash;
        return signed_post("/v1/continuity/sync/push", phone("push", job), request_id, "idem." + std::string(request_id));
    }

    // Pulls and acknowledges from the last acknowledged sequence until `event_id`
    // has been served (a bounded number of pages); its served form, or null.
    nlohmann::json pull_until(std::string_view event_id) {
        nlohmann::json served;
        pull_stream_until(stream_, [&](const nlohmann::json& event) {
            if (event["eventId"] == event_id) served = event;
            return !served.is_null();
        }, kPatience);
        return served;
    }

    // Pulls and acknowledges pages of `stream` until `done` holds for a served
    // event; a page with nothing new ends the pull, unless `wait` is left, in which
    // case the phone asks again shortly (the desktop answers in the background).
    // Every event served. The desktop writes into the phone's own stream too
    // (receipts and statuses), so a later push of the phone continues after the
    // last event it was served there.
    template <class Done>
    nlohmann::json pull_stream_until(const std::string& stream, Done&& done,
                                     std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
        nlohmann::json all = nlohmann::json::array();
        bool finished = false;
        auto& through = through_[stream];
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (!finished) {
            const auto id = "pull." + std::to_string(through) + "." + std::to_string(++requests_);
            const auto page = signed_post("/v1/continuity/sync/pull", pull_body(id, stream, through), id);
            EXPECT_EQ(page.status, 200) << page.body.dump();
            if (page.status != 200) break;
            if (page.body["events"].empty()) {
                if (std::chrono::steady_clock::now() >= deadline) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                continue;
            }
            for (const auto& event : page.body["events"]) {
                all.push_back(event);
                if (done(event)) finished = true;
            }
            const auto ack_id = "ack." + id;
            const auto acked = signed_post("/v1/continuity/sync/ack", ack_body(ack_id, stream, page.body), ack_id);
            EXPECT_EQ(acked.status, 200) << acked.body.dump();
            EXPECT_EQ(acked.body["messageType"], "ackReceipt") << acked.body.dump();
            through = acked.body.value("acceptedThroughSequence", through);
        }
        if (stream == stream_) {
            const auto head = phone("stream-head", {{"events", all}, {"streamId", stream_}});
            if (head["sequence"].is_number() && head["sequence"].get<int>() > pushed_) {
                pushed_ = head["sequence"].get<int>();
                previous_hash_ = head["contentHash"].get<std::string>();
            }
        }
        return all;
    }

    // The phone's own check of served events: hashes, signatures and links.
    nlohmann::json verify_events(const nlohmann::json& events) const {
        return phone("verify-events", {{"events", events}, {"desktopKey", desktop_key_}});
    }

    // Whether `served` carries the desktop's valid signature, by the phone's own verifier.
    bool verifies(const nlohmann::json& served) const {
        return phone("verify", {{"response", served}, {"desktopKey", desktop_key_}})["ok"] == true;
    }

    const std::string& device_id() const { return device_id_; }
    const std::string& stream() const { return stream_; }
    const std::string& trust_id() const { return trust_id_; }
    const std::string& account_ref() const { return account_ref_; }

private:
    nlohmann::json pull_body(std::string_view request_id, const std::string& stream, std::int64_t through) const {
        return {{"protocolId", "vaskerune.continuity.sync.v1"},
                {"version", 1},
                {"messageType", "pull"},
                {"accountRef", account_ref_},
                {"requestId", request_id},
                {"requestingDeviceId", device_id_},
                {"cursors",
                 {{{"streamId", stream}, {"lastSequence", through}, {"lastEventId", nullptr}, {"lastHlc", nullptr},
                   {"opaque", "cursor_start_0000"}}}},
                {"limit", 100}};
    }

    nlohmann::json ack_body(std::string_view ack_id, const std::string& stream, const nlohmann::json& page) const {
        nlohmann::json ids = nlohmann::json::array();
        for (const auto& event : page["events"]) ids.push_back(event["eventId"]);
        return {{"protocolId", "vaskerune.continuity.sync.v1"},
                {"version", 1},
                {"messageType", "ack"},
                {"accountRef", account_ref_},
                {"ackId", ack_id},
                {"deviceId", device_id_},
                {"streamId", stream},
                {"acceptedThroughSequence", page["cursors"][0]["lastSequence"]},
                {"eventIds", ids},
                {"cursor", page["cursors"][0]},
                {"gaps", nlohmann::json::array()}};
    }

    std::string account_ref_;
    std::string device_id_;
    std::string stream_;
    PhoneKey key_;
    nlohmann::json desktop_key_;
    std::string session_id_;
    std::string trust_id_;
    int pushed_ = 0;
    std::optional<std::string> previous_hash_;
    std::map<std::string, std::int64_t> through_;
    int requests_ = 0;
};

}  // namespace orvel::testing
