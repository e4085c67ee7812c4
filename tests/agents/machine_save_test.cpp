// save_machine through the command dispatcher on a temporary workspace, with an
// in-process credential store: the row each input gives, the receipt, and where
// the sudo password goes (the store, never a file of the workspace).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agents/machine_sudo_password.h"
#include "commands/fake_command_shell.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "fixtures/workspace_template.h"
#include "platform/credential_store.h"
#include "snapshot/initialize_workspace.h"
#include "workspace/workspace_db.h"

namespace orvel::machine_save_test {
namespace {

using nlohmann::json;

struct MachineRow {
    std::string id;
    std::optional<std::string> ssh_host;
    std::optional<std::string> sudo_credential_id;
    std::int64_t sudo_access = 0;
    std::string tags_json;
    std::string status;
};

struct LastReceipt {
    std::string target;
    std::string result;
    std::string proof;
};

// Each test gets its own temporary workspace and an empty in-memory credential store, then drives
// save_machine through harness_ and looks at the result from outside: rows() and last_receipt()
// read the database, store_ shows the password.
class SaveMachine : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(workspace());
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a
        // workspace that was not set up.
        ASSERT_TRUE(testing::initialize_test_workspace(workspace()).has_value());
    }

    std::filesystem::path workspace() const { return folder_.path() / "workspace"; }

    // Keys in input replace those of base, so a test names just what matters to it. A key can be
    // overridden, even with null, but not left out this way, which is why the required-key test
    // calls harness_ itself.
    CommandReply save(json input) {
        // The name is "Box" unless a test changes it. Saves that give different new ids therefore
        // share a name and still have to become separate rows.
        json base = {{"name", "Box"}, {"role", "worker"}, {"os", "Ubuntu"}, {"tags", json::array()}};
        base.update(input);
        return harness_.call("save_machine", json{{"input", base}}.dump());
    }

    // Opens the database anew on each call, so it shows what a command has committed. Ordering by
    // id makes front() predictable when there are several rows.
    std::vector<MachineRow> rows() {
        auto db = open_workspace_db(workspace()).value();
        return db
            .query_all("SELECT id, ssh_host, sudo_credential_id, sudo_access, tags_json, status FROM machines ORDER BY id",
                       [](const db::Statement& row) -> Result<MachineRow> {
                           // The column numbers follow the SELECT list, so a change to one needs
                           // the same change to the other. ssh_host and sudo_credential_id are
                           // read as optionals because a machine may have neither.
                           return MachineRow{row.column<std::string>(0), row.column<std::optional<std::string>>(1),
                                             row.column<std::optional<std::string>>(2), row.column<std::int64_t>(3),
                                             row.column<std::string>(4), row.column<std::string>(5)};
                       })
            .value();
    }

    LastReceipt last_receipt() {
        auto db = open_workspace_db(workspace()).value();
        // Receipts of other actions are filtered out, and rowid in descending order puts the
        // newest first. Call it straight after the save it is meant to describe.
        return db
            .query_one("SELECT target, result, proof FROM receipts WHERE action = 'Save Machine' ORDER BY rowid DESC",
                       [](const db::Statement& row) -> Result<LastReceipt> {
                           return LastReceipt{row.column<std::string>(0), row.column<std::string>(1),
                                              row.column<std::string>(2)};
                       })
            .value();
    }

    // Every byte under the workspace, the database's WAL and the snapshot files included.
    std::string workspace_bytes() {
        std::string all;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(workspace()))
            if (entry.is_regular_file()) {
                // Binary mode keeps the bytes as they are on disk, which matters for database
                // files.
                std::ifstream in(entry.path(), std::ios::binary);
                std::ostringstream text;
                // Inserting an empty file's buffer sets failbit on text and adds nothing. The
                // stream is new for each file, so the next one is not affected.
                text << in.rdbuf();
                all += text.str();
            }
        return all;
    }

    // The order of these members matters. The folder comes first because the environment variable
    // is built from its path, and the store exists before it is installed. Destruction runs in
    // reverse: the harness goes first and the folder last.
    testing::TempFolder folder_{"orvel-save-machine"};
    testing::ScopedEnvironment environment_{"ORVEL_OS_WORKSPACE_ROOT", (folder_.path() / "workspace").string()};
    // Kept as a shared pointer so a test can inspect the same store the commands use and inject
    // failures into it.
    std::shared_ptr<platform::MemoryCredentialStore> store_ = std::make_shared<platform::MemoryCredentialStore>();
    platform::ScopedCredentialStoreForTesting scoped_store_{store_};
    testing::CommandHarness harness_;
};

