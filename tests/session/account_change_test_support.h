#pragma once
// A signed-in workspace for the commands that take the account down (sign-out,
// reconnect): the fake account service, the memory, Quarn and Pellion states the
// dispatcher manages, and the clean-up worker left idle after each test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "account/memory_authorization.h"
#include "account/session_cleanup/cleanup_retry_worker.h"
#include "account/session_cleanup/cleanup_test_support.h"
#include "app/setup_hook.h"
#include "commands/fake_command_shell.h"
#include "fixtures/fake_account_service.h"
#include "fixtures/wait_until.h"
#include "memory/memory_command_state.h"
#include "pellion/pellion_runtime.h"
#include "quarn/quarn_command_state.h"
#include "session/workspace_bootstrap.h"

namespace orvel::testing {

class AccountChangeTest : public ::testing::Test {
protected:
    AccountChangeTest() {
        // Quarn stores open as they would with the keyring that made the workspace.
        ws.copy_continuity_data_keys_to(ws.credentials());
        memory = create_memory_command_state(ws.root() / "memory", ws.root() / "memory" / "memory.db", "device-1",
                                             "runtime-1", [] { return lock_account_authority_transition(); },
                                             [](std::string_view ref) { return require_memory_authorization(ref); })
                     .value();
        quarn = create_quarn_state(ws.root(), memory).value();
        pellion = create_pellion_runtime(ws.root(), memory).value();
        harness.states.manage(memory);
        harness.states.manage(quarn);
        harness.states.manage(pellion);
    }
    ~AccountChangeTest() override { wait_until_worker_idle(); }

    static void wait_until_worker_idle() {
        wait_until([] { return !is_account_session_cleanup_worker_running_for_testing(); });
    }

    // A live session issued by the fake service, kept in the credential store.
    AccountSessionSecret store_live_session(std::int64_t account_id) {
        AccountSessionSecret session = issued_session(service, account_id);
        EXPECT_TRUE(store_account_session_secret(session));
        return session;
    }

    bool has_session_entry() { return ws.credentials().contains(kAccountSessionService, account_session_keyring_user()); }
    std::optional<std::int64_t> memory_account() {
        std::lock_guard lock(memory->mutex);
        return memory->active_account_id;
    }

    CleanupWorkspace ws;
    FakeAccountService service;
    ScopedEnvironment url{"ORVEL_ACCOUNT_SERVICE_URL", service.base_url()};
    std::shared_ptr<MemoryCommandState> memory;
    std::shared_ptr<QuarnCommandState> quarn;
    std::shared_ptr<PellionRuntime> pellion;
    CommandHarness harness;

private:
    ScopedWorkspaceReady ready_{true};
};

}  // namespace orvel::testing
