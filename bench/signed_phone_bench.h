/*
 * Sets up both sides of a signed phone request in one object. The constructor opens the workspace,
 * stores the phone's public key as a trusted device and starts the server on the same root and
 * credentials. After that, signed_request numbers a request, makes sure its session row exists,
 * signs the request's material with the private key and returns the HTTP text. The key id, scope
 * and account in the rows must agree with those in the requests.
 */
#pragma once
// A signed-in workspace with one trusted phone and a running device server on
// loopback, and the phone's signed requests, built before the clock runs: what
// the device-server benchmarks share.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base64url.h"
#include "core/canonical_json.h"
#include "core/crypto.h"
#include "core/time.h"
#include "ombrel/device_server/continuity_listener.h"
#include "ombrel/identity/ombrel_public_key.h"
#include "ombrel/pairing/signed_peer_request.h"
#include "signed_in_workspace.h"

namespace orvel::bench {

struct SignedPhoneBench {
    std::filesystem::path root;
    std::shared_ptr<platform::CredentialStore> credentials = std::make_shared<platform::MemoryCredentialStore>();
    // Built from root and credentials, so both must stay declared above it: members are
    // initialised in declaration order, whatever order the constructor lists.
    WorkspaceDatabase db;
    ed25519::KeyPair key = ed25519::generate().value();
    std::string key_id = "key.phone.bench";
    std::string scope;  // the sessions' one scope, as "sync.pull"
    std::string request_prefix;
    DeviceServerServices services;
    // Declared after the database, credentials and services, so it is destroyed before them.
    std::unique_ptr<DeviceServer> server;
    std::int64_t signed_count = 0;

    // `name` names the workspace folder and the request ids.
    SignedPhoneBench(std::string_view name, std::string_view scope_name)
        : root(std::filesystem::temp_directory_path() /
               ("orvel-" + std::string(name) + "-bench-" + std::to_string(::getpid()))),
          db(open_signed_in_workspace(root, credentials)),
          scope(scope_name),
          request_prefix(std::string(name) + ".bench.") {
        const auto record = build_installation_public_key(key_id, key.public_key);
        (void)db.run("INSERT INTO ombrel_trusted_devices VALUES ('account.42', 'trust.bench', 'device.phone.bench', "
                     "'Phone', 'ombrel', 'phone', 'android', 'Ed25519', ?, ?, ?, 'runtime.bench', 'ombrel-android', "
                     "'1.0.0', '[\"ombrel\"]', ?, 'trusted', 1, '2026-01-01T00:00:00Z', 'device.desk', "
                     "NULL, NULL, '{}')",
                     key_id, record.value, record.thumbprint, nlohmann::json::array({scope}).dump());
        // The lambda holds its own copy of the path, not a pointer to this object.
        const auto where = root;
        services.resolve_workspace_root = [where]() -> Result<std::filesystem::path> { return where; };
        services.credentials = credentials;
        services.data_key_credentials = credentials;
        // Port 0 lets the system pick a free port; the requests read the real one back through
        // server->port().
        server = DeviceServer::start("127.0.0.1", 0, services, {}).value();
    }

    // Each session keeps at most 4,096 accepted request ids: a fresh session per thousand.
    std::string session_for(std::int64_t n) {
        // Integer division groups the requests: 0 to 999 use session.bench.0, and 1000 starts
        // session.bench.1. OR IGNORE lets later calls of a group pass over the row the first one
        // made.
        const auto session = "session.bench." + std::to_string(n / 1000);
        (void)db.run("INSERT OR IGNORE INTO ombrel_device_sessions VALUES ('account.42', ?, 'trust.bench', ?, ?, "
                     "'2026-01-01T00:00:00Z', '2099-01-01T00:00:00Z', NULL, NULL)",
                     session, key_id, nlohmann::json::array({scope}).dump());
        return session;
    }

    // The whole HTTP request: `signed_body` is what the signature covers,
    // `http_body` what is sent.
    std::string signed_request(std::string_view method, const std::string& path, const nlohmann::json& signed_body,
                               const std::string& http_body) {
        // Taking the number also moves next_request_id on, so a caller that needs this request's
        // id must ask for it before this call.
        const auto n = signed_count++;
        const auto session = session_for(n);
        const auto request_id = request_prefix + std::to_string(n);
        const auto now = now_rfc3339_utc();
        // The same session, key id, request id and time go into the headers below; a value that
        // differed there would no longer be the one signed.
        const auto material = build_signed_request_material(method, path, session, key_id, request_id, now,
                                                            std::nullopt, signed_body)
                                  .value();
        // Canonical text gives equal JSON values equal bytes, which a signature needs if the other
        // side rebuilds the material.
        const auto signature = ed25519::sign(key.private_key, canonical_json_text(material).value()).value();
        return std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
               "\r\nContent-Length: " + std::to_string(http_body.size()) + "\r\nx-vaskerune-account-ref: account.42\r\n" +
               "x-vaskerune-session-id: " + session + "\r\nx-vaskerune-key-id: " + key_id +
               "\r\nx-vaskerune-request-id: " + request_id + "\r\nx-vaskerune-requested-at: " + now +
               "\r\nx-vaskerune-signature: " + base64url_encode(std::span<const std::uint8_t>(signature)) + "\r\n\r\n" +
               http_body;
    }

    // The id the next signed request carries.
    std::string next_request_id() const { return request_prefix + std::to_string(signed_count); }

    std::string health() const {
        return "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\n\r\n";
    }
};

}  // namespace orvel::bench
