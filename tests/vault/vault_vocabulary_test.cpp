#include "vault/vault_vocabulary.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/sha256.h"
#include "vault/vault_identifiers.h"

namespace orvel {
namespace {

const std::string kHex32 = "0123456789abcdef0123456789abcdef";

std::string code_of(const Status& status) { return status ? "ok" : status.error(); }
template <class T>
std::string code_of(const Result<T>& result) {
    return result ? "ok" : result.error();
}

TEST(VaultVocabulary, IdentifiersFollowTheirExactShapes) {
    struct Case {
        std::string text;
        std::string entry, request;
    };
    const Case cases[] = {
        {"vault.entry." + kHex32, "ok", "ok"},
        {"vault.entry.0123456789ABCDEF0123456789abcdef", "vault_entry_id_invalid", "ok"},
        {"vault.entry." + kHex32.substr(1), "vault_entry_id_invalid", "ok"},
        {"vault.entry." + kHex32 + "0", "vault_entry_id_invalid", "ok"},
        {" vault.entry." + kHex32, "vault_entry_id_invalid", "ok"},
        {"3f2a1c4e-9b7d-4e21-8a55-0c6d2b9f1e77", "vault_entry_id_invalid", "ok"},
        // The same UUID without hyphens is 32 letters and digits: secret-shaped.
        {"3f2a1c4e9b7d4e218a550c6d2b9f1e77", "vault_entry_id_invalid", "vault_request_id_invalid"},
        {"abcdefg", "vault_entry_id_invalid", "vault_request_id_invalid"},
        {"  abcdefgh  ", "vault_entry_id_invalid", "ok"},
        {"req/12345", "vault_entry_id_invalid", "vault_request_id_invalid"},
        {std::string(129, 'a') + "-", "vault_entry_id_invalid", "vault_request_id_invalid"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(code_of(validate_vault_entry_id(c.text)), c.entry) << c.text;
        EXPECT_EQ(code_of(validate_vault_request_id(c.text)), c.request) << c.text;
    }
    EXPECT_EQ(code_of(validate_vault_legacy_id("vault.legacy." + kHex32)), "ok");
    EXPECT_EQ(code_of(validate_vault_legacy_id("vault.legacy.0123456789ABCDEF0123456789ABCDEF")),
              "vault_legacy_id_invalid");
    EXPECT_EQ(code_of(validate_vault_sync_entry_id("vault.entry.")), "vault_sync_entry_id_invalid");
    EXPECT_EQ(code_of(validate_vault_sync_entry_id("vault.entry.A")), "ok");
    EXPECT_EQ(code_of(validate_vault_sync_entry_id("vault.entry." + std::string(148, 'x'))), "ok");
    EXPECT_EQ(code_of(validate_vault_sync_entry_id("vault.entry." + std::string(149, 'x'))),
              "vault_sync_entry_id_invalid");
    EXPECT_EQ(code_of(validate_vault_sync_entry_id("vault.entry.a b")), "vault_sync_entry_id_invalid");
}

TEST(VaultVocabulary, SecretShapeCatchesPrefixesInAnyCaseAndLongAlphanumericRuns) {
    const std::pair<std::string, bool> cases[] = {
        {"sk-abc", true},          {"SK-ABC", true},         {"sk_live", true},       {"xai-1", true},
        {"ghp_x", true},           {"gho_x", true},          {"AIzaSy", true},        {"Bearer token", true},
        {"eyJhbGciOi", true},      {"api_key=x", true},      {"APIKEY=x", true},      {"access_token=x", true},
        {"refresh_token=x", true}, {std::string(23, 'a'), false}, {std::string(24, 'a'), true},
        {"Work key 2", false},     {"bearer", false},
    };
    for (const auto& [text, shaped] : cases) EXPECT_EQ(looks_like_secret(text), shaped) << text;
}

TEST(VaultVocabulary, TextFieldsAreTrimmedBoundedAndFreeOfControlsAndSecrets) {
    EXPECT_EQ(validate_vault_text_field("friendly_label", "  Work key  ", 120).value(), "Work key");
    const std::string two_byte = "\xC3\xA9";
    EXPECT_TRUE(validate_vault_text_field("friendly_label", std::string(118, 'a') + two_byte, 120).has_value());
    for (const std::string& bad : {std::string(""), std::string("   "), std::string(119, 'a') + two_byte,
                                  std::string("a\x01" "b"), std::string("a\x7f" "b"),
                                  // U+0085 is white space at the ends but a control inside.
                                  std::string("a\xC2\x85" "b"), std::string("a\xC2\x9F" "b"), std::string("Bearer abc"), std::string("SK-PROJ-1")})
        EXPECT_EQ(code_of(validate_vault_text_field("friendly_label", bad, 120)),
                  "vault_friendly_label_invalid_or_secret_shaped")
            << bad;
    EXPECT_EQ(code_of(validate_vault_text_field("quota_detail", "x\x1f", 160)),
              "vault_quota_detail_invalid_or_secret_shaped");
    EXPECT_EQ(code_of(validate_vault_priority(10000)), "ok");
    EXPECT_EQ(code_of(validate_vault_priority(10001)), "vault_priority_invalid");
    EXPECT_EQ(code_of(validate_vault_priority(-1)), "vault_priority_invalid");
    EXPECT_EQ(code_of(validate_vault_timestamp("2026-01-02T03:04:05+01:30")), "ok");
    EXPECT_EQ(code_of(validate_vault_timestamp("2026-01-02 03:04:05Z")), "ok");
    EXPECT_EQ(code_of(validate_vault_timestamp("2026-01-02")), "vault_timestamp_invalid");
    EXPECT_EQ(code_of(validate_vault_timestamp("2026-01-02T03:04:05")), "vault_timestamp_invalid");
}

TEST(VaultVocabulary, CapabilitiesAndScopesNormalise) {
    EXPECT_EQ(normalize_vault_capabilities({"chat", "Chat", "chat", "tools"}).value(),
              (std::vector<std::string>{"Chat", "chat", "tools"}));
    EXPECT_EQ(code_of(normalize_vault_capabilities(std::vector<std::string>(33, "chat"))), "vault_capabilities_invalid");
    EXPECT_EQ(code_of(normalize_vault_capabilities({"a:b"})), "vault_capability_invalid");
    EXPECT_EQ(parse_vault_capabilities_json(R"(["b","a"]  )").value(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(code_of(parse_vault_capabilities_json("[1]")), "vault_capabilities_storage_invalid");
    EXPECT_EQ(code_of(parse_vault_capabilities_json(R"(["a"] x)")), "vault_capabilities_storage_invalid");
}

TEST(VaultVocabulary, SyncWordsTranslateOneWayOnly) {
    const std::pair<std::string, std::string> policies[] = {
        {"local-device-only", "local-device-only"},
        {"desktop-only", "desktop-only"},
        {"mobile-only", "mobile-only"},
        {"shared-orvel-devices", "shared-metadata"},
        {"trusted-device-encrypted-sync", "encrypted-trusted-device-sync-pending-grant"},
        {"shared-metadata", "vault_sync_policy_invalid"},
        {"encrypted-trusted-device-sync-pending-grant", "vault_sync_policy_invalid"},
    };
    for (const auto& [received, stored] : policies) {
        auto mapped = normalize_vault_sync_policy(received);
        EXPECT_EQ(mapped ? *mapped : mapped.error(), stored) << received;
    }
    const std::pair<std::string, std::string> health[] = {
        {"unverified", "unverified"}, {"unknown", "unverified"}, {"healthy", "verified"},
        {"degraded", "degraded"},     {"invalid", "unavailable"}, {"revoked", "revoked"},
        {"verified", "vault_sync_health_state_invalid"},
    };
    for (const auto& [received, stored] : health) {
        auto mapped = map_vault_sync_health_state(received);
        EXPECT_EQ(mapped ? *mapped : mapped.error(), stored) << received;
    }
    const std::pair<std::string, std::string> statuses[] = {
        {"active", "active"}, {"expired", "disabled"}, {"revoked", "revoked"}, {"deleted", "tombstoned"},
        {"tombstoned", "vault_sync_status_invalid"},
    };
    for (const auto& [received, stored] : statuses) {
        auto mapped = map_vault_sync_status(received);
        EXPECT_EQ(mapped ? *mapped : mapped.error(), stored) << received;
    }
    const std::pair<std::string, std::string> secret_states[] = {
        {"local-device-only", "local-only"}, {"desktop-only", "local-only"}, {"mobile-only", "unavailable"},
        {"shared-metadata", "not-applicable"}, {"encrypted-trusted-device-sync-pending-grant", "pending-grant"},
        {"anything", "local-only"},
    };
    for (const auto& [policy, state] : secret_states) EXPECT_EQ(secret_sync_state_for_policy(policy), state);
    EXPECT_EQ(code_of(validate_vault_sync_policy("Desktop-only")), "vault_sync_policy_invalid");
}

TEST(VaultVocabulary, CatalogResolvesAliasesAndTheCoreRoute) {
    const std::pair<std::string, std::string> cases[] = {
        {"OpenAI Codex", "openai"},       {"x.ai", "grok"},           {"Grok / xAI", "grok"},
        {"Claude", "anthropic"},          {"Google Gemini", "gemini"}, {"ElevenLabs BYOK", "elevenlabs"},
        {"Brave Search", "brave-search"}, {"", "vault_provider_unknown_choose_provider"},
        {"mistral", "vault_provider_unknown_choose_provider"},
    };
    for (const auto& [text, id] : cases) {
        auto resolved = resolve_vault_provider(text);
        EXPECT_EQ(resolved ? resolved->provider_id : resolved.error(), id) << text;
    }
    EXPECT_EQ(resolve_vault_provider("openai").value().capabilities.size(), 9u);
    EXPECT_FALSE(resolve_core_provider_route("Claude").has_value());
    EXPECT_EQ(resolve_core_provider_route("x.ai"), "grok");
}

TEST(VaultVocabulary, ProviderDetectionPrefersTheLongerPublishedPrefixes) {
    const std::pair<std::string, std::string> cases[] = {
        {"  sk-ant-api03-abc  ", "anthropic"},
        {"SK-ANT-API03-ABC", "vault_provider_auto_detection_failed_choose_provider"},
        {"sk-or-", "openrouter"},
        {"sk-or-v1-abc", "openrouter"},
        {"sk-proj-abc", "openai"},
        {"xai-abc", "grok"},
        {"AIzaSyabc", "gemini"},
        {"XAI-abc", "vault_provider_auto_detection_failed_choose_provider"},
        {"aiza-abc", "vault_provider_auto_detection_failed_choose_provider"},
        {"ELEVENLABS-x", "elevenlabs"},
        {"El_abc", "elevenlabs"},
        {"Deepgram-x", "deepgram"},
        {"dG_abc", "deepgram"},
        {"honcho-x", "honcho"},
        {"HCH-abc", "honcho"},
        {"MEM0-x", "mem0"},
        {"mem0x", "vault_provider_auto_detection_failed_choose_provider"},
        {"\tsk-abc\n", "openai"},
        {"Sk-abc", "vault_provider_auto_detection_failed_choose_provider"},
        {"plain-key", "vault_provider_auto_detection_failed_choose_provider"},
        {"   ", "vault_provider_auto_detection_failed_choose_provider"},
        {"", "vault_provider_auto_detection_failed_choose_provider"},
    };
    for (const auto& [key, id] : cases) {
        auto detected = detect_vault_provider_from_key(key);
        EXPECT_EQ(detected ? detected->provider_id : detected.error(), id) << key;
    }
}

TEST(VaultVocabulary, RequestHashIsTheCanonicalJsonDigest) {
    const auto a = hash_vault_request_metadata(nlohmann::json::parse(R"({"b":1,"a":"x"})")).value();
    const auto b = hash_vault_request_metadata(nlohmann::json::parse(R"({"a":"x","b":1})")).value();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, sha256_hex(std::string_view(R"({"a":"x","b":1})")));
}

TEST(VaultIdentifiers, MakersHaveTheirPrefixesAndLengths) {
    const std::tuple<std::string (*)(), std::string_view, std::size_t> makers[] = {
        {&new_vault_entry_id, "vault.entry.", 44},           {&new_vault_secret_ref, "vault.secret.", 45},
        {&new_vault_receipt_id, "vault.receipt.", 46},       {&new_vault_agent_key_id, "vault.agent.key.", 48},
        {&new_vault_agent_receipt_id, "vault.agent.receipt.", 52}, {&new_vault_agent_secret_ref, "vault.agent.secret.", 51},
        {&new_vault_device_id, "orvel.desktop.", 46},
    };
    for (const auto& [make, prefix, length] : makers) {
        const auto first = make();
        EXPECT_EQ(first.size(), length);
        EXPECT_TRUE(first.starts_with(prefix)) << first;
        EXPECT_NE(first, make());
    }
    const auto digest = new_salted_secret_digest("secret-one");
    EXPECT_EQ(salted_secret_digest("secret-one", digest.salt), digest.digest);
    EXPECT_NE(new_salted_secret_digest("secret-one").digest, digest.digest);
    const auto request = vault_continuity_request_id("import", "event.1");
    EXPECT_EQ(request.size(), 45u);
    EXPECT_EQ(request, "request.vault.import." + sha256_hex(std::string_view("import:event.1")).substr(0, 24));
}

}  // namespace
}  // namespace orvel
