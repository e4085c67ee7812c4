#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "voice/update_voice_settings.h"
#include "voice/voice_command_test_support.h"
#include "voice/voice_runtime_status.h"
#include "voice/voice_settings_table.h"
#include "voice/voice_usage_metering.h"

namespace orvel {
namespace {

constexpr auto kEl = VoiceProvider::eleven_labs;
constexpr auto kOa = VoiceProvider::open_ai;
constexpr auto kSl = VoiceProvider::system_local;

class VoiceStatus : public testing::VoiceCommandTest {
protected:
    // Writes the row directly, without the update command and its rules, so a test can pair
    // ElevenLabs speech with no name. account.12 is the account that sign_in gives the workspace;
    // under another one the status would not see the row.
    void store(VoiceProvider stt, VoiceProvider tts, std::optional<std::string> name = std::nullopt) {
        auto settings = default_agent_voice_settings();
        settings.stt_provider = stt;
        settings.tts_provider = tts;
        settings.tts_voice_name = std::move(name);
        ASSERT_TRUE(save_agent_voice_settings(workspace_.db(), "account.12", "agent.quarn", settings).has_value());
    }
    VoiceRuntimeStatus status() {
        auto read = read_voice_runtime_status(*state_);
        EXPECT_TRUE(read.has_value()) << read.error();
        // A failed read is recorded above, and the default record lets the remaining checks run.
        return read.value_or(VoiceRuntimeStatus{});
    }
};

TEST_F(VoiceStatus, SignedOutIsDenied) {
    auto read = read_voice_runtime_status(*state_);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(),
              "account_authority_denied: sign in with a confirmed Vaskerune account before continuity operations");
    // The account check comes first: Vault must not be asked on behalf of nobody.
    EXPECT_EQ(vault_->inspections, 0);
}

TEST_F(VoiceStatus, NoEntryWithTheDefaults) {
    sign_in();
    const auto s = status();
    // No row and no Vault entry, so the stored defaults apply: listening through ElevenLabs,
    // speaking through system-local. The first cannot work without a key, the second always can.
    EXPECT_FALSE(s.credential_configured);
    EXPECT_EQ(s.credential_source, VoiceCredentialSource::none);
    EXPECT_EQ(s.credential_status, "missing");
    EXPECT_EQ(s.health_message, "No ElevenLabs key is saved in Vault. Premium voice will use the local fallback until "
                                "a key is added and verified in Vault.");
    EXPECT_EQ(s.quota_status, "unknown");
    EXPECT_FALSE(s.stt_available);
    EXPECT_TRUE(s.tts_available);
    EXPECT_EQ(s.tts_route, kSl);
    // provider repeats the speech route in effect, not the listening one and not the selected
    // provider.
    EXPECT_EQ(s.provider, s.tts_route);
    EXPECT_EQ(s.route_message, "ElevenLabs is selected but no verified API key is available in Vault.");
    EXPECT_EQ(s.usage, (VoiceMonthlyUsage{current_voice_usage_period(), 0, 0}));
    EXPECT_EQ(s.active_local_model, std::nullopt);
    // Vault was asked for the signed-in account.
    EXPECT_EQ(vault_->last_account, "account.12");
    const auto json = nlohmann::json::parse(voice_runtime_status_json(s));
    EXPECT_EQ(json["sttModel"], "scribe_v2");
    EXPECT_EQ(json["ttsModel"], "eleven_flash_v2_5");
    EXPECT_EQ(json["maxRecordingBytes"], 12582912);
    // Counts top-level keys, so usage counts as one although it holds three. Unset values are
    // written as null and still count.
    EXPECT_EQ(json.size(), 27u);
}

TEST_F(VoiceStatus, EntriesAndStoredProviders) {
    sign_in();
    struct Case {
        const char* name;
        std::optional<VaultVoiceEntry> entry;
        VoiceProvider stt, tts;
        std::string_view message;
        VoiceProvider tts_route;
    };
    // The entry's three texts are its kind, health state and quota state. A verified key with an
    // exhausted quota is treated like a missing one for routing: speech falls back to system-local
    // and listening stays unavailable.
    const Case cases[] = {
        {"usable, both ElevenLabs", testing::usable_elevenlabs_entry(), kEl, kEl, "Voice providers are ready.", kEl},
        {"usable, speaking OpenAI", testing::usable_elevenlabs_entry(), kEl, kOa,
         "Listening via ElevenLabs; speaking via System local.", kSl},
        {"listening OpenAI", std::nullopt, kOa, kSl, "OpenAI transcription is not available on desktop yet.", kSl},
        {"listening system-local, speaking ElevenLabs without key", std::nullopt, kSl, kEl,
         "System-local transcription is not available on this device.", kSl},
        {"verified but exhausted", VaultVoiceEntry{"api_key", "verified", "exhausted"}, kEl, kEl,
         "ElevenLabs is selected but no verified API key is available in Vault.", kSl},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each pass replaces both the Vault entry and the stored row, so the cases do not depend
        // on each other.
        vault_->entry = c.entry;
        store(c.stt, c.tts, "Rachel");
        const auto s = status();
        EXPECT_EQ(s.route_message, c.message);
        EXPECT_EQ(s.tts_route, c.tts_route);
        EXPECT_EQ(s.provider, c.tts_route);
        EXPECT_EQ(s.stt_provider, c.stt);
        EXPECT_EQ(s.tts_provider, c.tts);
        EXPECT_EQ(s.voice_name, "Rachel");
        // Configured means that an entry exists, not that it can be used. The exhausted key
        // therefore still counts as configured.
        EXPECT_EQ(s.credential_configured, c.entry.has_value());
        if (c.entry) {
            EXPECT_EQ(s.credential_status, c.entry->health_state);
            EXPECT_EQ(s.quota_status, c.entry->quota_state);
        }
    }
    // The kind is recognised whatever its case. The row from the last pass still selects
    // ElevenLabs for both directions, so the missing transcription comes from the OAuth entry,
    // even though it is verified and has quota.
    vault_->entry = VaultVoiceEntry{"OAuth", "verified", "available"};
    const auto oauth = status();
    EXPECT_EQ(oauth.credential_source, VoiceCredentialSource::vault_oauth);
    EXPECT_FALSE(oauth.stt_available);
    EXPECT_TRUE(oauth.health_message.starts_with("ElevenLabs subscription OAuth is present in Vault"));
}

TEST_F(VoiceStatus, VaultErrorFailsTheStatus) {
    sign_in();
    vault_->inspect_error = "Unable to resolve the ElevenLabs entry in Vault: disk I/O error";
    // The error is passed on as it is. Treating it as a missing key would tell the user to add one
    // that may already be there.
    EXPECT_EQ(read_voice_runtime_status(*state_).error(), *vault_->inspect_error);
}

TEST_F(VoiceStatus, SignOutDuringTheCommandReleasesNothing) {
    sign_in();
    // The callback runs while Vault is being inspected, after the first account check has passed.
    // The second check at the end has to notice the sign-out and hold the result back.
    vault_->on_inspect = [this] { workspace_.sign_out(); };
    EXPECT_EQ(read_voice_runtime_status(*state_).error(),
              "Voice authorization changed during the request. No result was released.");
    EXPECT_EQ(count("agent_voice_usage_monthly"), 0);
}

TEST_F(VoiceStatus, PoisonedSettingsLockStaysUnavailable) {
    // Needed to get past the account check, which would otherwise answer before the lock is
    // reached.
    sign_in();
    state_->settings_lock.poison();
    EXPECT_EQ(read_voice_runtime_status(*state_).error(), "Voice settings status state is unavailable.");
    // The input is valid, with just a voice id, so the lock is what stops it. Each command has its
    // own message.
    EXPECT_EQ(update_voice_settings(*state_, {"x"}).error(), "Voice settings update state is unavailable.");
}

// Builds on the status fixture, since an update answers with a status record and needs the same
// account, Vault and state.
class UpdateVoiceSettings : public VoiceStatus {
protected:
    AgentVoiceSettings stored() {
        // Reads the row from the database instead of trusting the command's answer. It goes to the
        // table directly and so also works while the settings lock is held.
        return read_agent_voice_settings(workspace_.db(), "account.12", "agent.quarn").value();
    }
    Result<VoiceRuntimeStatus> update(UpdateVoiceSettingsInput input) { return update_voice_settings(*state_, input); }
};

TEST_F(UpdateVoiceSettings, SignedOutWritesNothing) {
    EXPECT_TRUE(update({"v", kEl, kEl, "Rachel"}).error().starts_with("account_authority_denied: "));
    // The input would be accepted after sign-in, so the empty table shows that the account check
    // alone kept it from being stored.
    EXPECT_EQ(count("agent_voice_settings"), 0);
}

TEST_F(UpdateVoiceSettings, ChangesTable) {
    sign_in();
    struct Case {
        const char* name;
        UpdateVoiceSettingsInput input;
        VoiceProvider stt, tts;
        std::optional<std::string> name_after;
    };
    // The cases run in order on one row, each starting from what the last one left. Unset fields
    // keep the stored value, so after \"only the listening provider\" speech is still OpenAI from
    // the case before. Choosing system-local speech clears the name unless the same request brings
    // a new one, as \"Adam\" does.
    const Case cases[] = {
        {"ElevenLabs with a padded name", {"v", std::nullopt, kEl, "  Rachel  "}, kEl, kEl, "Rachel"},
        {"OpenAI keeps the name", {"v", std::nullopt, kOa, std::nullopt}, kEl, kOa, "Rachel"},
        {"only the listening provider", {"v", kSl, std::nullopt, std::nullopt}, kSl, kOa, "Rachel"},
        {"only voiceId", {"anything", std::nullopt, std::nullopt, std::nullopt}, kSl, kOa, "Rachel"},
        {"system-local clears the name", {"v", std::nullopt, kSl, std::nullopt}, kSl, kSl, std::nullopt},
        {"system-local with a new name", {"v", std::nullopt, kSl, "Adam"}, kSl, kSl, "Adam"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answered = update(c.input);
        ASSERT_TRUE(answered.has_value()) << answered.error();
        const auto settings = stored();
        EXPECT_EQ(settings.stt_provider, c.stt);
        EXPECT_EQ(settings.tts_provider, c.tts);
        EXPECT_EQ(settings.tts_voice_name, c.name_after);
        // The request must carry a voiceId, but it is not stored, whether it is \"v\" or
        // \"anything\".
        EXPECT_EQ(settings.voice_id, "");
        EXPECT_EQ(answered->voice_name, c.name_after);
        EXPECT_EQ(answered->tts_provider, c.tts);
    }
    // Six updates have changed one row and added none.
    EXPECT_EQ(count("agent_voice_settings"), 1);
}

TEST_F(UpdateVoiceSettings, ElevenLabsNeedsANameInTheRequest) {
    sign_in();
    // Stores a name first, to show that it does not help later: choosing ElevenLabs again needs
    // the name in that same request.
    ASSERT_TRUE(update({"v", std::nullopt, kEl, "Rachel"}).has_value());
    const auto before = stored();
    // Held elsewhere: a refusal that took the lock would wait here forever.
    auto held = state_->settings_lock.lock();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(update({"v", std::nullopt, kEl, std::nullopt}).error(), "Choose a premium voice by name first.");
    EXPECT_EQ(update({"v", std::nullopt, std::nullopt, "   "}).error(), "Voice name cannot be empty.");
    // Refused requests leave the whole row alone, including the name from the first update.
    EXPECT_EQ(stored(), before);
}

TEST(VoiceName, Rules) {
    // 120 characters of two bytes each, 240 bytes in all. It is accepted below, so the limit
    // counts characters and not bytes.
    const std::string multibyte_120 = [] {
        std::string s;
        for (int i = 0; i < 120; ++i) s += "é";
        return s;
    }();
    struct Case {
        std::string name;
        std::string_view result;  // the stored name or the error
    };
    // The name is trimmed first, then its length is checked, then its characters. So 120 letters
    // and a control character, 121 in all, are too long and not unsupported, and the same goes for
    // the 122 characters with a tab inside. U+0085 and 0x7f are control characters beyond the
    // usual low range. The literal with 0x7f is split because the b would otherwise be read as
    // part of the hex escape.
    const Case cases[] = {
        {"  Rachel  ", "Rachel"},
        {"\u00a0Ann\u3000", "Ann"},
        {multibyte_120, multibyte_120},
        {multibyte_120 + "é", "Voice name is too long."},
        {"   ", "Voice name cannot be empty."},
        {"", "Voice name cannot be empty."},
        {"a\tb", "Voice name contains unsupported characters."},
        {"a\u0085b", "Voice name contains unsupported characters."},
        {"a\x7f" "b", "Voice name contains unsupported characters."},
        {std::string(120, 'x') + "\x01", "Voice name is too long."},
        {"x" + std::string(119, 'y') + "\t" + "z", "Voice name is too long."},
        {"Ünïcödé – voice ★", "Ünïcödé – voice ★"},
    };
    for (const auto& c : cases) {
        auto validated = validate_voice_name(c.name);
        // Folds the name and the error into one text, so a single column in the table can hold
        // either.
        EXPECT_EQ(validated ? *validated : validated.error(), c.result) << c.name;
    }
}

TEST(UpdateVoiceSettingsInput, ObjectAndArrayForms) {
    struct Case {
        std::string_view json;
        std::string_view error;  // empty: accepted
    };
    // An object may carry unknown keys, while an array is read by position: voiceId, sttProvider,
    // ttsProvider, ttsVoiceName. Trailing positions may be missing, so [\"x\"] is enough, but an
    // empty array lacks the required voiceId. A fifth element is refused even when it is null.
    const Case cases[] = {
        {R"({"voiceId":"x","ttsProvider":"systemLocal","other":1})", ""},
        {R"({"voiceId":"x","sttProvider":null,"ttsVoiceName":null})", ""},
        {R"(["x", null, "systemLocal"])", ""},
        {R"(["x"])", ""},
        {R"(["x", null, null, "Rachel"])", ""},
        {R"(["x", null, null, null, null])", "invalid length 5, expected fewer elements in array"},
        {R"([])", "invalid length 0, expected struct UpdateVoiceSettingsInput with 4 elements"},
        {R"({"ttsProvider":"systemLocal"})", "missing field `voiceId`"},
        {R"({"voiceId":"x","ttsProvider":"system_local"})",
         "unknown variant `system_local`, expected one of `elevenLabs`, `openAi`, `systemLocal`"},
        {R"({"voiceId":"x","sttProvider":"systemlocal"})",
         "unknown variant `systemlocal`, expected one of `elevenLabs`, `openAi`, `systemLocal`"},
        {R"({"voiceId":5})", "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        auto read = UpdateVoiceSettingsInput_deserialize_value(nlohmann::json::parse(c.json));
        EXPECT_EQ(read ? std::string() : read.error(), c.error) << c.json;
    }
    const auto array = UpdateVoiceSettingsInput_deserialize_value(nlohmann::json::parse(R"(["x", null, "openAi"])"));
    // The third position is the speech provider. The null before it leaves the listening provider
    // unset, and the missing fourth does the same for the name.
    EXPECT_EQ(array->tts_provider, kOa);
    EXPECT_EQ(array->stt_provider, std::nullopt);
    EXPECT_EQ(array->tts_voice_name, std::nullopt);
}

}  // namespace
}  // namespace orvel