// Builds the whole expected proof, so an added or reordered line fails the comparison. sudo=false
// and password_used=false are fixed: they stay the same even for a save that stores a password.
std::string proof_with(std::string_view mode, std::string_view credential) {
    return "mode=machine configuration\nsudo=false\npassword_used=false\nconnection_mode=" + std::string(mode) +
           "\ncredential=" + std::string(credential) + "\nsecret_displayed=false";
}

TEST_F(SaveMachine, EachInputGivesItsRowAndStatus) {
    struct Case {
        json input;
        std::optional<std::string> ssh_host;
        std::string status;
        std::string mode;
    };
    // Status and mode are checked separately because they can differ. "LOCAL" is accepted in any
    // case shown here and drops the host "h". " ssh alias " loses its outer spaces and the leading
    // "ssh ", leaving "alias". The blank host on Windows 11 gives status "local" while the proof
    // still says mode "ssh". The unknown mode "tunnel" also counts as "ssh", and with a null host
    // the status is "needs host".
    const std::vector<Case> cases{
        {{{"id", "m-local"}, {"connectionMode", "LOCAL"}, {"sshHost", "h"}}, std::nullopt, "local", "local"},
        {{{"id", "m-alias"}, {"sshHost", " ssh alias "}}, "alias", "configured", "ssh"},
        {{{"id", "m-win"}, {"sshHost", "   "}, {"os", "Windows 11"}}, std::nullopt, "local", "ssh"},
        {{{"id", "m-ubuntu"}, {"connectionMode", "tunnel"}, {"sshHost", nullptr}}, std::nullopt, "needs host", "ssh"},
    };
    // The cases share one workspace and their rows pile up, so each row is looked up by its id
    // instead of its position.
    for (const auto& c : cases) {
        const auto reply = save(c.input);
        ASSERT_FALSE(reply.is_error) << reply.json;
        const auto saved = rows();
        // operator[] on a const json object requires the key to exist, so each case has to carry
        // an id.
        const auto row = std::find_if(saved.begin(), saved.end(), [&](const MachineRow& r) { return r.id == c.input["id"]; });
        // Stops before row is dereferenced below if the id was not found.
        ASSERT_NE(row, saved.end()) << c.input.dump();
        EXPECT_EQ(row->ssh_host, c.ssh_host) << c.input.dump();
        EXPECT_EQ(row->status, c.status) << c.input.dump();
        EXPECT_EQ(last_receipt().proof, proof_with(c.mode, "not stored")) << c.input.dump();
        // Each case brings a new id, so the result is "machine saved" and not "machine updated",
        // although all four machines share a name.
        EXPECT_EQ(last_receipt().result, "machine saved");
    }
}

TEST_F(SaveMachine, ABadTargetWritesNothing) {
    // ssh would read a host with a leading dash as an option instead of a destination, and
    // ProxyCommand is an option that runs a command.
    const auto reply = save({{"sshHost", "-oProxyCommand=x"}});
    ASSERT_TRUE(reply.is_error);
    EXPECT_EQ(testing::rejection_text(reply),
              "SSH target cannot start with an option. Use a host alias from your SSH config.");
    EXPECT_TRUE(rows().empty());
}

