/*
 * Runs list_machines against an in-memory SQLite table and checks which stored values it accepts,
 * how it converts them and when it fails. The fixture gives each test a fresh database, and its
 * insert helper pastes SQL literals into the statement, so a test can store a NULL id, a blob, or
 * text in an integer column. Tests that loop over cases empty the table before each insert,
 * because their rows reuse the same ids.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workspace/workspace_db.h"
#include "workspace/workspace_registry_rows.h"

namespace orvel {
namespace {

class MachineRows : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = db::Connection::open(":memory:").value();
        // The declarations of the workspace's main schema; the primary key allows a NULL id.
        ASSERT_TRUE(db_.execute("CREATE TABLE machines (id TEXT PRIMARY KEY, name TEXT NOT NULL, role TEXT NOT NULL, "
                                "os TEXT NOT NULL, ssh_host TEXT, sudo_credential_id TEXT, "
                                "sudo_access INTEGER NOT NULL DEFAULT 0, tags_json TEXT NOT NULL, "
                                "status TEXT NOT NULL, updated_at TEXT NOT NULL)")
                        .has_value());
    }

    // Columns given as SQL literals, so a test can store any storage class.
    void put(const std::string& id, const std::string& name, const std::string& tags = "'[]'",
             const std::string& sudo = "0", const std::string& status = "'online'", const std::string& ssh = "NULL") {
        // No columns are named, so the values must follow the table's order, which differs from
        // the parameters': ssh is the last argument but the fifth value.
        ASSERT_TRUE(db_.execute("INSERT INTO machines VALUES (" + id + ", " + name + ", 'builder', 'linux', " + ssh +
                                ", NULL, " + sudo + ", " + tags + ", " + status + ", '2026-01-01T00:00:00Z')")
                        .has_value());
    }

    WorkspaceDatabase db_;
};

TEST_F(MachineRows, TheQueryTextIsFixedAndNamesSortByBytes) {
    EXPECT_EQ(kListMachinesSql,
              "\n            SELECT id, name, role, os, ssh_host, sudo_credential_id,\n                   sudo_access, "
              "tags_json, status, updated_at\n            FROM machines\n            ORDER BY name ASC\n            ");
    EXPECT_TRUE(list_machines(db_).value().empty());
    put("'m1'", "'alpha'");
    put("'m2'", "'beta'");
    put("'m3'", "'Beta'", "'[]'", "0", "'retired'");  // every status is listed
    std::vector<std::string> names;
    // Held by name: a range over value() of the temporary would outlive the rows.
    const auto listed = list_machines(db_);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    for (const auto& machine : *listed) names.push_back(machine.name);
    // SQLite compares text byte by byte unless told otherwise, so "B" (0x42) sorts before "a"
    // (0x61) and Beta precedes alpha.
    EXPECT_EQ(names, (std::vector<std::string>{"Beta", "alpha", "beta"}));
}

TEST_F(MachineRows, TagsAreReadLenientlyAndSudoAccessOnlyByOne) {
    struct Case {
        std::string tags;
        std::vector<std::string> expected;
    };
    // Text that is not a JSON array of strings yields no tags instead of an error. One number in
    // [1,"a"] discards the whole list, as does text after the closing bracket. Duplicates and
    // empty tags survive reading.
    const std::vector<Case> tag_cases = {
        {"'[]'", {}},
        {"'[\"gpu\",\"lab\"]'", {"gpu", "lab"}},
        {"' \n[\"gpu\", \"lab\"]\t\r\n'", {"gpu", "lab"}},
        {"'[\"a\",\"a\",\"\"]'", {"a", "a", ""}},
        {"'[1,\"a\"]'", {}},
        {"''", {}},
        {"'null'", {}},
        {"'{}'", {}},
        {"'\"gpu\"'", {}},
        {"'not json'", {}},
        {"'[\"gpu\"] x'", {}},
    };
    for (const auto& c : tag_cases) {
        db_.execute("DELETE FROM machines").value();
        put("'m'", "'one'", c.tags);
        auto machines = list_machines(db_);
        ASSERT_TRUE(machines.has_value()) << c.tags << ": " << machines.error();
        EXPECT_EQ(machines->at(0).tags, c.expected) << c.tags;
    }
    // A plain nonzero test would fail here, since 2 and -1 must read as false.
    const std::vector<std::pair<std::string, bool>> sudo_cases = {
        {"1", true}, {"0", false}, {"2", false}, {"-1", false}};
    for (const auto& [sudo, expected] : sudo_cases) {
        db_.execute("DELETE FROM machines").value();
        put("'m'", "'one'", "'[]'", sudo);
        EXPECT_EQ(list_machines(db_).value().at(0).sudo_access, expected) << sudo;
    }
}

TEST_F(MachineRows, EmptySshHostIsPresentAndNullIsAbsent) {
    put("'m1'", "'a'", "'[]'", "0", "'online'", "''");
    put("'m2'", "'b'");
    const auto machines = list_machines(db_).value();
    EXPECT_EQ(machines[0].ssh_host, std::optional<std::string>(""));
    EXPECT_EQ(machines[1].ssh_host, std::nullopt);
}

TEST_F(MachineRows, OneUnreadableRowFailsTheWholeList) {
    struct Case {
        std::string id, tags, sudo, status, error_part;
    };
    // The index is the column's position in the query, counted from 0: id is 0, sudo_access 6,
    // tags_json 7, status 8. INTEGER affinity leaves 'yes' as text because it is no number. The
    // CAST value has the right type, text, so it fails on its encoding instead.
    const std::vector<Case> cases = {
        {"NULL", "'[]'", "0", "'online'", "index: 0"},
        {"'m'", "'[]'", "'yes'", "'online'", "index: 6"},
        {"'m'", "'[]'", "0", "x'00ff'", "index: 8"},
        // tags_json is read first, so its error wins over the unreadable status.
        {"'m'", "x'07'", "0", "x'00'", "index: 7"},
        {"'m'", "'[]'", "0", "CAST(x'ff' AS TEXT)", "utf-8"},
    };
    for (const auto& c : cases) {
        db_.execute("DELETE FROM machines").value();
        // Sorted by name, the bad row "b" lies between two good ones, so a list cut short at the
        // failure would be caught as well as one that skips the row.
        put("'first'", "'a'");
        put(c.id, "'b'", c.tags, c.sudo, c.status);
        put("'last'", "'c'");
        auto machines = list_machines(db_);
        ASSERT_FALSE(machines.has_value()) << c.id << c.tags << c.sudo << c.status;
        EXPECT_NE(machines.error().find(c.error_part), std::string::npos) << machines.error();
    }
    // A missing table is an error, unlike an empty one, which lists no machines.
    db_.execute("DROP TABLE machines").value();
    EXPECT_FALSE(list_machines(db_).has_value());
}

}  // namespace
}  // namespace orvel
