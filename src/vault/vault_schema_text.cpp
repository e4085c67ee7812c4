/*
 * Supplies the SQL text of two vault schema versions; nothing here runs it. Version 1 is assembled
 * on first request: the table definitions come first, then a staging statement whose two markers
 * staging_with replaces with quoted service names. Version 2 is a plain literal handed out as a
 * view. The dialect is SQLite's (GLOB, partial indexes, randomblob), and most value rules live in
 * the CHECK and UNIQUE clauses, so the database itself refuses a bad row. Because the texts are
 * checksummed, an edit to a blank or an SQL comment inside them counts as a change too.
 */
#include "vault/vault_schema_text.h"

namespace orvel {
namespace {

// An owner reference is the 8 characters "account." plus 1 to 19 digits without a leading zero,
// hence lengths 9 to 27: "account.42" passes, "account.042" does not. The partial unique index
// allows one active default per owner and is checked row by row, so the old default must be
// cleared before the next is set. A receipt's link to its entry is deferred, so within a
// transaction the receipt may be written first; a cleanup row needs its entry to exist already.
// Remote metadata has no locator columns, and its key includes the source device, so two devices
// may report the same entry id.
constexpr std::string_view kVersion1Tables = R"sql(-- ORVEL desktop API Vault v1.
CREATE TABLE IF NOT EXISTS vault_device_identity (
    id TEXT PRIMARY KEY CHECK (id = 'default'),
    device_id TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS vault_entries (
    owner_account_ref TEXT NOT NULL CHECK (
        owner_account_ref GLOB 'account.[1-9]*'
        AND length(owner_account_ref) BETWEEN 9 AND 27
        AND substr(owner_account_ref, 9) NOT GLOB '*[^0-9]*'
    ),
    entry_id TEXT NOT NULL CHECK (entry_id GLOB 'vault.entry.*'),
    provider_id TEXT NOT NULL,
    provider_label TEXT NOT NULL,
    friendly_label TEXT NOT NULL,
    credential_kind TEXT NOT NULL CHECK (credential_kind IN ('api_key', 'oauth')),
    secret_service TEXT NOT NULL,
    secret_ref TEXT NOT NULL,
    priority INTEGER NOT NULL CHECK (priority BETWEEN 0 AND 10000),
    is_default INTEGER NOT NULL CHECK (is_default IN (0, 1)),
    health_state TEXT NOT NULL CHECK (
        health_state IN ('unverified', 'verified', 'degraded', 'revoked', 'unavailable', 'error')
    ),
    capabilities_json TEXT NOT NULL,
    quota_state TEXT NOT NULL CHECK (quota_state IN ('unknown', 'available', 'limited', 'exhausted')),
    quota_detail TEXT,
    device_id TEXT NOT NULL,
    device_availability TEXT NOT NULL CHECK (
        device_availability IN ('local', 'remote_metadata_only', 'unavailable')
    ),
    sync_policy TEXT NOT NULL CHECK (sync_policy IN (
        'local-device-only', 'encrypted-trusted-device-sync-pending-grant', 'desktop-only', 'mobile-only',
        'shared-metadata'
    )),
    secret_sync_state TEXT NOT NULL CHECK (
        secret_sync_state IN ('local-only', 'pending-grant', 'not-applicable', 'unavailable')
    ),
    status TEXT NOT NULL CHECK (status IN ('active', 'disabled', 'revoked', 'cleanup_pending', 'tombstoned')),
    revision INTEGER NOT NULL CHECK (revision > 0),
    last_verified_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    deleted_at TEXT,
    PRIMARY KEY (owner_account_ref, entry_id),
    UNIQUE (owner_account_ref, secret_service, secret_ref)
);
CREATE UNIQUE INDEX IF NOT EXISTS vault_entries_one_default_per_owner
    ON vault_entries (owner_account_ref) WHERE is_default = 1 AND status = 'active';
CREATE INDEX IF NOT EXISTS vault_entries_resolution_order
    ON vault_entries (owner_account_ref, status, health_state, is_default DESC, priority, provider_id, entry_id);
CREATE TABLE IF NOT EXISTS vault_operation_receipts (
    owner_account_ref TEXT NOT NULL,
    receipt_id TEXT NOT NULL,
    request_id TEXT NOT NULL,
    request_hash TEXT NOT NULL,
    action TEXT NOT NULL,
    entry_id TEXT,
    provider_id TEXT,
    result TEXT NOT NULL,
    detail_code TEXT NOT NULL,
    occurred_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_ref, receipt_id),
    UNIQUE (owner_account_ref, request_id),
    FOREIGN KEY (owner_account_ref, entry_id) REFERENCES vault_entries (owner_account_ref, entry_id)
        DEFERRABLE INITIALLY DEFERRED
);
CREATE INDEX IF NOT EXISTS vault_receipts_recent
    ON vault_operation_receipts (owner_account_ref, occurred_at DESC, receipt_id DESC);
CREATE TABLE IF NOT EXISTS vault_tombstones (
    owner_account_ref TEXT NOT NULL,
    entry_id TEXT NOT NULL,
    provider_id TEXT NOT NULL,
    source_device_id TEXT NOT NULL,
    revision INTEGER NOT NULL CHECK (revision > 0),
    deleted_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_ref, entry_id)
);
CREATE TABLE IF NOT EXISTS vault_cleanup_queue (
    owner_account_ref TEXT NOT NULL,
    entry_id TEXT NOT NULL,
    secret_service TEXT NOT NULL,
    secret_ref TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('pending', 'complete', 'failed')),
    attempts INTEGER NOT NULL DEFAULT 0 CHECK (attempts >= 0),
    last_error_code TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_ref, entry_id),
    FOREIGN KEY (owner_account_ref, entry_id) REFERENCES vault_entries (owner_account_ref, entry_id)
);
CREATE TABLE IF NOT EXISTS vault_remote_metadata_projection (
    owner_account_ref TEXT NOT NULL,
    source_device_id TEXT NOT NULL,
    entry_id TEXT NOT NULL,
    provider_id TEXT NOT NULL,
    provider_label TEXT NOT NULL,
    friendly_label TEXT NOT NULL,
    credential_kind TEXT NOT NULL CHECK (credential_kind IN ('api_key', 'oauth')),
    priority INTEGER NOT NULL CHECK (priority BETWEEN 0 AND 10000),
    is_default INTEGER NOT NULL CHECK (is_default IN (0, 1)),
    health_state TEXT NOT NULL CHECK (
        health_state IN ('unverified', 'verified', 'degraded', 'revoked', 'unavailable', 'error')
    ),
    capabilities_json TEXT NOT NULL,
    quota_state TEXT NOT NULL CHECK (quota_state IN ('unknown', 'available', 'limited', 'exhausted')),
    device_availability TEXT NOT NULL CHECK (device_availability IN ('remote_metadata_only', 'unavailable')),
    sync_policy TEXT NOT NULL CHECK (sync_policy IN (
        'local-device-only', 'encrypted-trusted-device-sync-pending-grant', 'desktop-only', 'mobile-only',
        'shared-metadata'
    )),
    status TEXT NOT NULL CHECK (status IN ('active', 'disabled', 'revoked', 'tombstoned')),
    revision INTEGER NOT NULL CHECK (revision > 0),
    updated_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_ref, source_device_id, entry_id)
);
CREATE TABLE IF NOT EXISTS vault_legacy_quarantine (
    quarantine_id TEXT PRIMARY KEY CHECK (quarantine_id GLOB 'vault.legacy.*'),
    provider_id TEXT NOT NULL,
    provider_label TEXT NOT NULL,
    credential_kind TEXT NOT NULL CHECK (credential_kind IN ('api_key', 'oauth')),
    secret_service TEXT NOT NULL,
    secret_ref TEXT NOT NULL,
    legacy_owner_account_ref TEXT,
    status TEXT NOT NULL CHECK (status IN ('pending_claim', 'claimed', 'ignored', 'repair_required')),
    claimed_account_ref TEXT,
    source_revision INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (secret_service, secret_ref)
);
)sql";

