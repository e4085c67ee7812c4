// The vault inputs' array forms: where a short array fails, and the secret
// never echoed back in an error.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vault/vault_command_inputs.h"

namespace orvel {
namespace {

using nlohmann::json;

template <class Decoded>
std::string error_of(const Result<Decoded>& decoded) {
    return decoded ? std::string() : decoded.error();
}

TEST(CommandInputPositional, CreateVaultEntryLengthsAndDefaults) {
    const json full = json::array({"account.42", 7, "request-1", "openai", "Key", "sk-full", 3, true, "desktop-only"});
    const auto length = [](std::size_t n) {
        return "invalid length " + std::to_string(n) + ", expected struct CreateApiVaultEntryCommandInput with 9 elements";
    };
    // Provider, priority and isDefault have defaults, but syncPolicy after them is required.
    const std::pair<std::size_t, std::string> shorter[] = {{0, length(0)}, {3, length(4)}, {4, length(4)},
                                                           {5, length(5)}, {6, length(8)}, {7, length(8)},
                                                           {8, length(8)}, {9, ""}};
    for (const auto& [count, error] : shorter) {
        json array = json::array();
        for (std::size_t i = 0; i < count; ++i) array.push_back(full[i]);
        EXPECT_EQ(error_of(decode_create_vault_entry_input(array)), error) << count;
    }
    auto extra = full;
    extra.push_back("x");
    EXPECT_EQ(error_of(decode_create_vault_entry_input(extra)), "invalid length 10, expected fewer elements in array");

    const auto read = decode_create_vault_entry_input(full).value();
    EXPECT_EQ(read.intent.expected_authority_revision, 7);
    EXPECT_EQ(read.fields.provider, "openai");
    EXPECT_EQ(read.fields.secret, "sk-full");
    EXPECT_EQ(read.fields.priority, 3);
    EXPECT_TRUE(read.fields.is_default);

    // An array without provider, priority and isDefault other than null: their defaults.
    const auto least = decode_create_vault_entry_input(
                           json::array({"account.42", 7, "request-1", nullptr, "Key", "sk-least", 0, false, "sync"}))
                           .value();
    EXPECT_FALSE(least.fields.provider.has_value());
    const auto object = decode_create_vault_entry_input(json{{"expectedAccountRef", "account.42"},
                                                             {"expectedAuthorityRevision", 7},
                                                             {"requestId", "request-1"},
                                                             {"friendlyLabel", "Key"},
                                                             {"secret", "sk-object"},
                                                             {"syncPolicy", "sync"}})
                            .value();
    EXPECT_FALSE(object.fields.provider.has_value());
    EXPECT_EQ(object.fields.priority, 0);
    EXPECT_FALSE(object.fields.is_default);
}

TEST(CommandInputPositional, VaultSecretIsNeverEchoed) {
    // The secret one place late lands in priority (i64).
    const json shifted =
        json::array({"account.42", 7, "request-1", nullptr, "Key", "desktop-only", "sk-live-9f8e", false, "sync"});
    EXPECT_EQ(error_of(decode_create_vault_entry_input(shifted)),
              R"(invalid type: string "[redacted]", expected i64)");
    const json object{{"expectedAccountRef", "account.42"}, {"expectedAuthorityRevision", "sk-live-9f8e"}};
    EXPECT_EQ(error_of(decode_create_vault_entry_input(object)), R"(invalid type: string "[redacted]", expected i64)");
    // Other inputs keep naming what they found.
    EXPECT_EQ(error_of(decode_entry_revision_input(json::array({"account.42", "7", "r", "e", 1}))),
              R"(invalid type: string "7", expected i64)");
    // Elements are read before a surplus is judged.
    EXPECT_EQ(error_of(decode_entry_revision_input(json::array({"account.42", "7", "r", "e", 1, "x"}))),
              R"(invalid type: string "7", expected i64)");
    EXPECT_EQ(error_of(decode_retry_vault_cleanup_input(json::array({"account.42", 7, "r"}))),
              "invalid length 3, expected struct RetryApiVaultCleanupCommandInput with 4 elements");
    EXPECT_EQ(error_of(decode_mutate_node_agent_key_input(json::array({"account.42", 7, "r", "k", 2.0}))),
              "invalid type: floating point `2.0`, expected i64");
}

}  // namespace
}  // namespace orvel
