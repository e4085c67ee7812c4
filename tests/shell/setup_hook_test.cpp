#include "app/setup_hook.h"
#include "app/launch_meeting.h"
#include "commands/fake_command_shell.h"
#include "fixtures/loopback_ports.h"
#include "fixtures/scoped_environment.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "background/background_companion.h"
#include "maintenance/legacy_backup_receipt.h"
#include "ombrel/crypto/continuity_crypto_errors.h"
#include "memory/memory_command_state.h"
#include "ombrel/crypto/continuity_field_verification.h"
#include "ombrel/crypto/proven_within_start.h"
#include "pellion/pellion_runtime.h"
#include "core/time.h"
#include "platform/credential_store.h"
#include "providers/provider_test_workspace.h"
#include "quarn/quarn_command_state.h"
#include "quarn/migrations/quarn_migrations.h"
#include "quarn/migrations/quarn_row_protection.h"
#include "quarn/store/quarn_identity.h"
#include "quarn/store/quarn_sealed_payloads.h"
#include "quarn/store/quarn_store.h"
#include "voice/voice_runtime_state.h"
#include "workspace/workspace_lock.h"

extern char** environ;

namespace orvel {
namespace {

namespace fs = std::filesystem;

class FakeShell final : public platform::Shell {
public:
    int run(platform::ShellCallbacks) override { return 0; }
    void emit(std::string_view, std::string) override {}
    Status show_window(std::string_view) override { return {}; }
    bool has_window(std::string_view) override { return false; }
    Status close_window(std::string_view) override { return {}; }
    void request_exit() override {}
};

fs::path fresh_root(std::string_view name) {
    auto root = fs::temp_directory_path() / ("orvel-setup-" + std::string(name) + "-" + std::to_string(::getpid()));
    fs::remove_all(root);
    return root;
}

// The real workspace steps on a temporary root; the steps that exist once per
// process (guard, bridges, doorbell, coordinator, workers) are replaced by
// recorders so every test can run the hook.
struct Harness {
    fs::path root;
    std::vector<std::string> calls;
    SetupSteps steps = standard_setup_steps();
    StateRegistry states;
    FakeShell shell;
    // The account steps read the credential store; an empty in-memory one stands in.
    platform::ScopedCredentialStoreForTesting credentials{std::make_shared<platform::MemoryCredentialStore>()};

    explicit Harness(std::string_view name) : root(fresh_root(name)) {
        auto record = [this](std::string name) { calls.push_back(std::move(name)); };
        steps.acquire_single_instance_guard = [record]() -> Status { record("guard"); return {}; };
        steps.vault_secure_storage_status = [record]() -> Status { record("vault"); return {}; };
        steps.resolve_workspace_root = [this, record]() -> Result<fs::path> { record("root"); return root; };
        steps.install_memory_continuity_bridge = [record](auto) -> Status { record("memory_bridge"); return {}; };
        steps.install_quarn_continuity_bridge = [record](auto) -> Status { record("quarn_bridge"); return {}; };
        steps.install_continuity_doorbell_client = [record](const std::string&) -> Status { record("doorbell"); return {}; };
        steps.install_pellion_remote_turn_coordinator = [record](auto) -> Status { record("coordinator"); return {}; };
        steps.setup_background_companion = [record](StateRegistry& states, platform::Shell&, WorkspaceDatabase&,
                                                    const fs::path& root, const std::string& device) -> Status {
            record("companion");
            states.manage(std::make_shared<BackgroundCompanionState>(root, device, CompanionPlatform{}));
            return {};
        };
        steps.wake_pellion_remote_turn_coordinator = [record] { record("wake"); };
        steps.start_scheduler = [record](StateRegistry&, platform::Shell&, WorkspaceDatabase&, const fs::path&, const std::string&) -> Status {
            record("scheduler");
            return {};
        };
        steps.spawn_account_session_cleanup_worker = [record](const fs::path&) -> Status {
            record("cleanup_worker");
            return {};
        };
    }
    ~Harness() { fs::remove_all(root); }

