/*
 * Checks how a quarn account's identity, runtime settings and provider state are validated, stored
 * and turned into JSON. Tests that need storage open a fresh workspace and go through the store's
 * own functions, dropping to raw SQL to plant rows or to see what a column really holds. Refusals
 * are compared by their full error text, so the wording of a message is fixed here as firmly as
 * the limit it reports. Steps inside a test are ordered: defaults are read before updates
 * overwrite them, and the last test changes a captured variable to alter what the open store sees.
 */
#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "quarn/quarn_test_workspace.h"
#include "quarn/store/quarn_identity.h"
#include "quarn/store/quarn_provider_state.h"
#include "quarn/store/quarn_runtime_settings.h"

namespace orvel {
namespace {

using testing::QuarnTestWorkspace;

// Seeded values are read first, since the accepted update further down replaces them. Refused
// updates come in between, and the final one has to succeed on the same store after all those
// failures.
TEST(QuarnIdentity, UpdateValidatesBytesSealsAndReadsBack) {
    QuarnTestWorkspace workspace;
    auto store = workspace.open();
    auto seeded = read_quarn_identity(store);
    ASSERT_TRUE(seeded) << seeded.error();
    EXPECT_EQ(seeded->display_name, "Quarn");
    EXPECT_EQ(seeded->personality, "Direct, proof-first, local-control oriented.");

    struct Case {
        QuarnIdentityUpdate update;
        std::string error;
    };
    const std::string two_byte(61, ' ');
    std::string umlauts;
    // Each character here takes two bytes, so 61 of them make 122 bytes. That is far below 120
    // characters yet must be refused, which shows that the display name is measured in bytes,
    // unlike the model name in the settings.
    for (int i = 0; i < 61; ++i) umlauts += "\xC3\xA4";
    // The fields are display name, avatar, voice and personality, in that order, and each case
    // breaks one rule while the rest stay valid. Lengths sit one past the limit, such as 121 for
    // 120, and the blank entries show that whitespace alone counts as missing for the two required
    // fields.
    const Case cases[] = {
        {{std::string(121, 'a'), {}, {}, "p"}, "Quarn display name exceeds 120 characters"},
        {{umlauts, {}, {}, "p"}, "Quarn display name exceeds 120 characters"},
        {{"   ", {}, {}, "p"}, "Quarn display name is required"},
        {{"n", std::string(2001, 'a'), {}, "p"}, "Value exceeds 2000 characters"},
        {{"n", {}, std::string(301, 'v'), "p"}, "Value exceeds 300 characters"},
        {{"n", {}, {}, " \t"}, "Quarn personality is required"},
        {{"n", {}, {}, std::string(2001, 'p')}, "Quarn personality exceeds 2000 characters"},
    };
    for (const auto& c : cases) {
        auto result = update_quarn_identity_row(store, c.update);
        // Stops the test when an update is wrongly accepted, because the next line reads the
        // error, which a successful result doesn't hold.
        ASSERT_FALSE(result) << c.error;
        EXPECT_EQ(result.error(), c.error);
    }

    // The padded name is 123 bytes long and still passes, so trimming has to happen before the
    // length check. An avatar made of spaces ends up absent instead of being stored as an empty
    // string.
    auto updated = update_quarn_identity_row(store, {"  " + std::string(120, 'N') + " ", "   ", " warm ", " calm "});
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(updated->display_name, std::string(120, 'N'));
    EXPECT_FALSE(updated->avatar_uri);
    EXPECT_EQ(updated->voice, "warm");
    EXPECT_EQ(updated->personality, "calm");
    // Looks at the row directly, since the returned struct shows readable values. Name and
    // personality columns hold a marker, and the voice column is NULL although "warm" was saved.
    // The coalesce calls are needed because joining NULL to text in SQL makes the whole result
    // NULL.
    EXPECT_EQ(testing::text(store.connection, "SELECT display_name || '|' || coalesce(avatar_uri, 'NULL') || '|' || "
                                              "coalesce(voice, 'NULL') || '|' || personality FROM quarn_identity"),
              "[sealed]|NULL|NULL|[sealed]");
    // The timestamps are copied from the result because they differ from run to run; all other
    // text, including key order and the null avatar, is compared literally.
    EXPECT_EQ(to_compact_json(quarn_identity_json(*updated)),
              "{\"id\":\"quarn\",\"displayName\":\"" + std::string(120, 'N') +
                  "\",\"avatarUri\":null,\"voice\":\"warm\",\"personality\":\"calm\",\"createdAt\":\"" +
                  updated->created_at + "\",\"updatedAt\":\"" + updated->updated_at + "\"}");
}

// Sets just the model and leaves the other fields at the struct's defaults. The bounds test relies
// on those defaults being valid, as otherwise a value on the edge would be refused for some other
// field.
QuarnRuntimeSettings valid_quarn_settings() {
    QuarnRuntimeSettings settings;
    settings.model = "openai/gpt-4.1-mini";
    return settings;
}

TEST(QuarnRuntimeSettings, EveryBoundIsCheckedAtBothEdges) {
    struct Bound {
        // A pointer to member lets one loop write a different field in each row of the table. A
        // new bounded field needs just another row.
        std::int64_t QuarnRuntimeSettings::* member;
        std::int64_t low, high;
        std::string message;
    };
    const Bound bounds[] = {
        {&QuarnRuntimeSettings::max_context_messages, 1, 80, "Quarn context message limit must be between 1 and 80"},
        {&QuarnRuntimeSettings::iteration_limit, 1, 1000, "Quarn iteration limit must be between 1 and 1000"},
        {&QuarnRuntimeSettings::tool_batch_limit, 1, 256, "Quarn tool batch limit must be between 1 and 256"},
        {&QuarnRuntimeSettings::tool_concurrency, 1, 32, "Quarn tool concurrency must be between 1 and 32"},
        {&QuarnRuntimeSettings::tool_timeout_seconds, 1, 3600, "Quarn tool timeout must be between 1 and 3600"},
        {&QuarnRuntimeSettings::provider_timeout_seconds, 1, 1800,
         "Quarn provider timeout must be between 1 and 1800"},
        {&QuarnRuntimeSettings::run_timeout_seconds, 1, 86400, "Quarn run timeout must be between 1 and 86400"},
        {&QuarnRuntimeSettings::no_progress_repeat_limit, 1, 20,
         "Quarn no-progress repeat limit must be between 1 and 20"},
        {&QuarnRuntimeSettings::invalid_tool_retry_limit, 1, 20,
         "Quarn invalid-tool retry limit must be between 1 and 20"},
        {&QuarnRuntimeSettings::malformed_args_retry_limit, 1, 20,
         "Quarn malformed-arguments retry limit must be between 1 and 20"},
        {&QuarnRuntimeSettings::context_recent_iterations, 1, 100,
         "Quarn recent context iterations must be between 1 and 100"},
        {&QuarnRuntimeSettings::context_tool_output_chars, 1000, 64000,
         "Quarn tool context output characters must be between 1000 and 64000"},
    };
    for (const auto& bound : bounds) {
        // Tries both sides of each edge. For a range of 1 to 80 the values are 0, 1, 80 and 81, of
        // which the first and last must be refused.
        for (std::int64_t value : {bound.low - 1, bound.low, bound.high, bound.high + 1}) {
            auto settings = valid_quarn_settings();
            settings.*bound.member = value;
            auto checked = validate_quarn_runtime_settings(settings);
            const bool inside = value >= bound.low && value <= bound.high;
            EXPECT_EQ(checked.has_value(), inside) << bound.message << " at " << value;
            // Reads the error only when there is one. A value wrongly accepted has already been
            // reported by the check above.
            if (!inside && !checked) {
                EXPECT_EQ(checked.error(), bound.message);
            }
        }
    }
    // With two fields out of range, one message comes back, and it is the iteration limit's. The
    // order in which the validator checks its fields is therefore visible to callers.
    auto both = valid_quarn_settings();
    both.iteration_limit = 0;
    both.tool_batch_limit = 0;
    EXPECT_EQ(validate_quarn_runtime_settings(both).error(), "Quarn iteration limit must be between 1 and 1000");

    // The mode must match exactly: a capital letter, a leading space and an empty string are all
    // refused, so nothing is folded or trimmed here as it is for the model.
    for (std::string mode : {"allow", "Ask", " ask", ""}) {
        auto settings = valid_quarn_settings();
        settings.mutating_approval_mode = mode;
        EXPECT_EQ(validate_quarn_runtime_settings(settings).error(), "Quarn mutating-tool posture must be ask or deny")
            << mode;
    }
    auto model = valid_quarn_settings();
    model.model = "  ";
    EXPECT_EQ(validate_quarn_runtime_settings(model).error(), "Quarn model is required");
    model.model = std::string(301, 'm');
    EXPECT_EQ(validate_quarn_runtime_settings(model).error(), "Quarn model exceeds 300 characters");
}

// Repeats a whole byte sequence, which the fill constructor of std::string can't do as it takes a
// single char. With one character as the piece, the count equals the number of characters.
std::string repeated(std::string_view piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

// The model's limit counts characters, whatever bytes each takes.
TEST(QuarnRuntimeSettings, TheModelLimitCountsCharacters) {
    struct Case {
        const char* name;
        std::string model;
        bool accepted;
    };
    // The pairs separate characters from other units: 300 four-byte characters are 1200 bytes, or
    // 600 UTF-16 units, and must pass, while 301 ASCII letters must not. The last entry has 304
    // characters before trimming and 300 after, so the count is taken on the trimmed text.
    const Case cases[] = {
        {"300 ASCII", std::string(300, 'm'), true},
        {"301 ASCII", std::string(301, 'm'), false},
        {"300 two-byte", repeated("\xC3\xA4", 300), true},
        {"301 two-byte", repeated("\xC3\xA4", 301), false},
        {"299 ASCII and a four-byte", std::string(299, 'm') + "\xF0\x9F\x98\x80", true},
        {"300 ASCII and a four-byte", std::string(300, 'm') + "\xF0\x9F\x98\x80", false},
        {"300 four-byte", repeated("\xF0\x9F\x98\x80", 300), true},
        {"300 two-byte inside spaces", "  " + repeated("\xC3\xA4", 300) + " \t", true},
    };
    QuarnTestWorkspace workspace;
    auto store = workspace.open();
    for (const auto& c : cases) {
        auto settings = valid_quarn_settings();
        settings.model = c.model;
        auto saved = update_quarn_runtime_settings_row(store, settings);
        EXPECT_EQ(saved.has_value(), c.accepted) << c.name;
        if (saved)
            EXPECT_EQ(saved->model, std::string(trim_unicode_whitespace(c.model))) << c.name;
        else
            EXPECT_EQ(saved.error(), "Quarn model exceeds 300 characters") << c.name;
    }
}

TEST(QuarnRuntimeSettings, UpdateStoresTrimmedModelAndEveryValue) {
    QuarnTestWorkspace workspace;
    auto store = workspace.open();
    auto defaults = load_quarn_runtime_settings(store);
    ASSERT_TRUE(defaults) << defaults.error();
    EXPECT_EQ(defaults->model, "openai/gpt-4.1-mini");
    EXPECT_EQ(defaults->max_context_messages, 24);
    EXPECT_EQ(defaults->context_tool_output_chars, 16000);

    auto settings = valid_quarn_settings();
    settings.model = "  anthropic/claude  ";
    settings.max_context_messages = 80;
    settings.context_tool_output_chars = 64000;
    settings.mutating_approval_mode = "deny";
    auto updated = update_quarn_runtime_settings_row(store, settings);
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(updated->model, "anthropic/claude");
    EXPECT_EQ(updated->max_context_messages, 80);
    EXPECT_EQ(updated->context_tool_output_chars, 64000);
    EXPECT_EQ(updated->mutating_approval_mode, "deny");

    // Comparing the written texts covers each field the writer emits, without needing an equality
    // operator on the settings struct.
    auto round_trip = read_quarn_runtime_settings_json(write_quarn_runtime_settings_json(*updated));
    ASSERT_TRUE(round_trip) << round_trip.error();
    EXPECT_EQ(write_quarn_runtime_settings_json(*round_trip), write_quarn_runtime_settings_json(*updated));
}

TEST(QuarnProviderState, NoCredentialNeedsSetupAndOffersNoModels) {
    QuarnTestWorkspace workspace;
    auto store = workspace.open();
    auto state = load_quarn_provider_state(store);
    ASSERT_TRUE(state) << state.error();
    // Without a credential, provider and method are empty strings, not null, and the model still
    // comes from the stored settings.
    EXPECT_EQ(to_compact_json(quarn_provider_status_json(*state)),
              R"({"configured":false,"provider":"","method":"","status":"needs_setup","assistantAvailable":false,)"
              R"("model":"openai/gpt-4.1-mini"})");
    // The cache is never read without a usable provider: a broken cache table changes nothing.
    ASSERT_TRUE(store.connection.execute("DROP TABLE quarn_provider_models"));
    auto models = build_quarn_model_list(store);
    ASSERT_TRUE(models) << models.error();
    EXPECT_TRUE(models->empty());
}

TEST(QuarnProviderState, VerifiedCredentialListsBuiltinsThenUnseenCachedModels) {
    QuarnTestWorkspace workspace;
    std::string status = "verified";
    // The callback captures status by reference, so assigning to it later changes what the already
    // open store is told about the credential.
    workspace.mutable_shared().vault_credentials =
        [&](db::Connection&, std::string_view) -> Result<std::optional<QuarnVaultCredential>> {
        return QuarnVaultCredential{"OpenAI", "api_key", "vault-ref-secret", status};
    };
    auto store = workspace.open();
    // Three rows with three fates: gpt-4.1 is already built in, o3 is new, and the third belongs
    // to the oauth method while the credential uses api_key. The rows say "openai" and the
    // credential "OpenAI", yet o3 must still be found.
    ASSERT_TRUE(store.connection.run(
        "INSERT INTO quarn_provider_models VALUES (?1, 'openai', 'api_key', 'gpt-4.1', 'dup', 't'), "
        "(?1, 'openai', 'api_key', 'o3', 'O3', 't'), (?1, 'openai', 'oauth', 'other', 'Other', 't')",
        store.owner_account_ref));
    auto state = load_quarn_provider_state(store);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->credential_ref, "vault-ref-secret");
    // The reference is available to code through the state but must not reach the status JSON.
    EXPECT_EQ(to_compact_json(quarn_provider_status_json(*state)).find("vault-ref-secret"), std::string::npos);
    auto models = build_quarn_model_list(store);
    ASSERT_TRUE(models) << models.error();
    // The one catalog's fourteen OpenAI models, then the cached one it lacks.
    ASSERT_EQ(models->size(), 15u);
    EXPECT_EQ(models->front().model_id, "gpt-5.5");
    EXPECT_EQ(models->back().model_id, "o3");
    EXPECT_EQ(models->back().source, "cache");
    const auto listed = std::ranges::find(*models, std::string("gpt-4.1"), &ProviderModelOption::model_id);
    ASSERT_NE(listed, models->end());
    // The built-in entry wins over the cached row with the same id, whose label is "dup".
    EXPECT_EQ(listed->label, "GPT-4.1");
    EXPECT_EQ(listed->source, "static");

    // Only the exact text "verified" unlocks the list, so a capital letter is enough to lose it.
    // The outcome is an empty list, not an error.
    for (std::string other : {"Verified", "stored_unverified"}) {
        status = other;
        auto none = build_quarn_model_list(store);
        ASSERT_TRUE(none) << none.error();
        EXPECT_TRUE(none->empty()) << other;
    }
}

}  // namespace
}  // namespace orvel
