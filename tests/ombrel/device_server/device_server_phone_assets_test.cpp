#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/base64.h"
#include "core/sha256.h"
#include "device_server_fixture.h"
#include "ombrel/device_server/blob_routes.h"
#include "ombrel/device_server/continuity_listener.h"
#include "ombrel/device_server/phone_asset_routes.h"
#include "ombrel/pairing/pairing_flow_fixture.h"

namespace orvel {
namespace {

// Avatars, file transfers and self-revocation from paired phones, through a
// running device server; every signature made by the Python phone.
class DeviceServerPhoneAssets : public PairingFlow {
protected:
    void SetUp() override {
        PairingFlow::SetUp();
        workspace_.copy_continuity_data_keys_to(*data_credentials_);
        phone_ = pair("Ed25519", "device.phone.one");
        DeviceServerServices services;
        const auto root = workspace_.root();
        services.resolve_workspace_root = [root]() -> Result<std::filesystem::path> { return root; };
        services.credentials = platform::credential_store();
        services.data_key_credentials = data_credentials_;
        services.clock = &clock_;
        services.notify_messages_refresh = [this](std::string_view reason) { told_.emplace_back(reason); };
        services.notify_pairing_revoked = [this](std::string_view reason) { told_.emplace_back(reason); };
        auto started = DeviceServer::start("127.0.0.1", 0, services, {});
        ASSERT_TRUE(started.has_value()) << started.error();
        server_ = std::move(*started);
    }

    struct Answer {
        int status = 0;
        nlohmann::json body;
        std::string raw;
    };

    Answer send(const std::string& request) {
        const auto raw = testing::exchange(server_->port(), request);
        Answer answer{0, nullptr, raw};
        if (raw.size() > 12 && raw.starts_with("HTTP/1.1 ")) answer.status = std::stoi(raw.substr(9, 3));
        answer.body = nlohmann::json::parse(testing::body_of(raw), nullptr, false);
        return answer;
    }

    std::string head(std::string_view method, std::string_view path, std::size_t length) {
        return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
               std::to_string(server_->port()) + "\r\nContent-Length: " + std::to_string(length) + "\r\n";
    }

    // The signature covers `signed_body`; the request carries `http_body`.
    std::string signed_request(const Paired& phone, std::string_view method, std::string_view path,
                               const nlohmann::json& signed_body, const std::string& http_body,
                               std::string_view request_id) {
        const nlohmann::json job = {{"privateKey", phone.key.private_pem}, {"keyId", phone.key.public_key["keyId"]},
                                    {"sessionId", phone.session_id},      {"accountRef", "account.42"},
                                    {"requestId", request_id},            {"requestedAt", "2026-03-01T08:00:00Z"},
                                    {"method", method},                   {"path", path},
                                    {"body", signed_body}};
        const auto signed_headers = testing::phone("sign-request", job);
        std::string request = head(method, path, http_body.size());
        for (const auto& [name, value] : signed_headers["headers"].items())
            request += name + ": " + value.get<std::string>() + "\r\n";
        return request + "\r\n" + http_body;
    }

    std::string signed_json(const Paired& phone, std::string_view path, const nlohmann::json& body,
                            std::string_view request_id) {
        return signed_request(phone, "POST", path, body, body.dump(), request_id);
    }

    std::int64_t count(const std::string& sql) { return db().query_scalar<std::int64_t>(sql).value(); }

