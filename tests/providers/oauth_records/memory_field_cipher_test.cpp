#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "core/base64url.h"
#include "memory/cipher/memory_field_cipher.h"
#include "platform/credential_store.h"

namespace orvel {
namespace {

class MemoryFieldCipherTest : public ::testing::Test {
protected:
    std::shared_ptr<platform::MemoryCredentialStore> store_ = std::make_shared<platform::MemoryCredentialStore>();
    platform::ScopedCredentialStoreForTesting scope_{store_};
};

TEST(MemoryFieldBinding, IsCompactJsonWithSortedKeysAndMinimalEscapes) {
    const MemoryFieldBinding binding{"mem\"1", "ev\\2\n", {"tokenPayload", "é"}, 3};
    EXPECT_EQ(memory_field_binding_json(binding),
              R"({"eventId":"ev\\2\n","fieldNames":["tokenPayload","é"],"memoryId":"mem\"1","revision":3})");
}

TEST_F(MemoryFieldCipherTest, KeyIsCreatedOnceStoredAsBase64urlAndNamedByItsHash) {
    auto first = get_or_create_field_cipher_key("SVC", "account:1:x", "key.ns").value();
    auto again = get_or_create_field_cipher_key("SVC", "account:1:x", "key.ns").value();
    EXPECT_EQ(first.key, again.key);
    EXPECT_EQ(first.key_id, again.key_id);
    EXPECT_TRUE(first.key_id.starts_with("key.ns."));
    EXPECT_EQ(first.key_id.size(), std::string("key.ns.").size() + 24);
    const auto stored = store_->load("SVC", "account:1:x").value();
    EXPECT_EQ(base64url_decode(stored).value(), std::vector<std::uint8_t>(first.key.begin(), first.key.end()));
    auto other = get_or_create_field_cipher_key("SVC", "account:2:x", "key.ns").value();
    EXPECT_NE(other.key, first.key);
}

TEST_F(MemoryFieldCipherTest, ConcurrentFirstUsesAgreeOnOneKey) {
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ids.size(); ++i)
        threads.emplace_back([&, i] { ids[i] = get_or_create_field_cipher_key("SVC", "acc", "ns").value().key_id; });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
}

TEST_F(MemoryFieldCipherTest, RefusesBlankArgumentsAndBadStoredKeys) {
    EXPECT_EQ(get_or_create_field_cipher_key(" ", "a", "n").error(), "field cipher keyring service is required");
    EXPECT_EQ(get_or_create_field_cipher_key("s", "", "n").error(), "field cipher keyring account is required");
    EXPECT_EQ(get_or_create_field_cipher_key("s", "a", "\t").error(), "field cipher key id namespace is required");
    ASSERT_TRUE(store_->store("s", "bad", "not base64!").has_value());
    EXPECT_EQ(get_or_create_field_cipher_key("s", "bad", "n").error(), "memory field cipher key encoding is invalid");
    ASSERT_TRUE(store_->store("s", "short", base64url_encode(std::string(16, 'k'))).has_value());
    EXPECT_EQ(get_or_create_field_cipher_key("s", "short", "n").error(), "memory field cipher key length is invalid");
    store_->inject_failure(platform::CredentialOperation::store,
                           {platform::CredentialErrorKind::write_failed, "locked"});
    EXPECT_EQ(get_or_create_field_cipher_key("s", "new", "n").error(), "field cipher keyring write failed: locked");
    store_->inject_failure(platform::CredentialOperation::load,
                           {platform::CredentialErrorKind::store_unavailable, "no bus"});
    EXPECT_EQ(get_or_create_field_cipher_key("s", "new", "n").error(), "field cipher keyring unavailable: no bus");
}

