// The installation key through the real Secret Service, checked by openssl.
#include <fstream>

#include <gtest/gtest.h>

#include "account/account_test_support.h"
#include "core/base64.h"
#include "core/base64url.h"
#include "core/hex.h"
#include "fixtures/real_keyring_test.h"
#include "fixtures/temp_folder.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/installation_signing_key.h"
#include "ombrel/schema/ombrel_schema_migrations.h"
#include "platform/process.h"

namespace orvel {
namespace {

class InstallationKeyring : public testing::RealKeyringTest {};

TEST_F(InstallationKeyring, KeyPersistsAndOpensslVerifiesItsSignature) {
    // With no scope_ the body ends here, before store_ is dereferenced.
    if (!scope_) return;
    testing::TempFolder folder;
    std::filesystem::create_directories(folder.path() / "system");
    auto db = open_workspace_db(folder.path()).value();
    ASSERT_TRUE(db.execute("CREATE TABLE account_state (id TEXT, signed_in INTEGER, account_id INTEGER, updated_at TEXT)"));
    ASSERT_TRUE(run_ombrel_schema_migrations(db));
    InstallationSigningKeyStore keys(*store_);
    const auto ensured = ensure_installation_identity(db, true, keys);
    ASSERT_TRUE(ensured.has_value()) << ensured.error();
    const auto& identity = *ensured;
    // A second call must find the stored key again; a newly generated pair would carry another key
    // id.
    EXPECT_EQ(ensure_installation_identity(db, true, keys).value().public_key.key_id, identity.public_key.key_id);

    const auto key = with_installation_signing_key(identity, keys).value();
    const auto value = nlohmann::json::parse(R"({"b":1,"a":[true,null]})");
    const auto signature = sign_canonical_json_ed25519(value, key, identity.public_key.key_id).value();

    // The public key as SubjectPublicKeyInfo: the fixed Ed25519 prefix, then the 32 bytes.
    auto spki = hex_decode("302a300506032b6570032100").value();
    const auto raw = base64url_decode(identity.public_key.value).value();
    // The 12 prefix bytes and the 32 key bytes make 44, which base64 turns into 60 characters, so
    // the body of the PEM file fits on one line.
    spki.insert(spki.end(), raw.begin(), raw.end());
    // The streams here and below are temporaries, closed at the end of their statements, so
    // openssl reads complete files.
    std::ofstream(folder.path() / "key.pem") << "-----BEGIN PUBLIC KEY-----\n"
                                             << base64_encode(std::string_view(reinterpret_cast<const char*>(spki.data()), spki.size())) << "\n-----END PUBLIC KEY-----\n";
    // The value was parsed with b first. These are its canonical bytes, keys sorted and no spaces,
    // written out by hand, so the check does not rest on the signer's serializer.
    std::ofstream(folder.path() / "message", std::ios::binary) << R"({"a":[true,null],"b":1})";
    const auto sig = base64url_decode(signature["value"].get<std::string>()).value();
    std::ofstream(folder.path() / "signature", std::ios::binary)
        .write(reinterpret_cast<const char*>(sig.data()), static_cast<std::streamsize>(sig.size()));
    platform::ProcessSpec spec;
    // With -rawin openssl takes the message itself, since Ed25519 signs the message and not a
    // digest made beforehand.
    spec.argv = {"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", (folder.path() / "key.pem").string(), "-rawin",
                 "-in", (folder.path() / "message").string(), "-sigfile", (folder.path() / "signature").string()};
    const auto verified = platform::run_process(spec).value();
    EXPECT_TRUE(verified.succeeded()) << verified.standard_output << verified.standard_error;
    // The key lives in the Secret Service, outside the temp folder, so removing the folder would
    // leave it behind.
    ASSERT_TRUE(keys.delete_key(identity.keyring_account));
}

}  // namespace
}  // namespace orvel