    WorkspaceRepairStatus run() { return run_startup_setup(states, shell, steps); }
    bool ran(std::string_view step) const { return std::find(calls.begin(), calls.end(), step) != calls.end(); }
    bool shared_states_registered() const {
        return states.find<QuarnCommandState>() && states.find<VoiceRuntimeState>() && states.find<PellionRuntime>() &&
               states.find<MemoryCommandState>();
    }
};

TEST(SetupHook, FirstStartOnAnEmptyWorkspaceIsReady) {
    Harness harness("ready");
    workspace_ready.store(false);
    auto status = harness.run();
    EXPECT_EQ(status.message, "ORVEL OS workspace is ready.");
    EXPECT_TRUE(status.details.empty()) << (status.details.empty() ? "" : status.details.front());
    EXPECT_FALSE(status.required);
    EXPECT_TRUE(workspace_ready.load());
    EXPECT_TRUE(harness.shared_states_registered());
    EXPECT_TRUE(harness.states.find<BackgroundCompanionState>());
    auto registered = harness.states.find<WorkspaceRepairStatus>();
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->message, status.message);
    EXPECT_TRUE(fs::exists(harness.root / "system" / "orvel.db"));
    EXPECT_EQ(harness.calls, (std::vector<std::string>{"guard", "vault", "root", "root", "memory_bridge", "quarn_bridge",
                                                       "doorbell", "coordinator", "companion", "wake", "scheduler",
                                                       "cleanup_worker"}));
}

TEST(SetupHook, ReportingStepsGivePendingWorkInTheOrderTheyArose) {
    Harness harness("pending");
    harness.steps.finish_pending_wipe = [] {
        return std::optional<std::string>(
            "Wipe everything completed: the previous workspace was removed and ORVEL OS restarted clean.");
    };
    harness.steps.reconcile_account_session_cleanup = [](WorkspaceDatabase&) {
        return std::vector<std::string>{"cleanup row a remains prepared"};
    };
    harness.steps.spawn_account_session_cleanup_worker = [](const fs::path&) -> Status {
        return fail("failed to spawn thread: no threads left");
    };
    // A phone turn that cannot be repaired does not keep the app from starting,
    // and the coordinator is still installed to settle it later.
    harness.steps.repair_pellion_remote_turns_at_startup = [](WorkspaceDatabase&, PellionRuntime&) -> Status {
        return fail("Pellion lifecycle request stream is unavailable");
    };
    workspace_ready.store(false);
    auto status = harness.run();
    EXPECT_EQ(status.message, "ORVEL OS started safely. Some preserved account or legacy repair work remains pending.");
    EXPECT_EQ(status.details,
              (std::vector<std::string>{
                  "cleanup row a remains prepared",
                  "Wipe everything completed: the previous workspace was removed and ORVEL OS restarted clean.",
                  "Pellion remote-turn recovery remains pending: Pellion lifecycle request stream is unavailable",
                  "failed to spawn thread: no threads left"}));
    EXPECT_NE(std::find(harness.calls.begin(), harness.calls.end(), "coordinator"), harness.calls.end());
    EXPECT_TRUE(status.required);
    EXPECT_TRUE(workspace_ready.load());
}

// Each fatal step, failing, ends in repair mode with its text as the only detail,
// runs nothing after it, and never leaves the workspace marked ready.
TEST(SetupHook, AFatalStepEntersRepairModeAndLeavesTheWorkspaceNotReady) {
    struct Case {
        std::string step;
        std::function<void(SetupSteps&)> break_step;
        bool states_registered;
        std::string next_step;  // a recorded step that must not run
    };
    auto boom = [](std::string text) { return fail(std::move(text)); };
    const std::vector<Case> cases = {
        {"guard", [&](SetupSteps& s) { s.acquire_single_instance_guard = [&]() -> Status { return boom("guard"); }; }, false, "vault"},
        {"vault", [&](SetupSteps& s) { s.vault_secure_storage_status = [&]() -> Status { return boom("vault_secure_storage_unavailable"); }; }, false, "root"},
        {"workspace lock", [&](SetupSteps& s) { s.take_workspace_lock = [&](const fs::path&) -> Status { return boom(workspace_held_text("/tmp/held", std::nullopt)); }; }, false, "memory_bridge"},
        {"initialize", [&](SetupSteps& s) { s.initialize_workspace = [&](const fs::path&) -> Status { return boom("workspace_repair_required: backup"); }; }, false, "memory_bridge"},
        {"open db", [&](SetupSteps& s) { s.open_workspace_db = [&](const fs::path&) -> Result<WorkspaceDatabase> { return boom("unable to open database file"); }; }, false, "memory_bridge"},
        {"identity", [&](SetupSteps& s) { s.ensure_installation_identity = [&](WorkspaceDatabase&) -> Result<OmbrelInstallationIdentity> { return boom("identity_repair_required: unable to persist installation identity: x"); }; }, false, "memory_bridge"},
        {"memory bridge", [&](SetupSteps& s) { s.install_memory_continuity_bridge = [&](auto) -> Status { return boom("unable to install canonical memory continuity bridge"); }; }, false, "quarn_bridge"},
        {"pellion", [&](SetupSteps& s) { s.create_pellion_runtime = [&](const fs::path&, auto) -> Result<std::shared_ptr<PellionRuntime>> { return boom("Pellion could not create its state directory: x"); }; }, false, "coordinator"},
        {"authority", [&](SetupSteps& s) { s.read_current_account_authority = [&](WorkspaceDatabase&) -> Result<std::optional<AccountAuthority>> { return boom("account_authority_repair_required: x"); }; }, false, "companion"},
        {"companion", [&](SetupSteps& s) { s.setup_background_companion = [&](StateRegistry&, platform::Shell&, WorkspaceDatabase&, const fs::path&, const std::string&) -> Status { return boom("tray failed"); }; }, true, "wake"},
        {"scheduler", [&](SetupSteps& s) { s.start_scheduler = [&](StateRegistry&, platform::Shell&, WorkspaceDatabase&, const fs::path&, const std::string&) -> Status { return boom("Unable to initialize the desktop scheduler store."); }; }, true, "cleanup_worker"},
        {"throws", [&](SetupSteps& s) { s.create_quarn_state = [](const fs::path&, auto) -> Result<std::shared_ptr<QuarnCommandState>> { throw std::runtime_error("bad"); }; }, false, "quarn_bridge"},
    };
    for (const auto& c : cases) {
        Harness harness("fatal");
        c.break_step(harness.steps);
        workspace_ready.store(true);
        auto status = harness.run();
        EXPECT_EQ(status.message, "ORVEL OS entered non-destructive repair mode; the workspace was not migrated.") << c.step;
        // The step's text, then only what a restore needs, and that only when a restore mends it.
        ASSERT_FALSE(status.details.empty()) << c.step;
        EXPECT_EQ(std::vector<std::string>(status.details.begin() + 1, status.details.end()),
                  restore_guidance(harness.root, status.details.front(), {}))
            << c.step;
        EXPECT_TRUE(status.required) << c.step;
        EXPECT_FALSE(workspace_ready.load()) << c.step;
        EXPECT_EQ(harness.shared_states_registered(), c.states_registered) << c.step;
        EXPECT_FALSE(harness.ran(c.next_step)) << c.step;
        EXPECT_TRUE(harness.states.find<WorkspaceRepairStatus>()) << c.step;
    }
}

// A sealed store's refusal reaches the status as one sentence naming the store
// and what to do, never the table, row or value; other texts stay as they are.
TEST(SetupHook, ASealedStoreRefusalIsSaidAsTheStoreNeedingRepair) {
    const std::pair<std::string, std::string_view> cases[] = {
        {"Quarn v4 row failed authentication: quarn_messages:m1", kQuarnStoreNeedsRepair},
        {"Quarn v4 row has no protected representation: quarn_runs:r1", kQuarnStoreNeedsRepair},
        {"Quarn v4 row has invalid owner: quarn_identity:quarn", kQuarnStoreNeedsRepair},
        {"Quarn v4 row is not account-bound: quarn_receipts:x", kQuarnStoreNeedsRepair},
        {"continuity_crypto.authentication_failed: ciphertext authentication failed; the protected value was not "
         "returned",
         kContinuityStoreNeedsRepair},
        {"continuity_crypto.verification_failed: protected storage verification failed; protected data remains "
         "locked and no secret values are included",
         kContinuityStoreNeedsRepair},
        // The key gone from the keyring, said in words, wherever a step met it.
        {"continuity_crypto.key_missing: the referenced data key is missing; restore the matching OS keyring entry "
         "before repair",
         kContinuityKeyMissingSentence},
        {"Unable to open the continuity store: continuity_crypto.key_missing: the referenced data key is missing; "
         "restore the matching OS keyring entry before repair",
         kContinuityKeyMissingSentence},
        // Actionable as it stands, and no row in it.
        {"workspace_repair_required: backup", ""},
    };
    for (const auto& [error, words] : cases) {
        EXPECT_EQ(start_up_detail_text(error), words.empty() ? error : std::string(words)) << error;
    }
}

// Where the program was started from, a sealed store's refusal is said in the
// same words as on the page, naming no code of the store's.
TEST(SetupHook, ASealedStoreRefusalIsSaidOnTheTerminalInWords) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {kContinuityKeyMissing, kContinuityKeyMissingSentence},
        {kContinuityAuthenticationFailed, kContinuityStoreNeedsRepair},
        {kContinuityVerificationFailed, kContinuityStoreNeedsRepair},
    };
    for (const auto& [refusal, words] : cases) {
        Harness harness("terminal-words");
        const std::string error = "Unable to open the continuity store: " + std::string(refusal);
        harness.steps.install_memory_continuity_bridge = [error](auto) -> Status { return fail(error); };
        ::testing::internal::CaptureStderr();
        const auto status = harness.run();
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(status.details.empty()) << refusal;
        EXPECT_EQ(status.details.front(), words) << refusal;
        EXPECT_NE(log.find(words), std::string::npos) << log;
        EXPECT_EQ(log.find("continuity_crypto"), std::string::npos) << log;
    }
}