// @OAUTH@ and @SECRET@ stand for the two service names.
constexpr std::string_view kStagingTemplate = R"sql(INSERT OR IGNORE INTO vault_legacy_quarantine (
    quarantine_id, provider_id, provider_label, credential_kind, secret_service, secret_ref,
    legacy_owner_account_ref, status, claimed_account_ref, source_revision, created_at, updated_at
)
SELECT
    'vault.legacy.' || lower(hex(randomblob(16))),
    CASE key
        WHEN 'openai' THEN 'openai' WHEN 'openaicodex' THEN 'openai' WHEN 'codex' THEN 'openai'
        WHEN 'openrouter' THEN 'openrouter'
        WHEN 'grok' THEN 'grok' WHEN 'xai' THEN 'grok' WHEN 'grokxai' THEN 'grok' WHEN 'xaigrok' THEN 'grok'
        WHEN 'anthropic' THEN 'anthropic' WHEN 'claude' THEN 'anthropic'
        WHEN 'gemini' THEN 'gemini' WHEN 'google' THEN 'gemini' WHEN 'googlegemini' THEN 'gemini'
        ELSE lower(replace(trim(provider), ' ', '-'))
    END,
    CASE key
        WHEN 'openai' THEN 'OpenAI' WHEN 'openaicodex' THEN 'OpenAI' WHEN 'codex' THEN 'OpenAI'
        WHEN 'openrouter' THEN 'OpenRouter'
        WHEN 'grok' THEN 'Grok' WHEN 'xai' THEN 'Grok' WHEN 'grokxai' THEN 'Grok' WHEN 'xaigrok' THEN 'Grok'
        WHEN 'anthropic' THEN 'Anthropic' WHEN 'claude' THEN 'Anthropic'
        WHEN 'gemini' THEN 'Google Gemini' WHEN 'google' THEN 'Google Gemini' WHEN 'googlegemini' THEN 'Google Gemini'
        ELSE trim(provider)
    END,
    CASE WHEN method = 'oauth' THEN 'oauth' ELSE 'api_key' END,
    CASE WHEN method = 'oauth' THEN @OAUTH@ ELSE @SECRET@ END,
    credential_ref,
    CASE WHEN owner_account_id > 0 THEN 'account.' || owner_account_id ELSE NULL END,
    'pending_claim',
    NULL,
    CASE WHEN state_revision > 0 THEN state_revision ELSE 1 END,
    updated_at,
    updated_at
