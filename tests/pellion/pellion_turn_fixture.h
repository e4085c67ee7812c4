#pragma once
// A host with one signed-in account (account.42), a project folder and an idle
// session, whose coding CLIs are shell scripts written by the test.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wait_until.h"
#include "fixtures/workspace_account_rows.h"
#include "memory/memory_command_state.h"
#include "pellion/pellion_runtime.h"
#include "pellion/pellion_test_files.h"
#include "pellion/turns/pellion_turn_host.h"

namespace orvel::testing {

inline SessionRecord pellion_turn_session(std::string id, std::string owner, std::string project) {
    SessionRecord record;
    record.owner_account_ref = std::move(owner);
    record.session.id = std::move(id);
    record.session.title = "Turns";
    record.session.project_path = std::move(project);
    record.session.runtime = "claude-code";
    record.session.model_id = "claude-fable-5";
    record.session.status = "idle";
    return record;
}

// The runtimes' status commands as the host's cache hears them: every runtime installed,
// signed in while `ready` says so.
inline void answer_pellion_status_probes(PellionRuntime& runtime, std::function<bool()> ready) {
    runtime.status_cache.set_probe_for_testing([ready = std::move(ready)](PellionRuntimeKind kind) {
        PellionRuntimeReadiness status;
        status.installed = true;
        status.signed_in = ready();
        status.message = std::string(pellion_runtime_kind_label(kind)) + (status.signed_in ? " is ready." : " is signed out.");
        return status;
    });
}

inline QueuedTurn pellion_queued_turn(std::string request_id, std::string text,
                                      std::optional<std::string> work_order = std::nullopt) {
    QueuedTurn turn;
    turn.request_id = std::move(request_id);
    turn.text = std::move(text);
    turn.queued_at = 1;
    turn.work_order_id = std::move(work_order);
    return turn;
}

class PellionTurnTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(project());
        memory = std::make_shared<MemoryCommandState>();
        memory->active_account_id = 42;
        runtime = create_pellion_runtime(root.path() / "workspace", memory).value();
        auto signed_in = write_workspace_account(root.path() / "workspace", 42);
        ASSERT_TRUE(signed_in) << signed_in.error();
        auto& host = pellion_turn_host(*runtime);
        answer_pellion_status_probes(*runtime, [this] { return ready; });
        host.measure_headroom = [] {
            return Result<SystemHeadroom>(SystemHeadroom{64ull << 30, 60ull << 30, 1ull << 40, 1ull << 40});
        };
        set_pellion_event_emitter(*runtime, [this](std::string_view event, std::string_view payload) -> Status {
            std::lock_guard lock(events_mutex);
            emitted.push_back(std::string(event) + " " + std::string(payload));
            return {};
        });
        set_pellion_local_execution_consent_provider(*runtime, [] { return Result<bool>(true); });
        runtime->store.sessions["ses-1"] = pellion_turn_session("ses-1", "account.42", project().string());
        runtime->store.sessions["ses-other"] = pellion_turn_session("ses-other", "account.7", project().string());
        ASSERT_TRUE(save_pellion_state(runtime->paths.state_file, runtime->store));
        environment.set("ORVEL_PELLION_CLAUDE_BIN", (root.path() / "fake-claude").string());
        environment.set("ORVEL_PELLION_CODEX_BIN", (root.path() / "fake-codex").string());
        environment.set("FAKE_CLI_DIR", root.path().string());
    }
    void TearDown() override {
        if (runtime) {
            EXPECT_TRUE(wait_pellion_turn_threads_idle_for_testing(*runtime, kPatience));
        }
        set_pellion_save_fault_for_testing(nullptr);
    }

    std::filesystem::path project() const { return root.path() / "project"; }

    // The next readiness question of every runtime hears the new answer.
    void set_ready(bool now_ready) {
        ready = now_ready;
        for (auto kind : {PellionRuntimeKind::claude_code, PellionRuntimeKind::codex, PellionRuntimeKind::grok_cli})
            forget_pellion_runtime_status(*runtime, kind);
    }

    // The script body runs after the fake has recorded its argv, environment and stdin
    // (unless it starts with "#nostdin").
    void write_fake_cli(const std::string& name, const std::string& body) {
        auto path = root.path() / name;
        std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$FAKE_CLI_DIR/" + name +
                             ".argv\"\necho \"$ORVEL_SESSION_ID $ORVEL_JOB_DIR\" > \"$FAKE_CLI_DIR/" + name +
                             ".env\"\npwd > \"$FAKE_CLI_DIR/" + name + ".cwd\"\n";
        if (!body.starts_with("#nostdin")) script += "cat > \"$FAKE_CLI_DIR/" + name + ".stdin\"\n";
        script += body + "\n";
        write_file(path, script);
        ::chmod(path.c_str(), 0755);
    }

    SessionRecord& session(const std::string& id = "ses-1") { return runtime->store.sessions.at(id); }

    // Waits until the session leaves "working" (or the limit passes).
    bool wait_until_settled(std::chrono::milliseconds limit = kPatience) {
        return wait_pellion_turn_threads_idle_for_testing(*runtime, limit);
    }

    TempFolder root{"pellion-turns"};
    ScopedEnvironment environment;
    std::shared_ptr<MemoryCommandState> memory;
    std::shared_ptr<PellionRuntime> runtime;
    bool ready = true;
    std::mutex events_mutex;
    std::vector<std::string> emitted;
};

}  // namespace orvel::testing
