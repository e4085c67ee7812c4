// run_status_check through the command dispatcher against a real OpenSSH server
// on loopback: every outcome of the probe, with the status written to the row
// and the proof in the receipt. The cases run in a child with a fresh home and
// /run, without a network.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "agents/command_runners.h"
#include "commands/fake_command_shell.h"
#include "fixtures/loopback_sshd.h"
#include "fixtures/rerun_self.h"
#include "fixtures/run_program.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wait_until.h"
#include "platform/credential_store.h"
#include "snapshot/initialize_workspace.h"
#include "workspace/workspace_db.h"
#include "workspace/workspace_ready.h"

namespace orvel::status_check_sshd_test {
namespace {

using nlohmann::json;

// The environment variable that marks the child process. The last test passes it to rerun_self;
// the namespace tests skip when it is absent, and the last test skips when it is present.
constexpr const char* kInStatusNamespace = "ORVEL_TEST_IN_STATUS_CHECK_NAMESPACE";

// Returns the whole file as raw bytes, or an empty string if it cannot be opened. The {} is the
// end-of-stream iterator.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// What one check leaves behind: the status from the machine's row, and the result and proof from
// its newest receipt.
struct Checked {
    std::string status;
    std::string result;
    std::string proof;
};

TEST(MachineStatusCheckInNamespace, EveryOutcomeAgainstARealServer) {
    // The test appends to .ssh/config in the user's home directory, so outside the child it would
    // change the real one.
    if (!std::getenv(kInStatusNamespace)) GTEST_SKIP() << "runs inside a private mount namespace only";
    testing::TempFolder folder;
    // Taken from the password database and not from HOME, because that is where ssh looks for the
    // user's configuration.
    const std::filesystem::path home = ::getpwuid(::geteuid())->pw_dir;
    testing::LoopbackSshd sshd(folder.path(), home, "loopback-box");
    ASSERT_EQ(sshd.failure(), "");
    const std::string user = ::getpwuid(::geteuid())->pw_name;
    // Will hold a host key that differs from the server's, so that connecting to changed-box fails
    // on the key check.
    const auto changed_known = folder.path() / "changed_known_hosts";
    const auto other_key = folder.path() / "other_key";
    // The empty passphrase and -q keep ssh-keygen from prompting, which would block the test.
    ASSERT_EQ(testing::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", other_key.string()}), 0);
    // A known_hosts entry for a port other than 22 needs the form [host]:port. The public key file
    // supplies the key type and key. The temporary stream closes at the end of the statement, so
    // the file is complete before ssh reads it.
    std::ofstream(changed_known) << "[127.0.0.1]:" << sshd.port() << " " << read_file(other_key.string() + ".pub");
    // Appending keeps the entries already in the file. changed-box leads to the same running
    // server but with the wrong known key, while closed-box points at port 1, where no server is
    // expected to listen.
    std::ofstream(home / ".ssh" / "config", std::ios::app)
        << "Host changed-box\n  HostName 127.0.0.1\n  Port " << sshd.port() << "\n  User " << user
        << "\n  IdentityFile " << (folder.path() / "client_key").string() << "\n  IdentitiesOnly yes\n"
        << "  UserKnownHostsFile " << changed_known.string() << "\n  LogLevel ERROR\n"
        << "Host closed-box\n  HostName 127.0.0.1\n  Port 1\n";

    platform::ScopedCredentialStoreForTesting store(std::make_shared<platform::MemoryCredentialStore>());
    const auto workspace = folder.path() / "workspace";
    std::filesystem::create_directories(workspace);
    ASSERT_TRUE(initialize_workspace(workspace).has_value());
    // Set before the harness is used, so the commands find this workspace.
    testing::ScopedEnvironment root("ORVEL_OS_WORKSPACE_ROOT", workspace.string());
    {
        auto db = open_workspace_db(workspace).value();
        // The rows are inserted directly because save_machine would refuse or rewrite some of
        // them, such as the target starting with a dash, the host with spaces around it, and the
        // upper-case status.
        ASSERT_TRUE(db.run("INSERT INTO machines (id, name, role, os, ssh_host, sudo_access, tags_json, status, "
                           "updated_at) VALUES "
                           "('m-online', 'Online', 'w', 'Debian', ' loopback-box ', 0, '[]', 'configured', 't'),"
                           "('m-auth', 'Auth', 'w', 'Debian', 'no-such-login@loopback-box', 0, '[]', 'configured', 't'),"
                           "('m-key', 'Key', 'w', 'Debian', 'changed-box', 0, '[]', 'configured', 't'),"
                           "('m-closed', 'Closed', 'w', 'Debian', 'closed-box', 0, '[]', 'configured', 't'),"
                           "('m-unknown', 'Unknown', 'w', 'Debian', 'no-such-host.invalid', 0, '[]', 'configured', 't'),"
                           "('m-option', 'Option', 'w', 'Debian', '-oProxyCommand=touch', 0, '[]', 'configured', 't'),"
                           "('m-blank', 'Blank', 'w', 'Ubuntu', '   ', 0, '[]', 'offline', 't'),"
                           "('m-local', 'Local', 'w', 'Debian', NULL, 0, '[]', 'LOCAL', 't')")
                        .has_value());
    }
    testing::CommandHarness harness;
    // Runs one check and collects its traces. It uses EXPECT because GoogleTest's ASSERT macros
    // need a function that returns void.
    const auto check = [&](const std::string& id) -> Checked {
        const auto reply = harness.call("run_status_check", json{{"machineId", id}}.dump());
        EXPECT_FALSE(reply.is_error) << id << ": " << reply.json;
        auto db = open_workspace_db(workspace).value();
        const auto status = db.query_scalar<std::string>("SELECT status FROM machines WHERE id = ?1", id).value();
        // The receipt's target is the machine's name, not its id, so the name has to be looked up
        // first.
        const auto name = db.query_scalar<std::string>("SELECT name FROM machines WHERE id = ?1", id).value();
        // m-online is checked twice in this test, so the newest receipt has to be taken.
        return db
            .query_one("SELECT result, proof FROM receipts WHERE action = 'Machine Status Check' AND target = ?1 "
                       "ORDER BY rowid DESC",
                       [&status](const db::Statement& row) -> Result<Checked> {
                           return Checked{status, row.column<std::string>(0), row.column<std::string>(1)};
                       },
                       name)
            .value();
    };
    // The lines shared by all proofs of an ssh target. It starts with a newline because it follows
    // "ssh_target=" and the target.
    const std::string ssh_head = "\nmode=read-only ssh probe\nsudo=false\npassword_used=false\n";

    const auto online = check("m-online");
    EXPECT_EQ(online.status, "online");
    EXPECT_EQ(online.result, "ssh reachable");
    // The row holds " loopback-box " with spaces, so this also shows that the target is trimmed
    // before use.
    EXPECT_TRUE(online.proof.starts_with("ssh_target=loopback-box" + ssh_head + "hostname=")) << online.proof;
    // The newline before each key makes sure it is found at the start of a line and not inside
    // another value.
    for (const auto* entry : {"\nuser=" , "\nos=", "\nkernel=", "\npwd=", "\ndisk_root=", "\nmemory=", "\ndocker=",
                              "\nsystemd="})
        EXPECT_NE(online.proof.find(entry), std::string::npos) << entry << " in " << online.proof;
    EXPECT_NE(online.proof.find("\nuser=" + user), std::string::npos) << online.proof;

    struct Failure {
        std::string id;
        std::string target;
        std::string status;
    };
    // ssh itself exits with 255 for each of these failures, so the code alone cannot tell them
    // apart, yet four different statuses are expected. Names under .invalid are reserved and never
    // resolve.
    for (const auto& failure : std::vector<Failure>{{"m-auth", "no-such-login@loopback-box", "auth failed"},
                                                     {"m-key", "changed-box", "host key rejected"},
                                                     {"m-closed", "closed-box", "host unreachable"},
                                                     {"m-unknown", "no-such-host.invalid", "host unresolved"}}) {
        const auto checked = check(failure.id);
        EXPECT_EQ(checked.status, failure.status) << checked.proof;
        EXPECT_EQ(checked.result, failure.status);
        // Compared up to "stderr=" only, because the text after it comes from ssh.
        EXPECT_TRUE(checked.proof.starts_with("ssh_target=" + failure.target + ssh_head + "exit=exit code: 255\nstdout=\n"
                                              "stderr="))
            << checked.proof;
    }

    const auto option = check("m-option");
    EXPECT_EQ(option.status, "invalid target");
    // The proof has an error line instead of exit, stdout and stderr, with the same text
    // save_machine gives when it refuses such a target.
    EXPECT_EQ(option.proof, "ssh_target=-oProxyCommand=touch" + ssh_head +
                                "error=SSH target cannot start with an option. Use a host alias from your SSH config.");

    const auto blank = check("m-blank");
    // The row started as "offline"; a host of spaces counts as none, and the check replaces that
    // status.
    EXPECT_EQ(blank.status, "needs host");
    EXPECT_EQ(blank.proof, "No SSH target configured. ORVEL did not contact a remote host.");

    const auto local = check("m-local");
    // The row has no host and the status "LOCAL". It is treated as local despite the case, and the
    // status comes back in lower case.
    EXPECT_EQ(local.status, "local");
    EXPECT_EQ(local.result, "local reachable");
    EXPECT_TRUE(local.proof.starts_with("mode=local read-only\nsudo=false\npassword_used=false\nhostname=")) << local.proof;
    EXPECT_NE(local.proof.find("\nuser=" + user + "\ncwd="), std::string::npos) << local.proof;

    // Without ssh on the search path.
    {
        // PATH points at an empty folder for this block only. The earlier checks need ssh and
        // therefore come first.
        testing::ScopedEnvironment path("PATH", (folder.path() / "empty-bin").string());
        std::filesystem::create_directories(folder.path() / "empty-bin");
        const auto unavailable = check("m-online");
        // This machine was "online" a moment ago, so the failure to start ssh also replaces an
        // earlier good status.
        EXPECT_EQ(unavailable.status, "ssh unavailable");
        EXPECT_TRUE(unavailable.proof.starts_with("ssh_target=loopback-box" + ssh_head + "error=Unable to run ssh for "
                                                                                         "loopback-box: "))
            << unavailable.proof;
    }

    // Called directly because check() expects success and would look for a row and a receipt.
    const auto unknown = harness.call("run_status_check", json{{"machineId", "nope"}}.dump());
    EXPECT_EQ(testing::rejection_text(unknown), "Unknown machine id: nope");
}

// A check of a machine that answers slowly, and meanwhile the user saves the
// machine with another host: the old host's result is never written over the
// saved machine, and the save's list is read while the probe still runs.
TEST(MachineStatusCheckInNamespace, ACheckBesideASaveNeverWritesTheOldHostsResultOverTheSavedOne) {
    if (!std::getenv(kInStatusNamespace)) GTEST_SKIP() << "runs inside a private mount namespace only";
    testing::TempFolder folder;
    const std::filesystem::path home = ::getpwuid(::geteuid())->pw_dir;
    // Two files serve as signals between the test and the slow host: the proxy command creates
    // "started", and the test creates "go" to let it finish.
    const auto started = folder.path() / "started";
    const auto go = folder.path() / "go";
    // No LoopbackSshd is created in this test, so the folder for the configuration is made here.
    std::filesystem::create_directories(home / ".ssh");
    // ssh runs the ProxyCommand in place of opening a connection. This one reports that it has
    // started, waits for "go" and then exits with 1, so the probe lasts as long as the test wants
    // and ends in failure.
    std::ofstream(home / ".ssh" / "config", std::ios::app)
        << "Host slow-box\n  HostName 127.0.0.1\n  ProxyCommand sh -c 'touch " << started.string()
        << "; while [ ! -e " << go.string() << " ]; do sleep 0.05; done; exit 1'\n";

    platform::ScopedCredentialStoreForTesting store(std::make_shared<platform::MemoryCredentialStore>());
    const auto workspace = folder.path() / "workspace";
    std::filesystem::create_directories(workspace);
    ASSERT_TRUE(initialize_workspace(workspace).has_value());
    testing::ScopedEnvironment root("ORVEL_OS_WORKSPACE_ROOT", workspace.string());
    {
        auto db = open_workspace_db(workspace).value();
        ASSERT_TRUE(db.run("INSERT INTO machines (id, name, role, os, ssh_host, sudo_access, tags_json, status, "
                           "updated_at) VALUES ('m-slow', 'Slow', 'w', 'Debian', 'slow-box', 0, '[]', 'configured', 't')")
                        .has_value());
    }
    // The flag outlives this test, so its earlier value is kept and put back at the end.
    const bool was_ready = workspace_ready.exchange(true);
    testing::CommandHarness harness;
    testing::ReplyLog checks;
    // Dispatched with a callback instead of harness.call, so the test can go on while the probe is
    // held.
    harness.dispatcher.dispatch("run_status_check", json{{"machineId", "m-slow"}}.dump(), "main",
                                checks.callback("run_status_check"));
    // Once the file exists, ssh is running with the old host. Saving before that could let the
    // check read the new host, and the test would prove nothing.
    ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(started); }));

