// The SSH client configuration the local-network scan reads host names from:
// its text, or "" for anything it must not or cannot read.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/ssh_config_text.h"
#include "fixtures/scoped_environment.h"
#include "fixtures/temp_folder.h"

namespace orvel {
namespace {

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    // Opening truncates an earlier file, and the temporary stream closes at the end of this
    // statement, so the bytes are written before the next read.
    std::ofstream(path, std::ios::binary) << bytes;
}

// The same path becomes a FIFO, a folder, a link and a plain file in turn. An empty file and a
// refusal both give "", so the cases that expect text are the ones that show reading works.
TEST(SshConfigText, IsTheRegularFileOrNothing) {
    testing::TempFolder home;
    testing::ScopedEnvironment environment("HOME", std::nullopt);
    EXPECT_EQ(read_ssh_config_text(), "");
    environment.set("HOME", "");
    EXPECT_EQ(read_ssh_config_text(), "");

    environment.set("HOME", home.path().string());
    EXPECT_EQ(read_ssh_config_text(), "") << "no .ssh folder";
    const auto ssh = home.path() / ".ssh";
    std::filesystem::create_directory(ssh);
    const auto config = ssh / "config";

    // A FIFO would block a plain open or read for ever.
    ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
    EXPECT_EQ(read_ssh_config_text(), "");
    std::filesystem::remove(config);

    std::filesystem::create_directory(config);
    EXPECT_EQ(read_ssh_config_text(), "") << "a folder";
    std::filesystem::remove(config);

    const std::string text = "Host build\n  HostName 10.0.0.7\n  User é\n";
    write_file(ssh / "real_config", text);
    std::filesystem::create_symlink(ssh / "real_config", config);
    EXPECT_EQ(read_ssh_config_text(), text) << "a link to a regular file is followed";
    // Removes the link, not its target. Left in place, the next write_file would go through it
    // into real_config.
    std::filesystem::remove(config);

    write_file(config, text);
    EXPECT_EQ(read_ssh_config_text(), text);
    write_file(config, "");
    EXPECT_EQ(read_ssh_config_text(), "");
    write_file(config, "Host \xff\n");
    EXPECT_EQ(read_ssh_config_text(), "") << "not UTF-8";
    // The limit is inclusive: a file of exactly kSshConfigTextMaxBytes is returned whole, while
    // one byte more gives nothing rather than a shortened text.
    write_file(config, std::string(kSshConfigTextMaxBytes, '#'));
    EXPECT_EQ(read_ssh_config_text().size(), kSshConfigTextMaxBytes);
    write_file(config, std::string(kSshConfigTextMaxBytes + 1, '#'));
    EXPECT_EQ(read_ssh_config_text(), "") << "over the limit";

    // Root can read a file whatever its permission bits, so this case would not hold for it.
    if (::geteuid() != 0) {
        write_file(config, text);
        std::filesystem::permissions(config, std::filesystem::perms::none);
        EXPECT_EQ(read_ssh_config_text(), "") << "unreadable";
    }
}

}  // namespace
}  // namespace orvel
