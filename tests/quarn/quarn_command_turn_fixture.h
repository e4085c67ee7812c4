#pragma once
// A signed-in Quarn workspace whose verified OpenAI provider is the strict
// loopback stand-in of the OpenAI API, answering from a queue of scripted
// replies, with the run events of every command collected.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/scoped_environment.h"
#include "fixtures/wait_until.h"
#include "fixtures/strict_provider_server.h"
#include "fixtures/thread_names.h"
#include "core/worker_threads.h"
#include "providers/oauth_records/provider_oauth_token_payload.h"
#include "quarn/commands/quarn_store_commands.h"
#include "quarn/provider/provider_credentials.h"
#include "quarn/provider/provider_tool_names.h"
#include "quarn/quarn_command_fixture.h"
#include "quarn/runtime/quarn_run_events.h"

namespace orvel::testing {

// The provider key, under the reference the vault names.
class TurnFixtureProviderSecrets final : public ProviderCredentialStore {
public:
    Result<std::string> load(std::string_view service, std::string_view account) override {
        if (service == quarn::kProviderSecretService && account == "vault-ref") return std::string("turn-key-4711");
        return fail("no such provider secret");
    }
    Status store(std::string_view, std::string_view, std::string_view) override { return fail("read only"); }
};

class QuarnTurnFixture : public QuarnCommandFixture {
protected:
    QuarnTurnFixture() {
        env_.set("ORVEL_OPENAI_BASE_URL", provider_.base_url());
        context.credential_store = std::make_shared<TurnFixtureProviderSecrets>();
        context.store->vault_credentials = [this](db::Connection&, std::string_view)
            -> Result<std::optional<QuarnVaultCredential>> {
            return QuarnVaultCredential{"OpenAI", "api_key", "vault-ref", provider_status};
        };
    }

    // A run's thread still closes its store after its last event; the workspace
    // and the stand-in outlive it.
    void TearDown() override { wait_for_threads_named("quarn-"); }

    static ScriptedModelReply text_reply(const std::string& text) { return {text, {}}; }
    // One call of a tool, under the function name the client declares for its id.
    static ScriptedModelReply tool_reply(std::string_view tool_id, nlohmann::json arguments) {
        return {"", {{quarn::provider_safe_tool_name(tool_id), std::move(arguments)}}};
    }
    static ScriptedModelReply write_reply(const std::string& path, const std::string& content) {
        return tool_reply("fs.write", {{"path", path}, {"content", content}});
    }

    void script(ScriptedModelReply reply) { provider_.script(std::move(reply)); }

    QuarnRunEventSink sink() {
        return [this](const QuarnRunEvent& event) {
            std::lock_guard lock(mutex_);
            events_.push_back(nlohmann::json::parse(write_quarn_run_event_json(event)));
            changed_.notify_all();
        };
    }

    // Waits (up to the patience) until the run's events hold `count` events of the given
    // types (by default its ends), and returns the run's events.
    std::vector<nlohmann::json> events_until(const std::string& run_id, std::size_t count = 1,
                                             std::vector<std::string> types = {"run_finished", "run_error"}) {
        std::unique_lock lock(mutex_);
        auto ends = [&] {
            std::size_t seen = 0;
            for (const auto& event : events_)
                if (event["runId"] == run_id &&
                    std::find(types.begin(), types.end(), event["type"].get<std::string>()) != types.end())
                    ++seen;
            return seen >= count;
        };
        changed_.wait_for(lock, testing::kPatience, ends);
        std::vector<nlohmann::json> out;
        for (const auto& event : events_)
            if (event["runId"] == run_id) out.push_back(event);
        return out;
    }

    static std::vector<std::string> types_of(const std::vector<nlohmann::json>& events) {
        std::vector<std::string> types;
        for (const auto& event : events) types.push_back(event["type"].get<std::string>());
        return types;
    }

    QuarnRun stored_run(const std::string& run_id) {
        auto snapshot = quarn::read_quarn_runtime_snapshot(context);
        if (snapshot)
            for (const auto& run : snapshot->recent_runs)
                if (run.run_id == run_id) return run;
        ADD_FAILURE() << "run not found: " << run_id;
        return {};
    }

    std::string provider_status = "verified";
    ScopedEnvironment env_;
    StrictProviderServer provider_{ProviderApi::openai_chat};
    // Every request the stand-in received.
    LoopbackHttpServer& server_ = provider_.http();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<nlohmann::json> events_;
};

}  // namespace orvel::testing
