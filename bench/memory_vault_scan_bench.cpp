// A local vault index scan: walk, parse, backlinks, index rows, vault row and
// context manifest, for vaults of 1,000, 2,000 and 4,000 notes in one folder
// (a first folder is read whole, past the per-folder scan limit).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "memory_vault/memory_vault_sync.h"
#include "platform/credential_store.h"
#include "snapshot/initialize_workspace.h"
#include "workspace/memory_vault_record.h"
#include "workspace/workspace_db.h"

namespace {

namespace fs = std::filesystem;

fs::path make_vault_workspace(int notes) {
    std::string pattern = (fs::temp_directory_path() / "orvel-vault-scan-bench-XXXXXX").string();
    fs::path root = mkdtemp(pattern.data());
    // The workspace's set-up keeps its continuity data key in this store.
    orvel::platform::set_credential_store_for_testing(std::make_shared<orvel::platform::MemoryCredentialStore>());
    if (auto initialized = orvel::initialize_workspace(root); !initialized) {
        fprintf(stderr, "workspace: %s\n", initialized.error().c_str());
        std::abort();
    }
    const auto folder = root / "memory" / "vault" / "notes";
    fs::create_directories(folder);
    for (int i = 0; i < notes; ++i) {
        std::ofstream out(folder / ("note " + std::to_string(i) + ".md"));
        out << "---\nkind: bench\n---\n# Note " << i << "\n#bench #group" << i % 10 << "\n"
            << "See [[note " << (i + 1) % notes << "]] and [[note " << (i * 7) % notes << "|seven]].\n"
            << "project:orvel agent:quarn ![chart](img/" << i << ".png)\n"
            << std::string(400, 'x') << "\n";
    }
    return root;
}

void BM_LocalVaultIndexScan(benchmark::State& state) {
    const auto root = make_vault_workspace(static_cast<int>(state.range(0)));
    auto db = orvel::open_workspace_db(root);
    if (!db) std::abort();
    const auto vault = orvel::read_default_memory_vault(*db, root);
    if (!vault) std::abort();
    for (auto _ : state) {
        auto scanned = orvel::scan_memory_vault(*db, root, *vault);
        if (!scanned) {
            state.SkipWithError(scanned.error().c_str());
            break;
        }
    }
    state.counters["notes"] = static_cast<double>(state.range(0));
    fs::remove_all(root);
}
BENCHMARK(BM_LocalVaultIndexScan)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