// The workspace as a later process finds it: its files at rest, under a path
// this process never set up (what one process set up it does not set up again).
fs::path stopped_copy(const fs::path& root, db::Connection& db, std::string_view name) {
    EXPECT_TRUE(db.execute("PRAGMA wal_checkpoint(TRUNCATE)"));
    auto copy = fresh_root(name);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const auto target = copy / fs::relative(entry.path(), root);
        const auto file = entry.path().filename().string();
        // A socket is the listening process's, not a file the workspace keeps.
        if (entry.is_directory()) fs::create_directories(target);
        else if (!entry.is_socket() && !file.ends_with("-wal") && !file.ends_with("-shm"))
            fs::copy_file(entry.path(), target);
    }
    return copy;
}

// One sealed Quarn message of account.42, "m1" in conversation "c1", written as
// the store writes it; its sealed payload is returned.
std::string write_sealed_quarn_message(const fs::path& root, db::Connection& db) {
    auto shared = make_quarn_shared_state(root);
    auto title = seal_quarn_conversation_payload(*shared->field_cipher, "account.42", "c1", {"Trip"});
    auto payload = seal_quarn_message_payload(*shared->field_cipher, "account.42", "m1", {"text of m1", {}});
    EXPECT_TRUE(title && payload);
    if (!title || !payload) return {};
    EXPECT_TRUE(db.run("INSERT INTO quarn_conversations (owner_account_ref, conversation_id, title, status, "
                       "created_at, updated_at, title_ciphertext) VALUES ('account.42', 'c1', '[sealed]', 'open', "
                       "'t', 't', ?1)",
                       *title));
    EXPECT_TRUE(db.run("INSERT INTO quarn_messages (owner_account_ref, message_id, conversation_id, role, content, "
                       "status, metadata_json, created_at, payload_ciphertext, provider_order) VALUES "
                       "('account.42', 'm1', 'c1', 'user', '', 'completed', '{}', 't', ?1, 10)",
                       *payload));
    return *payload;
}

// The sealed value with one byte of its ciphertext changed.
std::string with_one_byte_changed(std::string sealed) {
    const auto at = sealed.find("orvel-field:v3:") + 15 + (sealed.size() - sealed.find("orvel-field:v3:")) / 2;
    sealed[at] = sealed[at] == 'A' ? 'B' : 'A';
    return sealed;
}

// When the pre-migration copy of the workspace at `root` was taken, in the advice's words.
std::string receipt_time(const fs::path& root) {
    std::ifstream in(root / "system" / "legacy-backups" / "account-authority-v1" / "receipt.json");
    const auto receipt = nlohmann::json::parse(in);
    const std::string at = receipt["capturedAt"];
    return at.substr(0, 10) + " " + at.substr(11, 5) + " UTC";
}

// `holds`: what the workspace holds now, in the advice's words.
std::string restore_folder_detail(const fs::path& root, std::string_view holds) {
    return "The workspace to restore is the folder " + root.string() + ". It holds " + std::string(holds) + " now.";
}

constexpr std::string_view kOneConversation =
    "1 Quarn conversation, 0 phone-continuity events, 0 work events and 0 machines";
constexpr std::string_view kKeepWhatWasSaved =
    "To keep what was saved since any copy was taken, restore the folder instead from a copy of your own made after "
    "it was saved, or leave the workspace as it is: ORVEL OS changes nothing in it while it stops in repair mode.";

// One byte of a sealed Quarn message changed with the app stopped: the next
// start stops in repair mode with the store's sentence and leaves the row as it
// was; with the byte put back the start after it is ready again.
TEST(SetupHook, AChangedQuarnMessageStopsTheStartUntilItIsPutBack) {
    Harness harness("quarn-byte");
    ASSERT_FALSE(harness.run().required);
    auto db = db::Connection::open(harness.root / "system" / "orvel.db");
    ASSERT_TRUE(db);
    const auto payload = write_sealed_quarn_message(harness.root, *db);
    ASSERT_FALSE(payload.empty());
    std::vector<fs::path> copies;
    auto start = [&](std::string_view name) {
        copies.push_back(stopped_copy(harness.root, *db, name));
        auto steps = harness.steps;
        steps.resolve_workspace_root = [root = copies.back()]() -> Result<fs::path> { return root; };
        StateRegistry states;
        return run_startup_setup(states, harness.shell, steps);
    };
    ASSERT_FALSE(start("quarn-byte-written").required) << "the sealed rows as written open";
    {
        // A start opens each sealed value once, however many of its steps prove the stores.
        const auto before = sealed_values_opened_for_testing();
        ASSERT_FALSE(start("quarn-byte-once").required);
        const auto by_start = sealed_values_opened_for_testing() - before;
        auto copy_db = db::Connection::open(copies.back() / "system" / "orvel.db");
        ASSERT_TRUE(copy_db);
        ContinuityDataKeyStore keys(platform::credential_store(), true);
        const auto alone = sealed_values_opened_for_testing();
        ASSERT_TRUE(authenticate_quarn_protected_rows(*copy_db, keys, 1));
        ASSERT_TRUE(verify_account_bound_continuity_fields(*copy_db, keys));
        EXPECT_EQ(by_start, sealed_values_opened_for_testing() - alone);
        EXPECT_GT(by_start, 0u);
    }

    const auto changed = with_one_byte_changed(payload);
    ASSERT_TRUE(db->run("UPDATE quarn_messages SET payload_ciphertext = ?1 WHERE message_id = 'm1'", changed));

    workspace_ready.store(true);
    ::testing::internal::CaptureStderr();
    auto refused = start("quarn-byte-changed");
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The log says what stopped the start as the page does, naming no table or row.
    EXPECT_NE(log.find("ORVEL OS start-up stopped at: Quarn v4 row failed authentication\n"), std::string::npos)
        << log;
    for (std::string_view named : {"quarn_messages", ":m1"}) EXPECT_EQ(log.find(named), std::string::npos) << log;
    EXPECT_EQ(refused.message, "ORVEL OS entered non-destructive repair mode; the workspace was not migrated.");
    // The copy of the database this start took holds the changed row: it is no backup to name.
    EXPECT_EQ(refused.details,
              (std::vector<std::string>{std::string(kQuarnStoreNeedsRepair),
                                        restore_folder_detail(copies.back(), kOneConversation),
                                        std::string(kKeepWhatWasSaved)}));
    EXPECT_TRUE(refused.required);
    EXPECT_FALSE(workspace_ready.load());
    {
        // Nothing is repaired by the check, and the refusal itself, with its
        // table and row, stays the store's own error.
        auto refused_db = db::Connection::open(copies.back() / "system" / "orvel.db");
        ASSERT_TRUE(refused_db);
        auto stored = refused_db->query_scalar<std::string>(
            "SELECT payload_ciphertext FROM quarn_messages WHERE message_id = 'm1'");
        ASSERT_TRUE(stored);
        EXPECT_EQ(*stored, changed);
        auto check = migrate_quarn_store(*refused_db, true);
        ASSERT_FALSE(check);
        EXPECT_EQ(check.error(), "Quarn v4 row failed authentication: quarn_messages:m1");
    }

    ASSERT_TRUE(db->run("UPDATE quarn_messages SET payload_ciphertext = ?1 WHERE message_id = 'm1'", payload));
    auto again = start("quarn-byte-restored");
    EXPECT_EQ(again.message, "ORVEL OS workspace is ready.");
    EXPECT_TRUE(again.details.empty());
    EXPECT_TRUE(workspace_ready.load());
    for (const auto& copy : copies) fs::remove_all(copy);
}