FROM (
    SELECT *, lower(replace(replace(replace(trim(provider), ' ', ''), '/', ''), '.', '')) AS key
    FROM provider_state
    WHERE credential_ref IS NOT NULL AND trim(credential_ref) <> ''
);
)sql";

// The staging statement copies provider_state rows that have a credential reference into
// quarantine, so that table must exist beforehand. Names are matched with blanks, slashes and dots
// removed and in lower case: "x.ai" becomes "xai" and is stored as "grok", while an unknown "My
// Provider" gets the id "my-provider" and keeps its label. Owner id 7 becomes "account.7"; zero,
// negative or null gives no owner. A revision that is not positive becomes 1. Quarantine ids are
// random, so repeats are caught by the unique service and reference pair, where OR IGNORE skips
// the row.
std::string staging_with(std::string_view oauth, std::string_view secret) {
    // Works on a copy, since the template is a constant view. Both arguments must be complete SQL
    // literals with their single quotes, because the markers stand unquoted in the template and
    // nothing is escaped here.
    std::string out(kStagingTemplate);
    auto replace = [&out](std::string_view marker, std::string_view with) {
        // Finds the first occurrence only, which suffices because each marker appears once in the
        // template. A marker must be present: with npos as the position, std::string::replace
        // throws std::out_of_range.
        const auto at = out.find(marker);
        out.replace(at, marker.size(), with);
    };
    // Each call searches the current text again, because a replacement moves what follows: the 7
    // characters of @OAUTH@ become a 31-character literal, so @SECRET@ then sits 24 places further
    // on. The first literal must not itself contain the second marker.
    replace("@OAUTH@", oauth);
    replace("@SECRET@", secret);
    return out;
}

