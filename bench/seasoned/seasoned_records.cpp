// The things a user makes on the screens, each through the command its screen
// calls: machines, agents, projects, Vault entries, plans, documents,
// schedules, memory records; and the Overwatch events the runtimes report.
#include <array>

#include "core/time.h"
#include "seasoned/seasoned_document.h"
#include "seasoned/seasoned_parts.h"
#include "agents/machine_status_check.h"
#include "core/database.h"
#include "workspace/workspace_db.h"
#include "workspace/workspace_registry_rows.h"
#include "overwatch/overwatch_records.h"
#include "overwatch/overwatch_work_events.h"

namespace orvel::seasoned {
namespace {

constexpr std::array<std::string_view, 10> kTopics = {
    "garage", "kitchen", "garden", "invoices", "travel", "school", "bicycle", "recipes", "health", "music"};

constexpr std::array<std::string_view, 8> kSentences = {
    "Can you look over the notes from Tuesday and tell me what is still open?",
    "The shelves in the back need sorting before the weekend, and the ladder is still outside.",
    "Remind me which invoice went out last month and whether it was paid.",
    "We moved the meeting to Thursday afternoon; the agenda stays the same.",
    "Draft a short reply that thanks them and asks for the updated quote.",
    "The build failed again on the packaging step, probably the same missing file.",
    "Summarise what we decided about the trip and who books the train.",
    "Keep it short: three points, no more, and mention the deadline.",
};

// Months of use end at the time of making; earlier things are older.
std::string days_ago(int days) {
    return format_rfc3339_utc_millis(std::chrono::system_clock::now() - std::chrono::hours(24) * days);
}

}  // namespace

std::string_view seasoned_topic(int index) { return kTopics[static_cast<std::size_t>(index) % kTopics.size()]; }

std::string seasoned_sentence(int index) { return std::string(kSentences[static_cast<std::size_t>(index) % kSentences.size()]); }

Status seed_machines_agents_and_projects(Seeding& s) {
    // Remote machines on loopback ports nothing listens on (kSilentMachinePortBase):
    // a check is refused at once, or, where a benchmark holds the ports, never answered.
    for (int i = 0; i < s.amounts.machines; ++i) {
        const nlohmann::json input = {
            {"name", fmt::format("Workshop box {:02}", i)},
            {"role", i % 3 == 0 ? "build" : "runtime"},
            {"os", i % 2 ? "linux" : "macos"},
            {"connectionMode", "ssh"},
            {"sshHost", fmt::format("ssh://seasoned{:02}@127.0.0.1:{}", i, kSilentMachinePortBase + i)},
            {"tags", nlohmann::json::array({std::string(seasoned_topic(i)), "remote"})},
        };
        TRY(s.call("save_machine", {{"input", input}}));
    }
    s.count("machines", s.amounts.machines);
    auto snapshot = TRY(s.call("bootstrap_workspace"));
    std::vector<std::string> machine_ids;
    for (const auto& machine : snapshot.value("machines", nlohmann::json::array()))
        if (machine.contains("id")) machine_ids.push_back(machine["id"].get<std::string>());

    static constexpr std::array<std::string_view, 4> kRuntimes = {"claude-code", "codex", "hermes", "openclaw"};
    for (int i = 0; i < s.amounts.agents; ++i) {
        nlohmann::json input = {
            {"name", fmt::format("Helper {:02} ({})", i, seasoned_topic(i))},
            {"runtime", std::string(kRuntimes[static_cast<std::size_t>(i) % kRuntimes.size()])},
            {"role", i % 4 == 0 ? "reviewer" : "builder"},
            {"risk", i % 5 == 0 ? "high" : "low"},
            {"workingDirectory", fmt::format("/home/seasoned/projects/{}", seasoned_topic(i))},
        };
        if (!machine_ids.empty()) input["hostId"] = machine_ids[static_cast<std::size_t>(i) % machine_ids.size()];
        TRY(s.call("save_agent", {{"input", input}}));
    }
    s.count("agents", s.amounts.agents);

    const int projects = std::max(s.amounts.agents / 3, s.amounts.agents > 0 ? 1 : 0);
    for (int i = 0; i < projects; ++i)
        TRY(s.call("save_project", {{"input",
                                      {{"name", fmt::format("Project {} {:02}", seasoned_topic(i), i)},
                                       {"kind", "code"},
                                       {"sourcePath", fmt::format("/home/seasoned/projects/{}", seasoned_topic(i))},
                                       {"goalMd", "Keep the " + std::string(seasoned_topic(i)) + " work moving."},
                                       {"status", "active"}}}}));
    s.count("projects", projects);
    return {};
}

Status seed_vault(Seeding& s) {
    if (s.amounts.vault_entries == 0) return {};
    const auto snapshot = TRY(s.call("bootstrap_workspace"));
    const auto& account = snapshot.at("account");
    const nlohmann::json binding = {
        {"expectedAccountRef", "account." + std::to_string(account.value("accountId", std::int64_t{0}))},
        {"expectedAuthorityRevision", account.value("authorityRevision", std::int64_t{0})}};
    auto with = [&](nlohmann::json fields) {
        fields.update(binding);
        return nlohmann::json{{"input", std::move(fields)}};
    };
    TRY(s.call("unlock_api_vault", with({})));
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kProviders = {
        {{"openai", "sk-proj-"}, {"anthropic", "sk-ant-api03-"}, {"openrouter", "sk-or-v1-"},
         {"grok", "xai-"}, {"gemini", "AIzaSy"}, {"elevenlabs", "el_"}}};
    int with_provider = 0;
    for (int i = 0; i < s.amounts.vault_entries; ++i) {
        const bool provider_key = i < s.amounts.vault_provider_keys;
        const auto& [provider, prefix] = kProviders[static_cast<std::size_t>(i) % kProviders.size()];
        nlohmann::json entry = {
            {"requestId", fmt::format("request.vault.create.{:08x}", i)},
            {"provider", provider_key ? std::string(provider) : std::string("custom-service")},
            {"friendlyLabel", provider_key ? fmt::format("{} key {:02}", provider, i)
                                           : fmt::format("{} service token {:03}", seasoned_topic(i), i)},
            {"secret", fmt::format("{}{}seasoned{:06}", provider_key ? prefix : "tok-", std::string(24, 'x'), i)},
            {"priority", i % 10},
            {"isDefault", false},
            {"syncPolicy", "local-device-only"},
        };
        TRY(s.call("create_api_vault_entry", with(std::move(entry))));
        with_provider += provider_key;
    }
    s.count("vault_entries", s.amounts.vault_entries);
    s.count("vault_provider_keys", with_provider);
    return {};
}

Status seed_plans(Seeding& s) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    for (int i = 0; i < s.amounts.plans; ++i) {
        const std::int64_t at = now - static_cast<std::int64_t>(s.amounts.plans - i) * 86'400'000;
        const nlohmann::json plan = {
            {"id", fmt::format("5ea5011e-0000-4000-8000-{:012x}", i)},
            {"title", fmt::format("Plan for the {} ({})", seasoned_topic(i), i)},
            {"body", "## Steps\n\n1. " + seasoned_sentence(i) + "\n2. " + seasoned_sentence(i + 3) + "\n"},
            {"sourceKind", "pellion-chat"},
            {"sourceId", fmt::format("pellion.chat.seasoned.{:04}", i)},
            {"attachments", nlohmann::json::array()},
            {"status", i % 4 == 0 ? "executed" : i % 4 == 1 ? "draft" : "ready"},
            {"createdAt", at},
            {"updatedAt", at},
        };
        TRY(s.call("plans_save", {{"plan", plan}}));
    }
    s.count("plans", s.amounts.plans);
    return {};
}

