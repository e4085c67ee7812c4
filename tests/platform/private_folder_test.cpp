// The one rule for a folder the app keeps to its user, and the list it covers:
// every place in the program that makes a folder.
#include "platform/private_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "fixtures/temp_folder.h"
#include "test_paths.h"

namespace orvel::platform {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link would report its own mode and not its target's. The mask keeps the setuid,
// setgid and sticky bits beside the permission bits, so a folder with one of them set does not
// compare equal to 0700. A path that cannot be read gives 0, which fails the same comparison.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// The umask belongs to the whole process, so it is fixed at 022 for each test and put back
// afterwards. Under 022 a folder made with the default mode 0777 comes out 0755, so a 0700 found
// by a test cannot come from a strict umask in the environment.
class PrivateFolder : public ::testing::Test {
protected:
    void SetUp() override { previous_umask_ = ::umask(022); }
    void TearDown() override { ::umask(previous_umask_); }
    mode_t previous_umask_ = 022;
    orvel::testing::TempFolder temp_;
};

TEST_F(PrivateFolder, MakesClosesOrRefusesAsTheFolderIs) {
    const bool as_root = ::geteuid() == 0;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> arrange;
        FolderLink link;
        // Empty: kept, 0700; else the refusal's text after the folder's name.
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"a new folder and its new parents", [](const fs::path&) {}, FolderLink::refused, ""},
        {"one of ours open to all", [](const fs::path& f) { fs::create_directories(f); ::chmod(f.c_str(), 0777); },
         FolderLink::refused, ""},
        {"a link to one of ours",
         [](const fs::path& f) {
             fs::create_directories(f.parent_path() / "real");
             fs::create_directories(f.parent_path());
             fs::create_directory_symlink(f.parent_path() / "real", f);
         },
         FolderLink::refused, " is not a folder (a link or a file stands there)"},
        {"a file", [](const fs::path& f) { fs::create_directories(f.parent_path()); std::ofstream(f) << "x"; },
         FolderLink::refused, " is not a folder (a link or a file stands there)"},
        {"a link the user made, followed",
         [](const fs::path& f) {
             // The target starts at 0755, so finding it at 0700 later shows that the mode was
             // changed through the link.
             fs::create_directories(f.parent_path() / "elsewhere");
             ::chmod((f.parent_path() / "elsewhere").c_str(), 0755);
             fs::create_directory_symlink(f.parent_path() / "elsewhere", f);
         },
         FolderLink::followed, ""},
    };
    std::vector<Case> foreign;
    // Holds the address of foreign before it is filled. That stays valid because push_back may
    // move the elements but not the vector object itself.
    const std::vector<Case>* lists[] = {&cases, &foreign};
    if (as_root) {
        foreign.push_back({"another user's, open to all",
                           [](const fs::path& f) {
                               fs::create_directories(f);
                               ::chmod(f.c_str(), 0777);
                               // Giving a folder away with chown takes root, hence the check on
                               // as_root. A failed ASSERT here leaves only this lambda, and the
                               // case then goes on with a folder that is still ours.
                               ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
                           },
                           FolderLink::refused, " belongs to another user, nobody (uid 65534)"});
        foreign.push_back({"a link to another user's, followed",
                           [](const fs::path& f) {
                               fs::create_directories(f.parent_path() / "theirs");
                               ASSERT_EQ(::chown((f.parent_path() / "theirs").c_str(), 65534, 65534), 0);
                               fs::create_directory_symlink(f.parent_path() / "theirs", f);
                           },
                           FolderLink::followed, " belongs to another user, nobody (uid 65534)"});
    }
    int index = 0;
    for (const auto* list : lists)
        for (const auto& c : *list) {
            SCOPED_TRACE(c.name);
            // Each case gets a numbered tree of its own. The first case must stay first: its
            // arrange does nothing, so 0, 0/a and 0/a/b are all made by the rule, and the checks
            // after the loop read 0 and 0/a by name. The other cases make their parents
            // themselves, at 0755 under the umask above.
            const fs::path folder = temp_.path() / std::to_string(index++) / "a" / "b";
            c.arrange(folder);
            const auto kept = ensure_private_folder(folder, c.link);
            if (c.refusal.empty()) {
                ASSERT_TRUE(kept) << kept.error();
                struct stat info {};
                // stat follows a link, where mode_of would not: in the followed case the mode and
                // owner checked are those of elsewhere.
                ASSERT_EQ(::stat(folder.c_str(), &info), 0);
                EXPECT_EQ(info.st_mode & 07777, 0700u);
                EXPECT_EQ(info.st_uid, ::geteuid());
            } else {
                ASSERT_FALSE(kept);
                EXPECT_EQ(kept.error(), folder.string() + c.refusal);
            }
        }
    // The parents it made are closed as well.
    EXPECT_EQ(mode_of(temp_.path() / "0"), 0700u);
    EXPECT_EQ(mode_of(temp_.path() / "0" / "a"), 0700u);
}