// These statements refer to no version 1 table. An agent has one key row per owner whatever its
// state, so a revoked row still occupies the place and a second insert for the same agent fails.
// key_hash must be exactly 64 lower-case hex digits; the same digest in upper case is refused. The
// receipts' link to a key is not deferred, unlike the entry link in version 1, so where foreign
// keys are enforced the key row must be written before a receipt that names it; a null key_id is
// exempt. One request id can have one receipt per owner.
constexpr std::string_view kVersion2 = R"sql(-- ORVEL Node per-agent access keys.
CREATE TABLE IF NOT EXISTS vault_agent_keys (
    owner_account_ref TEXT NOT NULL CHECK (
        owner_account_ref GLOB 'account.[1-9]*'
        AND length(owner_account_ref) BETWEEN 9 AND 27
        AND substr(owner_account_ref, 9) NOT GLOB '*[^0-9]*'
    ),
    key_id TEXT NOT NULL CHECK (key_id GLOB 'vault.agent.key.*'),
    agent_id TEXT NOT NULL,
    label TEXT NOT NULL,
    scopes_json TEXT NOT NULL,
    key_hash TEXT NOT NULL CHECK (length(key_hash) = 64 AND key_hash NOT GLOB '*[^0-9a-f]*'),
    secret_service TEXT NOT NULL,
    secret_ref TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('active', 'revoked')),
    revision INTEGER NOT NULL CHECK (revision > 0),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    revoked_at TEXT,
    last_used_at TEXT,
    PRIMARY KEY (owner_account_ref, key_id),
    UNIQUE (owner_account_ref, agent_id),
    UNIQUE (owner_account_ref, secret_service, secret_ref)
);
CREATE INDEX IF NOT EXISTS vault_agent_keys_auth_scan ON vault_agent_keys (owner_account_ref, key_id, state);
CREATE TABLE IF NOT EXISTS vault_agent_key_receipts (
    owner_account_ref TEXT NOT NULL,
    receipt_id TEXT NOT NULL,
    request_id TEXT NOT NULL,
    request_hash TEXT NOT NULL,
    action TEXT NOT NULL,
    key_id TEXT,
    result TEXT NOT NULL,
    detail_code TEXT NOT NULL,
    occurred_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_ref, receipt_id),
    UNIQUE (owner_account_ref, request_id),
    FOREIGN KEY (owner_account_ref, key_id) REFERENCES vault_agent_keys (owner_account_ref, key_id)
);
CREATE INDEX IF NOT EXISTS vault_agent_key_receipts_recent
    ON vault_agent_key_receipts (owner_account_ref, occurred_at DESC, receipt_id DESC);
)sql";

}  // namespace

const std::string& vault_migration_1_text() {
    // Built once, on the first call, with the thread-safe initialisation of a local static, so the
    // returned reference stays valid until the program's statics are destroyed. The staging part
    // must come last because it inserts into a table the first part creates. The service names are
    // spelled out here, so changing a constant such as kVaultProviderSecretService elsewhere
    // leaves the released bytes alone.
    static const std::string text = std::string(kVersion1Tables) +
                                    staging_with("'ORVEL_OS_PROVIDER_OAUTH_TOKEN'", "'ORVEL_OS_PROVIDER_SECRET'");
    return text;
}

// The view points at a string literal, so it stays valid for the whole run and needs no static
// copy.
std::string_view vault_migration_2_text() { return kVersion2; }

}  // namespace orvel