Status seed_documents(Seeding& s) {
    for (int i = 0; i < s.amounts.documents; ++i) {
        const auto id = fmt::format("document.orvel.{:032x}", 0x5ea5011ed000ull + static_cast<unsigned>(i));
        const auto title = fmt::format("Notes on the {} {:03}", seasoned_topic(i), i);
        const auto created = TRY(seasoned_document(id, title, 1, 2 + i % 6, days_ago(200 - i % 200)));
        TRY(s.call("mutate_artifact_record",
                   {{"request", {{"record", created}, {"expectedRevision", 0}, {"expectedContentHash", nullptr}}}}));
        // One in four was edited again later.
        if (i % 4 == 0) {
            const auto edited = TRY(seasoned_document(id, title, 2, 3 + i % 6, days_ago(200 - i % 200)));
            TRY(s.call("mutate_artifact_record", {{"request",
                                                   {{"record", edited},
                                                    {"expectedRevision", 1},
                                                    {"expectedContentHash", created["contentHash"]}}}}));
        }
    }
    s.count("documents", s.amounts.documents);
    return {};
}

Status seed_overwatch(Seeding& s) {
    const int total = s.amounts.overwatch_events;
    if (total == 0) return {};
    // The runtimes' reports: the first ones through the command the page calls,
    // the months before through the same writer on one connection, in batches
    // (the command's cost is its account frame, opened again for each report).
    const auto snapshot = TRY(s.call("bootstrap_workspace"));
    const std::string account_ref =
        "account." + std::to_string(snapshot.at("account").value("accountId", std::int64_t{0}));
    constexpr int kThroughTheCommand = 100;
    auto db = TRY(open_workspace_db(s.app.root()));
    std::optional<db::Transaction> batch;
    int written = 0;
    auto append = [&](const std::string& work, const std::string& key, const std::string& actor,
                      const nlohmann::json& body) -> Status {
        const nlohmann::json request = {{"workId", work}, {"idempotencyKey", key}, {"actorId", actor}, {"event", body}};
        if (written < kThroughTheCommand) {
            TRY(s.call("append_overwatch_work_event", {{"request", request}}));
        } else {
            if (!batch) batch.emplace(TRY(db::Transaction::immediate(db)));
            const auto parsed = TRY(AppendWorkEventRequest_deserialize_value(request));
            TRY(append_work_event(db, account_ref, parsed, WorkAuthority{WorkAuthorityKind::runtime_observer, actor}));
            if (written % 500 == 0) {
                TRY(batch->commit());
                batch.reset();
            }
        }
        ++written;
        return {};
    };
    // One long work: a job watched for months, reporting every so often.
    const int long_work = std::min(total, s.amounts.overwatch_long_work);
    for (int k = 0; k < long_work; ++k)
        TRY(append("work.seasoned.long", fmt::format("work.seasoned.long.{}", k), "agent.helper.00",
                   k == 0 ? nlohmann::json{{"type", "lifecycle_observed"}, {"state", "active"}, {"detail", "Started."}}
                          : nlohmann::json{{"type", "lifecycle_observed"},
                                           {"state", k % 2 ? "waiting" : "active"},
                                           {"detail", seasoned_sentence(k)}}));
    if (long_work > 0) s.id("overwatch_long_work", "work.seasoned.long");
    // Each other piece of work: started, claims evidence, the verdict, its end.
    for (int w = 0; written < total; ++w) {
        const std::string work = fmt::format("work.seasoned.{:05}", w);
        const nlohmann::json bodies[] = {
            {{"type", "lifecycle_observed"}, {"state", "active"}, {"detail", "Started on the workshop box."}},
            {{"type", "lifecycle_observed"}, {"state", "waiting"}, {"detail", "Waiting for the tests."}},
            {{"type", "evidence_claimed"},
             {"summary", "The tests pass after the change."},
             {"proof", {{"command", "ctest"}, {"exitCode", 0}}}},
            {{"type", "lifecycle_observed"}, {"state", "active"}, {"detail", seasoned_sentence(w)}},
            {{"type", "terminal_reported"},
             {"outcome", w % 7 == 0 ? "failed" : "succeeded"},
             {"summary", "Finished the " + std::string(seasoned_topic(w)) + " task."},
             {"proof", {{"files", w % 5}}}},
        };
        for (std::size_t k = 0; k < std::size(bodies) && written < total; ++k)
            TRY(append(work, fmt::format("{}.{}", work, k),
                       fmt::format("agent.helper.{:02}", w % std::max(1, s.amounts.agents)), bodies[k]));
    }
    if (batch) TRY(batch->commit());
    s.count("overwatch_events", written);
    return {};
}