// Every place in the program that makes a folder makes it through the rule, or
// is named here with why the rule is not its own.
TEST(PrivateFolderSites, EveryFolderTheProgramMakesGoesThroughTheRule) {
    // Keyed by path below the source root. The reason is more than a note: one that starts with
    // 0700 switches on the mkdirat check in the loop, so rewording it can turn that check on or
    // off.
    const std::map<std::string, std::string> elsewhere = {
        {"platform/private_folder.cpp", "the rule itself"},
        {"platform/desktop/login_launch.cpp", "the desktop's autostart folder, shared with the user's other programs"},
        {"platform/owned_cgroup.cpp", "a cgroup of the kernel's, not a folder of files"},
        {"account/session_cleanup/staging_database.cpp",
         "its parents are made 0700 one by one, then its own folder goes through the rule"},
        {"workspace/memory_vault.cpp", "the notes vault: a folder the user names and opens with other programs"},
        {"workspace/memory_vault_confined_files.cpp", "the notes vault's folders, made through descriptors"},
        {"memory_vault/memory_file.cpp", "the notes vault the user names"},
        {"memory_vault/memory_vault_configuration.cpp", "the notes vault the user names"},
        {"ombrel/sync/ombrel_sync_export.cpp", "the export folder the user chose"},
        {"agents/agent_files.cpp", "a file the user names for an agent, in a folder of the user's"},
        {"artifacts/artifact_file_replacement.cpp", "the user's own file at a path the user approved"},
        {"artifacts/artifact_blob_folders.cpp", "0700, one folder at a time through descriptors, never through a link"},
        {"context/tools/asset_pack.cpp", "a build tool's output, not the app's"},
    };
    // A rule's site may make a folder in other places as well: these are the
    // ones with a reason of their own.
    const std::multimap<std::string, std::string> lines_elsewhere = {
        {"artifacts/artifact_workspace_files.cpp", "create_directories(parent"},
    };
    // A bracket must follow the name, so create_directory_symlink is not counted as making a
    // folder.
    const std::regex makes(R"(create_directory\s*\(|create_directories\s*\(|::mkdir\s*\(|::mkdirat\s*\()");
    const fs::path sources = ORVEL_PRODUCT_SOURCES;
    std::set<std::string> seen;
    std::size_t through_the_rule = 0;
    for (const auto& entry : fs::recursive_directory_iterator(sources)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".cpp") continue;
        const std::string name = entry.path().lexically_relative(sources).generic_string();
        std::ifstream in(entry.path());
        std::string line;
        int number = 0;
        while (std::getline(in, line)) {
            ++number;
            // Counted before the filter below, which would drop a line that calls the rule and
            // makes no folder itself.
            if (line.find("ensure_private_folder(") != std::string::npos) ++through_the_rule;
            if (!std::regex_search(line, makes)) continue;
            // Noted before the exemption is looked up, so that the check after the loop can tell
            // an entry whose file has stopped making folders.
            seen.insert(name);
            if (elsewhere.contains(name)) {
                if (elsewhere.at(name).starts_with("0700") && line.find("mkdirat") != std::string::npos) {
                    EXPECT_NE(line.find("0700"), std::string::npos) << name << ":" << number << ": " << line;
                }
                continue;
            }
            bool named = false;
            // equal_range is empty for a file with no entry, so named stays false and the line
            // fails. An entry excuses only lines that contain its text, not the whole file.
            for (auto [at, end] = lines_elsewhere.equal_range(name); at != end; ++at)
                named = named || line.find(at->second) != std::string::npos;
            EXPECT_TRUE(named) << name << ":" << number
                               << " makes a folder without ensure_private_folder: " << line;
        }
    }
    for (const auto& [name, why] : elsewhere) EXPECT_TRUE(seen.contains(name)) << name << " (" << why << ") no longer makes a folder";
    // At least 16 lines must mention the call. If the rule were renamed, the loop could still pass
    // while this count fell to 0.
    EXPECT_GT(through_the_rule, 15u);
}

}  // namespace
}  // namespace orvel::platform
