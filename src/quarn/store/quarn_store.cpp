#include "quarn/store/quarn_store.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "account/account_reference.h"
#include "core/connection_pool.h"
#include "core/sqlite_glob.h"
#include "core/sqlite_text_functions.h"
#include "core/write_ahead_log.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "quarn/migrations/quarn_legacy_claim.h"
#include "quarn/migrations/quarn_migrations.h"
#include "quarn/migrations/quarn_row_protection.h"
#include "quarn/migrations/quarn_schema_sql.h"
#include "quarn/store/quarn_default_identity.h"
#include "quarn/store/quarn_history_repair.h"
#include "quarn/store/quarn_plaintext_sealing.h"
#include "quarn/store/quarn_recovery.h"
#include "quarn/store/quarn_sealed_payloads.h"
#include "quarn/store/quarn_text_rules.h"
#include "quarn/store/quarn_tool_registry.h"
#include "quarn/store/quarn_transaction.h"

namespace orvel {

namespace {

constexpr int kBusyTimeoutMilliseconds = 5000;

ContinuityDataKeyStore migration_keys(const QuarnSharedState& shared) {
    return ContinuityDataKeyStore(shared.credentials ? shared.credentials : platform::credential_store(), true);
}

// A new connection for the pool: it reads the whole schema on its first
// statement, which a kept one has already done.
Result<db::Connection> open_quarn_store_connection(const std::filesystem::path& database_path) {
    // The wrapper always hands SQLite a percent-encoded file: URI built from the
    // path, so a workspace root that itself looks like a URI adds no options.
    auto connection = TRY(db::Connection::open(database_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                                  SQLITE_OPEN_NOMUTEX));
    TRY(connection.execute("PRAGMA foreign_keys = ON"));
    TRY(connection.set_busy_timeout(kBusyTimeoutMilliseconds));
    TRY(enable_write_ahead_log(connection));
    TRY(connection.execute("PRAGMA secure_delete = ON"));
    // A sealed row takes most of a page, so a long conversation's rows alone
    // outgrow the default 2 MiB page cache and every read of it went back to
    // the file for each page; the cache fills only as far as it is used.
    TRY(connection.execute("PRAGMA cache_size = -16384"));
    // Every write of a sealed row checks its partial index condition over the whole sealed value.
    TRY(db::use_single_pass_glob(connection));
    TRY(db::use_ascii_text_functions(connection));
    return connection;
}

Result<bool> has_identity_row(QuarnStore& store) {
    return TRY(store.connection.query_scalar<std::int64_t>(
               "SELECT EXISTS (SELECT 1 FROM quarn_identity WHERE owner_account_ref = ?1 AND id = 'quarn')",
               store.owner_account_ref)) == 1;
}

// `sealed_identity` is the default presentation sealed before the transaction
// began, when the identity row was missing then.
Status seed_quarn_account_defaults_now(QuarnStore& store, std::string_view now,
                                       const std::optional<std::string>& sealed_identity) {
    // Written sealed: a row committed plain would fail every later open's
    // protection check if the open stopped before it sealed it.
    if (!TRY(has_identity_row(store))) {
        if (!sealed_identity) return fail("Quarn identity changed while the account defaults were seeded");
        TRY(store.connection.run(
            "INSERT INTO quarn_identity (owner_account_ref, id, display_name, avatar_uri, voice, personality, "
            "created_at, updated_at, presentation_ciphertext) VALUES (?1, 'quarn', '[sealed]', NULL, NULL, "
            "'[sealed]', ?2, ?2, ?3)",
            store.owner_account_ref, now, *sealed_identity));
    }
    TRY(store.connection.run(
        "INSERT OR IGNORE INTO quarn_runtime_settings (owner_account_ref, id, model, max_context_messages, updated_at) "
        "VALUES (?1, 'default', 'openai/gpt-4.1-mini', 24, ?2)",
        store.owner_account_ref, now));
    return seed_quarn_tool_defaults(store, now);
}

}  // namespace

std::shared_ptr<QuarnSharedState> make_quarn_shared_state(const std::filesystem::path& workspace_root,
                                                          std::shared_ptr<platform::CredentialStore> credentials) {
    auto shared = std::make_shared<QuarnSharedState>();
    shared->database_path = workspace_root / "system" / "orvel.db";
    shared->credentials = credentials;
    shared->field_cipher = std::make_shared<QuarnPlatformFieldCipher>(shared->database_path, std::move(credentials));
    return shared;
}

Status check_quarn_account_authority(db::Connection& connection, std::int64_t account_id,
                                     std::string_view account_ref) {
    auto signed_in = connection.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM account_state WHERE id = 'default' AND account_id = ?1 AND signed_in = 1", account_id);
    auto durable = connection.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM ombrel_account_authority WHERE id = 'default' AND active_account_ref = ?1 "
        "AND transition_state = 'active'",
        account_ref);
    if (!signed_in) return fail("Quarn requires an active signed-in account authority");
    if (!durable) return fail("Quarn requires a durable active account authority");
    if (*signed_in != 1 || *durable != 1) return fail("Quarn captured account authority is no longer active");
    return {};
}

