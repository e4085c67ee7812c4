#pragma once
// The crash tests' shared set-up: a workspace whose credential store is a folder
// that a child process shares, the fake account service with accounts 7 and 8,
// the child run stopped at a named checkpoint, and the restart as the setup does it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/session_cleanup/cleanup_retry_worker.h"
#include "account/session_cleanup/cleanup_test_support.h"
#include "account/session_cleanup/crash_points.h"
#include "account/session_cleanup/file_credential_store.h"
#include "account/session_cleanup/start_up_reconcile.h"
#include "fixtures/fake_account_service.h"
#include "platform/process.h"

namespace orvel::testing {

template <class Param>
class ChildCrashTest : public ::testing::TestWithParam<Param> {
protected:
    CleanupWorkspace ws;
    std::filesystem::path credentials = ws.root() / "credentials";
    std::shared_ptr<FileCredentialStore> credential_folder = std::make_shared<FileCredentialStore>(credentials);
    platform::ScopedCredentialStoreForTesting store{credential_folder};
    FakeAccountService service;
    ScopedEnvironment url{"ORVEL_ACCOUNT_SERVICE_URL", service.base_url()};

    // The child sets the workspace up again, on the folder store.
    ChildCrashTest() { ws.copy_continuity_data_keys_to(*credential_folder); }

    void add_accounts() {
        service.add_account({7, "seven@example.test", "pw-7", "seven"});
        service.add_account({8, "eight@example.test", "pw-8", "eight"});
    }

    // Account 7 signed in here with a live session issued by the service.
    void sign_in_seven() {
        ASSERT_TRUE(store_account_session_secret(issued_session(service, 7)));
        ws.sign_in(7);
    }

    // The child on the shared credential folder; it exits at `crash_at` when that is set.
    Result<platform::ProcessResult> run_child_process(std::vector<std::string> argv, const std::string& crash_at) {
        platform::ProcessSpec spec;
        spec.argv = std::move(argv);
        spec.environment = {{"ORVEL_TEST_CREDENTIAL_DIR", credentials.string()},
                            {kCrashPointVariable,
                             crash_at.empty() ? std::nullopt : std::optional<std::string>(crash_at)}};
        spec.timeout = std::chrono::seconds(60);
        return platform::run_process(spec);
    }

    // The restart: reconcile, then worker passes.
    void restart() {
        EXPECT_TRUE(reconcile_account_session_cleanup(ws.root()).empty());
        for (int pass = 0; pass < 2; ++pass) EXPECT_TRUE(run_account_session_cleanup_worker(ws.root()).empty());
    }

    // Nothing left to clean up: every row cleaned and every staging slot empty.
    void expect_cleanup_settled() {
        EXPECT_EQ(ws.db().query_scalar<std::int64_t>(
                         "SELECT count(*) FROM account_session_cleanup_status WHERE status != 'cleaned'"),
                  0);
        for (std::uint32_t slot = 0; slot < ACCOUNT_SESSION_CLEANUP_STAGING_SLOTS; ++slot)
            EXPECT_EQ(read_cleanup_staging_slot(slot).value(), std::nullopt) << slot;
    }
};

}  // namespace orvel::testing
