// The runners against a real OpenSSH server on loopback with fresh keys: the
// command crosses ssh and the remote login shell as it would to another machine.
// The cases run in a child with a fresh home and /run.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "agents/command_runners.h"
#include "fixtures/loopback_sshd.h"
#include "fixtures/rerun_self.h"
#include "fixtures/run_program.h"
#include "fixtures/temp_folder.h"

namespace orvel {
namespace {

constexpr const char* kInSshdNamespace = "ORVEL_TEST_IN_RUNNER_SSHD_NAMESPACE";

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(CommandRunnersOverSshdInNamespace, RunReadWriteAndClassifyAgainstARealServer) {
    if (!std::getenv(kInSshdNamespace)) GTEST_SKIP() << "runs inside a private mount namespace only";
    testing::TempFolder folder;
    const std::filesystem::path home = ::getpwuid(::geteuid())->pw_dir;
    testing::LoopbackSshd sshd(folder.path(), home, "loopback-box");
    ASSERT_EQ(sshd.failure(), "");

    auto hello = run_ssh_command("loopback-box", "printf 'hello\\n'");
    ASSERT_TRUE(hello) << hello.error();
    EXPECT_TRUE(hello->success) << hello->standard_error;
    EXPECT_EQ(hello->standard_output, "hello");
    auto bytes = run_ssh_command_bytes("loopback-box", "printf 'hello\\n'");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->standard_output, "hello\n");

    // A quoted word reaches the remote shell as exactly one word, byte for byte.
    const std::string awkward = "a b$`x`\n'c \"$(id)\" \\ \xC3\xA9";
    auto echoed = run_ssh_command_bytes("loopback-box", "printf %s " + quote_posix_shell_argument(awkward));
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->standard_output, awkward);

    const auto target = folder.path() / "it's here.txt";
    const std::string content = "it's\nfine\n";
    auto written = run_ssh_command_with_input("loopback-box", "cat > " + quote_posix_shell_argument(target.string()),
                                              content);
    ASSERT_TRUE(written) << written.error();
    EXPECT_TRUE(written->success) << written->standard_error;
    EXPECT_EQ(read_file(target), content);
    auto read = run_ssh_command_bytes("loopback-box", "cat -- " + quote_posix_shell_argument(target.string()));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->standard_output, content);

    auto failed = run_ssh_command("loopback-box", "cat -- /no/such/file");
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->success);
    EXPECT_NE(failed->standard_error.find("No such file or directory"), std::string::npos);

    // A login the server refuses fails at once, without a prompt.
    auto stranger = run_ssh_command("no-such-login@loopback-box", "true");
    ASSERT_TRUE(stranger);
    EXPECT_FALSE(stranger->success);
    EXPECT_EQ(classify_ssh_failure(stranger->standard_error), "auth failed") << stranger->standard_error;

    // A host seen for the first time is recorded; one whose key changed is refused.
    const auto fresh_known = folder.path() / "fresh_known_hosts";
    std::ofstream(home / ".ssh" / "config", std::ios::app)
        << "Host fresh-box\n  HostName 127.0.0.1\n  Port " << sshd.port()
        << "\n  User " << ::getpwuid(::geteuid())->pw_name << "\n  IdentityFile " << (folder.path() / "client_key").string()
        << "\n  IdentitiesOnly yes\n  UserKnownHostsFile " << fresh_known.string() << "\n  LogLevel ERROR\n"
        << "Host closed-box\n  HostName 127.0.0.1\n  Port 1\n";
    auto first = run_ssh_command("fresh-box", "printf ok");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->standard_output, "ok") << first->standard_error;
    EXPECT_FALSE(read_file(fresh_known).empty()) << "the new host key was not recorded";
    const auto other_key = folder.path() / "other_key";
    ASSERT_EQ(testing::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", other_key.string()}), 0);
    std::ofstream(fresh_known) << "[127.0.0.1]:" << sshd.port() << " " << read_file(other_key.string() + ".pub");
    auto changed = run_ssh_command("fresh-box", "printf ok");
    ASSERT_TRUE(changed);
    EXPECT_FALSE(changed->success);
    EXPECT_EQ(classify_ssh_failure(changed->standard_error), "host key rejected") << changed->standard_error;

    auto closed = run_ssh_command("closed-box", "true");
    ASSERT_TRUE(closed);
    EXPECT_FALSE(closed->success);
    EXPECT_EQ(classify_ssh_failure(closed->standard_error), "host unreachable") << closed->standard_error;
}

TEST(CommandRunnersOverSshd, RunsInAPrivateMountNamespace) {
    if (std::getenv(kInSshdNamespace)) GTEST_SKIP();
    if (!testing::loopback_sshd_available()) GTEST_SKIP() << "needs root, sshd, ssh and ssh-keygen";
    EXPECT_TRUE(testing::rerun_self({.filter = "CommandRunnersOverSshdInNamespace.*",
                                     .marker = kInSshdNamespace,
                                     .isolate_network = testing::network_namespaces_available(),
                                     .fresh_home_and_run = true}));
}

}  // namespace
}  // namespace orvel
