/*
 * Runs a vault operation only after the caller's stated account and revision have been matched
 * against the stored authority twice, once through a read-only probe and once on the working
 * connection. The transition lock is taken first and held until the operation returns, so both
 * reads and the operation see one authority. Between the two reads the workspace is initialised
 * and its connection taken. The operation receives a context that borrows the database and
 * credential store from the frame, so it must not keep them.
 */
#include "vault/vault_command_frame.h"

#include <system_error>

#include "account/account_reference.h"
#include "vault/vault_migrations.h"
#include "vault/vault_unlock_set.h"

namespace orvel {
namespace {

// Both messages begin with the same code; the text after it tells a database file that is absent
// from one that exists but cannot be opened.
constexpr std::string_view kAuthorityUnavailable =
    "vault_authority_unavailable: initialize and sign in before opening the Vault";
constexpr std::string_view kAuthorityUnreadable =
    "vault_authority_unavailable: existing authority database cannot be read";
constexpr std::string_view kIntentInvalid = "vault_authority_intent_invalid";

// An error while reading the unlock state is passed on as it is; only a clear "not unlocked"
// answer becomes the given refusal.
Status require_unlocked(const VaultAuthorityIntent& intent, std::string_view refusal) {
    if (!TRY(is_vault_owner_unlocked(intent.expected_account_ref, intent.expected_authority_revision)))
        return fail(refusal);
    return {};
}

}  // namespace

Result<AccountAuthority> check_vault_authority_intent(const AccountAuthority& authority,
                                                      const VaultAuthorityIntent& intent) {
    // A malformed intent is told apart from a stale one. Revision 0, the struct's default, is
    // invalid, while revision 4 against a stored 5 asks the caller to retry.
    if (!parse_account_authority_ref(intent.expected_account_ref)) return fail(kIntentInvalid);
    if (intent.expected_authority_revision < 1) return fail(kIntentInvalid);
    if (intent.expected_account_ref != authority.active_account_ref ||
        intent.expected_authority_revision != authority.authority_revision)
        return fail(kAccountAuthorityChangedRetry);
    return authority;
}

Result<AccountAuthority> probe_vault_authority(const std::filesystem::path& root, const VaultAuthorityIntent& intent) {
    const auto path = root / "system" / "orvel.db";
    std::error_code error;
    // The error_code overload does not throw, so a path that cannot be examined is reported like a
    // missing file.
    if (!std::filesystem::is_regular_file(path, error)) return fail(kAuthorityUnavailable);
    // Read-only and never creating, but not immutable: orvel.db runs in WAL mode, and
    // another connection's commit sits in the -wal until a checkpoint, so refusing a
    // non-empty -wal (or skipping the locks) would fail or tear reads at random.
    auto probe = db::Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    if (!probe) return fail(kAuthorityUnreadable);
    // A writer may hold a lock for a moment; the timeout lets the read wait for it instead of
    // failing at once.
    if (!probe->set_busy_timeout(5000)) return fail(kAuthorityUnreadable);
    auto authority = TRY(read_signed_in_account_authority(*probe));
    return check_vault_authority_intent(authority, intent);
}

Result<std::string> open_vault_command_context_device(WorkspaceDatabase& db, std::string_view owner_account_ref) {
    // The reference is parsed before the migrations run, so a bad one leaves the schema untouched.
    // The device identity comes last because it is read from the migrated store.
    TRY(parse_account_authority_ref(owner_account_ref));
    TRY(migrate_api_vault_store(db));
    return ensure_vault_device_identity(db);
}

Result<std::string> run_vault_command_at(const std::filesystem::path& root, const VaultFrameServices& services,
                                         const VaultAuthorityIntent& intent, VaultLockClass lock_class,
                                         const VaultOperation& operation) {
    auto transition = TRY(lock_account_authority_transition());
    // The probe comes before initialisation, so a signed-out or mismatched caller is refused
    // before the workspace is set up or changed.
    const auto probed = TRY(probe_vault_authority(root, intent));
    TRY(services.initialize_workspace(root));
    // A kept connection: a new one reads the whole schema before its first statement.
    auto db = TRY(take_workspace_db(root));

    // Initialisation has run since the probe, so the authority is read again on the connection the
    // operation will use.
    auto live = TRY(read_current_account_authority(db));
    if (!live) return fail(kAccountAuthoritySignInRequired);
    TRY(check_vault_authority_intent(*live, intent));
    auto device_id = TRY(open_vault_command_context_device(db, live->active_account_ref));
    // Each read has passed the intent check alone; the two must also equal each other before the
    // operation may run.
    if (probed != *live) return fail(kAccountAuthorityChangedRetry);

    // Only the manage class is tested here. The reveal class is tested in run_vault_command, so a
    // direct caller of this function gets no reveal check from it.
    if (lock_class == VaultLockClass::manage) TRY(require_unlocked(intent, kVaultLockedToManage));
    // Declared outside the if because the context keeps a reference to the store, which must live
    // until the operation has returned.
    std::unique_ptr<VaultCredentialStore> os_store;
    if (!services.store) os_store = make_os_vault_credential_store(root);
    VaultCommandContext context{live->active_account_ref, std::move(device_id), db,
                                services.store ? *services.store : *os_store, *live};
    return operation(context);
}

Result<std::string> run_vault_command(const VaultFrameServices& services, const VaultAuthorityIntent& intent,
                                      VaultLockClass lock_class, const VaultOperation& operation) {
    // Reveal is refused before anything else is touched, on the intent as received.
    if (lock_class == VaultLockClass::reveal) TRY(require_unlocked(intent, kVaultLockedToReveal));
    const auto root = TRY(services.resolve_root());
    return run_vault_command_at(root, services, intent, lock_class, operation);
}

}  // namespace orvel