TEST_F(MemoryFieldCipherTest, TheMemoryKeyEntryIsNamedByTheTrimmedScope) {
    const auto first = open_memory_field_cipher(" account.42 ").value();
    const auto stored = store_->load("ORVEL_OS_MEMORY_FIELD_CIPHER", "memory-fields-account.42").value();
    EXPECT_EQ(stored.size(), 43u);
    EXPECT_EQ(store_->entry_count(), 1u);
    EXPECT_TRUE(std::regex_match(first.key_id, std::regex("key\\.memory\\.fields\\.[0-9a-f]{24}")));
    EXPECT_EQ(open_memory_field_cipher("account.42").value().key_id, first.key_id);
    EXPECT_EQ(get_or_create_field_cipher_key(" ORVEL_OS_MEMORY_FIELD_CIPHER\t", " memory-fields-account.42 ",
                                             " key.memory.fields ")
                  .value()
                  .key_id,
              first.key_id);
    EXPECT_EQ(open_memory_field_cipher(" \n").error(), "memory field cipher account scope is required");
}

TEST_F(MemoryFieldCipherTest, AStoredKeyThatDoesNotDecodeIsNeverReplaced) {
    struct Case {
        std::string secret;
        const char* error;
    };
    const Case cases[] = {
        {"", "memory field cipher key length is invalid"},
        {base64url_encode(std::string(31, 'k')), "memory field cipher key length is invalid"},
        {base64url_encode(std::string(33, 'k')), "memory field cipher key length is invalid"},
        {base64url_encode(std::string(32, 'k')) + "=", "memory field cipher key encoding is invalid"},
        {"+" + base64url_encode(std::string(32, 'k')).substr(1), "memory field cipher key encoding is invalid"},
        {"/" + base64url_encode(std::string(32, 'k')).substr(1), "memory field cipher key encoding is invalid"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(store_->store("ORVEL_OS_MEMORY_FIELD_CIPHER", "memory-fields-account.7", c.secret).has_value());
        EXPECT_EQ(open_memory_field_cipher("account.7").error(), c.error) << c.secret;
        EXPECT_EQ(store_->load("ORVEL_OS_MEMORY_FIELD_CIPHER", "memory-fields-account.7").value(), c.secret);
    }
}

TEST_F(MemoryFieldCipherTest, EnvelopeOpensOnlyUnderItsKeyAndBinding) {
    const auto cipher = get_or_create_field_cipher_key("SVC", "acc", "ns").value();
    const MemoryFieldBinding binding{"m", "e", {"f"}, 1};
    const auto envelope = seal_memory_cipher_envelope(cipher, binding, std::string_view("secret ✓")).value();
    EXPECT_EQ(envelope.algorithm, "A256GCM");
    EXPECT_EQ(envelope.key_id, cipher.key_id);
    EXPECT_EQ(open_memory_cipher_envelope(cipher, binding, envelope).value(), "secret ✓");
    EXPECT_NE(seal_memory_cipher_envelope(cipher, binding, std::string_view("secret ✓")).value().nonce, envelope.nonce);

    auto other_binding = binding;
    other_binding.revision = 2;
    EXPECT_EQ(open_memory_cipher_envelope(cipher, other_binding, envelope).error(),
              "memory field decryption failed authentication");

    struct Case {
        void (*edit)(MemoryCipherEnvelope&);
        const char* error;
    };
    const Case cases[] = {
        {[](MemoryCipherEnvelope& e) { e.algorithm = "A128GCM"; }, "memory sealed fields do not match the active cipher key"},
        {[](MemoryCipherEnvelope& e) { e.key_id += "x"; }, "memory sealed fields do not match the active cipher key"},
        {[](MemoryCipherEnvelope& e) { e.nonce = "***"; }, "memory sealed nonce is invalid"},
        {[](MemoryCipherEnvelope& e) { e.nonce = base64url_encode(std::string_view("short")); },
         "memory sealed nonce length is invalid"},
        {[](MemoryCipherEnvelope& e) { e.ciphertext = "="; }, "memory sealed ciphertext is invalid"},
        {[](MemoryCipherEnvelope& e) { e.ciphertext_hash = std::string(64, '0'); }, "memory sealed ciphertext hash mismatch"},
    };
    for (const auto& c : cases) {
        auto edited = envelope;
        c.edit(edited);
        EXPECT_EQ(open_memory_cipher_envelope(cipher, binding, edited).error(), c.error);
    }
}

}  // namespace
}  // namespace orvel
