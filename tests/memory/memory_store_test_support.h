#pragma once
// A memory database in a temporary folder, and the rows tests count.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "fixtures/temp_folder.h"
#include "memory/store/memory_principals.h"
#include "memory/store/memory_record_store.h"

namespace orvel::testing {

// The desktop operator acting for the account, and the authenticated agent.
inline const MemoryPrincipal owner_memory_principal{"principal.owner", "device.desk", "runtime.desktop", "quarn", false};
inline const MemoryPrincipal agent_memory_principal{"principal.agent", "device.desk", "runtime.desktop", "quarn", true};

class MemoryDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = folder_.path() / "accounts" / "account.42" / "orvel.db";
        auto opened = open_memory_database(path_);
        ASSERT_TRUE(opened) << opened.error();
        db_ = std::move(*opened);
    }

    std::int64_t count(const std::string& table) {
        return db_.query_scalar<std::int64_t>("SELECT count(*) FROM " + table).value();
    }

    // Every row of the store's tables, for "nothing changed" comparisons.
    std::string dump_memory_tables() {
        std::string out;
        for (const char* table : {"memory_records", "memory_record_versions", "memory_events",
                                  "memory_event_candidates", "memory_receipts", "memory_conflicts",
                                  "memory_event_collisions", "memory_sealed_fields"}) {
            auto rows = db_.query_all(std::string("SELECT * FROM ") + table, [](const db::Statement& row) {
                std::string line;
                for (int i = 0; i < row.column_count(); ++i) line += row.column_text(i) + "|";
                return line;
            });
            out += std::string(table) + ":\n";
            for (const auto& line : rows.value()) out += line + "\n";
        }
        return out;
    }

    TempFolder folder_{"orvel-memory"};
    std::filesystem::path path_;
    db::Connection db_;
};

}  // namespace orvel::testing