Status seed_memory(Seeding& s) {
    for (int i = 0; i < s.amounts.memory_facts; ++i) {
        const std::string topic(seasoned_topic(i));
        const nlohmann::json mutation = {
            {"kind", "fact"},
            {"title", fmt::format("Entity {:05} {}", i, topic)},
            {"markdown", fmt::format("About the {}: {}", topic, seasoned_sentence(i))},
            {"data", {{"topic", topic}, {"index", i}}},
            {"fieldClassification", "standard"},
            {"tags", nlohmann::json::array({topic})},
            {"links", nlohmann::json::array()},
            {"confidence", 0.8},
            {"assertionState", "active"},
            {"expectedRevision", 0},
        };
        TRY(s.call("write_memory_record", {{"mutation", mutation}}));
    }
    s.count("memory_facts", s.amounts.memory_facts);
    return {};
}

}  // namespace orvel::seasoned

namespace orvel::seasoned {

Status seed_receipts(Seeding& s) {
    // Status checks of the machines over the months, each leaving its receipt:
    // one real check of each through the Systems screen's command (refused at
    // once), then the rest of the history through the same writer with the
    // outcome each machine gave: the command costs a whole snapshot read and
    // write per check. Each record is a transaction of its own, as the writer takes it.
    auto db = TRY(open_workspace_db(s.app.root()));
    const auto machines = TRY(list_machines(db));
    if (machines.empty()) return {};
    for (const auto& machine : machines) TRY(s.call("run_status_check", {{"machineId", machine.id}}));
    auto have = TRY(db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM receipts"));
    std::vector<MachineStatusOutcome> outcomes;
    for (const auto& machine : TRY(list_machines(db))) outcomes.push_back(probe_machine_status(machine));
    const auto now = std::chrono::system_clock::now();
    const auto missing = std::max<std::int64_t>(0, s.amounts.receipts - have);
    for (std::int64_t k = 0; k < missing; ++k) {
        const auto at = static_cast<std::size_t>(k) % machines.size();
        const auto when = now - std::chrono::minutes(90 * 24 * 60) + std::chrono::minutes(k * 90 * 24 * 60 / std::max<std::int64_t>(1, missing));
        TRY(record_machine_status(db, machines[at], outcomes[at], format_rfc3339_utc(when)));
    }
    s.count("receipts", TRY(db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM receipts")));
    return {};
}

}  // namespace orvel::seasoned