Result<QuarnStore> connect_quarn_store(const QuarnSharedState& shared, std::shared_ptr<const QuarnFieldCipher> cipher,
                                       const AccountAuthority& authority) {
    auto parsed = parse_account_authority_ref(authority.active_account_ref);
    if (!parsed) return fail("Quarn requires a canonical captured account authority");
    if (*parsed != authority.account_id) return fail("Quarn captured account id and reference disagree");
    if (!cipher) return fail("Quarn field cipher storage is unavailable");

    // A kept connection holds no account state of its own, so the same one serves
    // every account; the authority is proven on it at each use below.
    auto connection = TRY(db::take_pooled_connection("quarn-store", shared.database_path, [&] {
        return open_quarn_store_connection(shared.database_path);
    }));
    TRY(check_quarn_account_authority(connection, authority.account_id, authority.active_account_ref));
    return QuarnStore{authority.active_account_ref, std::move(connection), std::move(cipher), authority.account_id,
                      shared.vault_credentials};
}

Status seed_quarn_account_defaults(QuarnStore& store) {
    if (!parse_account_authority_ref(store.owner_account_ref))
        return fail("Quarn account defaults require a canonical owner");
    const std::string now = quarn_timestamp_now();
    // Sealed before the write lock is taken: a workspace's first seal makes its
    // key, which is written on a connection of the cipher's own.
    std::optional<std::string> sealed_identity;
    if (!TRY(has_identity_row(store)))
        sealed_identity = TRY(seal_quarn_default_identity(store.cipher(), store.owner_account_ref));
    // Every opening seeds, and nearly always finds everything in place: one
    // transaction takes the write lock once instead of once per statement.
    return run_quarn_transaction(
        store.connection, [&]() -> Status { return seed_quarn_account_defaults_now(store, now, sealed_identity); },
        "Quarn account defaults");
}

Result<bool> is_quarn_store_settled(const QuarnSharedState&, QuarnStore& store) {
    // Every migration recorded and version 4's record in place: otherwise the
    // opening has migrating to do.
    const auto tables = TRY(store.connection.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN (?1, "
        "'quarn_account_crypto_binding_state')",
        kQuarnMigrationLedger));
    if (tables != 2) return false;
    const auto ledger = TRY(store.connection.query_scalar<std::int64_t>(
        "SELECT (SELECT COUNT(DISTINCT version) FROM " + std::string(kQuarnMigrationLedger) +
            " WHERE version BETWEEN 1 AND ?1) = ?1 AND (SELECT COUNT(*) FROM quarn_account_crypto_binding_state "
            "WHERE id = 'default' AND migration_version = 4 AND phase = 'complete') = 1",
        kQuarnLatestSchemaVersion));
    if (!ledger) return false;
    // A claim row in any other state is left for the opening, which stages, completes or refuses it.
    const auto claim_settled = TRY(store.connection.query_scalar<std::int64_t>(
        "SELECT EXISTS (SELECT 1 FROM quarn_legacy_account_claims WHERE claim_id = 'legacy-v4' AND "
        "(status = 'complete' OR (status = 'no_data' AND NOT EXISTS (SELECT 1 FROM quarn_account_quarantine "
        "WHERE reason = 'legacy_owner_pending_authentication')) OR (status IN ('pending', 'importing') "
        "AND claimable_account_ref IS NOT ?1 AND claimed_account_ref IS NOT ?1)))",
        store.owner_account_ref));
    if (!claim_settled) return false;
    const auto defaults = TRY(store.connection.query_scalar<std::int64_t>(
        "SELECT EXISTS (SELECT 1 FROM quarn_identity WHERE owner_account_ref = ?1 AND id = 'quarn') "
        "AND EXISTS (SELECT 1 FROM quarn_runtime_settings WHERE owner_account_ref = ?1 AND id = 'default')",
        store.owner_account_ref));
    if (!defaults || !TRY(quarn_tool_defaults_in_place(store))) return false;
    if (!TRY(leftover_identity_owners(store.connection)).empty()) return false;
    if (!TRY(is_quarn_provider_history_sound(store))) return false;
    return !TRY(has_quarn_runs_to_recover(store));
}

Status prove_quarn_store_rows(const QuarnSharedState& shared, QuarnStore& store,
                              const std::function<void()>& between_ranges) {
    auto keys = migration_keys(shared);
    return check_quarn_protected_rows(store.connection, keys, store.cipher().authenticates_sealed_fields(),
                                      between_ranges);
}

Result<QuarnStore> open_quarn_store(const QuarnSharedState& shared, const AccountAuthority& authority) {
    auto store = TRY(connect_quarn_store(shared, shared.field_cipher, authority));
    auto keys = migration_keys(shared);
    TRY(resume_leftover_identity_seals(store.connection, store.cipher()));
    // The verification path proves every protected row on each opening: nothing
    // proven by an earlier opening is trusted, the file may have changed since.
    TRY(migrate_quarn_store(store.connection, keys, store.cipher().authenticates_sealed_fields()));
    // Every step below commits a state the next opening accepts and carries on
    // from, so an opening stopped between two of them is resumed, never refused.
    // The claimed rows are sealed inside the claim's transaction; the key they
    // are sealed under is made first, on the cipher's own connection.
    TRY(stage_quarn_legacy_account_claim(
        store.connection, store.owner_account_ref,
        QuarnClaimSealer{.prepare = [&]() -> Status {
                             TRY(get_or_create_active_data_key(store.connection, keys));
                             return {};
                         },
                         .seal = [&] { return seal_quarn_plaintext_rows_in_transaction(store); }}));
    TRY(seed_quarn_account_defaults(store));
    TRY(seal_quarn_plaintext_rows(store));
    TRY(repair_quarn_provider_history(store));
    TRY(complete_quarn_legacy_account_claim(store.connection, keys, store.owner_account_ref,
                                            store.cipher().authenticates_sealed_fields()));
    TRY(recover_interrupted_quarn_runs(store));
    return store;
}

}  // namespace orvel
