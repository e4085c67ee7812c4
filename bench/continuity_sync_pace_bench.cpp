// How long a command that needs the account lock alone waits for a sync pass
// that holds it shared while a program that never sleeps shares the pass's
// core, beside the same work run on a thread of the commands' own beside that
// program: a pass holding the lock at a lower weight would stretch the wait
// many times over. Run pinned to one core, as scripts/bench does.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#include "account/account_authority.h"
#include "ombrel/doorbell/continuity_doorbell.h"
#include "platform/credential_store.h"
#include "signed_in_workspace.h"

namespace {

using namespace orvel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The work of the pass and of the baseline's thread.
constexpr std::uint64_t kWorkTurns = 60'000'000;
constexpr std::uint64_t kHogChunk = 1'000'000;

// Work the compiler keeps.
void spin(std::uint64_t turns) {
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < turns; ++i) {
        sum += i;
        asm volatile("" : "+r"(sum));
    }
}

// A thread that never sleeps until it is dropped.
struct Hog {
    std::atomic<bool> stop{false};
    std::thread thread{[this] {
        while (!stop.load(std::memory_order_relaxed)) spin(kHogChunk);
    }};
    ~Hog() {
        stop = true;
        thread.join();
    }
};

struct Workspace {
    fs::path root;
    WorkspaceDatabase db;
    Workspace() {
        root = fs::temp_directory_path() / ("orvel-sync-pace-bench-" + std::to_string(::getpid()));
        db = bench::open_signed_in_workspace(root, std::make_shared<platform::MemoryCredentialStore>());
        ::setenv("ORVEL_OS_WORKSPACE_ROOT", root.c_str(), 1);
    }
    ~Workspace() {
        install_continuity_materialisers({});
        db = WorkspaceDatabase();
        fs::remove_all(root);
    }
};

void BM_CommandWaitForAPassBesideAHog(benchmark::State& state) {
    Workspace workspace;
    for (auto _ : state) {
        auto holding = std::make_shared<std::promise<void>>();
        auto first = std::make_shared<std::atomic<bool>>(true);
        ContinuityMaterialisers materialisers;
        materialisers.vault_metadata = [holding, first](WorkspaceDatabase&, const AccountAuthority&) -> Status {
            if (first->exchange(false)) {
                holding->set_value();
                spin(kWorkTurns);
            }
            return {};
        };
        install_continuity_materialisers(materialisers);
        Clock::duration waited{};
        {
            Hog hog;
            spawn_outbox_doorbell_sync("event.pace");
            holding->get_future().wait();
            const auto began = Clock::now();
            auto alone = lock_account_authority_transition();
            waited = Clock::now() - began;
            if (!alone) {
                state.SkipWithError(alone.error().c_str());
                break;
            }
        }
        // Answered after the pass above has ended.
        (void)prepare_continuity_sync_doorbell(ContinuitySyncTrigger::sync_now);
        state.SetIterationTime(std::chrono::duration<double>(waited).count());
    }
}
BENCHMARK(BM_CommandWaitForAPassBesideAHog)->UseManualTime()->Iterations(5);

void BM_CommandThreadWorkBesideAHog(benchmark::State& state) {
    for (auto _ : state) {
        Hog hog;
        const auto began = Clock::now();
        std::thread([] { spin(kWorkTurns); }).join();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
    }
}
BENCHMARK(BM_CommandThreadWorkBesideAHog)->UseManualTime()->Iterations(5);

}  // namespace
