#pragma once
// A workspace for the sign-in tests: the clean-up workspace (in-memory credential
// store, private staging folder), the fake account service with two accounts, the
// three shared states registered with a command harness, and helpers that sign in
// through the dispatcher or call the operation directly.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "account/account_service_client.h"
#include "account/memory_authorization.h"
#include "account/session_cleanup/cleanup_retry_worker.h"
#include "account/session_cleanup/cleanup_test_support.h"
#include "app/setup_hook.h"
#include "commands/account/sign_in_command.h"
#include "commands/fake_command_shell.h"
#include "fixtures/fake_account_service.h"
#include "fixtures/wait_until.h"
#include "memory/memory_command_state.h"
#include "pellion/pellion_runtime.h"
#include "quarn/quarn_command_state.h"
#include "session/sign_in/sign_in_account.h"
#include "session/sign_in/sign_in_finish.h"
#include "session/workspace_bootstrap.h"

namespace orvel::testing {

inline void wait_for_cleanup_worker() {
    wait_until([] { return !is_account_session_cleanup_worker_running_for_testing(); });
}

// Registers the memory, Quarn and Pellion states, as the setup hook does.
inline void register_account_states(StateRegistry& states, const std::filesystem::path& root,
                                    bool with_quarn = true) {
    auto memory = create_memory_command_state(root / "memory", root / "system" / "orvel.db", "device-1", "runtime-1",
                                              lock_account_authority_transition,
                                              [](std::string_view ref) { return require_memory_authorization(ref); })
                      .value();
    states.manage(memory);
    if (with_quarn) states.manage(create_quarn_state(root, memory).value());
    states.manage(create_pellion_runtime(root, memory).value());
}

class SignInTest : public ::testing::Test {
protected:
    SignInTest() {
        service.add_account({7, "seven@example.test", "pw-7", "seven"});
        service.add_account({8, "eight@example.test", "pw-8", "eight"});
        // The leaving account's Quarn store is opened at an account switch, as the keyring would allow.
        ws.copy_continuity_data_keys_to(ws.credentials());
        register_account_states(harness.states, ws.root());
    }
    ~SignInTest() override { wait_for_cleanup_worker(); }

    static std::string input(std::string_view handle, std::string_view password) {
        return nlohmann::json{{"input", {{"handle", handle}, {"password", password}}}}.dump();
    }
    CommandReply sign_in(std::string_view handle, std::string_view password) {
        return harness.call("sign_in_account", input(handle, password));
    }
    nlohmann::json signed_in_snapshot(std::string_view handle, std::string_view password) {
        auto reply = sign_in(handle, password);
        EXPECT_FALSE(reply.is_error) << reply.json;
        return nlohmann::json::parse(reply.json);
    }

    // The operation itself, with the services of the command layer (tests replace members).
    Result<WorkspaceSnapshot> sign_in_directly(std::string handle, std::string password) {
        return sign_in_account(AccountInput{std::move(handle), std::move(password)}, states(), services);
    }
    SignInStates states() {
        return SignInStates{*harness.states.find<MemoryCommandState>(), *harness.states.find<QuarnCommandState>(),
                            *harness.states.find<PellionRuntime>()};
    }
    MemoryCommandState& memory() { return *harness.states.find<MemoryCommandState>(); }
    std::optional<std::int64_t> memory_account() {
        std::lock_guard lock(memory().mutex);
        return memory().active_account_id;
    }

    AccountState account_state() { return read_account_state(ws.db()).value(); }
    std::optional<AccountSessionSecret> local_session() { return load_account_session_secret_if_present().value(); }
    std::int64_t count(const std::string& sql) { return ws.db().query_scalar<std::int64_t>(sql).value(); }
    bool staging_is_empty() {
        for (std::uint32_t slot = 0; slot < ACCOUNT_SESSION_CLEANUP_STAGING_SLOTS; ++slot)
            if (read_cleanup_staging_slot(slot).value()) return false;
        return true;
    }

    ScopedWorkspaceReady ready{true};
    CleanupWorkspace ws;
    FakeAccountService service;
    ScopedEnvironment url{"ORVEL_ACCOUNT_SERVICE_URL", service.base_url()};
    CommandHarness harness;
    SignInServices services = command_sign_in_services(harness.runtime);
};

}  // namespace orvel::testing
