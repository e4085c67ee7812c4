#pragma once
// A signed-in workspace with a ready LAN transport and a fixed clock, and the
// phone stand-in's steps: bootstrap, consume, pair, sign and verify a request.
#include <gtest/gtest.h>

#include "account/account_test_support.h"
#include "core/base64url.h"
#include "core/canonical_json.h"
#include "core/sha256.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/pairing/pairing_authority.h"
#include "ombrel/pairing/pairing_bootstrap.h"
#include "ombrel/pairing/pairing_consume.h"
#include "ombrel/pairing/pending_pairing.h"
#include "ombrel/pairing/setup_code_cache.h"
#include "ombrel/pairing/signed_peer_request.h"
#include "ombrel/pairing/trust_revocation.h"
#include "ombrel/phone_client.h"
#include "ombrel/sync/ombrel_sync_state.h"

namespace orvel {

// The transport's base URL ends in a slash and the listed one does not, so a test can see that the
// slash is dropped from the advertised server URL.
inline ContinuityTransportState lan_transport() {
    ContinuityTransportState transport;
    transport.phone_ready = true;
    transport.transports = {{"lan", 10, "https://192.0.2.10:8443/", true}};
    transport.localhost_url = "http://127.0.0.1:7777";
    transport.emulator_url = "http://10.0.2.2:7777";
    transport.all_urls = {"http://127.0.0.1:7777", "https://192.0.2.10:8443"};
    return transport;
}

inline std::chrono::system_clock::time_point at(std::string_view text) {
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(parse_rfc3339(text).value());
}

class PairingFlow : public ::testing::Test {
protected:
    void SetUp() override {
        workspace_.sign_in(42);
        // The setup-code cache belongs to the process, not to the workspace, so codes of an
        // earlier test could still be in it.
        ASSERT_TRUE(clear_pairing_setup_code_cache().has_value());
    }

    WorkspaceDatabase& db() { return workspace_.db(); }
    // Reads the authority anew on each call, so a test passes the current revision and not one
    // kept from before a change.
    AccountAuthority authority() { return require_account_authority(db()).value(); }

    nlohmann::ordered_json bootstrap() {
        auto session = create_ombrel_pairing_bootstrap(db(), transport_, keys_, authority(), clock_);
        EXPECT_TRUE(session.has_value()) << session.error();
        return session.value_or(nlohmann::ordered_json{});
    }

    nlohmann::json consume_body(const testing::PhoneKey& key, std::string_view setup_code, std::string_view device_id,
                                std::string_view consume_id, nlohmann::json extra = nlohmann::json::object()) {
        nlohmann::json job = {{"privateKey", key.private_pem}, {"publicKey", key.public_key},
                              {"setupCode", setup_code},      {"accountRef", "account.42"},
                              {"requestedAt", "2026-03-01T08:00:30Z"}, {"consumeId", consume_id},
                              {"deviceId", device_id}};
        job.update(extra);
        return testing::phone("consume", job);
    }

    Result<nlohmann::ordered_json> consume(const nlohmann::json& body, const QueryParameters& query = {}) {
        return consume_pairing_request(db(), transport_, query, body, keys_, clock_);
    }

    // A paired phone and the session the desktop gave it.
    struct Paired {
        testing::PhoneKey key;
        std::string device_id;
        std::string session_id;
    };
    // Key id and consume id are derived from the device id: device.phone.one gives
    // key.device.phone.one and consume.device.phone.one. Two devices therefore never clash, but
    // pairing one device twice through here would repeat its consume id, which is refused as a
    // replay.
    Paired pair(std::string_view algorithm, std::string_view device_id) {
        const auto code = bootstrap()["setupCode"].get<std::string>();
        Paired paired{testing::phone_key(algorithm, std::string("key.") + std::string(device_id)), std::string(device_id), {}};
        const auto response = consume(consume_body(paired.key, code, device_id, std::string("consume.") + std::string(device_id)));
        EXPECT_TRUE(response.has_value()) << response.error();
        if (response) paired.session_id = (*response)["session"]["sessionId"].get<std::string>();
        return paired;
    }

    // Signs for the same path that verify checks. The method is given in lower case here and as
    // POST there, and the two still match.
    RequestHeaders sign_request(const Paired& paired, std::string_view request_id, std::string_view requested_at,
                                const nlohmann::json& body) {
        const auto signed_headers = testing::phone("sign-request", {{"privateKey", paired.key.private_pem},
                                                           {"keyId", paired.key.public_key["keyId"]},
                                                           {"sessionId", paired.session_id},
                                                           {"accountRef", "account.42"},
                                                           {"requestId", request_id},
                                                           {"requestedAt", requested_at},
                                                           {"method", "post"},
                                                           {"path", "/v1/continuity/pairing/trust"},
                                                           {"body", body}});
        RequestHeaders headers;
        for (const auto& [name, value] : signed_headers["headers"].items()) headers[name] = value.get<std::string>();
        return headers;
    }

    Result<VerifiedPeerRequest> verify(const RequestHeaders& headers, const nlohmann::json& body) {
        return verify_signed_peer_request(db(), headers, "POST", "/v1/continuity/pairing/trust", body,
                                          {"pairing.trust"}, authority(), clock_);
    }

    // Every row of the tables as text, to show that a failure wrote nothing.
    std::string table_rows(std::initializer_list<const char*> tables) {
        std::string rows;
        for (const char* table : tables) {
            rows += std::string(table) + ":";
            // Sorting by rowid makes the dumps of two unchanged tables equal as text. The table
            // name becomes part of the SQL because a name cannot be a bound parameter.
            const auto read = db().query_all(std::string("SELECT * FROM ") + table + " ORDER BY rowid",
                                             [](const db::Statement& r) {
                                                 std::string text;
                                                 for (int i = 0; i < r.column_count(); ++i) text += r.column_text(i) + "|";
                                                 return text;
                                             });
            for (const auto& row : read.value()) rows += row + "\n";
        }
        return rows;
    }

    testing::AccountWorkspace workspace_;
    // Must stay below workspace_, whose credentials it takes when built; members are initialised
    // in the order they are declared.
    InstallationSigningKeyStore keys_{workspace_.credentials()};
    ContinuityTransportState transport_ = lan_transport();
    FixedClock clock_{at("2026-03-01T08:00:00Z")};
};

}  // namespace orvel
