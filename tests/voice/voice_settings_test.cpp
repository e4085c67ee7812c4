/*
 * Checks the table that holds voice settings per account and agent, and the one-way import from
 * the older quarn_voice_settings table. Reading and saving both set up the table first, so many
 * tests never call the setup themselves and still see the import happen. The legacy table comes in
 * an early form with five columns and a full form with ten, and its columns decide how much is
 * copied. Imported rows belong to agent.quarn, and a row that already exists in the new table wins
 * over the legacy one.
 */
#include <gtest/gtest.h>


#include <string>

#include "core/time.h"
#include "voice/voice_settings_table.h"
#include "voice/voice_test_support.h"

namespace orvel {
namespace {

using testing::utc;

class VoiceSettings : public testing::VoiceDatabaseTest {
protected:
    // The columns are given as SQL text because the import looks at which ones exist. An ASSERT in
    // a helper leaves just the helper, so the calling test carries on after a failure here.
    void create_legacy(std::string_view columns) {
        ASSERT_TRUE(db_.execute("CREATE TABLE quarn_voice_settings (" + std::string(columns) + ")").has_value());
    }
    // Passes the fixed clock on, which supplies updated_at when there is no row. On an error the
    // failure is recorded and default settings are returned, so the test can go on without reading
    // a missing value.
    AgentVoiceSettings read(std::string_view account) {
        auto settings = read_agent_voice_settings(db_, account, "agent.quarn", clock_);
        EXPECT_TRUE(settings.has_value()) << settings.error();
        return settings.value_or(AgentVoiceSettings{});
    }
    // 12:30:05 on 1 March 2025, expected below as \"2025-03-01T12:30:05Z\".
    FixedClock clock_{utc(2025, 3, 1, 12, 30, 5)};
};

// The five columns that every import needs. There is no agent id, voice id or provider among them,
// so the copy has to supply those itself.
constexpr std::string_view kEarlyColumns =
    "owner_account_ref TEXT PRIMARY KEY, credential_status TEXT NOT NULL, health_message TEXT NOT NULL, "
    "last_checked_at TEXT, updated_at TEXT NOT NULL";

TEST_F(VoiceSettings, WithoutLegacyTableOnlyTheTableIsCreated) {
    // The second pass shows that the setup can be repeated on a table that already exists.
    for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(ensure_agent_voice_settings_table(db_).has_value());
    EXPECT_EQ(count("agent_voice_settings"), 0);
    // Looking for the legacy table must not create it.
    EXPECT_FALSE(db_.has_table("quarn_voice_settings").value());
    const auto columns = db::table_columns(db_, "agent_voice_settings").value();
    // The order counts as well as the names: the damaged-row test below inserts twelve values
    // without naming columns.
    EXPECT_EQ(columns, (std::vector<std::string>{"owner_account_ref", "agent_id", "voice_id", "credential_status",
                                                 "health_message", "last_checked_at", "credential_generation",
                                                 "credential_fingerprint", "stt_provider", "tts_provider",
                                                 "tts_voice_name", "updated_at"}));
}

TEST_F(VoiceSettings, MissingRowReadsAsDefaultsAndWritesNothing) {
    const auto settings = read("account.1");
    AgentVoiceSettings expected;
    expected.credential_status = "missing";
    expected.health_message = "Voice credentials are owned by Vault.";
    expected.updated_at = "2025-03-01T12:30:05Z";
    // Compares every field, so values left alone in expected are pinned to the defaults of the
    // type.
    EXPECT_EQ(settings, expected);
    EXPECT_EQ(settings.stt_provider, VoiceProvider::eleven_labs);
    EXPECT_EQ(settings.tts_provider, VoiceProvider::system_local);
    // The defaults are made up on each read and not stored. A stored copy would look like a choice
    // the user had made.
    EXPECT_EQ(count("agent_voice_settings"), 0);
}

TEST_F(VoiceSettings, EarlyLegacyFormIsCopiedWithReducedColumns) {
    create_legacy(kEarlyColumns);
    ASSERT_TRUE(db_.execute("INSERT INTO quarn_voice_settings VALUES "
                            "('account.1','verified','ok','2024-01-01T00:00:00Z','2024-01-02T00:00:00Z'),"
                            "('account.2','missing','none',NULL,'2024-02-02T00:00:00Z')")
                    .has_value());
    ASSERT_TRUE(ensure_agent_voice_settings_table(db_).has_value());
    EXPECT_EQ(count("agent_voice_settings"), 2);
    const auto first = read("account.1");
    // The legacy table has no voice id, so the copy stores an empty one.
    EXPECT_EQ(first.voice_id, "");
    EXPECT_EQ(first.credential_status, "verified");
    EXPECT_EQ(first.health_message, "ok");
    EXPECT_EQ(first.last_checked_at, "2024-01-01T00:00:00Z");
    // Columns missing from the early form get fixed values: generation 0, and no fingerprint or
    // voice name.
    EXPECT_EQ(first.credential_generation, 0);
    EXPECT_EQ(first.credential_fingerprint, std::nullopt);
    EXPECT_EQ(first.tts_voice_name, std::nullopt);
    EXPECT_EQ(first.updated_at, "2024-01-02T00:00:00Z");
    // Reads the raw text because the lenient reader would hide a mistake: an unknown or empty
    // provider also comes back as ElevenLabs. The two columns are joined with a slash so that one
    // comparison covers both.
    const auto stored = db_.query_one("SELECT stt_provider, tts_provider FROM agent_voice_settings "
                                      "WHERE owner_account_ref='account.2' AND agent_id='agent.quarn'",
                                      [](const db::Statement& row) {
                                          return row.column_text(0) + "/" + row.column_text(1);
                                      })
                            .value();
    EXPECT_EQ(stored, "elevenlabs/system_local");
    EXPECT_EQ(read("account.2").last_checked_at, std::nullopt);
}

TEST_F(VoiceSettings, FourOfTheFiveLaterColumnsStillGetTheReducedCopy) {
    // tts_voice_name is the one later column left out. The full copy needs all five, so this table
    // is treated like the early form.
    create_legacy(std::string(kEarlyColumns) +
                  ", credential_generation INTEGER, credential_fingerprint TEXT, stt_provider TEXT, tts_provider TEXT");
    ASSERT_TRUE(db_.execute("INSERT INTO quarn_voice_settings VALUES "
                            "('account.1','verified','ok',NULL,'2024-01-02T00:00:00Z',7,'fp','openai','openai')")
                    .has_value());
    const auto settings = read("account.1");
    // The legacy row holds 7, \"fp\" and \"openai\" twice, yet none of it arrives: the copy takes
    // all the later columns or none of them.
    EXPECT_EQ(settings.credential_generation, 0);
    EXPECT_EQ(settings.credential_fingerprint, std::nullopt);
    EXPECT_EQ(settings.stt_provider, VoiceProvider::eleven_labs);
    EXPECT_EQ(settings.tts_provider, VoiceProvider::system_local);
}

TEST_F(VoiceSettings, FullLegacyFormKeepsItsValuesAndAliases) {
    // All five later columns are present, which selects the full copy.
    create_legacy(std::string(kEarlyColumns) +
                  ", credential_generation INTEGER NOT NULL DEFAULT 0, credential_fingerprint TEXT, "
                  "stt_provider TEXT, tts_provider TEXT, tts_voice_name TEXT");
    ASSERT_TRUE(db_.execute("INSERT INTO quarn_voice_settings VALUES ('account.1','verified','ok',NULL,"
                            "'2024-01-02T00:00:00Z',7,'fp','OpenAI ',' Local','Rachel')")
                    .has_value());
    const auto settings = read("account.1");
    // This time the generation 7 and the fingerprint come across, in contrast to the test before.
    EXPECT_EQ(settings.credential_generation, 7);
    EXPECT_EQ(settings.credential_fingerprint, "fp");
    EXPECT_EQ(settings.stt_provider, VoiceProvider::open_ai);
    EXPECT_EQ(settings.tts_provider, VoiceProvider::system_local);
    EXPECT_EQ(settings.tts_voice_name, "Rachel");
    // Stored as it was: the lenient reader, not the copy, accepts the aliases.
    EXPECT_EQ(db_.query_scalar<std::string>("SELECT stt_provider FROM agent_voice_settings").value(), "OpenAI ");
}

TEST_F(VoiceSettings, ImportNeverReplacesARowAndLaterSavesStay) {
    create_legacy(kEarlyColumns);
    ASSERT_TRUE(db_.execute("INSERT INTO quarn_voice_settings VALUES "
                            "('account.1','legacy','legacy text',NULL,'2024-01-02T00:00:00Z')")
                    .has_value());
    AgentVoiceSettings mine = default_agent_voice_settings(clock_);
    mine.credential_status = "mine";
    mine.tts_provider = VoiceProvider::eleven_labs;
    mine.tts_voice_name = "Rachel";
    // Saving sets up the table first, which imports the legacy row for the same account, and the
    // save then overwrites that row.
    ASSERT_TRUE(save_agent_voice_settings(db_, "account.1", "agent.quarn", mine).has_value());
    // Every read passes through the setup again. An import that replaced rows would bring back the
    // status \"legacy\" here and lose the user's choice.
    for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(read("account.1"), mine);
    EXPECT_EQ(count("agent_voice_settings"), 1);
    // The legacy table is copied, not moved: its row is still there, which is why repeated imports
    // have to leave existing rows alone.
    EXPECT_EQ(count("quarn_voice_settings"), 1);
}

TEST_F(VoiceSettings, SavingTwiceLeavesOneRowWithTheSecondValues) {
    AgentVoiceSettings first = default_agent_voice_settings(clock_);
    first.tts_voice_name = "Rachel";
    first.last_checked_at = "2024-01-01T00:00:00Z";
    first.credential_fingerprint = "fp";
    ASSERT_TRUE(save_agent_voice_settings(db_, "account.1", "agent.quarn", first).has_value());
    // Starts as a copy and then clears two optionals that the first save had filled. The update
    // must write NULL over the old values; one that skipped empty fields would keep \"Rachel\" and
    // the old check time.
    AgentVoiceSettings second = first;
    second.stt_provider = VoiceProvider::open_ai;
    second.tts_voice_name.reset();
    second.last_checked_at.reset();
    second.credential_generation = 3;
    second.updated_at = "2025-04-01T00:00:00Z";
    ASSERT_TRUE(save_agent_voice_settings(db_, "account.1", "agent.quarn", second).has_value());
    EXPECT_EQ(count("agent_voice_settings"), 1);
    EXPECT_EQ(read("account.1"), second);
    // The database spelling is \"openai\", not the \"openAi\" of the JSON form.
    EXPECT_EQ(db_.query_scalar<std::string>("SELECT stt_provider FROM agent_voice_settings").value(), "openai");
    // Other agents and accounts have rows of their own.
    ASSERT_TRUE(save_agent_voice_settings(db_, "account.1", "agent.other", first).has_value());
    ASSERT_TRUE(save_agent_voice_settings(db_, "account.2", "agent.quarn", first).has_value());
    EXPECT_EQ(count("agent_voice_settings"), 3);
    // Account and agent together form the key, so the two saves above leave this row as it was.
    EXPECT_EQ(read("account.1"), second);
}

TEST_F(VoiceSettings, EachFailureCarriesItsPrefix) {
    // Read-only database: the create batch fails.
    {
        // A second connection to the same database file, opened read-only. The block closes it
        // before the writable connection goes on with the later cases.
        auto readonly = db::Connection::open(folder_.path() / "system" / "orvel.db", SQLITE_OPEN_READONLY).value();
        auto ensured = ensure_agent_voice_settings_table(readonly);
        ASSERT_FALSE(ensured.has_value());
        EXPECT_TRUE(ensured.error().starts_with("Unable to initialize per-agent voice settings: ")) << ensured.error();
        auto saved = save_agent_voice_settings(readonly, "account.1", "agent.quarn", default_agent_voice_settings());
        // The save stops at the same setup step and passes on its error unchanged, without adding
        // a prefix of its own.
        EXPECT_EQ(saved.error(), ensured.error());
    }
    // A legacy table without the columns every copy needs.
    ASSERT_TRUE(db_.execute("CREATE TABLE quarn_voice_settings (owner_account_ref TEXT)").has_value());
    // The owner column alone lets the import find the table but not the other columns it has to
    // copy.
    auto import_failed = ensure_agent_voice_settings_table(db_);
    ASSERT_FALSE(import_failed.has_value());
    EXPECT_TRUE(import_failed.error().starts_with("Unable to import legacy Quarn voice settings: "))
        << import_failed.error();
    // Must go before the next cases, since reading and saving run the import again and would stop
    // with this same error. The new table was already created before the import failed, so the
    // insert below can use it.
    ASSERT_TRUE(db_.execute("DROP TABLE quarn_voice_settings").has_value());

    // A damaged row: a column of the wrong type.
    ASSERT_TRUE(db_.execute("INSERT INTO agent_voice_settings VALUES "
                            "('account.9','agent.quarn','', 'missing','h',NULL,'many',NULL,'x','y',NULL,'t')")
                    .has_value());
    // The seventh value, \"many\", sits in credential_generation, where a number is expected.
    // SQLite keeps text it cannot convert, so the insert succeeds and the read is what fails. The
    // providers \"x\" and \"y\" are not the cause, as the lenient reader accepts them.
    auto damaged = read_agent_voice_settings(db_, "account.9", "agent.quarn");
    ASSERT_FALSE(damaged.has_value());
    EXPECT_TRUE(damaged.error().starts_with("Unable to read per-agent voice settings: ")) << damaged.error();

    // A save the table refuses.
    ASSERT_TRUE(db_.execute("CREATE TRIGGER refuse BEFORE INSERT ON agent_voice_settings "
                            "BEGIN SELECT RAISE(ABORT, 'refused by test'); END")
                    .has_value());
    auto refused = save_agent_voice_settings(db_, "account.3", "agent.quarn", default_agent_voice_settings());
    ASSERT_FALSE(refused.has_value());
    // The trigger's own message follows the prefix, so the whole text can be compared.
    EXPECT_EQ(refused.error(), "Unable to save per-agent voice settings: refused by test");
}

}  // namespace
}  // namespace orvel
