/*
 * Exercises creating, renaming, archiving and deleting sessions, and finding repositories on
 * another computer. The fixture puts its own ssh script in front of the search path, so remote
 * folders are really folders under the test's root. Calls go through a shared runtime, whose
 * in-memory store and state file are both inspected. Refusals are compared by their full text, and
 * the session tests also check that a refused call leaves the state file unchanged.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "pellion/pellion_turn_fixture.h"
#include "pellion/sessions/pellion_project_discovery.h"
#include "pellion/sessions/pellion_sessions.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using orvel::testing::pellion_queued_turn;
using orvel::testing::read_file;
using orvel::testing::write_file;

// The fake `ssh` runs the remote command on this computer, except for three hosts:
// "hung" never answers, "broken" fails with a secret on its error stream and
// "spaced" fails with a credential set off by a no-break space.
class PellionSessions : public orvel::testing::PellionTurnTest {
protected:
    void SetUp() override {
        PellionTurnTest::SetUp();
        const auto bin = root.path() / "bin";
        fs::create_directories(bin);
        // The loop shifts each argument through last into host, so it ends with the final
        // argument, the remote command, in last and the one before it in host. Options placed
        // earlier are thereby ignored. The hung case uses exec so that sleep takes over the
        // shell's process; otherwise ending the shell could leave sleep running and holding its
        // output open.
        write_file(bin / "ssh",
                   "#!/bin/sh\nhost=''; last=''\nfor a; do host=\"$last\"; last=\"$a\"; done\n"
                   "case \"$host\" in\n"
                   "  hung) exec sleep 30 ;;\n"
                   "  broken) echo 'Permission denied, password=hunter2hunter2' >&2; exit 255 ;;\n"
                   "  spaced) printf 'Authorization: Bearer\\302\\240hunter2hunter2\\n' >&2; exit 255 ;;\n"
                   "esac\nexec /bin/sh -c \"$last\"\n");
        ::chmod((bin / "ssh").c_str(), 0755);
        const char* path = std::getenv("PATH");
        // The script's folder comes first so that it wins over an installed ssh. The old path is
        // kept because the script still has to find sleep.
        environment.set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    }
    // Reads from disk rather than from the store, so it shows what was really saved.
    std::string state_text() { return read_file(runtime->paths.state_file); }
};

// Drops the value and keeps the error, so that calls with different result types fit in one table
// of Status outcomes.
template <class T>
Status sessions_status_of(const Result<T>& result) {
    if (!result) return fail(result.error());
    return {};
}

TEST_F(PellionSessions, CreateResolvesWhereTheSessionRuns) {
    // The space in the name shows that the path reaches the remote shell as one word.
    fs::create_directories(root.path() / "remote src");
    fs::create_directories(root.path() / "mirror");
    struct Case {
        std::string what;
        PellionSessionRequest request;
        std::string project_path;
        std::optional<std::string> source_host;
        std::optional<std::string> local_path;
        std::string title;
    };
    // Local paths are stored in canonical form, so the expected value must be too, or a symbolic
    // link above the test folder would break the comparison.
    const auto canonical_project = fs::canonical(project()).string();
    // A local path loses its trailing slash, while a remote one is stored as typed, slash
    // included. The mirror folder counts only with a real host: "/ignored" is dropped without an
    // error when the host is absent or blank. A given title keeps its spaces, and a missing one
    // becomes the last folder name.
    const std::vector<Case> cases = {
        {"local", {project().string() + "/", std::nullopt, "/ignored", std::nullopt}, canonical_project,
         std::nullopt, std::nullopt, "project"},
        {"blank host is local", {project().string(), "  ", "/ignored", "  Mine  "}, canonical_project, std::nullopt,
         std::nullopt, "  Mine  "},
        {"remote", {(root.path() / "remote src").string() + "/", "ssh  dev-box ", std::nullopt, std::nullopt},
         (root.path() / "remote src").string() + "/", "dev-box", std::nullopt, "remote src"},
        {"remote with mirror", {(root.path() / "remote src").string(), "dev-box", (root.path() / "mirror").string(),
                                std::nullopt},
         (root.path() / "remote src").string(), "dev-box", fs::canonical(root.path() / "mirror").string(),
         "remote src"},
    };
    for (const auto& each : cases) {
        auto created = create_pellion_session(*runtime, each.request);
        ASSERT_TRUE(created) << each.what << ": " << created.error();
        EXPECT_TRUE(created->id.starts_with("ses-")) << each.what;
        // The prefix takes 4 characters, which leaves 36 for the unique part.
        EXPECT_EQ(created->id.size(), 40u) << each.what;
        EXPECT_EQ(created->project_path, each.project_path) << each.what;
        EXPECT_EQ(created->source_host, each.source_host) << each.what;
        EXPECT_EQ(created->local_path, each.local_path) << each.what;
        EXPECT_EQ(created->title, each.title) << each.what;
        EXPECT_EQ(created->runtime, "claude-code");
        EXPECT_EQ(created->model_id, "claude-fable-5");
        EXPECT_EQ(created->status, "idle");
        EXPECT_EQ(created->created_at, created->updated_at);
        // The request has no account field, so the owner has to come from the runtime.
        EXPECT_EQ(session(created->id).owner_account_ref, "account.42");
        EXPECT_NE(state_text().find(created->id), std::string::npos) << each.what;
    }
    // Backslashes separate folders too, and a trailing separator is skipped. A path with no folder
    // name falls back to the fixed title.
    EXPECT_EQ(pellion_session_default_title("C:\\work\\app\\"), "app");
    EXPECT_EQ(pellion_session_default_title("/"), "New session");
}

TEST_F(PellionSessions, CreateRefusesBeforeAnythingIsSaved) {
    const auto before = state_text();
    struct Case {
        PellionSessionRequest request;
        std::string error;
    };
    const auto missing = (root.path() / "missing").string();
    // The rows cover local paths, remote lookups and malformed input. Text from the remote error
    // stream is shown with its secret replaced; in the "spaced" row the word Bearer goes as well.
    // An address starting with a dash is refused because ssh would read it as an option.
    const std::vector<Case> cases = {
        {{"", std::nullopt, std::nullopt, std::nullopt}, "Pellion project path does not exist: "},
        {{missing, std::nullopt, std::nullopt, std::nullopt}, "Pellion project path does not exist: " + missing},
        {{missing, "dev-box", std::nullopt, std::nullopt}, "That source folder was not found on dev-box: " + missing},
        {{"/src", "broken", std::nullopt, std::nullopt},
         "ORVEL OS could not open that folder on broken: Permission denied, [REDACTED]"},
        {{"/src", "spaced", std::nullopt, std::nullopt},
         "ORVEL OS could not open that folder on spaced: Authorization: [REDACTED]"},
        {{"/src", "-p 22 box", std::nullopt, std::nullopt}, "The computer address cannot begin with an SSH option."},
        {{"a\tb", "dev-box", std::nullopt, std::nullopt}, "The source folder contains an invalid control character."},
        {{std::string(4097, 'a'), "dev-box", std::nullopt, std::nullopt}, "The source folder is too long."},
    };
    for (const auto& each : cases) {
        auto created = create_pellion_session(*runtime, each.request);
        ASSERT_FALSE(created) << each.error;
        EXPECT_EQ(created.error(), each.error);
    }
    // This comparison must come before the successful create below, which writes its session to
    // the state file.
    EXPECT_EQ(state_text(), before);
    // A folder name with an apostrophe reaches the remote shell quoted.
    fs::create_directories(root.path() / "it's here");
    EXPECT_TRUE(create_pellion_session(*runtime, {(root.path() / "it's here").string(), "dev-box", {}, {}}));
}

TEST_F(PellionSessions, DeleteRenameAndArchiveKeepTheirRules) {
    session().pending_turns.push_back(pellion_queued_turn("3f6c2d0e-0000-4000-8000-000000000001", "later"));
    // Saving here makes the file match the store, so the snapshot taken next already contains the
    // queued turn.
    ASSERT_TRUE(save_pellion_state(runtime->paths.state_file, runtime->store));
    const auto queued = state_text();
    struct Case {
        std::string what;
        Status outcome;
        std::string error;
    };
    // The calls run while this table is being built, from top to bottom, so all of them are over
    // before the loop looks at an outcome. The padded " ses-1 " gets the queue message rather than
    // "not found", which shows that ids are trimmed. Unarchiving is held back by the same rule as
    // archiving and gives the same text.
    const std::vector<Case> cases = {
        {"delete queued", delete_pellion_session(*runtime, " ses-1 "), "Remove queued instructions before deleting this thread."},
        {"archive queued", sessions_status_of(set_pellion_session_archived(*runtime, "ses-1", true)),
         "Remove queued instructions before archiving this thread."},
        {"unarchive queued", sessions_status_of(set_pellion_session_archived(*runtime, "ses-1", false)),
         "Remove queued instructions before archiving this thread."},
        {"delete other account", delete_pellion_session(*runtime, "ses-other"), "Pellion session was not found."},
        {"rename other account", sessions_status_of(rename_pellion_session(*runtime, "ses-other", "x")),
         "Pellion session was not found."},
        {"rename blank", sessions_status_of(rename_pellion_session(*runtime, "ses-1", " \n ")),
         "Give this thread a name before renaming it."},
    };
    for (const auto& each : cases) {
        ASSERT_FALSE(each.outcome) << each.what;
        EXPECT_EQ(each.outcome.error(), each.error) << each.what;
    }
    EXPECT_EQ(state_text(), queued);

    // With the queue empty, the active run is the one reason left to refuse.
    session().pending_turns.clear();
    {
        PellionActiveRun run;
        run.account_ref = "account.42";
        ASSERT_TRUE(insert_pellion_active_run(*runtime, "ses-1", run));
    }
    auto busy = delete_pellion_session(*runtime, "ses-1");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "Interrupt the active run before deleting this thread.");
    auto busy_archive = set_pellion_session_archived(*runtime, "ses-1", false);
    ASSERT_FALSE(busy_archive);
    EXPECT_EQ(busy_archive.error(), "Interrupt the active run before archiving this thread.");
    // Ending the run this way lets the remaining calls succeed.
    pellion_turn_host(*runtime).active_runs.clear();

    // Trimming happens before the cut to 120; the other order would leave only 118 letters after
    // the two leading spaces.
    auto renamed = rename_pellion_session(*runtime, "ses-1", "  " + std::string(200, 'n') + "  ");
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(renamed->title, std::string(120, 'n'));
    auto archived = set_pellion_session_archived(*runtime, " ses-1 ", true);
    ASSERT_TRUE(archived) << archived.error();
    EXPECT_TRUE(archived->archived_at);
    auto restored = set_pellion_session_archived(*runtime, "ses-1", false);
    ASSERT_TRUE(restored);
    // Restoring clears the time, so whether archived_at is set tells if a thread is archived.
    EXPECT_FALSE(restored->archived_at);
    ASSERT_TRUE(delete_pellion_session(*runtime, "ses-1"));
    EXPECT_FALSE(runtime->store.sessions.contains("ses-1"));
    // The quotes limit the search to the whole id, and looking in the file proves that the
    // deletion was saved too.
    EXPECT_EQ(state_text().find("\"ses-1\""), std::string::npos);
}

TEST_F(PellionSessions, ProjectDiscoveryListsRepositoriesBelowTheRemoteHome) {
    const auto home = root.path() / "home";
    // A repository inside another one is still listed, a .hg folder counts like .git, and
    // node_modules is not searched. Depth is limited: "five", five levels below home, is found,
    // but "six", one level deeper, is not.
    for (const char* repo : {"alpha/.git", "alpha/nested/.git", "beta/gamma/.hg", "node_modules/dep/.git",
                             "one/two/three/four/five/six/.git", "one/two/three/four/five/.git"})
        fs::create_directories(home / repo);
    // The search starts at the remote home, which the local ssh script takes from this variable.
    environment.set("HOME", home.string());
    auto found = discover_pellion_projects("  ssh dev-box  ");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->host, "dev-box");
    std::vector<std::pair<std::string, std::string>> projects;
    for (const auto& project : found->projects) projects.emplace_back(project.name, project.path);
    // Order matters in this comparison, and it is not by name: "nested" comes before "gamma".
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"alpha", (home / "alpha").string()},
        {"nested", (home / "alpha/nested").string()},
        {"gamma", (home / "beta/gamma").string()},
        {"five", (home / "one/two/three/four/five").string()},
    };
    EXPECT_EQ(projects, expected);

    fs::remove_all(home);
    // The home folder is made again so that the search succeeds with nothing to list, which is an
    // empty result and not an error.
    fs::create_directories(home);
    auto empty = discover_pellion_projects("dev-box");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->projects.empty());
}

TEST_F(PellionSessions, ProjectDiscoveryFailuresAreOneSentence) {
    struct Case {
        std::string host;
        std::string error;
        // Rows that leave this out get the patient default; only "hung" sets a short one.
        std::chrono::milliseconds deadline = testing::kPatience;
    };
    const std::vector<Case> cases = {
        {"", "Choose a computer before opening the project."},
        {"-oProxyCommand=x", "The computer address cannot begin with an SSH option."},
        {"box -p 22", "Use one SSH host or user@host value. Keep ports and options in your SSH configuration."},
        {"broken", "ORVEL OS could not search broken: Permission denied, [REDACTED]"},
        // A host that never answers ends at the deadline.
        {"hung", "ORVEL OS could not search hung: ssh to hung did not finish in time.", std::chrono::milliseconds(300)},
    };
    for (const auto& each : cases) {
        // For "hung" the wait is 300 milliseconds against a script that sleeps 30 seconds, so the
        // deadline is what ends the call.
        auto found = discover_pellion_projects(each.host, each.deadline);
        ASSERT_FALSE(found) << each.host;
        EXPECT_EQ(found.error(), each.error);
    }
}

}  // namespace
}  // namespace orvel
