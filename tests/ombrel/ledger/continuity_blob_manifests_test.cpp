#include "ombrel/ledger/continuity_blob_manifests.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "continuity_ledger_fixture.h"
#include "ombrel/crypto/continuity_crypto_errors.h"
#include "ombrel/crypto/continuity_field_bindings.h"
#include "ombrel/crypto/field_at_rest.h"

namespace orvel {
namespace {

using ContinuityBlobManifests = testing::ContinuityLedgerWorkspace;

nlohmann::json manifest(std::string blob_id = "blob.one") {
    return {{"accountRef", "account.42"}, {"blobId", blob_id}, {"sha256", std::string(64, 'a')},
            {"byteLength", 10},           {"chunkSize", 4},    {"chunkCount", 3},
            {"fileName", "photo.jpg"},    {"mediaType", "image/jpeg"}};
}

TEST_F(ContinuityBlobManifests, RefusalsWriteNothing) {
    struct Case {
        const char* name;
        nlohmann::json input;
        std::string error;
    };
    auto with = [](const char* member, nlohmann::json value) {
        auto m = manifest();
        m[member] = std::move(value);
        return m;
    };
    auto without = [](const char* member) {
        auto m = manifest();
        m.erase(member);
        return m;
    };
    const Case cases[] = {
        {"array", nlohmann::json::array(), "Continuity blob manifest requires accountRef"},
        {"string", "blob", "Continuity blob manifest requires accountRef"},
        {"other account", with("accountRef", "account.7"),
         "account_authority_denied: request belongs to another account"},
        {"Data in encryption", with("encryption", {{"Data", "x"}}),
         "Continuity blob manifest must not contain raw blob bytes"},
        {"DATA deep in an array", with("extra", {1, {{"DATA", 1}}}),
         "Continuity blob manifest must not contain raw blob bytes"},
        {"too large", with("note", std::string(65536, 'n')),
         "Continuity blob manifest exceeds the bounded metadata size"},
        {"empty blob id", with("blobId", ""), "Continuity blob manifest requires blobId"},
        {"upper-case hash", with("sha256", std::string(64, 'A')),
         "Continuity blob manifest sha256 must be a SHA-256 hash"},
        {"no size", without("byteLength"), "Continuity blob manifest requires byteLength"},
        {"negative chunks", with("chunkCount", -1), "Continuity blob manifest sizes must be non-negative"},
    };
    for (const auto& c : cases) {
        const auto refused = accept_continuity_blob_manifest(db(), data_keys_, c.input, "2026-03-01T08:00:00Z");
        EXPECT_EQ(refused ? "" : refused.error(), c.error) << c.name;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_blob_manifests"), 0);
}

TEST_F(ContinuityBlobManifests, StoresOnlyTheMetadataSealed) {
    auto input = manifest();
    input.erase("byteLength");
    input["byteLength"] = 2.5;
    input["totalBytes"] = 10;
    input["encryption"] = {{"mode", "aes-gcm"}, {"keyId", 7}, {"nonce", "n"}};
    ASSERT_TRUE(accept_continuity_blob_manifest(db(), data_keys_, input, "2026-03-01T08:00:00Z"));
    struct Row {
        std::optional<std::string> file_name, media_type;
        std::int64_t size, chunks;
        std::string manifest, encryption, created_at;
    };
    auto read_row = [this] {
        return db()
            .query_one("SELECT file_name, media_type, byte_length, chunk_count, manifest_json, encryption_json, "
                       "created_at FROM ombrel_continuity_blob_manifests",
                       [](const db::Statement& r) {
                           return Row{r.column_optional_text(0), r.column_optional_text(1),
                                      r.column<std::int64_t>(2), r.column<std::int64_t>(3), r.column_text(4),
                                      r.column_text(5), r.column_text(6)};
                       })
            .value();
    };
    const auto row = read_row();
    EXPECT_EQ(row.file_name, std::nullopt);
    EXPECT_EQ(row.media_type, "image/jpeg");
    EXPECT_EQ(row.size, 10);
    EXPECT_EQ(row.chunks, 3);
    auto binding = blob_manifest_binding("blob.one", "manifest");
    binding.account_ref = "account.42";
    EXPECT_EQ(open_field_at_rest(db(), data_keys_, binding, row.manifest).value(),
              R"({"accountRef":"account.42","blobId":"blob.one","byteLength":10,"chunkCount":3,)"
              R"("encryption":{"keyId":null,"mode":"aes-gcm"},"fileName":"photo.jpg","mediaType":"image/jpeg",)"
              R"("sha256":")" + std::string(64, 'a') + R"("})");
    binding.field = "encryption";
    EXPECT_EQ(open_field_at_rest(db(), data_keys_, binding, row.encryption).value(),
              R"({"keyId":null,"mode":"aes-gcm"})");

    // Again for the same blob: one row, the first creation time.
    auto zero = manifest();
    zero["byteLength"] = 0;
    zero.erase("chunkCount");
    ASSERT_TRUE(accept_continuity_blob_manifest(db(), data_keys_, zero, "2026-03-01T09:00:00Z"));
    const auto again = read_row();
    EXPECT_EQ(again.created_at, "2026-03-01T08:00:00Z");
    EXPECT_EQ(again.size, 0);
    EXPECT_EQ(again.chunks, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ombrel_continuity_blob_manifests"), 1);
}

TEST_F(ContinuityBlobManifests, RecentManifestsInPagesOfFour) {
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(accept_continuity_blob_manifest(db(), data_keys_, manifest(fmt::format("blob.{}", i)),
                                                    fmt::format("2026-03-01T08:00:0{}Z", i)));
    auto four = read_recent_continuity_blob_manifests(db(), data_keys_).value();
    EXPECT_FALSE(four.more);
    EXPECT_EQ(four.manifests.size(), 4u);
    for (int i = 4; i < 6; ++i)
        ASSERT_TRUE(accept_continuity_blob_manifest(db(), data_keys_, manifest(fmt::format("blob.{}", i)),
                                                    fmt::format("2026-03-01T08:00:0{}Z", i)));
    auto six = read_recent_continuity_blob_manifests(db(), data_keys_).value();
    EXPECT_TRUE(six.more);
    ASSERT_EQ(six.manifests.size(), 4u);
    EXPECT_EQ(six.manifests[0]["blobId"], "blob.5");
    EXPECT_EQ(six.manifests[3]["blobId"], "blob.2");

    // One unreadable manifest among the newest fails the whole read.
    struct Damage {
        std::string account;
        std::string text;
        std::string error;
    };
    const Damage damages[] = {
        {"account.7", "{}", std::string(kContinuityAuthenticationFailed)},
        {"account.42", "not json", "Unable to decode continuity blob manifest: "},
    };
    const auto stored = db().query_scalar<std::string>(
                                "SELECT manifest_json FROM ombrel_continuity_blob_manifests WHERE blob_id = 'blob.3'")
                            .value();
    for (const auto& damage : damages) {
        auto binding = blob_manifest_binding("blob.3", "manifest");
        binding.account_ref = damage.account;
        const auto sealed = seal_field_at_rest(db(), data_keys_, binding, damage.text).value();
        ASSERT_TRUE(db().run("UPDATE ombrel_continuity_blob_manifests SET manifest_json = ?1 WHERE blob_id = 'blob.3'",
                             sealed));
        const auto read = read_recent_continuity_blob_manifests(db(), data_keys_);
        ASSERT_FALSE(read) << damage.text;
        EXPECT_TRUE(read.error().starts_with(damage.error)) << read.error();
    }
    ASSERT_TRUE(db().run("UPDATE ombrel_continuity_blob_manifests SET manifest_json = ?1 WHERE blob_id = 'blob.3'",
                         stored));
    workspace_.sign_out();
    EXPECT_EQ(read_recent_continuity_blob_manifests(db(), data_keys_).error(), kAccountAuthoritySignInRequired);
}

}  // namespace
}  // namespace orvel
