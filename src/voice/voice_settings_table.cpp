/*
 * Stores voice settings per account and agent in the workspace database. Reading and saving both
 * begin with ensure_agent_voice_settings_table, which creates the table and copies in rows from
 * the older quarn_voice_settings table if that exists. A missing row reads as defaults, and a save
 * inserts the row or overwrites it. Providers are written in one database spelling but read
 * through the lenient parser, so imported rows with older spellings remain readable.
 */
#include "voice/voice_settings_table.h"

#include <algorithm>
#include <array>
#include <string>

#include "core/column_types.h"

namespace orvel {
namespace {

// The primary key allows one row per account and agent. Both the ignoring import and the upsert in
// save_agent_voice_settings rely on that conflict.
constexpr std::string_view kCreateSettingsTable =
    "CREATE TABLE IF NOT EXISTS agent_voice_settings ("
    "owner_account_ref TEXT NOT NULL, "
    "agent_id TEXT NOT NULL, "
    "voice_id TEXT NOT NULL, "
    "credential_status TEXT NOT NULL, "
    "health_message TEXT NOT NULL, "
    "last_checked_at TEXT, "
    "credential_generation INTEGER NOT NULL DEFAULT 0, "
    "credential_fingerprint TEXT, "
    "stt_provider TEXT NOT NULL DEFAULT 'elevenlabs', "
    "tts_provider TEXT NOT NULL DEFAULT 'system_local', "
    "tts_voice_name TEXT, "
    "updated_at TEXT NOT NULL, "
    "PRIMARY KEY (owner_account_ref, agent_id))";

// Both selects below must deliver their values in exactly this column order, since SQLite matches
// them by position. OR IGNORE skips a legacy row whose key is already present, so settings saved
// after the first import are not overwritten by a later one. It also skips a row that would put
// NULL into a NOT NULL column.
constexpr std::string_view kImportColumns =
    "INSERT OR IGNORE INTO agent_voice_settings (owner_account_ref, agent_id, voice_id, credential_status, "
    "health_message, last_checked_at, credential_generation, credential_fingerprint, stt_provider, "
    "tts_provider, tts_voice_name, updated_at) ";

// Agent and voice are literals rather than legacy columns. The agent text has to equal
// kVoiceAgentId, or reads for that agent would miss the imported row.
const std::string kImportFull = std::string(kImportColumns) +
    "SELECT owner_account_ref, 'agent.quarn', '', credential_status, health_message, last_checked_at, "
    "credential_generation, credential_fingerprint, stt_provider, tts_provider, tts_voice_name, updated_at "
    "FROM quarn_voice_settings";

// For a legacy table without the later columns. The five literals stand in for them and match the
// defaults of the new table: generation 0, no fingerprint, ElevenLabs for transcription,
// system-local for speech, no voice name.
const std::string kImportReduced = std::string(kImportColumns) +
    "SELECT owner_account_ref, 'agent.quarn', '', credential_status, health_message, last_checked_at, "
    "0, NULL, 'elevenlabs', 'system_local', NULL, updated_at FROM quarn_voice_settings";

Result<std::vector<std::string>> legacy_column_names(WorkspaceDatabase& db) {
    return db.query_all("PRAGMA table_info(quarn_voice_settings)",
                        [](const db::Statement& row) { return account_columns::text(row, 1); });
}

// Returning std::unexpected lets one helper serve functions with different result types, since it
// converts to either.
std::unexpected<std::string> prefixed(std::string_view prefix, const std::string& error) {
    return std::unexpected(std::string(prefix) + error);
}

}  // namespace

// The provider choices come from the member initializers of the struct: ElevenLabs for
// transcription, system-local for speech. Nothing is stored, so updated_at is the time of the call
// until a row is saved.
AgentVoiceSettings default_agent_voice_settings(const Clock& clock) {
    AgentVoiceSettings settings;
    settings.credential_status = "missing";
    settings.health_message = "Voice credentials are owned by Vault.";
    settings.updated_at = now_rfc3339_utc(clock);
    return settings;
}

// Can be called repeatedly: creation does nothing when the table exists, and the import adds only
// rows whose key is absent. It does write, so even a plain read of the settings may change the
// database.
Status ensure_agent_voice_settings_table(WorkspaceDatabase& db) {
    if (auto created = db.execute(kCreateSettingsTable); !created)
        return prefixed("Unable to initialize per-agent voice settings: ", created.error());
    // A failed existence check counts as no legacy table: the import is a courtesy.
    const auto legacy = db.query_one(
        "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='quarn_voice_settings')",
        [](const db::Statement& row) { return row.column_int64(0) != 0; });
    // The first test covers a failed query, the second a query that found no table.
    if (!legacy || !*legacy) return {};
    const auto names = legacy_column_names(db);
    if (!names) return prefixed("Unable to inspect legacy Quarn voice settings: ", names.error());
    constexpr std::array<std::string_view, 5> later = {"credential_generation", "credential_fingerprint",
                                                       "stt_provider", "tts_provider", "tts_voice_name"};
    // One absent column is enough for the reduced import, because naming it in the select would
    // make the whole statement fail. A legacy table with stt_provider but no tts_voice_name is
    // therefore imported with 'elevenlabs', whatever its stt_provider holds.
    const bool full = std::ranges::all_of(later, [&](std::string_view column) {
        return std::ranges::find(*names, column) != names->end();
    });
    // Runs on each call for as long as the legacy table exists, not just once.
    if (auto imported = db.execute(full ? kImportFull : kImportReduced); !imported)
        return prefixed("Unable to import legacy Quarn voice settings: ", imported.error());
    return {};
}

Result<AgentVoiceSettings> read_agent_voice_settings(WorkspaceDatabase& db, std::string_view owner_account_ref,
                                                     std::string_view agent_id, const Clock& clock) {
    // Without this, the select would fail in a workspace where the table has not been created yet.
    TRY(ensure_agent_voice_settings_table(db));
    auto row = db.query_optional(
        "SELECT voice_id, credential_status, health_message, last_checked_at, credential_generation, "
        "credential_fingerprint, stt_provider, tts_provider, tts_voice_name, updated_at "
        "FROM agent_voice_settings WHERE owner_account_ref=?1 AND agent_id=?2",
        [](const db::Statement& row) -> Result<AgentVoiceSettings> {
            // The indexes follow the select list above, starting at 0. A column added in the
            // middle shifts the ones after it.
            AgentVoiceSettings settings;
            settings.voice_id = TRY(account_columns::text(row, 0));
            settings.credential_status = TRY(account_columns::text(row, 1));
            settings.health_message = TRY(account_columns::text(row, 2));
            settings.last_checked_at = TRY(account_columns::optional_text(row, 3));
            settings.credential_generation = TRY(account_columns::integer(row, 4));
            settings.credential_fingerprint = TRY(account_columns::optional_text(row, 5));
            // An unfamiliar spelling does not fail the read, though a column that cannot be read
            // as text does. A stored "open_ai" is read as open_ai and becomes "openai" at the next
            // save.
            settings.stt_provider = parse_stored_voice_provider(TRY(account_columns::text(row, 6)));
            settings.tts_provider = parse_stored_voice_provider(TRY(account_columns::text(row, 7)));
            settings.tts_voice_name = TRY(account_columns::optional_text(row, 8));
            settings.updated_at = TRY(account_columns::text(row, 9));
            return settings;
        },
        owner_account_ref, agent_id);
    // Two layers to unwrap: the outer one reports a failed query or conversion, the inner one is
    // empty when the account has no row for this agent.
    if (!row) return prefixed("Unable to read per-agent voice settings: ", row.error());
    if (!*row) return default_agent_voice_settings(clock);
    return std::move(**row);
}

// Writes the whole record, not just changed fields. To change one setting, read the record first
// and modify it; saving a freshly built one would reset the rest, including the credential fields.
Status save_agent_voice_settings(WorkspaceDatabase& db, std::string_view owner_account_ref,
                                 std::string_view agent_id, const AgentVoiceSettings& settings) {
    TRY(ensure_agent_voice_settings_table(db));
    // On a key conflict the existing row is updated in place with the values that were to be
    // inserted, which SQLite calls excluded. A new column must be added to the column list, the
    // placeholders, the update list and the arguments, whose order matches ?1 to ?12.
    auto saved = db.run(
        "INSERT INTO agent_voice_settings (owner_account_ref, agent_id, voice_id, credential_status, "
        "health_message, last_checked_at, credential_generation, credential_fingerprint, stt_provider, "
        "tts_provider, tts_voice_name, updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12) "
        "ON CONFLICT(owner_account_ref, agent_id) DO UPDATE SET voice_id=excluded.voice_id, "
        "credential_status=excluded.credential_status, health_message=excluded.health_message, "
        "last_checked_at=excluded.last_checked_at, credential_generation=excluded.credential_generation, "
        "credential_fingerprint=excluded.credential_fingerprint, stt_provider=excluded.stt_provider, "
        "tts_provider=excluded.tts_provider, tts_voice_name=excluded.tts_voice_name, "
        "updated_at=excluded.updated_at",
        owner_account_ref, agent_id, settings.voice_id, settings.credential_status, settings.health_message,
        settings.last_checked_at, settings.credential_generation, settings.credential_fingerprint,
        voice_provider_database_text(settings.stt_provider), voice_provider_database_text(settings.tts_provider),
        settings.tts_voice_name, settings.updated_at);
    if (!saved) return prefixed("Unable to save per-agent voice settings: ", saved.error());
    return {};
}

}  // namespace orvel
