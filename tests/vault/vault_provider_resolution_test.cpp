/*
 * Checks which credential resolve_vault_provider_credential picks for one owner, given the rows in
 * vault_entries and provider_state. The tests write those rows straight into the workspace's
 * database, so a row can hold a health or status without the vault commands that would normally
 * lead to it. The outcome is then read as one short string. The tests cover three questions in
 * turn: which vault entry wins, which entries count at all, and when the older provider setup may
 * serve in their place.
 */
#include "vault/vault_provider_resolution.h"

#include <gtest/gtest.h>

#include "vault_test_support.h"

namespace orvel {
namespace {

class VaultResolution : public ::testing::Test {
protected:
    // The number matches the owner in the rows below: 'account.42' in vault_entries and 42 in
    // provider_state.
    void SetUp() override { workspace_.sign_in(42); }

    // The digit ends both the entry id and the secret reference, so an expected "ref-3" names the
    // row added with "3". It must be a single character: 31 zeros plus one digit give the 32
    // digits of an entry id.
    void add_entry(std::string id_digit, std::string provider, std::int64_t priority, bool is_default,
                   std::string health = "verified", std::string status = "active",
                   std::string availability = "local") {
        // The arguments follow the placeholder numbers, not the column order: ?2 fills both
        // provider id and label, and ?8 (availability) stands before ?7 (status) in the list.
        ASSERT_TRUE(workspace_.db()
                        .run("INSERT INTO vault_entries VALUES ('account.42', ?1, ?2, ?2, 'Key', 'api_key', "
                             "'ORVEL_OS_PROVIDER_SECRET', ?3, ?4, ?5, ?6, '[]', 'unknown', NULL, 'd', ?8, "
                             "'desktop-only', 'local-only', ?7, 1, NULL, 't', 't', NULL)",
                             "vault.entry." + std::string(31, '0') + id_digit, provider, "ref-" + id_digit, priority,
                             is_default ? 1 : 0, health, status, availability)
                        .has_value());
    }
    // The row id is fixed, so a further call replaces the setup instead of adding a second one.
    // Loops over several setups rely on this.
    void set_legacy(std::string provider, std::string method, std::string status, std::int64_t assistant,
                    std::optional<std::string> reference) {
        ASSERT_TRUE(workspace_.db()
                        .run("INSERT OR REPLACE INTO provider_state (id, configured, provider, method, "
                             "owner_account_id, credential_ref, status, assistant_available, state_revision, "
                             "updated_at) VALUES ('default', 1, ?1, ?2, 42, ?3, ?4, ?5, 1, 't')",
                             provider, method, reference, status, assistant)
                        .has_value());
    }
    // Folds three outcomes into one string: the error text when resolving failed, "none" when it
    // succeeded without a credential, and otherwise reference and status, such as
    // "ref-1/verified".
    std::string resolve(std::optional<std::string_view> requested = std::nullopt) {
        auto resolved = resolve_vault_provider_credential(workspace_.db(), "account.42", requested);
        if (!resolved) return resolved.error();
        if (!*resolved) return "none";
        return (*resolved)->secret_ref + "/" + (*resolved)->status;
    }