    std::shared_ptr<platform::MemoryCredentialStore> data_credentials_ = std::make_shared<platform::MemoryCredentialStore>();
    Paired phone_;
    std::vector<std::string> told_;  // what the front end was told, in order
    std::unique_ptr<DeviceServer> server_;
};

std::string jpeg_of_size(std::size_t size, char fill = 'j') {
    std::string bytes(size, fill);
    bytes[0] = '\xff';
    bytes[1] = '\xd8';
    bytes[2] = '\xff';
    return bytes;
}

std::string avatar_ref_of(const std::string& bytes) { return "avatar." + sha256_hex(bytes).substr(0, 12); }

nlohmann::json avatar_body(const std::string& ref, const std::string& request_id, const std::string& bytes_text) {
    return {{"accountRef", "account.42"}, {"ref", ref}, {"requestId", request_id}, {"bytes", bytes_text}};
}

TEST_F(DeviceServerPhoneAssets, AvatarLimitsAreByteExact) {
    struct Case {
        std::string bytes;
        std::string ref;  // empty: the bytes' own address
        std::string text;  // empty: the padded base64 of the bytes
        int status;
        std::string error;
    };
    const auto fits = jpeg_of_size(kAvatarByteLimit);
    const auto over = jpeg_of_size(kAvatarByteLimit + 1);
    const std::string png = "\x89PNG\r\n\x1a\n" + std::string(64, 'p');
    auto unpadded = base64_encode(jpeg_of_size(10));
    ASSERT_TRUE(unpadded.ends_with("="));
    while (unpadded.ends_with("=")) unpadded.pop_back();
    const auto small = jpeg_of_size(10);
    const Case cases[] = {
        {fits, "", "", 202, ""},
        {over, "", "", 400, "invalid_avatar_asset: avatar exceeds the 2 MB cap"},
        {png, "", "", 400, "invalid_avatar_asset: avatar bytes are not JPEG"},
        {small, "", unpadded, 400, "invalid_avatar_asset: bytes are not valid base64"},
        {small, "", "  " + base64_encode(small) + "\n", 202, ""},
        {small, "avatar.000000000000", "", 400, "invalid_avatar_ref: avatar bytes do not match the content address"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto ref = c.ref.empty() ? avatar_ref_of(c.bytes) : c.ref;
        const auto id = "avatar.req." + std::to_string(n++);
        const auto path = "/v1/continuity/asset/avatar/" + ref;
        const auto body = avatar_body(ref, id, c.text.empty() ? base64_encode(c.bytes) : c.text);
        const auto answer = send(signed_json(phone_, path, body, id));
        EXPECT_EQ(answer.status, c.status) << id << ": " << answer.raw.substr(0, 400);
        if (c.status == 202) {
            EXPECT_EQ(answer.body["messageType"], "avatarAssetReceipt");
            EXPECT_EQ(answer.body["byteLength"], c.bytes.size());
        } else {
            EXPECT_EQ(answer.body["error"], c.error) << id;
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_avatar_assets"), 2);
    EXPECT_EQ(count("SELECT byte_length FROM ombrel_continuity_avatar_assets WHERE ref = '" + avatar_ref_of(fits) + "'"),
              2097152);
}

TEST_F(DeviceServerPhoneAssets, AvatarPathAndBodyChecksComeBeforeTheSignature) {
    const auto bytes = jpeg_of_size(10);
    const auto ref = avatar_ref_of(bytes);
    struct Case {
        std::string path;
        nlohmann::json body;
        std::string error;
    };
    const std::string prefix = "/v1/continuity/asset/avatar/";
    const Case cases[] = {
        {prefix, avatar_body(ref, "r", ""), "invalid_avatar_ref: avatar asset path is malformed"},
        {prefix + "avatar." + std::string(11, 'a'), avatar_body(ref, "r", ""),
         "invalid_avatar_ref: reference must be avatar.<12 lowercase hex>"},
        {prefix + "avatar." + std::string(13, 'a'), avatar_body(ref, "r", ""),
         "invalid_avatar_ref: reference must be avatar.<12 lowercase hex>"},
        {prefix + "avatar.ABCDEF123456", avatar_body(ref, "r", ""),
         "invalid_avatar_ref: reference must be avatar.<12 lowercase hex>"},
        {prefix + ref, avatar_body(ref + " ", "r", ""), "invalid_avatar_ref: body ref does not match the request path"},
        {prefix + ref, avatar_body(ref, "   ", ""), "invalid_avatar_asset: requestId is required"},
    };
    for (const auto& c : cases) {
        // Unsigned: each refusal comes before any signature is looked at.
        const auto text = c.body.dump();
        const auto answer = send(head("POST", c.path, text.size()) + "\r\n" + text);
        EXPECT_EQ(answer.body["error"], c.error) << c.path;
    }
}

TEST_F(DeviceServerPhoneAssets, TheSamePictureTwiceLeavesOneRowWithTheLaterTime) {
    const auto bytes = jpeg_of_size(100);
    const auto ref = avatar_ref_of(bytes);
    const auto path = "/v1/continuity/asset/avatar/" + ref;
    ASSERT_EQ(send(signed_json(phone_, path, avatar_body(ref, "a.1", base64_encode(bytes)), "a.1")).status, 202);
    clock_.advance(std::chrono::seconds(30));
    ASSERT_EQ(send(signed_json(phone_, path, avatar_body(ref, "a.2", base64_encode(bytes)), "a.2")).status, 202);
    EXPECT_EQ(db().query_scalar<std::string>("SELECT updated_at FROM ombrel_continuity_avatar_assets").value(),
              "2026-03-01T08:00:30Z");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_avatar_assets"), 1);
    EXPECT_EQ(told_, (std::vector<std::string>{"continuity-avatar-asset", "continuity-avatar-asset"}));
}

TEST_F(DeviceServerPhoneAssets, APhoneRevokesOnlyItself) {
    const auto other = pair("Ed25519", "device.phone.two");
    const std::string path = "/v1/continuity/pairing/trust";
    auto state_of = [&](std::string_view device) {
        return db().query_scalar<std::string>("SELECT state FROM ombrel_trusted_devices WHERE device_id = ?1", device).value();
    };
    // Neither member says self-revocation, or says it with another case: refused, nothing read.
    for (const nlohmann::json& body : {nlohmann::json{{"accountRef", "account.42"}, {"state", "Revoked"}},
                                       nlohmann::json{{"accountRef", "account.42"}}}) {
        const auto answer = send(signed_json(phone_, path, body, "trust.bad"));
        EXPECT_EQ(answer.body["error"], "invalid_trust_request: trust route only accepts authenticated self-revocation");
    }
    // A bad signature revokes nothing.
    auto tampered = signed_json(phone_, path, {{"accountRef", "account.42"}, {"action", "selfRevoke"}}, "trust.t");
    const auto at = tampered.find("x-vaskerune-signature: ") + 30;
    tampered[at] = tampered[at] == 'A' ? 'B' : 'A';
    EXPECT_EQ(send(tampered).status, 401);
    EXPECT_EQ(state_of("device.phone.one"), "trusted");

    // Phone A's request names phone B in its body: only A, who signed, is revoked.
    const nlohmann::json body = {{"accountRef", "account.42"}, {"state", " revoked "}, {"deviceId", "device.phone.two"}};
    const auto revoked = send(signed_json(phone_, path, body, "trust.one"));
    ASSERT_EQ(revoked.status, 200) << revoked.raw;
    EXPECT_EQ(state_of("device.phone.one"), "revoked");
    EXPECT_EQ(state_of("device.phone.two"), "trusted");
    EXPECT_EQ(told_, std::vector<std::string>{"phone-self-revoke"});
    // Its session is gone with it: a second self-revocation fails the signature check.
    const auto again = send(signed_json(phone_, path, {{"accountRef", "account.42"}, {"action", "selfRevoke"}}, "trust.two"));
    EXPECT_NE(again.status, 200) << again.raw;
    EXPECT_EQ(state_of("device.phone.two"), "trusted");
    (void)other;
}

nlohmann::json manifest_message(const std::string& blob_id, const std::string& sha256, std::uint64_t byte_length,
                                std::uint64_t chunk_size, std::uint64_t chunk_count, std::string device = "device.phone.one") {
    return {{"protocolId", "vaskerune.continuity.sync.v1"},
            {"version", 1},
            {"messageType", "blobManifest"},
            {"accountRef", "account.42"},
            {"deviceId", device},
            {"manifest",
             {{"blobId", blob_id},
              {"sha256", sha256},
              {"byteLength", byte_length},
              {"chunkSize", chunk_size},
              {"chunkCount", chunk_count},
              {"fileName", "C:\\x\\..\\y.pdf"},
              {"mediaType", "application/pdf"}}}};
}

nlohmann::json chunk_message(const std::string& blob_id, std::uint64_t index, std::uint64_t offset,
                             const std::string& bytes) {
    return {{"protocolId", "vaskerune.continuity.sync.v1"},
            {"version", 1},
            {"messageType", "blobChunk"},
            {"accountRef", "account.42"},
            {"deviceId", "device.phone.one"},
            {"chunk",
             {{"blobId", blob_id},
              {"index", index},
              {"offset", offset},
              {"byteLength", bytes.size()},
              {"sha256", sha256_hex(bytes)},
              {"data", base64_encode(bytes)}}}};
}

TEST_F(DeviceServerPhoneAssets, ManifestLimitsAreByteExact) {
    const std::string path = "/v1/continuity/sync/blob/manifest";
    const std::string hash(64, 'a');
    struct Case {
        nlohmann::json message;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {manifest_message("blob.max", hash, 67108864, 1048576, 64), 202, ""},
        {manifest_message("blob.over", hash, 67108865, 1048576, 65), 400,
         "invalid_blob_manifest: file exceeds the 64 MiB transfer limit"},
        {manifest_message("blob.zero", hash, 10, 0, 1), 400,
         "invalid_blob_manifest: chunkSize must be between 1 and 1048576 bytes"},
        {manifest_message("blob.wide", hash, 10, 1048577, 1), 400,
         "invalid_blob_manifest: chunkSize must be between 1 and 1048576 bytes"},
        // Consistent, and far more chunks than one blob may have: refused before the store.
        {manifest_message("blob.many", hash, 16385, 1, 16385), 400,
         "invalid_blob_manifest: blob manifest chunk count exceeds the per-blob limit"},
        {manifest_message("blob.other", hash, 10, 10, 1, "device.phone.two"), 400,
         "invalid_blob_manifest: deviceId does not match the signed session"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto id = "manifest." + std::to_string(n++);
        const auto answer = send(signed_json(phone_, path, c.message, id));
        EXPECT_EQ(answer.status, c.status) << id << ": " << answer.raw;
        if (c.status != 202) {
            EXPECT_EQ(answer.body["error"], c.error) << id;
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_blob_manifests"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_blob_manifests WHERE file_name = 'y.pdf'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_blob_manifests"), 1);
    // The refusal is the sync state's last peer error.
    EXPECT_EQ(db().query_scalar<std::string>("SELECT last_peer_error_code FROM ombrel_sync_state").value_or(""),
              "invalid_blob_manifest");
}

TEST_F(DeviceServerPhoneAssets, ChunksAreSignedOverTheRebuiltMessage) {
    const std::string content = std::string(1048576, 'c') + "tail";
    const std::string first = content.substr(0, 1048576), second = content.substr(1048576);
    const std::string manifest_path = "/v1/continuity/sync/blob/manifest";
    const auto offered = send(signed_json(phone_, manifest_path,
                                          manifest_message("blob.file", sha256_hex(content), content.size(), 1048576, 2),
                                          "m.1"));
    ASSERT_EQ(offered.status, 202) << offered.raw;
    EXPECT_EQ(offered.body["missingChunkIndexes"], nlohmann::json::array({0, 1}));

    // One byte over the limit, with no header at all: refused on its size.
    const std::string chunk0 = "/v1/continuity/sync/blob/blob.file/chunks/0";
    const auto big = send(head("PUT", chunk0, 1048577) + "\r\n" + std::string(1048577, 'c'));
    EXPECT_EQ(big.body["error"], "invalid_blob_chunk: chunk exceeds the 1 MiB limit") << big.raw;
    // Signed over another offset than the desktop computes: refused.
    const auto wrong_offset = send(signed_request(phone_, "PUT", "/v1/continuity/sync/blob/blob.file/chunks/1",
                                                  chunk_message("blob.file", 1, 0, second), second, "c.0"));
    EXPECT_EQ(wrong_offset.status, 401) << wrong_offset.raw;
    // Exactly 1 MiB is accepted.
    const auto stored = send(signed_request(phone_, "PUT", chunk0, chunk_message("blob.file", 0, 0, first), first, "c.1"));
    ASSERT_EQ(stored.status, 202) << stored.raw.substr(0, 400);
    EXPECT_EQ(stored.body["missingChunkIndexes"], nlohmann::json::array({1}));
    EXPECT_EQ(stored.body["verified"], false);
    const auto last = send(signed_request(phone_, "PUT", "/v1/continuity/sync/blob/blob.file/chunks/1",
                                          chunk_message("blob.file", 1, 1048576, second), second, "c.2"));
    ASSERT_EQ(last.status, 202) << last.raw;
    EXPECT_EQ(last.body["complete"], true);
    EXPECT_EQ(last.body["verified"], true);
    // The artifact store holds it: complete, assembled from the two chunks.
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_blob_manifests WHERE blob_id = 'blob.file' AND status = 'complete'"),
              1);
    std::ifstream assembled(workspace_.root() / "files" / ".artifact-blobs" / "account.42" / sha256_hex("blob.file") /
                                "content",
                            std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(assembled), {}), content);
    // A chunk of a blob never offered fails in the offset step.
    const auto unknown = send(signed_request(phone_, "PUT", "/v1/continuity/sync/blob/blob.none/chunks/0",
                                             chunk_message("blob.none", 0, 0, "x"), "x", "c.3"));
    EXPECT_EQ(unknown.body["error"], "invalid_blob_chunk: blob manifest was not found for the authenticated account");
}

TEST_F(DeviceServerPhoneAssets, AWrongWholeFileHashLeavesNoManifest) {
    const std::string content = "the real bytes";
    const auto offered = send(signed_json(phone_, "/v1/continuity/sync/blob/manifest",
                                          manifest_message("blob.bad", sha256_hex("other bytes"), content.size(), 1024, 1),
                                          "m.bad"));
    ASSERT_EQ(offered.status, 202) << offered.raw;
    ASSERT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_blob_manifests"), 1);
    const auto answer = send(signed_request(phone_, "PUT", "/v1/continuity/sync/blob/blob.bad/chunks/0",
                                            chunk_message("blob.bad", 0, 0, content), content, "c.bad"));
    EXPECT_TRUE(answer.body["error"].get<std::string>().starts_with(
        "blob_integrity_failed: reconstructed file did not match its manifest and was discarded: "))
        << answer.raw;
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_blob_manifests"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_blob_manifests"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_blob_chunks"), 0);
}

TEST(BlobRouteReaders, ChunkPathsAndFileNames) {
    const auto split = parse_blob_chunk_path("/v1/continuity/sync/blob/a/b/chunks/+7");
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->blob_id, "a/b");
    EXPECT_EQ(split->index, 7u);
    for (const char* refused : {"/v1/continuity/sync/blob//chunks/0", "/v1/continuity/sync/blob/a/chunks/-1",
                                "/v1/continuity/sync/blob/a/chunks/7/", "/v1/continuity/sync/blob/a/chunks/18446744073709551616"})
        EXPECT_FALSE(parse_blob_chunk_path(refused).has_value()) << refused;
    struct Case {
        std::string name, cleaned;
    };
    // The last component that is not empty, "." or "..", walking back.
    const Case cases[] = {
        {"C:\\x\\..\\y.pdf", "y.pdf"},
        {"docs/../", "docs"},
        {"a/b/./..//", "b"},
        {"./../", "Transferred file"},
        {"", "Transferred file"},
        {"...", "..."},
        {"notes/.\x01.", "Transferred file"},
        {"\x01\x02", "Transferred file"},
        {" a\xc2\x85" "b ", " ab "},
        {std::string(200, 'n'), std::string(160, 'n')},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_transferred_file_name(c.name), c.cleaned) << c.name;
}

}  // namespace
}  // namespace orvel
