#pragma once
// What the parts of the seasoned workspace share while it is made: the opened
// app, the amounts, the report and a clock of months gone by.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "seasoned/seasoned_app.h"
#include "seasoned/seasoned_workspace.h"

namespace orvel::seasoned {

struct Seeding {
    SeasonedApp& app;
    const SeasonedAmounts& amounts;
    SeasonedReport& report;
    std::filesystem::path scratch;  // the generator's own files (a coding CLI stand-in, notes)
    std::vector<std::string> quarn_conversations;  // the two long ones first

    Result<nlohmann::json> call(std::string_view command, const nlohmann::json& arguments = nlohmann::json::object()) {
        return app.call(command, arguments);
    }
    void count(std::string name, std::int64_t value) { report.counts.emplace_back(std::move(name), value); }
    void id(std::string name, std::string value) { report.ids[std::move(name)] = std::move(value); }
};

// A title word per index: every tenth one is about the garage.
std::string_view seasoned_topic(int index);
// Sentences of ordinary chat, `index` picks which.
std::string seasoned_sentence(int index);

// Each part makes its amounts through the app; the first failure ends it.
Status seed_account_and_provider(Seeding& seeding, const std::string& handle, const std::string& password);
Status seed_machines_agents_and_projects(Seeding& seeding);
Status seed_vault(Seeding& seeding);
Status seed_plans(Seeding& seeding);
Status seed_documents(Seeding& seeding);
Status seed_schedules(Seeding& seeding);
Status seed_overwatch(Seeding& seeding);
Status seed_memory(Seeding& seeding);
Status seed_quarn(Seeding& seeding);
Status seed_coding(Seeding& seeding);
Status seed_phone(Seeding& seeding);
Status seed_ledger(Seeding& seeding);
Status seed_receipts(Seeding& seeding);

}  // namespace orvel::seasoned
