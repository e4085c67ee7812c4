// Authenticating one node request with 1, 100 and 1,000 keys on the account:
// the digest compared with every stored one and the use stamped, beside the
// least the job needs, one SHA-256 and one indexed lookup of that digest.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/sha256.h"
#include "signed_in_workspace.h"
#include "vault/node_key_authentication.h"
#include "vault/vault_migrations.h"
#include "workspace/workspace_db.h"

namespace {

namespace fs = std::filesystem;

// Owns a temporary directory and a database holding the requested number of keys. Each benchmark
// function builds its own before its timed loop, so filling the table is not part of the measured
// time.
struct KeyedWorkspace {
    fs::path root;
    orvel::WorkspaceDatabase db;
    std::string presented;  // the last key minted, so the match is at the end of the scan

    explicit KeyedWorkspace(int keys) {
        // mkdtemp replaces the trailing X characters in place, so it needs this writable string
        // rather than a literal.
        std::string pattern = (fs::temp_directory_path() / "orvel-node-key-bench-XXXXXX").string();
        root = mkdtemp(pattern.data());
        db = orvel::bench::open_signed_in_workspace(root / "workspace",
                                                    std::make_shared<orvel::platform::MemoryCredentialStore>());
        if (auto migrated = orvel::migrate_api_vault_store(db); !migrated) {
            fprintf(stderr, "%s\n", migrated.error().c_str());
            std::abort();
        }
        // Only the baseline's lookup uses this index.
        if (!db.execute("CREATE INDEX bench_key_hash ON vault_agent_keys (owner_account_ref, key_hash)")) std::abort();
        for (int i = 0; i < keys; ++i) {
            // Room for 32 hex digits and the terminating null: index 10 becomes 31 zeros followed
            // by "a", so ids stay distinct and equally long.
            char id[33];
            snprintf(id, sizeof id, "%032x", i);
            // Overwritten on each pass, so with 100 keys it ends as the text ending in "-99". The
            // row stores only its SHA-256 digest, and ?2 fills both agent_id and secret_ref.
            presented = "orvel_node_bench-key-" + std::to_string(i);
            if (!db.run("INSERT INTO vault_agent_keys (owner_account_ref, key_id, agent_id, label, scopes_json, "
                        "key_hash, secret_service, secret_ref, state, revision, created_at, updated_at) VALUES "
                        "('account.42', ?1, ?2, 'Bench', '[\"node:health\"]', ?3, 'ORVEL_OS_NODE_AGENT_KEY', ?2, "
                        "'active', 1, '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')",
                        std::string("vault.agent.key.") + id, std::string("agent-") + id,
                        orvel::sha256_hex(presented))) {
                fprintf(stderr, "key rows could not be written\n");
                std::abort();
            }
        }
    }
    ~KeyedWorkspace() {
        // Members are destroyed only after this body ends, so the open database is replaced here,
        // before its directory is removed.
        db = orvel::WorkspaceDatabase();
        // The error_code overload reports a failed removal without throwing a filesystem error,
        // which would end the process if it left a destructor.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

void BM_AuthenticateNodeRequest(benchmark::State& state) {
    KeyedWorkspace workspace(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The account and scope must match the values written into the rows, or verification fails
        // and the run is skipped.
        auto principal = orvel::verify_node_agent_key(workspace.db, "account.42", workspace.presented, "node:health");
        if (!principal) {
            state.SkipWithError(principal.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(principal);
    }
}
BENCHMARK(BM_AuthenticateNodeRequest)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Sha256AndIndexedDigestLookup(benchmark::State& state) {
    KeyedWorkspace workspace(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Hashed inside the loop so that the baseline pays for the digest on every iteration too.
        const auto digest = orvel::sha256_hex(workspace.presented);
        auto row = workspace.db.query_optional(
            "SELECT key_id, agent_id, label, scopes_json, state FROM vault_agent_keys "
            "WHERE owner_account_ref = ?1 AND key_hash = ?2",
            [](const orvel::db::Statement& r) { return r.column_text(0); }, "account.42", digest);
        // The outer test catches a failed query, the inner one a query that ran but matched no
        // row.
        if (!row || !*row) {
            state.SkipWithError("the key was not found");
            break;
        }
        benchmark::DoNotOptimize(row);
    }
}
BENCHMARK(BM_Sha256AndIndexedDigestLookup)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
