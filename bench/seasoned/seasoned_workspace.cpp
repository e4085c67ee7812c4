#include "seasoned/seasoned_workspace.h"

#include <stdlib.h>

#include <chrono>
#include <cmath>

#include "fixtures/fake_account_service.h"
#include "ombrel/doorbell/relay_stand_in.h"
#include "seasoned/seasoned_parts.h"
#include "seasoned/seasoned_provider.h"
#include "core/time.h"
#include "workspace/workspace_db.h"
#include "teams/teams_state.h"

namespace orvel::seasoned {
namespace {

constexpr std::int64_t kAccountId = 42;
constexpr std::string_view kHandle = "seasoned@example.test";
constexpr std::string_view kPassword = "seasoned password 42";
// The tokens outlive any benchmark run: the app opens the workspace long after
// the account service that issued them is gone.
constexpr std::int64_t kTokenSeconds = 10LL * 365 * 24 * 3600;

}  // namespace

SeasonedAmounts SeasonedAmounts::scaled(double factor) const {
    SeasonedAmounts out = *this;
    auto scale = [factor](int& value, int least) {
        if (value > 0) value = std::max(least, static_cast<int>(std::lround(value * factor)));
    };
    for (int* value : {&out.quarn_turns, &out.quarn_long_messages, &out.quarn_longest_messages, &out.memory_facts,
                       &out.overwatch_events, &out.overwatch_long_work, &out.ledger_events, &out.schedule_runs, &out.documents, &out.plans, &out.vault_entries,
                       &out.vault_provider_keys, &out.receipts, &out.coding_long_turns,
                       &out.phone_messages, &out.phone_long_messages, &out.phone_pull_pages})
        scale(*value, 2);
    // More months bring more coding sessions, not longer ones: grown in both, the
    // rows went with the square of the scale, and each turn's save of the whole
    // coding state with all of them.
    const double length = std::min(factor, 1.0);
    if (out.coding_turns_per_session > 0)
        out.coding_turns_per_session = std::max(2, static_cast<int>(std::lround(out.coding_turns_per_session * length)));
    for (int* value : {&out.quarn_conversations, &out.schedules, &out.agents, &out.machines, &out.coding_sessions})
        scale(*value, 3);
    return out;
}

SeasonedAmounts SeasonedAmounts::empty() {
    SeasonedAmounts none;
    for (int* value : {&none.quarn_conversations, &none.quarn_turns, &none.quarn_long_messages,
                       &none.quarn_longest_messages, &none.memory_facts, &none.overwatch_events, &none.overwatch_long_work, &none.ledger_events, &none.schedules,
                       &none.schedule_runs, &none.agents, &none.machines, &none.documents, &none.plans,
                       &none.vault_entries, &none.vault_provider_keys, &none.receipts, &none.coding_sessions,
                       &none.coding_turns_per_session, &none.coding_long_turns, &none.phone_messages,
                       &none.phone_long_messages, &none.phone_pull_pages})
        *value = 0;
    return none;
}

Status seed_account_and_provider(Seeding& s, const std::string& handle, const std::string& password) {
    TRY(s.call("sign_in_account", {{"input", {{"handle", handle}, {"password", password}}}}));
    TRY(s.call("save_provider_setup",
               {{"input", {{"provider", "openai"}, {"method", "api_key"}, {"apiKey", "sk-seasoned-0123456789abcdef"}}}}));
    TRY(s.call("verify_quarn_provider"));
    // This computer is acknowledged for coding runs once, on the Teams screen.
    auto teams = TRY(s.call("read_teams_state"));
    teams["dispatchAcknowledgments"] = nlohmann::json::array(
        {{{"schemaVersion", 1},
          {"hostKey", dispatch_host_key(std::nullopt)},
          {"hostLabel", "this computer"},
          {"acknowledgedAt", format_rfc3339_utc_millis(std::chrono::system_clock::now())}}});
    TRY(s.call("save_teams_state", {{"state", teams}}));
    return {};
}

std::unique_ptr<testing::FakeAccountService> seasoned_account_service() {
    auto accounts = std::make_unique<testing::FakeAccountService>();
    accounts->add_account({kAccountId, std::string(kHandle), std::string(kPassword), "seasoned"});
    accounts->set_token_lifetimes(kTokenSeconds, kTokenSeconds);
    // Sign-ins and rotations while the workspace was made: a handful at most.
    for (int i = 0; i < 16; ++i) (void)accounts->issue_session(kAccountId);
    return accounts;
}

Result<SeasonedReport> make_seasoned_workspace(const std::filesystem::path& folder, const SeasonedAmounts& amounts,
                                               const std::function<void(std::string_view)>& progress) {
    std::error_code error;
    if (std::filesystem::exists(folder / "system" / "orvel.db", error))
        return fail("a workspace is already in " + folder.string());
    std::filesystem::create_directories(folder, error);
    if (error) return fail("Unable to create " + folder.string() + ": " + error.message());

    // The outside services the months of use talked to, on loopback while it is made.
    testing::FakeAccountService accounts;
    accounts.add_account({kAccountId, std::string(kHandle), std::string(kPassword), "seasoned"});
    accounts.set_token_lifetimes(kTokenSeconds, kTokenSeconds);
    testing::RelayStandIn relay;
    relay.accept_tokens_where([&accounts](const std::string& token) { return accounts.is_live(token); });
    SeasonedProvider provider;
    ::setenv("ORVEL_ACCOUNT_SERVICE_URL", accounts.base_url().c_str(), 1);
    ::setenv("ORVEL_CONTINUITY_RELAY_URL", relay.base_url().c_str(), 1);
    ::setenv("ORVEL_OPENAI_BASE_URL", provider.base_url().c_str(), 1);

    auto app = TRY(SeasonedApp::open(folder, {.without_scheduler_thread = true}));
    SeasonedReport report;
    Seeding seeding{*app, amounts, report, folder.parent_path() / (folder.filename().string() + ".seeding")};
    std::filesystem::create_directories(seeding.scratch, error);

    auto part = [&](std::string_view name, auto&& make) -> Status {
        const auto began = std::chrono::steady_clock::now();
        if (auto made = make(); !made) return fail(std::string(name) + ": " + made.error());
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
        report.seconds.emplace_back(std::string(name), took.count());
        if (progress) progress(fmt::format("{}: {:.1f} s", name, took.count()));
        return {};
    };
    TRY(part("account", [&] { return seed_account_and_provider(seeding, std::string(kHandle), std::string(kPassword)); }));
    TRY(part("machines", [&] { return seed_machines_agents_and_projects(seeding); }));
    TRY(part("receipts", [&] { return seed_receipts(seeding); }));
    TRY(part("vault", [&] { return seed_vault(seeding); }));
    TRY(part("plans", [&] { return seed_plans(seeding); }));
    TRY(part("documents", [&] { return seed_documents(seeding); }));
    TRY(part("quarn", [&] { return seed_quarn(seeding); }));
    TRY(part("schedules", [&] { return seed_schedules(seeding); }));
    TRY(part("coding", [&] { return seed_coding(seeding); }));
    TRY(part("phone", [&] { return seed_phone(seeding); }));
    TRY(part("overwatch", [&] { return seed_overwatch(seeding); }));
    TRY(part("memory", [&] { return seed_memory(seeding); }));
    if (amounts.synced) TRY(part("sync", [&]() -> Status {
        TRY(seeding.call("trigger_ombrel_sync_now"));
        return {};
    }));
    TRY(part("ledger", [&] { return seed_ledger(seeding); }));
    // What the stores hold at the end, counted as they count them.
    if (auto db = open_workspace_db(seeding.app.root())) {
        for (const auto& [name, table] : {std::pair{"stored_quarn_messages", "quarn_messages"},
                                          std::pair{"stored_quarn_runs", "quarn_runs"},
                                          std::pair{"stored_ledger_events", "ombrel_continuity_ledger"},
                                          std::pair{"stored_messages", "ombrel_continuity_messages"},
                                          std::pair{"stored_overwatch_events", "overwatch_work_events"},
                                          std::pair{"stored_scheduler_runs", "scheduler_runs"}})
            if (auto n = db->query_scalar<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + table)) seeding.count(name, *n);
    }
    std::filesystem::remove_all(seeding.scratch, error);
    return report;
}

}  // namespace orvel::seasoned