    const auto saved = harness.call(
        "save_machine",
        json{{"input",
              {{"id", "m-slow"}, {"name", "Slow"}, {"role", "w"}, {"os", "Debian"}, {"sshHost", "new-box"}, {"tags", json::array()}}}}
            .dump());
    ASSERT_FALSE(saved.is_error) << saved.json;
    const auto listed = harness.call("read_saved_machines", json{{"since", nullptr}}.dump());
    ASSERT_FALSE(listed.is_error) << listed.json;
    // "go" does not exist yet, so the probe cannot have ended. An empty log means that both the
    // save and the list were answered while it ran.
    EXPECT_TRUE(checks.entries().empty()) << "the list waited for the probe";
    // Opening the file creates it, and its existence is all the proxy command waits for.
    std::ofstream(go).flush();
    ASSERT_TRUE(checks.wait_for(1));
    // The check still gets an ordinary reply even though its result no longer fits the row.
    EXPECT_FALSE(checks.entries().front().reply.is_error) << checks.entries().front().reply.json;

    auto db = open_workspace_db(workspace).value();
    EXPECT_EQ(db.query_scalar<std::string>("SELECT ssh_host FROM machines WHERE id = 'm-slow'").value(), "new-box");
    // "configured" is the status the save gave to new-box. The failed probe of slow-box would have
    // put a failure status here.
    EXPECT_EQ(db.query_scalar<std::string>("SELECT status FROM machines WHERE id = 'm-slow'").value(), "configured");
    // What the check met on the old host is still recorded.
    const auto proof = db.query_scalar<std::string>(
                             "SELECT proof FROM receipts WHERE action = 'Machine Status Check' AND target = 'Slow'")
                           .value();
    // The newline after the target makes sure the full name matches. The receipt names the old
    // host although the row already has the new one.
    EXPECT_TRUE(proof.starts_with("ssh_target=slow-box\n")) << proof;
    workspace_ready.store(was_ready);
}

