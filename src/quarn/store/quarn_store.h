#pragma once
// The Quarn store handle: one connection to the workspace database bound to one
// signed-in account, used by one thread for one operation (a command, or a run
// with the command that accepted it), and the opener that brings the account's
// Quarn data up to date before handing it out. The connection goes back to the
// pool (core/connection_pool.h) when the handle is dropped.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "account/account_authority.h"
#include "core/connection_pool.h"
#include "core/database.h"
#include "core/result.h"
#include "platform/credential_store.h"
#include "quarn/store/quarn_field_cipher.h"
#include "quarn/store/quarn_vault_credential.h"

namespace orvel {

// Built once at start-up.
struct QuarnSharedState {
    std::filesystem::path database_path;  // system/orvel.db of the workspace
    std::shared_ptr<const QuarnFieldCipher> field_cipher;
    // Holds the continuity data key; nullptr means the process-wide store.
    std::shared_ptr<platform::CredentialStore> credentials;
    // Resolves the account's provider credential; empty means none.
    QuarnVaultCredentialResolver vault_credentials;
};

std::shared_ptr<QuarnSharedState> make_quarn_shared_state(const std::filesystem::path& workspace_root,
                                                          std::shared_ptr<platform::CredentialStore> credentials = nullptr);

struct QuarnStore {
    std::string owner_account_ref;
    db::PooledConnection connection;
    std::shared_ptr<const QuarnFieldCipher> field_cipher;
    std::int64_t account_id = 0;
    QuarnVaultCredentialResolver vault_credentials;

    const QuarnFieldCipher& cipher() const { return *field_cipher; }
};

// Proves the captured authority is the active, signed-in account, then opens the
// connection with foreign keys, a 5 s busy timeout, WAL and secure_delete.
Result<QuarnStore> connect_quarn_store(const QuarnSharedState& shared, std::shared_ptr<const QuarnFieldCipher> cipher,
                                       const AccountAuthority& authority);

Status check_quarn_account_authority(db::Connection& connection, std::int64_t account_id,
                                     std::string_view account_ref);

// Connects, then in order: migrations, legacy claim staging, account defaults,
// sealing of plaintext rows, provider history repair, legacy claim completion
// and recovery of interrupted runs. Each step commits its own work. Every
// opening runs the migrations' verification path, which proves every
// protected row.
Result<QuarnStore> open_quarn_store(const QuarnSharedState& shared, const AccountAuthority& authority);

// Whether open_quarn_store would find nothing to write on this connected store:
// every migration recorded, no legacy claim to stage or complete, the defaults
// in place, the provider history sound and no interrupted run. Only reads, so a
// reader may open the store this way without the opening's writes; it still
// proves the rows (prove_quarn_store_rows), as every opening does.
Result<bool> is_quarn_store_settled(const QuarnSharedState& shared, QuarnStore& store);

// The protection check of every opening, on a connected store: every protected
// row of every account, opened in full when the cipher authenticates.
// `between_ranges` runs on the walking thread after each range of rows passed.
Status prove_quarn_store_rows(const QuarnSharedState& shared, QuarnStore& store,
                              const std::function<void()>& between_ranges = {});

// The account's identity and runtime settings rows when missing (plain values;
// the sealing step seals the identity), the built-in tools in its registry and a
// permission for every registered tool that has none, in one transaction.
Status seed_quarn_account_defaults(QuarnStore& store);

}  // namespace orvel