TEST_F(SaveMachine, FindsTheMachineToUpdateByIdTargetOrName) {
    // The first of two saves without an id. Its tags are there to show below that an update
    // replaces them.
    ASSERT_FALSE(save({{"name", "mybox"}, {"tags", {" a ", "", "b"}}}).is_error);
    // Matches "mybox" once the spaces are trimmed and case is ignored, so the row is updated and
    // takes the new spelling.
    ASSERT_FALSE(save({{"name", " MyBox "}}).is_error);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(last_receipt().result, "machine updated");
    EXPECT_EQ(last_receipt().target, "MyBox");
    // The second save sent the empty list from base. Tags are replaced as a whole, not merged with
    // the earlier "a" and "b".
    EXPECT_EQ(rows().front().tags_json, "[]");
    ASSERT_FALSE(save({{"name", "tagged"}, {"tags", {" a ", "", "b"}}}).is_error);
    EXPECT_EQ(rows().size(), 2u);

    ASSERT_FALSE(save({{"name", "Remote"}, {"sshHost", "user@remote"}}).is_error);
    // The name is new, but "ssh user@remote" reduces to the target "user@remote" that the previous
    // save stored. The target finds the machine, and the count stays at three.
    ASSERT_FALSE(save({{"name", "Renamed"}, {"sshHost", "ssh user@remote"}}).is_error);
    EXPECT_EQ(rows().size(), 3u);
    EXPECT_EQ(last_receipt().result, "machine updated");

    // An id no machine has is used as sent, for a new row.
    ASSERT_FALSE(save({{"id", " fresh "}, {"name", "Renamed"}}).is_error);
    EXPECT_EQ(rows().size(), 4u);
    // The id keeps its spaces, unlike names and hosts. The leading space also sorts it ahead of
    // the other ids.
    EXPECT_EQ(rows().front().id, " fresh ");
    EXPECT_EQ(last_receipt().result, "machine saved");
    // The list sent for "tagged" had three entries. Trimming turns " a " into "a" and the blank
    // one is dropped, which leaves two.
    for (const auto& row : rows())
        if (row.tags_json != "[]") { EXPECT_EQ(row.tags_json, R"(["a","b"])"); }
}

TEST_F(SaveMachine, ThePasswordLivesInTheCredentialStoreOnly) {
    // The password is sent with spaces around it, and the store is expected to hold it trimmed.
    ASSERT_FALSE(save({{"id", "m1"}, {"sshHost", "host-a"}, {"accessPassword", "  pw-7f3a9  "}}).is_error);
    // The locator is built from the machine's id, not from its host or name, so it stays valid
    // when those change.
    const std::string locator = "machine:m1:sudo";
    EXPECT_EQ(store_->load(kMachineSudoService, locator).value(), "pw-7f3a9");
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows().front().sudo_credential_id, locator);
    EXPECT_EQ(rows().front().sudo_access, 1);
    // The receipt names the credential service and not the password. The other proof lines are the
    // same as for a save without one.
    EXPECT_EQ(last_receipt().proof, proof_with("ssh", "stored in ORVEL_OS_MACHINE_SUDO"));

    // Saved again to the same host without a password: the entry stays.
    ASSERT_FALSE(save({{"id", "m1"}, {"sshHost", "host-a"}, {"accessPassword", "   "}}).is_error);
    EXPECT_EQ(last_receipt().proof, proof_with("ssh", "existing locator preserved"));
    EXPECT_EQ(rows().front().sudo_access, 1);
    EXPECT_TRUE(store_->contains(kMachineSudoService, locator));

    // Only the locator is filled in, which shows that it is enough to load the password.
    MachineRecord record;
    record.sudo_credential_id = locator;
    EXPECT_EQ(load_machine_sudo_password(record).value(), "pw-7f3a9");
    // The search comes after saves both with and without a password, so it covers the row, the
    // receipts and the log files that these wrote.
    EXPECT_EQ(workspace_bytes().find("pw-7f3a9"), std::string::npos);

    // Pointed at another host, or made local, without a new password: the
    // stored password stays with the machine.
    for (const json& changed : {json{{"id", "m1"}, {"sshHost", "host-b"}}, json{{"id", "m1"}, {"sshHost", "ssh host-c"}},
                                json{{"id", "m1"}, {"connectionMode", "local"}}}) {
        ASSERT_FALSE(save(changed).is_error) << changed.dump();
        // Of the three changes, only the last has a connectionMode key, so its presence tells
        // which mode the proof should name.
        EXPECT_EQ(last_receipt().proof,
                  proof_with(changed.contains("connectionMode") ? "local" : "ssh", "existing locator preserved"));
        EXPECT_EQ(rows().front().sudo_credential_id, locator) << changed.dump();
        EXPECT_EQ(rows().front().sudo_access, 1);
        EXPECT_EQ(store_->load(kMachineSudoService, locator).value(), "pw-7f3a9");
    }
    // The last change in the loop made the machine local. That cleared the host but left the
    // locator and sudo_access alone.
    EXPECT_EQ(rows().front().ssh_host, std::nullopt);

    // A blank password on a new machine stores nothing.
    ASSERT_FALSE(save({{"id", "m2"}, {"sshHost", "host-c"}, {"accessPassword", "  "}}).is_error);
    // m2 has no earlier locator to preserve, so the proof says "not stored" here, where the same
    // blank input for m1 gave "existing locator preserved".
    EXPECT_EQ(last_receipt().proof, proof_with("ssh", "not stored"));
    EXPECT_FALSE(store_->contains(kMachineSudoService, "machine:m2:sudo"));
}