    testing::VaultWorkspace workspace_;
};

TEST_F(VaultResolution, TheDefaultThenPriorityThenProviderAndEntryIdWin) {
    // The row with the worse priority goes in first, so insertion order alone could not give the
    // expected ref-1. The lower number wins.
    add_entry("5", "openai", 5, false);
    add_entry("1", "openai", 1, false);
    EXPECT_EQ(resolve(), "ref-1/verified");
    // The default flag outranks priority: ref-5 wins with priority 5 against 1.
    ASSERT_TRUE(workspace_.db().execute("UPDATE vault_entries SET is_default = 1 WHERE secret_ref = 'ref-5'").has_value());
    EXPECT_EQ(resolve(), "ref-5/verified");
    ASSERT_TRUE(workspace_.db().execute("DELETE FROM vault_entries").has_value());
    // Without a default and with equal priorities the provider id decides in alphabetical order,
    // grok before openai before openrouter, whatever the order of insertion.
    add_entry("3", "openrouter", 0, false);
    add_entry("2", "openai", 0, false);
    add_entry("4", "grok", 0, false);
    EXPECT_EQ(resolve(), "ref-4/verified");
    // A request may use another name of a provider, here "x.ai" for grok, and its letter case does
    // not matter.
    EXPECT_EQ(resolve("x.ai"), "ref-4/verified");
    EXPECT_EQ(resolve("OpenRouter"), "ref-3/verified");
    // These values count as naming no provider, so the choice is the same as without a request.
    for (std::string_view unnamed : {"INHERIT", "inherit", "  "}) EXPECT_EQ(resolve(unnamed), "ref-4/verified");
    // A name that cannot be matched is an error, not "none", so a caller can tell it from a
    // provider without a usable key.
    EXPECT_EQ(resolve("Claude"), "vault_provider_unknown_choose_provider");
}

TEST_F(VaultResolution, OnlyActiveVerifiedLocalCoreEntriesAreCandidates) {
    // Each entry misses one condition: the first its provider, although it is the default, the
    // others health, status and availability in turn.
    add_entry("1", "anthropic", 0, true);
    add_entry("2", "openai", 0, false, "unverified");
    add_entry("3", "openai", 0, false, "verified", "disabled");
    add_entry("4", "openai", 0, false, "verified", "active", "remote_metadata_only");
    // This setup serves when it stands alone. Entry 3 is enough to keep it off, because a verified
    // key counts even while disabled.
    set_legacy("OpenRouter", "oauth", "oauth_connected", 1, "legacy-ref");
    EXPECT_EQ(resolve(), "none") << "live entries switch the legacy fallback off";
}

TEST_F(VaultResolution, LegacyStateServesOnlyAnOwnerWithNothingButTombstones) {
    add_entry("1", "openai", 0, false, "revoked", "tombstoned");
    set_legacy("OpenRouter", "oauth", "oauth_connected", 1, "legacy-ref");
    // Called directly rather than through resolve(), so that all fields of the credential can be
    // compared.
    auto resolved = resolve_vault_provider_credential(workspace_.db(), "account.42", std::nullopt).value();
    ASSERT_TRUE(resolved.has_value());
    // The status is the resolver's own "legacy_verified", not the stored "oauth_connected".
    EXPECT_EQ(*resolved, (ResolvedProviderCredential{"OpenRouter", "oauth", "legacy-ref", "legacy_verified", true}));
    EXPECT_EQ(resolve("openrouter"), "none") << "a named request never uses the legacy state";

    // Each row spoils one condition of a setup that would serve. The assistant flag must be
    // exactly 1, so 2 is refused like 0.
    const std::tuple<std::string, std::string, std::int64_t, std::optional<std::string>> refused[] = {
        {"OpenRouter", "verified", 0, "legacy-ref"},
        {"OpenRouter", "verified", 2, "legacy-ref"},
        {"Anthropic", "verified", 1, "legacy-ref"},
        {"OpenRouter", "verified", 1, std::nullopt},
        {"OpenRouter", "stored_unverified", 1, "legacy-ref"},
    };
    for (const auto& [provider, status, assistant, reference] : refused) {
        set_legacy(provider, "api_key", status, assistant, reference);
        EXPECT_EQ(resolve(), "none") << provider << " " << status << " " << assistant;
    }
    // One verified entry that is not a tombstone ends the fallback, even for the setup that served
    // at the start of this test.
    add_entry("2", "openai", 0, false, "verified", "disabled");
    set_legacy("OpenRouter", "oauth", "oauth_connected", 1, "legacy-ref");
    EXPECT_EQ(resolve(), "none");
    // An owner reference with account number 0 is refused with an error instead of giving an empty
    // result.
    EXPECT_FALSE(resolve_vault_provider_credential(workspace_.db(), "account.0", std::nullopt).has_value());
}

// Only entries of a provider that can serve these callers switch the older provider setup off.
TEST_F(VaultResolution, OnlyCoreRouteEntriesSwitchTheLegacyStateOff) {
    struct Case {
        std::string provider, health, status;
        std::string expected;
    };
    // For grok the health decides: "unverified" leaves the setup in use, while "degraded" means a
    // check took place and switches it off.
    const Case cases[] = {
        {"elevenlabs", "verified", "active", "legacy-ref/legacy_verified"},
        {"anthropic", "verified", "active", "legacy-ref/legacy_verified"},
        {"deepgram", "unverified", "disabled", "legacy-ref/legacy_verified"},
        {"openai", "revoked", "tombstoned", "legacy-ref/legacy_verified"},
        {"openrouter", "verified", "disabled", "none"},
        {"grok", "unverified", "active", "legacy-ref/legacy_verified"},
        {"grok", "degraded", "active", "none"},
        {"openai", "verified", "cleanup_pending", "none"},
        {"openai", "verified", "active", "ref-1/verified"},
    };
    set_legacy("OpenAI", "api_key", "verified", 1, "legacy-ref");
    for (const auto& c : cases) {
        // Each case must see only its own entry, and the next one reuses the id made from digit 1.
        ASSERT_TRUE(workspace_.db().execute("DELETE FROM vault_entries").has_value());
        add_entry("1", c.provider, 0, false, c.health, c.status);
        EXPECT_EQ(resolve(), c.expected) << c.provider << " " << c.status << " " << c.health;
        // Only the last case has an entry that can answer a request for OpenAI.
        EXPECT_EQ(resolve("openai"), c.expected == "ref-1/verified" ? c.expected : "none")
            << "a named request never uses the legacy state";
    }
}

// A key stored but never put to a live check does not switch off a provider setup that
// works: Quarn and the lanes keep running on the setup until a key of theirs was checked.
TEST_F(VaultResolution, AKeyNeverCheckedLeavesAWorkingSetupInUse) {
    // Entries are numbered by their position in the case, so "ref-2" is the second one listed.
    struct Case {
        std::string name;
        bool setup;  // OpenRouter signed in and verified in Settings
        std::vector<std::tuple<std::string, std::string, std::string>> entries;  // provider, health, status
        std::string expected;
    };
    const std::string setup = "legacy-ref/legacy_verified";
    const Case cases[] = {
        {"setup alone", true, {}, setup},
        {"setup + unverified OpenAI key", true, {{"openai", "unverified", "active"}}, setup},
        {"setup + unverified OpenRouter key", true, {{"openrouter", "unverified", "active"}}, setup},
        {"setup + unverified Grok key", true, {{"grok", "unverified", "active"}}, setup},
        {"setup + unverified disabled key", true, {{"openai", "unverified", "disabled"}}, setup},
        {"setup + unverified keys of all three", true,
         {{"openai", "unverified", "active"}, {"openrouter", "unverified", "active"}, {"grok", "unverified", "active"}},
         setup},
        {"no setup + unverified key", false, {{"openai", "unverified", "active"}}, "none"},
        {"setup + verified key", true, {{"openai", "verified", "active"}}, "ref-1/verified"},
        {"setup + unverified key + verified key", true,
         {{"openai", "unverified", "active"}, {"grok", "verified", "active"}}, "ref-2/verified"},
        {"no setup + verified key", false, {{"openrouter", "verified", "active"}}, "ref-1/verified"},
        // A key that was checked has taken over from the setup, also when the check failed
        // or the key was disabled since.
        {"setup + key whose check failed", true, {{"openai", "degraded", "active"}}, "none"},
        {"setup + verified key disabled", true, {{"openai", "verified", "disabled"}}, "none"},
    };
    for (const auto& c : cases) {
        // The setup is cleared too, since cases without one would otherwise inherit it from the
        // case before.
        ASSERT_TRUE(workspace_.db().execute("DELETE FROM vault_entries; DELETE FROM provider_state;").has_value());
        if (c.setup) set_legacy("OpenRouter", "oauth", "oauth_connected", 1, "legacy-ref");
        int digit = 1;
        for (const auto& [provider, health, status] : c.entries)
            add_entry(std::to_string(digit++), provider, 0, false, health, status);
        EXPECT_EQ(resolve(), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace orvel
