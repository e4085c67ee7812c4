/*
 * Puts one account half-way through phone pairing and reports what remains of it, across two
 * database tables and the setup code cache. `start_pairing` files the code in the cache under the
 * bootstrap's id, and `pairing_state` rebuilds that id from the account reference, so the
 * "bootstrap.continuity." prefix must stay the same in both.
 */
#pragma once
// An account in the middle of pairing a phone: a pending bootstrap whose code is
// cached, and an open legacy pairing row holding secrets. `pairing_state` says
// what is left of it.
#include <string>

#include <gtest/gtest.h>

#include "core/sha256.h"
#include "ombrel/pairing/setup_code_cache.h"
#include "workspace/workspace_db.h"

namespace orvel::testing {

// A failed ASSERT returns from this helper alone: the test is marked failed, but its caller runs
// on.
inline void start_pairing(WorkspaceDatabase& db, const std::string& account_ref) {
    const std::string id = "bootstrap.continuity." + account_ref;
    ASSERT_TRUE(db.run("INSERT INTO ombrel_pairing_bootstraps (owner_account_ref, id, status, setup_code_hash, "
                       "server_url, transports_json, routes_json, expires_at, created_at, updated_at) "
                       "VALUES (?1, ?2, 'pending', ?3, 'https://192.0.2.10', '[]', '{}', '2999-01-01T00:00:00Z', "
                       "'2026-03-01T08:00:00Z', '2026-03-01T08:00:00Z')",
                       account_ref, id, sha256_hex("ABCD-EFGH-JKLM"))
                    .has_value());
    ASSERT_TRUE(db.run("INSERT INTO ombrel_pairing_sessions (owner_account_ref, id, status, setup_code, token, nonce, "
                       "token_hash, nonce_hash, server_url, localhost_url, emulator_url, expires_at, created_at, "
                       "updated_at) VALUES (?1, ?2, 'pairing', 'ABCD-EFGH-JKLM', 'token', 'nonce', '', '', '', '', '', "
                       "'x', 'x', 'x')",
                       account_ref, "legacy." + account_ref)
                    .has_value());
    ASSERT_TRUE(replace_pairing_setup_codes(id, "ABCD-EFGH-JKLM").has_value());
}

// "<bootstrap status>|<legacy status>|<secrets left>|<code cached>"
inline std::string pairing_state(WorkspaceDatabase& db, const std::string& account_ref) {
    const auto bootstrap = db.query_scalar<std::string>(
        "SELECT status FROM ombrel_pairing_bootstraps WHERE owner_account_ref = ?", account_ref);
    // `||` binds tighter than `<>`, so the three secrets are joined first and then compared with
    // the empty string: 1 while one of them has text, 0 once all are blank. Straight after
    // `start_pairing` the whole answer is "pending|pairing|1|cached".
    const auto legacy = db.query_scalar<std::string>(
        "SELECT status || '|' || (setup_code || token || nonce <> '') FROM ombrel_pairing_sessions "
        "WHERE owner_account_ref = ?",
        account_ref);
    const auto cached = copy_pairing_setup_code("bootstrap.continuity." + account_ref);
    // `cached` has two layers: a failed lookup reads as "unreadable", a lookup that worked but
    // found no code as "dropped".
    if (!bootstrap || !legacy || !cached) return "unreadable";
    return *bootstrap + "|" + *legacy + "|" + (cached->has_value() ? "cached" : "dropped");
}

}  // namespace orvel::testing
