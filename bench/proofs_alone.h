#pragma once
// The two proofs of every sealed value a start makes, and nothing else of the
// start: every continuity value opened to JSON under its row's owner, and every
// Quarn value authenticated under its row's binding, on one connection to the
// workspace's database. Beside the start, what the rest of the start costs;
// beside the least proof work (proof_floor.h), what the proofs' own steps cost.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/crypto/continuity_field_verification.h"
#include "platform/credential_store.h"
#include "quarn/migrations/quarn_row_protection.h"
#include "workspace/workspace_db.h"

namespace orvel {

// The seconds both proofs took, or none when either failed.
inline std::optional<double> proofs_alone_seconds(const std::filesystem::path& root,
                                                  std::shared_ptr<platform::CredentialStore> credentials) {
    auto db = open_workspace_db(root);
    if (!db) return std::nullopt;
    ContinuityDataKeyStore keys(std::move(credentials), true);
    const auto begin = std::chrono::steady_clock::now();
    if (!verify_account_bound_continuity_fields(*db, keys) || !authenticate_quarn_protected_rows(*db, keys))
        return std::nullopt;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

}  // namespace orvel