TEST_F(SaveMachine, CredentialStoreFailuresKeepTheRowsAsTheyWere) {
    // Makes the write of the password fail while the database itself works.
    store_->inject_failure(platform::CredentialOperation::store,
                           {platform::CredentialErrorKind::write_failed, "keyring locked"});
    auto reply = save({{"id", "m1"}, {"sshHost", "host-a"}, {"accessPassword", "pw"}});
    ASSERT_TRUE(reply.is_error);
    EXPECT_EQ(testing::rejection_text(reply), "Unable to save machine password in OS credential store: keyring locked");
    // A machine whose password could not be stored is not saved at all, so no row points at a
    // missing entry.
    EXPECT_TRUE(rows().empty());
    store_->clear_failures();

    // Keeping the password on a host change asks nothing of the store.
    ASSERT_FALSE(save({{"id", "m1"}, {"sshHost", "host-a"}, {"accessPassword", "pw"}}).is_error);
    // A save that tried to remove the old entry would now fail, so the success below shows that a
    // host change does not do so.
    store_->inject_failure(platform::CredentialOperation::remove,
                           {platform::CredentialErrorKind::delete_failed, "keyring locked"});
    ASSERT_FALSE(save({{"id", "m1"}, {"sshHost", "host-b"}}).is_error);
    EXPECT_EQ(rows().front().ssh_host, "host-b");
    EXPECT_EQ(rows().front().sudo_access, 1);
}

TEST_F(SaveMachine, LoadingAPasswordNamesWhatIsMissing) {
    MachineRecord blank;
    // A locator of spaces counts as no locator, which gives a different message from a locator
    // whose entry is missing.
    blank.sudo_credential_id = "   ";
    EXPECT_EQ(load_machine_sudo_password(blank).error(), "This machine has no sudo password saved in the vault.");
    MachineRecord missing;
    missing.sudo_credential_id = "machine:gone:sudo";
    EXPECT_EQ(load_machine_sudo_password(missing).error(),
              "Unable to load machine password from vault: no such entry in the credential store");
    // The same record now fails one step earlier, when the store is opened, and the message says
    // so.
    store_->inject_failure(platform::CredentialOperation::open,
                           {platform::CredentialErrorKind::store_unavailable, "no secret service"});
    EXPECT_EQ(load_machine_sudo_password(missing).error(), "Unable to initialize OS credential store: no secret service");
    // The open failure has to be cleared first, or the load failure injected next would never be
    // reached.
    store_->clear_failures();
    store_->inject_failure(platform::CredentialOperation::load,
                           {platform::CredentialErrorKind::read_failed, "keyring locked"});
    EXPECT_EQ(load_machine_sudo_password(missing).error(), "Unable to load machine password from vault: keyring locked");
}

TEST_F(SaveMachine, ARequiredKeyMissingFailsBeforeAnyWork) {
    // Goes past save(), whose base would add the tags. An absent key and an explicit null are both
    // refused; tags has no default.
    for (const auto& input : {json{{"name", "x"}, {"role", "r"}, {"os", "o"}},
                              json{{"name", "x"}, {"role", "r"}, {"os", "o"}, {"tags", nullptr}}}) {
        const auto reply = harness_.call("save_machine", json{{"input", input}}.dump());
        EXPECT_TRUE(reply.is_error) << input.dump();
    }
    const auto missing = harness_.call("save_machine", json{{"input", {{"name", "x"}, {"role", "r"}, {"os", "o"}}}}.dump());
    EXPECT_NE(testing::rejection_text(missing).find("missing field `tags`"), std::string::npos)
        << testing::rejection_text(missing);
    // Neither refused input left a row behind.
    EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace orvel::machine_save_test
