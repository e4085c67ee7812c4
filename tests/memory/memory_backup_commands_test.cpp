/*
 * Calls the backup and runtime import commands by name, with JSON arguments in and a JSON reply or
 * rejection out, as a front end would. The harness and the memory fixture share one session state,
 * so signing in through the fixture decides which account a command acts for. Discovery tests
 * point HOME at a temporary folder, write memory files into it, and feed the candidate ids they
 * find into the import command.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "commands/fake_command_shell.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "memory_session_fixture.h"

namespace orvel {
namespace {

using testing::CommandHarness;
using testing::rejection_text;

// The gate's own refusal. A signed-out call that gets this text has passed the command's argument
// checks, and one that gets another text was stopped before the gate.
constexpr std::string_view backup_no_session = "memory authorization denied: no active authenticated Vaskerune account";

class MemoryBackupCommands : public ::testing::Test {
protected:
    // Hands the commands the fixture's state, without which a sign-in on memory_ would not reach
    // them.
    void SetUp() override { harness_.states.manage(memory_.state); }

    CommandReply call(std::string_view name, const nlohmann::json& arguments = nlohmann::json::object()) {
        return harness_.call(name, arguments.dump());
    }
    // For calls that must succeed: a rejection fails the test with its text, and null comes back
    // instead of the rejection parsed as if it were a result.
    nlohmann::json resolved(std::string_view name, const nlohmann::json& arguments = nlohmann::json::object()) {
        const auto reply = call(name, arguments);
        EXPECT_FALSE(reply.is_error) << name << ": " << reply.json;
        return reply.is_error ? nlohmann::json() : nlohmann::json::parse(reply.json);
    }
    nlohmann::json import_request(std::vector<std::string> ids) {
        return {{"request", {{"candidateIds", std::move(ids)}}}};
    }

    // Members are destroyed in reverse order, so the harness goes before the memory state it
    // manages, and the folder outlives everything that may use files in it.
    testing::TempFolder files_{"orvel-backup-commands"};
    testing::ScopedEnvironment environment_;
    testing::MemorySessionFixture memory_;
    CommandHarness harness_;
};

TEST_F(MemoryBackupCommands, ChecksBeforeTheGateAndTheGateItself) {
    // Used alone, this id gets as far as the gate, so the refusal of the pair is about there being
    // two and not about the id.
    const auto id = "runtime.import.candidate." + std::string(64, 'a');
    // Nobody is signed in during this test. An empty path and a pair of ids still get their own
    // messages, which shows that these checks come before the gate.
    EXPECT_EQ(rejection_text(call("export_memory_node_backup", {{"path", ""}, {"appVersion", "1.0"}})),
              "Choose a destination for the ORVEL Node backup.");
    EXPECT_EQ(rejection_text(call("import_memory_node_backup", {{"path", ""}})), "Choose an ORVEL Node backup to import.");
    EXPECT_EQ(rejection_text(call("import_runtime_memory_candidates", import_request({id, id}))),
              "Runtime memory import is atomic for exactly one reviewed candidate per request.");
    EXPECT_EQ(rejection_text(call("export_memory_node_backup", {{"path", "/tmp/x.json"}, {"appVersion", "1.0"}})),
              backup_no_session);
    EXPECT_EQ(rejection_text(call("import_memory_node_backup", {{"path", "/tmp/x.json"}})), backup_no_session);
    EXPECT_EQ(rejection_text(call("discover_runtime_memory")), backup_no_session);
    EXPECT_EQ(rejection_text(call("import_runtime_memory_candidates", import_request({id}))), backup_no_session);

    // The request holds exactly its one key.
    const auto extra = call("import_runtime_memory_candidates",
                            {{"request", {{"candidateIds", nlohmann::json::array({id})}, {"note", nullptr}}}});
    // The extra key is refused even though its value is null.
    EXPECT_TRUE(extra.is_error);
    EXPECT_NE(rejection_text(extra).find("unknown field `note`"), std::string::npos) << rejection_text(extra);
    // Written as raw text because a JSON object in memory holds a key only once and could not
    // carry the duplicate to the command.
    const auto repeated = harness_.call("import_runtime_memory_candidates",
                                        R"({"request":{"candidateIds":[],"candidateIds":[]}})");
    EXPECT_NE(rejection_text(repeated).find("duplicate field `candidateIds`"), std::string::npos);
    // A missing list is an error of its own and is not read as an empty one.
    EXPECT_NE(rejection_text(call("import_runtime_memory_candidates", {{"request", nlohmann::json::object()}}))
                  .find("missing field `candidateIds`"),
              std::string::npos);
}

TEST_F(MemoryBackupCommands, ExportThenImportIntoAnotherAccount) {
    ASSERT_TRUE(memory_.sign_in(42));
    // Account 42 writes and exports, account 43 imports. The backup file is the only link between
    // the two.
    const auto written = resolved("write_memory_record", {{"mutation", testing::standard_memory_mutation("Water the plants")}});
    const auto path = (files_.path() / "node-backup.json").string();
    const auto exported = resolved("export_memory_node_backup", {{"path", path}, {"appVersion", " 2.1.0 "}});
    EXPECT_EQ(exported["fileName"], "node-backup.json");
    EXPECT_EQ(exported["counts"]["nodeCount"], 1);
    // The time is in milliseconds: a clock in seconds would give about 1.7 billion and fall far
    // below this bound.
    EXPECT_GT(exported["exportedAt"].get<std::int64_t>(), 1'700'000'000'000);

    ASSERT_TRUE(memory_.sign_in(43));
    // Comparing the whole object checks all seven counters and also that the reply has no others.
    EXPECT_EQ(resolved("import_memory_node_backup", {{"path", path}}),
              (nlohmann::json{{"nodesAdded", 1}, {"nodesUpdated", 0}, {"nodesSkipped", 0}, {"edgesAdded", 0},
                              {"edgesUpdated", 0}, {"edgesSkipped", 0}, {"sensitiveSkippedCount", 0}}));
    const auto records = resolved("read_memory_records");
    ASSERT_EQ(records.size(), 1u);
    // The record keeps its id and kind across accounts, while its provenance names the account
    // that imported it.
    EXPECT_EQ(records[0]["memoryId"], written["record"]["memoryId"]);
    EXPECT_EQ(records[0]["kind"], "task");
    EXPECT_EQ(records[0]["provenance"]["sourceId"], "account.43");
    // Importing the same file again changes nothing and counts the node as skipped, so a repeated
    // import is harmless.
    EXPECT_EQ(resolved("import_memory_node_backup", {{"path", path}})["nodesSkipped"], 1);
}

TEST_F(MemoryBackupCommands, DiscoverAndImportRuntimeMemoryForTheSignedInAccount) {
    // Discovery looks below these folders. With HOME redirected and CODEX_HOME unset, it finds the
    // test's files and not those of whoever runs the tests.
    environment_.set("HOME", files_.path().string());
    environment_.set("CODEX_HOME", std::nullopt);
    std::filesystem::create_directories(files_.path() / ".claude");
    std::ofstream(files_.path() / ".claude" / "CLAUDE.md") << "# Build\nThe project builds with cmake and ninja.\n";

    ASSERT_TRUE(memory_.sign_in(42));
    const auto discovery = resolved("discover_runtime_memory");
    ASSERT_EQ(discovery["candidates"].size(), 1u);
    EXPECT_EQ(discovery["scannedSourceCount"], 1);
    // The word occurs only in the body of the file, so its absence shows that the proposal does
    // not repeat the memory's text.
    EXPECT_EQ(discovery.dump().find("ninja"), std::string::npos);
    const std::string id = discovery["candidates"][0]["candidateId"];

    const auto first = resolved("import_runtime_memory_candidates", import_request({id}));
    EXPECT_EQ(first["imported"], true);
    EXPECT_EQ(first["atomicScope"], "single_candidate");
    // A second import of the same candidate is no error: it succeeds and reports that nothing new
    // was imported.
    EXPECT_EQ(resolved("import_runtime_memory_candidates", import_request({id}))["imported"], false);

    ASSERT_TRUE(memory_.sign_in(43));
    // The file is the same but the account is not, and the id differs, so an id found by one
    // account cannot be used by another. Account 43 gets the answer for a candidate that no longer
    // matches.
    EXPECT_NE(resolved("discover_runtime_memory")["candidates"][0]["candidateId"], id);
    EXPECT_EQ(rejection_text(call("import_runtime_memory_candidates", import_request({id}))),
              "Runtime memory candidates changed after discovery. Review the fresh proposal before importing.");
}

TEST_F(MemoryBackupCommands, DiscoveryReadsOnlyMemoryFilesWithTheMdExtension) {
    environment_.set("HOME", files_.path().string());
    environment_.set("CODEX_HOME", std::nullopt);
    // A project's memory folder is searched too, several levels below HOME.
    const auto memory = files_.path() / ".claude" / "projects" / "app" / "memory";
    std::filesystem::create_directories(memory);
    // A name that only begins with its dot has no extension: it is not on the allowlist.
    for (const auto* name : {".md", ".MD", "notes.md"})
        std::ofstream(memory / name) << "# " << name << "\nThe project builds with cmake and ninja.\n";

    ASSERT_TRUE(memory_.sign_in(42));
    const auto discovery = resolved("discover_runtime_memory");
    // Of the three files only notes.md counts as a source. For std::filesystem the whole of ".md"
    // is the stem and its extension is empty, in either case.
    EXPECT_EQ(discovery["scannedSourceCount"], 1);
    ASSERT_EQ(discovery["candidates"].size(), 1u);
    EXPECT_TRUE(discovery["candidates"][0]["sourceLabel"].get<std::string>().ends_with("/memory/notes.md"));
    // The other two are passed over without an entry, unlike files whose content was read and
    // rejected.
    EXPECT_TRUE(discovery["skippedSources"].empty());
}

TEST_F(MemoryBackupCommands, DiscoveryRejectsCredentialsAfterUnicodeSpaces) {
    environment_.set("HOME", files_.path().string());
    environment_.set("CODEX_HOME", std::nullopt);
    std::filesystem::create_directories(files_.path() / ".claude");
    // A no-break space (U+00A0) or an ideographic space (U+3000) where an ASCII space would stand.
    std::ofstream(files_.path() / ".claude" / "CLAUDE.md")
        << "# One\nThe admin password\u00A0: letmein for the box\n"
        << "# Two\nCall the API with Bearer\u3000abcdefghijklmnopqrstu today\n"
        << "# Three\nThe wifi password\u00A0is hunter2hunter2 at home\n";

    ASSERT_TRUE(memory_.sign_in(42));
    const auto discovery = resolved("discover_runtime_memory");
    // Each section has its own credential, so none may become a candidate.
    EXPECT_TRUE(discovery["candidates"].empty());
    std::vector<std::string> reasons;
    // Keeps the order of the reply, as the comparison below also checks that the sections are
    // numbered from 1 in file order.
    for (const auto& skipped : discovery["skippedSources"]) reasons.push_back(skipped["reason"]);
    // The sections trip three different rules: a name with a colon and value, the word Bearer
    // before a long token, and "password is" in running text. Each has its special space just
    // where the rule expects white space, so all three rules have to know the wider set.
    const std::string rejected = "rejected by strict secret policy: ";
    EXPECT_EQ(reasons, (std::vector<std::string>{"section 1 " + rejected + "credential-like assignment",
                                                 "section 2 " + rejected + "authorization bearer value",
                                                 "section 3 " + rejected +
                                                     "generic credential language with a possible value"}));
}

}  // namespace
}  // namespace orvel
