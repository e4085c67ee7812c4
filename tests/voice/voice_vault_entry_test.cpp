/*
 * Checks how voice picks an ElevenLabs entry from the vault table, judges whether it is usable,
 * words the message for the user and loads its key, and how a live check's verdict becomes a quota
 * word. The selection and loading tests insert rows into the fixture's database and then look them
 * up by folder and account. The message and verdict tests run through tables of cases. Secrets
 * come from a lambda or from the case itself, and the last test sends its requests to a test
 * server instead of the real service.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "commands/vault/api_vault_commands.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/strict_elevenlabs_server.h"
#include "vault/vault_secret_live_check.h"
#include "voice/voice_test_support.h"
#include "voice/voice_vault_credentials.h"

namespace orvel {
namespace {

// The vault_entries columns voice reads, as the vault's schema names them.
constexpr std::string_view kVaultEntries = R"(
CREATE TABLE vault_entries (entry_id TEXT PRIMARY KEY, owner_account_ref TEXT NOT NULL, provider_id TEXT NOT NULL,
  status TEXT NOT NULL, device_availability TEXT NOT NULL, is_default INTEGER NOT NULL, priority INTEGER NOT NULL,
  credential_kind TEXT NOT NULL, health_state TEXT NOT NULL, quota_state TEXT NOT NULL, quota_detail TEXT,
  secret_service TEXT NOT NULL, secret_ref TEXT NOT NULL))";

// The defaults describe an entry that is both selectable and usable, so a test names only the
// fields it is about. The entry_id has no default and must differ between rows present together,
// as it is the primary key.
struct Row {
    std::string entry_id;
    std::string provider_id = "elevenlabs";
    std::string status = "active";
    std::string availability = "local";
    int is_default = 0;
    int priority = 5;
    std::string kind = "api_key";
    std::string health = "verified";
    std::string quota = "unknown";
    std::optional<std::string> detail;
    std::string owner = "account.1";
};

class VoiceVaultEntry : public testing::VoiceDatabaseTest {
protected:
    void insert(const Row& row) {
        // The table is made on the first insert and not in SetUp, so a test can first check what
        // happens without one.
        if (!db_.has_table("vault_entries").value()) { ASSERT_TRUE(db_.execute(kVaultEntries).has_value()); }
        // Values are bound by position and must follow the column order of kVaultEntries. The
        // secret's reference is built from the entry id, which lets a test tell from the reference
        // which row was chosen.
        ASSERT_TRUE(db_.run("INSERT INTO vault_entries VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,'svc',?12)",
                            row.entry_id, row.owner, row.provider_id, row.status, row.availability, row.is_default,
                            row.priority, row.kind, row.health, row.quota, row.detail, "ref-" + row.entry_id)
                        .has_value());
    }
    std::optional<std::string> chosen() {
        // The lookup is given the folder and not db_, so it finds the database by path and reads
        // what db_ has already written.
        auto entry = find_elevenlabs_vault_entry(folder_.path(), "account.1");
        EXPECT_TRUE(entry.has_value()) << entry.error();
        // A failed lookup and an empty one both return nullopt here, but the failure has already
        // been reported by the expectation above.
        if (!entry || !*entry) return std::nullopt;
        // Drops the leading "ref-" that insert adds, so "ref-z" comes back as "z".
        return (*entry)->secret_ref.substr(4);
    }
};

TEST_F(VoiceVaultEntry, ChoosesDefaultThenPriorityThenId) {
    EXPECT_EQ(chosen(), std::nullopt);  // no vault table at all
    insert({.entry_id = "b", .priority = 1});
    // This row loses on both priority (9 against 1) and id, so it can win only by its default
    // flag.
    insert({.entry_id = "z", .is_default = 1, .priority = 9});
    EXPECT_EQ(chosen(), "z");
    ASSERT_TRUE(db_.execute("DELETE FROM vault_entries").has_value());
    // A lower number goes first, which rules out "c" with 4. The two rows with 3 are decided by
    // id, and "b" is inserted before "a" so that insertion order cannot explain the result.
    insert({.entry_id = "b", .priority = 3});
    insert({.entry_id = "a", .priority = 3});
    insert({.entry_id = "c", .priority = 4});
    EXPECT_EQ(chosen(), "a");
}

TEST_F(VoiceVaultEntry, OnlyActiveLocalElevenLabsEntriesOfTheAccountCount) {
    struct Case {
        Row row;
        bool found;
    };
    // Provider names match whatever their case, and with an underscore, a hyphen or nothing
    // between the words, but not with a space. The last three rows each break one other condition:
    // status, availability or owner.
    const Case cases[] = {
        {{.entry_id = "1", .provider_id = "ElevenLabs"}, true},
        {{.entry_id = "2", .provider_id = "ELEVEN_LABS"}, true},
        {{.entry_id = "3", .provider_id = "eleven-labs"}, true},
        {{.entry_id = "4", .provider_id = "eleven labs"}, false},
        {{.entry_id = "5", .provider_id = "openai"}, false},
        {{.entry_id = "6", .status = "revoked"}, false},
        {{.entry_id = "7", .availability = "remote"}, false},
        {{.entry_id = "8", .owner = "account.2"}, false},
    };
    for (const auto& c : cases) {
        insert(c.row);
        EXPECT_EQ(chosen().has_value(), c.found) << c.row.entry_id;
        // Without this, the matching entry from an earlier case would still be found in the later
        // ones.
        ASSERT_TRUE(db_.execute("DELETE FROM vault_entries").has_value());
    }
}

TEST_F(VoiceVaultEntry, DatabaseErrorsCarryTheirPrefix) {
    // A missing table counts as no entry, but a table without the needed columns is an error.
    ASSERT_TRUE(db_.execute("CREATE TABLE vault_entries (entry_id TEXT)").has_value());
    auto entry = find_elevenlabs_vault_entry(folder_.path(), "account.1");
    ASSERT_FALSE(entry.has_value());
    EXPECT_TRUE(entry.error().starts_with("Unable to resolve the ElevenLabs entry in Vault: ")) << entry.error();
}

TEST(VoiceVaultMessages, HealthAndQuotaTable) {
    struct Case {
        VaultVoiceEntry entry;
        bool usable;
        std::string_view message;
    };
    const std::string verified = "ElevenLabs API key is verified in Vault.";
    const std::string verify = "Verify the ElevenLabs key in Vault before using premium voice.";
    const std::string attention = "The ElevenLabs key in Vault needs attention. Reconnect or verify it in Vault.";
    // Each entry gives the kind, health, quota and, in some cases, a stored detail. The detail
    // replaces the standard quota message, as "Slow down." shows. The kind is compared without
    // regard to case, but quota words must match exactly: "Exhausted" does not block a verified
    // key, while "exhausted" does.
    const Case cases[] = {
        {{"OAuth", "Verified", "available"}, false,
         "ElevenLabs subscription OAuth is present in Vault, but desktop premium speech cannot consume it yet. "
         "ORVEL will not switch to a metered API key automatically."},
        {{"oauth", "stored_unverified", "unknown"}, false,
         "ElevenLabs subscription access in Vault needs reconnection. ORVEL will not switch to a metered API key "
         "automatically."},
        {{"api_key", "verified", "exhausted"}, false,
         "ElevenLabs is out of quota. Premium speech is paused; local voice remains available."},
        {{"api_key", "verified", "exhausted", "Plan limit reached."}, false, "Plan limit reached."},
        {{"api_key", "verified", "exhausted", ""}, false, ""},
        {{"api_key", "verified", "limited"}, false,
         "ElevenLabs is rate-limited. Premium speech is paused; local voice remains available."},
        {{"api_key", "verified", "rate_limited", "Slow down."}, false, "Slow down."},
        {{"api_key", "verified", "unknown"}, true, verified},
        {{"api_key", "verified", ""}, true, verified},
        {{"api_key", "verified", "Exhausted"}, true, verified},
        {{"api_key", "revoked", "unknown"}, false, attention},
        {{"api_key", "unhealthy", "unknown"}, false, attention},
        {{"api_key", "stored_unverified", "unknown"}, false, verify},
        // Usable (the usable test ignores case) yet asked to be verified (the message does not).
        {{"api_key", "Verified", "unknown"}, true, verify},
    };
    for (const auto& c : cases) {
        // Names the entry in a failure, since the cases all share the same two expectations.
        SCOPED_TRACE(c.entry.credential_kind + "/" + c.entry.health_state + "/" + c.entry.quota_state);
        EXPECT_EQ(elevenlabs_credential_usable(c.entry), c.usable);
        EXPECT_EQ(describe_elevenlabs_credential(c.entry), c.message);
    }
    EXPECT_EQ(voice_credential_source_kind({"OAUTH"}), VoiceCredentialSource::vault_oauth);
    EXPECT_EQ(voice_credential_source_kind({"api_key"}), VoiceCredentialSource::vault_api_key);
}

TEST_F(VoiceVaultEntry, LoadingTheKey) {
    int reads = 0;
    // The reader echoes both arguments, so "svc:ref-k" proves that the service and the reference
    // of the chosen row reached it. It also counts its calls, to show when the secret store is
    // left alone.
    VaultSecretReader reader = [&](std::string_view service, std::string_view ref) -> Result<std::string> {
        ++reads;
        if (ref == "ref-gone") return fail("vault_secure_storage_read_failed");
        return std::string(service) + ":" + std::string(ref);
    };
    auto key = [&] { return load_elevenlabs_api_key(folder_.path(), "account.1", reader); };
    // No vault table exists yet, and the caller gets the same advice as for a vault without a key,
    // not a database error.
    EXPECT_EQ(key().error(), "No ElevenLabs key is saved in Vault. Add and verify one in Vault to use premium voice.");
    insert({.entry_id = "o", .kind = "OAuth"});
    EXPECT_EQ(key().error(), "ElevenLabs subscription access needs reconnection in Vault. ORVEL will not switch to a "
                             "metered API key automatically.");
    // The entry is refused for its kind before its secret is asked for; the exhausted key below is
    // turned away just as early.
    EXPECT_EQ(reads, 0);
    ASSERT_TRUE(db_.execute("DELETE FROM vault_entries").has_value());
    insert({.entry_id = "q", .quota = "exhausted"});
    EXPECT_EQ(key().error(), "ElevenLabs is out of quota. Premium speech is paused; local voice remains available.");
    EXPECT_EQ(reads, 0);
    ASSERT_TRUE(db_.execute("DELETE FROM vault_entries").has_value());
    insert({.entry_id = "gone"});
    // The reader's own code, vault_secure_storage_read_failed, is replaced by a message the user
    // can act on.
    EXPECT_EQ(key().error(), "The selected ElevenLabs key could not be loaded from Vault. Reconnect it in Vault.");
    ASSERT_TRUE(db_.execute("DELETE FROM vault_entries").has_value());
    insert({.entry_id = "k"});
    EXPECT_EQ(key().value_or(""), "svc:ref-k");
    // The object keeps the folder and the reader, so its callers pass only an account. An account
    // without an entry gives a successful result holding nullopt, which is distinct from a failed
    // lookup.
    auto credentials = make_vault_voice_credentials(folder_.path(), reader);
    EXPECT_EQ(credentials->load_elevenlabs_api_key("account.1").value_or(""), "svc:ref-k");
    EXPECT_EQ(credentials->inspect_elevenlabs_entry("account.2").value(), std::nullopt);
}

TEST(VoiceVaultLiveCheck, TheProviderVerdictBecomesAQuotaWord) {
    struct Case {
        const char* name;
        std::string kind;
        std::string secret;
        // Absent: the provider's check could not complete.
        std::optional<ProviderLiveVerdict> verdict;
        bool verified;
        std::string_view quota;
        // Absent: the provider is never asked.
        std::optional<std::string> credential;
    };
    // A refusal is sorted by its text, ignoring case. "Quota" counts as exhausted only together
    // with a word such as "exceeded" or "exhausted"; alone it stays unknown. An oauth secret must
    // be JSON with a text access_token that is not blank, yet the token is passed on untrimmed, as
    // " tok " shows.
    const Case cases[] = {
        {"verified", "api_key", "k", ProviderLiveVerdict{true, "Models listed."}, true, "available", "k"},
        {"quota exceeded", "api_key", "k", ProviderLiveVerdict{false, "Quota exceeded"}, false, "exhausted", "k"},
        {"quota exhausted", "api_key", "k", ProviderLiveVerdict{false, "QUOTA exhausted"}, false, "exhausted", "k"},
        {"quota alone", "api_key", "k", ProviderLiveVerdict{false, "quota"}, false, "unknown", "k"},
        {"too many", "api_key", "k", ProviderLiveVerdict{false, "Too Many Requests"}, false, "limited", "k"},
        {"rate limit", "api_key", "k", ProviderLiveVerdict{false, "rate limit hit"}, false, "limited", "k"},
        {"check failed", "api_key", "k", std::nullopt, false, "unknown", "k"},
        {"oauth token", "oauth", R"({"access_token":" tok ","refresh_token":"r"})", ProviderLiveVerdict{true, ""},
         true, "available", " tok "},
        {"oauth blank token", "oauth", R"({"access_token":"  "})", ProviderLiveVerdict{true, ""}, false, "unknown",
         std::nullopt},
        {"oauth token not text", "oauth", R"({"access_token":5})", ProviderLiveVerdict{true, ""}, false, "unknown",
         std::nullopt},
        {"oauth not json", "oauth", "not json", ProviderLiveVerdict{true, ""}, false, "unknown", std::nullopt},
        // Only the exact kind reads the secret as a token document.
        {"OAuth capital", "OAuth", R"({"access_token":"t"})", ProviderLiveVerdict{true, ""}, true, "available",
         R"({"access_token":"t"})"},
    };
    // Exactly three decimals and a closing Z are required, so a time in whole seconds would not
    // match.
    const std::regex millisecond_time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays empty unless the callback runs, so comparing it with an absent credential proves
        // that the provider was not asked.
        std::optional<std::string> sent;
        ProviderState seen;
        std::string label;
        const auto probe = verify_vault_secret_live(
            "elevenlabs", c.kind, c.secret,
            [&](const ProviderState& state, const std::string& storage_label,
                const std::string& credential) -> Result<ProviderLiveVerdict> {
                sent = credential;
                seen = state;
                label = storage_label;
                // A check that could not complete says nothing about the key's quota, so the word
                // must remain unknown.
                if (!c.verdict) return fail("HTTP request failed: refused");
                return *c.verdict;
            });
        EXPECT_EQ(probe.passed, c.verified);
        EXPECT_EQ(probe.quota_state, c.quota);
        EXPECT_EQ(sent, c.credential);
        // Without a call, seen and label were never filled in, so there is nothing to compare.
        if (!sent) continue;
        EXPECT_EQ(seen.provider, "elevenlabs");
        // The kind is handed on as it was given, capitals included.
        EXPECT_EQ(seen.method, c.kind);
        EXPECT_EQ(seen.status, "stored_unverified");
        EXPECT_TRUE(std::regex_match(seen.updated_at, millisecond_time)) << seen.updated_at;
        EXPECT_EQ(label, "vault-redacted");
    }
}

// The vault's verify command runs this check with the providers' own live
// check: for the speech service its key check, the model list, which refuses
// a missing or wrong xi-api-key.
TEST(VoiceVaultLiveCheck, AnElevenLabsKeyIsCheckedAgainstTheServicesModelList) {
    // The server has to exist before the override below, which takes its address and sends the
    // provider check there.
    testing::StrictElevenLabsServer service("xi-right-key");
    testing::ScopedEnvironment base_url{"ORVEL_ELEVENLABS_BASE_URL", service.base_url()};
    const auto passed = probe_vault_provider_credential("elevenlabs", "api_key", "xi-right-key");
    EXPECT_TRUE(passed.passed);
    EXPECT_EQ(passed.quota_state, "available");
    const auto refused = probe_vault_provider_credential("elevenlabs", "api_key", "xi-wrong-key");
    EXPECT_FALSE(refused.passed);
    // A rejected key fails the check but is not mistaken for a used-up quota.
    EXPECT_EQ(refused.quota_state, "unknown");
    const auto requests = service.http().requests();
    // Each probe makes exactly one request. The check is an ASSERT because the lines below index
    // into the list.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/v1/models");
    EXPECT_EQ(requests[0].header("xi-api-key"), "xi-right-key");
    // The key travels in xi-api-key alone, not as an authorization header as well.
    EXPECT_FALSE(requests[0].header("authorization"));
    EXPECT_EQ(requests[1].header("xi-api-key"), "xi-wrong-key");

    // An empty model list proves nothing.
    service.models.clear();
    // This key passed above, so only the emptied list can make it fail now.
    EXPECT_FALSE(probe_vault_provider_credential("elevenlabs", "api_key", "xi-right-key").passed);
}

}  // namespace
}  // namespace orvel