TEST(MachineStatusCheckInNamespace, RunnersReportTheExitStatus) {
    if (!std::getenv(kInStatusNamespace)) GTEST_SKIP() << "runs inside a private mount namespace only";
    testing::TempFolder folder;
    const std::filesystem::path home = ::getpwuid(::geteuid())->pw_dir;
    testing::LoopbackSshd sshd(folder.path(), home, "loopback-box");
    ASSERT_EQ(sshd.failure(), "");
    struct Case {
        std::string command;
        bool over_ssh;
        std::string status;
    };
    // $$ is the shell's own process id, so these commands make the shell kill itself. Locally the
    // signal is reported by number. Over ssh an exit code such as 7 passes through, but a remote
    // command killed by a signal shows up as ssh's own 255.
    for (const auto& c : std::vector<Case>{{"exit 0", false, "exit code: 0"},
                                           {"exit 3", false, "exit code: 3"},
                                           {"kill -KILL $$", false, "signal: 9"},
                                           {"kill -TERM $$", false, "signal: 15"},
                                           {"exit 7", true, "exit code: 7"},
                                           {"kill -KILL $$", true, "exit code: 255"}}) {
        auto ran = c.over_ssh ? run_ssh_command("loopback-box", c.command) : run_local_shell_command(std::nullopt, c.command);
        // A command that exits badly is still a value here; an error would mean that it could not
        // be run.
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(describe_exit_status(*ran), c.status) << c.command;
        EXPECT_EQ(ran->success, c.status == "exit code: 0") << c.command;
    }
}

TEST(MachineStatusCheckOverSshd, RunsInAPrivateMountNamespace) {
    // Keeps the child from starting another child, should this test ever be selected there.
    if (std::getenv(kInStatusNamespace)) GTEST_SKIP();
    if (!testing::loopback_sshd_available()) GTEST_SKIP() << "needs root, sshd, ssh and ssh-keygen";
    // Runs the namespace tests above in a child process and passes if they do. The filter has to
    // match their suite name, so a renamed suite needs a change here too. The network is isolated
    // only where the system allows it.
    EXPECT_TRUE(testing::rerun_self({.filter = "MachineStatusCheckInNamespace.*",
                                     .marker = kInStatusNamespace,
                                     .isolate_network = testing::network_namespaces_available(),
                                     .fresh_home_and_run = true}));
}

}  // namespace
}  // namespace orvel::status_check_sshd_test