// A start on a workspace whose sealed Quarn message was changed: the status says
// why and where a restore starts, and every call the page makes meanwhile is
// refused with the start's sentence, never the refusal's table, row or the
// state the start never made.
TEST(SetupHook, InRepairModeEveryRefusedCallAnswersTheStartsSentence) {
    Harness harness("repair-calls");
    ASSERT_FALSE(harness.run().required);
    std::string payload;
    {
        auto db = db::Connection::open(harness.root / "system" / "orvel.db");
        ASSERT_TRUE(db);
        payload = write_sealed_quarn_message(harness.root, *db);
        ASSERT_FALSE(payload.empty());
        ASSERT_TRUE(db->execute("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    // A later start, ready, takes the copy of the database it migrates from.
    auto db = db::Connection::open(harness.root / "system" / "orvel.db");
    ASSERT_TRUE(db);
    const auto earlier = stopped_copy(harness.root, *db, "repair-calls-earlier");
    auto steps = harness.steps;
    steps.resolve_workspace_root = [earlier]() -> Result<fs::path> { return earlier; };
    {
        StateRegistry states;
        ASSERT_FALSE(run_startup_setup(states, harness.shell, steps).required);
    }
    const auto pre_migration = earlier / "system" / "legacy-backups" / "account-authority-v1" / "orvel.db.sqlite3";
    ASSERT_TRUE(fs::is_regular_file(pre_migration));
    auto earlier_db = db::Connection::open(earlier / "system" / "orvel.db");
    ASSERT_TRUE(earlier_db);
    ASSERT_TRUE(earlier_db->run("UPDATE quarn_messages SET payload_ciphertext = ?1 WHERE message_id = 'm1'",
                                with_one_byte_changed(payload)));
    const auto copy = stopped_copy(earlier, *earlier_db, "repair-calls-changed");
    const auto start_fresh = copy / "backups" / "start-fresh-20261217T100000Z-1a2b3c4d";
    fs::create_directories(start_fresh);
    // The commands that find the workspace themselves find this one.
    testing::ScopedEnvironment named_root{"ORVEL_OS_WORKSPACE_ROOT", copy.string()};

    testing::CommandHarness app;
    steps.resolve_workspace_root = [copy]() -> Result<fs::path> { return copy; };
    const auto status = run_startup_setup(app.states, harness.shell, steps);
    const std::vector<std::string> details{
        std::string(kQuarnStoreNeedsRepair), restore_folder_detail(copy, kOneConversation),
        "ORVEL OS keeps a copy of the workspace database from before its migration, taken " + receipt_time(copy) +
            ": " + (copy / fs::relative(pre_migration, earlier)).string() + ". It holds " +
            std::string(kOneConversation) + ", against " + std::string(kOneConversation) +
            " in the workspace now. Restoring it still loses every change made since it was taken.",
        "ORVEL OS keeps a copy of the workspace database from before a start fresh, taken 2026-12-17 10:00 UTC: " +
            start_fresh.string() + ". What it holds could not be read, so it may be no copy to restore from.",
        std::string(kKeepWhatWasSaved)};
    EXPECT_EQ(status.details, details);

    auto read = app.call("read_workspace_repair_status");
    ASSERT_FALSE(read.is_error) << read.json;
    EXPECT_EQ(read.json, nlohmann::ordered_json({{"required", true},
                                                 {"message", kWorkspaceRepairModeMessage},
                                                 {"details", details}})
                             .dump());

    const std::string sentence = std::string(kWorkspaceRepairModeMessage) + " " + std::string(kQuarnStoreNeedsRepair);
    const std::pair<std::string_view, std::string> calls[] = {
        {"bootstrap_workspace", "{}"},  // the account guard's text before
        {"read_ombrel_sync_readiness", "{}"},  // the store's refusal with its table and row before
        {"read_quarn_runtime_snapshot", "{}"},  // a state the start never registered
        {"sign_in_account", R"({"input":{"handle":"ada@example.test","password":"pw"}})"},
        {"read_quarn_run_progress", R"({"runId":7})"},  // arguments that do not decode
    };
    for (const auto& [name, arguments] : calls) {
        auto reply = app.call(name, arguments);
        ASSERT_TRUE(reply.is_error) << name << ": " << reply.json;
        const auto text = testing::rejection_text(reply);
        EXPECT_EQ(text, sentence) << name;
        for (std::string_view word : {"quarn_messages", ":m1", ".manage()", "state not managed", "guard"})
            EXPECT_EQ(text.find(word), std::string::npos) << name << " says " << word;
    }
    fs::remove_all(copy);
    fs::remove_all(earlier);
}

// The default identity row of account.42 as the first opening of an earlier
// build committed it and was stopped before it sealed it, or (`sealed_placeholders`)
// a row whose sealed value alone was taken away afterwards.
void write_plain_identity(db::Connection& db, bool sealed_placeholders) {
    constexpr std::string_view seeded = "2026-11-02T08:09:10.111Z";
    const std::string_view name = sealed_placeholders ? "[sealed]" : "Quarn";
    const std::string_view personality =
        sealed_placeholders ? "[sealed]" : "Direct, proof-first, local-control oriented.";
    ASSERT_TRUE(db.run("INSERT INTO quarn_identity (owner_account_ref, id, display_name, avatar_uri, voice, personality, "
                       "created_at, updated_at, presentation_ciphertext) VALUES ('account.42', 'quarn', ?1, NULL, "
                       "NULL, ?2, ?3, ?3, NULL)",
                       name, personality, seeded));
    ASSERT_TRUE(db.run("INSERT INTO quarn_runtime_settings (owner_account_ref, id, model, max_context_messages, "
                       "updated_at) VALUES ('account.42', 'default', 'openai/gpt-4.1-mini', 24, ?1)",
                       seeded));
}

// The start of this build on a workspace where an earlier build's first Quarn
// opening was cut between its seeding and its sealing: ready, the row sealed as
// that opening would have sealed it, and Quarn reads it; a row whose sealed value
// alone was taken away stays refused and untouched.
TEST(SetupHook, AStartSealsTheDefaultIdentityAnEarlierBuildsCutOpeningLeftPlainAndRefusesARowStrippedOfItsSeal) {
    struct Case {
        const char* name;
        bool sealed_placeholders;
        bool ready;
    };
    const Case cases[] = {{"the plain default an earlier build left", false, true},
                          {"'[sealed]' kept, its sealed value taken away", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness(std::string("leftover-") + (c.ready ? "plain" : "stripped"));
        ASSERT_FALSE(harness.run().required);
        auto db = db::Connection::open(harness.root / "system" / "orvel.db");
        ASSERT_TRUE(db);
        write_plain_identity(*db, c.sealed_placeholders);
        const auto copy = stopped_copy(harness.root, *db, "leftover-start");
        auto steps = harness.steps;
        steps.resolve_workspace_root = [copy]() -> Result<fs::path> { return copy; };
        StateRegistry states;
        workspace_ready.store(!c.ready);
        const auto status = run_startup_setup(states, harness.shell, steps);

        auto started = db::Connection::open(copy / "system" / "orvel.db");
        ASSERT_TRUE(started);
        const auto row = started->query_scalar<std::string>(
            "SELECT display_name || '/' || personality || '/' || (presentation_ciphertext IS NULL) FROM quarn_identity "
            "WHERE owner_account_ref = 'account.42'");
        ASSERT_TRUE(row) << row.error();
        if (c.ready) {
            EXPECT_EQ(status.message, "ORVEL OS workspace is ready.");
            EXPECT_TRUE(status.details.empty()) << status.details.front();
            EXPECT_TRUE(workspace_ready.load());
            EXPECT_EQ(*row, "[sealed]/[sealed]/0");
            auto shared = make_quarn_shared_state(copy);
            auto identity = read_quarn_identity(*started, *shared->field_cipher, "account.42");
            ASSERT_TRUE(identity) << identity.error();
            EXPECT_EQ(identity->display_name, "Quarn");
            EXPECT_EQ(identity->personality, "Direct, proof-first, local-control oriented.");
            EXPECT_EQ(identity->created_at, "2026-11-02T08:09:10.111Z");
            // What a Quarn call checks before it opens the store now passes too.
            EXPECT_TRUE(migrate_quarn_store(*started, true));
        } else {
            EXPECT_EQ(status.message, "ORVEL OS entered non-destructive repair mode; the workspace was not migrated.");
            ASSERT_FALSE(status.details.empty());
            EXPECT_EQ(status.details.front(), kQuarnStoreNeedsRepair);
            EXPECT_FALSE(workspace_ready.load());
            EXPECT_EQ(*row, "[sealed]/[sealed]/1");
            EXPECT_EQ(migrate_quarn_store(*started, true).error(),
                      "Quarn v4 row has no protected representation: quarn_identity:quarn");
        }
        fs::remove_all(copy);
    }
}


// The usual first steps on an earlier build: a provider key saved and checked
// through the commands (which lists the provider's models for the account),
// then Quarn opened, that opening cut between its seeding and its sealing. The
// models were listed before the seeding, so the start still finds the fresh
// default and seals it; a customised identity left plain stays refused and
// untouched beside the same models.
TEST(SetupHook, AFirstQuarnOpeningCutAfterAProviderSetUpIsSealedAtTheStartAndARealIdentityStaysRefused) {
    struct Case {
        const char* name;
        const char* display_name;
        const char* personality;
        bool ready;
    };
    const Case cases[] = {
        {"the default the cut opening seeded", "Quarn", "Direct, proof-first, local-control oriented.", true},
        {"a customised identity left plain", "Mallory", "Evil", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The start's steps; the workspace's credential store, made after, is the one in use.
        Harness harness(std::string("provider-first-") + (c.ready ? "default" : "own"));
        testing::ProviderWorkspace ws;
        ws.sign_in(42);
        ws.copy_continuity_data_keys_to(ws.credentials());
        testing::CommandHarness app;
        ASSERT_FALSE(app.call("save_provider_setup",
                              R"({"input":{"provider":"OpenAI","method":"api_key","apiKey":"sk-setup-0123456789-KEY"}})")
                         .is_error);
        ws.stub.on("GET", "/v1/models", testing::LoopbackResponse::json(200, R"({"data":[{"id":"m-1"}]})"));
        const auto verified = app.call("verify_quarn_provider");
        ASSERT_FALSE(verified.is_error) << verified.json;
        ASSERT_EQ(nlohmann::json::parse(verified.json)["ok"], true) << verified.json;
        const auto listed = ws.db().query_scalar<std::string>(
            "SELECT max(discovered_at) FROM quarn_provider_models WHERE owner_account_ref = 'account.42'");
        ASSERT_TRUE(listed) << listed.error();

        // The cut opening, a second after the models were listed.
        const auto seeded = format_rfc3339_utc_millis(parse_rfc3339(*listed).value() + std::chrono::seconds(1));
        ASSERT_TRUE(ws.db().run("INSERT INTO quarn_identity (owner_account_ref, id, display_name, avatar_uri, voice, "
                                "personality, created_at, updated_at, presentation_ciphertext) VALUES ('account.42', "
                                "'quarn', ?1, NULL, NULL, ?2, ?3, ?3, NULL)",
                                c.display_name, c.personality, seeded));
        ASSERT_TRUE(ws.db().run("INSERT INTO quarn_runtime_settings (owner_account_ref, id, model, "
                                "max_context_messages, updated_at) VALUES ('account.42', 'default', "
                                "'openai/gpt-4.1-mini', 24, ?1)",
                                seeded));
        auto db = db::Connection::open(ws.root() / "system" / "orvel.db");
        ASSERT_TRUE(db);
        const auto copy = stopped_copy(ws.root(), *db, std::string("provider-first-copy-") + (c.ready ? "a" : "b"));

        auto steps = harness.steps;
        steps.resolve_workspace_root = [copy]() -> Result<fs::path> { return copy; };
        StateRegistry states;
        const auto status = run_startup_setup(states, harness.shell, steps);

        auto started = db::Connection::open(copy / "system" / "orvel.db");
        ASSERT_TRUE(started);
        const auto row = started->query_scalar<std::string>(
            "SELECT display_name || '/' || personality || '/' || (presentation_ciphertext IS NULL) FROM quarn_identity "
            "WHERE owner_account_ref = 'account.42'");
        ASSERT_TRUE(row) << row.error();
        if (c.ready) {
            EXPECT_NE(status.message, kWorkspaceRepairModeMessage)
                << (status.details.empty() ? "" : status.details.front());
            EXPECT_EQ(*row, "[sealed]/[sealed]/0");
            auto identity = read_quarn_identity(*started, *make_quarn_shared_state(copy)->field_cipher, "account.42");
            ASSERT_TRUE(identity) << identity.error();
            EXPECT_EQ(identity->display_name, "Quarn");
            EXPECT_EQ(identity->created_at, seeded);
        } else {
            EXPECT_EQ(status.message, kWorkspaceRepairModeMessage);
            ASSERT_FALSE(status.details.empty());
            EXPECT_EQ(status.details.front(), kQuarnStoreNeedsRepair);
            EXPECT_EQ(*row, "Mallory/Evil/1");
        }
        EXPECT_EQ(started->query_scalar<std::int64_t>(
                          "SELECT count(*) FROM quarn_provider_models WHERE owner_account_ref = 'account.42'")
                      .value_or(-1),
                  1);
        fs::remove_all(copy);
    }
}

// The copy of the database kept from before the migration was taken when the
// workspace held nothing; the user saved a conversation and two machines after
// it. The advice names the copy, when it was taken and what it holds against the
// workspace now, and says that restoring it loses what was saved since.
TEST(SetupHook, TheAdviceNamesEachCopyWithWhenItWasTakenAndWhatItHoldsAgainstTheWorkspaceNow) {
    Harness harness("advice-counts");
    ASSERT_FALSE(harness.run().required);
    auto db = db::Connection::open(harness.root / "system" / "orvel.db");
    ASSERT_TRUE(db);
    // The next start takes the copy, of the workspace as it is now.
    const auto kept = stopped_copy(harness.root, *db, "advice-counts-kept");
    auto steps = harness.steps;
    steps.resolve_workspace_root = [kept]() -> Result<fs::path> { return kept; };
    {
        StateRegistry states;
        ASSERT_FALSE(run_startup_setup(states, harness.shell, steps).required);
    }
    auto kept_db = db::Connection::open(kept / "system" / "orvel.db");
    ASSERT_TRUE(kept_db);
    for (std::string_view id : {"machine-1", "machine-2"})
        ASSERT_TRUE(kept_db->run("INSERT INTO machines (id, name, role, os, tags_json, status, updated_at) VALUES "
                                 "(?1, 'Build box', 'builder', 'linux', '[]', 'online', 't')",
                                 id));
    const auto payload = write_sealed_quarn_message(kept, *kept_db);
    ASSERT_TRUE(kept_db->run("UPDATE quarn_messages SET payload_ciphertext = ?1 WHERE message_id = 'm1'",
                             with_one_byte_changed(payload)));
    const auto copy = stopped_copy(kept, *kept_db, "advice-counts-refused");
    steps.resolve_workspace_root = [copy]() -> Result<fs::path> { return copy; };
    StateRegistry states;
    const auto status = run_startup_setup(states, harness.shell, steps);

    const auto snapshot = copy / "system" / "legacy-backups" / "account-authority-v1" / "orvel.db.sqlite3";
    const std::string now = "1 Quarn conversation, 0 phone-continuity events, 0 work events and 2 machines";
    EXPECT_EQ(status.details,
              (std::vector<std::string>{
                  std::string(kQuarnStoreNeedsRepair),
                  "The workspace to restore is the folder " + copy.string() + ". It holds " + now + " now.",
                  "ORVEL OS keeps a copy of the workspace database from before its migration, taken " +
                      receipt_time(copy) + ": " + snapshot.string() +
                      ". It holds 0 Quarn conversations, 0 phone-continuity events, 0 work events and 0 machines, "
                      "against " + now + " in the workspace now: it is older than the workspace's data, and "
                      "restoring it loses everything saved since it was taken.",
                  "To keep what was saved since any copy was taken, restore the folder instead from a copy of your "
                  "own made after it was saved, or leave the workspace as it is: ORVEL OS changes nothing in it "
                  "while it stops in repair mode."}));
    fs::remove_all(copy);
    fs::remove_all(kept);
}

// The copy kept from before the migration changed in place: the page says so in
// words and what to do, SQLite's report on it goes only to the log, and the
// advice, followed, opens the workspace with everything it holds.
TEST(SetupHook, AChangedPreMigrationCopyIsSaidInWordsAndItsProofsTextGoesToTheLog) {
    Harness harness("changed-copy");
    ASSERT_FALSE(harness.run().required);
    auto db = db::Connection::open(harness.root / "system" / "orvel.db");
    ASSERT_TRUE(db);
    const auto kept = stopped_copy(harness.root, *db, "changed-copy-kept");
    auto steps = harness.steps;
    steps.resolve_workspace_root = [kept]() -> Result<fs::path> { return kept; };
    {
        StateRegistry states;
        ASSERT_FALSE(run_startup_setup(states, harness.shell, steps).required);
    }
    auto kept_db = db::Connection::open(kept / "system" / "orvel.db");
    ASSERT_TRUE(kept_db);
    ASSERT_TRUE(kept_db->run("INSERT INTO machines (id, name, role, os, tags_json, status, updated_at) VALUES "
                             "('machine-1', 'Build box', 'builder', 'linux', '[]', 'online', 't')"));
    const auto folder = kept / "system" / "legacy-backups" / "account-authority-v1";
    {
        // Pages 2 to 6 of the copy overwritten where they begin: their b-tree headers.
        std::fstream file(folder / "orvel.db.sqlite3", std::ios::in | std::ios::out | std::ios::binary);
        const std::string garbage(64, '\xA5');
        for (int page = 1; page <= 5; ++page) {
            file.seekp(page * 4096);
            file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
        }
    }
    const auto copy = stopped_copy(kept, *kept_db, "changed-copy-refused");
    steps.resolve_workspace_root = [copy]() -> Result<fs::path> { return copy; };
    ::testing::internal::CaptureStderr();
    WorkspaceRepairStatus status;
    {
        StateRegistry states;
        status = run_startup_setup(states, harness.shell, steps);
    }
    const std::string log = ::testing::internal::GetCapturedStderr();

    const auto copy_folder = copy / "system" / "legacy-backups" / "account-authority-v1";
    EXPECT_EQ(status.message, "ORVEL OS entered non-destructive repair mode; the workspace was not migrated.");
    EXPECT_EQ(status.details,
              (std::vector<std::string>{
                  std::string(kLegacyBackupChanged),
                  "The workspace is the folder " + copy.string() +
                      ". It holds 0 Quarn conversations, 0 phone-continuity events, 0 work events and 1 machine now.",
                  "The copy of its database ORVEL OS kept from before its migration, taken " + receipt_time(copy) +
                      ", is " + (copy_folder / "orvel.db.sqlite3").string() +
                      ". It no longer matches what ORVEL OS recorded of it when it took it, so it is no copy to "
                      "restore from.",
                  "To open the workspace as it is now, with everything it holds: quit ORVEL OS, move the folder " +
                      copy_folder.string() +
                      " out of the workspace and keep it, then start ORVEL OS again. It takes a new copy of the "
                      "workspace database before anything else."}));
    for (const auto& detail : status.details)
        for (std::string_view raw : {"workspace_repair_required", "***", "btreeInitPage", "receipt.json:"})
            EXPECT_EQ(detail.find(raw), std::string::npos) << detail;
    EXPECT_NE(log.find("ORVEL OS start-up stopped at: workspace_repair_required: pre-migration SQLite backup is not "
                       "proven; no schema migration was attempted: "),
              std::string::npos)
        << log;

    // Followed: the folder moved out of the workspace and kept, the next start is ready.
    const auto aside = copy.parent_path() / (copy.filename().string() + "-kept-copy");
    fs::rename(copy_folder, aside);
    auto copy_db = db::Connection::open(copy / "system" / "orvel.db");
    ASSERT_TRUE(copy_db);
    const auto moved = stopped_copy(copy, *copy_db, "changed-copy-moved");
    steps.resolve_workspace_root = [moved]() -> Result<fs::path> { return moved; };
    {
        StateRegistry states;
        const auto again = run_startup_setup(states, harness.shell, steps);
        EXPECT_EQ(again.message, "ORVEL OS workspace is ready.");
    }
    auto moved_db = db::Connection::open(moved / "system" / "orvel.db");
    ASSERT_TRUE(moved_db);
    EXPECT_EQ(moved_db->query_scalar<std::int64_t>("SELECT COUNT(*) FROM machines").value_or(-1), 1);
    EXPECT_TRUE(fs::is_regular_file(aside / "orvel.db.sqlite3"));
    for (const auto& root : {copy, kept, moved, aside}) fs::remove_all(root);
}

// An unproven pre-migration copy is said by what failed: a copy that changed or
// went missing comes with the way to open the workspace as it is; a copy that
// could not be taken or read names nothing it cannot vouch for.
TEST(SetupHook, AnUnprovenPreMigrationCopyIsSaidByWhatFailed) {
    const auto root = fresh_root("unproven-copy");
    const auto folder = root / "system" / "legacy-backups" / "account-authority-v1";
    fs::create_directories(folder);
    std::ofstream(folder / "orvel.db.sqlite3") << "copy";
    const std::vector<WorkspaceBackup> kept = workspace_backups(root);
    ASSERT_EQ(kept.size(), 1u);
    const std::string move_advice = "To open the workspace as it is now, with everything it holds: quit ORVEL OS, "
                                    "move the folder " + folder.string() + " out of the workspace and keep it, then "
                                    "start ORVEL OS again. It takes a new copy of the workspace database before "
                                    "anything else.";
    struct Case {
        std::string message;
        bool copy_was_kept;
        std::string_view sentence;
        std::size_t lines;  // after the folder's
    };
    const Case cases[] = {
        {"the immutable pre-migration backup does not match its receipt", true, kLegacyBackupChanged, 2},
        {"backup integrity check returned *** in database main ***\nPage 280: btreeInitPage() returns error code 11",
         true, kLegacyBackupChanged, 2},
        // The same words from the copy this start was taking speak of the live database.
        {"backup integrity check returned *** in database main ***", false, kLegacyBackupNotTaken, 0},
        {"the immutable backup receipt exists but its SQLite snapshot is missing", false, kLegacyBackupMissing, 2},
        {"backup hash open failed: Permission denied", true, kLegacyBackupNotTaken, 0},
        {"backup directory create failed: Read-only file system", false, kLegacyBackupNotTaken, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string raw = std::string(kLegacyBackupNotProven) + c.message;
        EXPECT_EQ(start_up_detail_text(raw, c.copy_was_kept), c.sentence);
        const auto lines = restore_guidance(root, raw, c.copy_was_kept ? kept : std::vector<WorkspaceBackup>{});
        ASSERT_EQ(lines.size(), 1 + c.lines);
        EXPECT_EQ(lines.front(), "The workspace is the folder " + root.string() + ". What it holds now could not be read.");
        if (c.lines > 0) {
            EXPECT_EQ(lines.back(), move_advice);
        }
        for (const auto& line : lines)
            for (std::string_view word : {"workspace_repair_required", "***", "btreeInitPage", "Permission denied"})
                EXPECT_EQ(line.find(word), std::string::npos) << line;
    }
    fs::remove_all(root);
}

AccountAuthority signed_in_authority() { return AccountAuthority{"account.42", 42, 3}; }

TEST(SetupHook, AnExpiredSessionIsPendingWorkAndSkipsTheOtherAccountSteps) {
    Harness harness("expired");
    bool switched = false;
    harness.steps.read_current_account_authority = [](WorkspaceDatabase&) -> Result<std::optional<AccountAuthority>> {
        return signed_in_authority();
    };
    harness.steps.require_memory_authorization = [](std::string_view) -> Status {
        return fail("memory authorization denied: the account session has expired");
    };
    harness.steps.switch_memory_account_session = [&](MemoryCommandState&, std::int64_t) -> Status {
        switched = true;
        return {};
    };
    auto status = harness.run();
    EXPECT_EQ(status.details, std::vector<std::string>{"memory authorization denied: the account session has expired"});
    EXPECT_TRUE(status.required);
    EXPECT_TRUE(workspace_ready.load());
    EXPECT_FALSE(switched);
}

TEST(SetupHook, AFailedMemorySwitchIsRepairModeAndReleasesTheTransitionLock) {
    Harness harness("switch");
    std::vector<std::string> account_steps;
    harness.steps.read_current_account_authority = [](WorkspaceDatabase&) -> Result<std::optional<AccountAuthority>> {
        return signed_in_authority();
    };
    harness.steps.require_memory_authorization = [&](std::string_view ref) -> Status {
        account_steps.push_back("authorize " + std::string(ref));
        return {};
    };
    harness.steps.switch_memory_account_session = [&](MemoryCommandState&, std::int64_t id) -> Status {
        account_steps.push_back("switch " + std::to_string(id));
        return fail("memory account session could not be opened");
    };
    auto status = harness.run();
    EXPECT_EQ(status.details, std::vector<std::string>{"memory account session could not be opened"});
    EXPECT_FALSE(workspace_ready.load());
    EXPECT_FALSE(harness.shared_states_registered());
    EXPECT_EQ(account_steps, (std::vector<std::string>{"authorize account.42", "switch 42"}));
    auto lock = lock_account_authority_transition();
    EXPECT_TRUE(lock.has_value());
}

// The host the start-up builds wakes the remote-turn coordinator when a probe finds a
// runtime signed in, so a phone's turn waiting for it starts then; a signed-out answer
// wakes nothing.
TEST(SetupHook, TheStartedHostWakesTheRemoteTurnsWhenARuntimeTurnsOutReady) {
    for (const bool signed_in : {false, true}) {
        SCOPED_TRACE(signed_in ? "signed in" : "signed out");
        Harness harness(signed_in ? "wake-ready" : "wake-signed-out");
        fs::create_directories(harness.root);
        const auto claude = harness.root / "claude";
        std::ofstream(claude) << "#!/bin/sh\nexit " << (signed_in ? 0 : 1) << "\n";
        ::chmod(claude.c_str(), 0755);
        testing::ScopedEnvironment environment{"ORVEL_PELLION_CLAUDE_BIN", claude.string()};
        auto status = harness.run();
        ASSERT_FALSE(status.required) << status.message;
        auto runtime = harness.states.find<PellionRuntime>();
        ASSERT_TRUE(runtime);
        const auto wakes = [&] { return std::count(harness.calls.begin(), harness.calls.end(), "wake"); };
        const auto before = wakes();
        forget_pellion_runtime_status(*runtime, PellionRuntimeKind::claude_code);
        EXPECT_EQ(get_pellion_runtime_status_cached(*runtime, PellionRuntimeKind::claude_code).signed_in, signed_in);
        EXPECT_EQ(wakes() - before, signed_in ? 1 : 0);
    }
}

TEST(SetupHook, ReportingAccountStepsCollectTheirTexts) {
    Harness harness("claims");
    harness.steps.read_current_account_authority = [](WorkspaceDatabase&) -> Result<std::optional<AccountAuthority>> {
        return signed_in_authority();
    };
    harness.steps.require_memory_authorization = [](std::string_view) -> Status { return {}; };
    harness.steps.claim_legacy_memory_for_account = [](MemoryCommandState&, std::string_view) -> Status {
        return fail("legacy memory remains pending");
    };
    harness.steps.claim_ombrel_legacy_user_data = [](WorkspaceDatabase&, const AccountAuthority&) -> Status {
        return fail("legacy user data is bound to another account");
    };
    harness.steps.open_quarn_store_for_session = [](QuarnCommandState&, const AccountAuthority&) -> Status { return {}; };
    auto status = harness.run();
    EXPECT_EQ(status.details, (std::vector<std::string>{"legacy memory remains pending",
                                                         "legacy user data is bound to another account"}));
    EXPECT_TRUE(workspace_ready.load());
    auto memory = harness.states.find<MemoryCommandState>();
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->active_account_id, 42);
}


TEST(SingleInstanceGuard, HoldsThePortAndNeverLeaksIntoChildren) {
    auto port = testing::free_loopback_port();
    ::setenv("ORVEL_SINGLE_INSTANCE_PORT", std::to_string(port).c_str(), 1);
    ASSERT_TRUE(acquire_single_instance_guard());
    int fd = single_instance_guard_socket();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(acquire_single_instance_guard());  // idempotent, no second bind
    EXPECT_EQ(single_instance_guard_socket(), fd);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);

    // The port is held: nobody else can listen on it.
    int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(other);

    // A child program started the ordinary way holds no descriptor of the guard.
    struct stat guard_stat {};
    ASSERT_EQ(::fstat(fd, &guard_stat), 0);
    const std::string guard_link = "socket:[" + std::to_string(guard_stat.st_ino) + "]";
    pid_t child = -1;
    const char* argv[] = {"sleep", "5", nullptr};
    ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past exec
    bool child_holds_guard = false;
    int child_descriptors = 0;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd")) {
        std::error_code ec;
        auto target = fs::read_symlink(entry.path(), ec);
        ++child_descriptors;
        if (!ec && target.string() == guard_link) child_holds_guard = true;
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_GT(child_descriptors, 0);
    EXPECT_FALSE(child_holds_guard);
}

// A program (a web page's fetch among them) that connects to the guard is reset at once, unread,
// as a closed port refuses it, instead of being left waiting for an answer that never comes.
TEST(SingleInstanceGuard, ResetsEveryConnectionAsAClosedPortRefusesIt) {
    auto port = testing::free_loopback_port();
    ::setenv("ORVEL_SINGLE_INSTANCE_PORT", std::to_string(port).c_str(), 1);
    ASSERT_TRUE(acquire_single_instance_guard());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(single_instance_guard_socket(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    for (std::string_view sent : {std::string_view("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), std::string_view()}) {
        int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(peer, 0);
        // Far longer than a reset takes; a wait this long means nobody answers.
        timeval patience{5, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        if (::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            if (!sent.empty()) (void)::send(peer, sent.data(), sent.size(), MSG_NOSIGNAL);
            char byte = 0;
            const auto got = ::recv(peer, &byte, 1, 0);
            const int error = errno;
            EXPECT_LE(got, 0) << sent;
            EXPECT_TRUE(got == 0 || error == ECONNRESET) << sent << ": " << std::strerror(error);
        }
        ::close(peer);
    }
}

TEST(SingleInstanceGuard, TellsACopyOfThisProgramFromAnotherProgramOnThePort) {
    EXPECT_EQ(single_instance_port_taken_text(1457),
              "ORVEL OS could not take its single-instance port 127.0.0.1:1457 (held by another program); set "
              "ORVEL_SINGLE_INSTANCE_PORT to a free port.");
    // This test program listening stands for a copy of the same program.
    int own = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(own, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(own, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(own, reinterpret_cast<sockaddr*>(&address), &length);
    EXPECT_TRUE(single_instance_port_held_by_this_program(ntohs(address.sin_port)));
    ::close(own);

    EXPECT_FALSE(single_instance_port_held_by_this_program(testing::free_loopback_port())) << "nobody listens";
    // On a port the kernel gives it, so no other test's server takes it first.
    const std::string script =
        "import os,socket,time\ns=socket.socket()\ns.bind(('127.0.0.1',0))\ns.listen()\n"
        "os.write(1,b'ready %d\\n'%s.getsockname()[1])\ntime.sleep(10)\n";
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
    pid_t other = -1;
    const char* argv[] = {"python3", "-c", script.c_str(), nullptr};
    ASSERT_EQ(posix_spawnp(&other, "python3", &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    char line[32] = {};
    (void)::read(ready[0], line, sizeof line - 1);
    ::close(ready[0]);
    ASSERT_EQ(std::string_view(line).substr(0, 6), "ready ");
    const auto port = static_cast<std::uint16_t>(std::atoi(line + 6));
    EXPECT_FALSE(single_instance_port_held_by_this_program(port)) << "another program listens";
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

TEST(SingleInstanceGuard, PortSettingMustBeAPortNumber) {
    struct Case {
        const char* value;
        bool valid;
    };
    const Case cases[] = {{"", true}, {"1457", true}, {"65535", true}, {"1", true},
                          {"0", false}, {"65536", false}, {"14a", false}, {"-1", false}, {" 1457", false}};
    for (const auto& c : cases) {
        ::setenv("ORVEL_SINGLE_INSTANCE_PORT", c.value, 1);
        EXPECT_EQ(single_instance_port().has_value(), c.valid) << c.value;
    }
    ::unsetenv("ORVEL_SINGLE_INSTANCE_PORT");
    EXPECT_EQ(single_instance_port(), 1457);
}

}  // namespace
}  // namespace orvel
